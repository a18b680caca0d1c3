#include "Q_lock.h"
#include "Q_status.h"
#include "Q_ways.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using kzm_test::TempDir;

// The lock that another process could take on the folder's lock file (or
// another lock file of it) now: "exclusive", "shared" or "none".
std::string free_for_others(const std::string& folder, const char* lock_file = Q_LOCK_FILE)
{
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open((folder + "/" + lock_file).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) _exit(3);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) _exit(0);
        _exit(flock(fd, LOCK_SH | LOCK_NB) == 0 ? 1 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    static const char* const FREE[] = {"exclusive", "shared", "none", "no lock file"};
    return FREE[WEXITSTATUS(status)];
}

// The settings file that marks a data folder in these tests, the files that
// mark an analysis folder, and the start of an analysis folder's name.
const char SETTINGS[] = "settings.xml";
const std::vector<std::string> MARKS = {"mi/.fit_incomplete", "mi/mle_report.txt"};
const char PREFIX[] = "analysis_";

// A TempDir that is a data folder.
struct DataFolder : TempDir {
    DataFolder()
    {
        Q_lock_mark_folders(SETTINGS, {}, PREFIX);
        kzm_test::write_file(file(SETTINGS), "");
    }
};

class FolderLockInFolder : public kzm_test::InTempFolder {};

// The lock of a path is its data folder's, wherever the command stands: the
// nearest folder up from the path, as it names it or with its links
// resolved, that holds the settings file. A folder with none above it has no
// lock, unless a command declared it as its data folder, which is then a
// data folder of its own even inside another.
TEST_F(FolderLockInFolder, TheDataFolderGuardsEveryPathInItFromAnyWorkingFolder)
{
    Q_lock_mark_folders(SETTINGS, {}, PREFIX);
    for (const char* folder :
         {"data", "data/analysis_m", "data/analysis_m/masks", "data/new", "data/fresh", "elsewhere",
          "elsewhere/analysis_l", "elsewhere/kept", "outside"})
        mkdir(folder, 0755);
    kzm_test::write_file("data/" + std::string(SETTINGS), "");
    kzm_test::write_file("data/new/" + std::string(SETTINGS), "");
    // An analysis folder kept on another disk (under another name), and a
    // link from outside into the data folder.
    ASSERT_EQ(symlink("../elsewhere/analysis_l", "data/analysis_l"), 0);
    ASSERT_EQ(symlink("../elsewhere/kept", "data/analysis_k"), 0);
    ASSERT_EQ(symlink("data/analysis_m", "into"), 0);
    const std::string data = kzm_test::absolute_path("data"), top = kzm_test::absolute_path(".");
    const struct {
        std::string working, path, guard;
    } cases[] = {
        {".", "data", data},
        {".", "data/", data},
        {".", "data/x.nii.gz", data},
        {".", "data/analysis_m/x.nii.gz", data},
        {".", "data/analysis_m/masks/x", data},
        {".", "data/analysis_m/../analysis_m", data},
        {".", "data/analysis_m/./masks/..", data},
        {".", "data/not_made_yet/", data},
        {".", top + "/data/analysis_m", data},
        {".", "data/analysis_l", data},
        {".", "data/analysis_l/not_made_yet/x", data},
        {".", "data/analysis_k/x", data},
        {".", "into/x", data},
        {".", "data/new/x", data + "/new"},
        {"data/analysis_m", ".", data},
        {"data/analysis_m", "", data},
        {"data/analysis_m", "..", data},
        {"data/analysis_m", "x.nii.gz", data},
        {"data/analysis_m", "../../outside", ""},
        // Run inside the link, the process knows only the folder it leads to.
        {"data/analysis_l", ".", ""},
        {".", ".", ""},
        {".", "outside", ""},
        {".", "elsewhere/analysis_l", ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(chdir((top + "/" + c.working).c_str()), 0);
        const Q_data_place place = Q_lock_place_of(c.path);
        EXPECT_EQ(place.data_folder, c.guard) << c.working << ": " << c.path;
        EXPECT_EQ(place.analysis_folder, "") << c.working << ": " << c.path;
        EXPECT_EQ(Q_lock_folder_of(c.path), c.guard) << c.working << ": " << c.path;
    }
    ASSERT_EQ(chdir(top.c_str()), 0);

    // A data folder declared before its settings file exists guards the paths
    // in it, even inside another data folder.
    Q_lock_declare_data_folder("outside");
    EXPECT_EQ(Q_lock_folder_of("outside/analysis_m"), kzm_test::absolute_path("outside"));
    EXPECT_EQ(Q_lock_folder_of("data/analysis_m"), data);
    EXPECT_EQ(Q_lock_folder_of("elsewhere"), "");
    Q_lock_declare_data_folder("data/fresh");
    EXPECT_EQ(Q_lock_folder_of("data/fresh/analysis_m/x"), data + "/fresh");
    EXPECT_TRUE(Q_lock_is_data_folder("data/fresh"));
    EXPECT_TRUE(Q_lock_is_data_folder("data/new"));
    EXPECT_FALSE(Q_lock_is_data_folder("data/analysis_m"));
    Q_lock_declare_data_folder("/not/a/folder");
}

// The walk up from a path to its data folder goes through the folders that
// exist on the path as written, and the folders of a path through a link
// from elsewhere as they resolve; a path with no data folder has no way.
TEST_F(FolderLockInFolder, TheWayToTheDataFolderGoesThroughTheFoldersThatExist)
{
    Q_lock_mark_folders(SETTINGS, {}, PREFIX);
    for (const char* folder : {"data", "data/analysis_l", "data/analysis_m", "data/analysis_m/masks", "outside"})
        mkdir(folder, 0755);
    kzm_test::write_file("data/" + std::string(SETTINGS), "");
    ASSERT_EQ(symlink("data/analysis_m", "into"), 0);
    const std::string top = kzm_test::absolute_path("."), data = top + "/data";
    const struct {
        std::string path;
        std::vector<std::string> way;
    } cases[] = {
        {"data/analysis_m/masks/x.nii.gz", {data + "/analysis_m/masks", data + "/analysis_m", data}},
        {"data/analysis_m/missing/x", {data + "/analysis_m", data}},
        {"data/analysis_l/../analysis_m", {data + "/analysis_m", data}},
        {top + "/data", {data}},
        {"into/masks", {data + "/analysis_m/masks", data + "/analysis_m", data}},
        {"outside/x", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Q_lock_place_of(c.path).way, c.way) << c.path;
}

// The refusal of a folder in an analysis folder whose data folder cannot be
// found, as Q_error prints it with status lines.
std::string lost_refusal(const std::string& analysis)
{
    return "^wThe folder '" + analysis +
           "' is an analysis folder, and its data folder cannot be found \\(it is a copy, or its data folder moved, "
           "or it was reached by a way that is not known here\\): run the command from the data folder, or with "
           "-d naming it\nc\n$";
}

// A working folder in an analysis folder (one that holds a fit's marker or
// its first report; a folder that holds a folder "mi/" alone is none) whose
// data folder cannot be found, by the walks nor by a record, guards itself;
// declared as a data folder, it is refused before anything is read or
// changed. Reached by its way (a PWD that names the link, as Q_enter_folder
// keeps it), it is its data folder's. An analysis folder is never declared a
// data folder of its own, a fresh folder still is, and no folder is an
// analysis folder until the program names the mark.
TEST_F(FolderLockInFolder, AnAnalysisFolderWhoseDataFolderCannotBeFoundGuardsItselfAndIsNeverDeclared)
{
    for (const char* folder : {"data", "data/analysis_m", "data/analysis_m/mi", "elsewhere", "elsewhere/kept",
                               "elsewhere/kept/mi", "elsewhere/kept/fwe", "fresh", "plain", "plain/mi"})
        mkdir(folder, 0755);
    kzm_test::write_file("data/" + std::string(SETTINGS), "");
    kzm_test::write_file("data/analysis_m/mi/mle_report.txt", "");
    kzm_test::write_file("elsewhere/kept/mi/.fit_incomplete", "");
    ASSERT_EQ(symlink("../elsewhere/kept", "data/analysis_l"), 0);
    const std::string top = kzm_test::absolute_path("."), kept = top + "/elsewhere/kept";
    const struct {
        const char* name;
        std::string enter;  // entered from top by Q_enter_folder
        const char* pwd;    // then PWD, when given (nullptr: as Q_enter_folder left it, "": none)
        std::string guard;  // the folder whose lock guards it ("" none)
        bool refused;       // as a data folder
    } cases[] = {
        {"through the link by its way", "data/analysis_l/fwe", nullptr, top + "/data", false},
        {"through the link, -d with .. steps", "plain/../data/analysis_m/../analysis_l", nullptr, top + "/data",
         false},
        {"through the link with no PWD", "data/analysis_l", "", kept, true},
        {"through the link with another PWD", "data/analysis_l/fwe", "plain", kept, true},
        {"by the target's own name", "elsewhere/kept/fwe", nullptr, kept, true},
        {"in place with no PWD", "data/analysis_m", "", top + "/data", false},
        {"a folder that is no analysis folder", "plain", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto enter = [&] {
            ASSERT_EQ(chdir(top.c_str()), 0);
            setenv("PWD", top.c_str(), 1);
            ASSERT_EQ(Q_enter_folder(c.enter), 0);
            if (c.pwd && !*c.pwd) unsetenv("PWD");
            if (c.pwd && *c.pwd) setenv("PWD", (top + "/" + c.pwd).c_str(), 1);
            Q_lock_mark_folders(SETTINGS, MARKS, PREFIX);
        };
        kzm_test::ScopedEnv pwd("PWD", "");
        enter();
        const Q_data_place place = Q_lock_place_of(".");
        EXPECT_EQ(place.data_folder, c.guard);
        EXPECT_EQ(place.own, c.refused);
        if (c.refused) {
            EXPECT_EQ(place.analysis_folder, kept);
            EXPECT_EQ(place.model, "kept");
            EXPECT_EXIT(
                {
                    dup2(2, 1);
                    Q_set_fatal_status_lines(true);
                    Q_lock_declare_data_folder(".");
                    _exit(0);
                },
                ::testing::ExitedWithCode(1), lost_refusal(kept));
        } else {
            Q_lock_declare_data_folder(".");
            EXPECT_EQ(Q_lock_folder_of("."), c.guard.empty() ? kzm_test::absolute_path(".") : c.guard);
            Q_lock_declare_data_folder("/not/a/folder");
        }
        EXPECT_FALSE(kzm_test::file_exists(kept + "/" + Q_LOCK_FILE));
    }
    ASSERT_EQ(chdir(top.c_str()), 0);
    // Unnamed, the mark makes no folder an analysis folder.
    Q_lock_mark_folders(SETTINGS, {}, PREFIX);
    ASSERT_EQ(chdir(kept.c_str()), 0);
    {
        kzm_test::ScopedEnv pwd("PWD", top);
        EXPECT_EQ(Q_lock_folder_of("."), "");
    }
    ASSERT_EQ(chdir(top.c_str()), 0);
}

// A data folder D whose model M's analysis folder lies in store/ and is
// linked back as D/analysis_M, with its record, and a second link D/ext to
// store/.
struct LinkedAnalysisFolder {
    std::string top, data, analysis;
    LinkedAnalysisFolder()
    {
        for (const char* folder : {"D", "store", "store/analysis_M", "store/analysis_M/mi", "store/analysis_M/masks"})
            mkdir(folder, 0755);
        kzm_test::write_file("D/" + std::string(SETTINGS), "");
        kzm_test::write_file("store/analysis_M/mi/mle_report.txt", "");
        EXPECT_EQ(symlink("../store/analysis_M", "D/analysis_M"), 0);
        EXPECT_EQ(symlink("../store", "D/ext"), 0);
        top = kzm_test::absolute_path(".");
        data = top + "/D";
        analysis = top + "/store/analysis_M";
        Q_lock_mark_folders(SETTINGS, MARKS, PREFIX);
        EXPECT_TRUE(Q_lock_record_analysis_folder("store/analysis_M", data, "M"));
    }
};

// Every way to an analysis folder finds the folder itself, by its real
// place, with its model and its data folder: through its link, a second
// link, ".." after the link (taken as the system takes it), the target's own
// path, and from inside it with no PWD (by its record). The locks of one
// folder reached by two ways are one lock in this process: nested holds
// share it, and never wait for each other.
TEST_F(FolderLockInFolder, EveryWayToAnAnalysisFolderFindsTheSameFolderAndLock)
{
    const LinkedAnalysisFolder f;
    const struct {
        std::string working, path;
    } ways[] = {
        {"D", "analysis_M/M_z.nii.gz"},
        {"D", "ext/analysis_M/M_z.nii.gz"},
        {"D", "analysis_M/../analysis_M/M_z.nii.gz"},
        {"D", f.analysis + "/masks/not_made_yet/x"},
        {".", "store/analysis_M/M_z"},
        {"store/analysis_M/masks", "."},
        {"store/analysis_M", "../analysis_M/mi"},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.working + ": " + w.path);
        ASSERT_EQ(chdir((f.top + "/" + w.working).c_str()), 0);
        kzm_test::ScopedEnv pwd("PWD", "");
        unsetenv("PWD");
        const Q_data_place place = Q_lock_place_of(w.path);
        EXPECT_EQ(place.analysis_folder, f.analysis);
        EXPECT_EQ(place.model, "M");
        EXPECT_EQ(place.data_folder, f.data);
        EXPECT_FALSE(place.own);
        EXPECT_EQ(place.way.back(), f.data);
    }
    ASSERT_EQ(chdir(f.top.c_str()), 0);
    // Two ways, one folder: one hold of its model's lock, the first way's.
    {
        const std::vector<Q_model_hold> holds =
            Q_lock_models_of({"D/ext/analysis_M/M_z", "store/analysis_M/M_g", "D/x", "elsewhere/y"});
        ASSERT_EQ(holds.size(), 1u);
        EXPECT_EQ(holds[0].place.analysis_folder, f.analysis);
        EXPECT_EQ(free_for_others(f.analysis, Q_MODEL_LOCK_FILE), "shared");
    }
    EXPECT_FALSE(kzm_test::file_exists(f.data + "/" + Q_MODEL_LOCK_FILE));
    {
        // Nested by two names, exclusive inside shared: one lock, which
        // another process finds taken, and no wait for itself.
        Q_thing_lock reading(false, "D/analysis_M/" + std::string(Q_MODEL_LOCK_FILE), "model", "M");
        Q_thing_lock fitting(true, f.analysis + "/" + Q_MODEL_LOCK_FILE, "model", "M");
        EXPECT_EQ(free_for_others(f.analysis, Q_MODEL_LOCK_FILE), "none");
        Q_folder_lock by_link(false, "D/ext/analysis_M");
        Q_folder_lock by_name(true, "D");
        EXPECT_EQ(free_for_others(f.data), "none");
    }
    EXPECT_EQ(free_for_others(f.analysis, Q_MODEL_LOCK_FILE), "exclusive");
    EXPECT_EQ(free_for_others(f.data), "exclusive");
}

// The record of an analysis folder is believed only when the data folder it
// names holds the settings file and that folder's entry of the model is
// this very folder: a copy, a data folder that moved or lost its settings,
// and a record that names another data folder's model leave the folder a
// folder of its own, which guards itself and is refused as a data folder.
// The model's name comes from the record, or from the folder's name. The
// record is written only when it says otherwise.
TEST_F(FolderLockInFolder, TheRecordIsBelievedOnlyForTheFolderItNames)
{
    LinkedAnalysisFolder f;
    const std::string record = f.analysis + "/" + Q_ANALYSIS_RECORD_FILE;
    EXPECT_EQ(kzm_test::read_file(record), f.data + "\nM\n");
    struct stat before, after;
    ASSERT_EQ(stat(record.c_str(), &before), 0);
    EXPECT_TRUE(Q_lock_record_analysis_folder(f.data + "/analysis_M", f.data, "M"));
    ASSERT_EQ(stat(record.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a record that says the same is not written again";

    // Another data folder E with a model M of its own, and copies.
    for (const char* folder : {"E", "E/analysis_M", "E/analysis_M/mi", "archive", "archive/mi", "copy_M",
                               "copy_M/mi"})
        mkdir(folder, 0755);
    kzm_test::write_file("E/" + std::string(SETTINGS), "");
    for (const char* copy : {"archive", "copy_M", "E/analysis_M"}) {
        kzm_test::write_file(std::string(copy) + "/mi/mle_report.txt", "");
        kzm_test::write_file(std::string(copy) + "/" + Q_ANALYSIS_RECORD_FILE, f.data + "\nM\n");
    }
    unlink("copy_M/.kzm.data_folder");
    const std::string other = f.top + "/E";
    const struct {
        const char* name;
        std::function<void()> change;  // made before the case, undone after it
        std::function<void()> undo;
        std::string folder, guard, model;
    } cases[] = {
        {"the record believed", nullptr, nullptr, "store/analysis_M", f.data, "M"},
        {"a copy with the record", nullptr, nullptr, "archive", f.top + "/archive", "M"},
        {"a copy without a record", nullptr, nullptr, "copy_M", f.top + "/copy_M", "copy_M"},
        {"a data folder that moved", [] { rename("D", "D2"); }, [] { rename("D2", "D"); }, "store/analysis_M",
         f.analysis, "M"},
        {"a data folder without its settings", [] { rename("D/settings.xml", "D/s"); },
         [] { rename("D/s", "D/settings.xml"); }, "store/analysis_M", f.analysis, "M"},
        {"a record naming another data folder's model",
         [&] { Q_lock_record_analysis_folder("store/analysis_M", other, "M"); },
         [&] { Q_lock_record_analysis_folder("store/analysis_M", f.data, "M"); }, "store/analysis_M", f.analysis,
         "M"},
        {"a record naming another model", [&] { Q_lock_record_analysis_folder("store/analysis_M", f.data, "L"); },
         [&] { Q_lock_record_analysis_folder("store/analysis_M", f.data, "M"); }, "store/analysis_M", f.analysis,
         "L"},
        {"a record that is no record", [&] { kzm_test::write_file(record, "D\n"); },
         [&] { Q_lock_record_analysis_folder("store/analysis_M", f.data, "M"); }, "store/analysis_M", f.analysis,
         "M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.change) c.change();
        const Q_data_place place = Q_lock_place_of(c.folder + "/mi/x");
        const std::string analysis = kzm_test::absolute_path(c.folder);
        EXPECT_EQ(place.analysis_folder, analysis);
        EXPECT_EQ(place.data_folder, c.guard);
        EXPECT_EQ(place.own, c.guard == analysis);
        EXPECT_EQ(place.model, c.model);
        EXPECT_EQ(place.way.back(), c.guard);
        if (place.own) {
            EXPECT_EXIT(
                {
                    dup2(2, 1);
                    Q_set_fatal_status_lines(true);
                    Q_lock_refuse_lost_analysis_folder(c.folder + "/mi");
                    _exit(0);
                },
                ::testing::ExitedWithCode(1), lost_refusal(analysis));
            // A folder of its own takes its own lock, and no other.
            {
                Q_folder_lock reading(false, c.folder + "/mi");
                EXPECT_EQ(free_for_others(analysis), "shared");
            }
            EXPECT_FALSE(kzm_test::file_exists(f.data + "/" + Q_LOCK_FILE));
            unlink((analysis + "/" + Q_LOCK_FILE).c_str());
        }
        if (c.undo) c.undo();
    }
    EXPECT_EQ(Q_lock_folder_of("store/analysis_M"), f.data);
}

// A hold outside any data folder makes no lock file; one inside takes the
// data folder's.
TEST_F(FolderLockInFolder, NoLockFileOutsideADataFolder)
{
    Q_lock_mark_folders(SETTINGS, {}, PREFIX);
    mkdir("data", 0755);
    mkdir("data/analysis_m", 0755);
    kzm_test::write_file("data/" + std::string(SETTINGS), "");
    {
        Q_folder_lock outside(true, ".");
        Q_folder_lock inside(true, "data/analysis_m");
    }
    EXPECT_FALSE(kzm_test::file_exists(Q_LOCK_FILE));
    EXPECT_FALSE(kzm_test::file_exists(std::string("data/analysis_m/") + Q_LOCK_FILE));
    EXPECT_TRUE(kzm_test::file_exists(std::string("data/") + Q_LOCK_FILE));

    // A new data folder inside it, declared before its settings file exists,
    // takes a lock of its own: the outer one stays free.
    mkdir("data/sub", 0755);
    Q_lock_declare_data_folder("data/sub");
    {
        Q_folder_lock writing(true, "data/sub");
        EXPECT_EQ(free_for_others("data/sub"), "none");
        EXPECT_EQ(free_for_others("data"), "exclusive");
    }
    Q_lock_declare_data_folder("/not/a/folder");
}

// A set that a killed run left half moved in folder (relative to the data
// folder dir): its new file r.txt in place, the earlier one in the staging
// folder's ".earlier/", the journal of both moves, and no owner lock.
void abandon_a_set(const TempDir& dir, const std::string& folder)
{
    const std::string staging = ".staging.5.0.tmp";
    const std::string in = dir.file(folder.empty() ? "" : folder + "/");
    mkdir((in + staging).c_str(), 0755);
    mkdir((in + staging + "/.earlier").c_str(), 0755);
    kzm_test::write_file(in + staging + "/.earlier/0", "earlier");
    kzm_test::write_file(in + "r.txt", "killed run");
    const std::string steps[] = {"o", "r.txt", staging + "/.earlier/0", "n", staging + "/r.txt", "r.txt", "e"};
    std::string journal;
    for (const std::string& field : steps) journal += field + '\0';
    kzm_test::write_file(in + staging + "/.journal", journal);
}

// The first hold of a data folder's lock, shared or exclusive, undoes what
// killed runs left in the data folder and in the folders in it before the
// holder reads anything, and still holds the lock as asked; a hold nested in
// a held one, which read already, leaves such a set to the next first hold.
TEST(FolderLock, TheFirstHoldUndoesAbandonedSetsBeforeItReads)
{
    // A data folder of its own inside the data folder (by its settings file,
    // or declared) keeps its sets for its own lock.
    enum Inner { PLAIN, MARKED, DECLARED };
    const struct {
        const char* name;
        std::string folder;
        bool exclusive, nested;
        std::string r, free;
        Inner inner;
    } cases[] = {
        {"shared, in the data folder", "", false, false, "earlier", "shared", PLAIN},
        {"exclusive, in an analysis folder", "analysis_m", true, false, "earlier", "none", PLAIN},
        {"shared, nested", "analysis_m", false, true, "killed run", "shared", PLAIN},
        {"in a data folder inside it", "sub", true, false, "killed run", "none", MARKED},
        {"in a declared data folder inside it", "sub", false, false, "killed run", "shared", DECLARED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolder dir;
        mkdir(dir.file("analysis_m").c_str(), 0755);
        mkdir(dir.file("sub").c_str(), 0755);
        if (c.inner == MARKED) kzm_test::write_file(dir.file("sub/") + SETTINGS, "");
        Q_lock_declare_data_folder(c.inner == DECLARED ? dir.file("sub") : "/not/a/folder");
        const std::string r = dir.file(c.folder.empty() ? "r.txt" : c.folder + "/r.txt");
        std::unique_ptr<Q_folder_lock> outer(c.nested ? new Q_folder_lock(false, dir.path()) : nullptr);
        abandon_a_set(dir, c.folder);
        kzm_test::CaptureStdout capture;
        Q_folder_lock hold(c.exclusive, dir.file("analysis_m"));
        const std::string said = capture.stop();
        EXPECT_EQ(kzm_test::read_file(r), c.r);
        EXPECT_EQ(free_for_others(dir.path()), c.free);
        EXPECT_EQ(said.find("iA run that ended while it put its results in place in '") == 0,
                  !c.nested && c.inner == PLAIN)
            << said;
    }
    Q_lock_declare_data_folder("/not/a/folder");

    // An analysis folder of its own (a copy): its first hold undoes the sets
    // in it and in its folders, as a data folder's does.
    TempDir copy;
    mkdir(copy.file("mi").c_str(), 0755);
    mkdir(copy.file("masks").c_str(), 0755);
    kzm_test::write_file(copy.file("mi/mle_report.txt"), "");
    Q_lock_mark_folders(SETTINGS, MARKS, PREFIX);
    abandon_a_set(copy, "");
    abandon_a_set(copy, "masks");
    {
        kzm_test::CaptureStdout capture;
        Q_folder_lock hold(false, copy.file("mi"));
        capture.stop();
        EXPECT_EQ(free_for_others(copy.path()), "shared");
    }
    EXPECT_EQ(kzm_test::read_file(copy.file("r.txt")), "earlier");
    EXPECT_EQ(kzm_test::read_file(copy.file("masks/r.txt")), "earlier");
}

// Holds nested in one process share one lock: exclusive inside a shared hold
// for the time of the inner hold, shared again after it; the lock goes with
// the last hold.
TEST(FolderLock, NestedHoldsShareOneLock)
{
    DataFolder dir;
    {
        Q_folder_lock reading(false, dir.path());
        EXPECT_EQ(free_for_others(dir.path()), "shared");
        {
            Q_folder_lock writing(true, dir.path());
            EXPECT_EQ(free_for_others(dir.path()), "none");
            Q_folder_lock again(false, dir.path());
            EXPECT_EQ(free_for_others(dir.path()), "none");
        }
        EXPECT_EQ(free_for_others(dir.path()), "shared");
        reading.release();
        EXPECT_EQ(free_for_others(dir.path()), "exclusive");
    }
    EXPECT_EQ(free_for_others(dir.path()), "exclusive");
}

// A hold that must wait for another process says so on an `i` line, and how
// long it waited once it has the lock; one that need not wait says nothing.
TEST(FolderLock, AWaitIsToldOnInformationLines)
{
    DataFolder dir;
    const std::string file = dir.path() + "/" + Q_LOCK_FILE;
    const int other = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(other, LOCK_SH), 0);
    {
        kzm_test::CaptureStdout capture;
        Q_folder_lock reading(false, dir.path());
        EXPECT_EQ(capture.stop(), "");
    }
    close(other);
    fflush(stdout);
    const pid_t holder = fork();
    if (holder == 0) {
        // Holds the lock exclusive for a moment, then lets it go.
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        flock(fd, LOCK_EX);
        kzm_test::write_file(dir.path() + "/held", "");
        usleep(200000);
        _exit(0);
    }
    ASSERT_TRUE(kzm_test::wait_for_file(dir.path() + "/held", 20));
    kzm_test::CaptureStdout capture;
    { Q_folder_lock reading(false, dir.path()); }
    const std::string said = capture.stop();
    waitpid(holder, nullptr, 0);
    const std::string folder = kzm_test::absolute_path(dir.path());
    EXPECT_EQ(said.rfind("iAnother command is using the folder '" + folder + "': waiting for it\n", 0), 0u) << said;
    EXPECT_NE(said.find("\niThe folder '" + folder + "' is free: waited "), std::string::npos) << said;
}

// The lock of a thing of a data folder (a model) is taken before the
// folder's lock: inside a folder's hold it is taken when it is free (nested
// holds of it share one lock), and a hold that would have to wait for it
// there ends the process, since its holder may be waiting for that folder
// lock.
TEST(ThingLock, IsNeverAwaitedInsideAFolderLock)
{
    DataFolder dir;
    const std::string file = dir.path() + "/" + Q_MODEL_LOCK_FILE, go = dir.path() + "/go";
    {
        Q_folder_lock writing(true, dir.path());
        Q_thing_lock fitting(true, file, "model", "M");
        Q_thing_lock reading(false, file, "model", "M");
    }
    kzm_test::write_file(go, "");
    fflush(stdout);
    const pid_t holder = fork();
    if (holder == 0) {
        // Holds the lock exclusive until the test lets it go.
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        flock(fd, LOCK_EX);
        kzm_test::write_file(dir.path() + "/held", "");
        while (access(go.c_str(), F_OK) == 0) usleep(5000);
        _exit(0);
    }
    ASSERT_TRUE(kzm_test::wait_for_file(dir.path() + "/held", 20));
    KZM_EXPECT_EXIT_HANDLER(
        {
            Q_folder_lock writing(true, dir.path());
            Q_thing_lock fitting(false, file, "model", "M");
        },
        1);
    unlink(go.c_str());
    waitpid(holder, nullptr, 0);
}

// A lock that cannot be had (flock fails other than by another's hold, as on
// a network disk whose lock service is down; or a lock file that cannot be
// opened for writing in a folder that can be written) never passes for one
// held: the process ends through the fatal-error path, whose status lines
// name what the lock guards, its file and the cause. A failure of another
// kind of lock leaves this one alone.
TEST(FolderLock, ALockThatCannotBeHadEndsTheProcessWithItsCause)
{
    DataFolder dir;
    const std::string folder = kzm_test::absolute_path(dir.path()), model = folder + "/" + Q_MODEL_LOCK_FILE;
    const std::string folder_line = "wThe lock of the folder '" + folder + "' cannot be taken \\('" + folder +
                                    "/\\.kzm\\.lock': ";
    const std::string model_line = "wThe lock of the model 'M' cannot be taken \\('" + folder +
                                   "/\\.kzm\\.model\\.lock': ";
    const struct {
        const char* name;
        const char* error;  // KZM_TEST_FLOCK_ERROR, set once the outer hold is taken
        bool outer;         // inside a shared hold of the folder's lock
        std::function<void()> hold;
        std::string line;
    } cases[] = {
        {"a shared hold", "ENOLCK", false, [&] { Q_folder_lock reading(false, dir.path()); },
         folder_line + "No locks available\\)"},
        {"an exclusive hold", "EBADF", false, [&] { Q_folder_lock writing(true, dir.path()); },
         folder_line + "Bad file descriptor\\)"},
        {"an exclusive hold inside a shared one", "ENOLCK:folder", true,
         [&] { Q_folder_lock writing(true, dir.path()); }, folder_line + "No locks available\\)"},
        {"a model's lock", "ENOLCK:model", false, [&] { Q_thing_lock fitting(true, model, "model", "M"); },
         model_line + "No locks available\\)"},
        {"a model's lock inside the folder's", "EBADF", true, [&] { Q_thing_lock reading(false, model, "model", "M"); },
         model_line + "Bad file descriptor\\)"},
        {"a lock file that is a folder", "", false,
         [&] {
             unlink(dir.file(Q_LOCK_FILE).c_str());
             mkdir(dir.file(Q_LOCK_FILE).c_str(), 0755);
             Q_folder_lock reading(false, dir.path());
         },
         folder_line + "Is a directory\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                Q_set_fatal_status_lines(true);
                const std::unique_ptr<Q_folder_lock> outer(c.outer ? new Q_folder_lock(false, dir.path()) : nullptr);
                setenv("KZM_TEST_FLOCK_ERROR", c.error, 1);
                c.hold();
                _exit(0);
            },
            ::testing::ExitedWithCode(1), "^" + c.line + "\nc\n$");
    }
    // The owner locks of sets fail, the folder's lock holds.
    rmdir(dir.file(Q_LOCK_FILE).c_str());
    kzm_test::ScopedEnv failing("KZM_TEST_FLOCK_ERROR", "ENOLCK:owner");
    Q_folder_lock writing(true, dir.path());
    EXPECT_EQ(free_for_others(dir.path()), "none");
}

}  // namespace
