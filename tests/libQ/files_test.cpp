#include "Q_files.h"
#include "Q_nifti.h"
#include "Q_rawmap.h"
#include "Q_signals.h"
#include "Q_outset.h"
#include "Q_report.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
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

// Opening an output removes the temporaries of that file left by processes
// that no longer run, and nothing else: not those of a running process, of
// another file, or names that are no temporary of this form.
TEST(Files, AnOutputRemovesTheStaleTemporariesOfItsFile)
{
    TempDir dir;
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string dead = std::to_string(ended);
    const std::vector<std::string> kept = {"other.txt." + dead + ".0.tmp", "out.txt.1.0.tmp",
                                           "out.txt.abc.0.tmp", "out.txt." + dead + ".tmp",
                                           "out.txt." + dead + ".0.tmp.old"};
    for (const std::string& name : kept) write_file(dir.file(name), "x");
    for (const char* n : {".0.tmp", ".12.tmp"}) write_file(dir.file("out.txt." + dead + n), "stale");
    FILE* f = Q_openw_or_die("%s", dir.file("out.txt").c_str());
    fputs("new", f);
    ASSERT_EQ(fclose(f), 0);
    std::vector<std::string> expected = kept;
    expected.push_back("out.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kzm_test::list_folder(dir.path()), expected);
    EXPECT_EQ(read_file(dir.file("out.txt")), "new");
}

TEST(Files, OpenOrDieMessages)
{
    TempDir dir;
    const std::string bad = dir.path() + "/no/such";
    const std::string quoted = "'" + bad + "'";
    struct Case {
        FILE* (*open)(const char*, ...);
        const char* ending;
    } cases[] = {{Q_openr_or_die, " not found."}, {Q_openw_or_die, " not writable."}, {Q_opena_or_die, " not writable."}};
    for (const Case& c : cases)
        EXPECT_EXIT({ dup2(2, 1); c.open("%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                    literal("WARNING: File " + quoted + c.ending));
    EXPECT_EXIT({ dup2(2, 1); Q_openr_gz_or_die("%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                literal("Compressed file " + quoted + " not found."));
    EXPECT_EXIT({ dup2(2, 1); Q_openw_gz_or_die('R', "%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                literal("Compressed file " + quoted + " not writable."));
    EXPECT_EXIT({ dup2(2, 1); Q_chdir_or_die("%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                literal("Folder " + quoted + " not found."));
    // A path longer than the working buffer is refused, never cut.
    const std::string long_name(Q_BUFFER + 5, 'x');
    EXPECT_EXIT({ dup2(2, 1); Q_openr("%s", long_name.c_str()); }, ::testing::ExitedWithCode(1), "Text too long");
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
                ::testing::ExitedWithCode(1), literal("Copy: target file '" + dir.path() + "/no/x' not writable."));
    if (file_exists("/dev/full")) {
        EXPECT_EXIT({ dup2(2, 1); Q_cp(dir.file("big").c_str(), "/dev/full"); }, ::testing::ExitedWithCode(1),
                    literal("Copy: target file '/dev/full' not writable."));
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
    ScopedEnv delay_env("KZM_DELAY_MS", "1500");
    EXPECT_EQ(Q_execute_l(0, recorder.c_str(), "bg", static_cast<const char*>(nullptr)), 0);
    EXPECT_FALSE(file_exists(record));  // still sleeping
    ASSERT_TRUE(wait_for_file(record, 20));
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
    ASSERT_TRUE(wait_for_file(record, 20));
    EXPECT_NE(read_file(record).find("stdout=null"), std::string::npos);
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
    ASSERT_TRUE(wait_for_file(record, 20));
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
