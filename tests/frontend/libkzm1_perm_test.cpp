// The permutation test in the front-end build: the driver that takes its
// thread count as an argument and registers the corrected maps in the model,
// and the diagnostic lines of the Freedman-Lane steps.
#include "libkzm1_perm.h"

#include <gtest/gtest.h>

#include "Q_status.h"
#include "libkzm.h"
#include "libkzm1_conf.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "perm_fixture.h"
#include "testkit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using kzm_test::PermGrid;
using kzm_test::PermModel;

namespace {

bool has_line(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class FrontendPerm : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(getcwd(old_, sizeof old_), nullptr); }
    void TearDown() override { ASSERT_EQ(chdir(old_), 0); }

    // A data folder that is also the install root of its share folder, with
    // the model "M", its imputations and a pooled Z map to correct.
    void make(const PermModel& model)
    {
        folder_.reset(new kzm_test::TempDir());
        ASSERT_EQ(chdir(folder_->path().c_str()), 0);
        const PermGrid grid = PermGrid::box(6, 6, 6, 1);
        kzm_test::write_perm_share(folder_->path(), "tpl", grid,
                                   kzm_test::face_neighbour_records(grid),
                                   kzm_test::face_correlations(0.8f, 0.7f, 0.6f));
        Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", folder_->path().c_str());
        kzm_test::write_perm_model(folder_->path(), grid, model);
        kzm_test::NiftiFixture z;
        const float size[3] = {2, 2, 2}, origin[3] = {-20, -20, -20};
        z.set_grid(6, 6, 6, size, origin);
        for (int v = 0; v < grid.voxels(); v++)
            z.values.push_back(grid.mask[(size_t)v] != 0 ? 3.0 * std::sin(0.4 * v) : 0.0);
        kzm_test::write_nifti("analysis_M/M_z.nii.gz", z);
        kzm_test::CaptureStdout quiet;
        kzmtable_load("kzm_table.txt");
    }

    static std::list<std::string> maps_of_model()
    {
        RuvoKzmConf conf;
        EXPECT_EQ(conf.LoadConf(), KZM_CONF_OK);
        return conf.GetModelConf("M")->GetMaps();
    }

    std::unique_ptr<kzm_test::TempDir> folder_;
    char old_[4096];
};

std::string threads_line(int t)
{
    const int hardware = (int)std::thread::hardware_concurrency();
    if (t < hardware) return "Using " + std::to_string(t) + " threads";
    return "WARNING: Using " + std::to_string(t) + " threads while " + std::to_string(hardware) +
           " concurrent threads are available on this hardware. Performance may be affected. "
           "Please consider reducing the number of threads to be used.";
}

TEST_F(FrontendPerm, DriverTakesItsThreadsAndRegistersTheCorrectedMaps)
{
    PermModel mean;  // the model's own thread count is 2
    PermModel regression;
    regression.var1 = "age";
    regression.hyp[0] = 0;
    regression.hyp[1] = 1;
    struct Case {
        const char* name;
        PermModel model;
        int threads;  // the argument
        int used;
        const char* executing;
    };
    const Case cases[] = {
        {"mean mode, no thread asked", mean, 0, 1,
         "Executing Perm for M with vars ,,, and hyp[1.000000,0.000000,0.000000,0.000000,0.000000]"},
        {"meta-regression on three threads", regression, 3, 3,
         "Executing Perm for M with vars age,,, and "
         "hyp[0.000000,1.000000,0.000000,0.000000,0.000000]"},
    };
    const std::list<std::string> registered = {"corrp_voxel.nii.gz", "corrp_voxel_neg.nii.gz",
                                               "corrp_tfce.nii.gz", "corrp_tfce_neg.nii.gz"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.model);
        // A second run registers nothing twice.
        for (int run = 0; run < 2; run++) {
            kzm_test::CaptureStdout capture;
            const int status = kzm1_perm(4, "M", c.threads);
            const std::string out = capture.stop();
            ASSERT_EQ(status, 0) << out;
            EXPECT_TRUE(has_line(out, c.executing)) << out;
            EXPECT_TRUE(has_line(out, "5 studies included")) << out;
            EXPECT_TRUE(has_line(out, threads_line(c.used))) << out;
            EXPECT_EQ(out.find("Number max of permutations"), std::string::npos) << out;
            EXPECT_TRUE(has_line(out, "Done!"));
            EXPECT_EQ(maps_of_model(), registered);
        }
    }
}

// A variance that is not a number at one voxel of one imputation makes the
// iterative between-study variance of the nuisance fit there not a number,
// the fitted values too, and with them every permuted variance at that voxel.
// The studies are image studies (their inputs are t maps), whose moderator
// test makes the nuisance fit (Freedman-Lane).
TEST_F(FrontendPerm, NotANumberInTheNuisanceFitIsNamed)
{
    PermModel regression;
    regression.var1 = "age";
    regression.hyp[0] = 0;
    regression.hyp[1] = 1;
    regression.threads = 1;
    regression.accurate = 1;
    make(regression);
    for (int j = 1; j <= 5; j++)
        kzm_test::write_file("s" + std::to_string(j) + ".nii.gz", "");
    const std::string path = "analysis_M/mi/i00001/s3_I00001_var.kzmimage.bin";
    std::string bytes = kzm_test::read_file(path);
    const float nan = NAN;
    bytes.replace(4 * 7, 4, reinterpret_cast<const char*>(&nan), 4);
    kzm_test::write_file(path, bytes);

    kzm_test::CaptureStdout capture;
    ASSERT_EQ(kzm1_perm(3, "M", 1), 0);
    const std::string out = capture.stop();
    EXPECT_TRUE(has_line(out, "IEEEPPAAAAAA, vart nan")) << out;
    const std::vector<std::string> lines = kzm_test::lines_of(out);
    for (int j = 0; j < 5; j++) {
        SCOPED_TRACE(j);
        const std::string fitted = "WARNING!!!!! predY is Nan nan var[" + std::to_string(j) + "] ";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.compare(0, fitted.size(), fitted) == 0 && l.size() > 9 &&
                   l.compare(l.size() - 9, 9, " vart nan") == 0;
        }));
        EXPECT_TRUE(has_line(out, "WARNING!!!! imput->varMaps[" + std::to_string(j) +
                                      "][7] is NaN"));
    }
    for (const std::string& l : lines)
        if (l.find("imput->varMaps[") != std::string::npos) {
            EXPECT_NE(l.find("][7] is NaN"), std::string::npos) << l;
        }
}

}  // namespace
