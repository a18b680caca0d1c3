// Per-user settings file and install root.
#include "libkzm.h"
#include "Q_status.h"
#include "testkit.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using kzm_test::CaptureStdout;
using kzm_test::TempDir;

namespace {

// Overwrites one of the library's global setting buffers; strcpy writes without a bound, so each
// text given here must fit the buffer that the getter returns.
void set_buffer(char* p_buffer, const char* s_text)
{
    strcpy(p_buffer, s_text);
}

// One settings-file case: the text written to kzm.conf, and the working folder, viewer and viewer
// executable expected after loading it.
struct ReadCase {
    const char* name;
    const char* file;  // nullptr: no file
    const char* user_dir;
    const char* viewer;
    const char* viewer_exe;
};

// Before each case the working folder and the viewer executable hold "old-dir"
// and "old-exe", which a file without their keys keeps.
const ReadCase READ_CASES[] = {
    {"viewer only", "brain viewer = fslview\n", "old-dir", "fslview", "old-exe"},
    {"no blanks", "brain viewer=fslview\n", "old-dir", "fslview", "old-exe"},
    {"empty value skipped", "brain viewer =\n", "old-dir", "mricron", "old-exe"},
    {"empty key skipped", "= fslview\n", "old-dir", "mricron", "old-exe"},
    {"no equals skipped", "brain viewer fslview\n", "old-dir", "mricron", "old-exe"},
    {"all three keys",
     "working directory = /data/meta\nbrain viewer = fslview\nbrain viewer executable = /usr/bin/fslview\n\n",
     "/data/meta", "fslview", "/usr/bin/fslview"},
    {"value holding equals", "working directory = /data/a=b=c\n", "/data/a=b=c", "mricron", "old-exe"},
    {"unknown and differently cased keys", "colour = blue\nBrain viewer = fslview\n", "old-dir",
     "mricron", "old-exe"},
    {"later line wins", "brain viewer = fslview\nbrain viewer = other\n", "old-dir", "other",
     "old-exe"},
    {"blanks trimmed and runs made one", "  brain \t viewer   =   my   viewer  \n", "old-dir",
     "my viewer", "old-exe"},
    {"last line without newline", "brain viewer executable = /opt/v", "old-dir", "mricron", "/opt/v"},
    {"carriage returns", "brain viewer = fslview\r\nworking directory = /d\r\n", "/d", "fslview",
     "old-exe"},
    {"missing file", nullptr, "old-dir", "mricron", "old-exe"},
};

// Each case gets a fresh folder and resets all three buffers, so no case depends on what an
// earlier one loaded. The viewer is reset to "old-viewer", yet a file without its key expects
// "mricron", even when the file is missing: loading gives the viewer that default, while the other
// two keep their old values.
TEST(Settings, ReadsKeysAndKeepsAbsentOnes)
{
    for (const ReadCase& c : READ_CASES) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("kzm.conf");
        if (c.file) kzm_test::write_file(path, c.file);
        set_buffer(get_kzm_s_user_dir(), "old-dir");
        set_buffer(get_kzm_s_brain_viewer(), "old-viewer");
        set_buffer(get_kzm_s_brain_viewer_exe(), "old-exe");
        // Loading must print nothing and return 0 in every case, including a missing file and
        // skipped lines.
        CaptureStdout cap;
        EXPECT_EQ(kzm_load_kzm_ini(path.c_str()), 0);
        EXPECT_EQ(cap.stop(), "");
        EXPECT_STREQ(get_kzm_s_user_dir(), c.user_dir);
        EXPECT_STREQ(get_kzm_s_brain_viewer(), c.viewer);
        EXPECT_STREQ(get_kzm_s_brain_viewer_exe(), c.viewer_exe);
    }
}

TEST(Settings, SavesFourLinesAndReadsThemBack)
{
    TempDir dir;
    const std::string path = dir.file("kzm.conf");
    // The '=' inside the value checks that the reader splits a line only at its first '='.
    set_buffer(get_kzm_s_user_dir(), "/data/x=y");
    set_buffer(get_kzm_s_brain_viewer(), "fslview");
    set_buffer(get_kzm_s_brain_viewer_exe(), "");
    EXPECT_EQ(kzm_save_kzm_ini(path.c_str()), 0);
    EXPECT_EQ(kzm_test::read_file(path),
              "working directory = /data/x=y\nbrain viewer = fslview\nbrain viewer executable = \n\n");

    // The viewer buffer is left as it is, so only the folder and the executable show whether
    // reading back overwrote them.
    set_buffer(get_kzm_s_user_dir(), "changed");
    set_buffer(get_kzm_s_brain_viewer_exe(), "changed");
    kzm_load_kzm_ini(path.c_str());
    EXPECT_STREQ(get_kzm_s_user_dir(), "/data/x=y");
    EXPECT_STREQ(get_kzm_s_brain_viewer(), "fslview");
    // An empty value is skipped on reading, so the executable keeps its value.
    EXPECT_STREQ(get_kzm_s_brain_viewer_exe(), "changed");
}

// A file that names only the viewer, loaded over an empty folder and executable, saves those two
// as lines with empty values rather than dropping them.
TEST(Settings, ViewerOnlyFileSavesEmptyWorkingFolder)
{
    TempDir dir;
    const std::string path = dir.file("kzm.conf");
    kzm_test::write_file(path, "brain viewer = fslview\n");
    set_buffer(get_kzm_s_user_dir(), "");
    set_buffer(get_kzm_s_brain_viewer_exe(), "");
    kzm_load_kzm_ini(path.c_str());
    kzm_save_kzm_ini(path.c_str());
    EXPECT_EQ(kzm_test::read_file(path),
              "working directory = \nbrain viewer = fslview\nbrain viewer executable = \n\n");
}

// A file whose folder does not exist cannot be opened for writing, which must end the process with
// code 1. dup2 sends standard output to standard error, which EXPECT_EXIT matches, so the message
// is seen even if the library prints it on standard output.
TEST(Settings, UnwritableFileIsFatal)
{
    TempDir dir;
    const std::string path = dir.file("missing-folder/kzm.conf");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm_save_kzm_ini(path.c_str());
        },
        ::testing::ExitedWithCode(1), "File '.*missing-folder/kzm.conf' not writable");
}

// Both calls must return the same pointer, so the root is built once and kept. The last 7
// characters of its text must be "/../../".
TEST(InstallRoot, ComputedOnceAsTwoFoldersAboveTheProgram)
{
    char* first = get_kzm_s_dir();
    const std::string text = first;
    EXPECT_EQ(get_kzm_s_dir(), first);
    EXPECT_EQ(text.substr(text.size() - 7), "/../../");
}

// Copies a helper program to bin/linux/kzm_engine inside a temporary folder. It then runs the copy
// from that folder through a relative path, and reads the root it prints after "ROOT=".
TEST(InstallRoot, OfACopiedProgramUnderBinLinux)
{
    TempDir dir;
    const std::string bin = dir.file("bin/linux");
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    const std::string copy = bin + "/kzm_engine";
    kzm_test::write_file(copy, kzm_test::read_file(kzm_test::test_helper("install_root_probe")));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);

    // Started through a relative path: the root comes from the program's own file.
    const kzm_test::RunResult run = kzm_test::run_program({"bin/linux/kzm_engine"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const size_t pos = run.out.find("ROOT=");
    ASSERT_NE(pos, std::string::npos) << run.out;
    // Takes the text after "ROOT=" (5 characters) up to the end of that line.
    const std::string root = run.out.substr(pos + 5, run.out.find('\n', pos) - pos - 5);
    char real_dir[PATH_MAX];
    // realpath resolves links in the temporary folder's path, because the root the program prints
    // is built from its resolved file path.
    ASSERT_NE(realpath(dir.path().c_str(), real_dir), nullptr);
    EXPECT_EQ(root, std::string(real_dir) + "/bin/linux/../../");
}

}  // namespace
