// fwerates reference, run as a process: per map the quantiles of a table of
// maxima (observed row first) and the observed row's corrected 1-p, counted
// as the permutation test counts it (rows strictly below; 0 for an observed
// value not above 0); a malformed table names its file and line.
#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit.h"

namespace {

using kzm_test::TempDir;

std::string tool() { return std::string(KZM_TEST_BIN_DIR) + "/../tools/fwerates/fwerates"; }

TEST(FweRates, ReferenceQuantilesAndCorrectedValueOfTheObservedRow)
{
    TempDir dir;
    const std::string table = dir.file("maxima.asc");
    // Columns: largest z, largest -z, largest TFCE of z and of -z.
    kzm_test::write_file(table, "3 1 10 0\n1 2 20 5\n2 1 5 5\n4 0.5 10 1\n3 3 1 2\n");
    const kzm_test::RunResult run = kzm_test::run_program({tool(), "reference", table, "17"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct Expected {
        const char* map;
        double q50, q90, q95, observed, corrected;
    };
    // zpos: a tie with the observed value is not below it; tfceneg: an
    // observed 0 has no corrected value.
    const Expected expected[] = {{"zpos", 3, 3.6, 3.8, 3, 0.4},
                                 {"zneg", 1, 2.6, 2.8, 1, 0.2},
                                 {"tfcepos", 10, 16, 18, 10, 0.4},
                                 {"tfceneg", 2, 5, 5, 0, 0}};
    std::istringstream out(run.out);
    std::string line;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.map);
        ASSERT_TRUE(std::getline(out, line));
        char seed[16], map[16];
        double v[5];
        ASSERT_EQ(sscanf(line.c_str(), "%15s %15s %lf %lf %lf %lf %lf", seed, map, &v[0], &v[1], &v[2], &v[3], &v[4]),
                  7)
            << line;
        EXPECT_STREQ(seed, "17");
        EXPECT_STREQ(map, e.map);
        EXPECT_NEAR(v[0], e.q50, 1e-6);
        EXPECT_NEAR(v[1], e.q90, 1e-6);
        EXPECT_NEAR(v[2], e.q95, 1e-6);
        EXPECT_NEAR(v[3], e.observed, 1e-6);
        EXPECT_NEAR(v[4], e.corrected, 1e-6);
    }
    EXPECT_FALSE(std::getline(out, line));

    kzm_test::write_file(table, "3 1 10 0\n1 2 20\n");
    const kzm_test::RunResult bad = kzm_test::run_program({tool(), "reference", table, "17"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE((bad.out + bad.err).find("line 2"), std::string::npos) << bad.out << bad.err;
    EXPECT_NE((bad.out + bad.err).find("maxima.asc"), std::string::npos) << bad.out << bad.err;
}

}  // namespace
