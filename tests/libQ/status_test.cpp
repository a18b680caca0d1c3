/*
 * Tests the status and console layer. Status lines are a kind letter plus text. Fatal endings
 * through Q_error and Q_exit take three forms: a plain warning block, the status-line form, and a
 * call into an installed exit handler. The tests also cover the timestamped console printers,
 * argument reading and string buffers. For the interactive prompts, standard input is redirected
 * to a temporary file and standard output is captured. Death tests copy stdout onto stderr,
 * because that is where gtest matches their output.
 */
#include "Q_status.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

using kzm_test::CaptureStdout;

TEST(StatusLines, KindLetterAndNewline)
{
    CaptureStdout cap;
    // A bare kind letter still gets its own newline, and text follows its letter directly.
    kzm1_print('o');
    kzm1_print_text('a', "Creating mask from coordinate [%i,%i,%i]", 1, -2, 3);
    EXPECT_EQ(cap.stop(), "o\naCreating mask from coordinate [1,-2,3]\n");
}

TEST(FatalError, PrintsWarningBlockAndExitsWithOne)
{
    // The block goes to standard output; the child sends it to standard error
    // so that the death test can match it, and nothing after Q_error runs.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_error("File '%s' not found", "a.nii");
            printf("after\n");
        },
        ::testing::ExitedWithCode(1),
        "^\n\nWARNING: File 'a\\.nii' not found\\.\nThe program will close as this problem "
        "could cause fatal errors\\.\n$");
}

// Where standard output is the status-line protocol, a fatal error and an
// exit with a status other than 0 end the command as every other stop does.
TEST(FatalError, EndsTheCommandWithStatusLinesWhereTheOutputIsTheProtocol)
{
    // In status-line mode the message becomes a 'w' line without the added full stop, followed by
    // a closing 'c' line.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_set_fatal_status_lines(true);
            Q_error("File '%s' not found", "a.nii");
        },
        ::testing::ExitedWithCode(1), "^wFile 'a\\.nii' not found\nc\n$");
    // A nonzero Q_exit produces a 'w' line naming the status; the process still exits with that
    // status.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_set_fatal_status_lines(true);
            Q_exit(3);
        },
        ::testing::ExitedWithCode(3), "^wThe command stopped with exit status 3\nc\n$");
}

namespace {

// Standard input of this process reads `text` from now on.
void feed_stdin(const kzm_test::TempDir& dir, const std::string& text)
{
    kzm_test::write_file(dir.file("stdin"), text);
    // freopen replaces the stdin stream in place, so later prompt reads see the file; ASSERT works
    // here because the function returns void.
    ASSERT_TRUE(freopen(dir.file("stdin").c_str(), "r", stdin));
}

}  // namespace

// An installed exit handler receives the status and message of Q_error and
// Q_exit instead of the process ending; without one they end it.
TEST(FatalError, GoesToTheExitHandlerWhenOneIsInstalled)
{
    struct Ended {
        int status;
        std::string message;
    };
    // The handler throws, so control comes back to the test instead of the process ending.
    Q_set_exit_handler([](int status, const char* message) { throw Ended{status, message}; });
    const struct {
        void (*end)();
        int status;
        const char* message;
    } cases[] = {
        {[] { Q_error("File '%s' not found", "a.nii"); }, 1, "File 'a.nii' not found"},
        {[] { Q_exit(3); }, 3, ""},
    };
    for (const auto& c : cases) {
        try {
            c.end();
            // Reached only if the ending call returned.
            ADD_FAILURE() << "returned";
        } catch (const Ended& e) {
            EXPECT_EQ(e.status, c.status);
            // The handler gets the message without the full stop that the printed block adds, and
            // an empty message from Q_exit.
            EXPECT_EQ(e.message, c.message);
        }
    }
    // Clearing the handler restores process exit, which the death test below confirms.
    Q_set_exit_handler(nullptr);
    EXPECT_EXIT(Q_exit(3), ::testing::ExitedWithCode(3), "");
}

TEST(ConsoleForms, ActionOkAndTheOtherPrinters)
{
    CaptureStdout cap;
    Q_print_action(1, "Loading %s", "map");
    Q_print_ok(1);
    Q_print_done(0);
    Q_print_cancelled(0);
    Q_print_warning(0, "%i maps", 2);
    Q_print("tag", 0, "%s|", "as is");
    Q_print_line(0);
    const std::string out = cap.stop();
    // Each timed line starts HH:MM:SS; OK continues the action line, DONE and CANCELLED are
    // followed by a blank line, the tag of Q_print is not printed, and the rule is + then 77
    // dashes then +.
    EXPECT_TRUE(::testing::internal::RE::FullMatch(
        out,
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] - Loading map\\.\\.\\. OK  \n"
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] - DONE\n\n"
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] - CANCELLED\n\n"
        "WARNING: 2 maps\nas is\\|\\+-{77}\\+\n"))
        << out;
}

TEST(ConsoleForms, ReadArgValue)
{
    char a0[] = "prog", a1[] = "-o";
    char* argv[] = {a0, a1, nullptr};
    int index = 0;
    // Each call advances index and returns the argument at the new position.
    EXPECT_STREQ(Q_read_arg_value(2, argv, &index), "-o");
    EXPECT_EQ(index, 1);
    EXPECT_EQ(Q_read_arg_value(2, argv, &index), nullptr);  // the test's usage hook returns
    EXPECT_EQ(index, 2);
}

TEST(ConsoleForms, Buffers)
{
    set_qs_atlaspath("/atlas/path");
    EXPECT_STREQ(get_qs_atlaspath(), "/atlas/path");
    // The help topic and URL read as empty when never set.
    EXPECT_STREQ(get_qs_helptopic(), "");
    EXPECT_STREQ(get_qs_helpurl(), "");
}

TEST(Prompts, BooleanAndNumber)
{
    kzm_test::TempDir dir;
    struct Bool {
        const char* answer;
        char ini, result;
    } bools[] = {{"y\n", 0, 1}, {"No\n", 1, 0}, {"\n", 1, 1}, {"x\n", 0, 0}, {"", 1, 1}};
    for (const Bool& b : bools) {
        feed_stdin(dir, b.answer);
        CaptureStdout cap;
        EXPECT_EQ(Q_input_get_boolean(b.ini), b.result) << b.answer;
        EXPECT_EQ(cap.stop(), b.ini ? "Enter 'y' or 'n': [y] " : "Enter 'y' or 'n': [n] ");
    }

    struct Num {
        const char* answer;
        int exp;
        char cancel;
        float result;
        const char* prompts;
    } nums[] = {
        {"9\n3.25\n", -3, 1, 3.25f,
         "Enter a number between 1.000 and 5.000 (0 to cancel): [2.500] "
         "Enter a number between 1.000 and 5.000 (0 to cancel): [2.500] "},
        {"0\n", 0, 1, 0.0f, "Enter a number between 1 and 5 (0 to cancel): [2] "},
        {"0\n\n", -1, 0, 2.5f, "Enter a number between 1.0 and 5.0: [2.5] Enter a number between 1.0 and 5.0: [2.5] "},
        {"4\n", 1, 0, 4.0f, ""},  // no prompt, the answer is still read
    };
    for (const Num& n : nums) {
        feed_stdin(dir, n.answer);
        CaptureStdout cap;
        EXPECT_EQ(Q_input_get_num(2.5f, 1, 5, n.exp, n.cancel), n.result) << n.answer;
        EXPECT_EQ(cap.stop(), n.prompts);
    }
}

TEST(Prompts, OptionsFilesAndVoxels)
{
    kzm_test::TempDir dir;
    kzm_test::write_file(dir.file("a.nii"), "");
    // 7 is out of range for options 1 to 2, so the prompt repeats before 2 is taken.
    feed_stdin(dir, "7\n2\n");
    {
        CaptureStdout cap;
        EXPECT_EQ(Q_input_opt("Pick", 1, 2, "first", "second"), 2);
        EXPECT_EQ(cap.stop(), "Pick\n  1 - first\n  2 - second\n  0 - Cancel / Quit\nChoose one option\n"
                              "Enter a number between 1 and 2 (0 to cancel): [1] "
                              "Enter a number between 1 and 2 (0 to cancel): [1] \n");
    }
    // A missing file is asked again; after the first file the prompt offers another, the same file
    // is taken a second time, and the empty line stops the list with a count of 2.
    feed_stdin(dir, dir.file("none") + "\n" + dir.file("a.nii") + "\n" + dir.file("a.nii") + "\n\n");
    {
        char ext[] = ".nii";
        char* exts[] = {ext};
        char* files[4];
        CaptureStdout cap;
        EXPECT_EQ(Q_input_file(files, "Maps", 'm', 1, exts), 2);
        EXPECT_EQ(cap.stop(), "Maps\n"
                              "Enter a file (.nii) (type nothing to cancel): "
                              "Enter a file (.nii) (type nothing to cancel): "
                              "If you wish, enter another file (.nii) (type nothing to stop): "
                              "If you wish, enter another file (.nii) (type nothing to stop): ");
        EXPECT_EQ(files[0], dir.file("a.nii"));
        // The two returned strings are freed with the count that Q_input_file reported.
        Q_free_vs_string(2, files);
    }
    // An empty answer keeps a coordinate's default; 200 is not taken, so y ends as -50 and z keeps
    // 30.
    feed_stdin(dir, "\n200\n-50\n\n");
    {
        CaptureStdout cap;
        const voxel v = Q_input_get_voxel(voxel{10, 20, 30});
        cap.stop();
        EXPECT_EQ(v.x, 10);
        EXPECT_EQ(v.y, -50);
        EXPECT_EQ(v.z, 30);
    }
}

TEST(Prompts, InputItemsAndCancel)
{
    kzm_test::TempDir dir;
    std::vector<input> items(5);
    Q_input_item_boolean(items.data(), 0, "flag", 0);
    Q_input_item_num(items.data(), 1, "", 0, 10, -1, 5);
    Q_input_item_str(items.data(), 2, "name", "def");
    Q_input_item_temp_opt(items.data(), 3, "kind", 1, 2, "a", "b");
    Q_input_item_voxel(items.data(), 4, "at", voxel{1, 2, 3});
    // The answers are consumed in item order; the name is trimmed and its inner spaces collapsed,
    // and the voxel takes two empty lines and then 4 for z.
    feed_stdin(dir, "y\n7.5\n  my  name \n2\n\n\n4\n");
    {
        CaptureStdout cap;
        // A completed form returns 1.
        EXPECT_EQ(Q_input("Settings", 5, items.data()), 1);
        const std::string out = cap.stop();
        EXPECT_EQ(out.rfind("Settings\nNow enter the following: [flag]\n", 0), 0u) << out;
        EXPECT_EQ(out.find("[]"), std::string::npos);  // no line for an unnamed item
    }
    EXPECT_EQ(items[0].user, 1);
    EXPECT_EQ(items[1].user, 7.5f);
    EXPECT_STREQ(items[2].s_user, "my name");
    EXPECT_EQ(items[3].user, 2);
    EXPECT_EQ(items[3].vs_opt, nullptr);  // the item's own list is freed
    EXPECT_EQ(items[4].user_v.x, 1);
    EXPECT_EQ(items[4].user_v.z, 4);

    Q_input_item_temp_opt(items.data(), 0, "kind", 1, 2, "a", "b");
    Q_input_item_num(items.data(), 1, "n", 0, 10, 0, 5);
    // A 0 at the option item cancels the whole form, which returns 0; the temporary option list is
    // freed even then.
    feed_stdin(dir, "0\n");
    CaptureStdout cap;
    EXPECT_EQ(Q_input("Again", 2, items.data()), 0);
    EXPECT_EQ(items[0].vs_opt, nullptr);
}
