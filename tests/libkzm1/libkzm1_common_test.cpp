/*
 * Tests the libkzm1 common routines. It covers which rows of a loaded study table are included for
 * given moderators and a filter, the design matrix built from those rows with its centring and
 * scaling, and two contrast forms. It also covers thresholds read from null distributions added to
 * the analysis state, launching mapmath with literal arguments, writable-folder checks, and
 * removing log temporaries of ended processes. Calls that end the process are checked with
 * EXPECT_EXIT in a child whose stdout is sent to stderr. The mapmath tests point the program
 * folder at a temporary folder holding a recording helper, and restore it afterwards.
 */
#include "libkzm1_common.h"

#include "Q_matrix.h"
#include "Q_status.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using kzm_test::CaptureStdout;
using kzm_test::TempDir;
using kzm_test::write_file;

namespace {

// Five studies; the filter column holds the forms a user may write.
const char* const TABLE_TEXT =
    "study n1 n2 age dose grp filt\n"
    "s1 10 10 30 1 1 1\n"
    "s2 12 NA 40 2 1 0.0\n"
    "s3 15 15 NA 3 1 -1\n"
    "s4 20 0 50 NA 1 NA\n"
    "s5 11 11 60 5 1 2e0\n";

class StudyTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table is written and loaded into the library's global state before each test, with
        // the loader's messages captured and dropped.
        write_file(dir_.file("kzm_table.txt"), TABLE_TEXT);
        kzm_test::CaptureStdout quiet;
        kzmtable_load(dir_.file("kzm_table.txt").c_str());
    }
    TempDir dir_;
};

std::vector<int> included(const char* v1, const char* v2, const char* v3, const char* v4,
                          const char* filter)
{
    // Room for 16 indices, pre-filled with -1, then cut to the count returned.
    std::vector<int> out(16, -1);
    int n = kzm1_get_included(out.data(), v1, v2, v3, v4, filter);
    out.resize(n);
    return out;
}

TEST_F(StudyTable, IncludedStudiesFollowVariablesAndFilter)
{
    struct Case {
        const char *v1, *v2, *v3, *v4, *filter;
        std::vector<int> expected;
    } cases[] = {
        {"", "", "", "", "", {0, 1, 2, 3, 4}},
        {"age", "", "", "", "", {0, 1, 3, 4}},
        {"", "", "dose", "", "", {0, 1, 2, 4}},  // a variable in any slot is used
        {"age", "dose", "", "", "", {0, 1, 4}},
        // 0.0 and NA exclude; -1 and 2e0 do not.
        {"", "", "", "", "filt", {0, 2, 4}},
        {"age", "", "", "", "filt", {0, 4}},
        {"", "", "", "", "n2", {0, 2, 4}},  // "NA" counts as 0
    };
    // Indices are 0-based rows. Age is NA for s3 (2) and dose for s4 (3). The filter keeps 1, -1
    // and 2e0 and drops 0.0 and NA, giving {0, 2, 4}; n2 holds 10, NA, 15, 0, 11 and gives the
    // same.
    for (const Case& c : cases)
        EXPECT_EQ(included(c.v1, c.v2, c.v3, c.v4, c.filter), c.expected)
            << c.v1 << "|" << c.v2 << "|" << c.v3 << "|" << c.v4 << "|" << c.filter;
    // Null pointers in every slot act like empty names and include all five studies.
    std::vector<int> out(5);
    EXPECT_EQ(kzm1_get_included(out.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 5);
}

TEST_F(StudyTable, UnknownVariableIsFatal)
{
    // EXPECT_EXIT runs the block in a child and matches its stderr, so dup2 sends the child's
    // stdout, where the message is printed, to stderr.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            included("", "weight", "", "", "");
        },
        ::testing::ExitedWithCode(1), "Column 'weight' not found in the study table .*kzm_table.txt");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            included("", "", "", "", "sex");
        },
        ::testing::ExitedWithCode(1), "Column 'sex' not found in the study table .*kzm_table.txt");
}

std::vector<std::vector<float>> rows_of(gsl_matrix* X)
{
    // Copies X row by row so whole matrices can be compared with nested vectors.
    std::vector<std::vector<float>> rows(Q_matrix_nrow(X));
    for (size_t i = 0; i < rows.size(); i++)
        for (int j = 0; j < Q_matrix_ncol(X); j++) rows[i].push_back(MATRIX(X, i, j));
    return rows;
}

TEST_F(StudyTable, DesignMatrixHasOneColumnPerGivenModerator)
{
    const int studies[] = {0, 1, 4};
    // Rows hold the intercept 1, then age and dose of s1, s2 and s5: 30 and 1, 40 and 2, 60 and 5.
    gsl_matrix* X = kzm1_mat_x(3, studies, "age", "dose", "", "");
    EXPECT_EQ(rows_of(X), (std::vector<std::vector<float>>{{1, 30, 1}, {1, 40, 2}, {1, 60, 5}}));
    // Centring subtracts each moderator column's mean (age 130 / 3, dose 8 / 3) and leaves the
    // intercept at 1.
    kzm1_mat_x_center(X);
    const float age_mean = 130.0f / 3, dose_mean = 8.0f / 3;
    const float centred[3][2] = {{30, 1}, {40, 2}, {60, 5}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(MATRIX(X, i, 0), 1.0f);
        EXPECT_NEAR(MATRIX(X, i, 1), centred[i][0] - age_mean, 1e-5);
        EXPECT_NEAR(MATRIX(X, i, 2), centred[i][1] - dose_mean, 1e-6);
    }
    Q_free_matrix(X);

    X = kzm1_mat_x(3, studies, "age", "dose", "", "");
    // Scaling maps each moderator column onto [0, 1] by its minimum and range: age (40 - 30) / (60
    // - 30) = 1/3, dose (2 - 1) / (5 - 1) = 0.25.
    kzm1_mat_x_scale(X);
    EXPECT_EQ(rows_of(X), (std::vector<std::vector<float>>{{1, 0, 0}, {1, 1.0f / 3, 0.25f},
                                                           {1, 1, 1}}));
    Q_free_matrix(X);

    // With no moderators only the intercept column remains, with one row for each of the 2 studies
    // asked for.
    X = kzm1_mat_x(2, studies, "", "", "", "");
    EXPECT_EQ(rows_of(X), (std::vector<std::vector<float>>{{1}, {1}}));
    Q_free_matrix(X);
}

TEST(DesignMatrix, CentringAndScalingOfSimpleColumns)
{
    gsl_matrix* X = Q_calloc_matrix(3, 3);
    const float values[3][3] = {{1, 1, 2}, {1, 2, 4}, {1, 3, 6}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) Q_matrix_set(X, i, j, values[i][j]);
    gsl_matrix* Y = Q_calloc_matrix(3, 3);
    // Y is a copy so that centring and scaling each start from the same values.
    Q_matrix_cpy(Y, X);
    kzm1_mat_x_center(X);
    // Column 1 holds 1, 2, 3 with mean 2 and column 2 holds 2, 4, 6 with mean 4; after scaling,
    // the middle row sits halfway at 0.5.
    EXPECT_EQ(rows_of(X), (std::vector<std::vector<float>>{{1, -1, -2}, {1, 0, 0}, {1, 1, 2}}));
    kzm1_mat_x_scale(Y);
    EXPECT_EQ(rows_of(Y), (std::vector<std::vector<float>>{{1, 0, 0}, {1, 0.5f, 0.5f}, {1, 1, 1}}));
    Q_free_matrix(X);
    Q_free_matrix(Y);
}

TEST_F(StudyTable, ConstantModeratorAndGapsAreRefused)
{
    const int studies[] = {0, 1, 4};
    // grp is 1 in every study and cannot vary. A moderator after an empty slot is refused, and so
    // is a count of zero studies.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm1_mat_x(3, studies, "age", "grp", "", "");
        },
        ::testing::ExitedWithCode(1), "Moderator 'grp' has the same value in all 3 included studies");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm1_mat_x(3, studies, "age", "", "dose", "");
        },
        ::testing::ExitedWithCode(1), "Moderator var2 is empty while var3 is given");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm1_mat_x(0, studies, "age", "", "", "");
        },
        ::testing::ExitedWithCode(1), "No studies are included");
}

TEST(ContrastForms, QuadraticFormAndOmnibusStatistic)
{
    // cov = [[2,0,0],[0,4,1],[0,1,2]], contrast c = (1, 1, 0): c' cov c = 2 + 4 = 6.
    gsl_matrix* cov = Q_calloc_matrix(3, 3);
    const float c[3][3] = {{2, 0, 0}, {0, 4, 1}, {0, 1, 2}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) Q_matrix_set(cov, i, j, c[i][j]);
    gsl_matrix* w = Q_matrix_from_values(3, {1, 1, 0});
    // wt is the transpose of w; both are freed with the other matrices at the end.
    gsl_matrix* wt = Q_matrix_t(w);
    EXPECT_FLOAT_EQ(kzm1_mat_hhh(cov, w, wt), 6.0f);
    // b = (x, 1, 2): S = [[4,1],[1,2]], S^-1 = [[2,-1],[-1,4]] / 7,
    // b' S^-1 b = (2 - 4 + 16) / 7 = 2.
    gsl_matrix* beta = Q_matrix_from_values(3, {9, 1, 2});
    EXPECT_FLOAT_EQ(kzm1_mat_q2_beta12(cov, beta), 2.0f);
    for (gsl_matrix* m : {cov, w, wt, beta}) Q_free_matrix(m);
}

// Adds a null distribution d[i] = f(i) to the analysis state.
template <typename F>
void add_nd(const char* name, F f)
{
    // The name goes in as the argument of "%s", so its characters are not read as a format. The
    // returned buffer holds KZM1_ND_VALUES floats, filled from f.
    float* d = kzm1_add_map(get_kzm_nds(), get_kzm_vs_nds(), KZM1_ND_VALUES, get_kzm1_vpv_nds(),
                            "%s", name);
    for (int i = 0; i < KZM1_ND_VALUES; i++) d[i] = f(i);
}

TEST(Threshold, FirstThresholdWhereTheCountFallsToPTimesItsStart)
{
    // stat falls by 1 per entry from 1000, and flat never falls. The 'n' cases name "stat" yet
    // follow stat_n's values, so kind 'n' reads the "_n" distribution.
    add_nd("stat", [](int i) { return (float)(1000 - i); });
    add_nd("stat_n", [](int i) { return i < 100 ? 1000.7f : 20.0f; });
    add_nd("flat", [](int) { return 1000.0f; });
    add_nd("flat_n", [](int) { return 1000.0f; });
    struct Case {
        float p;
        char kind;
        const char* name;
        float expected;
    } cases[] = {
        {0.05f, 'p', "stat", 0.950f},   // d[950] = 50 = 0.05 * 1000
        {0.5f, 'p', "stat", 0.500f},
        {1.0f, 'p', "stat", 0.0f},      // d[0] itself
        {1.0f, 'n', "stat", -0.100f},   // the start 1000.7 counts as 1000
        {0.05f, 'n', "stat", -0.100f},  // "stat_n": 1000 until i = 99
        {0.05f, 'p', "flat", 5.0f},     // never falls far enough
        {0.05f, 'n', "flat", -5.0f},
    };
    // The result is the first index whose value reaches p times the start, divided by 1000, and
    // negated for 'n'. For stat at p = 0.05, 50 is reached at index 950, giving 0.950. stat_n's
    // entries of 1000.7 stay above the target until index 100, giving -0.100, and a distribution
    // that never falls gives 5 or -5.
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(kzm1_get_threshold(c.p, c.kind, c.name), c.expected)
            << c.name << " " << c.kind << " " << c.p;
    // An unknown name ends the process with status 1.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm1_get_threshold(0.05f, 'p', "absent");
        },
        ::testing::ExitedWithCode(1), "ID 'absent' not found");
}

// mapmath stand-in: the program folder is pointed at a temporary folder whose
// "mapmath" is the recording stub.
class MapmathLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // saved_ keeps the current program folder for TearDown. The buffer is then overwritten,
        // within Q_BUFFER bytes, with the temporary folder, where "mapmath" links to the recording
        // helper.
        saved_ = get_qs_programdir();
        snprintf(get_qs_programdir(), Q_BUFFER, "%s", dir_.path().c_str());
        ASSERT_EQ(symlink(kzm_test::test_helper("mapmath_stub").c_str(),
                          dir_.file("mapmath").c_str()),
                  0);
        // The helper records each argument it receives, one per line, in this file.
        setenv("KZM_STUB_RECORD", dir_.file("argv.txt").c_str(), 1);
    }
    // Restoring the folder and clearing the variables keeps later tests from launching the helper
    // or inheriting a forced status or signal.
    void TearDown() override
    {
        snprintf(get_qs_programdir(), Q_BUFFER, "%s", saved_.c_str());
        unsetenv("KZM_STUB_RECORD");
        unsetenv("KZM_STUB_STATUS");
        unsetenv("KZM_STUB_SIGNAL");
    }
    std::string recorded() { return kzm_test::read_file(dir_.file("argv.txt")); }
    TempDir dir_;
    std::string saved_;
};

TEST_F(MapmathLaunch, WordsArriveLiterallyFollowedByTheProtocolWord)
{
    // If a shell interpreted the words, the $(touch ...) word would create this file.
    const std::string marker = dir_.file("created");
    CaptureStdout cap;
    printf("before ");  // still buffered: the launch must flush it first
    EXPECT_EQ(kzm1_call_mapmath({"my map", "-thr", "0.950", "$(touch " + marker + ")", "a;b'c\"\"",
                                 "`x`"}),
              0);
    EXPECT_EQ(cap.stop(), "before stub mapmath ran\n");
    // Each word arrives as one unchanged argument, spaces and quotes included. The list form
    // appends the word KZM, and the record closes with "--".
    EXPECT_EQ(recorded(), "my map\n-thr\n0.950\n$(touch " + marker + ")\na;b'c\"\"\n`x`\nKZM\n--\n");
    EXPECT_FALSE(kzm_test::file_exists(marker));
}

TEST_F(MapmathLaunch, ReturnsTheExitStatusOfMapmath)
{
    for (int status : {0, 1, 3}) {
        setenv("KZM_STUB_STATUS", std::to_string(status).c_str(), 1);
        CaptureStdout cap;
        EXPECT_EQ(kzm1_call_mapmath({"a", "-bin", "b"}), status);
    }
}

TEST_F(MapmathLaunch, DirectFormPassesExactlyItsWords)
{
    setenv("KZM_STUB_STATUS", "2", 1);
    CaptureStdout cap;
    // The direct form takes the word count first, and no KZM is added.
    EXPECT_EQ(kzm1_call_mapmath(3, "x", "-mul", "y z"), 2);
    EXPECT_EQ(recorded(), "x\n-mul\ny z\n--\n");
}

// A pipeline stops at the step that fails, and the later steps do not run:
// its `w` line names the step and mapmath's exit status, or the signal that
// ended mapmath, and a `c` line follows.
TEST_F(MapmathLaunch, APipelineStopsAtTheFailedStepNamingHowMapmathEnded)
{
    const struct {
        const char* variable;
        const char* value;
        int status;
        const char* warning;
    } cases[] = {
        {"KZM_STUB_STATUS", "2", 2, "wThe mapmath step 'a -bin b' failed (exit status 2)"},
        {"KZM_STUB_SIGNAL", "9", 128 + 9, "wThe program 'mapmath' was ended by signal SIGKILL in the step 'a -bin b'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // The record is removed before each case so it holds only this case's steps.
        unlink(dir_.file("argv.txt").c_str());
        setenv(c.variable, c.value, 1);
        CaptureStdout cap;
        // Signal 9 shows as 128 + 9 = 137. The record holds only the first step, which shows the
        // second never ran.
        EXPECT_EQ(kzm1_mapmath_steps({{"a", "-bin", "b"}, {"c", "-bin", "d"}}), c.status);
        EXPECT_EQ(cap.stop(), std::string("stub mapmath ran\n") + c.warning + "\nc\n");
        EXPECT_EQ(recorded(), "a\n-bin\nb\nKZM\n--\n");
        unsetenv(c.variable);
    }
}

TEST_F(MapmathLaunch, MissingMapmathIsReported)
{
    // With the link removed the launch fails: -1 comes back and the message goes to stderr, not
    // stdout.
    ASSERT_EQ(unlink(dir_.file("mapmath").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kzm1_call_mapmath({"a", "-bin", "b"}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to launch mapmath. Aborting...\n");
}

}  // namespace

namespace {

// A folder that a command would write in passes when it is writable or does
// not exist yet (leaving no probe behind); anything else stops the command
// with one `w` line naming the folder by its absolute path, and the `c` line.
TEST(WritableFolders, PassOrStopTheCommandNamingTheFolder)
{
    TempDir dir;
    // Existing folders are named by absolute path in the messages; the folder under a file is
    // named as given.
    const std::string abs = kzm_test::absolute_path(dir.path());
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    write_file(dir.file("file"), "x");
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"writable and not yet made", {dir.path(), dir.file("out"), dir.file("new")}, 0, ""},
        {"a file where a folder should be", {dir.file("out"), dir.file("file")}, -1,
         "wFolder '" + abs + "/file' is not writable (Not a directory)\nc\n"},
        {"below a file", {dir.file("file/sub")}, -1,
         "wFolder '" + dir.file("file/sub") + "' is not writable (Not a directory)\nc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout capture;
        EXPECT_EQ(kzm1_require_writable_folders(c.folders), c.status);
        EXPECT_EQ(capture.stop(), c.out);
    }
    // The checks leave nothing behind: the folder still holds only file and out, and out stays
    // empty.
    EXPECT_EQ(kzm_test::list_folder(dir.path()), (std::vector<std::string>{"file", "out"}));
    EXPECT_EQ(kzm_test::list_folder(dir.file("out")), std::vector<std::string>{});

    // A folder without the right to write, also for root.
    const kzm_test::RunResult r = kzm_test::run_without_writes(
        dir.path(), dir.file("out"), [&] { return kzm1_require_writable_folders({dir.path(), dir.file("out")}); });
    // The check runs with writing denied even to root; its failing result is seen here as status
    // 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "wFolder '" + abs + "/out' is not writable (Permission denied)\nc\n");
}

}  // namespace

// A fit killed while it wrote its logs leaves their temporaries; the next
// command that opens the data folder removes those of ended processes and
// leaves those of a process that runs (this test's) and every other file.
TEST(DataFolder, TheNextCommandRemovesTheLogTemporariesOfKilledProcesses)
{
    // Stdout is flushed before the fork so buffered output is not written a second time by the
    // child.
    fflush(stdout);
    const pid_t ended = fork();
    // The child exits at once and is reaped, so its id names a process that has ended.
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string killed = std::to_string(ended), running = std::to_string(getpid());
    const struct {
        std::string name;
        bool kept;
    } cases[] = {
        {"logImputations." + killed + ".0.tmp", false},
        {"logKernelsSelected." + killed + ".3.tmp", false},
        {"logImputations." + running + ".1.tmp", true},
        {"logImputations", true},
        {"notes." + killed + ".tmp", true},
    };
    // Only log temporaries of the form name.pid.n.tmp whose pid has ended are removed. The running
    // pid's file, the plain log file and the notes temporary stay.
    TempDir dir;
    mkdir(dir.file("log").c_str(), 0755);
    for (const auto& c : cases) write_file(dir.file("log/" + c.name), "x");
    char old_dir[4096];
    ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
    // Recovery works on the current folder, so the test enters the temporary folder and returns
    // before checking.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(kzm1_recover_data_folder(), 0);
    ASSERT_EQ(chdir(old_dir), 0);
    for (const auto& c : cases) EXPECT_EQ(kzm_test::file_exists(dir.file("log/" + c.name)), c.kept) << c.name;
}
