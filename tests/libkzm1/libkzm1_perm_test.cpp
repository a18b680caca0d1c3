// Permutation test records: the metrics arrays and the per-study sample sizes
// and variance coefficients.
#include "libkzm1_perm.h"
#include "Q_table.h"
#include "testkit.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A study table in the transposed layout: one row per variable, column 0 its
// name, then one column per study.
struct StudyTable {
    char** cells;
    explicit StudyTable(const std::vector<std::vector<std::string>>& rows)
    {
        cells = Q_table_new(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
        for (size_t r = 0; r < rows.size(); r++)
            for (size_t c = 0; c < rows[r].size(); c++)
                Q_table_set(cells, static_cast<int>(r), static_cast<int>(c), strdup(rows[r][c].c_str()));
    }
    ~StudyTable()
    {
        Q_free_table(cells);
        free(cells);
    }
};

// k2 in double precision from the variance of Hedges' g with df degrees of
// freedom: 1 - (df - 2)/2 * (Gamma((df - 1)/2) / Gamma(df/2))^2.
double k2_reference(double df)
{
    const double g = std::exp(std::lgamma((df - 1) / 2) - std::lgamma(df / 2));
    return 1.0 - (df - 2) / 2 * g * g;
}

TEST(PermMetrics, ArraysAreZeroFilledAndEmptyForNoPermutations)
{
    ZMetrics m;
    EXPECT_EQ(kzm1_perm_init_metrics(&m, 3), 0);
    for (float* a : {m.maxZ, m.maxNegZ, m.maxTFCE, m.maxNegTFCE})
        for (int p = 0; p < 3; p++) EXPECT_EQ(a[p], 0.0f);
    kzm1_perm_free_metrics(&m);
    EXPECT_EQ(m.maxZ, nullptr);

    EXPECT_EQ(kzm1_perm_init_metrics(&m, 0), 0);
    EXPECT_NE(m.maxNegTFCE, nullptr);
    kzm1_perm_free_metrics(&m);
}

TEST(PermStudySizes, OneAndTwoSampleStudiesOfTheIncludedOnes)
{
    const StudyTable t({{"study", "a", "b", "c", "d", "e"},
                        {"n1", "10", "12", "20", "7", "15"},
                        {"age", "30", "40", "NA", "50", "60"},
                        {"n2", "10", "NA", "0", "15", "25"}});
    PermParams params;
    int included[] = {4, 0, 1, 2};  // e, a, b, c; d is left out
    params.nIncluded = 4;
    params.includedStudies = included;
    kzm1_perm_fill_ns_ks(&params, t.cells);
    struct Expected {
        int n1, n2;
        double k1, df;
    };
    const Expected expected[] = {
        {15, 25, 1.0 / 15 + 1.0 / 25, 38},
        {10, 10, 0.2, 18},
        {12, 0, 1.0 / 12, 11},  // "NA": one-sample
        {20, 0, 0.05, 19},      // 0: one-sample
    };
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(params.studyN1[i], expected[i].n1);
        EXPECT_EQ(params.studyN2[i], expected[i].n2);
        EXPECT_EQ(params.studyNs[2 * i], expected[i].n1);
        EXPECT_EQ(params.studyNs[2 * i + 1], expected[i].n2);
        EXPECT_FLOAT_EQ(params.studyK1[i], static_cast<float>(expected[i].k1));
        EXPECT_NEAR(params.studyK2[i], k2_reference(expected[i].df), 5e-5);
    }
    Q_free_ints(params.studyN1, params.studyN2, params.studyNs, NULL);
    Q_free_floats(params.studyK1, params.studyK2, NULL);
}

TEST(PermStudySizes, WithoutAnN2RowEveryStudyIsOneSample)
{
    const StudyTable t({{"study", "a", "b"}, {"n1", "10", "31"}});
    PermParams params;
    int included[] = {1};
    params.nIncluded = 1;
    params.includedStudies = included;
    kzm1_perm_fill_ns_ks(&params, t.cells);
    EXPECT_EQ(params.studyN2[0], 0);
    EXPECT_FLOAT_EQ(params.studyK1[0], 1.0f / 31);
    EXPECT_NEAR(params.studyK2[0], k2_reference(30), 5e-5);
    Q_free_ints(params.studyN1, params.studyN2, params.studyNs, NULL);
    Q_free_floats(params.studyK1, params.studyK2, NULL);
}

TEST(PermStudySizesDeathTest, TheStudyAndN1RowsAreRequired)
{
    PermParams params;
    int included[] = {0};
    params.nIncluded = 1;
    params.includedStudies = included;
    const StudyTable no_n1({{"study", "a"}, {"n2", "10"}});
    KZM_EXPECT_FATAL(kzm1_perm_fill_ns_ks(&params, no_n1.cells), "Row 'n1' not found");
    const StudyTable no_study({{"name", "a"}, {"n1", "10"}});
    KZM_EXPECT_FATAL(kzm1_perm_fill_ns_ks(&params, no_study.cells), "Row 'study' not found");
}

}  // namespace
