// kzm_engine as a process: the staged program with its own dispatch table.
// Field splitting and the folder options are covered with recorders in
// tests/libkzm1/libkzm1_engine_test.cpp.
#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perm_fixture.h"
#include "pipeline_kit.h"
#include "report_fixtures.h"
#include "testkit.h"

using kzm_test::TempDir;

namespace {

bool has_line(const std::string& out, const std::string& line)
{
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

struct Case {
    const char* name;
    std::vector<std::string> args;  // "D": a data folder with three studies, "E": one without a table
    int status;
    const char* line;  // a whole line of standard output ("" for none)
    const char* err;   // standard error exactly
};

// What a model command writes on standard error without a configuration,
// and the `w` line it stops with.
const char NO_CONFIGURATION[] =
    "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
    "and that you're on the correct folder.\nAborting...\n";
const char NO_CONFIGURATION_LINE[] =
    "wCouldn't load configuration file kzmqov_params.xml: please check that you've already run "
    "preprocessing in this folder";

// The status lines of standard output (first character a status kind).
std::vector<std::string> status_lines(const std::string& out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = std::min(out.find('\n', start), out.size());
        const std::string line = out.substr(start, end - start);
        if (!line.empty() && std::string("aocdwi.%").find(line[0]) != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

const Case CASES[] = {
    {"get_ncol without a study table", {"get_ncol", "-d", "E"}, 0, "1", ""},
    {"get_ncol with three studies", {"get_ncol", "x", "-s", "E", "-d", "D"}, 0, "4", ""},
    {"a word of the parser's lm command", {"lm_start", "0,x", "-d", "D"}, 1,
     "wUnknown command 'lm_start'", ""},
    // A command that stops unfinished gives status 1, after a `w` line that
    // gives the reason and a `c` line.
    {"meta without a configuration", {"meta", "MyModel", "-d", "E"}, 1, NO_CONFIGURATION_LINE, NO_CONFIGURATION},
    {"mi without a configuration", {"mi", "MyModel,2", "-d", "E"}, 1, NO_CONFIGURATION_LINE, NO_CONFIGURATION},
    {"mle without a configuration", {"mle", "MyModel,,,,,1", "-d", "E"}, 1, NO_CONFIGURATION_LINE,
     NO_CONFIGURATION},
    {"pool without a configuration", {"pool", "MyModel", "-d", "E"}, 1, NO_CONFIGURATION_LINE, NO_CONFIGURATION},
    {"mle with the hypothesis weights left out", {"mle", "MyModel", "-d", "D"}, 1,
     "wThe hypothesis weights of model 'MyModel' (hyp=[0.000000,0.000000,0.000000,0.000000,0.000000]) "
     "must be finite numbers, not all zero, and zero beyond the intercept and the "
     "model's 0 moderators: they form the contrast that the model tests", ""},
    {"pp_start without a study table", {"pp_start", "0,gray_matter,1,20,gray_matter,2", "-d", "E"}, 1,
     "wFile 'kzm_table.txt' not found in the data folder 'E'. Please write the study table there and "
     "try again.",
     ""},
    {"an absent number field reads as 0", {"mi", "MyModel", "-d", "E"}, 1,
     "wThe number of imputations must be at least 1 (0 given)", ""},
    {"mask reaches its operation", {"mask", "MyModel,r,1,0,0,0", "-d", "E"}, 1, NO_CONFIGURATION_LINE,
     NO_CONFIGURATION},
    // mask's integer fields are whole numbers of int's range, or the
    // command stops before it reads anything: a label beyond int, a
    // coordinate with a fraction, a kind that is no number.
    {"mask with a label beyond int", {"mask", "MyModel,r,0,4294967297", "-d", "E"}, 1,
     "wThe label or x coordinate of mask 'r' is not a whole number from -2147483648 to 2147483647 "
     "('4294967297' given)",
     ""},
    {"mask with a coordinate of a fraction", {"mask", "MyModel,r,1,10,-20.5,4", "-d", "E"}, 1,
     "wThe y coordinate of mask 'r' is not a whole number from -2147483648 to 2147483647 ('-20.5' given)", ""},
    {"mask with a kind that is no number", {"mask", "MyModel,r,label,3", "-d", "E"}, 1,
     "wThe kind of mask 'r' is not a whole number from -2147483648 to 2147483647 ('label' given)", ""},
    {"extract with a model", {"extract", "MyModel,r", "-d", "E"}, 1, NO_CONFIGURATION_LINE, NO_CONFIGURATION},
    // A fatal error ends the command as any other stop does.
    {"extract with an empty second field takes the older form", {"extract", "MyModel,", "-d", "E"}, 1,
     "wCompressed file 'kzm_mask.nii.gz' not found", ""},
    {"globals needs the group means", {"globals", "vol", "-d", "D"}, 1,
     "wColumn 'mean1' not found in the study table", ""},
    {"funnelplot without its extraction", {"funnelplot", "e", "-d", "D"}, 1,
     "wExtraction table 'extract_e.txt' not found", ""},
    {"funnelplot2 with one field", {"funnelplot2", "MyModel", "-d", "E"}, 1, NO_CONFIGURATION_LINE,
     NO_CONFIGURATION},
    {"pp_end without a preprocessing report", {"pp_end", "0,gray_matter", "-d", "E"}, 1,
     "wFile 'pp/pp.htm' not found", ""},
    {"missing data folder", {"meta", "MyModel", "-d", "/no/such/folder"}, 255,
     "wFolder '/no/such/folder' doesn't exist", "Error: Folder /no/such/folder doesn't exist. Quitting..."},
    {"no command word", {}, 255, "",
     "Usage: kzm_engine <command> [<field>,<field>,...] [-d <data folder>] [-s <folder>]\n"},
};

TEST(KzmEngine, CommandLines)
{
    TempDir d, e;
    kzm_test::write_file(d.file("kzm_table.txt"), "study\tn1\tn2\na\t20\tNA\nb\t21\t19\nc\t22\t0\n");
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {kzm_test::staged_program("kzm_engine")};
        for (const std::string& a : c.args) argv.push_back(a == "D" ? d.path() : a == "E" ? e.path() : a);
        const kzm_test::RunResult r = kzm_test::run_program(argv);
        EXPECT_EQ(r.status, c.status);
        if (*c.line) {
            // "'E'" in the line stands for the folder's absolute path.
            std::string line = c.line;
            const size_t e_at = line.find("'E'");
            if (e_at != std::string::npos) line.replace(e_at + 1, 1, e.path());
            EXPECT_TRUE(has_line(r.out, line)) << r.out;
        }
        // A refused start reads nothing: a `w` line with the reason and a
        // `c` line are all it prints.
        if (c.status == 255) {
            EXPECT_EQ(r.out, *c.line ? std::string(c.line) + "\nc\n" : "");
        }
        // The last status lines: `c` after the reason of a stop, never `c`
        // after a run that reached its end.
        const std::vector<std::string> lines = status_lines(r.out);
        if (c.status == 1 || (c.status == 255 && *c.line)) {
            ASSERT_GE(lines.size(), 2u) << r.out;
            EXPECT_EQ(lines.back(), "c") << r.out;
            EXPECT_EQ(lines[lines.size() - 2][0], 'w') << r.out;
        } else if (!lines.empty()) {
            EXPECT_NE(lines.back(), "c") << r.out;
        }
        EXPECT_EQ(r.err, c.err);
    }
}

// A command that reaches its end exits 0 and opens its report.
TEST(KzmEngine, GlobalsWritesAndOpensItsReport)
{
    kzm_test::BrowserStub browser;
    TempDir d;
    kzm_test::write_file(d.file("kzm_table.txt"),
                         "study\tn1\tmean1\tsd1\tn2\tmean2\tsd2\n"
                         "a\t20\t5\t2\t20\t4\t2\nb\t30\t6\t3\t25\t4\t2\nc\t12\t5\t1\t14\t5\t1\n");
    const kzm_test::RunResult r =
        kzm_test::run_program({kzm_test::staged_program("kzm_engine"), "globals", "vol", "-d", d.path()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "d")) << r.out;
    EXPECT_TRUE(kzm_test::file_exists(d.file("globals_vol.htm")));
    EXPECT_NE(browser.opened().find("/globals_vol.htm\n"), std::string::npos);
}

// Started by a relative path from its own folder with a relative data folder,
// the program still finds its install root from its own file.
TEST(KzmEngine, InstallRootFromTheProgramFile)
{
    TempDir d;
    char stage[PATH_MAX];
    ASSERT_NE(realpath(KZM_STAGE_DIR, stage), nullptr);
    char data[PATH_MAX];
    ASSERT_NE(realpath(d.path().c_str(), data), nullptr);
    char bin[PATH_MAX];
    ASSERT_NE(realpath(KZM_BIN_DIR, bin), nullptr);
    std::string relative;  // the data folder relative to the program's folder
    for (const char* p = bin; *p; p++)
        if (*p == '/') relative += "../";
    relative += data + 1;
    const kzm_test::RunResult r =
        kzm_test::run_program({"./kzm_engine", "get_ncol", "-d", relative}, KZM_BIN_DIR);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r.out, std::string("getprogdir exit pdir ") + stage)) << r.out;
    EXPECT_TRUE(has_line(r.out, "1")) << r.out;
}

// The pipeline words through the staged program and a copied mapmath in a
// temporary install root: the fields reach their operations and the exit
// status tells whether the command reached its end. (The runs read the
// user's own settings, so none of them reaches the brain viewer.)
TEST(KzmEngine, PipelineWords)
{
    const kzm_test::TempInstallRoot root({"kzm_engine", "mapmath"});
    kzm_test::write_grid_atlas(root);
    TempDir data, stand_ins, records;
    ASSERT_EQ(symlink(kzm_test::test_helper("argv_recorder").c_str(), stand_ins.file("xdg-open").c_str()), 0);

    // One cluster of 8 voxels: z 4 where the 1-p map holds 0.99.
    const int n = kzm_test::PipelineTest::VOXELS;
    std::vector<float> z(n, 0.0f), p(n, 0.0f);
    for (int v : {0, 1, 8, 9, 32, 33, 40, 41}) {
        z[v] = 4.0f;
        p[v] = 0.99f;
    }
    for (const char* name : {"analysis_m/m_z", "in0", "in1"}) kzm_test::write_grid_map(data.file(name) + ".nii.gz", z);
    for (const char* name : {"analysis_m/corrp_tfce", "a_p"}) kzm_test::write_grid_map(data.file(name) + ".nii.gz", p);
    kzm_test::write_grid_map(data.file("analysis_m/corrp_tfce_neg.nii.gz"), std::vector<float>(n, 0.0f));

    const struct {
        std::string args;
        int status;
        std::string line;  // a whole line of the output
    } cases[] = {
        {"threshold analysis_m/corrp_tfce,analysis_m/m_z,0.05,4,1", 0, "oPerforming mapmath calls"},
        {"threshold analysis_m/corrp_tfce,analysis_m/none,0.05,4,1", 1, "c"},
        {"multi a,none,0.01,0.02,4,1,1,0.03", 1,
         "iExecuting multi with sname1 a sname2 none thr_val 0.010000 peak_thr 0.020000 size_thr 4 "
         "error_pval 1 reduce_fnr 1 tolerable_p 0.030000"},
        {"combine study,0.5,in0,in1", 0, "aCreating variance reduction text file to later correctly estimate the variance"},
        {"combine single,0.5,in0", 1, "wThe combination 'single' needs at least two maps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::vector<std::string> argv = {root.program("kzm_engine")};
        const size_t blank = c.args.find(' ');
        argv.insert(argv.end(), {c.args.substr(0, blank), c.args.substr(blank + 1), "-d", data.path()});
        const kzm_test::RunResult r = kzm_test::run_program(
            argv, "", "", {"PATH=" + stand_ins.path() + ":/usr/bin:/bin", "KZM_RECORD_DIR=" + records.path()});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        EXPECT_EQ(has_line(r.out, "d"), c.status == 0) << r.out;
        EXPECT_EQ(has_line(r.out, "c"), c.status != 0) << r.out;
    }
    EXPECT_TRUE(kzm_test::file_exists(data.file("analysis_m/m_z_p_0.05000_4.htm")));
    EXPECT_TRUE(kzm_test::file_exists(data.file("study.nii.gz")));
    EXPECT_EQ(kzm_test::read_file(data.file("study.var_reduction.txt")), "0.750000");
    EXPECT_FALSE(kzm_test::file_exists(data.file("single.nii.gz")));
    EXPECT_TRUE(kzm_test::wait_for_records(records.path(), "xdg-open", 0).empty());
}

// A result set survives a kill at every rename of its commit: kzm_engine's
// perm (its table of maxima, four corrected maps and the settings) and
// threshold (two maps, the report and its region masks) are killed by the
// test hook before their N-th rename, for every N; the next command in the
// folder (kzm_shell's start) undoes what was moved, so every file is again
// the earlier set's and no staging folder is left. Past the last rename the
// new set is in place whole. SIGTERM during the commit lets it finish, and
// then ends the command as stopped: an `i` line says that the results are
// in place, the stop lines follow, and the settings say what is in place.
TEST(KzmEngine, AKillDuringACommitLeavesTheWholeOldOrNewSet)
{
    const kzm_test::TempInstallRoot root({"kzm_engine", "mapmath"});
    kzm_test::write_grid_atlas(root);
    const kzm_test::PermGrid grid = kzm_test::PermGrid::box(10, 10, 10, 2);
    kzm_test::write_perm_share(root.path(), "tpl", grid, kzm_test::face_neighbour_records(grid),
                               kzm_test::face_correlations(0.8f, 0.7f, 0.6f));
    TempDir perm_data, threshold_data;
    const std::string engine = root.program("kzm_engine");
    kzm_test::write_perm_model(perm_data.path(), grid, kzm_test::PermModel());
    for (const char* step : {"meta", "pool"})
        ASSERT_EQ(kzm_test::run_program({engine, step, "M", "-d", perm_data.path()}).status, 0) << step;
    ASSERT_EQ(kzm_test::run_program({engine, "perm", "4,M", "-d", perm_data.path()}).status, 0);

    const int n = kzm_test::PipelineTest::VOXELS;
    std::vector<float> z(n, 0.0f), p(n, 0.0f);
    for (int v : {0, 1, 8, 9, 32, 33, 40, 41, 100, 101, 108, 109}) {
        z[v] = 4.0f;
        p[v] = 0.99f;
    }
    kzm_test::write_grid_map(threshold_data.file("analysis_m/m_z.nii.gz"), z);
    kzm_test::write_grid_map(threshold_data.file("analysis_m/corrp_tfce.nii.gz"), p);
    kzm_test::write_grid_map(threshold_data.file("analysis_m/corrp_tfce_neg.nii.gz"), std::vector<float>(n, 0.0f));
    const std::vector<std::string> threshold = {engine, "threshold", "analysis_m/corrp_tfce,analysis_m/m_z,0.05,4,1",
                                                "-d", threshold_data.path()};
    ASSERT_EQ(kzm_test::run_program(threshold).status, 0);
    // The next run finds other values: one cluster fewer, others larger.
    for (int v : {100, 101, 108, 109}) p[v] = 0.0f;
    for (int v : {0, 1, 8, 9}) z[v] = 5.0f;
    kzm_test::write_grid_map(threshold_data.file("analysis_m/m_z.nii.gz"), z);
    kzm_test::write_grid_map(threshold_data.file("analysis_m/corrp_tfce.nii.gz"), p);

    const struct {
        const char* name;
        std::string data;
        std::vector<std::string> run;
    } sets[] = {
        {"perm", perm_data.path(), {engine, "perm", "8,M", "-d", perm_data.path()}},
        {"threshold", threshold_data.path(), threshold},
    };
    const auto no_staging = [](const std::string& folder) {
        for (const std::string& sub : {std::string(), std::string("/analysis_M"), std::string("/analysis_m")})
            for (const std::string& entry : kzm_test::list_folder(folder + sub))
                if (entry.rfind(".staging.", 0) == 0) return false;
        return true;
    };
    const std::string undone = "iA run that ended while it put its results in place in '";
    for (const auto& set : sets) {
        const auto before = kzm_test::folder_snapshot(set.data);
        int kills = 0;
        for (int rename = 1; rename <= 100; rename++) {
            SCOPED_TRACE(std::string(set.name) + " killed at rename " + std::to_string(rename));
            const kzm_test::RunResult killed =
                kzm_test::run_program(set.run, "", "", {"KZM_TEST_KILL_AT_RENAME=" + std::to_string(rename)});
            if (killed.status == 0) break;
            kills++;
            ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
            const kzm_test::RunResult next = kzm_test::run_program({engine, "get_ncol", "", "-d", set.data});
            EXPECT_EQ(next.out.find(undone) != std::string::npos, rename > 1) << next.out;
            EXPECT_TRUE(no_staging(set.data));
            ASSERT_EQ(kzm_test::folder_snapshot(set.data), before);
        }
        // Perm: six files (the table, four maps, the settings), each moved
        // out and in; threshold: its maps, report and region masks of this
        // fixture make as many renames.
        EXPECT_EQ(kills, 12) << "the renames of the commit";
        EXPECT_TRUE(no_staging(set.data));
        EXPECT_NE(kzm_test::folder_snapshot(set.data), before);
    }
    EXPECT_NE(kzm_test::read_file(perm_data.file("kzmqov_params.xml")).find("<nPermutations>8</nPermutations>"),
              std::string::npos);

    // SIGTERM at the third rename: the commit ends, the results are in
    // place, and the command ends as stopped, by the signal.
    for (const auto& set : sets) {
        SCOPED_TRACE(set.name);
        std::vector<std::string> run = set.run;
        if (std::string(set.name) == "perm") run[2] = "16,M";
        const kzm_test::RunResult r = kzm_test::run_program(run, "", "", {"KZM_TEST_TERM_AT_RENAME=3"});
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
        const std::vector<std::string> lines = kzm_test::lines_of(r.out);
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
                  (std::vector<std::string>{"iSIGTERM came while the results were put in place: they are in place",
                                            "wThe command was stopped by SIGTERM", "c"}))
            << r.out;
        EXPECT_FALSE(has_line(r.out, "d")) << r.out;
        EXPECT_TRUE(no_staging(set.data));
    }
    EXPECT_NE(kzm_test::read_file(perm_data.file("kzmqov_params.xml")).find("<nPermutations>16</nPermutations>"),
              std::string::npos);
}

}  // namespace
