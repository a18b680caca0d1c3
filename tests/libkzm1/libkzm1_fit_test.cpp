// Fit identities in the maps' headers, the refusal of maps of two fits, and
// the model of a path. (The setting aside after a refit is tested with the
// pooling, which does it.)
#include "libkzm1_fit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Q_lock.h"
#include "Q_nifti.h"
#include "libkzm1_common.h"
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

// The model of a path is that of the analysis folder of the data folder that
// holds it, by the path as written: an analysis folder reached through a link
// (kept on another disk) is the data folder's, whose readers take the model's
// lock beside the settings and refuse a fit that did not end, as in place.
TEST_F(Fit, TheModelOfAPathIsFoundAsWrittenThroughALinkedAnalysisFolder)
{
    kzm1_declare_data_folder();
    kzm_test::write_file("kzmqov_params.xml", "");
    kzm_test::TempDir other_disk;
    for (const std::string& folder : {std::string("analysis_M"), std::string("analysis_M/masks"), std::string("pp"),
                                      other_disk.file("kept"), other_disk.file("kept/mi")})
        mkdir(folder.c_str(), 0755);
    ASSERT_EQ(symlink(other_disk.file("kept").c_str(), "analysis_L"), 0);
    const std::string data = kzm_test::absolute_path(".");
    const struct {
        std::string path, model;
    } cases[] = {
        {"analysis_M/M_z", "M"},
        {"analysis_M/masks/mask_r.nii.gz", "M"},
        {data + "/analysis_M/corrp_tfce", "M"},
        {"analysis_L/L_z.nii.gz", "L"},
        {"analysis_L/mi/x", "L"},
        {other_disk.file("kept/L_z"), ""},
        {"kzm_maps", ""},
        {"pp/x", ""},
    };
    std::string found;
    for (const auto& c : cases) {
        found = "none";
        EXPECT_EQ(kzm1_model_of_path(c.path, &found), c.model) << c.path;
        EXPECT_EQ(found, c.model.empty() ? "none" : data) << c.path;
    }

    kzm_test::write_file("analysis_L/mi/.fit_incomplete", "fit kzm fit A\nbegun mle\ndone mle\n");
    std::vector<kzm1_model_hold> holds;
    CaptureStdout cap;
    EXPECT_EQ(kzm1_read_models_of({"analysis_M/M_z", "analysis_L/L_z"}, &holds), 1);
    EXPECT_EQ(cap.stop(), "wThe last fit of the model 'L' (kzm fit A, begun by its mle step, done through its mle "
                          "step) did not end: its results are not read; fit the model again (mi or mi_lm)\nc\n");
    EXPECT_EQ(holds.size(), 1u);
    EXPECT_TRUE(kzm_test::file_exists(".kzm.model.L.lock"));
    EXPECT_FALSE(kzm_test::file_exists(other_disk.file(".kzm.model.L.lock")));

    // A command run in an analysis folder declares no data folder there: its
    // maps stay the model's, under the data folder's locks.
    Q_lock_declare_data_folder("/not/a/folder");
    ASSERT_EQ(chdir("analysis_M"), 0);
    kzm1_declare_data_folder();
    EXPECT_EQ(Q_lock_folder_of("."), data);
    EXPECT_EQ(kzm1_model_of_path("M_z", &found), "M");
    ASSERT_EQ(chdir(".."), 0);
    Q_lock_declare_data_folder("/not/a/folder");
}

}  // namespace
