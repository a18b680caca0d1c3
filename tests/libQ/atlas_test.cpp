#include "Q_atlas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

std::string label(float code)
{
    char s_region[Q_MNI_LABEL_SIZE];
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
    for (int r = 0; r < 200; ++r)
        longest = std::max(longest, label((float)r).size());
    EXPECT_EQ(longest, 66u);
    EXPECT_LT(longest + strlen(", BA -2147483648") + 1, (size_t)Q_MNI_LABEL_SIZE);
}
