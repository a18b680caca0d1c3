// End step of the older linear-model randomisation scheme: signed "1-p"
// maps from the null distributions, and the closing of the HTML tables.
#include "libkzm1_lm_end.h"

#include "Q_report.h"
#include "libkzm1_state.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

class LmEnd : public kzm_test::InTempFolder {
protected:
    void SetUp() override
    {
        InTempFolder::SetUp();
    }
};

// Positive z: 1 - P[1000 z] / P[0]; negative z: N[-1000 z] / P[0] - 1; 0
// stays 0; statistics beyond 5 take the top entry instead of reading past
// the distribution.
TEST_F(LmEnd, ConvertsZToSignedOneMinusP)
{
    kzm_test::NiftiFixture map;
    map.values = {0, 0.0015, 1.0, 9.0, -0.002, -40.0, 5.0, -0.0001};
    kzm_test::write_nifti("a_z.nii.gz", map);
    float* P = kzm1_add_map(get_kzm_nds(), get_kzm_vs_nds(), KZM1_ND_VALUES, get_kzm1_vpv_nds(), "a_z");
    float* N = kzm1_add_map(get_kzm_nds(), get_kzm_vs_nds(), KZM1_ND_VALUES, get_kzm1_vpv_nds(), "a_z_n");
    for (int j = 0; j < KZM1_ND_VALUES; j++) {
        P[j] = 1000.0f - j / 5.0f;  // 1000 values in all, 0 at the top
        N[j] = 800.0f - j / 10.0f;
    }
    kzm1_lm_z2p("%s", "a_z");
    kzm_test::NiftiImage out;
    ASSERT_TRUE(kzm_test::read_nifti("a_z_p.nii.gz", &out));
    EXPECT_EQ(out.intent_code, 22);
    const float expected[8] = {0,
                               1 - P[1] / 1000,
                               1 - P[1000] / 1000,
                               1 - P[5000] / 1000,
                               N[2] / 1000 - 1,
                               N[5000] / 1000 - 1,
                               1 - P[5000] / 1000,
                               N[0] / 1000 - 1};
    ASSERT_EQ(out.values.size(), 8u);
    for (int v = 0; v < 8; v++)
        EXPECT_FLOAT_EQ(out.values[v], expected[v]) << v;
}

TEST_F(LmEnd, ClosesTheThresholdTables)
{
    kzm_test::write_file("b_z.htm", "<tr><td>1</td></tr>");
    kzm1_lm_close_web("%s_z", "b");
    EXPECT_EQ(kzm_test::read_file("b_z.htm"),
              std::string("<tr><td>1</td></tr></table></div></div>") + Q_HTML_FOOTER);
}
