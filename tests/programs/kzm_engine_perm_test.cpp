// kzm_engine's word "perm" as a process: a copy of the staged program in a
// temporary install root whose share folder fits a small generated model.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <string>
#include <vector>

#include "perm_fixture.h"
#include "testkit.h"

using kzm_test::PermGrid;

namespace {

bool has_line(const std::string& out, const std::string& line)
{
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// The advice of a test of model 'M' refused for memory on more than one
// thread: where its threads are set.
const std::string FEWER_PERMUTATIONS_OR_THREADS =
    "ask for fewer permutations or threads (the threads are set by <nThreads> in the entry <Model Name=\"M\"> of "
    "kzmqov_params.xml, or by that of <Global_parameters> while the model has no entry)";

// Runs a program and sends it the signal once a line of its standard output
// starts with `at`; its whole output and how it ended (128 + the signal when
// a signal ended it).
kzm_test::RunResult run_and_signal(const std::vector<std::string>& argv, const std::string& at, int signal_number)
{
    int out[2];
    kzm_test::RunResult r;
    if (pipe(out) != 0) return r;
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::vector<char*> words;
        for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
        words.push_back(nullptr);
        execv(words[0], words.data());
        _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[4096];
    bool sent = false;
    while (fgets(line, sizeof line, lines)) {
        r.out += line;
        if (!sent && std::string(line).rfind(at, 0) == 0) {
            kill(child, signal_number);
            sent = true;
        }
    }
    fclose(lines);
    int status = 0;
    waitpid(child, &status, 0);
    r.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return r;
}

// A temporary install root with a copy of the staged kzm_engine and a share
// folder that fits a small grid, and data folders of models in it.
class KzmEnginePerm : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(root.file("bin").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root.file("bin/linux").c_str(), 0755), 0);
        kzm_test::write_file(engine, kzm_test::read_file(kzm_test::staged_program("kzm_engine")));
        ASSERT_EQ(chmod(engine.c_str(), 0755), 0);
        kzm_test::write_perm_share(root.path(), "tpl", grid, kzm_test::face_neighbour_records(grid),
                                   kzm_test::face_correlations(0.8f, 0.7f, 0.6f));
    }

    // The data folder `name` with the model M, its meta-analyses and their
    // pooling done.
    void pooled_model(const std::string& name, const kzm_test::PermModel& model)
    {
        ASSERT_EQ(mkdir(root.file(name).c_str(), 0755), 0);
        kzm_test::write_perm_model(root.file(name), grid, model);
        for (const char* step : {"meta", "pool"})
            ASSERT_EQ(kzm_test::run_program({engine, step, "M", "-d", root.file(name)}).status, 0) << step;
    }

    kzm_test::TempDir root;
    const PermGrid grid = PermGrid::box(10, 10, 10, 2);
    const std::string engine = root.file("bin/linux/kzm_engine");
};

TEST_F(KzmEnginePerm, RunsTheTestAndReportsAStopOrAnInterrupt)
{
    pooled_model("data", kzm_test::PermModel());
    const kzm_test::RunResult done = kzm_test::run_program({engine, "perm", "4,M", "-d", root.file("data")});
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_TRUE(has_line(done.out, "oPerforming P-correction")) << done.out;
    EXPECT_TRUE(has_line(done.out, "Done!")) << done.out;
    EXPECT_EQ(kzm_test::read_file(root.file("data/analysis_M/fwe/maxsMinsZ.asc")).size() > 0, true);
    for (const char* map : {"corrp_voxel", "corrp_voxel_neg", "corrp_tfce", "corrp_tfce_neg"})
        EXPECT_TRUE(kzm_test::file_exists(root.file("data/analysis_M/") + map + ".nii.gz")) << map;

    // Ctrl-C during the null distributions: the stop lines, the end by the
    // signal, and the results of the earlier run as they were. Five studies
    // have only 32 sign patterns, so the model of this run has many
    // imputations to take long enough.
    kzm_test::PermModel slow;
    slow.imputations = 400;
    pooled_model("slow", slow);
    ASSERT_EQ(kzm_test::run_program({engine, "perm", "4,M", "-d", root.file("slow")}).status, 0);
    const auto earlier = kzm_test::folder_snapshot(root.file("slow"));
    const kzm_test::RunResult interrupted =
        run_and_signal({engine, "perm", "5000,M", "-d", root.file("slow")}, "aGetting Null distributions", SIGINT);
    EXPECT_EQ(interrupted.status, 128 + SIGINT) << interrupted.out;
    const std::vector<std::string> lines = kzm_test::lines_of(interrupted.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3].rfind("aGetting Null distributions", 0), 0u) << interrupted.out;
    EXPECT_EQ(lines[lines.size() - 2], "wThe command was stopped by SIGINT");
    EXPECT_EQ(lines.back(), "c");
    EXPECT_EQ(kzm_test::folder_snapshot(root.file("slow")), earlier);

    // Refusals before any work leave the earlier results as they were: a
    // test that does not fit under the process's data limit, a count of no
    // permutation, one beyond int, and one whose memory cannot be had (2^40
    // sign patterns of forty studies: 2147483647 permutations of their
    // vectors alone would take 360 GB).
    std::string forty = "study\tn1\n";
    for (int s = 1; s <= 40; s++)
        forty += "s" + std::to_string(s) + "\t20\n";
    struct Refusal {
        const char* fields;
        std::string table;  // a study table written first ("" keeps it)
        std::string line;   // the `w` line, or its start
        std::vector<std::string> limit = {};  // the words before the program (prlimit)
    };
    const Refusal refusals[] = {
        // A data limit of 8 MB leaves the process about 4 MB when it checks,
        // below the 6.9 MB that the test asks with its margin.
        {"4,M", "",
         "wThe permutation test of model 'M' with 4 permutations on 2 threads needs about 6.9 MB of memory (a "
         "margin of 10 % included) and ",
         {"/usr/bin/prlimit", "--data=8000000"}},
        {"0,M", "", "wThe number of permutations must be at least 1 (0 given)"},
        {"99999999999,M", "",
         "wThe number of permutations '99999999999' is not a whole number from 1 to 2147483647"},
        {"2147483647,M", forty,
         "wThe permutation test of model 'M' with 2147483647 permutations on 2 threads needs about "},
    };
    const std::string results[] = {"fwe/maxsMinsZ.asc", "corrp_voxel.nii.gz", "corrp_voxel_neg.nii.gz",
                                   "corrp_tfce.nii.gz", "corrp_tfce_neg.nii.gz"};
    std::vector<std::string> before;
    for (const std::string& r : results)
        before.push_back(kzm_test::read_file(root.file("data/analysis_M/" + r)));
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.fields);
        if (!refusal.limit.empty() && kzm_test::address_sanitizer()) continue;
        if (!refusal.table.empty())
            kzm_test::write_file(root.file("data/kzm_table.txt"), refusal.table);
        std::vector<std::string> argv = refusal.limit;
        argv.insert(argv.end(), {engine, "perm", refusal.fields, "-d", root.file("data")});
        const kzm_test::RunResult stopped = kzm_test::run_program(argv);
        EXPECT_EQ(stopped.status, 1);
        EXPECT_NE(("\n" + stopped.out).find("\n" + refusal.line), std::string::npos) << stopped.out;
        EXPECT_TRUE(has_line(stopped.out, "c")) << stopped.out;
        if (!refusal.limit.empty()) {
            // The data limit holds the worker thread's stack too (its size
            // follows the stack limit).
            EXPECT_NE(stopped.out.find(" for the stacks of its 1 worker thread(s), but "), std::string::npos)
                << stopped.out;
            EXPECT_NE(stopped.out.find(" are available (RLIMIT_DATA): " + FEWER_PERMUTATIONS_OR_THREADS + "\n"),
                      std::string::npos)
                << stopped.out;
        }
        EXPECT_FALSE(has_line(stopped.out, "aLoading imputations")) << stopped.out;
        for (size_t r = 0; r < before.size(); r++)
            EXPECT_EQ(kzm_test::read_file(root.file("data/analysis_M/" + results[r])), before[r]) << results[r];
    }
}

// Under an address-space limit stepped from below what the test asks to well
// above it, every run is either refused before it loads anything, with the
// limit named, or complete: none ends by an abort because a worker thread
// could not be made. Eight threads, so that their stacks and allocator
// arenas matter.
// A command that runs out of room for a file (here past a file-size limit,
// as on a full disk) ends with a `w` line that names the file, by the place
// it would have had, and the error, then `c`, with status 1; the earlier
// results stay as they were.
TEST_F(KzmEnginePerm, AWriteThatFailsNamesTheFileAndTheError)
{
    pooled_model("data", kzm_test::PermModel());
    const std::string data = root.file("data");
    ASSERT_EQ(kzm_test::run_program({engine, "perm", "4,M", "-d", data}).status, 0);
    const auto earlier = kzm_test::folder_snapshot(data);
    // The table of maxima of 30 permutations holds 30 lines of at least 37
    // bytes, more than the limit; the files written before it are smaller.
    const kzm_test::RunResult failed =
        kzm_test::run_program({kzm_test::test_helper("fsize_limit"), "1024", engine, "perm", "30,M", "-d", data});
    EXPECT_EQ(failed.status, 1) << failed.out;
    const std::string ending = "\nwFile 'analysis_M/fwe/maxsMinsZ.asc' not writable: File too large\nc\n";
    EXPECT_TRUE(failed.out.size() > ending.size() &&
                failed.out.compare(failed.out.size() - ending.size(), ending.size(), ending) == 0)
        << failed.out;
    EXPECT_EQ(kzm_test::folder_snapshot(data), earlier);
}

TEST_F(KzmEnginePerm, EveryAddressSpaceLimitRefusesOrCompletes)
{
    if (kzm_test::address_sanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory is beyond any such limit";
    kzm_test::PermModel model;
    model.threads = 8;
    pooled_model("data", model);
    const std::string maxima = root.file("data/analysis_M/fwe/maxsMinsZ.asc");

    int refused = 0, completed = 0;
    for (const long long mb : {16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 2048}) {
        SCOPED_TRACE(std::to_string(mb) + " MB");
        const std::string before = kzm_test::file_exists(maxima) ? kzm_test::read_file(maxima) : "";
        const kzm_test::RunResult r = kzm_test::run_program(
            {"/usr/bin/prlimit", "--as=" + std::to_string(mb << 20), engine, "perm", "20,M", "-d", root.file("data")});
        if (r.status == 0) {
            completed++;
            EXPECT_TRUE(has_line(r.out, "Done!")) << r.out;
            continue;
        }
        refused++;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(" for the stacks and allocator arenas of its 7 worker thread(s), but "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(" are available (RLIMIT_AS): " + FEWER_PERMUTATIONS_OR_THREADS + "\n"), std::string::npos)
            << r.out;
        EXPECT_TRUE(has_line(r.out, "c")) << r.out;
        EXPECT_FALSE(has_line(r.out, "aLoading imputations")) << r.out;
        EXPECT_EQ(kzm_test::file_exists(maxima) ? kzm_test::read_file(maxima) : "", before);
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(completed, 0);
}

}  // namespace
