// kzm_shell as a process: the staged program joins its arguments into one
// command line, runs it through the parser and exits non-zero when the
// command failed. The language itself is covered with recorders in
// tests/libkzm1/libkzm2_test.cpp.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "nifti_writer.h"
#include "report_fixtures.h"
#include "study_folder.h"
#include "testkit.h"

using kzm_test::TempDir;

namespace {

bool contains(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

struct Case {
    const char* name;
    std::vector<std::string> args;  // "D": an empty data folder
    int status;
    const char* has;      // a text that standard output holds
    const char* has_not;  // a text that it does not hold
};

// A line that stops, refused by the parser or stopped by its command, ends
// with a `c` line after the reason.
const Case CASES[] = {
    {"no arguments", {}, 0, "\nNo arguments provided. Quitting...\n", "Kzm table loaded"},
    {"a comment runs nothing", {"#", "pp"}, 0, "qinit exit", "Kzm table loaded"},
    {"unknown command", {"nosuchcommand", "1,2"}, 1, "\nwParser error: unknown 'nosuchcommand' command.\nc\n",
     ""},
    {"a missing data folder", {"-d", "/no/such/folder", "meta", "m"}, 1,
     "\nwParser warning: Selected data folder /no/such/folder doesn't exist. Quitting....\nc\n", ""},
    {"a missing argument", {"-d", "D", "perm", "10"}, 1, "\nwParser error: argument 'model' missing.\nc\n", ""},
    // The words are joined with blanks into "pp gray_matter,1,20,gray_matter,2":
    // five arguments, no warning; the empty folder has no study table.
    {"joined words", {"-d", "D", "pp", "gray_matter,1,20,gray_matter,2"}, 1,
     "\nwFile 'kzm_table.txt' not found in the data folder '", "Parser warning"},
    // kzm_engine, started from the program folder in the data folder, does
    // not complete the combination of two missing maps.
    {"a kzm_engine run that failed", {"-d", "D", "C", "=", "combine", "0.5,", "no1,", "no2"}, 1,
     "getprogdir entry argv", "Parser"},
    // A fatal error (the study's input file is missing) in a command that
    // runs in kzm_shell.
    {"a fatal error", {"-d", "T", "pp", "gray_matter,", "1,", "20,", "gray_matter,", "2"}, 1,
     "\nwFile 's1.nii.gz', ", "WARNING"},
};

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

TEST(KzmShell, CommandLines)
{
    TempDir d, t, start;
    kzm_test::write_file(t.file("kzm_table.txt"), "study\tn1\ns1\t20\n");
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {kzm_test::staged_program("kzm_shell")};
        for (const std::string& a : c.args) argv.push_back(a == "D" ? d.path() : a == "T" ? t.path() : a);
        const kzm_test::RunResult r = kzm_test::run_program(argv, start.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(r.out, c.has)) << r.out;
        if (*c.has_not) {
            EXPECT_FALSE(contains(r.out, c.has_not)) << r.out;
        }
        const std::vector<std::string> lines = status_lines(r.out);
        if (c.status != 0) {
            ASSERT_GE(lines.size(), 2u) << r.out;
            EXPECT_EQ(lines.back(), "c") << r.out;
            EXPECT_EQ(lines[lines.size() - 2][0], 'w') << r.out;
        }
    }
}

// SIGTERM or SIGINT that comes while kzm_shell or kzm_engine starts (the
// test build held at its start, before it could set its handlers) waits
// until the program can say so: the command ends with the stop lines, by
// that signal.
TEST(KzmShell, ASignalWhileTheProgramStartsEndsTheCommandWithItsLines)
{
    TempDir d;
    kzm_test::write_file(d.file("kzm_table.txt"), "study\tn1\ns1\t20\n");
    const struct {
        std::vector<std::string> argv;
        int signal_number;
        const char* line;
    } cases[] = {
        {{kzm_test::hooked_program("kzm_shell"), "-d", d.path(), "meta", "M"}, SIGTERM,
         "wThe command was stopped by SIGTERM"},
        {{kzm_test::hooked_program("kzm_engine"), "meta", "M", "-d", d.path()}, SIGINT,
         "wThe command was stopped by SIGINT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.front());
        const kzm_test::Pause start("start");
        kzm_test::Started program(c.argv, d.path(), "", start.env());
        ASSERT_TRUE(start.reached());
        ASSERT_EQ(kill(program.pid(), c.signal_number), 0);
        start.release();
        const kzm_test::RunResult r = program.wait();
        EXPECT_EQ(r.status, 128 + c.signal_number) << r.out;
        EXPECT_EQ(status_lines(r.out), (std::vector<std::string>{c.line, "c"})) << r.out;
    }
}

// SIGTERM to kzm_shell while the kzm_engine that it starts for its command
// starts: held by the launcher before its exec, or at kzm_engine's start,
// before its handlers exist. kzm_engine starts with the signal held (the
// mask goes through exec), so the signal that kzm_shell passes on waits in
// it until it can print its stop lines: the lines come once, from
// kzm_engine, and kzm_shell ends by the signal too.
TEST(KzmShell, ASignalWhileItsKzmEngineStartsEndsTheCommandWithTheLinesOnce)
{
    TempDir d;
    kzm_test::write_file(d.file("kzm_table.txt"), "study\tn1\ns1\t20\n");
    const kzm_test::TempInstallRoot root({"kzm_shell", "kzm_engine"});
    // kzm_shell reaches "start" too: held at kzm_engine's start, the staged
    // kzm_shell, which holds nowhere, starts it.
    const std::string staged_shell = root.bin() + "/staged_kzm_shell";
    kzm_test::write_file(staged_shell, kzm_test::read_file(kzm_test::staged_program("kzm_shell")));
    ASSERT_EQ(chmod(staged_shell.c_str(), 0755), 0);
    const struct {
        const char* point;
        std::string shell;
    } cases[] = {{"exec", root.program("kzm_shell")}, {"start", staged_shell}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        const kzm_test::Pause held(c.point);
        kzm_test::Started shell({c.shell, "-d", d.path(), "multi a, b, 0.05, 0.05, 1, 1, 0, 0.05"}, d.path(), "",
                                held.env());
        ASSERT_TRUE(held.reached()) << shell.out_so_far();
        const std::string children =
            "/proc/" + std::to_string(shell.pid()) + "/task/" + std::to_string(shell.pid()) + "/children";
        const pid_t engine = static_cast<pid_t>(atoi(kzm_test::read_file(children).c_str()));
        ASSERT_NE(engine, 0);
        ASSERT_EQ(kill(shell.pid(), SIGTERM), 0);
        // kzm_shell passes the signal on; kzm_engine holds it.
        ASSERT_TRUE(kzm_test::signal_held(engine, SIGTERM));
        held.release();
        const kzm_test::RunResult r = shell.wait();
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
        EXPECT_EQ(status_lines(r.out), (std::vector<std::string>{"wThe command was stopped by SIGTERM", "c"}))
            << r.out;
    }
}

// Every model command stops with a status line that names what is missing,
// a `c` line and a non-zero exit status, before it writes anything.
class MissingModel : public kzm_test::InTempFolder {};

TEST_F(MissingModel, EveryModelCommandStops)
{
    kzm_test::write_file("kzm_table.txt", "study\tn1\ns1\t20\n");
    const struct {
        std::vector<std::string> line;
        const char* needs;  // nullptr: a fit, which needs a configuration only
    } cases[] = {
        {{"R", "=", "mask", "Other,", "label,", "3"}, "MLE and MI"},
        {{"R", "=", "mask", "Other,", "coordinate,", "0,", "0,", "0"}, "MLE and MI"},
        {{"extract", "Other,", "r"}, "MLE"},
        {{"meta", "Other"}, "MLE and MI"},
        {{"pool", "Other"}, "MLE,MI and META"},
        {{"funnel", "Other,", "r"}, "MLE and MI"},
        {{"Other", "=", "mi", "2"}, nullptr},
        {{"Other", "=", "mi_lm", "n1,", "0+1,", "2"}, nullptr},
    };
    const std::string no_conf = "\nwCouldn't load configuration file kzmqov_params.xml: please check that "
                                "you've already run preprocessing in this folder\nc\n";
    for (bool configured : {false, true}) {
        if (configured) kzm_test::write_model_folder("M", {}, 1, "");
        for (const auto& c : cases) {
            if (configured && c.needs == nullptr) continue;
            std::string shown;
            for (const std::string& w : c.line) shown += w + " ";
            SCOPED_TRACE(shown + (configured ? "of a missing model" : "without configuration"));
            std::vector<std::string> argv = {kzm_test::staged_program("kzm_shell"), "-d", dir_.path()};
            argv.insert(argv.end(), c.line.begin(), c.line.end());
            const kzm_test::RunResult r = kzm_test::run_program(argv, dir_.path());
            EXPECT_EQ(r.status, 1);
            const std::string stop = configured ? std::string("\nwCouldn't find configuration for model/test "
                                                              "named 'Other': please check that you've already "
                                                              "run ") + c.needs + "\nc\n"
                                                : no_conf;
            EXPECT_TRUE(contains(r.out, stop)) << r.out;
            // A fit makes its analysis folder for its lock: nothing else.
            EXPECT_EQ(kzm_test::list_folder("analysis_Other"), std::vector<std::string>());
        }
    }
}

// A moderator cell that is no number stops mi_lm before any work: the study
// and the column are named, the configuration keeps no new model and the
// analysis folder holds nothing but the model's lock, which the fit took
// there. "NA" and an empty cell leave the study out, so
// the command goes on (and stops later, at the maps that this folder lacks).
class ModeratorCells : public kzm_test::InTempFolder {};

TEST_F(ModeratorCells, CellsThatAreNoNumberStopMiLmBeforeAnyWork)
{
    kzm_test::write_model_folder("M", {}, 1, "");
    const std::string conf = kzm_test::read_file("kzmqov_params.xml");
    const struct {
        const char* cell;
        bool refused;
    } cases[] = {{"old", true},  {"3O", true}, {"nan", true}, {"inf", true}, {"1e39", true},
                 {"1e999", true}, {"4,50", true}, {"", false}, {"NA", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("cell '") + c.cell + "'");
        kzm_test::write_file("kzm_table.txt", std::string("study\tn1\tage\ns1\t20\t30\ns2\t21\t") + c.cell +
                                                  "\ns3\t22\t40\ns4\t23\t50\n");
        const kzm_test::RunResult r = kzm_test::run_program(
            {kzm_test::staged_program("kzm_shell"), "-d", dir_.path(), "B", "=", "mi_lm", "age,", "0+1,", "2"},
            dir_.path());
        EXPECT_EQ(r.status, 1);
        const std::string refusal = "\nwModel 'B' cannot be fitted: File 'kzm_table.txt', line 3, column 'age': '" +
                                    std::string(c.cell) +
                                    "' is not a finite number (study 's2')\nc\n";
        EXPECT_EQ(contains(r.out, refusal), c.refused) << r.out;
        if (c.refused) EXPECT_FALSE(contains(r.out, "Starting MLE")) << r.out;
        EXPECT_EQ(kzm_test::read_file("kzmqov_params.xml"), conf);
        EXPECT_EQ(kzm_test::list_folder("analysis_B"), std::vector<std::string>()) << "only the model's lock";
    }
}

// The study table is read before any command runs: a line whose fields
// cannot each be placed in their own columns, or a sample size that is not
// read whole, stops the command with the file, the line and what is wrong,
// a `c` line and status 1, and nothing in the folder changes. The header's
// separator cuts every line, so a decimal comma of a tab-separated table
// stays in its cell and is refused there as no number.
class StudyTableLines : public kzm_test::InTempFolder {};

TEST_F(StudyTableLines, ALineThatCannotBeReadWholeStopsTheCommand)
{
    const std::string header = "study\tn1\tn2\tt_thr\tage\n";
    const struct {
        const char* line;
        const char* message;
        const char* header_line;  // another header than the five columns above
    } cases[] = {
        {"adler2016\t17\t4.50\t28.2",
         ", line 2 has 4 fields, but its header (line 1) has 5: every line needs one field per column, separated "
         "as the header's are: by tabs (an empty field between two tabs reads as NA)"},
        {"adler2016\t17\t\t4.50\t28.2\t1", ", line 2 has 6 fields, but its header (line 1) has 5"},
        {"adler2016  17  NA", ", line 2 has 1 fields, but its header (line 1) has 5"},
        {"adler2016,17,,4.50,28.2", ", line 2 has 1 fields, but its header (line 1) has 5"},
        {"adler2016\t0x10\t\t4.50\t28.2", ", line 2: n1 of study 'adler2016' is '0x10', which is not a number"},
        {"adler2016\t17\tnone\t4.50\t28.2", ", line 2: n2 of study 'adler2016' is 'none', which is not a number"},
        {"adler2016\t17.9\t\t4.50\t28.2",
         ", line 2, column 'n1': '17.9' is not a whole number of subjects (study 'adler2016')"},
        // A spreadsheet of a decimal-comma locale: the t threshold stays
        // one cell, and the empty last cell leaves the age NA.
        {"adler2016\t17\tNA\t4,50\t",
         ", line 2, column 't_thr': '4,50' is not a finite number (study 'adler2016')"},
        {"adler2016,17,NA,4,50", ", line 2 has 5 fields, but its header (line 1) has 4", "study,n1,n2,t_thr\n"},
        {"adler2016\t17\t17\t30", ", line 1: columns 2 and 4 are both named 'n1'", "study\tn1\tn2\tn1\n"},
        {"adler2016\t17", ": its header (line 1) has no column 'n1'", "study\tN1\n"},
        {"adler2016,17", ": its header (line 1) has no column 'n1'", "\"study\",\"n1\"\n"},
    };
    // The peak study's input, read before its t threshold.
    kzm_test::write_file("adler2016.spm_mni.txt", "-36 16 2 5.1\n44 34 26 4.2\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        kzm_test::write_file("kzm_table.txt", (c.header_line ? c.header_line : header) + c.line + "\n");
        const auto before = kzm_test::folder_snapshot(dir_.path());
        const kzm_test::RunResult r = kzm_test::run_program(
            {kzm_test::staged_program("kzm_shell"), "-d", dir_.path(), "pp", "gray_matter,", "1,", "20,",
             "gray_matter,", "8"},
            dir_.path());
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> lines = status_lines(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[lines.size() - 2].rfind(std::string("wFile 'kzm_table.txt'") + c.message, 0), 0u)
            << r.out;
        EXPECT_EQ(lines.back(), "c");
        EXPECT_EQ(kzm_test::folder_snapshot(dir_.path()), before);
    }
}

// Under an address-space or a data limit stepped from 16 MB to 2 GB,
// preprocessing and the model road (mle, mi, meta, pool in one process)
// either are refused before they load anything, with the memory they need,
// the limit named and advice that can be followed, or run whole: none ends
// by an abort. A refused preprocessing leaves the folder as it was; the road
// checks the memory of all its steps before the first, so a refused road
// leaves it as it was too, and a model fitted before, refitted under the
// limit, still reads whole: its permutation test and its threshold run. So
// does a lone meta or pool step run under the limit on that model: what a
// step needs once its work is written (putting it on the disk) is within
// what its check counted.
TEST(KzmShellMemory, EveryMemoryLimitRefusesOrCompletes)
{
    if (kzm_test::address_sanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory is beyond any such limit";
    TempDir root;
    // Preprocessing runs in a folder of its own: it begins a new analysis.
    // The road's folder is preprocessed, and its model R fitted, before.
    const std::string fresh = root.file("fresh"), fitted = root.file("fitted");
    kzm_test::write_small_data_folder(fresh);
    kzm_test::write_small_data_folder(fitted);
    const std::vector<std::string> pp = {"pp", "gray_matter,", "1,", "20,", "gray_matter,", "8"};
    const std::vector<std::string> model = {"M", "=", "mi_lm", "age,", "0+1,", "3"};
    const std::vector<std::string> refit = {"R", "=", "mi_lm", "age,", "0+1,", "3"};
    const std::vector<std::string> meta = {"meta", "R"}, pool = {"pool", "R"};
    const auto run = [](const std::string& folder, const std::vector<std::string>& words) {
        std::vector<std::string> argv = {kzm_test::staged_program("kzm_shell"), "-d", folder};
        argv.insert(argv.end(), words.begin(), words.end());
        return kzm_test::run_program(argv);
    };
    ASSERT_EQ(run(fitted, pp).status, 0);
    // Four threads whatever the machine, so that the limits meet the road's
    // steps alike everywhere.
    const std::string conf = fitted + "/kzmqov_params.xml";
    std::string settings = kzm_test::read_file(conf);
    const size_t threads = settings.find("<nThreads>");
    ASSERT_NE(threads, std::string::npos);
    settings.replace(threads, settings.find("</nThreads>") - threads, "<nThreads>4");
    kzm_test::write_file(conf, settings);
    ASSERT_EQ(run(fitted, refit).status, 0);
    // Each refusal: the start of its line and what its advice asks fewer of
    // besides threads. Preprocessing runs one thread per processor, which no
    // setting changes, and 8 mm is its largest voxel size: it asks for
    // nothing. A step of the model road on more than one thread says where
    // its threads are set; the road's refusal names its largest step.
    struct Refusal {
        std::string run;
        const char* fewer;  // nullptr: threads alone
        bool threads_set;   // the advice may ask for fewer threads
    };
    struct Line {
        const std::string* folder;
        const std::vector<std::string>* words;
        std::string model;           // "" for preprocessing
        std::vector<Refusal> runs;   // the starts of the refusal lines
        const char* earlier;         // the model fitted before, or nullptr
        const std::vector<std::string>* finish;  // ends the fit after a whole run, or nullptr
    };
    const auto road = [](const std::string& m) {
        return std::vector<Refusal>{{"wFitting model '" + m + "' by maximum likelihood on ", nullptr, true},
                                    {"wImputing model '" + m + "' with 3 imputations on ", "imputations", true},
                                    {"wMeta-analysing the imputations of model '" + m + "' on ", nullptr, true},
                                    {"wPooling the imputations of model '" + m + "' on ", "imputations", true}};
    };
    const auto advice = [](const Refusal& r, int threads, const std::string& m) {
        const std::string fewer = r.fewer ? std::string("ask for fewer ") + r.fewer : "";
        if (!r.threads_set || threads == 1) return r.fewer ? fewer : std::string("free memory or raise the limit");
        return (r.fewer ? fewer + " or threads" : "ask for fewer threads") +
               " (the threads are set by <nThreads> in the entry <Model Name=\"" + m +
               "\"> of kzmqov_params.xml, or by that of <Global_parameters> while the model has no entry)";
    };
    const Line lines[] = {
        {&fresh, &pp, "", {{"wPreprocessing 6 studies at 8 mm on ", nullptr, false}}, nullptr, nullptr},
        {&fitted, &model, "M", road("M"), nullptr, nullptr},
        {&fitted, &refit, "R", road("R"), "R", nullptr},
        {&fitted, &meta, "R", {road("R")[2]}, "R", &pool},
        {&fitted, &pool, "R", {road("R")[3]}, "R", nullptr},
    };
    const struct {
        const char* option;
        const char* bound;
    } limits[] = {{"--as=", "RLIMIT_AS"}, {"--data=", "RLIMIT_DATA"}};
    for (const auto& limit : limits)
        for (const Line& l : lines) {
            int refused = 0, completed = 0;
            for (const long long mb : {16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 2048}) {
                SCOPED_TRACE(std::string(limit.option) + std::to_string(mb) + " MB: " + l.words->front());
                const auto before = kzm_test::folder_snapshot(*l.folder);
                std::vector<std::string> argv = {"/usr/bin/prlimit", limit.option + std::to_string(mb << 20),
                                                 kzm_test::staged_program("kzm_shell"), "-d", *l.folder};
                argv.insert(argv.end(), l.words->begin(), l.words->end());
                const kzm_test::RunResult r = kzm_test::run_program(argv);
                EXPECT_EQ((r.out + r.err).find("terminate"), std::string::npos) << r.out << r.err;
                const std::vector<std::string> status = status_lines(r.out);
                ASSERT_GE(status.size(), 2u) << r.out << r.err;
                if (r.status == 0) {
                    EXPECT_EQ(status.back()[0], 'd') << r.out;
                    completed++;
                    if (l.finish) ASSERT_EQ(run(*l.folder, *l.finish).status, 0);
                    continue;
                }
                refused++;
                EXPECT_EQ(r.status, 1) << r.out << r.err;
                EXPECT_EQ(status.back(), "c");
                const std::string& refusal = status[status.size() - 2];
                size_t step = 0;
                while (step < l.runs.size() && refusal.rfind(l.runs[step].run, 0) != 0) step++;
                ASSERT_LT(step, l.runs.size()) << r.out;
                if (l.runs.size() > 1) {
                    EXPECT_NE(refusal.find(", the largest step of its fit (mle, mi, meta and pool in one process"),
                              std::string::npos)
                        << refusal;
                }
                EXPECT_NE(refusal.find(" of memory (a margin of 10 % included)"), std::string::npos) << refusal;
                const int threads = atoi(refusal.c_str() + l.runs[step].run.size());
                const std::string ending =
                    std::string(" are available (") + limit.bound + "): " + advice(l.runs[step], threads, l.model);
                ASSERT_GE(refusal.size(), ending.size()) << refusal;
                EXPECT_EQ(refusal.substr(refusal.size() - ending.size()), ending) << refusal;
                EXPECT_EQ(kzm_test::folder_snapshot(*l.folder), before);
                if (l.earlier == nullptr) continue;
                const std::string m = l.earlier;
                EXPECT_EQ(run(*l.folder, {"perm", "3,", m}).status, 0);
                EXPECT_EQ(run(*l.folder, {"threshold", "analysis_" + m + "/corrp_tfce,", "analysis_" + m + "/" + m + "_z,",
                                          "0.05,", "10,", "quiet"})
                              .status,
                          0);
            }
            EXPECT_GT(refused, 0) << limit.option << l.words->front();
            EXPECT_GT(completed, 0) << limit.option << l.words->front();
        }
}

}  // namespace
