// The conjunction pipeline with the real mapmath on a small grid, through
// stand-ins for the browser and the viewer.
#include "libkzm1_multi.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "nifti_writer.h"
#include "pipeline_kit.h"

using kzm_test::CaptureStdout;
using kzm_test::PipelineTest;
using kzm_test::status_lines;
using Lines = std::vector<std::string>;
using Words = std::vector<std::string>;

namespace {

const char* const PAIRS[4] = {"a_pos_b_pos", "a_pos_b_neg", "a_neg_b_pos", "a_neg_b_neg"};

// Paths below the working folder that hold this process's id: temporaries and
// staging folders left behind.
Lines leftovers()
{
    Lines found;
    const std::string pid = std::to_string(getpid());
    for (const auto& file : kzm_test::folder_snapshot("."))
        if (file.first.find("_" + pid) != std::string::npos || file.first.find("." + pid + ".") != std::string::npos)
            found.push_back(file.first);
    return found;
}

// Two analyses a and b with signed 1-p maps: one cluster of three voxels for
// each sign pair, and a voxel where only a shows an effect.
class Multi : public PipelineTest {
protected:
    std::vector<int> cluster[4];  // in the order of PAIRS
    const float a_value[4] = {0.99f, 0.99f, -0.99f, -0.99f};
    const float b_value[4] = {0.98f, -0.99f, 0.99f, -0.97f};

    void SetUp() override
    {
        PipelineTest::SetUp();
        for (int x = 1; x <= 3; x++) {
            cluster[0].push_back(voxel(x, 1, 1));
            cluster[1].push_back(voxel(x, 1, 3));
            cluster[2].push_back(voxel(x + 4, 2, 1));
            cluster[3].push_back(voxel(x + 4, 2, 3));
        }
        std::vector<float> a(VOXELS, 0.0f), b(VOXELS, 0.0f);
        for (int k = 0; k < 4; k++)
            for (int v : cluster[k]) {
                a[v] = a_value[k];
                b[v] = b_value[k];
            }
        a[voxel(0, 3, 0)] = 0.99f;
        write_map("a_p", a);
        write_map("b_p", b);
    }

    static std::string result(int pair) { return std::string(PAIRS[pair]) + "_p_0.05000_0.05000_3"; }

    int run(char errorP, char reduceFnr, std::string* out)
    {
        CaptureStdout cap;
        const int status = kzm1_multi("a", "b", 0.05f, 0.05f, 3, errorP, reduceFnr, 0.05f);
        *out = cap.stop();
        return status;
    }
};

TEST_F(Multi, EachSignPairGetsItsResultReportAndDisplay)
{
    std::string out;
    ASSERT_EQ(run(0, 0, &out), 0) << out;
    std::vector<Words> browser, viewer;
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(PAIRS[k]);
        // Without the correction the conjunction is the smaller 1-p value.
        std::vector<float> want(VOXELS, 0.0f);
        for (int v : cluster[k]) want[v] = std::fmin(std::fabs(a_value[k]), std::fabs(b_value[k]));
        EXPECT_EQ(read_map(result(k)), want);
        EXPECT_TRUE(kzm_test::file_exists(result(k) + ".htm"));
        EXPECT_TRUE(kzm_test::file_exists(result(k) + "_blob1.nii.gz"));
        EXPECT_TRUE(kzm_test::file_exists(result(k) + "_peak1.nii.gz"));
        EXPECT_FALSE(kzm_test::file_exists(result(k) + "_blob2.nii.gz"));
        browser.push_back({"xdg-open", "file://" + data() + "/" + result(k) + ".htm"});
        viewer.push_back({stand_in("mricron"), root_.path() + "/share/kzm_template.nii.gz", "-o",
                          result(k) + ".nii.gz"});
    }
    // Each analysis's sides stay in place.
    for (const char* side : {"a_pos_p", "a_neg_p", "b_pos_p", "b_neg_p"})
        EXPECT_TRUE(kzm_test::file_exists(std::string(side) + ".nii.gz")) << side;

    // Every step runs before the results are put in place and shown.
    Lines want = {"iExecuting multi with sname1 a sname2 b thr_val 0.050000 peak_thr 0.050000 size_thr 3 "
                  "error_pval 0 reduce_fnr 0 tolerable_p 0.050000"};
    for (int step = 0; step < 8 + 4 * 6; step++) want.insert(want.end(), {"a(mapmath)", "o"});
    for (int pair = 0; pair < 4; pair++)
        want.insert(want.end(), {"aCalling web browser to display the report", "o",
                                 "aCalling MRICron to display 3D results", "o"});
    want.push_back("d");
    EXPECT_EQ(status_lines(out), want) << out;
    std::sort(browser.begin(), browser.end());
    std::sort(viewer.begin(), viewer.end());
    EXPECT_EQ(runs_of("xdg-open", 4), browser);
    EXPECT_EQ(runs_of("mricron", 4), viewer);
    EXPECT_EQ(leftovers(), Lines{});
}

// The product of the two 1-p values, and the false-negative-rate correction
// q - q ln q of the conjunction value q (voxels outside the clusters become
// NaN there, 0 times the logarithm of 0, and belong to no cluster).
TEST_F(Multi, ProductAndFalseNegativeRateCorrection)
{
    const struct {
        char errorP, reduceFnr;
        float (*value)(float a, float b);
    } cases[] = {
        {1, 0, [](float a, float b) { return a * b; }},
        {0, 1, [](float a, float b) {
             const float q = std::fmin(a, b);
             return q - q * std::log(q);
         }},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string("product ") + (t.errorP ? "yes" : "no"));
        std::string out;
        ASSERT_EQ(run(t.errorP, t.reduceFnr, &out), 0) << out;
        for (int k = 0; k < 4; k++) {
            const std::vector<float> got = read_map(result(k));
            const float want = t.value(std::fabs(a_value[k]), std::fabs(b_value[k]));
            for (int v = 0; v < VOXELS; v++) {
                bool in_cluster = false;
                for (int c : cluster[k]) in_cluster = in_cluster || c == v;
                if (in_cluster)
                    EXPECT_NEAR(got[v], want, 2e-6) << PAIRS[k] << " voxel " << v;
                else
                    EXPECT_FALSE(got[v] > 0.0f) << PAIRS[k] << " voxel " << v;
            }
        }
    }
}

// A conjunction that leaves no cluster (every one has 3 voxels, fewer than
// the extent) reports the extent and the thresholds on the conjunction value
// that it used.
TEST_F(Multi, AnEmptyConjunctionsReportNamesTheThresholdsUsed)
{
    std::string out;
    {
        CaptureStdout cap;
        ASSERT_EQ(kzm1_multi("a", "b", 0.05f, 0.001f, 4, 0, 0, 0.05f), 0);
        out = cap.stop();
    }
    for (const char* pair : PAIRS) {
        SCOPED_TRACE(pair);
        const std::string html = kzm_test::read_file(std::string(pair) + "_p_0.05000_0.00100_4.htm");
        EXPECT_NE(html.find(" Blobs of &ge; 4 voxels with all voxels (value) &ge; 0.95 and all peaks "
                            "(value) &ge; 0.999 "),
                  std::string::npos)
            << html;
        EXPECT_EQ(html.find("???"), std::string::npos) << html;
    }
}

// A run that is refused or stops on the way changes no file: both signed
// maps must exist and lie on one grid that an atlas has before any work (a
// `w` line that says why, a `c` line); a step that fails later stops the
// command there, and the results of an earlier run stay as they were.
TEST_F(Multi, ARefusedOrFailedRunLeavesEveryFileAsItWas)
{
    const std::string grid = "8 x 4 x 4 voxels of 2 mm at (-10, -20, -30)";
    auto on_grid = [](const std::string& name, float mm, size_t cut) {
        kzm_test::NiftiFixture f;
        const float size[3] = {mm, mm, mm}, origin[3] = {-10, -20, -30};
        f.set_grid(NX, NY, NZ, size, origin);
        f.values.assign(VOXELS, 0.99);
        f.cut_bytes = cut;
        unlink((name + ".nii.gz").c_str());
        kzm_test::write_nifti(name + (cut ? ".nii" : ".nii.gz"), f);
    };
    const struct {
        const char* name;
        std::function<void()> spoil;
        std::string warning;  // the `w` line; a failed step's begins so
    } cases[] = {
        {"missing analysis", [] { unlink("b_p.nii.gz"); }, "wThe signed p map 'b_p' was not found or is no NIfTI-1 map"},
        {"analysis on another grid", [&] { write_map("b_p", std::vector<float>(VOXELS / 2), NX / 2); },
         "wThe signed p map 'a_p' lies on a grid of " + grid +
             " but the signed p map 'b_p' on a grid of 4 x 4 x 4 voxels of 2 mm at (-10, -20, -30): the maps must "
             "lie on one grid"},
        {"analyses on a grid that no atlas has",
         [&] {
             on_grid("a_p", 3, 0);
             on_grid("b_p", 3, 0);
         },
         "wThe map 'a_p' lies on a grid of 8 x 4 x 4 voxels of 3 mm at (-10, -20, -30), which no atlas has (" +
             root_.path() + "/share/atlas_aal_wmt_2mm.nii.gz: " + grid + ")"},
        // The sides of a new a are made before b's map fails.
        {"analysis whose values are cut short",
         [&] {
             on_grid("a_p", 2, 0);
             on_grid("b_p", 2, 100);
         },
         "wThe mapmath step 'b_p -mul 1 "},
    };
    std::string out;
    ASSERT_EQ(run(0, 0, &out), 0) << out;
    const std::vector<float> a = read_map("a_p"), b = read_map("b_p");
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        unlink("b_p.nii");
        write_map("a_p", a);
        write_map("b_p", b);
        t.spoil();
        const auto before = kzm_test::folder_snapshot(".");
        EXPECT_EQ(run(0, 0, &out), 1);
        const Lines lines = status_lines(out);
        ASSERT_GE(lines.size(), 2u) << out;
        EXPECT_EQ(lines.back(), "c");
        if (t.warning.rfind("wThe mapmath step '", 0) == 0)
            EXPECT_EQ(lines[lines.size() - 2].rfind(t.warning, 0), 0u) << out;
        else
            EXPECT_EQ(lines, (Lines{lines[0], t.warning, "c"})) << out;
        EXPECT_EQ(kzm_test::folder_snapshot("."), before);
        EXPECT_EQ(leftovers(), Lines{});
    }
    EXPECT_EQ(runs_of("xdg-open", 4).size(), 4u) << "the first run's reports only";
}

// A missing viewer is reported at each sign pair; the command goes on to its end.
TEST_F(Multi, AMissingViewerDoesNotStopTheCommand)
{
    use_viewer("mricron", stand_in("none"));
    std::string out;
    EXPECT_EQ(run(0, 0, &out), 0);
    const Lines lines = status_lines(out);
    int missing = 0;
    for (const std::string& line : lines) missing += line == "wmricron program not found";
    EXPECT_EQ(missing, 4);
    EXPECT_EQ(lines.back(), "d");
    EXPECT_TRUE(kzm_test::file_exists(result(3) + ".htm"));
}

}  // namespace
