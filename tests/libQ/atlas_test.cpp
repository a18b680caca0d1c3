/*
 * Checks how Q_get_mni_label turns a code into a region name with an optional Brodmann area, that
 * the longest name with the widest area suffix fits Q_MNI_LABEL_SIZE, and that Q_load_atlas_nifti
 * reads every volume of a map and reports the volume count and voxels per volume.
 */
#include "Q_atlas.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string label(float code)
{
    char s_region[Q_MNI_LABEL_SIZE];
    // The buffer is filled with 'x' first, so the result holds only what the call wrote up to its
    // terminator.
    memset(s_region, 'x', sizeof s_region);
    Q_get_mni_label(s_region, code);
    return s_region;
}

}  // namespace

TEST(AtlasLabel, NamesRegionAndBrodmannArea)
{
    const std::string longest = "Right inferior parietal (excluding supramarginal and angular) gyri";
    struct Case {
        float code;
        std::string name;
    };
    // The whole part picks the region and the hundredths, rounded, give the area when not zero:
    // 3.06 is region 3 with BA 6, 3.004 gives no area. Out-of-range, NaN and infinite codes give
    // "(undefined)"; -0.5 is region 0 with BA -50.
    const Case cases[] = {
        {0.0f, "(undefined)"},
        {0.17f, "(undefined), BA 17"},  // the area is appended to no region too
        {3.06f, "Left superior frontal gyrus, dorsolateral, BA 6"},
        {3.004f, "Left superior frontal gyrus, dorsolateral"},  // below half a hundredth
        // 7.035 is 7.03499985 in float: its hundredths end just below a half.
        {7.035f, "Left middle frontal gyrus, BA 3"},
        {79.0f, "Left heschl gyrus"},
        {62.0f, longest},
        {1.0f, "Left precentral gyrus"},
        {108.0f, "Right cerebellum, hemispheric lobule X"},
        {109.0f, "Cerebellum, vermic lobule I / II"},
        {117.0f, "Anterior commissure"},
        {127.0f, "Left median network, cingulum"},
        {128.0f, "Right striatum"},
        {179.0f, "Right superior longitudinal fasciculus III"},
        {179.45f, "Right superior longitudinal fasciculus III, BA 45"},
        {180.0f, "(undefined)"},
        {-3.0f, "(undefined)"},
        {-0.5f, "(undefined), BA -50"},
        {NAN, "(undefined)"},
        {INFINITY, "(undefined)"},
        {-INFINITY, "(undefined)"},
        {3e9f, "(undefined)"},
        {-3e9f, "(undefined)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(label(c.code), c.name) << "code " << c.code;
    EXPECT_EQ(longest.size(), 66u);
}

TEST(AtlasLabel, EveryNameFitsTheBufferWithTheLargestSuffix)
{
    size_t longest = 0;
    // Codes 0 to 199 take in every region and some undefined codes past 179.
    for (int r = 0; r < 200; ++r)
        longest = std::max(longest, label((float)r).size());
    EXPECT_EQ(longest, 66u);
    // The widest suffix is ", BA " with the smallest int; with the terminator it must still fit.
    EXPECT_LT(longest + strlen(", BA -2147483648") + 1, (size_t)Q_MNI_LABEL_SIZE);
}

TEST(AtlasLoad, ReadsEveryVolumeAndCountsThem)
{
    kzm_test::TempDir dir;
    kzm_test::NiftiFixture f;
    f.set_dims({3, 2, 2, 2});
    // 24 values as two volumes of 12 voxels: the first all 3.06, the second 79 + i for i from 12
    // to 23.
    for (int i = 0; i < 24; ++i)
        f.values.push_back(i < 12 ? 3.06 : 79.0 + i);
    // A name holding a percent sign is a name, not a format.
    const std::string path = kzm_test::write_nifti(dir.file("atlas%d.nii.gz"), f);
    float* atlas[4] = {nullptr, nullptr, nullptr, nullptr};
    // Preset to 99 so the test sees that both counts were written.
    unsigned int dims[2] = {99, 99};
    Q_load_atlas_nifti(path.c_str(), atlas, dims);
    EXPECT_EQ(dims[0], 2u);
    EXPECT_EQ(dims[1], 12u);
    ASSERT_NE(atlas[0], nullptr);
    ASSERT_NE(atlas[1], nullptr);
    EXPECT_EQ(label(atlas[0][5]), "Left superior frontal gyrus, dorsolateral, BA 6");
    // The last voxel of the second volume, i = 23.
    EXPECT_EQ(atlas[1][11], 79.0f + 23);
    // The volumes belong to the caller once loaded.
    free(atlas[0]);
    free(atlas[1]);
}
