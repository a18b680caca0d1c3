#include "Q_files.h"
#include "Q_launch.h"
#include "Q_nifti.h"
#include "Q_outputs.h"
#include "Q_rawmap.h"
#include "Q_signals.h"
#include "Q_report.h"
#include "Q_ways.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kzm_test::CaptureStdout;
using kzm_test::ScopedEnv;
using kzm_test::recorded_args;
using kzm_test::wait_for_file;
using kzm_test::TempDir;
using kzm_test::file_exists;
using kzm_test::read_file;
using kzm_test::write_file;

namespace {

std::string resolved(const std::string& path)
{
    char* r = realpath(path.c_str(), nullptr);
    std::string s = r ? r : "";
    free(r);
    return s;
}

std::string cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// A regular expression matching the text literally.
std::string literal(const std::string& text)
{
    std::string re;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c)) re += '\\';
        re += c;
    }
    return re;
}

}  // namespace

TEST(Files, OpenFunctions)
{
    TempDir dir;
    EXPECT_EQ(Q_openr("%s/missing", dir.path().c_str()), nullptr);
    EXPECT_EQ(Q_openw("%s/no/such", dir.path().c_str()), nullptr);
    EXPECT_EQ(Q_opena("%s/no/such", dir.path().c_str()), nullptr);
    FILE* w = Q_openw_or_die("%s/%s", dir.path().c_str(), "a.txt");
    fputs("one\n", w);
    fclose(w);
    FILE* a = Q_opena_or_die("%s/a.txt", dir.path().c_str());
    fputs("two\n", a);
    fclose(a);
    FILE* r = Q_openr_or_die("%s/a.txt", dir.path().c_str());
    char line[16];
    ASSERT_TRUE(fgets(line, sizeof line, r));
    EXPECT_STREQ(line, "one\n");
    fclose(r);

    // A gzip file written run-length encoded, and a plain file, both read back.
    gzFile gw = Q_openw_gz_or_die('R', "%s/m.gz", dir.path().c_str());
    ASSERT_EQ(gzputs(gw, "zipped"), 6);
    ASSERT_EQ(Q_closew_gz(gw, true), 0);
    for (const char* name : {"m.gz", "a.txt"}) {
        gzFile gr = Q_openr_gz_or_die("%s/%s", dir.path().c_str(), name);
        char buf[16] = {};
        EXPECT_GT(gzread(gr, buf, sizeof buf - 1), 0);
        EXPECT_TRUE(strcmp(buf, "zipped") == 0 || strcmp(buf, "one\ntwo\n") == 0) << buf;
        gzclose(gr);
    }
}

// Outputs replace their file only when complete: a failed write, a gzip
// output given up, and a fatal error while a report is open all leave the
// earlier file, and no temporary file stays beside it.
TEST(Files, OutputsReplaceTheirFileOnlyWhenComplete)
{
    TempDir dir;
    const std::string file = dir.file("out.txt");
    write_file(file, "earlier");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const std::string big(20000, 'x');
    EXPECT_EXIT(
        {
            kzm_test::limit_file_size(4096);
            FILE* f = Q_openw_or_die("%s", file.c_str());
            fputs(big.c_str(), f);
            exit(fclose(f) == EOF ? 3 : 4);  // fclose reports the failure
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            FILE* f = Q_openw_or_die("%s", file.c_str());
            fputs("half of a report", f);
            fflush(f);
            Q_error("Stopped in the middle");
        },
        ::testing::ExitedWithCode(1), "");
    gzFile gz = Q_openw_gz_or_die('R', "%s", file.c_str());
    gzputs(gz, "given up");
    EXPECT_EQ(Q_closew_gz(gz, false), -1);
    FILE* abandoned = Q_openw_or_die("%s", file.c_str());
    fputs("given up too", abandoned);
    fflush(abandoned);
    Q_abandon_output(abandoned);
    EXPECT_EQ(read_file(file), "earlier");
    EXPECT_EQ(kzm_test::list_folder(dir.path()), std::vector<std::string>{"out.txt"});

    // A complete output replaces the file and keeps its mode; appending
    // starts from the earlier content.
    FILE* w = Q_openw("%s", file.c_str());
    EXPECT_STREQ(Q_output_name(w), file.c_str());
    fputs("new", w);
    EXPECT_EQ(read_file(file), "earlier");  // not before the output is complete
    ASSERT_EQ(fclose(w), 0);
    FILE* a = Q_opena("%s", file.c_str());
    fputs(" and more", a);
    ASSERT_EQ(fclose(a), 0);
    EXPECT_EQ(read_file(file), "new and more");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A link keeps pointing at its file, which receives the output.
    ASSERT_EQ(symlink(file.c_str(), dir.file("link").c_str()), 0);
    FILE* l = Q_openw_or_die("%s", dir.file("link").c_str());
    fputs("through the link", l);
    ASSERT_EQ(fclose(l), 0);
    ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(file), "through the link");
    EXPECT_EQ(kzm_test::list_folder(dir.path()), (std::vector<std::string>{"link", "out.txt"}));
}

// A temporary is stale when nobody holds its writer's lock. Opening an
// output removes the stale temporaries of its file, and the sweep of a
// folder all of that folder. A temporary that a running writer locks stays,
// whatever its number (a writer on another machine that shares the folder
// has a number that runs no process here); one without a lock, as an
// earlier version wrote them, stays while a process of its number runs
// here; other names are not touched.
TEST(Files, StaleTemporariesAreThoseWhoseWritersLockIsFree)
{
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string dead = std::to_string(ended), running = std::to_string(getpid());
    const struct {
        std::string name;
        bool locked;
        bool removed_by_the_output, removed_by_the_sweep;
    } cases[] = {
        {"out.txt." + dead + ".0.tmp", false, true, true},
        {"out.txt." + dead + ".12.tmp", false, true, true},
        {"out.txt." + dead + ".3.tmp", true, false, false},
        {"out.txt." + running + ".999999.tmp", true, false, false},
        {"out.txt.1.0.tmp", false, false, false},
        {"other.txt." + dead + ".0.tmp", false, false, true},
        {"out.txt.abc.0.tmp", false, false, false},
        {"out.txt." + dead + ".tmp", false, false, false},
        {"out.txt." + dead + ".0.tmp.old", false, false, false},
    };
    for (const bool sweep : {false, true}) {
        SCOPED_TRACE(sweep ? "the sweep of the folder" : "an output of out.txt");
        TempDir dir;
        std::vector<int> locks;
        for (const auto& c : cases) {
            write_file(dir.file(c.name), "x");
            if (!c.locked) continue;
            locks.push_back(open(dir.file(c.name).c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
        }
        if (sweep) {
            Q_remove_stale_temporaries(dir.path().c_str());
        } else {
            FILE* f = Q_openw_or_die("%s", dir.file("out.txt").c_str());
            fputs("new", f);
            ASSERT_EQ(fclose(f), 0);
            EXPECT_EQ(read_file(dir.file("out.txt")), "new");
        }
        for (const auto& c : cases)
            EXPECT_EQ(file_exists(dir.file(c.name)), !(sweep ? c.removed_by_the_sweep : c.removed_by_the_output))
                << c.name;
        for (const int fd : locks) close(fd);
    }
}

// A writer that runs keeps its temporaries (a file and a gzip output)
// through the sweeps of other writers, also under a number that runs no
// process here, as the temporary of a writer on another machine; once the
// writer is killed outright, the next sweep removes them.
TEST(Files, ALiveWritersTemporaryStaysAndAKilledOnesGoes)
{
    TempDir dir;
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        kzm_test::begin_half_written_outputs(dir.file("out.txt"), dir.file("map.nii.gz"));
        (void)!write(ready[1], "r", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // Its temporaries, renamed to the number of a process that ended here.
    std::vector<std::string> temporaries;
    for (const std::string& name : kzm_test::list_folder(dir.path())) {
        std::string target;
        long pid = 0;
        ASSERT_TRUE(Q_temporary_parts(name, &target, &pid)) << name;
        ASSERT_EQ(pid, writer);
        const std::string renamed = target + "." + std::to_string(ended) + name.substr(target.size() +
                                                                                       std::to_string(pid).size() + 1);
        ASSERT_EQ(rename(dir.file(name).c_str(), dir.file(renamed).c_str()), 0);
        temporaries.push_back(renamed);
    }
    ASSERT_EQ(temporaries.size(), 2u);
    Q_remove_stale_temporaries(dir.path().c_str());
    FILE* f = Q_openw_or_die("%s", dir.file("out.txt").c_str());
    fputs("another writer's", f);
    ASSERT_EQ(fclose(f), 0);
    for (const std::string& name : temporaries) EXPECT_TRUE(file_exists(dir.file(name))) << name;
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
    Q_remove_stale_temporaries(dir.path().c_str());
    EXPECT_EQ(kzm_test::list_folder(dir.path()), std::vector<std::string>{"out.txt"});
    EXPECT_EQ(read_file(dir.file("out.txt")), "another writer's");
}

TEST(Files, OpenOrDieMessages)
{
    TempDir dir;
    const std::string bad = dir.path() + "/no/such";
    const std::string quoted = "'" + bad + "'";
    // An output whose folder is missing says so.
    const std::string missing = ": its folder '" + dir.path() + "/no' does not exist";
    struct Case {
        FILE* (*open)(const char*, ...);
        std::string ending;
    } cases[] = {{Q_openr_or_die, " not found."}, {Q_openw_or_die, " not writable" + missing + "."},
                 {Q_opena_or_die, " not writable" + missing + "."}};
    for (const Case& c : cases)
        EXPECT_EXIT({ dup2(2, 1); c.open("%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                    literal("WARNING: File " + quoted + c.ending));
    EXPECT_EXIT({ dup2(2, 1); Q_openr_gz_or_die("%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                literal("Compressed file " + quoted + " not found."));
    EXPECT_EXIT({ dup2(2, 1); Q_openw_gz_or_die('R', "%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                literal("Compressed file " + quoted + " not writable" + missing + "."));
    // A folder that exists, as a file, is no missing one: the error is named.
    write_file(dir.file("plain"), "x");
    EXPECT_EXIT({ dup2(2, 1); Q_openw_or_die("%s/x", dir.file("plain").c_str()); }, ::testing::ExitedWithCode(1),
                literal("WARNING: File '" + dir.file("plain") + "/x' not writable: Not a directory."));
    EXPECT_EXIT({ dup2(2, 1); Q_chdir_or_die("%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                literal("Folder " + quoted + " not found."));
    // A path longer than the working buffer is refused, never cut.
    const std::string long_name(Q_BUFFER + 5, 'x');
    EXPECT_EXIT({ dup2(2, 1); Q_openr("%s", long_name.c_str()); }, ::testing::ExitedWithCode(1), "Text too long");
}

// Bytes that gzip cannot shrink.
static std::vector<unsigned char> noise(size_t bytes)
{
    std::vector<unsigned char> v(bytes);
    unsigned state = 12345;
    for (unsigned char& b : v) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    return v;
}

// A failed output ends the program with one message that names the file
// and the error of the step that failed (the making, a write, the close, the
// sync, the rename), whichever way it is written: a stream, a gzip stream
// (whose error zlib keeps while its block waits in its buffer until the
// close), a copy, a move, and a stream that the library did not open. The
// writes fail for real: on a full device, and past a file-size limit; the
// syncs by the test hook. No temporary stays behind.
TEST(Files, AFailedOutputNamesTheFileAndTheError)
{
    TempDir dir;
    const std::string out = dir.file("out.txt"), full = dir.file("full"), source = dir.file("source");
    struct stat st;
    const bool have_full = stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode);
    if (have_full) {
        ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    }
    const std::string big(100000, 'x');
    write_file(source, big);
    const std::vector<unsigned char> bytes = noise(100000);
    const auto write_text = [&](FILE* f) { Q_closew_or_die(f, fputs(big.c_str(), f) >= 0); };
    const auto write_gzip = [&](const std::string& path, size_t n) {
        gzFile gz = Q_openw_gz_or_die('R', "%s", path.c_str());
        if (Q_closew_gz(gz, Q_gzwrite_all(gz, bytes.data(), n)) != 0) Q_output_error("%s", path.c_str());
    };
    const std::string NO_SPACE = "No space left on device.", TOO_LARGE = "File too large.";
    struct Case {
        const char* what;
        bool on_full;  // needs the full device
        std::function<void()> write;
        std::string message;
    } cases[] = {
        {"a stream on a full device", true, [&] { write_text(Q_openw_or_die("%s", full.c_str())); },
         "File '" + full + "' not writable: " + NO_SPACE},
        {"a stream past the size limit", false,
         [&] {
             kzm_test::limit_file_size(4096);
             write_text(Q_openw_or_die("%s", out.c_str()));
         },
         "File '" + out + "' not writable: " + TOO_LARGE},
        {"a stream whose writer ends at the failed write", true,
         [&] {
             FILE* f = Q_opena_or_die("%s", full.c_str());
             if (fputs(big.c_str(), f) < 0) Q_write_error(f);
         },
         "File '" + full + "' not writable: " + NO_SPACE},
        {"the sync of a durable stream", false,
         [&] {
             setenv("KZM_TEST_SYNC_ERROR", "1", 1);
             FILE* f = Q_openw_synced("%s", out.c_str());
             Q_closew_or_die(f, fputs("x", f) >= 0);
         },
         "File '" + out + "' not writable: it cannot be synced (Input/output error)."},
        {"the sync of its folder", false,
         [&] {
             setenv("KZM_TEST_SYNC_ERROR", "2", 1);
             FILE* f = Q_openw_synced("%s", out.c_str());
             Q_closew_or_die(f, fputs("x", f) >= 0);
         },
         "File '" + out + "' not writable: '" + dir.path() + "' (Input/output error) cannot be synced."},
        {"a gzip stream on a full device", true, [&] { write_gzip(full, bytes.size()); },
         "File '" + full + "' not writable: " + NO_SPACE},
        {"a gzip stream whose only block is written at its close", true, [&] { write_gzip(full, 100); },
         "File '" + full + "' not writable: " + NO_SPACE},
        {"a gzip stream past the size limit", false,
         [&] {
             kzm_test::limit_file_size(4096);
             write_gzip(out, bytes.size());
         },
         "File '" + out + "' not writable: " + TOO_LARGE},
        {"a copy onto a full device", true, [&] { Q_cp(source.c_str(), "%s", full.c_str()); },
         "Copy: target file '" + full + "' not writable: " + NO_SPACE},
        {"a move into a missing folder", false,
         [&] {
             if (Q_mv(source.c_str(), dir.file("no/such").c_str()) != 0)
                 Q_output_error("%s", dir.file("no/such").c_str());
         },
         "File '" + dir.file("no/such") + "' not writable: it could not be put in place (No such file or directory)."},
        {"a stream of the caller's own", true,
         [&] {
             FILE* f = fopen(full.c_str(), "w");
             setvbuf(f, nullptr, _IONBF, 0);
             if (fputs(big.c_str(), f) < 0) Q_write_error(f);
         },
         "File '/dev/full' not writable: " + NO_SPACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.on_full && !have_full) continue;
        EXPECT_EXIT(
            {
                dup2(2, 1);
                c.write();
                exit(0);
            },
            ::testing::ExitedWithCode(1), literal("WARNING: " + c.message));
    }
    // The file whose folder's sync failed is in place.
    std::vector<std::string> kept = {"out.txt", "source"};
    if (have_full) kept.insert(kept.begin(), "full");
    EXPECT_EQ(kzm_test::list_folder(dir.path()), kept);
}

TEST(Files, ExistenceTests)
{
    TempDir dir;
    write_file(dir.file("Study.nii.gz"), "x");
    const std::string folder = dir.path() + "/";
    EXPECT_TRUE(Q_file_exists("%s", dir.file("Study.nii.gz").c_str()));
    EXPECT_FALSE(Q_file_exists("%s/none", dir.path().c_str()));
    EXPECT_TRUE(Q_file_exists_2(folder.c_str(), "Study.nii.gz"));
    EXPECT_FALSE(Q_file_exists_2(folder.c_str(), "study.nii.gz"));  // case-sensitive
    EXPECT_FALSE(Q_file_exists_2((folder + "none/").c_str(), "Study.nii.gz"));
    EXPECT_TRUE(Q_dir_exists("%s", dir.path().c_str()));
    EXPECT_FALSE(Q_dir_exists("%s", dir.file("Study.nii.gz").c_str()));
    EXPECT_TRUE(Q_file_is_writable("%s", dir.file("Study.nii.gz").c_str()));
    EXPECT_TRUE(Q_file_is_writable("%s", dir.file("new.txt").c_str()));
    EXPECT_FALSE(file_exists(dir.file("new.txt")));  // the probe creates nothing
    EXPECT_FALSE(Q_file_is_writable("%s/none/new.txt", dir.path().c_str()));
    EXPECT_EQ(read_file(dir.file("Study.nii.gz")), "x");  // nor empties
    EXPECT_TRUE(Q_program_exists("%s", kzm_test::test_helper("argv_recorder").c_str()));
}

TEST(Files, FolderAndFileOperations)
{
    TempDir dir;
    CaptureStdout cap;
    EXPECT_EQ(Q_mkdir("%s/sub", dir.path().c_str()), 0);
    EXPECT_NE(Q_mkdir("%s/sub", dir.path().c_str()), 0);  // exists: no error, no message
    struct stat st;
    ASSERT_EQ(stat(dir.file("sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    write_file(dir.file("f"), "data");
    EXPECT_EQ(Q_chmod_x("%s", dir.file("f").c_str()), 0);
    EXPECT_EQ(Q_mv(dir.file("f").c_str(), dir.file("sub/g").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("sub/g")), "data");
    EXPECT_FALSE(file_exists(dir.file("f")));
    EXPECT_EQ(Q_mv(dir.file("f").c_str(), dir.file("h").c_str()), -1);
    EXPECT_EQ(Q_rm("%s/sub/g", dir.path().c_str()), 0);
    EXPECT_NE(Q_rm("%s/sub/g", dir.path().c_str()), 0);
    EXPECT_EQ(cap.stop(), "");
}

TEST(Files, MoveAcrossFileSystems)
{
    struct stat tmp_st, shm_st;
    if (stat("/dev/shm", &shm_st) != 0 || stat("/tmp", &tmp_st) != 0 || shm_st.st_dev == tmp_st.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    TempDir dir;
    write_file(dir.file("f"), std::string(300000, 'm'));
    const std::string target = "/dev/shm/kzmtest_mv_" + std::to_string(getpid());
    ASSERT_EQ(Q_mv(dir.file("f").c_str(), target.c_str()), 0);
    EXPECT_EQ(read_file(target), std::string(300000, 'm'));
    EXPECT_FALSE(file_exists(dir.file("f")));
    unlink(target.c_str());

    // A copy that cannot be completed fails, keeps the source, and removes no
    // device or link named as target.
    struct stat full_st;
    if (stat("/dev/full", &full_st) == 0 && S_ISCHR(full_st.st_mode)) {
        write_file(dir.file("f"), "data");
        ASSERT_EQ(symlink("/dev/full", target.c_str()), 0);
        EXPECT_EQ(Q_mv(dir.file("f").c_str(), target.c_str()), -1);
        EXPECT_EQ(read_file(dir.file("f")), "data");
        struct stat link_st;
        EXPECT_EQ(lstat(target.c_str(), &link_st), 0);
        unlink(target.c_str());
    }
}

TEST(Files, Copy)
{
    TempDir dir;
    write_file(dir.file("empty"), "");
    Q_cp(dir.file("empty").c_str(), "%s/empty2", dir.path().c_str());
    EXPECT_TRUE(file_exists(dir.file("empty2")));
    EXPECT_EQ(read_file(dir.file("empty2")), "");
    std::string big(262144 * 2 + 17, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31);
    write_file(dir.file("big"), big);
    Q_cp(dir.file("big").c_str(), "%s", dir.file("big2").c_str());
    EXPECT_EQ(read_file(dir.file("big2")), big);

    const std::string missing = dir.file("missing");
    EXPECT_EXIT({ dup2(2, 1); Q_cp(missing.c_str(), "%s/x", dir.path().c_str()); }, ::testing::ExitedWithCode(1),
                literal("Copy: source file '" + missing + "' not found."));
    EXPECT_EXIT({ dup2(2, 1); Q_cp(dir.file("big").c_str(), "%s/no/x", dir.path().c_str()); },
                ::testing::ExitedWithCode(1),
                literal("Copy: target file '" + dir.path() + "/no/x' not writable: its folder '" + dir.path() +
                        "/no' does not exist."));
    if (file_exists("/dev/full")) {
        EXPECT_EXIT({ dup2(2, 1); Q_cp(dir.file("big").c_str(), "/dev/full"); }, ::testing::ExitedWithCode(1),
                    literal("Copy: target file '/dev/full' not writable: No space left on device."));
    }
}

// A failed write removes what it left behind, but never a device or a special
// file: the failing target of a write test is typically /dev/full.
TEST(Files, RemovePartialTouchesOnlyRegularFiles)
{
    TempDir dir;
    write_file(dir.file("partial"), "half");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    write_file(dir.file("target"), "kept");
    Q_remove_partial(dir.file("partial").c_str());
    Q_remove_partial(dir.file("fifo").c_str());
    Q_remove_partial(dir.file("link").c_str());
    Q_remove_partial(dir.file("missing").c_str());
    EXPECT_FALSE(file_exists(dir.file("partial")));
    EXPECT_TRUE(file_exists(dir.file("fifo")));
    EXPECT_EQ(read_file(dir.file("link")), "kept");

    if (file_exists("/dev/full")) {
        EXPECT_EXIT({ dup2(2, 1); Q_cp(dir.file("target").c_str(), "/dev/full"); }, ::testing::ExitedWithCode(1), "");
        struct stat st;
        ASSERT_EQ(stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

TEST(Files, PathsAndListing)
{
    struct Case {
        const char* path;
        const char* dir;
        const char* file;
    } cases[] = {{"a/b\\c", "a/b\\", "c"}, {"a\\b/c", "a\\b/", "c"}, {"c", ".", "c"}, {"/x", "/", "x"},
                 {"d/", "d/", ""}};
    for (const Case& c : cases) {
        char dir[64], file[64];
        Q_explode_path(c.path, dir, file);
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(file, c.file) << c.path;
    }
    char p[] = "a\\b/c";
    Q_convert_path_to_linux(p);
    EXPECT_STREQ(p, "a/b/c");
    Q_convert_path_to_windows(p);
    EXPECT_STREQ(p, "a\\b\\c");

    TempDir dir;
    for (const char* name : {"k_2mm.bin", "k_1mm.bin", "x.txt", "k_.bi"}) write_file(dir.file(name), "");
    char** files = nullptr;
    ASSERT_EQ(Q_ls(&files, dir.path().c_str(), "k_", ".bin"), 2);
    EXPECT_STREQ(files[0], "k_1mm.bin");
    EXPECT_STREQ(files[1], "k_2mm.bin");
    Q_free_vs_string(2, files);
    free(files);
    ASSERT_EQ(Q_ls(&files, dir.path().c_str(), "", ""), 6);  // "." and ".." too
    EXPECT_STREQ(files[0], ".");
    EXPECT_STREQ(files[1], "..");
    Q_free_vs_string(6, files);
    free(files);
    EXPECT_EQ(Q_ls(&files, (dir.path() + "/none").c_str(), "", ""), 0);
}

// The folder that holds a path is taken from its text: a last step "." or
// ".." names a folder above it, so its folder lies above that.
TEST(Files, TheFolderOfAPathIsTakenFromItsText)
{
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"a/b", "a"},      {"a/b/", "a"},       {"a", "."},           {"/a", "/"},        {"/", "/"},
        {"//", "/"},       {"/a/b/c", "/a/b"},  {".", "./.."},        {"..", "../.."},    {"", "./.."},
        {"a/.", "a/./.."}, {"a/..", "a/../.."}, {"./x", "."},         {"../x", ".."},     {"a//b", "a/"},
    };
    for (const auto& c : cases) EXPECT_EQ(Q_folder_of(c.path), c.folder) << "'" << c.path << "'";
}

// A folder is entered by the way it is named, as a shell's cd enters it: a
// relative name is joined to the working folder as reached (PWD where it
// names the working folder), ".." takes the step before it away rather than
// leading above a link's target, and PWD keeps the way; a name whose way
// cannot be entered is entered as it leads, with its resolved name. A name
// that is no folder, or a step that does not exist, enters nothing.
TEST(Files, AFolderIsEnteredByTheWayItIsNamed)
{
    TempDir dir;
    const std::string top = kzm_test::absolute_path(dir.path());
    for (const char* folder : {"data", "elsewhere", "elsewhere/kept", "elsewhere/sibling"})
        mkdir(dir.file(folder).c_str(), 0755);
    write_file(dir.file("data/file"), "");
    ASSERT_EQ(symlink("../elsewhere/kept", dir.file("data/analysis_m").c_str()), 0);
    const char* NO_PWD = nullptr;
    const struct {
        const char* name;
        std::string start;  // entered as it leads
        const char* pwd;    // PWD at the start (NO_PWD: none)
        std::string folder;
        std::string way, resolved;  // PWD and the working folder after it ("" refused)
    } cases[] = {
        {"a relative name through a link", top + "/data", "", "analysis_m", top + "/data/analysis_m",
         top + "/elsewhere/kept"},
        {"an absolute name", "/", "", top + "/data/analysis_m/.", top + "/data/analysis_m", top + "/elsewhere/kept"},
        {"up from the link's way", top + "/elsewhere/kept", "data/analysis_m", "..", top + "/data",
         top + "/data"},
        {"up and down again", top, "", "./data/../data/analysis_m/", top + "/data/analysis_m",
         top + "/elsewhere/kept"},
        {"from a PWD that names another folder", top + "/data", "elsewhere", "analysis_m",
         top + "/data/analysis_m", top + "/elsewhere/kept"},
        {"with no PWD", top + "/data", NO_PWD, "analysis_m", top + "/data/analysis_m", top + "/elsewhere/kept"},
        {"a way that cannot be entered", top + "/elsewhere/kept", "data/analysis_m", "../sibling",
         top + "/elsewhere/sibling", top + "/elsewhere/sibling"},
        {"a step that does not exist", top, "", "missing/../data", "", ""},
        {"a file", top, "", "data/file", "", ""},
    };
    char back[PATH_MAX];
    ASSERT_NE(getcwd(back, sizeof back), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv pwd("PWD", "");
        ASSERT_EQ(chdir(c.start.c_str()), 0);
        if (c.pwd == NO_PWD)
            unsetenv("PWD");
        else
            setenv("PWD", (top + (*c.pwd ? "/" : "") + c.pwd).c_str(), 1);
        const std::string way_before = Q_working_folder_as_reached();
        const int entered = Q_enter_folder(c.folder);
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        if (c.way.empty()) {
            EXPECT_EQ(entered, -1);
            EXPECT_EQ(here, kzm_test::absolute_path(c.start));
            EXPECT_EQ(Q_working_folder_as_reached(), way_before);
        } else {
            EXPECT_EQ(entered, 0);
            EXPECT_STREQ(getenv("PWD"), c.way.c_str());
            EXPECT_EQ(Q_working_folder_as_reached(), c.way);
            EXPECT_EQ(here, c.resolved);
        }
    }
    ASSERT_EQ(chdir(back), 0);
}

// A record of durable writes holds the files that the map writers completed
// while it was open and the files that the run noted itself: each is synced
// with every folder of its path (a folder made for it is an entry of the one
// above), and a file gone meanwhile is passed over. What was written before
// the record opened or after its sync is not in it. A file that cannot be
// synced is named.
class DurableWrites : public kzm_test::InTempFolder {};

TEST_F(DurableWrites, ARecordPutsItsFilesAndTheirFoldersOnTheDisk)
{
    TempDir logs;
    const ScopedEnv log("KZM_TEST_SYNC_LOG", logs.file("synced"));
    float values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    float* volume = values;
    nifti_1_header hdr = {};
    hdr.dim[0] = 3;
    hdr.dim[1] = hdr.dim[2] = hdr.dim[3] = 2;
    hdr.pixdim[1] = hdr.pixdim[2] = hdr.pixdim[3] = 1;
    Q_save_binary(values, 8, "before.bin");
    Q_written_open();
    mkdir("a", 0755);
    mkdir("a/b", 0755);
    Q_save_binary(values, 8, "a/b/raw.bin");
    Q_save_nifti(hdr, 0, 0, 1, 8, &volume, "a/map");
    write_file("a/report.txt", "report");
    Q_written_note("a/report.txt");
    write_file("gone.txt", "gone");
    Q_written_note("gone.txt");
    unlink("gone.txt");
    std::string failed;
    EXPECT_TRUE(Q_written_sync(&failed)) << failed;
    Q_save_binary(values, 8, "after.bin");
    EXPECT_TRUE(Q_written_sync());

    std::vector<std::string> synced;
    for (const std::string& line : kzm_test::lines_of(read_file(logs.file("synced"))))
        synced.push_back(line.substr(line.find(' ') + 1));
    std::sort(synced.begin(), synced.end());
    EXPECT_EQ(synced, (std::vector<std::string>{".", "a", "a/b", "a/b/raw.bin", "a/map.nii.gz", "a/report.txt"}));

    Q_written_open();
    Q_written_note("before.bin/x");
    EXPECT_FALSE(Q_written_sync(&failed));
    EXPECT_EQ(failed, "'before.bin/x' (Not a directory)");
}

TEST(Files, ProgramFolderComesFromTheRunningProgram)
{
    // Whatever argv[0] says and wherever the working folder is, the program
    // folder is the folder of the test executable itself.
    const std::string exe_dir = resolved(KZM_TEST_BIN_DIR);
    const std::string start = cwd();
    TempDir elsewhere;
    ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
    for (const char* argv0 : {"kzm_shell", "./kzm_engine", "/opt/suite/bin/linux/kzm_engine"}) {
        CaptureStdout cap;
        Q_init(argv0);
        EXPECT_EQ(cap.stop(), std::string("qinit entry v_argv0 ") + argv0 + "\nqinit exit qs_programdir " +
                                  exe_dir + "\n");
        EXPECT_EQ(get_qs_programdir(), exe_dir);
        EXPECT_EQ(cwd(), resolved(elsewhere.path()));
    }
    char root[Q_BUFFER];
    CaptureStdout cap;
    Q_getprogdir(root, "kzm_engine");
    const std::string expected_root = resolved(exe_dir + "/../..");
    EXPECT_EQ(root, expected_root);
    EXPECT_EQ(cap.stop(), "getprogdir entry argv kzm_engine\nqinit entry v_argv0 kzm_engine\n"
                          "qinit exit qs_programdir " + exe_dir + "\ngetprogdir exit pdir " + expected_root + "\n");
    EXPECT_EQ(cwd(), resolved(elsewhere.path()));
    ASSERT_EQ(chdir(start.c_str()), 0);
}

class Launcher : public ::testing::Test {
protected:
    TempDir dir;
    const std::string recorder = kzm_test::test_helper("argv_recorder");
    const std::string record = dir.file("record");
    ScopedEnv record_env{"KZM_RECORD", record};
};

TEST_F(Launcher, WordsArriveLiterallyAndRunNothing)
{
    const std::string touched = dir.file("X");
    const std::string inject = "$(touch " + touched + ")";
    const std::vector<std::string> words = {
        recorder, inject, "a b", "it's \"quoted\"", "; touch " + touched, "`touch " + touched + "`", "$HOME", "", "-x"};
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    EXPECT_EQ(Q_execute(1, argv.data()), 0);
    EXPECT_EQ(recorded_args(record), words);
    EXPECT_FALSE(file_exists(touched));
}

TEST_F(Launcher, ForegroundReturnsTheExitStatusAfterTheProgramEnded)
{
    for (int status : {0, 3, 255}) {
        ScopedEnv exit_env("KZM_EXIT", std::to_string(status));
        ScopedEnv delay_env("KZM_DELAY_MS", "200");
        unlink(record.c_str());
        EXPECT_EQ(Q_execute_l(1, recorder.c_str(), "one", static_cast<const char*>(nullptr)), status);
        EXPECT_TRUE(file_exists(record));  // it had ended
        EXPECT_EQ(recorded_args(record), (std::vector<std::string>{recorder, "one"}));
    }
    const char* missing[] = {"/no/such/program", nullptr};
    EXPECT_EQ(Q_execute(1, missing), -1);
    EXPECT_EQ(Q_execute(0, missing), -1);
    const char* on_path[] = {"kzm-no-such-program-on-path", nullptr};
    EXPECT_EQ(Q_execute(1, on_path), -1);
}

TEST_F(Launcher, StandardOutputIsFlushedBeforeTheStart)
{
    ScopedEnv say("KZM_SAY", "child\n");
    CaptureStdout cap;
    printf("parent ");
    Q_execute_l(1, recorder.c_str(), static_cast<const char*>(nullptr));
    printf("after\n");
    EXPECT_EQ(cap.stop(), "parent child\nafter\n");
}

TEST_F(Launcher, BackgroundReturnsAtOnceAndDetaches)
{
    // The program waits until the test lets it go on: the launcher returned
    // without waiting for it.
    const std::string go = dir.file("go");
    ScopedEnv wait_env("KZM_WAIT_FOR", go);
    EXPECT_EQ(Q_execute_l(0, recorder.c_str(), "bg", static_cast<const char*>(nullptr)), 0);
    EXPECT_FALSE(file_exists(record));
    write_file(go, "");
    ASSERT_TRUE(wait_for_file(record, 120));
    EXPECT_EQ(read_file(record), "argc=2\n" + recorder + "\nbg\nstdin=null\nstdout=null\n");
}

TEST_F(Launcher, BackgroundProgramSurvivesAClosedPipe)
{
    // A starter whose standard output is a pipe starts the program in the
    // background and ends; the pipe is closed; then the program writes a lot to
    // its standard output. It must not be killed by that.
    ScopedEnv delay_env("KZM_DELAY_MS", "300");
    ScopedEnv say("KZM_SAY", std::string(1000, 'y'));
    ScopedEnv times("KZM_SAY_TIMES", "200");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    const pid_t starter = fork();
    if (starter == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        const int rc = Q_execute_l(0, recorder.c_str(), static_cast<const char*>(nullptr));
        _exit(rc == 0 ? 0 : 1);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fds[0]);
    ASSERT_TRUE(wait_for_file(record, 120));
    EXPECT_NE(read_file(record).find("stdout=null"), std::string::npos);
}

namespace {

// Whether a process runs: one that ended and that nobody reaped yet (a
// zombie) does not.
bool runs(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < stat.size() &&
           std::string("ZX").find(stat[end_of_name + 2]) == std::string::npos;
}

// The program that a process started and waits for, once it runs; 0 when
// none comes within a deadline far beyond any load.
pid_t program_of(pid_t caller)
{
    const std::string children =
        "/proc/" + std::to_string(caller) + "/task/" + std::to_string(caller) + "/children";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const pid_t program = static_cast<pid_t>(atoi(read_file(children).c_str()))) return program;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// Whether a process ends within a deadline far beyond any load.
bool ends(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (runs(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !runs(pid);
}

}  // namespace

// A program waited for does its caller's work and ends with it: killed
// outright, the caller takes it along. A program started detached (a
// browser, a viewer) outlives it. Each program waits for a file that the
// test makes only once its caller is gone, so the program still runs when
// the caller is killed, however loaded the machine.
TEST_F(Launcher, AProgramWaitedForEndsWithItsCallerADetachedOneOutlivesIt)
{
    const std::string go = dir.file("go");
    ScopedEnv wait_env("KZM_WAIT_FOR", go);
    for (const char wait : {1, 0}) {
        SCOPED_TRACE(wait ? "waited for" : "detached");
        unlink(record.c_str());
        unlink(go.c_str());
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        fflush(stdout);
        const pid_t caller = fork();
        if (caller == 0) {
            close(started[0]);
            // A detached program is started (its own process made) once
            // the launcher returns.
            Q_execute_l(wait, recorder.c_str(), "one", static_cast<const char*>(nullptr));
            (void)!write(started[1], "s", 1);
            for (;;) pause();
        }
        close(started[1]);
        const pid_t program = wait ? program_of(caller) : 0;
        if (wait) {
            ASSERT_NE(program, 0);
        } else {
            char byte;
            ASSERT_EQ(read(started[0], &byte, 1), 1);
        }
        close(started[0]);
        ASSERT_EQ(kill(caller, SIGKILL), 0);
        ASSERT_EQ(waitpid(caller, nullptr, 0), caller);
        if (wait) {
            EXPECT_TRUE(ends(program)) << "the program runs on without its caller";
        }
        write_file(go, "");
        if (wait) {
            EXPECT_FALSE(file_exists(record));
        } else {
            EXPECT_TRUE(wait_for_file(record, 120));
        }
    }
}

// A program starts with SIGINT and SIGTERM unblocked, also when its caller
// holds them (as a program that speaks for a command does while it starts);
// a program that speaks for the caller's command starts with them held, so
// that no signal ends it before it can print its stop lines.
TEST_F(Launcher, AProgramStartsWithTheEndingSignalsUnblockedOneThatSpeaksWithThemHeld)
{
    sigset_t ending, before;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    for (const bool speaker : {false, true}) {
        SCOPED_TRACE(speaker ? "speaks for the command" : "a program");
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &ending, &before), 0);
        const char* argv[] = {"grep", "^SigBlk:", "/proc/self/status", nullptr};
        int ending_signal = 0;
        bool printed = true;
        CaptureStdout cap;
        const int status =
            speaker ? Q_execute_speaker(argv, &ending_signal, &printed) : Q_execute_wait(argv, &ending_signal);
        const std::string out = cap.stop();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ASSERT_EQ(status, 0);
        if (speaker) {
            EXPECT_FALSE(printed) << "no stop lines came";
        }
        ASSERT_EQ(out.rfind("SigBlk:", 0), 0u) << out;
        const unsigned long long blocked = strtoull(out.c_str() + 7, nullptr, 16);
        const unsigned long long held = speaker ? ~0ULL : 0;
        EXPECT_EQ(blocked & (1ULL << (SIGINT - 1)), held & (1ULL << (SIGINT - 1))) << out;
        EXPECT_EQ(blocked & (1ULL << (SIGTERM - 1)), held & (1ULL << (SIGTERM - 1))) << out;
    }
}

// The caller learns the signal that ended a program it waited for, and
// names it in one text.
TEST_F(Launcher, TheSignalThatEndedAProgramIsReported)
{
    const struct {
        const char* exit_status;
        const char* signal_number;
        int status, ending_signal;
    } cases[] = {
        {"0", nullptr, 0, 0},
        {"3", nullptr, 3, 0},
        {"0", "9", 128 + SIGKILL, SIGKILL},
        {"0", "10", 128 + SIGUSR1, SIGUSR1},
    };
    for (const auto& c : cases) {
        ScopedEnv exit_env("KZM_EXIT", c.exit_status);
        ScopedEnv signal_env("KZM_SIGNAL", c.signal_number ? c.signal_number : "");
        if (!c.signal_number) unsetenv("KZM_SIGNAL");
        const char* argv[] = {recorder.c_str(), nullptr};
        int ending_signal = -1;
        EXPECT_EQ(Q_execute_wait(argv, &ending_signal), c.status);
        EXPECT_EQ(ending_signal, c.ending_signal);
    }
    EXPECT_EQ(Q_ended_by_signal_text(recorder.c_str(), SIGKILL),
              "The program 'argv_recorder' was ended by signal SIGKILL");
    EXPECT_EQ(Q_ended_by_signal_text("mapmath", SIGSEGV), "The program 'mapmath' was ended by signal SIGSEGV");
}

TEST_F(Launcher, DirectStartEndsTheProgramOnFailure)
{
    EXPECT_EQ(Q_execute_r(recorder.c_str(), 2, "a", "b c"), 0);
    EXPECT_EQ(recorded_args(record), (std::vector<std::string>{recorder, "a", "b c"}));
    EXPECT_EXIT(
        {
            setenv("KZM_EXIT", "2", 1);
            Q_execute_r(recorder.c_str(), 0);
        },
        ::testing::ExitedWithCode(255), "exection failed. Aborting...");
    EXPECT_EXIT(Q_execute_r("/no/such/program", 0), ::testing::ExitedWithCode(255),
                "Failed to launch /no/such/program. Aborting...");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            setenv("KZM_SIGNAL", "9", 1);
            Q_execute_r(recorder.c_str(), 0);
        },
        ::testing::ExitedWithCode(1), "The program 'argv_recorder' was ended by signal SIGKILL");
    KZM_EXPECT_EXIT_HANDLER(Q_execute_r("/no/such/program", 0), -1);
}

TEST_F(Launcher, BrowserIsTheDesktopOpenerInTheBackground)
{
    // A stub opener first on PATH records the address it is given.
    const std::string bin = dir.path() + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(recorder.c_str(), (bin + "/xdg-open").c_str()), 0);
    const char* old_path = getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    const int rc = Q_open_browser_local("%s", "pp/pp 1.htm");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(wait_for_file(record, 120));
    EXPECT_EQ(recorded_args(record), (std::vector<std::string>{"xdg-open", "file://" + cwd() + "/pp/pp 1.htm"}));
}

// A replaced launcher receives every start, the browser's too, and its result
// is the caller's; nothing is started. nullptr restores the launcher.
TEST_F(Launcher, AReplacementReceivesEveryStart)
{
    static std::vector<std::vector<std::string>> started;
    started.clear();
    Q_set_launcher([](char wait, const char* const* argv) {
        std::vector<std::string> words{wait ? "wait" : "detached"};
        for (; *argv; ++argv) words.push_back(*argv);
        started.push_back(words);
        return 7;
    });
    EXPECT_EQ(Q_execute_l(1, recorder.c_str(), "one", static_cast<const char*>(nullptr)), 7);
    EXPECT_EQ(Q_open_browser("%s", "page.htm"), 7);
    Q_set_launcher(nullptr);
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"wait", recorder, "one"},
                                                              {"detached", "xdg-open", "page.htm"}}));
    EXPECT_FALSE(file_exists(record));
    EXPECT_EQ(Q_execute_l(1, recorder.c_str(), "two", static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(recorded_args(record), (std::vector<std::string>{recorder, "two"}));
}
