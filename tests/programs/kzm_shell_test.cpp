// kzm_shell as a process: the staged program joins its arguments into one
// command line, runs it through the parser and exits non-zero when the
// command failed. The language itself is covered with recorders in
// tests/libkzm1/libkzm2_test.cpp.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
