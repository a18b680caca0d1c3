/*
 * Exercises the file helpers against real files in a temporary folder per test: the plain and gzip
 * openers and their dying variants, the existence and writability probes, folder creation, chmod,
 * move, remove and copy, path splitting, listing and the program-folder lookup. The dying variants
 * run inside EXPECT_EXIT children that first call dup2(2, 1), so whatever the helper prints on
 * standard output reaches standard error, where the exit matcher reads it. Tests touching
 * /dev/full or /dev/shm check that those exist first and skip that part otherwise, and nothing is
 * shared between tests except those fixed device paths.
 */
#include "Q_files.h"
#include "Q_launch.h"
#include "Q_outputs.h"
#include "Q_status.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using kzm_test::CaptureStdout;
using kzm_test::TempDir;
using kzm_test::file_exists;
using kzm_test::read_file;
using kzm_test::write_file;
using kzm_test::literal_pattern;
using kzm_test::working_folder;

namespace {

// Canonical absolute form of a path via realpath with a null buffer, which makes realpath allocate
// the result, hence the free; a path that cannot be resolved yields an empty string, so a later
// comparison fails instead of crashing.
std::string resolved(const std::string& path)
{
    char* r = realpath(path.c_str(), nullptr);
    std::string s = r ? r : "";
    free(r);
    return s;
}

}  // namespace

// The non-dying openers return null for a missing file or folder; the dying ones compose so that
// "one" written, then "two" appended, reads back with "one" as the first line.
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
    // Closing the run-length encoded gzip writer must report 0 before the file is read back.
    ASSERT_EQ(Q_closew_gz(gw, true), 0);
    // The same gzip reader opens the compressed file and the plain one; zlib's gzread passes data
    // that is not gzip through unchanged, so each read must give one of the two known contents.
    for (const char* name : {"m.gz", "a.txt"}) {
        gzFile gr = Q_openr_gz_or_die("%s/%s", dir.path().c_str(), name);
        char buf[16] = {};
        EXPECT_GT(gzread(gr, buf, sizeof buf - 1), 0);
        EXPECT_TRUE(strcmp(buf, "zipped") == 0 || strcmp(buf, "one\ntwo\n") == 0) << buf;
        gzclose(gr);
    }
}

// Every dying opener exits with code 1 and names the quoted path; output openers add that the
// parent folder does not exist, rather than a bare system error.
TEST(Files, OpenOrDieMessages)
{
    TempDir dir;
    const std::string bad = dir.path() + "/no/such";
    const std::string quoted = "'" + bad + "'";
    // An output whose folder is missing says so.
    const std::string missing = ": its folder '" + dir.path() + "/no' does not exist";
    // The three plain dying openers share one variadic format signature, so one table drives them
    // with only the expected message ending differing.
    struct Case {
        FILE* (*open)(const char*, ...);
        std::string ending;
    } cases[] = {{Q_openr_or_die, " not found."}, {Q_openw_or_die, " not writable" + missing + "."},
                 {Q_opena_or_die, " not writable" + missing + "."}};
    for (const Case& c : cases)
        EXPECT_EXIT({ dup2(2, 1); c.open("%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                    literal_pattern("WARNING: File " + quoted + c.ending));
    EXPECT_EXIT({ dup2(2, 1); Q_openr_gz_or_die("%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                literal_pattern("Compressed file " + quoted + " not found."));
    EXPECT_EXIT({ dup2(2, 1); Q_openw_gz_or_die('R', "%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                literal_pattern("Compressed file " + quoted + " not writable" + missing + "."));
    // A folder that exists, as a file, is no missing one: the error is named.
    write_file(dir.file("plain"), "x");
    // When a path component is a regular file, the message carries the system error text instead
    // of the missing-folder wording.
    EXPECT_EXIT({ dup2(2, 1); Q_openw_or_die("%s/x", dir.file("plain").c_str()); }, ::testing::ExitedWithCode(1),
                literal_pattern("WARNING: File '" + dir.file("plain") + "/x' not writable: Not a directory."));
    EXPECT_EXIT({ dup2(2, 1); Q_chdir_or_die("%s", bad.c_str()); }, ::testing::ExitedWithCode(1),
                literal_pattern("Folder " + quoted + " not found."));
    // A path longer than the working buffer is refused, never cut.
    const std::string long_name(Q_BUFFER + 5, 'x');
    // Q_BUFFER + 5 characters overflow the working buffer; even the non-dying Q_openr exits with
    // code 1 rather than opening a truncated path.
    EXPECT_EXIT({ dup2(2, 1); Q_openr("%s", long_name.c_str()); }, ::testing::ExitedWithCode(1), "Text too long");
}

// Q_file_exists_2 joins a folder ending in a slash with a name; Q_dir_exists is false for a
// regular file; Q_file_is_writable says yes for a new name in an existing folder without creating
// it and without emptying an existing file.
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

// Standard output is captured throughout so the final check proves that none of these calls, the
// failing ones included, prints anything; Q_mkdir creates mode 0755, Q_mv returns -1 for a missing
// source, and a second Q_rm returns nonzero.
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

// Runs only when /dev/shm and /tmp report different devices, so that the move must cross a
// file-system boundary; the target name carries the process id so concurrent runs do not collide,
// and it is unlinked afterwards.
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
    // A symlink to /dev/full as target makes the copy half of the move fail: the result must be
    // -1, the source must keep its data, and lstat must still find the link itself.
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

// The empty source checks that a zero-length copy still creates the target; the large one is two
// 262144-byte blocks plus 17 bytes, with each byte set from i * 31, so a lost, repeated or shifted
// block changes the content.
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
                literal_pattern("Copy: source file '" + missing + "' not found."));
    EXPECT_EXIT({ dup2(2, 1); Q_cp(dir.file("big").c_str(), "%s/no/x", dir.path().c_str()); },
                ::testing::ExitedWithCode(1),
                literal_pattern("Copy: target file '" + dir.path() + "/no/x' not writable: its folder '" + dir.path() +
                        "/no' does not exist."));
    // Writing to /dev/full fails on the write itself, so the message ends in the ENOSPC system
    // text rather than a folder problem.
    if (file_exists("/dev/full")) {
        EXPECT_EXIT({ dup2(2, 1); Q_cp(dir.file("big").c_str(), "/dev/full"); }, ::testing::ExitedWithCode(1),
                    literal_pattern("Copy: target file '/dev/full' not writable: No space left on device."));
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
    // Only the regular file is removed; the FIFO, the symlink (whose target still reads "kept")
    // and the missing path are left as they are, and none of these calls fails.
    Q_remove_partial(dir.file("partial").c_str());
    Q_remove_partial(dir.file("fifo").c_str());
    Q_remove_partial(dir.file("link").c_str());
    Q_remove_partial(dir.file("missing").c_str());
    EXPECT_FALSE(file_exists(dir.file("partial")));
    EXPECT_TRUE(file_exists(dir.file("fifo")));
    EXPECT_EQ(read_file(dir.file("link")), "kept");

    // After a copy onto /dev/full dies, /dev/full must still be a character device, proving the
    // cleanup of the partial target left the device alone.
    if (file_exists("/dev/full")) {
        EXPECT_EXIT({ dup2(2, 1); Q_cp(dir.file("target").c_str(), "/dev/full"); }, ::testing::ExitedWithCode(1), "");
        struct stat st;
        ASSERT_EQ(stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

// Q_explode_path splits at the last separator of either kind and keeps it with the folder part; a
// bare name gets "." as folder, and a trailing separator leaves an empty file part.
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
    // Both conversions rewrite the buffer in place, so one array serves for the round trip.
    char p[] = "a\\b/c";
    Q_convert_path_to_linux(p);
    EXPECT_STREQ(p, "a/b/c");
    Q_convert_path_to_windows(p);
    EXPECT_STREQ(p, "a\\b\\c");

    // Q_ls keeps names starting with the prefix and ending with the suffix, so "x.txt" and "k_.bi"
    // drop out, and returns them sorted with their count; the caller frees each string with
    // Q_free_vs_string and then the array itself, and a missing folder gives 0.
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

// Q_init prints entry and exit trace lines and takes the program folder from the running
// executable whatever argv[0] says; it must not change the working folder, which is restored at
// the end.
TEST(Files, ProgramFolderComesFromTheRunningProgram)
{
    // Whatever argv[0] says and wherever the working folder is, the program
    // folder is the folder of the test executable itself.
    const std::string exe_dir = resolved(KZM_TEST_BIN_DIR);
    const std::string start = working_folder();
    TempDir elsewhere;
    ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
    for (const char* argv0 : {"kzm_shell", "./kzm_engine", "/opt/suite/bin/linux/kzm_engine"}) {
        CaptureStdout cap;
        Q_init(argv0);
        EXPECT_EQ(cap.stop(), std::string("qinit entry v_argv0 ") + argv0 + "\nqinit exit qs_programdir " +
                                  exe_dir + "\n");
        EXPECT_EQ(get_qs_programdir(), exe_dir);
        EXPECT_EQ(working_folder(), resolved(elsewhere.path()));
    }
    char root[Q_BUFFER];
    CaptureStdout cap;
    Q_getprogdir(root, "kzm_engine");
    // Q_getprogdir reports the folder two levels above the executable's, resolved, and calls
    // Q_init itself, as the nested trace lines show.
    const std::string expected_root = resolved(exe_dir + "/../..");
    EXPECT_EQ(root, expected_root);
    EXPECT_EQ(cap.stop(), "getprogdir entry argv kzm_engine\nqinit entry v_argv0 kzm_engine\n"
                          "qinit exit qs_programdir " + exe_dir + "\ngetprogdir exit pdir " + expected_root + "\n");
    EXPECT_EQ(working_folder(), resolved(elsewhere.path()));
    ASSERT_EQ(chdir(start.c_str()), 0);
}
