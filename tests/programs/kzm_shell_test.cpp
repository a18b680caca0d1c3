// kzm_shell as a process: the staged program joins its arguments into one
// command line, runs it through the parser and exits non-zero when the
// command failed. The language itself is covered with recorders in
// tests/libkzm1/libkzm2_test.cpp.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report_fixtures.h"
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

const Case CASES[] = {
    {"no arguments", {}, 0, "\nNo arguments provided. Quitting...\n", "Kzm table loaded"},
    {"a comment runs nothing", {"#", "pp"}, 0, "qinit exit", "Kzm table loaded"},
    {"unknown command", {"nosuchcommand", "1,2"}, 1, "\nwParser error: unknown 'nosuchcommand' command.\n", ""},
    // The words are joined with blanks into "pp gray_matter,1,20,gray_matter,2":
    // five arguments, no warning; the empty folder has no study table.
    {"joined words", {"-d", "D", "pp", "gray_matter,1,20,gray_matter,2"}, 1,
     "\nwFile 'kzm_table.txt' not found in the data folder '", "Parser warning"},
    // kzm_engine, started from the program folder in the data folder, does
    // not complete the combination of two missing maps.
    {"a kzm_engine run that failed", {"-d", "D", "C", "=", "combine", "0.5,", "no1,", "no2"}, 1,
     "getprogdir entry argv", "Parser"},
};

TEST(KzmShell, CommandLines)
{
    TempDir d, start;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {kzm_test::staged_program("kzm_shell")};
        for (const std::string& a : c.args) argv.push_back(a == "D" ? d.path() : a);
        const kzm_test::RunResult r = kzm_test::run_program(argv, start.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(r.out, c.has)) << r.out;
        if (*c.has_not) {
            EXPECT_FALSE(contains(r.out, c.has_not)) << r.out;
        }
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
        const char* needs;
    } cases[] = {
        {{"R", "=", "mask", "Other,", "label,", "3"}, "MLE and MI"},
        {{"R", "=", "mask", "Other,", "coordinate,", "0,", "0,", "0"}, "MLE and MI"},
        {{"extract", "Other,", "r"}, "MLE"},
        {{"meta", "Other"}, "MLE and MI"},
        {{"pool", "Other"}, "MLE,MI and META"},
        {{"funnel", "Other,", "r"}, "MLE and MI"},
    };
    const std::string no_conf = "\nwCouldn't load configuration file kzmqov_params.xml: please check that "
                                "you've already run preprocessing in this folder\nc\n";
    for (bool configured : {false, true}) {
        if (configured) kzm_test::write_model_folder("M", {}, 1, "");
        for (const auto& c : cases) {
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
            EXPECT_FALSE(kzm_test::file_exists("analysis_Other"));
        }
    }
}

}  // namespace
