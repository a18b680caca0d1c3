// kzm_engine as a process: the staged program with its own dispatch table.
// Field splitting and the folder options are covered with recorders in
// tests/libkzm1/libkzm1_engine_test.cpp.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    // A command that stops unfinished gives status 1.
    {"meta without a configuration", {"meta", "MyModel", "-d", "E"}, 1, "",
     "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
     "and that you're on the correct folder.\nAborting...\n"},
    {"mi without a configuration", {"mi", "MyModel,2", "-d", "E"}, 1, "",
     "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
     "and that you're on the correct folder.\nAborting...\n"},
    {"pool without a configuration", {"pool", "MyModel", "-d", "E"}, 1, "",
     "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
     "and that you're on the correct folder.\nAborting...\n"},
    {"mle with the hypothesis weights left out", {"mle", "MyModel", "-d", "D"}, 1,
     "wThe hypothesis weights of model 'MyModel' (hyp=[0.000000,0.000000,0.000000,0.000000,0.000000]) "
     "must be finite numbers, not all zero: they form the contrast that the model tests", ""},
    {"pp_start without a study table", {"pp_start", "0,gray_matter,1,20,gray_matter,2", "-d", "E"}, 1,
     "wThe study table kzm_table.txt is missing or holds no study: there is nothing to preprocess", ""},
    {"an absent number field reads as 0", {"mi", "MyModel", "-d", "E"}, 1,
     "WARNING: The number of imputations must be at least 1 (0 given).", ""},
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
