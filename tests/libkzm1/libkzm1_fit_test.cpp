// Fit identities in the maps' headers and the refusal of maps of two fits.
// (The setting aside after a refit is tested with the pooling, which does it.)
#include "libkzm1_fit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Q_nifti.h"
#include "nifti_writer.h"
#include "testkit.h"

using kzm_test::CaptureStdout;
using kzm_test::InTempFolder;

namespace {

class Fit : public InTempFolder {
protected:
    // A one-voxel map whose description field holds descrip.
    static void write_map(const std::string& name, const std::string& descrip)
    {
        kzm_test::NiftiFixture f;
        f.values.assign(8, 1.0);
        f.descrip = descrip;
        kzm_test::write_nifti(name + ".nii.gz", f);
    }
};

TEST_F(Fit, AnIdentityTravelsInTheHeaderOfTheMapsItStamps)
{
    const std::string a = kzm1_fit_new_identity(), b = kzm1_fit_new_identity();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("kzm fit ", 0), 0u) << a;
    EXPECT_LT(a.size(), 80u);

    nifti_1_header hdr = {};
    snprintf(hdr.descrip, sizeof hdr.descrip, "%s", "an earlier description, longer than the identity it gives way to");
    hdr.dim[0] = 3;
    hdr.dim[1] = hdr.dim[2] = hdr.dim[3] = 1;
    hdr.pixdim[1] = hdr.pixdim[2] = hdr.pixdim[3] = 1;
    kzm1_fit_stamp(&hdr, a);
    float value = 1.0f, *values = &value;
    Q_save_nifti(hdr, Q_INTENT_ESTIMATE, 0, 1, 1, &values, "m_z");

    const struct {
        const char* name;
        std::string identity;
    } cases[] = {
        {"m_z", a},              // by its name
        {"m_z.nii.gz", a},       // by its file
        {"mask", ""},            // a map that no fit wrote
        {"missing", ""},         // no map
        {"not_a_map.nii.gz", ""},
    };
    write_map("mask", "grey-matter mask");
    kzm_test::write_file("not_a_map.nii.gz", "text");
    for (const auto& c : cases) EXPECT_EQ(kzm1_fit_identity_of(c.name), c.identity) << c.name;
}

// Maps read together: refused where two of them carry different identities,
// whatever their order and however many carry none.
TEST_F(Fit, MapsOfTwoFitsAreRefused)
{
    write_map("z_a", "kzm fit A");
    write_map("p_a", "kzm fit A");
    write_map("p_b", "kzm fit B");
    write_map("plain", "");
    const struct {
        std::vector<std::string> maps;
        int status;
        const char* line;  // the `w` line, when refused
    } cases[] = {
        {{"z_a", "p_a", "p_a"}, 0, nullptr},
        {{"z_a", "plain", "missing"}, 0, nullptr},
        {{"plain", "p_b"}, 0, nullptr},
        {{"z_a", "p_a", "p_b"}, 1, "w'z_a' (kzm fit A) and 'p_b' (kzm fit B) come from different fits of the model: "
                                   "make the derived maps again from the model's last fit"},
        {{"plain", "p_b", "z_a"}, 1, "w'p_b' (kzm fit B) and 'z_a' (kzm fit A) come from different fits of the model: "
                                     "make the derived maps again from the model's last fit"},
    };
    for (const auto& c : cases) {
        CaptureStdout cap;
        EXPECT_EQ(kzm1_fit_check_same(c.maps), c.status);
        const std::string out = cap.stop();
        EXPECT_EQ(out, c.line ? std::string(c.line) + "\nc\n" : "") << c.maps.back();
    }
}

}  // namespace
