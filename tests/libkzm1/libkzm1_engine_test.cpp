// The run of kzm_engine with a dispatch table of recorders: each case runs
// kzm_engine_main in a child process with a command line and checks the exit
// status, the call that the recorder saw (word, field count, the first 16
// slots, working folder) and the messages.
#include "libkzm1_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit.h"

using kzm_test::TempDir;

namespace {

std::string g_record_path;

// Appends "<word> <count> [f0][f1]... <working folder>" to the record: the
// first 16 slots, or every field when there are more.
int record(const char* word, char** fields, int count)
{
    FILE* f = fopen(g_record_path.c_str(), "a");
    if (!f) return 1;
    fprintf(f, "%s %d ", word, count);
    for (int i = 0; i < KZM_ENGINE_MIN_FIELDS || i < count; i++) fprintf(f, "[%s]", fields[i]);
    char cwd[PATH_MAX];
    fprintf(f, " %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    fclose(f);
    return 0;
}
int record_mi(char** fields, int count) { return record("mi", fields, count); }
int record_multi(char** fields, int count) { return record("multi", fields, count); }
int record_meta(char** fields, int count) { return record("meta", fields, count); }
int record_meta2(char** fields, int count) { return record("meta2", fields, count); }
// A command that stops unfinished: its handler reports it.
int record_stopped(char** fields, int count) { return record("stopped", fields, count) == 0 ? -1 : 1; }

const kzm_engine_command RECORDERS[] = {
    {"mi", record_mi, "-i"},
    {"meta", record_meta, nullptr},
    {"meta", record_meta2, nullptr},  // never reached: the first match runs
    {"stopped", record_stopped, nullptr},
    {"multi", record_multi, "--fficcf"},
};

struct Outcome {
    int status;
    std::string out, err, record;
};

// Runs kzm_engine_main in a child whose working folder is start, with the
// program path followed by args; as_nobody drops root's rights in the child.
Outcome run_engine(const std::vector<std::string>& args, const std::string& start,
                   bool as_nobody = false)
{
    TempDir io;
    g_record_path = io.file("record");
    const std::string out = io.file("out"), err = io.file("err");
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        if (chdir(start.c_str()) != 0) _exit(126);
        if (as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
        std::vector<char*> argv = {strdup("/usr/local/bin/kzm_engine")};
        for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        const int status = kzm_engine_main((int)argv.size() - 1, argv.data(), RECORDERS,
                                           sizeof RECORDERS / sizeof RECORDERS[0]);
        fflush(stdout);
        fflush(stderr);
        _exit(status & 0xff);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = kzm_test::read_file(out);
    o.err = kzm_test::read_file(err);
    o.record = kzm_test::file_exists(g_record_path) ? kzm_test::read_file(g_record_path) : "";
    return o;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

const char* const EMPTY12 = "[][][][][][][][][][][][]";
const char* const EMPTY13 = "[][][][][][][][][][][][][]";
const char* const EMPTY14 = "[][][][][][][][][][][][][][]";
const char* const EMPTY15 = "[][][][][][][][][][][][][][][]";
const char* const EMPTY16 = "[][][][][][][][][][][][][][][][]";

struct Case {
    const char* name;
    std::vector<std::string> args;  // D, E: data folders; S: a folder; START: the start folder
    int status;
    std::string record;  // expected record, "" for no call
    const char* out;     // a text that standard output contains ("" for none)
    const char* err;     // standard error exactly
};

// Dispatch, fields and folder options. Record lines end with the working folder.
const std::vector<Case> CASES = {
    {"fields with an empty one", {"mi", "M,,50", "-d", "D"}, 0,
     std::string("mi 3 [M][][50]") + EMPTY13 + " D\n", "Kzm table loaded", ""},
    {"trailing comma gives an empty last field", {"mi", "M,", "-d", "D"}, 0,
     std::string("mi 2 [M][]") + EMPTY14 + " D\n", "", ""},
    {"empty argument word gives one empty field", {"meta", "", "-d", "D"}, 0,
     std::string("meta 1 ") + EMPTY16 + " D\n", "", ""},
    {"no argument word gives no fields", {"meta", "-d", "D"}, 0,
     std::string("meta 0 ") + EMPTY16 + " D\n", "", ""},
    {"-d then -s", {"mi", "M,50", "-d", "D", "-s", "S"}, 0,
     std::string("mi 2 [M][50]") + EMPTY14 + " D\n", "", ""},
    {"-s then -d", {"mi", "M,50", "-s", "S", "-d", "D"}, 0,
     std::string("mi 2 [M][50]") + EMPTY14 + " D\n", "", ""},
    {"-s alone stays in the start folder", {"mi", "M,50", "-s", "S"}, 0,
     std::string("mi 2 [M][50]") + EMPTY14 + " START\n", "", ""},
    {"options before the argument word", {"meta", "-d", "D", "M"}, 0,
     std::string("meta 1 [M]") + EMPTY15 + " D\n", "", ""},
    {"later -d wins", {"meta", "M", "-d", "D", "-d", "E"}, 0,
     std::string("meta 1 [M]") + EMPTY15 + " E\n", "", ""},
    {"-d as the last entry stays as a word", {"meta", "M", "x", "-d"}, 0,
     std::string("meta 1 [M]") + EMPTY15 + " START\n", "", ""},
    {"-d as the argument word", {"meta", "-d"}, 0,
     std::string("meta 1 [-d]") + EMPTY15 + " START\n", "", ""},
    {"the first matching entry runs", {"meta", "a,b,c,d"}, 0,
     std::string("meta 4 [a][b][c][d]") + EMPTY12 + " START\n", "", ""},
    {"more than 16 fields", {"mi", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18"}, 0,
     "mi 18 [1][2][3][4][5][6][7][8][9][10][11][12][13][14][15][16][17][18] START\n", "", ""},
    {"a command that stops unfinished", {"stopped", "M", "-d", "D"}, 1,
     std::string("stopped 1 [M]") + EMPTY15 + " D\n", "", ""},
    // Number fields are read whole before the handler runs; an empty one is
    // absent.
    {"a count that is no whole number", {"mi", "M,1e2", "-d", "D"}, 1, "",
     "wmi field 2 '1e2' is not a whole number\nc\n", ""},
    {"a threshold that is no number", {"multi", "a,b,0.05x,0.001,10,1,2,0.1"}, 1, "",
     "wmulti field 3 '0.05x' is not a finite number\nc\n", ""},
    {"a float that is not finite as a float", {"multi", "a,b,0.05,1e39,10,1,2,0.1"}, 1, "",
     "wmulti field 4 '1e39' is not a finite number\nc\n", ""},
    {"a flag beyond one byte", {"multi", "a,b,0.05,0.001,10,257,2,0.1"}, 1, "",
     "wmulti field 6 '257' is not a whole number from -128 to 127\nc\n", ""},
    {"numbers in their kinds, empty ones absent", {"multi", "a,b,5e-2,,+10,-1,2,0.1"}, 0,
     std::string("multi 8 [a][b][5e-2][][+10][-1][2][0.1]") + "[][][][][][][][]" + " START\n", "", ""},
    {"unknown word", {"lm_start", "0,x", "-d", "D"}, 1, "", "wUnknown command 'lm_start'\nc\n", ""},
    {"words compare exactly", {"Meta", "M"}, 1, "", "wUnknown command 'Meta'\nc\n", ""},
    {"prefix of a word", {"me", "M"}, 1, "", "wUnknown command 'me'\nc\n", ""},
    {"-d before the command word", {"-d", "D", "meta", "M"}, 1, "", "wUnknown command '-d'\nc\n", ""},
    {"missing data folder", {"meta", "M", "-d", "/no/such/folder"}, 255, "",
     "wFolder '/no/such/folder' doesn't exist\nc\n", "Error: Folder /no/such/folder doesn't exist. Quitting..."},
    {"missing -s folder", {"meta", "M", "-s", "/no/such/s", "-d", "D"}, 255, "",
     "wFolder '/no/such/s' doesn't exist\nc\n", "Error: Folder /no/such/s doesn't exist. Quitting..."},
    {"a file is no folder", {"meta", "M", "-d", "D/kzm_table.txt"}, 255, "",
     "wFolder 'D/kzm_table.txt' doesn't exist\nc\n", "Error: Folder D/kzm_table.txt doesn't exist. Quitting..."},
    {"no command word", {}, 255, "", "",
     "Usage: kzm_engine <command> [<field>,<field>,...] [-d <data folder>] [-s <folder>]\n"},
};

TEST(EngineRun, DispatchesFieldsAndFolderOptions)
{
    TempDir d, e, s, start;
    kzm_test::write_file(d.file("kzm_table.txt"), "study n1\na 20\nb 21\n");
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a == "S" ? s.path() : a == "E" ? e.path() : replace_all(a, "D", d.path()));
        const Outcome o = run_engine(args, start.path());
        EXPECT_EQ(o.status, c.status);
        std::string record = replace_all(c.record, " D\n", " " + d.path() + "\n");
        record = replace_all(record, " E\n", " " + e.path() + "\n");
        EXPECT_EQ(o.record, replace_all(record, " START\n", " " + start.path() + "\n"));
        EXPECT_NE(o.out.find(replace_all(c.out, "D/", d.path() + "/")), std::string::npos) << o.out;
        EXPECT_EQ(o.err, replace_all(c.err, "D/", d.path() + "/"));
        // A refused run reads nothing: no settings, no table.
        if (c.status == 255) {
            EXPECT_EQ(o.out, replace_all(c.out, "D/", d.path() + "/"));
        }
    }
}

// A folder that can be listed (read) but not entered (no search right). Root
// enters every folder, so the child then runs as nobody.
TEST(EngineRun, FolderThatCannotBeEnteredIsRefused)
{
    TempDir d;
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    const std::string locked = d.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0404), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0404), 0);
    const Outcome o = run_engine({"meta", "M", "-d", locked}, d.path(), true);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.err, "Error: Folder " + locked + " cannot be entered. Quitting...");
    EXPECT_EQ(o.out, "wFolder '" + locked + "' cannot be entered\nc\n");
    EXPECT_EQ(o.record, "");
}

TEST(EngineRun, SwapArgvRemovesEntriesAtTheFront)
{
    struct SwapCase {
        int n, k, result;
        const char* after;  // the n entries afterwards, joined
    };
    const SwapCase cases[] = {
        {5, 2, 2, "cdede"}, {3, 2, 2, "cbc"}, {2, 2, 0, "ab"}, {1, 2, 0, "a"}, {4, 0, 0, "abcd"},
    };
    for (const SwapCase& c : cases) {
        char cells[5][2] = {"a", "b", "c", "d", "e"};
        char* v[5] = {cells[0], cells[1], cells[2], cells[3], cells[4]};
        EXPECT_EQ(swapArgv(c.n, c.k, v), c.result);
        std::string after;
        for (int q = 0; q < c.n; q++) after += v[q];
        EXPECT_EQ(after, c.after) << c.n << " " << c.k;
    }
}

TEST(EngineRun, NumberFieldsConvert)
{
    struct NumberCase {
        const char* field;
        int i;
        char c;
        float f;
    };
    // Read whole as the field kinds are checked: what is no number of the
    // kind (which the check refuses before a handler runs) reads as 0.
    const NumberCase cases[] = {
        {"50", 50, 50, 50.0f},    {"", 0, 0, 0.0f},        {"abc", 0, 0, 0.0f},
        {"3.9", 0, 0, 3.9f},      {"-2", -2, -2, -2.0f},   {"1e-3", 0, 0, 0.001f},
        {"300", 300, 0, 300.0f},  {"0.05x", 0, 0, 0.0f},   {"0x10", 0, 0, 0.0f},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(kzm_engine_int(c.field), c.i) << c.field;
        EXPECT_EQ(kzm_engine_char(c.field), c.c) << c.field;
        EXPECT_FLOAT_EQ(kzm_engine_float(c.field), c.f) << c.field;
    }
}

}  // namespace
