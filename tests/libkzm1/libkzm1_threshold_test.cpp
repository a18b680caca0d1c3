// The threshold pipelines with the real mapmath on a small grid, and the
// display of their results through stand-ins for the browser and the viewers.
#include "libkzm1_threshold.h"

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Q_memory.h"
#include "libkzm1_reports.h"
#include "nifti_writer.h"
#include "pipeline_kit.h"

using kzm_test::CaptureStdout;
using kzm_test::PipelineTest;
using kzm_test::status_lines;
using Lines = std::vector<std::string>;
using Words = std::vector<std::string>;

namespace {

bool exists(const std::string& path) { return kzm_test::file_exists(path); }

// Paths below a folder that hold this process's id: temporaries and staging
// folders left behind.
Lines leftovers(const std::string& folder)
{
    Lines found;
    const std::string pid = std::to_string(getpid());
    for (const auto& file : kzm_test::folder_snapshot(folder))
        if (file.first.find("_" + pid) != std::string::npos || file.first.find("." + pid + ".") != std::string::npos)
            found.push_back(file.first);
    return found;
}

// A map of the fixture's dimensions with another voxel size.
void write_map_of_voxel_size(const std::string& name, const std::vector<float>& values, float mm)
{
    kzm_test::NiftiFixture f;
    const float size[3] = {mm, mm, mm}, origin[3] = {-10, -20, -30};
    f.set_grid(PipelineTest::NX, PipelineTest::NY, PipelineTest::NZ, size, origin);
    f.values.assign(values.begin(), values.end());
    kzm_test::write_nifti(name + ".nii.gz", f);
}

// A z map with two positive clusters, A (6 voxels) and B (2), and two
// negative ones, C (4) and D (1), with the 1-p maps of both sides: 1-p 0.99
// in every cluster and 0.90 at a voxel E that touches A.
class Threshold : public PipelineTest {
protected:
    const std::string pmap = "analysis_m/corrp_tfce";
    const std::string statmap = "analysis_m/m_z";
    const std::string result = "analysis_m/m_z_p_0.05000_3";
    std::vector<int> a, c;
    int b = voxel(6, 1, 2), d = voxel(6, 3, 3), e = voxel(4, 1, 1);

    void SetUp() override
    {
        PipelineTest::SetUp();
        for (int x = 1; x <= 3; x++)
            for (int y = 1; y <= 2; y++) a.push_back(voxel(x, y, 1));
        for (int x = 1; x <= 2; x++)
            for (int y = 1; y <= 2; y++) c.push_back(voxel(x, y, 3));
        write_fixture(0.99f, -0.99f);
    }

    // a_p: the 1-p value of cluster A; neg_p: the negative side's value.
    void write_fixture(float a_p, float neg_p)
    {
        std::vector<float> z(VOXELS, 0.0f), p(VOXELS, 0.0f), pn(VOXELS, 0.0f);
        for (size_t i = 0; i < a.size(); i++) {
            z[a[i]] = 3.0f + 0.5f * i;
            p[a[i]] = a_p;
        }
        z[b] = z[b + NX] = 3.0f;
        p[b] = p[b + NX] = 0.99f;
        z[e] = 2.5f;
        p[e] = 0.90f;
        for (int v : c) {
            z[v] = -4.0f;
            pn[v] = neg_p;
        }
        z[d] = -3.5f;
        pn[d] = neg_p;
        write_map(statmap, z);
        write_map(pmap, p);
        write_map(pmap + "_neg", pn);
    }

    std::vector<float> expected_positive() const
    {
        std::vector<float> want(VOXELS, 0.0f);
        for (size_t i = 0; i < a.size(); i++) want[a[i]] = 3.0f + 0.5f * i;
        return want;
    }
    std::vector<float> expected_negative() const
    {
        std::vector<float> want(VOXELS, 0.0f);
        for (int v : c) want[v] = 4.0f;
        return want;
    }
};

TEST_F(Threshold, WritesBothSidesTheReportAndMasksThenShowsThem)
{
    CaptureStdout cap;
    const int status = kzm1_threshold(pmap.c_str(), statmap.c_str(), 0.05f, 3, 0);
    const std::string out = cap.stop();
    ASSERT_EQ(status, 0) << out;

    // B and D are smaller than the extent; E misses the 1-p threshold.
    EXPECT_EQ(read_map(result), expected_positive());
    EXPECT_EQ(read_map(result + "_neg"), expected_negative());
    EXPECT_TRUE(exists(result + ".htm"));
    for (const char* mask : {"blob1", "peak1", "neg_blob1", "neg_peak1"})
        EXPECT_TRUE(exists("analysis_m/masks/mask_m_z_p_0.05000_3_" + std::string(mask) + ".nii.gz")) << mask;
    EXPECT_FALSE(exists("analysis_m/masks/mask_m_z_p_0.05000_3_blob2.nii.gz"));
    // The report knows the result's name form: p threshold and extent.
    const std::string html = kzm_test::read_file(result + ".htm");
    EXPECT_NE(html.find("<p>Voxel threshold: <i>P</i> &lt; 0.05000.</p>"), std::string::npos);
    EXPECT_NE(html.find("cluster size &ge; 3 voxels"), std::string::npos);
    // Temporaries and the report's copies of the 1-p maps are gone.
    EXPECT_EQ(leftovers("."), Lines{});
    EXPECT_FALSE(exists(result + "_p.nii.gz"));
    EXPECT_FALSE(exists(result + "_neg_p.nii.gz"));

    Lines want = {"aPerforming mapmath calls"};
    for (int run = 0; run < 12; run++) want.insert(want.end(), {"a(mapmath)", "o"});
    want.insert(want.end(), {"oPerforming mapmath calls", "aCalling web browser to display the report", "o",
                             "aCalling MRICron to display 3D results", "o", "d"});
    EXPECT_EQ(status_lines(out), want) << out;
    const std::vector<Words> browser = {{"xdg-open", "file://" + data() + "/" + result + ".htm"}};
    EXPECT_EQ(runs_of("xdg-open", 1), browser);
    const std::vector<Words> viewer = {{stand_in("mricron"), root_.path() + "/share/kzm_template.nii.gz",
                                        "-o", result + ".nii.gz", "-o", result + "_neg.nii.gz"}};
    EXPECT_EQ(runs_of("mricron", 1), viewer);
}

// The 1-p threshold keeps six decimals (0.999500 for p = 0.0005, not 0.999),
// and the negative side's 1-p map counts by its magnitude whether it holds
// negated values (the voxel-wise corrected map) or positive ones.
TEST_F(Threshold, OneMinusPAndTheNegativeSidesSign)
{
    const struct {
        float p, a_p, neg_p;
        const char* result;
        bool a_kept;
    } cases[] = {
        {0.05f, 0.99f, -0.99f, "analysis_m/m_z_p_0.05000_3", true},
        {0.05f, 0.99f, 0.99f, "analysis_m/m_z_p_0.05000_3", true},
        {0.0005f, 0.9992f, -0.9999f, "analysis_m/m_z_p_0.00050_3", false},
        {0.001f, 0.9992f, -0.9999f, "analysis_m/m_z_p_0.00100_3", true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.result + std::string(", negative side ") + std::to_string(t.neg_p));
        write_fixture(t.a_p, t.neg_p);
        CaptureStdout cap;
        const int status = kzm1_threshold(pmap.c_str(), statmap.c_str(), t.p, 3, 1);
        const std::string out = cap.stop();
        ASSERT_EQ(status, 0) << out;
        const std::string r = t.result;
        EXPECT_EQ(read_map(r), t.a_kept ? expected_positive() : std::vector<float>(VOXELS, 0.0f));
        EXPECT_EQ(read_map(r + "_neg"), expected_negative());
    }
}

// The result is named by p with 5 decimals: a p that shows as 0.00000 there
// could not be told from 0 (every such p would replace the others' results,
// and 1 - p lies too near 1 for the single-precision 1-p maps), so it is
// refused before anything is read or written; the smallest p that the name
// shows is taken as before.
TEST_F(Threshold, APThatShowsAsZeroIsRefused)
{
    const struct {
        float p;
        const char* shown;  // nullptr: taken
    } cases[] = {
        {1e-7f, "1e-07"}, {1e-6f, "1e-06"}, {4.9e-6f, "4.9e-06"}, {1e-30f, "1e-30"}, {6e-6f, nullptr}, {1e-5f, nullptr},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.p);
        const auto before = kzm_test::folder_snapshot(".");
        CaptureStdout cap;
        const int status = kzm1_threshold(pmap.c_str(), statmap.c_str(), t.p, 3, 1);
        const std::string out = cap.stop();
        if (t.shown) {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(status_lines(out), (Lines{std::string("wThe threshold p ") + t.shown +
                                                    " shows as 0.00000 in the result's name (p with 5 decimals), so "
                                                    "it cannot be told from 0: give a p of 0.00001 or more",
                                                "c"}))
                << out;
            EXPECT_EQ(kzm_test::folder_snapshot("."), before);
        } else {
            ASSERT_EQ(status, 0) << out;
            // 1-p 0.99 reaches no 1 - p this small.
            EXPECT_EQ(read_map("analysis_m/m_z_p_0.00001_3"), std::vector<float>(VOXELS, 0.0f));
        }
    }
}

TEST_F(Threshold, WithNoviewOpensNothing)
{
    CaptureStdout cap;
    ASSERT_EQ(kzm1_threshold(pmap.c_str(), statmap.c_str(), 0.05f, 3, 1), 0);
    Lines want = {"aPerforming mapmath calls"};
    for (int run = 0; run < 12; run++) want.insert(want.end(), {"a(mapmath)", "o"});
    want.insert(want.end(), {"oPerforming mapmath calls", "d"});
    EXPECT_EQ(status_lines(cap.stop()), want);
    EXPECT_TRUE(runs_of("xdg-open", 0).empty());
    EXPECT_TRUE(runs_of("mricron", 0).empty());
}

// A run that is refused or stops on the way changes no file: the checks of
// the maps (their folder and the negative side present, one grid, a grid
// that an atlas has) come before any work, with a `w` line that says why and
// a `c` line; a step that fails later stops the command there, and the
// earlier result set (maps, report, masks) stays as it was, with no temporary
// left. A step that mapmath refuses for want of memory says so in the last
// `w` line.
TEST_F(Threshold, ARefusedOrFailedRunLeavesEveryFileAsItWas)
{
    const std::string grid = "8 x 4 x 4 voxels of 2 mm at (-10, -20, -30)";
    const std::string grid3 = "8 x 4 x 4 voxels of 3 mm at (-10, -20, -30)";
    const std::string atlases = root_.path() + "/share/atlas_aal_wmt_2mm.nii.gz: " + grid;
    // mapmath under an address-space limit that leaves it less room than
    // any operation asks (some 30 MB with the program's own part).
    const auto mapmath_without_memory = [&] {
        const std::string program = root_.program("mapmath");
        ASSERT_EQ(rename(program.c_str(), (program + ".real").c_str()), 0);
        kzm_test::write_file(program, "#!/bin/sh\nexec /usr/bin/prlimit --as=25165824 \"$0.real\" \"$@\"\n");
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    };
    const struct {
        const char* name;
        std::function<void()> spoil;
        std::string warning;          // the `w` line, or its start when ending is given
        std::string ending = "";      // the end of the `w` line of a mapmath step
        size_t lines = 2;             // the status lines: the `w` and `c` lines alone, or the steps' too
        std::string folder = "analysis_m/";  // the folder of the maps as named
        int status = 1;               // the command's: a failed step's exit status
    } cases[] = {
        {"misspelt folder of the maps", [] {}, "wFolder 'analysis_mm/' does not exist", "", 2, "analysis_mm/"},
        {"missing 1-p map", [&] { unlink((pmap + ".nii.gz").c_str()); },
         "wThe p map '" + pmap + "' was not found or is no NIfTI-1 map"},
        {"missing negative 1-p map", [&] { unlink((pmap + "_neg.nii.gz").c_str()); },
         "wThe p map of negative effects '" + pmap + "_neg' was not found or is no NIfTI-1 map"},
        {"statistic map of other dimensions", [&] { write_map(statmap, std::vector<float>(VOXELS / 2), NX / 2); },
         "wThe p map '" + pmap + "' lies on a grid of " + grid + " but the statistic map '" + statmap +
             "' on a grid of 4 x 4 x 4 voxels of 2 mm at (-10, -20, -30): the maps must lie on one grid"},
        {"statistic map of another voxel size",
         [&] { write_map_of_voxel_size(statmap, std::vector<float>(VOXELS), 3.0f); },
         "wThe p map '" + pmap + "' lies on a grid of " + grid + " but the statistic map '" + statmap +
             "' on a grid of " + grid3 + ": the maps must lie on one grid"},
        {"maps on a grid that no atlas has",
         [&] {
             for (const std::string& map : {pmap, pmap + "_neg", statmap})
                 write_map_of_voxel_size(map, read_map(map), 3.0f);
         },
         "wThe map '" + pmap + "' lies on a grid of " + grid3 + ", which no atlas has (" + atlases + ")"},
        // The positive side's five steps run, then the failed one.
        {"negative 1-p map whose values are cut short",
         [&] {
             unlink((pmap + "_neg.nii.gz").c_str());
             kzm_test::NiftiFixture f;
             const float size[3] = {2, 2, 2}, origin[3] = {-10, -20, -30};
             f.set_grid(NX, NY, NZ, size, origin);
             f.values.assign(VOXELS, -0.99);
             f.cut_bytes = 100;
             kzm_test::write_nifti(pmap + "_neg.nii", f);
         },
         "wThe mapmath step '" + pmap + "_neg -abs ", "' failed (exit status 1)", 1 + 2 * 5 + 1 + 2},
        // Refused before it reads a map: its first step, with no line of its own. Last: mapmath stays limited.
        {"mapmath without the memory it needs", mapmath_without_memory, "wThe mapmath step '" + pmap + " -abs ",
         "' was refused for want of memory (its message above gives the memory it needs and what is available): "
         "free memory or raise the limit",
         1 + 2, "analysis_m/", Q_EXIT_NO_MEMORY},
    };
    {
        CaptureStdout cap;
        ASSERT_EQ(kzm1_threshold(pmap.c_str(), statmap.c_str(), 0.05f, 3, 1), 0) << cap.stop();
    }
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        if (t.status == Q_EXIT_NO_MEMORY && kzm_test::address_sanitizer()) continue;
        unlink((pmap + "_neg.nii").c_str());
        write_fixture(0.99f, -0.99f);
        t.spoil();
        const auto before = kzm_test::folder_snapshot(".");
        CaptureStdout cap;
        const int status = kzm1_threshold((t.folder + "corrp_tfce").c_str(), (t.folder + "m_z").c_str(), 0.05f, 3, 0);
        const std::string out = cap.stop();
        EXPECT_EQ(status, t.status) << out;
        const Lines lines = status_lines(out);
        ASSERT_EQ(lines.size(), t.lines) << out;
        EXPECT_EQ(lines.back(), "c");
        const std::string& warning = lines[lines.size() - 2];
        if (t.ending.empty()) {
            EXPECT_EQ(warning, t.warning) << out;
        } else {
            EXPECT_EQ(warning.rfind(t.warning, 0), 0u) << warning;
            ASSERT_GE(warning.size(), t.ending.size()) << warning;
            EXPECT_EQ(warning.substr(warning.size() - t.ending.size()), t.ending) << warning;
        }
        EXPECT_EQ(kzm_test::folder_snapshot("."), before);
        EXPECT_EQ(leftovers("."), Lines{});
    }
    EXPECT_TRUE(runs_of("xdg-open", 0).empty());
}

// The maps may be named with their ending: the results are named after the
// map without it, and nothing is written under a name that carries it.
TEST_F(Threshold, NamesWithTheirEndingNameTheSameMaps)
{
    const struct {
        std::string pmap, statmap;
    } cases[] = {
        {pmap + ".nii.gz", statmap + ".nii.gz"},
        {pmap + ".nii.gz", statmap},
        {pmap, statmap + ".nii.gz"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.pmap + ", " + t.statmap);
        CaptureStdout cap;
        const int status = kzm1_threshold(t.pmap.c_str(), t.statmap.c_str(), 0.05f, 3, 1);
        const std::string out = cap.stop();
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(read_map(result), expected_positive());
        EXPECT_EQ(read_map(result + "_neg"), expected_negative());
        EXPECT_TRUE(exists("analysis_m/masks/mask_m_z_p_0.05000_3_blob1.nii.gz"));
        for (const std::string& name : kzm_test::list_folder("analysis_m"))
            EXPECT_EQ(name.find(".nii.gz_"), std::string::npos) << name;
    }
}

// A z map and corrected maps of two fits of a model are refused before
// anything is written; maps of one fit, or maps that no fit wrote, are
// thresholded, and the results and masks keep the fit's identity.
TEST_F(Threshold, MapsOfDifferentFitsAreRefused)
{
    const struct {
        const char *z, *p, *p_neg;
        const char* refusal;  // the `w` line; nullptr when the maps are thresholded
    } cases[] = {
        {"kzm fit B", "kzm fit A", "kzm fit A",
         "w'analysis_m/m_z' (kzm fit B) and 'analysis_m/corrp_tfce' (kzm fit A) come from different fits "
         "of the model: make the derived maps again from the model's last fit"},
        {"kzm fit A", "kzm fit A", "kzm fit B",
         "w'analysis_m/m_z' (kzm fit A) and 'analysis_m/corrp_tfce_neg' (kzm fit B) come from different "
         "fits of the model: make the derived maps again from the model's last fit"},
        {"kzm fit A", "kzm fit A", "kzm fit A", nullptr},
        {"", "", "", nullptr},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.z) + " / " + t.p + " / " + t.p_neg);
        write_fixture(0.99f, -0.99f);
        write_map(statmap, read_map(statmap), NX, t.z);
        write_map(pmap, read_map(pmap), NX, t.p);
        write_map(pmap + "_neg", read_map(pmap + "_neg"), NX, t.p_neg);
        CaptureStdout cap;
        const int status = kzm1_threshold(pmap.c_str(), statmap.c_str(), 0.05f, 3, 1);
        const Lines lines = status_lines(cap.stop());
        if (t.refusal) {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(lines, (Lines{t.refusal, "c"}));
            EXPECT_EQ(kzm_test::list_folder("analysis_m"),
                      (Lines{"corrp_tfce.nii.gz", "corrp_tfce_neg.nii.gz", "m_z.nii.gz"}));
            EXPECT_EQ(leftovers("."), Lines{});
            continue;
        }
        ASSERT_EQ(status, 0);
        for (const std::string& map : Lines{result + ".nii.gz", "analysis_m/masks/mask_m_z_p_0.05000_3_blob1.nii.gz",
                                            "analysis_m/masks/mask_m_z_p_0.05000_3_neg_peak1.nii.gz"}) {
            kzm_test::NiftiImage image;
            ASSERT_TRUE(kzm_test::read_nifti(map, &image)) << map;
            EXPECT_EQ(image.descrip, t.p) << map;
        }
    }
}

// A second run under the same result name (another 1-p map, the same
// statistic map, p and extent) replaces the whole set of the result's masks:
// those of clusters that it no longer finds are gone, other masks stay.
TEST_F(Threshold, ASecondRunReplacesTheResultsMasks)
{
    const std::string masks = "analysis_m/masks/";
    const std::string other = masks + "mask_insula.nii.gz";
    write_map(other.substr(0, other.size() - 7), std::vector<float>(VOXELS, 1.0f));
    auto run = [&]() {
        CaptureStdout cap;
        const int status = kzm1_threshold(pmap.c_str(), statmap.c_str(), 0.05f, 2, 1);
        const std::string out = cap.stop();
        EXPECT_EQ(status, 0) << out;
    };
    run();
    const std::string prefix = "mask_m_z_p_0.05000_2_";
    Lines want = {"mask_insula.nii.gz"};
    for (const char* mask : {"blob1", "blob2", "neg_blob1", "neg_peak1", "peak1", "peak2"})
        want.push_back(prefix + mask + ".nii.gz");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kzm_test::list_folder(masks), want);

    // B and the negative side no longer reach the threshold.
    write_fixture(0.99f, -0.5f);
    std::vector<float> p = read_map(pmap);
    p[b] = p[b + NX] = 0.5f;
    write_map(pmap, p);
    run();
    EXPECT_EQ(kzm_test::list_folder(masks),
              (Lines{"mask_insula.nii.gz", prefix + "blob1.nii.gz", prefix + "peak1.nii.gz"}));
}

// Names reach mapmath, the browser and the viewer as they are: no shell sees them.
TEST_F(Threshold, NamesArriveLiterally)
{
    const std::string odd_p = "analysis_m/p 'x'; $(touch X)", odd_z = "analysis_m/z \"y\";`touch X`";
    for (const std::string suffix : {"", "_neg"})
        ASSERT_EQ(rename((pmap + suffix + ".nii.gz").c_str(), (odd_p + suffix + ".nii.gz").c_str()), 0);
    ASSERT_EQ(rename((statmap + ".nii.gz").c_str(), (odd_z + ".nii.gz").c_str()), 0);
    CaptureStdout cap;
    const int status = kzm1_threshold(odd_p.c_str(), odd_z.c_str(), 0.05f, 3, 0);
    const std::string out = cap.stop();
    ASSERT_EQ(status, 0) << out;
    const std::string r = odd_z + "_p_0.05000_3";
    EXPECT_EQ(read_map(r), expected_positive());
    EXPECT_EQ(read_map(r + "_neg"), expected_negative());
    const std::vector<Words> browser = {{"xdg-open", "file://" + data() + "/" + r + ".htm"}};
    EXPECT_EQ(runs_of("xdg-open", 1), browser);
    EXPECT_EQ(runs_of("mricron", 1).at(0).at(3), r + ".nii.gz");
    EXPECT_FALSE(exists("X"));
    EXPECT_FALSE(exists("analysis_m/X"));
}

// Without a browser and with a viewer whose program is missing, the command
// says so and still reaches its end: its results exist.
TEST_F(Threshold, AMissingBrowserOrViewerDoesNotStopTheCommand)
{
    unlink(stand_in("xdg-open").c_str());
    kzm_test::ScopedEnv only_stand_ins("PATH", stand_ins_.path());
    use_viewer("mricron", root_.path() + "/bin/linux/no-such-viewer");
    CaptureStdout cap;
    const int status = kzm1_threshold(pmap.c_str(), statmap.c_str(), 0.05f, 3, 0);
    const Lines lines = status_lines(cap.stop());
    EXPECT_EQ(status, 0);
    const Lines tail = {"aCalling web browser to display the report",
                        "wThe web browser (xdg-open) could not be started for '" + result + ".htm'",
                        "aCalling MRICron to display 3D results", "wmricron program not found", "d"};
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(Lines(lines.end() - tail.size(), lines.end()), tail);
    EXPECT_TRUE(exists(result + ".htm"));
}

// The viewer of the settings, its command line and what a missing one gives.
TEST_F(Threshold, ViewersByTheirSettings)
{
    const std::string tmpl = root_.path() + "/share/kzm_template.nii.gz";
    const Words maps = {"r one", "r;two"};
    const struct {
        std::string viewer, exe;
        Lines lines;
        Words run;  // the recorded run; empty for none
    } cases[] = {
        {"mricron", stand_in("mricron"), {"aCalling MRICron to display 3D results", "o"},
         {stand_in("mricron"), tmpl, "-o", "r one.nii.gz", "-o", "r;two.nii.gz"}},
        {"fslview", stand_in("fslview"), {"aCalling FSLView to display 3D results", "o"},
         {stand_in("fslview"), tmpl, "r one.nii.gz", "-l", "Red", "r;two.nii.gz", "-l", "Blue"}},
        {"mricron", stand_in("none"), {"aCalling MRICron to display 3D results", "wmricron program not found"}, {}},
        {"fslview", "", {"aCalling FSLView to display 3D results", "wfslview program not found"}, {}},
        {"FSLView", stand_in("fslview"), {}, {}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.viewer + " at '" + t.exe + "'");
        use_viewer(t.viewer, t.exe);
        CaptureStdout cap;
        kzm1_show_maps(maps);
        EXPECT_EQ(status_lines(cap.stop()), t.lines);
        if (!t.run.empty()) {
            const std::vector<Words> runs = runs_of(t.viewer, 1);
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0], t.run);
        }
    }
    // The missing and unknown viewers started nothing.
    EXPECT_EQ(runs_of("mricron", 1).size() + runs_of("fslview", 1).size(), 2u);
}

TEST_F(Threshold, AnAbsoluteReportNameOpensAsItIs)
{
    CaptureStdout cap;
    kzm1_show_report("/data/r.htm");
    EXPECT_EQ(status_lines(cap.stop()), (Lines{"aCalling web browser to display the report", "o"}));
    const std::vector<Words> browser = {{"xdg-open", "file:///data/r.htm"}};
    EXPECT_EQ(runs_of("xdg-open", 1), browser);
}

// Thresholds from the null distributions of kzm_nd.txt: 2 on each side for
// p = 0.05 (the counts fall from 1000 to 0 at 2).
class NullThreshold : public Threshold {
protected:
    void SetUp() override
    {
        Threshold::SetUp();
        std::string nd = "name counts\n";
        for (const char* name : {"analysis_m/m_z", "analysis_m/m_z_n"}) {
            nd += name;
            for (int i = 0; i <= 5000; i++) nd += i < 2000 ? " 1000" : " 0";
            nd += "\n";
        }
        kzm_test::write_file("kzm_nd.txt", nd);
    }
    // A and E (2.5, touching A); B is smaller than the extent.
    std::vector<float> expected_positive_at_2() const
    {
        std::vector<float> want = expected_positive();
        want[e] = 2.5f;
        return want;
    }
};

TEST_F(NullThreshold, PValueGivesBothSidesAndKeepsOtherMaps)
{
    // A map that happens to bear the name of a negated copy is not touched.
    write_map(statmap + "_neg", std::vector<float>(VOXELS, 7.0f));
    std::vector<float> p(VOXELS, 0.5f);
    write_map(statmap + "_p", p);
    CaptureStdout cap;
    const int status = kzm1_threshold(statmap.c_str(), 1, 0.05f, 3.0f, 3, 1);
    const std::string out = cap.stop();
    ASSERT_EQ(status, 0) << out;
    const std::string r = statmap + "_p_0.05000_3.000_3";
    EXPECT_EQ(read_map(r), expected_positive_at_2());
    EXPECT_EQ(read_map(r + "_neg"), expected_negative());
    // The 1-p map kept where the result holds, for the report's p values.
    std::vector<float> masked(VOXELS, 0.0f);
    for (int v = 0; v < VOXELS; v++)
        if (expected_positive_at_2()[v] > 0) masked[v] = 0.5f;
    EXPECT_EQ(read_map(r + "_p"), masked);
    EXPECT_TRUE(exists(r + "_neg_p.nii.gz"));
    const std::string html = kzm_test::read_file(r + ".htm");
    EXPECT_NE(html.find("<p>Peak height threshold: peak <i>KZM-Z</i> &gt; 3.000.</p>"), std::string::npos);
    EXPECT_TRUE(exists("analysis_m/masks/mask_m_z_p_0.05000_3.000_3_neg_blob1.nii.gz"));
    EXPECT_EQ(read_map(statmap + "_neg"), std::vector<float>(VOXELS, 7.0f));
    EXPECT_FALSE(exists(statmap + "_p_0.05000.nii.gz"));
    EXPECT_FALSE(exists(statmap + "_p_0.05000_3.000.nii.gz"));
    EXPECT_EQ(leftovers("."), Lines{});
    EXPECT_EQ(status_lines(out).back(), "d");
}

// A value threshold names the result by a tag of the map's kind; a negative
// value thresholds the negated map and marks the result "_neg".
TEST_F(NullThreshold, ValueThresholdNamesTheResultByTheMapsKind)
{
    const std::vector<float> z = read_map(statmap);
    const struct {
        const char* map;
        float thr;
        const char* result;
        bool negative;
    } cases[] = {
        {"analysis_m/m_z", 2.0f, "analysis_m/m_z_kzm-z_2.000_3.000_3", false},
        {"analysis_m/m_I2", 2.0f, "analysis_m/m_I2_i2_2.000_3.000_3", false},
        {"analysis_m/m_QH", 2.0f, "analysis_m/m_QH_q_2.000_3.000_3", false},
        {"analysis_m/m_g", 2.0f, "analysis_m/m_g_d_2.000_3.000_3", false},
        {"analysis_m/m_z", -2.0f, "analysis_m/m_z_kzm-z_-2.000_3.000_3_neg", true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.result);
        write_map(t.map, z);
        CaptureStdout cap;
        const int status = kzm1_threshold(t.map, 0, t.thr, 3.0f, 3, 1);
        const std::string out = cap.stop();
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(read_map(t.result), t.negative ? expected_negative() : expected_positive_at_2());
        EXPECT_TRUE(exists(std::string(t.result) + ".htm"));
        EXPECT_EQ(leftovers("."), Lines{});
    }
}

}  // namespace
