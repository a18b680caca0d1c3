// Random step of the older linear-model randomisation scheme: the contrast
// map list and the histograms added to the null distributions.
#include "libkzm1_lm_rand.h"

#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using Names = std::vector<std::string>;

TEST(LmRand, ContrastMapListFollowsTheMetaRegressionTable)
{
    struct Case {
        const char *var1, *var2, *var3;
        Names expected;
    };
    const Case cases[] = {
        {"", "", "", {"N_z", "N_z_QH"}},
        {"age", "", nullptr, {"N_0_z", "N_1m0_z", "N_1_z", "N_z_QH"}},
        {"age", "dose", "",
         {"N_00_z", "N_10m00_z", "N_10_z", "N_01m00_z", "N_01_z", "N_11_z", "N_10m01_z", "N_z_Q2",
          "N_z_QH"}},
        {"a", "b", "c",
         {"N_000_z", "N_100m000_z", "N_100_z", "N_010m000_z", "N_010_z", "N_110_z", "N_100m010_z",
          "N_z_Q2", "N_001m000_z", "N_001_z", "N_101_z", "N_011_z", "N_111_z", "N_z_QH"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kzm1_lm_contrast_maps("N", c.var1, c.var2, c.var3, ""), c.expected) << c.var1;
    EXPECT_EQ(kzm1_lm_contrast_maps("N", "a", "b", "c", "d").size(), 15u);
}

// Values of a map inside the mask enter the histograms in steps of 0.001:
// entry j of the positive distribution gains the values of at least j/1000,
// entry 0 all values; values beyond 5 count at the top and never index past
// it. The thresholds are appended to the map's text and HTML files.
TEST(LmRand, AddsMapToItsNullDistributions)
{
    kzm_test::TempDir dir;
    char cwd[4096];
    ASSERT_EQ(getcwd(cwd, sizeof cwd), cwd);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    kzm_test::NiftiFixture mask;
    mask.values = {1, 1, 1, 1, 0, 1, 1, NAN};
    kzm_test::write_nifti("kzm_mask.nii.gz", mask);
    ASSERT_EQ(kzm1_load_studymask(), 7);
    float* z = kzm1_add_map(get_kzm_maps(), get_kzm_vs_maps(), 8, get_kzm1_vpv_maps(), "m_z");
    const float values[8] = {0.0025f, 7.5f, -0.0019f, 0, 3.0f, -12.0f, 0.0005f, 1.0f};
    for (int v = 0; v < 8; v++)
        z[v] = values[v];
    float* P = kzm1_add_map(get_kzm_nds(), get_kzm_vs_nds(), KZM1_ND_VALUES, get_kzm1_vpv_nds(), "m_z");
    float* N = kzm1_add_map(get_kzm_nds(), get_kzm_vs_nds(), KZM1_ND_VALUES, get_kzm1_vpv_nds(), "m_z_n");
    P[3] = 10;  // earlier counts stay and are added to
    kzm1_lm_add_to_nd(4, "%s", "m_z");
    // Inside: 0.0025 (bin 2), 7.5 (top), -0.0019 (neg bin 1), 0, -12 (neg top), 0.0005 (bin 0), 1.0 (bin 1000).
    EXPECT_EQ(P[0], 7);
    EXPECT_EQ(P[1], 3);
    EXPECT_EQ(P[2], 3);
    EXPECT_EQ(P[3], 12);
    EXPECT_EQ(P[1000], 2);
    EXPECT_EQ(P[1001], 1);
    EXPECT_EQ(P[5000], 1);
    EXPECT_EQ(N[0], 7);
    EXPECT_EQ(N[1], 2);
    EXPECT_EQ(N[2], 1);
    EXPECT_EQ(N[5000], 1);
    kzm1_lm_add_to_nd(5, "m_z");
    EXPECT_EQ(P[0], 14);
    const std::string txt = kzm_test::read_file("m_z.txt");
    const std::string htm = kzm_test::read_file("m_z.htm");
    EXPECT_EQ(txt.substr(0, 2), "4\t");
    EXPECT_EQ(std::count(txt.begin(), txt.end(), '\n'), 2);
    EXPECT_EQ(htm.find("<tr><td>4</td><td>"), 0u);
    EXPECT_NE(htm.find("</td></tr><tr><td>5</td><td>"), std::string::npos);
    ASSERT_EQ(chdir(cwd), 0);
}

namespace {

// A data folder with a study mask of 7 voxels, 5 studies with two
// moderators, their maps in randomisation file 1, and empty null
// distributions for the contrast maps of "N" over age and dose.
class LmRandFolder : public kzm_test::InTempFolder {
protected:
    void SetUp() override
    {
        InTempFolder::SetUp();
        kzm_test::NiftiFixture mask;
        mask.values = {1, 1, 1, 0, 1, 1, 1, 1};
        kzm_test::write_nifti("kzm_mask.nii.gz", mask);
        kzm_test::write_file("kzm_table.txt",
                             "study n1 n2 age dose twiceage\n"
                             "s1 10 10 30 1 60\n"
                             "s2 12 12 40 3 80\n"
                             "s3 15 15 35 2 70\n"
                             "s4 20 20 50 8 100\n"
                             "s5 11 11 60 4 120\n");
        {
            kzm_test::CaptureStdout quiet;
            kzmtable_load("kzm_table.txt");
        }
        std::string names;
        for (int s = 1; s <= 5; s++)
            names += "s" + std::to_string(s) + "\ns" + std::to_string(s) + "_var\n";
        kzm_test::write_file("kzm_maps.txt", names);
        ASSERT_EQ(mkdir("pp", 0755), 0);
        gzFile gz = gzopen("pp/kzm_r1.bin", "wb");
        ASSERT_NE(gz, nullptr);
        const int32_t maps = 10;
        ASSERT_EQ(gzwrite(gz, &maps, sizeof maps), (int)sizeof maps);
        for (int s = 0; s < 5; s++) {
            float g[8], v[8];
            for (int j = 0; j < 8; j++) {
                g[j] = 0.3f + 0.4f * std::sin(1.1f * s + 0.8f * j);
                v[j] = 0.05f + 0.01f * ((s + j) % 3);
            }
            ASSERT_EQ(gzwrite(gz, g, sizeof g), (int)sizeof g);
            ASSERT_EQ(gzwrite(gz, v, sizeof v), (int)sizeof v);
        }
        ASSERT_EQ(gzclose(gz), Z_OK);
        std::string nd = "z\n";
        for (const std::string& m : kzm1_lm_contrast_maps("N", "age", "dose", "", ""))
            for (const std::string& side : {m, m + "_n"}) {
                nd += side;
                for (int j = 0; j < KZM1_ND_VALUES; j++)
                    nd += " 0";
                nd += "\n";
            }
        kzm_test::write_file("kzm_nd.txt", nd);
    }
};

}  // namespace

// Every contrast map of the model, the omnibus map of the two moderators and
// the heterogeneity map enter both of their null distributions with the 7
// mask voxels, and each gets its threshold line.
TEST_F(LmRandFolder, RandomStepFillsEveryContrastsNullDistributions)
{
    kzm_test::CaptureStdout out;
    kzm1_lm_rand(0, 1, "N", "age", "dose", "", "", "");
    EXPECT_EQ(out.stop(), "aCalculating 'N' on permutation 1\no\n");
    const std::string nd = kzm_test::read_file("kzm_nd.txt");
    for (const std::string& m : kzm1_lm_contrast_maps("N", "age", "dose", "", "")) {
        for (const std::string& side : {m, m + "_n"})
            EXPECT_NE(nd.find("\n" + side + " 7 "), std::string::npos) << side;
        EXPECT_EQ(kzm_test::read_file(m + ".txt").substr(0, 2), "1\t") << m;
    }
}

TEST_F(LmRandFolder, RandomStepRefusesCollinearModerators)
{
    kzm_test::CaptureStdout out;
    kzm1_lm_rand(0, 1, "N", "age", "twiceage", "", "", "");
    const std::string text = out.stop();
    EXPECT_EQ(text.find("wModel 'N' cannot be fitted: the moderators are collinear"), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "c\n");
    EXPECT_FALSE(kzm_test::file_exists("N_00_z.txt"));
}
