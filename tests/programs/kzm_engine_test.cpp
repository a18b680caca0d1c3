// kzm_engine as a process: the staged program with its own dispatch table.
// Field splitting and the folder options are covered with recorders in
// tests/libkzm1/libkzm1_engine_test.cpp.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

const Case CASES[] = {
    {"get_ncol without a study table", {"get_ncol", "-d", "E"}, 0, "1", ""},
    {"get_ncol with three studies", {"get_ncol", "x", "-s", "E", "-d", "D"}, 0, "4", ""},
    {"a word of the parser's lm command", {"lm_start", "0,x", "-d", "D"}, 1,
     "wUnknown command 'lm_start'", ""},
    {"meta reaches its operation", {"meta", "MyModel", "-d", "E"}, 0, "",
     "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
     "and that you're on the correct folder.\nAborting...\n"},
    {"an absent number field reads as 0", {"mi", "MyModel", "-d", "E"}, 1,
     "WARNING: The number of imputations must be at least 1 (0 given).", ""},
    {"mask reaches its operation", {"mask", "MyModel,r,1,0,0,0", "-d", "E"}, 1, "",
     "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
     "and that you're on the correct folder.\nAborting...\n"},
    {"extract with a model", {"extract", "MyModel,r", "-d", "E"}, 1, "",
     "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
     "and that you're on the correct folder.\nAborting...\n"},
    {"extract with an empty second field takes the older form", {"extract", "MyModel,", "-d", "E"}, 1,
     "aExtracting mean values from masked maps", ""},
    {"globals needs the group means", {"globals", "vol", "-d", "D"}, 1,
     "wRow 'mean1' not found in the study table", ""},
    {"funnelplot without its extraction", {"funnelplot", "e", "-d", "D"}, 1,
     "wExtraction table 'extract_e.txt' not found", ""},
    {"funnelplot2 with one field", {"funnelplot2", "MyModel", "-d", "E"}, 1, "",
     "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
     "and that you're on the correct folder.\nAborting...\n"},
    {"missing data folder", {"meta", "MyModel", "-d", "/no/such/folder"}, 255, "",
     "Error: Folder /no/such/folder doesn't exist. Quitting..."},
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
            EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        }
        if (c.status == 255) {
            EXPECT_EQ(r.out, "");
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

}  // namespace
