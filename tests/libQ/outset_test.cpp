// Output sets: whole or not at all, through failures, kills and signals.
#include "Q_journal.h"
#include "Q_nifti.h"
#include "Q_outset.h"
#include "Q_report.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kzm_test::TempDir;
using kzm_test::file_exists;
using kzm_test::read_file;
using kzm_test::write_file;

// An output set is in place whole or not at all: its files replace the
// earlier ones together (the family of masks as a whole, its extra earlier
// masks removed), and a set that is abandoned or whose commit fails on the
// way, or whose input map changed after it was read, leaves every file as it
// was, with no staging folder.
TEST(OutputSets, OutputSetsAreInPlaceWholeOrNotAtAll)
{
    const struct {
        const char* name;
        std::vector<std::string> staged;  // written before the commit ("name:content")
        std::vector<std::string> added;   // members added but not written
        bool commit;
        int result;
        const char* input;  // what became of a map the set was made from, after its read (nullptr: none)
    } cases[] = {
        {"a set whose input map is as it was read",
         {"a.txt:new a", "sub/b.txt:new b", "masks/mask_r_blob1.nii.gz:new blob"}, {}, true, 0, "kept"},
        {"a set whose input map was written again", {"a.txt:new a"}, {}, true, Q_INPUT_CHANGED, "written again"},
        {"a set whose input map is gone", {"a.txt:new a"}, {}, true, Q_INPUT_CHANGED, "removed"},
        {"a complete set", {"a.txt:new a", "sub/b.txt:new b", "masks/mask_r_blob1.nii.gz:new blob"}, {}, true, 0, nullptr},
        {"an abandoned set", {"a.txt:new a", "masks/mask_r_blob1.nii.gz:new blob"}, {}, false, 0, nullptr},
        {"a member not written", {"a.txt:new a"}, {"sub/b.txt"}, true, -1, nullptr},
        // The first two are moved in before the third finds a file where its
        // folder should be: they are put back.
        {"a move that fails on the way", {"a.txt:new a", "sub/b.txt:new b", "plain/c.txt:c"}, {}, true, -1, nullptr},
        {"a folder in the place of a member", {"a.txt:new a", "folder:f"}, {}, true, -1, nullptr},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        TempDir dir;
        write_file(dir.file("a.txt"), "old a");
        mkdir(dir.file("sub").c_str(), 0755);
        write_file(dir.file("sub/b.txt"), "old b");
        write_file(dir.file("plain"), "a file");
        mkdir(dir.file("folder").c_str(), 0755);
        mkdir(dir.file("masks").c_str(), 0755);
        for (const char* mask : {"mask_r_blob1.nii.gz", "mask_r_blob2.nii.gz", "mask_r_peak2.nii.gz",
                                 "mask_r_x_blob1.nii.gz", "mask_r_neg_blob1.nii.gz", "mask_other.nii.gz"})
            write_file(dir.file(std::string("masks/") + mask), "old");
        const auto before = kzm_test::folder_snapshot(dir.path());
        TempDir inputs;
        const std::string input = inputs.file("in.nii.gz");
        kzm_test::NiftiFixture map;
        map.values.assign(8, 1.0);
        map.descrip = "kzm fit A";
        kzm_test::write_nifti(input, map);
        const std::string read = Q_map_signature("%s", input.c_str());

        Q_output_set* set = Q_set_begin(dir.path().c_str());
        ASSERT_NE(set, nullptr);
        Q_set_family(set, "masks", "mask_r_", Q_is_region_mask);
        if (t.input) Q_set_require_unchanged(set, input, read);
        // Written again as every writer does: a new file renamed over it.
        if (t.input && strcmp(t.input, "written again") == 0) {
            kzm_test::write_nifti(input + ".new", map);
            rename((input + ".new").c_str(), input.c_str());
        }
        if (t.input && strcmp(t.input, "removed") == 0) unlink(input.c_str());
        for (const std::string& file : t.staged) {
            const size_t colon = file.find(':');
            write_file(Q_set_stage(set, file.substr(0, colon)), file.substr(colon + 1));
        }
        for (const std::string& member : t.added) Q_set_stage(set, member);
        if (t.commit)
            EXPECT_EQ(Q_set_commit(set), t.result);
        else
            Q_set_abandon(set);

        if (t.commit && t.result == 0) {
            EXPECT_EQ(read_file(dir.file("a.txt")), "new a");
            EXPECT_EQ(read_file(dir.file("sub/b.txt")), "new b");
            EXPECT_EQ(kzm_test::list_folder(dir.file("masks")),
                      (std::vector<std::string>{"mask_other.nii.gz", "mask_r_blob1.nii.gz", "mask_r_neg_blob1.nii.gz",
                                                "mask_r_x_blob1.nii.gz"}));
            EXPECT_EQ(read_file(dir.file("masks/mask_r_blob1.nii.gz")), "new blob");
            EXPECT_EQ(kzm_test::list_folder(dir.path()),
                      (std::vector<std::string>{"a.txt", "folder", "masks", "plain", "sub"}));
        } else {
            EXPECT_EQ(kzm_test::folder_snapshot(dir.path()), before);
        }
    }
}

// The place of a staged path names it as its set will; stale staging folders
// of ended processes are removed when a set begins beside them.
TEST(OutputSets, StagedPathsAndStaleStagingFolders)
{
    const struct {
        const char* path;
        const char* place;
    } cases[] = {
        {"analysis_m/.staging.123.0.tmp/m_z_p_0.05000_10", "analysis_m/m_z_p_0.05000_10"},
        {".staging.123.4.tmp/r", "r"},
        {"/data/.staging.1.2.tmp/.staging.3.4.tmp/r.htm", "/data/r.htm"},
        {"analysis_m/.staging.x.0.tmp/r", "analysis_m/.staging.x.0.tmp/r"},
        {"a/.staging.1.2.tmp", "a/.staging.1.2.tmp"},
        {"plain", "plain"},
    };
    for (const auto& t : cases) EXPECT_EQ(Q_set_place(t.path), t.place) << t.path;

    // Whether a staging folder is abandoned is told by its owner lock alone:
    // one named after a running process (the test's) whose lock is free
    // goes, as does one without an owner file; one whose lock a live owner
    // holds stays, whatever its name.
    TempDir dir;
    const std::string stale = ".staging." + std::to_string(getpid()) + ".0.tmp";
    const std::string ownerless = ".staging.77.1.tmp";
    const std::string running = ".staging.1.0.tmp";
    for (const std::string& folder : {stale, ownerless, running}) {
        mkdir(dir.file(folder).c_str(), 0755);
        mkdir(dir.file(folder + "/masks").c_str(), 0755);
        write_file(dir.file(folder + "/masks/m.nii.gz"), "x");
        if (folder != ownerless) write_file(dir.file(folder + "/.owner"), "");
    }
    const int owner = open(dir.file(running + "/.owner").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(owner, LOCK_EX), 0);
    Q_output_set* set = Q_set_begin(dir.path().c_str());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(kzm_test::list_folder(dir.path()).size(), 2u);
    EXPECT_FALSE(file_exists(dir.file(stale)));
    EXPECT_FALSE(file_exists(dir.file(ownerless)));
    EXPECT_TRUE(file_exists(dir.file(running + "/masks/m.nii.gz")));
    Q_set_abandon(set);
    EXPECT_EQ(kzm_test::list_folder(dir.path()), std::vector<std::string>{running});
    // Once its owner ends, the next set finds it abandoned.
    close(owner);
    Q_set_abandon(Q_set_begin(dir.path().c_str()));
    EXPECT_TRUE(kzm_test::list_folder(dir.path()).empty());
}

namespace {

// Bind mounts undone when the object goes, whatever happened meanwhile
// (declared after the folders they lie in, so that it goes before them).
struct BindMounts {
    std::vector<std::string> places;
    ~BindMounts()
    {
        for (const std::string& place : places) umount2(place.c_str(), MNT_DETACH);
    }
};

// Why mount --bind cannot be tried here ("" when it can).
std::string bind_mount_refused()
{
    if (geteuid() != 0) return "the tests do not run as root, so mount --bind cannot be tried";
    TempDir from, to;
    if (mount(from.path().c_str(), to.path().c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("mount --bind is not allowed here (") + strerror(errno) + ")";
    umount2(to.path().c_str(), MNT_DETACH);
    return "";
}

// The folder of the commit tests: two files and a family of masks of an
// earlier set. With elsewhere, "sub" and "masks" are links to folders there
// (an analysis folder kept on another disk), or, with mounts, folders
// there bind-mounted in their place (an analysis folder that a container
// mounts).
void write_earlier_set(const TempDir& dir, const TempDir* elsewhere = nullptr, BindMounts* mounts = nullptr)
{
    write_file(dir.file("a.txt"), "old a");
    for (const char* folder : {"sub", "masks"}) {
        mkdir((elsewhere ? elsewhere->file(folder) : dir.file(folder)).c_str(), 0755);
        if (elsewhere && mounts) {
            mkdir(dir.file(folder).c_str(), 0755);
            if (mount(elsewhere->file(folder).c_str(), dir.file(folder).c_str(), nullptr, MS_BIND, nullptr) == 0)
                mounts->places.push_back(dir.file(folder));
        } else if (elsewhere) {
            symlink(elsewhere->file(folder).c_str(), dir.file(folder).c_str());
        }
    }
    write_file(dir.file("sub/b.txt"), "old b");
    for (const char* mask : {"mask_r_blob1.nii.gz", "mask_r_blob2.nii.gz", "mask_r_peak2.nii.gz", "mask_other.nii.gz"})
        write_file(dir.file(std::string("masks/") + mask), std::string("old ") + mask);
}

// Runs body in a child process with the environment given, standard output
// into the file log; how the child ended: 128 + the signal that ended it,
// else the status that body returned.
template <typename Body>
int in_child(const std::vector<std::string>& env, const std::string& log, Body body)
{
    const pid_t child = kzm_test::fork_printing_to(log);
    if (child == 0) {
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        const int status = body();
        fflush(stdout);
        _exit(status);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Commits the new set in a child process with the environment given
// ("NAME=value"), stop lines on and standard output into the file log;
// returns how it ended: 128 + the signal, else 10 + the commit's result. Nine
// renames make the commit: the old and new a.txt, sub/b.txt and first mask,
// the new fresh/c.txt in a new folder, and the two masks that the new set
// lacks.
int commit_in_child(const TempDir& dir, const std::vector<std::string>& env,
                    const std::string& log = "/dev/null", const std::string& unsynced_file = "",
                    const std::string& unmoved_file = "")
{
    return in_child(env, log, [&] {
        Q_set_stop_lines(true);
        Q_output_set* set = Q_set_begin(dir.path().c_str());
        Q_set_family(set, "masks", "mask_r_", Q_is_region_mask);
        write_file(Q_set_stage(set, "a.txt"), "new a");
        write_file(Q_set_stage(set, "sub/b.txt"), "new b");
        write_file(Q_set_stage(set, "fresh/c.txt"), "new c");
        write_file(Q_set_stage(set, "masks/mask_r_blob1.nii.gz"), "new blob");
        std::string unsynced, unmoved;
        const int result = Q_set_commit(set, nullptr, nullptr, &unsynced, &unmoved);
        if (!unsynced_file.empty()) write_file(unsynced_file, unsynced);
        if (!unmoved_file.empty()) write_file(unmoved_file, unmoved);
        return 10 + result;
    });
}

// The one staging folder of a folder ("" for none).
std::string staging_of(const TempDir& dir)
{
    for (const std::string& entry : kzm_test::list_folder(dir.path()))
        if (entry.rfind(".staging.", 0) == 0) return dir.file(entry);
    return "";
}

bool has_staging(const TempDir& dir) { return !staging_of(dir).empty(); }

// Recovers the sets of dir in a child process with the environment given,
// standard output into the file log; 10 + the recovery's result.
int recover_in_child(const TempDir& dir, const std::vector<std::string>& env, const std::string& log)
{
    return in_child(env, log, [&] { return 10 + Q_recover_sets(dir.path().c_str()); });
}

// A path with the folder of the set shown as "D" and its staging folder as
// "D/S".
std::string shown(const TempDir& dir, const std::string& path)
{
    std::string text = path;
    for (size_t at; (at = text.find(dir.path())) != std::string::npos;) text.replace(at, dir.path().size(), "D");
    for (size_t at; (at = text.find("D/.staging.")) != std::string::npos;)
        text.replace(at + 2, text.find(".tmp", at) + 4 - at - 2, "S");
    return text;
}

}  // namespace

namespace {

// Where the folders "sub" and "masks" of the commit tests lie.
enum Layout { IN_PLACE, LINKED_ON_ANOTHER_DISK, BIND_MOUNTED };

// A process killed (or ended by a fatal error) at each rename of its commit
// leaves a mixed set; the next run that opens the folder undoes the moves
// made by its journal, so every file is the earlier set's again, nothing is
// left in staging, and an `i` line says what was recovered. Killed past the
// last rename (N = 10) the commit is whole and the new set stays; so does a
// commit that nothing stops.
void expect_every_kill_leaves_the_whole_old_or_new_set(Layout layout, const std::string& elsewhere_base)
{
    const auto snapshot = [](const TempDir& dir, const TempDir& elsewhere) {
        auto files = kzm_test::folder_snapshot(dir.path());
        for (const auto& entry : kzm_test::folder_snapshot(elsewhere.path()))
            files.push_back({"elsewhere/" + entry.first, entry.second});
        return files;
    };
    const auto write_earlier = [&](const TempDir& dir, const TempDir& elsewhere, BindMounts* mounts) {
        write_earlier_set(dir, layout == IN_PLACE ? nullptr : &elsewhere, layout == BIND_MOUNTED ? mounts : nullptr);
        if (layout == BIND_MOUNTED) {
            ASSERT_EQ(mounts->places.size(), 2u);
        }
    };
    TempDir reference, reference_elsewhere(elsewhere_base);
    BindMounts reference_mounts;
    write_earlier(reference, reference_elsewhere, &reference_mounts);
    ASSERT_EQ(commit_in_child(reference, {}), 10);
    const auto after = snapshot(reference, reference_elsewhere);
    EXPECT_EQ(read_file(reference.file("masks/mask_r_blob1.nii.gz")), "new blob");
    // The process ends at the n-th rename killed outright, or by a fatal
    // error there (a worker's, memory that cannot be had), whose exit must
    // leave the staging folder to the recovery as a kill does.
    for (int n = 1; n <= 10; n++) {
        for (const bool fatal : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (fatal ? ", a fatal error" : ", SIGKILL"));
            TempDir dir, elsewhere(elsewhere_base);
            BindMounts mounts;
            write_earlier(dir, elsewhere, &mounts);
            const auto before = snapshot(dir, elsewhere);
            const std::string ending = fatal ? "KZM_TEST_ERROR_AT=rename:" : "KZM_TEST_KILL_AT_RENAME=";
            const int ended = commit_in_child(dir, {ending + std::to_string(n)});
            EXPECT_EQ(ended, n <= 9 ? (fatal ? 1 : 128 + SIGKILL) : 10);
            kzm_test::CaptureStdout capture;
            const int undone = Q_recover_sets(dir.path().c_str());
            const std::string said = capture.stop();
            EXPECT_FALSE(has_staging(dir));
            EXPECT_EQ(snapshot(dir, elsewhere), n <= 9 ? before : after);
            EXPECT_EQ(undone, n >= 2 && n <= 9 ? 1 : 0);
            EXPECT_EQ(said.empty(), undone == 0) << said;
            if (undone) {
                EXPECT_EQ(said.rfind("iA run that ended while it put its results in place in '", 0), 0u) << said;
            }
        }
    }
}

}  // namespace

// The kills at every rename, in one file system and with the folders "sub"
// and "masks" links to another file system, which the moves cannot cross:
// they go through an annex there, which goes with the staging folder.
TEST(OutputSets, AKillAtEveryRenameLeavesTheWholeOldOrNewSet)
{
    expect_every_kill_leaves_the_whole_old_or_new_set(IN_PLACE, "/tmp");
    const std::string other = kzm_test::other_file_system();
    if (other.empty()) {
        printf("[ no other file system than /tmp's: the linked folders are not tried ]\n");
        return;
    }
    SCOPED_TRACE("folders on another file system");
    expect_every_kill_leaves_the_whole_old_or_new_set(LINKED_ON_ANOTHER_DISK, other);
}

// With "sub" and "masks" bind mounts of folders of the same file system
// (one device number on both sides of each), no rename from the staging
// folder reaches them: the commit goes through an annex on each mount, and
// so does the undoing of a killed one.
TEST(OutputSets, ACommitIntoBindMountedFoldersGoesThroughAnnexes)
{
    const std::string refused = bind_mount_refused();
    if (!refused.empty()) GTEST_SKIP() << refused;
    expect_every_kill_leaves_the_whole_old_or_new_set(BIND_MOUNTED, "/tmp");
}

// A failed move whose put-back fails too keeps the staging folder with its
// journal and the earlier file, names it, and says the commit failed, and
// which move failed with which error; a recovery that cannot put it back
// keeps it again, and names the move; the next one restores the earlier
// set whole.
TEST(OutputSets, AFailedPutBackKeepsTheEarlierFiles)
{
    TempDir dir, said_by_commit;
    write_earlier_set(dir);
    const auto before = kzm_test::folder_snapshot(dir.path());
    // Rename 4 (new b in) fails, then 5 (old b back) fails.
    EXPECT_EQ(commit_in_child(dir, {"KZM_TEST_FAIL_RENAMES=4,5"}, "/dev/null", "", said_by_commit.file("unmoved")),
              10 + Q_EARLIER_KEPT);
    EXPECT_EQ(shown(dir, read_file(said_by_commit.file("unmoved"))),
              "'D/S/sub/b.txt' could not be moved to 'D/sub/b.txt' (Input/output error)");
    EXPECT_FALSE(file_exists(dir.file("sub/b.txt")));
    ASSERT_TRUE(has_staging(dir));
    {
        kzm_test::ScopedEnv failing("KZM_TEST_FAIL_RENAMES", "1");
        kzm_test::CaptureStdout capture;
        EXPECT_EQ(Q_recover_sets(dir.path().c_str()), -1);
        const std::string said = capture.stop();
        EXPECT_EQ(said.rfind("wAn unfinished set of results in '", 0), 0u) << said;
        EXPECT_NE(shown(dir, said).find("could not be put back whole ('D/S/.earlier/"), std::string::npos) << said;
        EXPECT_NE(said.find("(Input/output error)): the earlier files are kept in '" + dir.path() + "/.staging."),
                  std::string::npos)
            << said;
    }
    ASSERT_TRUE(has_staging(dir));
    kzm_test::CaptureStdout capture;
    EXPECT_EQ(Q_recover_sets(dir.path().c_str()), 1);
    capture.stop();
    EXPECT_FALSE(has_staging(dir));
    EXPECT_EQ(kzm_test::folder_snapshot(dir.path()), before);
}

// SIGTERM that comes during a commit lets the commit finish, and then ends
// the process: an `i` line says whether the new files are in place (they
// are, or the commit failed and the earlier files were put back), then come
// the stop lines, and the process ends by the signal.
TEST(OutputSets, ASignalDuringACommitWaitsForItsEndAndEndsTheProcess)
{
    TempDir reference;
    write_earlier_set(reference);
    ASSERT_EQ(commit_in_child(reference, {}), 10);
    const auto after = kzm_test::folder_snapshot(reference.path());

    TempDir dir, logs;
    write_earlier_set(dir);
    EXPECT_EQ(commit_in_child(dir, {"KZM_TEST_TERM_AT_RENAME=3"}, logs.file("done.log")), 128 + SIGTERM);
    EXPECT_EQ(kzm_test::folder_snapshot(dir.path()), after);
    EXPECT_EQ(read_file(logs.file("done.log")),
              "iSIGTERM came while the results were put in place: they are in place\n"
              "wThe command was stopped by SIGTERM\nc\n");

    TempDir failing;
    write_earlier_set(failing);
    const auto before = kzm_test::folder_snapshot(failing.path());
    EXPECT_EQ(commit_in_child(failing, {"KZM_TEST_TERM_AT_RENAME=3", "KZM_TEST_FAIL_RENAMES=6"},
                              logs.file("undone.log")),
              128 + SIGTERM);
    EXPECT_EQ(kzm_test::folder_snapshot(failing.path()), before);
    EXPECT_EQ(read_file(logs.file("undone.log")),
              "iSIGTERM came while the results were put in place: they were not put in place, and the earlier "
              "ones are kept\nwThe command was stopped by SIGTERM\nc\n");
}

// An owner lock that cannot be taken when a set begins ends the process,
// named as what it is (not as a folder one may not write). One that cannot
// be tried when a killed run's set is found tells neither a running owner
// nor an ended one: the recovery stops with a `w` line that names it and
// changes nothing; once the lock can be tried, the next recovery undoes the
// set.
TEST(OutputSets, AnOwnerLockThatCannotBeHadStopsTheCommand)
{
    TempDir dir;
    write_earlier_set(dir);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_set_fatal_status_lines(true);
            setenv("KZM_TEST_FLOCK_ERROR", "ENOLCK:owner", 1);
            Q_set_begin(dir.path().c_str());
            _exit(0);
        },
        ::testing::ExitedWithCode(1),
        "^wThe owner lock '" + dir.path() + "/\\.staging\\.[0-9]+\\.[0-9]+\\.tmp/\\.owner' of a new set of "
        "results in '" + dir.path() + "' cannot be taken \\(No locks available\\)\nc\n$");
    EXPECT_FALSE(has_staging(dir));

    const auto before = kzm_test::folder_snapshot(dir.path());
    ASSERT_EQ(commit_in_child(dir, {"KZM_TEST_KILL_AT_RENAME=4"}), 128 + SIGKILL);
    const auto killed = kzm_test::folder_snapshot(dir.path());
    for (const char* error : {"ENOLCK", "EBADF:owner"}) {
        SCOPED_TRACE(error);
        kzm_test::ScopedEnv failing("KZM_TEST_FLOCK_ERROR", error);
        kzm_test::CaptureStdout capture;
        EXPECT_EQ(Q_recover_sets(dir.path().c_str()), -1);
        const std::string said = capture.stop();
        EXPECT_EQ(said.rfind("wThe owner lock '" + dir.path() + "/.staging.", 0), 0u) << said;
        EXPECT_NE(said.find("/.owner' of a set of results in '" + dir.path() + "' cannot be tried (" +
                            strerror(error[1] == 'N' ? ENOLCK : EBADF) +
                            "): whether the run that writes it ended is not known, and nothing there was changed\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(kzm_test::folder_snapshot(dir.path()), killed);
    }
    kzm_test::CaptureStdout capture;
    EXPECT_EQ(Q_recover_sets(dir.path().c_str()), 1);
    capture.stop();
    EXPECT_EQ(kzm_test::folder_snapshot(dir.path()), before);
}

// Every sync of a commit is checked. The table names each, in its order, for
// the commit of commit_in_child: the staged files and their folders, then
// the journal and the staging folder that holds it, the folders after the
// moves, and the staging folder after the journal's removal (the commit).
// Made to fail, each names itself and the error. Before the journal nothing
// has moved and no staging folder stays; from the journal to the commit the
// staging folder stays with its journal and the next recovery puts the
// earlier set back whole; after the commit the new set is in place and the
// staging folder, without its journal, goes with the next recovery.
TEST(OutputSets, ACommitWhoseSyncFailsLeavesASetThatTheNextRecoveryMakesWhole)
{
    enum Left { NOTHING, JOURNAL, UNDONE_BY_RECOVERY, IN_PLACE };
    const struct {
        const char* synced;  // D the set's folder, D/S its staging folder
        Left left;
    } cases[] = {
        {"D/S/a.txt", NOTHING},
        {"D/S/sub/b.txt", NOTHING},
        {"D/S/fresh/c.txt", NOTHING},
        {"D/S/masks/mask_r_blob1.nii.gz", NOTHING},
        {"D", NOTHING},
        {"D/S", NOTHING},
        {"D/S/fresh", NOTHING},
        {"D/S/masks", NOTHING},
        {"D/S/sub", NOTHING},
        {"D/S/.journal", JOURNAL},
        {"D/S/", JOURNAL},
        {"D", UNDONE_BY_RECOVERY},
        {"D/S", UNDONE_BY_RECOVERY},
        {"D/S/.earlier", UNDONE_BY_RECOVERY},
        {"D/S/fresh", UNDONE_BY_RECOVERY},
        {"D/S/masks", UNDONE_BY_RECOVERY},
        {"D/S/sub", UNDONE_BY_RECOVERY},
        {"D/fresh", UNDONE_BY_RECOVERY},
        {"D/masks", UNDONE_BY_RECOVERY},
        {"D/sub", UNDONE_BY_RECOVERY},
        {"D/S/", IN_PLACE},
    };
    TempDir reference, logs;
    write_earlier_set(reference);
    ASSERT_EQ(commit_in_child(reference, {"KZM_TEST_SYNC_LOG=" + logs.file("synced")}), 10);
    const auto after = kzm_test::folder_snapshot(reference.path());
    std::vector<std::string> synced, expected;
    for (const std::string& line : kzm_test::lines_of(read_file(logs.file("synced"))))
        synced.push_back(shown(reference, line.substr(line.find(' ') + 1)));
    for (const auto& c : cases) expected.push_back(c.synced);
    EXPECT_EQ(synced, expected);

    for (size_t n = 1; n <= sizeof cases / sizeof cases[0]; n++) {
        const auto& c = cases[n - 1];
        SCOPED_TRACE("sync " + std::to_string(n) + ", of " + c.synced);
        TempDir dir;
        write_earlier_set(dir);
        const auto before = kzm_test::folder_snapshot(dir.path());
        const int ended = commit_in_child(dir, {"KZM_TEST_SYNC_ERROR=" + std::to_string(n)}, "/dev/null",
                                          logs.file("unsynced"));
        EXPECT_EQ(ended, 10 + (c.left == IN_PLACE ? Q_IN_PLACE_UNSYNCED : Q_SYNC_FAILED));
        std::string named = c.synced;
        if (named.back() == '/') named.pop_back();
        EXPECT_EQ(shown(dir, read_file(logs.file("unsynced"))), "'" + named + "' (Input/output error)");
        const std::string staging = staging_of(dir);
        EXPECT_EQ(!staging.empty(), c.left != NOTHING);
        EXPECT_EQ(!staging.empty() && file_exists(staging + "/.journal"), c.left == JOURNAL || c.left == UNDONE_BY_RECOVERY);
        if (c.left == IN_PLACE) {
            EXPECT_EQ(read_file(dir.file("a.txt")), "new a");
        }
        kzm_test::CaptureStdout capture;
        const int undone = Q_recover_sets(dir.path().c_str());
        const std::string said = capture.stop();
        EXPECT_EQ(undone, c.left == UNDONE_BY_RECOVERY ? 1 : 0) << said;
        EXPECT_FALSE(has_staging(dir));
        EXPECT_EQ(kzm_test::folder_snapshot(dir.path()), c.left == IN_PLACE ? after : before);
    }
}

// A recovery whose sync fails, at any of its syncs, says which file or
// folder could not be synced and keeps the staging folder (with its journal
// until the journal's removal); the next recovery finishes and the set is
// whole: the earlier one where the commit failed before its journal went,
// the new one where it failed after. The same holds for the staging folder,
// without a journal, of a commit whose last sync failed.
TEST(OutputSets, ARecoveryWhoseSyncFailsKeepsTheSetForTheNext)
{
    TempDir reference, logs;
    write_earlier_set(reference);
    ASSERT_EQ(commit_in_child(reference, {}), 10);
    const auto after = kzm_test::folder_snapshot(reference.path());
    const struct {
        const char* name;
        int commit_fails_at;  // the sync of the commit that fails (see the table above)
        bool in_place;
        const char* said;  // the start of the recovery's `w` line
    } cases[] = {
        {"a commit that failed after its moves", 20, false, "wAn unfinished set of results in 'D' was undone, but '"},
        {"a commit that failed after its journal went", 21, true, "wThe staging folder 'D/S/' of a run that ended in "
                                                                   "'D' cannot be removed: '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool recovered = false;
        for (int k = 1; k <= 20 && !recovered; k++) {
            SCOPED_TRACE("the recovery's sync " + std::to_string(k) + " fails");
            TempDir dir;
            write_earlier_set(dir);
            const auto before = kzm_test::folder_snapshot(dir.path());
            ASSERT_EQ(commit_in_child(dir, {"KZM_TEST_SYNC_ERROR=" + std::to_string(c.commit_fails_at)}),
                      10 + (c.in_place ? Q_IN_PLACE_UNSYNCED : Q_SYNC_FAILED));
            const std::string staging = staging_of(dir);
            const int result = recover_in_child(dir, {"KZM_TEST_SYNC_ERROR=" + std::to_string(k)}, logs.file("said"));
            const std::string said = shown(dir, read_file(logs.file("said")));
            // Past its last sync the recovery succeeds: the loop ends there.
            recovered = result != 10 - 1;
            if (recovered) {
                EXPECT_GT(k, 1) << "the recovery made no sync";
                EXPECT_EQ(result, 10 + (c.in_place ? 0 : 1)) << said;
            } else {
                EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
                EXPECT_NE(said.find("' (Input/output error) cannot be synced"), std::string::npos) << said;
                EXPECT_TRUE(file_exists(staging)) << said;
                kzm_test::CaptureStdout capture;
                EXPECT_EQ(Q_recover_sets(dir.path().c_str()), 0);
                capture.stop();
            }
            EXPECT_FALSE(has_staging(dir));
            EXPECT_EQ(kzm_test::folder_snapshot(dir.path()), c.in_place ? after : before);
        }
        EXPECT_TRUE(recovered);
    }
}
