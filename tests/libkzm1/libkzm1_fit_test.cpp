// Fit identities in the maps' headers, the refusal of maps of two fits, and
// the model of a path, and the steps' files on the disk before the marker
// says a step is done. (The setting aside after a refit is tested with the
// pooling, which does it.)
#include "libkzm1_fit.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Q_lock.h"
#include "Q_nifti.h"
#include "Q_status.h"
#include "Q_ways.h"
#include "libkzm1_common.h"
#include "nifti_writer.h"
#include "perm_fixture.h"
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

// The marker of a new fit that cannot be put on the disk (its write's sync,
// or its folder's after the rename, fails) ends the fit before its first
// step, names the file or folder and the error, and puts back the state it
// found: no marker where there was none (so the earlier fit is still read),
// the marker of an interrupted fit where there was one.
TEST_F(Fit, AFitWhoseFirstMarkerCannotBeSyncedDoesNotStartAndLeavesTheEarlierState)
{
    const std::string marker = "analysis_M/mi/.fit_incomplete";
    const struct {
        bool interrupted;  // the marker of a fit that did not end is there
        bool recorded;     // the record of the data folder is there already
        int failing;       // the sync that fails, counted from the first write
        const char* said;
    } cases[] = {
        {false, true, 1,
         "its marker could not be written, '\\./analysis_M/mi/\\.fit_incomplete' \\(Input/output error\\) cannot "
         "be synced; the earlier fit is kept"},
        {false, true, 2,
         "its marker could not be written, '\\./analysis_M/mi' \\(Input/output error\\) cannot be synced; the "
         "earlier fit is kept"},
        {true, true, 1, "its marker could not be written, .*cannot be synced; its last fit, which did not end, is "
                        "still refused"},
        {true, true, 2, "its marker could not be written, .*cannot be synced; its last fit, which did not end, is "
                        "still refused"},
        // The record is written before the marker: its failure leaves no
        // marker.
        {false, false, 1,
         "the record of its data folder could not be written, '.*analysis_M/\\.kzm\\.data_folder' "
         "\\(Input/output error\\) cannot be synced; the earlier fit is kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failing) + (c.interrupted ? ", an interrupted fit" : ", a whole fit"));
        kzm_test::run_program({"/bin/rm", "-rf", "analysis_M"});
        ASSERT_EQ(system("mkdir -p analysis_M/mi"), 0);
        const std::string interrupted = "fit kzm fit earlier\nbegun mle\ndone mi\n";
        if (c.interrupted) kzm_test::write_file(marker, interrupted);
        char here[PATH_MAX];
        ASSERT_NE(realpath(".", here), nullptr);
        if (c.recorded) ASSERT_TRUE(Q_lock_record_analysis_folder("analysis_M", here, "M"));
        EXPECT_EXIT(
            {
                dup2(2, 1);
                Q_set_fatal_status_lines(true);
                setenv("KZM_TEST_SYNC_ERROR", std::to_string(c.failing).c_str(), 1);
                kzm1_fit_step_writes("M", KZM1_FIT_MLE);
                _exit(0);
            },
            ::testing::ExitedWithCode(1),
            std::string("wThe fit of model 'M' does not start: ") + c.said);
        if (c.interrupted) {
            EXPECT_TRUE(kzm_test::file_exists(marker));
            CaptureStdout cap;
            EXPECT_EQ(kzm1_fit_refuse_interrupted("M"), 1);
            cap.stop();
        } else {
            EXPECT_FALSE(kzm_test::file_exists(marker));
            EXPECT_EQ(kzm1_fit_refuse_interrupted("M"), 0);
        }
    }
}

// The model of a path and its data folder, as the readers find them (""
// and "none" for a path in no analysis folder).
std::string model_of_path(const std::string& path, std::string* data_folder)
{
    return kzm1_model_of_folder(Q_folder_of(path), data_folder);
}

// The model of a path is that of the analysis folder that holds it, found
// from the path's real place: an analysis folder reached through a link
// (kept on another disk) is the data folder's, whose readers take the
// model's lock in the analysis folder and refuse a fit that did not end, as
// in place. The target's own path finds it by its record. Without a record
// the model is known by the folder's name (a folder moved elsewhere keeps
// its name).
TEST_F(Fit, TheModelOfAPathIsFoundFromItsRealPlace)
{
    kzm1_declare_data_folder();
    kzm_test::write_file("kzmqov_params.xml", "");
    kzm_test::TempDir other_disk;
    for (const std::string& folder :
         {std::string("analysis_M"), std::string("analysis_M/masks"), std::string("analysis_M/mi"), std::string("pp"),
          other_disk.file("analysis_L"), other_disk.file("analysis_L/mi")})
        mkdir(folder.c_str(), 0755);
    kzm_test::write_file("analysis_M/mi/mle_report.txt", "");
    kzm_test::write_file(other_disk.file("analysis_L/mi/mle_report.txt"), "");
    ASSERT_EQ(symlink(other_disk.file("analysis_L").c_str(), "analysis_L"), 0);
    const std::string data = kzm_test::absolute_path(".");
    const struct {
        std::string path, model;
        bool recorded;  // with the record that a fit writes
    } cases[] = {
        {"analysis_M/M_z", "M", false},
        {"analysis_M/masks/mask_r.nii.gz", "M", false},
        {data + "/analysis_M/corrp_tfce", "M", false},
        {"analysis_L/L_z.nii.gz", "L", false},
        {"analysis_L/mi/x", "L", false},
        {other_disk.file("analysis_L/L_z"), "", false},
        {other_disk.file("analysis_L/L_z"), "L", true},
        {"kzm_maps", "", false},
        {"pp/x", "", false},
    };
    std::string found;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        unlink(other_disk.file(std::string("analysis_L/") + Q_ANALYSIS_RECORD_FILE).c_str());
        if (c.recorded) ASSERT_TRUE(Q_lock_record_analysis_folder(other_disk.file("analysis_L"), data, "L"));
        found = "none";
        EXPECT_EQ(model_of_path(c.path, &found), c.model);
        EXPECT_EQ(found, c.model.empty() ? "none" : data);
    }

    kzm_test::write_file("analysis_L/mi/.fit_incomplete", "fit kzm fit A\nbegun mle\ndone mle\n");
    std::vector<kzm1_model_hold> holds;
    CaptureStdout cap;
    EXPECT_EQ(kzm1_read_models_of({"analysis_M/M_z", "analysis_L/L_z", other_disk.file("analysis_L/L_g")}, &holds), 1);
    EXPECT_EQ(cap.stop(), "wThe last fit of the model 'L' (kzm fit A, begun by its mle step, done through its mle "
                          "step) did not end: its results are not read; fit the model again (mi or mi_lm)\nc\n");
    EXPECT_EQ(holds.size(), 2u);
    EXPECT_TRUE(kzm_test::file_exists(other_disk.file("analysis_L/") + Q_MODEL_LOCK_FILE));
    EXPECT_TRUE(kzm_test::file_exists(std::string("analysis_M/") + Q_MODEL_LOCK_FILE));
    for (const char* lock : {".kzm.model.L.lock", Q_MODEL_LOCK_FILE}) EXPECT_FALSE(kzm_test::file_exists(lock));
    holds.clear();

    // A command run in an analysis folder declares no data folder there: its
    // maps stay the model's, under the data folder's locks.
    Q_lock_declare_data_folder("/not/a/folder");
    ASSERT_EQ(chdir("analysis_M"), 0);
    kzm1_declare_data_folder();
    EXPECT_EQ(Q_lock_folder_of("."), data);
    EXPECT_EQ(model_of_path("M_z", &found), "M");
    ASSERT_EQ(chdir(".."), 0);

    // Entered as kzm_shell and kzm_engine enter their -d folder (by the way
    // it is named, through the link; a relative name with ".." steps taken
    // by the name), the folder and the maps in it are the model's, and no
    // data folder is declared there.
    const struct {
        std::string start, folder, map;
    } entries[] = {
        {data, "analysis_L", "L_z"},
        {data + "/analysis_M/masks", "../../analysis_M/../analysis_L/mi/..", "./L_z.nii.gz"},
        {data + "/pp", data + "/analysis_L/./mi", "../L_z"},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.folder);
        kzm_test::ScopedEnv reached("PWD", e.start);
        ASSERT_EQ(chdir(e.start.c_str()), 0);
        ASSERT_EQ(Q_enter_folder(e.folder), 0);
        kzm1_declare_data_folder();
        found = "none";
        EXPECT_EQ(kzm1_model_of_folder(".", &found), "L");
        EXPECT_EQ(model_of_path(e.map, &found), "L");
        EXPECT_EQ(found, data);
        EXPECT_EQ(Q_lock_folder_of("."), data);
        ASSERT_EQ(chdir(data.c_str()), 0);
    }
    // Entered through the link with the way lost (no PWD) and no record,
    // the command that needs its data folder is refused; with the record,
    // the data folder is found.
    unlink(other_disk.file(std::string("analysis_L/") + Q_ANALYSIS_RECORD_FILE).c_str());
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_set_fatal_status_lines(true);
            unsetenv("PWD");
            if (chdir("analysis_L") == 0) kzm1_declare_data_folder();
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "^wThe folder '" + kzm_test::absolute_path(other_disk.file("analysis_L")) +
                                          "' is an analysis folder, and its data folder cannot be found");
    EXPECT_FALSE(kzm_test::file_exists(other_disk.file("analysis_L/.kzm.lock")));
    ASSERT_TRUE(Q_lock_record_analysis_folder(other_disk.file("analysis_L"), data, "L"));
    {
        kzm_test::ScopedEnv no_way("PWD", "");
        unsetenv("PWD");
        ASSERT_EQ(chdir("analysis_L"), 0);
        kzm1_declare_data_folder();
        EXPECT_EQ(Q_lock_folder_of("."), data);
        EXPECT_EQ(kzm1_model_of_folder(".", &found), "L");
        ASSERT_EQ(chdir(data.c_str()), 0);
    }
    Q_lock_declare_data_folder("/not/a/folder");
}

// Each writing of a file below a folder: its path relative to the folder
// and "<device>:<inode> <change time> <size>", which a new writing changes
// (a file renamed into place is a new inode).
std::map<std::string, std::string> writings(const std::string& folder, const std::string& sub = "")
{
    std::map<std::string, std::string> found;
    DIR* d = opendir((folder + "/" + sub).c_str());
    if (d == nullptr) return found;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const std::string path = sub + e->d_name;
        struct stat st;
        if (lstat((folder + "/" + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const auto below = writings(folder, path + "/");
            found.insert(below.begin(), below.end());
        } else {
            found[path] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
                          std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + " " +
                          std::to_string(st.st_size);
        }
    }
    closedir(d);
    return found;
}

// The "<device>:<inode>" of a path (its folder's for a folder).
std::string inode_of(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Each step of a fit, run alone, is held where its marker is about to say it
// is done (the pool step: before its setting aside removes the marker):
// every file that the step wrote or replaced, and the folder that holds it,
// was synced by then, in the writing that is in place (Q_hooks.h's sync
// log). The marker and the settings are synced by their own writer; the
// lock files hold nothing.
TEST(FitSteps, EveryFileAStepWritesIsOnTheDiskBeforeTheMarkerSaysTheStepIsDone)
{
    const kzm_test::TempInstallRoot root({"kzm_engine"});
    const kzm_test::PermGrid grid = kzm_test::PermGrid::box(8, 8, 8, 2);
    kzm_test::write_perm_share(root.path(), "tpl", grid, kzm_test::face_neighbour_records(grid),
                               kzm_test::face_correlations(0.8f, 0.7f, 0.6f));
    kzm_test::write_perm_kernels(root.path(), grid);
    const kzm_test::TempDir data;
    kzm_test::write_perm_model(data.path(), grid, kzm_test::PermModel());
    // Peak studies without peaks: each is imputed.
    for (int j = 1; j <= 5; j++) kzm_test::write_file(data.file("s" + std::to_string(j) + ".other_mni.txt"), "");
    const std::set<std::string> own_writer = {"kzmqov_params.xml", "analysis_M/mi/.fit_incomplete",
                                              "analysis_M/.kzm.data_folder", ".kzm.lock",
                                              "analysis_M/.kzm.model.lock"};
    const struct {
        const char* step;
        const char* fields;
        size_t least;  // files that the step writes at least
    } steps[] = {
        {"mle", "M,,,,,1,0,0,0,0,", 3},  // coefficients, tau2, report
        {"mi", "M,2", 2 * 5 * 2 + 3},     // 2 imputations of 5 studies, effect and variance; report, 2 logs
        {"meta", "M", 2 * 7 + 2},         // 7 maps per imputation, beta0, report
        {"pool", "M", 9},                 // the pooled maps
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        const auto before = writings(data.path());
        const kzm_test::TempDir logs;
        const kzm_test::Pause held("fit-step-done");
        std::vector<std::string> env = held.env();
        env.push_back("KZM_TEST_SYNC_LOG=" + logs.file("synced"));
        kzm_test::Started step({root.program("kzm_engine"), s.step, s.fields, "-d", data.path()}, "", "", env);
        ASSERT_TRUE(held.reached()) << step.out_so_far();
        std::set<std::string> synced;
        for (const std::string& line : kzm_test::lines_of(kzm_test::read_file(logs.file("synced"))))
            synced.insert(line.substr(0, line.find(' ')));
        size_t written = 0;
        for (const auto& now : writings(data.path())) {
            const auto earlier = before.find(now.first);
            if ((earlier != before.end() && earlier->second == now.second) || own_writer.count(now.first) != 0)
                continue;
            written++;
            const std::string file = data.file(now.first);
            EXPECT_EQ(synced.count(inode_of(file)), 1u) << now.first << " is not on the disk";
            EXPECT_EQ(synced.count(inode_of(file.substr(0, file.rfind('/')))), 1u)
                << "the folder of " << now.first << " is not on the disk";
        }
        EXPECT_GE(written, s.least);
        held.release();
        const kzm_test::RunResult r = step.wait();
        ASSERT_EQ(r.status, 0) << r.out;
    }
    EXPECT_FALSE(kzm_test::file_exists(data.file("analysis_M/mi/.fit_incomplete")));
}

}  // namespace
