// Region masks by coordinate and by atlas label on the fixture grid.
#include "libkzm1_create_mask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Q_strings.h"
#include "libkzm.h"
#include "libkzm1_conf.h"
#include "nifti_writer.h"
#include "report_fixtures.h"
#include "testkit.h"

using kzm_test::grid_index;
using kzm_test::GRID_LENGTH;
using kzm_test::GRID_N;

namespace {

// Atlas codes: region 5 (with Brodmann area 6) where i <= 2, region 7 where
// i >= 3, and region 9 only on the outer shell, outside the study mask.
std::vector<double> atlas_values()
{
    // Fills a grid-sized atlas, indexed the same way as every other grid map in these tests.
    std::vector<double> atlas(GRID_LENGTH);
    for (int k = 0; k < GRID_N; k++)
        for (int j = 0; j < GRID_N; j++)
            for (int i = 0; i < GRID_N; i++) {
                // Only the k = 6 face gets code 9. The rest of the shell keeps 5.06 or 7 by i, so
                // region 5 reaches i = 0, which lies outside the study mask.
                const bool shell = i == 0 || j == 0 || k == 0 || i == 6 || j == 6 || k == 6;
                atlas[grid_index(i, j, k)] = shell && k == 6 ? 9 : i <= 2 ? 5.06 : 7;
            }
    return atlas;
}

class Mask : public kzm_test::InTempFolder {
protected:
    void SetUp() override
    {
        InTempFolder::SetUp();
        // The atlas goes under share in a separate temporary root. The buffer from get_kzm_s_dir
        // is pointed at that root, so the command finds the atlas there rather than in the working
        // folder.
        mkdir(root_.file("share").c_str(), 0755);
        kzm_test::write_grid_map(root_.file("share/atlas_aal_wmt_2mm.nii.gz"), atlas_values());
        Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", root_.path().c_str());
        // The study mask and the model folder for M are written into the working folder, where the
        // command reads them.
        kzm_test::write_study_mask();
        kzm_test::write_model_folder("M", {}, 0, "");
    }

    // Runs the command; returns its status and keeps its standard output.
    int run(const char* name, int byCoordinate, int x, int y, int z)
    {
        // Standard output is captured for the whole call so the tests can check its lines.
        kzm_test::CaptureStdout capture;
        const int status = kzm1_create_roimask("M", name, byCoordinate, x, y, z, 0);
        out_ = capture.stop();
        return status;
    }

    // The voxels set in a written mask, after checking its form.
    std::vector<int> voxels_of(const std::string& name)
    {
        // Checks the written image: its intent code is 0, it has exactly the grid's voxel count, x
        // offset 6, and only the values 0 and 1. It returns the indexes of the voxels set to 1.
        kzm_test::NiftiImage image;
        std::vector<int> set;
        EXPECT_TRUE(kzm_test::read_nifti("analysis_M/masks/mask_" + name + ".nii.gz", &image));
        EXPECT_EQ(image.intent_code, 0);
        EXPECT_EQ(image.values.size(), (size_t)GRID_LENGTH);
        EXPECT_EQ(image.srow_x[3], 6);
        for (size_t i = 0; i < image.values.size(); i++) {
            EXPECT_TRUE(image.values[i] == 0 || image.values[i] == 1) << i;
            if (image.values[i] != 0) set.push_back((int)i);
        }
        return set;
    }

    kzm_test::TempDir root_;
    std::string out_;
};

// Builds an expected voxel set: the study-mask voxels for which keep holds, in k, j, i loop order.
std::vector<int> study_mask_voxels_where(const std::function<bool(int, int, int)>& keep)
{
    std::vector<int> set;
    for (int k = 0; k < GRID_N; k++)
        for (int j = 0; j < GRID_N; j++)
            for (int i = 0; i < GRID_N; i++)
                if (kzm_test::in_study_mask(grid_index(i, j, k)) && keep(i, j, k))
                    set.push_back(grid_index(i, j, k));
    return set;
}

TEST_F(Mask, RegionsByLabelAndByCoordinate)
{
    struct Case {
        const char* what;
        int byCoordinate, x, y, z;
        std::vector<int> voxels;
        const char* action;
    };
    const Case cases[] = {
        // Label 0 copies the study mask, its NaN voxel included.
        {"whole study mask", 0, 0, 0, 0, study_mask_voxels_where([](int, int, int) { return true; }),
         "aCreating mask from label [(undefined)]."},
        // Atlas code 5.06 is region 5; the region's voxels outside the study
        // mask (i = 0) are left out.
        {"label partly outside the study mask", 0, 5, 0, 0,
         study_mask_voxels_where([](int i, int, int) { return i <= 2; }), nullptr},
        {"coordinate at the origin", 1, 0, 0, 0, {grid_index(3, 3, 3)},
         "aCreating mask from coordinate [0,0,0]"},
        // (-3, 1, 1) mm falls in voxel (4, 3, 3) by truncation toward zero.
        {"coordinate between voxel centres", 1, -3, 1, 1, {grid_index(4, 3, 3)}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case writes the mask named r, so each run replaces the previous case's file.
        EXPECT_EQ(run("r", c.byCoordinate, c.x, c.y, c.z), 0);
        EXPECT_EQ(voxels_of("r"), c.voxels);
        EXPECT_NE(out_.find("here analysis_M/masks/mask_r.nii.gz\nand here\no\nd\n"), std::string::npos)
            << out_;
        if (c.action) {
            // The leading newline makes the action text match only at the start of a line.
            EXPECT_NE(("\n" + out_).find(std::string("\n") + c.action + "\n"), std::string::npos) << out_;
        }
    }
}

TEST_F(Mask, RegionsWithoutAStudyMaskVoxelWriteNothing)
{
    struct Case {
        const char* what;
        int byCoordinate, x, y, z;
        const char* warning;
    };
    const Case cases[] = {
        {"label only outside the study mask", 0, 9, 0, 0, "The template does not contain the specified label"},
        {"label absent from the atlas", 0, 42, 0, 0, "The template does not contain the specified label"},
        // Voxel (1, 3, 3) is in the study mask but too near the grid's face.
        {"coordinate near the border", 1, 4, 0, 0, "The template does not contain the specified coordinate"},
        {"coordinate in the study mask's hole", 1, -2, 2, 2,
         "The study mask does not contain the specified coordinate"},
        {"coordinate off the grid", 1, 400, 0, 0, "The template does not contain the specified coordinate"},
        {"coordinate beyond 16 bits", 1, 65536, 0, 0, "The template does not contain the specified coordinate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A region with no study-mask voxel gives -1, and no mask file may be created.
        EXPECT_EQ(run("none", c.byCoordinate, c.x, c.y, c.z), -1);
        // The warning must sit on its own line after a w marker and be followed by the c line.
        EXPECT_NE(out_.find(std::string("\nw") + c.warning + "\nc\n"), std::string::npos) << out_;
        EXPECT_FALSE(kzm_test::file_exists("analysis_M/masks/mask_none.nii.gz"));
    }
}

TEST_F(Mask, AnExistingMaskIsReplacedAndTheConfigurationStaysAsItWas)
{
    const std::string conf = kzm_test::read_file("kzmqov_params.xml");
    // The first run writes a one-voxel mask. The second, by label 7, must fully replace it with
    // the i >= 3 region.
    ASSERT_EQ(run("same", 1, 0, 0, 0), 0);
    ASSERT_EQ(run("same", 0, 7, 0, 0), 0);
    EXPECT_EQ(voxels_of("same"), study_mask_voxels_where([](int i, int, int) { return i >= 3; }));
    // Creating masks must leave the configuration file byte for byte as it was.
    EXPECT_EQ(kzm_test::read_file("kzmqov_params.xml"), conf);
}

TEST_F(Mask, UnusableRequestsStopBeforeAnythingIsWritten)
{
    testing::internal::CaptureStderr();
    kzm_test::CaptureStdout capture;
    // An unknown model is reported on both streams with different wording, and nothing is written.
    EXPECT_EQ(kzm1_create_roimask("Other", "r", 1, 0, 0, 0, 0), -1);
    EXPECT_EQ(capture.stop(), "wCouldn't find configuration for model/test named 'Other': please check that "
                              "you've already run MLE and MI\nc\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Couldn't find configuration for model/test named 'Other'.\n"
              "Please check that you've already run MLE and MI.\nAborting...\n");

    // A name containing .. is refused before the masks folder is even created.
    EXPECT_EQ(run("../escape", 1, 0, 0, 0), -1);
    EXPECT_EQ(out_, "wThe mask name '../escape' cannot be a file name\nc\n");
    EXPECT_FALSE(kzm_test::file_exists("analysis_M/escape.nii.gz"));
    EXPECT_FALSE(kzm_test::file_exists("analysis_M/masks"));
}

TEST_F(Mask, ALabelMaskNeedsAVoxelSize)
{
    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), 0);
    // Setting voxel size 0 and saving makes the next command read it from the file.
    conf.GetModelConf("M")->SetVoxelMM(0);
    ASSERT_EQ(conf.SaveConf(), 0);
    EXPECT_EQ(run("r", 0, 5, 0, 0), -1);
    EXPECT_EQ(out_, "wNo voxel size configured yet. Did you run preprocessing already?\nc\n");
    EXPECT_FALSE(kzm_test::file_exists("analysis_M/masks"));
}

}  // namespace
