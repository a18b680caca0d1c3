// Analysis state: named map lists, study pointers, study mask, atlas, and the
// variance coefficients of Hedges' g.
#include "libkzm.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using kzm_test::CaptureStdout;
using kzm_test::NiftiFixture;
using kzm_test::TempDir;

namespace {

// Runs a test inside a fresh temporary data folder.
class InDataFolder : public kzm_test::InTempFolder {
protected:
    // Writes the table text to kzm_table.txt and loads it while capturing stdout, so the loader's
    // messages stay out of the test output.
    void load_table(const std::string& text)
    {
        kzm_test::write_file("kzm_table.txt", text);
        CaptureStdout cap;
        kzmtable_load("kzm_table.txt");
    }
};

// Only the voxel values are set; the fixture's default grid is 2 x 2 x 2, as the atlas test's
// header check of dim[1] == 2 shows.
NiftiFixture grid_2x2x2(std::vector<double> values)
{
    NiftiFixture f;
    f.values = std::move(values);
    return f;
}

// A private map list of the same shape as the global one.
struct MapList {
    int count = 0;
    char* names[KZM1_MAX_MAPS] = {};
    float* arrays[KZM1_MAX_MAPS] = {};
    // Frees only the first count entries. An array that kzm1_add_map replaced for a repeated name
    // is no longer in the list, so each test frees that one itself.
    ~MapList()
    {
        for (int i = 0; i < count; i++) {
            free(names[i]);
            free(arrays[i]);
        }
    }
};

TEST(MapList, AddingANameTwiceKeepsOneEntryWithAFreshZeroedArray)
{
    MapList l;
    // "pp/%s" with "s1" gives "pp/s1", so the second call with the literal "pp/s1" is a repeat. It
    // keeps one entry but swaps in a new zeroed array of the new length 6.
    float* first = kzm1_add_map(&l.count, l.names, 4, l.arrays, "pp/%s", "s1");
    first[0] = 7;
    float* second = kzm1_add_map(&l.count, l.names, 6, l.arrays, "pp/s1");
    ASSERT_EQ(l.count, 1);
    EXPECT_STREQ(l.names[0], "pp/s1");
    EXPECT_NE(second, first);
    EXPECT_EQ(l.arrays[0], second);
    for (int i = 0; i < 6; i++) EXPECT_EQ(second[i], 0.0f);
    free(first);
}

TEST(MapList, LongNamesAreKeptWholeAndFoundAgain)
{
    MapList l;
    // Names of 70 and 64 characters differ only after character 64, so two entries show that names
    // are not cut at that length.
    const std::string name(70, 'm');
    float* first = kzm1_add_map(&l.count, l.names, 1, l.arrays, "%s", name.c_str());
    kzm1_add_map(&l.count, l.names, 1, l.arrays, "%s", name.substr(0, 64).c_str());
    ASSERT_EQ(l.count, 2);
    EXPECT_EQ(std::string(l.names[0]), name);
    kzm1_add_map(&l.count, l.names, 1, l.arrays, "%s", name.c_str());
    EXPECT_EQ(l.count, 2);
    free(first);
}

TEST(MapList, DiscardingTheMiddleEntryKeepsTheOrder)
{
    MapList l;
    float* a = kzm1_add_map(&l.count, l.names, 1, l.arrays, "a");
    kzm1_add_map(&l.count, l.names, 1, l.arrays, "b");
    float* c = kzm1_add_map(&l.count, l.names, 1, l.arrays, "c");
    // Removing "b" moves "c" down into slot 1, keeping both its name and its array.
    kzm1_discard_map(&l.count, l.names, l.arrays, "%s", "b");
    ASSERT_EQ(l.count, 2);
    EXPECT_STREQ(l.names[0], "a");
    EXPECT_STREQ(l.names[1], "c");
    EXPECT_EQ(l.arrays[0], a);
    EXPECT_EQ(l.arrays[1], c);
}

TEST(MapList, DiscardingAnAbsentNameIsFatal)
{
    MapList l;
    kzm1_add_map(&l.count, l.names, 1, l.arrays, "a");
    // The death test matches stderr, so stdout is joined to it to let the message printed on
    // stdout reach the matcher.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm1_discard_map(&l.count, l.names, l.arrays, "b");
        },
        ::testing::ExitedWithCode(1), "ID 'b' not found");
}

TEST(MapList, AFullListRefusesANewName)
{
    MapList l;
    // Zero-length arrays are enough to fill every slot.
    for (int i = 0; i < KZM1_MAX_MAPS; i++) kzm1_add_map(&l.count, l.names, 0, l.arrays, "m%d", i);
    // An existing name still gets a new array.
    float* old = l.arrays[0];
    EXPECT_NE(kzm1_add_map(&l.count, l.names, 1, l.arrays, "m0"), old);
    free(old);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm1_add_map(&l.count, l.names, 1, l.arrays, "one too many");
        },
        ::testing::ExitedWithCode(1), "Cannot add map 'one too many'");
}

TEST_F(InDataFolder, AttachBindsStudyMapsByExactName)
{
    load_table("study n1\ns1 20\ns2 20\n");
    float** effect = get_kzm1_vp_pointers();
    float** variance = get_kzm1_vp_pointers_var();
    float sentinel = 0;
    effect[1] = variance[1] = &sentinel;
    // Resets the global list to empty; the table's studies are s1 (index 0) and s2 (index 1).
    int* count = get_kzm_maps();
    *count = 0;
    float* s1 = kzm1_add_map(count, get_kzm_vs_maps(), 1, get_kzm1_vpv_maps(), "s1");
    float* s1_var = kzm1_add_map(count, get_kzm_vs_maps(), 1, get_kzm1_vpv_maps(), "s1_var");
    // "pp/s2" is not exactly "s2", so study 1 keeps the sentinel pointers; the expected 4 equals
    // the number of maps listed.
    kzm1_add_map(count, get_kzm_vs_maps(), 1, get_kzm1_vpv_maps(), "pp/s2");
    kzm1_add_map(count, get_kzm_vs_maps(), 1, get_kzm1_vpv_maps(), "pp/s2_var");
    EXPECT_EQ(kzm1_attach_studies(), 4);
    EXPECT_EQ(effect[0], s1);
    EXPECT_EQ(variance[0], s1_var);
    EXPECT_EQ(effect[1], &sentinel);
    EXPECT_EQ(variance[1], &sentinel);
}

TEST_F(InDataFolder, StudyMaskCountsInsideVoxelsAndNaN)
{
    // Counted voxels are 1, NaN, 2 and 0.5, four in all. -0.0 compares equal to zero and is not
    // counted. The length is the full 8 voxels either way.
    kzm_test::write_nifti("kzm_mask.nii.gz", grid_2x2x2({1, 0, NAN, 0, 2, 0, -0.0, 0.5}));
    EXPECT_EQ(kzm1_load_studymask(), 4);
    EXPECT_EQ(*get_kzm1_length(), 8);
    EXPECT_EQ(get_kzm1_v_studymask()[4], 2.0f);
    EXPECT_EQ(get_kzm1_hdr()->dim[1], 2);

    // An all-zero mask counts no voxels but still sets the length.
    kzm_test::write_nifti("kzm_mask.nii.gz", grid_2x2x2({0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(kzm1_load_studymask(), 0);
    EXPECT_EQ(*get_kzm1_length(), 8);
}

TEST_F(InDataFolder, MissingStudyMaskIsFatal)
{
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm1_load_studymask();
        },
        ::testing::ExitedWithCode(1), "kzm_mask\\.nii\\.gz");
}

TEST_F(InDataFolder, AtlasMustHaveTheGridOfTheStudyMask)
{
    kzm_test::write_nifti("kzm_mask.nii.gz", grid_2x2x2({1, 1, 1, 1, 1, 1, 1, 1}));
    kzm1_load_studymask();
    ASSERT_EQ(mkdir("share", 0755), 0);
    // The install root of a program two folders below the data folder.
    strcpy(get_kzm_s_dir(), dir_.path().c_str());
    kzm_test::write_nifti("share/atlas_aal_wmt_2mm.nii.gz",
                          grid_2x2x2({4101, 4102, 0, 0, 0, 0, 0, 7}));
    CaptureStdout cap;
    // The atlas path is the install root, then share/atlas_aal_wmt_, then the resolution in mm,
    // then .nii.gz.
    EXPECT_EQ(kzm1_load_atlas(2), 8);
    EXPECT_EQ(cap.stop(), "Load atlas " + dir_.path() + "/share/atlas_aal_wmt_2mm.nii.gz\n" +
                              "length 8 kzm1_lengt 8\n");
    EXPECT_EQ(get_kzm1_v_atlas()[1], 4102.0f);

    NiftiFixture bigger;
    // A 3 x 2 x 2 grid of 12 voxels against the mask's 8.
    bigger.dim[1] = 3;
    bigger.values.assign(12, 1.0);
    kzm_test::write_nifti("share/atlas_aal_wmt_3mm.nii.gz", bigger);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm1_load_atlas(3);
        },
        ::testing::ExitedWithCode(1), "length 12 kzm1_lengt 8\n.*Atlas file has a wrong size\\.");
}

// k2 computed independently in double precision from the variance formula of
// Hedges' g: 1 - c/2 * (Gamma(a)/Gamma(b))^2.
double k2_reference(double a, double b, double c)
{
    // The gamma ratio is taken as exp of a difference of lgamma values, because Gamma itself
    // overflows for large arguments.
    const double r = std::exp(std::lgamma(a) - std::lgamma(b));
    return 1.0 - c * r * r / 2.0;
}

TEST_F(InDataFolder, VarianceCoefficientsOfHedgesG)
{
    // Studies with n2 of NA or 0 count as one-sample, and the rows give their indices 0 to 4.
    load_table("study n1 n2\ntwo 10 10\none 10 NA\nzero 10 0\nuneven 23 31\nsmall 5 0\n");
    const int studies[] = {0, 1, 2, 3, 4};
    float k1[5], k2[5];
    EXPECT_EQ(kzm1_get_k1_k2(5, studies, k1, k2), 5);
    struct Expected {
        double k1, k2;
    };
    // Two-sample: df = n1 + n2 - 2, k1 = 1/n1 + 1/n2. One-sample: df = n1 - 1, k1 = 1/n1. Then a =
    // (df-1)/2, b = df/2, c = df - 2. For 10 + 10, df = 18, which gives 8.5, 9 and 16.
    const Expected expected[] = {
        {0.2, k2_reference(8.5, 9, 16)},
        {0.1, k2_reference(4, 4.5, 7)},
        {0.1, k2_reference(4, 4.5, 7)},
        {1.0 / 23 + 1.0 / 31, k2_reference(25.5, 26, 50)},
        {0.2, k2_reference(1.5, 2, 2)},
    };
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(k1[i], (float)expected[i].k1);
        EXPECT_NEAR(k2[i], expected[i].k2, 5e-5);
    }
    // The worked values: about 0.031 for 10 + 10 subjects, 0.069 for 10.
    EXPECT_NEAR(k2[0], 0.031, 0.001);
    EXPECT_NEAR(k2[1], 0.069, 0.001);

    // Without an n2 row every study is one-sample.
    load_table("study n1\none 10\n");
    const int first[] = {0};
    kzm1_get_k1_k2(1, first, k1, k2);
    EXPECT_FLOAT_EQ(k1[0], 0.1f);
    EXPECT_NEAR(k2[0], k2_reference(4, 4.5, 7), 5e-5);
}

}  // namespace
