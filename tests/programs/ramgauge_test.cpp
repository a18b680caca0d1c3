// ramgauge as a process: the staged program in a temporary data folder with a
// study table and a model configuration, and no map at all.
#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "perm_fixture.h"
#include "testkit.h"

using kzm_test::TempDir;
using kzm_test::write_file;

namespace {

// The output without its last line, the memory asked with its margin and the
// memory available, which depends on the machine (checked by
// Ramgauge.ComparesWithTheMemoryItCanHave); that line must follow the
// estimate.
std::string estimate_lines(const std::string& out)
{
    const std::string asked = "Mem asked with a margin of 10 %: ";
    const size_t at = out.rfind(asked);
    if (at == std::string::npos || out.find("Mem required: ") == std::string::npos) return out;
    EXPECT_EQ(out.back(), '\n');
    return out.substr(0, at);
}

kzm_test::RunResult ramgauge(const TempDir& dir, const std::vector<std::string>& args,
                             const std::vector<std::string>& before = {})
{
    std::vector<std::string> argv = before;
    argv.push_back(kzm_test::staged_program("ramgauge"));
    argv.insert(argv.end(), args.begin(), args.end());
    return kzm_test::run_program(argv, dir.path());
}

// A model entry; `extra` adds elements (a second moderator, a template).
std::string model(const char* name, int voxels, int threads, const char* var1, const char* filter,
                  const char* hyp1, const char* hyp2, const std::string& extra = "")
{
    return std::string("<Model Name=\"") + name + "\"><Folder>analysis_" + name +
           "</Folder><nImputs>" + std::to_string(voxels == 228453 ? 50 : 5) +
           "</nImputs><VoxelsMask>" + std::to_string(voxels) + "</VoxelsMask><nThreads>" +
           std::to_string(threads) + "</nThreads><Var1>" + var1 + "</Var1><Filter>" + filter +
           "</Filter><Hypothesis1>" + hyp1 + "</Hypothesis1><Hypothesis2>" + hyp2 +
           "</Hypothesis2>" + extra + "<Maps/><Masks/></Model>";
}

// Four studies: a one-sample study of 30000 subjects (n2 "NA"), a two-sample
// study of 10 + 12, a one-sample study of 15 (n2 0) without age, and one of
// 8 + 8 that the filter "incl" leaves out. "none" leaves every study out.
// No model names a correlation template. "Neither" tests no mode of the
// test; "Lone" is its estimate of the mean.
void make_data_folder(const TempDir& dir)
{
    write_file(dir.file("kzm_table.txt"),
               "study n1 n2 age dose incl none\n"
               "a 30000 NA 30 1 1 0\n"
               "b 10 12 40 2 1 0\n"
               "c 15 0 NA 3 1 0\n"
               "d 8 8 50 4 0 0\n");
    write_file(dir.file("kzmqov_params.xml"),
               "<RuvoKzm_parameters><Global_parameters><VoxelMM>2</VoxelMM></Global_parameters>" +
                   model("Mean", 228453, 3, "", "", "1", "0") +
                   model("Lm", 228453, 3, "age", "incl", "0", "1",
                         "<Var2>dose</Var2><Hypothesis3>0</Hypothesis3>") +
                   model("Nobody", 1000, 3, "", "none", "1", "0") +
                   model("Neither", 1000, 0, "", "", "0", "0") + model("Lone", 1000, 0, "", "", "1", "0") +
                   model("Unnamed", 1000, 0, "", "", "0", "1") +
                   "</RuvoKzm_parameters>");
}

const char* const LOAD_FAILED =
    "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
    "and that you're on the correct folder.\nAborting...\n";

TEST(Ramgauge, RefusalsAndTheirResults)
{
    TempDir data, empty;
    make_data_folder(data);
    const std::string usage = "Error. Usage " + kzm_test::staged_program("ramgauge") +
                              " model_name [#perms(1000)] [#threads(1)]\n";
    struct Case {
        const char* name;
        const TempDir& dir;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // A count that is no whole number of its range (read as every program
    // reads a number word) is refused before the configuration is read: the
    // reason, then the usage.
    const auto perms = [&](const char* word) {
        return std::string("Error. The number of permutations '") + word +
               "' is not a whole number from 1 to 2147483647\n" + usage;
    };
    const auto threads = [&](const char* word) {
        return std::string("Error. The number of threads '") + word +
               "' is not a whole number from 0 to 2147483647\n" + usage;
    };
    const Case cases[] = {
        {"no model name", data, {}, 156, usage},
        {"permutations that are no number", empty, {"Mean", "abc"}, 156, perms("abc")},
        {"negative permutations", data, {"Mean", "-5", "1"}, 156, perms("-5")},
        {"no permutation", data, {"Mean", "0"}, 156, perms("0")},
        {"permutations beyond an int", data, {"Mean", "99999999999"}, 156, perms("99999999999")},
        {"permutations with trailing text", data, {"Mean", "10x"}, 156, perms("10x")},
        {"permutations in exponent form", data, {"Mean", "1e3"}, 156, perms("1e3")},
        {"permutations after a blank", data, {"Mean", " 10"}, 156, perms(" 10")},
        {"empty permutations", data, {"Mean", ""}, 156, perms("")},
        {"negative threads", data, {"Mean", "10", "-1"}, 156, threads("-1")},
        {"threads with two signs", data, {"Mean", "10", "+-2"}, 156, threads("+-2")},
        {"threads beyond an int", data, {"Mean", "10", "2147483648"}, 156, threads("2147483648")},
        {"a word beyond the counts", data, {"Mean", "10", "2", "4"}, 156,
         "Error. At most a model name and two counts are read ('4' is one word too many)\n" + usage},
        {"no configuration", empty, {"Mean"}, 255, LOAD_FAILED},
        {"no such model", data, {"Other", "10"}, 254,
         "Couldn't find configuration for model/test named 'Other'.\n"
         "Please check that you've already run MLE and MI.\nAborting...\n"},
        // The test's own refusal (Ramgauge.DecidesTheModeAsTheTestDoes).
        {"a hypothesis of neither mode", data, {"Neither", "1", "0"}, 253,
         "Error. Neither mean or LM selected on hypothesis values\n"},
        {"a moderator weighed without a variable", data, {"Unnamed", "1", "0"}, 253,
         "Model 'Unnamed' weighs moderator 1 in its hypothesis but names no variable for it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kzm_test::RunResult r = ramgauge(c.dir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }    // A folder that is no data folder is left as it was: no lock file either.
    EXPECT_EQ(kzm_test::list_folder(empty.path()), std::vector<std::string>());
    EXPECT_FALSE(kzm_test::file_exists(empty.file(".kzm.lock")));
}

// Each estimate computed by hand, in bytes, from V voxels, M imputations, n
// included studies, the P permutations run (every distinct pattern once when
// there are no more than asked: 2^n sign patterns, or the orders of studies
// of distinct design rows), the workers started for T threads, w = min(T,
// blocks + 2 B0) with blocks = V / 128 rounded up and B0 = min(max(8, T / 2
// rounded up), P) (in linear-model mode at least M blocks), the grid's L
// voxels (without a template: the 2 mm grid, L = 91 * 109 * 91 = 902629),
// and B = min(max(8, w / 2 rounded up), P) permutations per batch; S, the
// subjects, is only printed:
//   held        6 * 2^20 + 28 L + 16 P
//   Recreate    0: nothing is recreated
//   load_imputations  8 M V n: the effects and their variances; with p
//               peak studies (here every study: none has a t map) also
//               8 W n + 8 V p + 4 V + 4 W + 12 L, W the support voxels of
//               the fit (V without a study mask), and in linear-model mode
//               4 W n + 4 c L + 8 W p + 4 V n + V + 4 L + 4 p F s (c
//               coefficients; F the grid voxels whose random fields are
//               kept, without a study mask L; s = M rounded up to a
//               multiple of 8), with the template's K kernels also 10 K L +
//               4 K V and 12 bytes per tap of their synthetic kernels
//               (none here)
//   z_dist      held + vectors + max(drawing, permuting, correcting) with
//     vectors     P (4 n + 8)
//     drawing     nuisance + w work + P (96 + 4 n)
//     permuting   nuisance + w (work + 8 L + 24 V) + 8 B V, + 8 B n in mean
//                 mode, + w (1024 B n + 4 n) + 12 V + 8 V n + 8 B V with
//                 peak studies; in linear-model mode with peak studies and
//                 c coefficients + w (1024 B M n + 512 B (n + 1) + 4 n) +
//                 12 V + 4 V n + 8 B V c + 4 V + 4 c L B
//     correcting  36 L + 24 V
//     nuisance    linear-model mode without peak studies 4 M V q (q: the
//                 intercept and each named moderator of weight 0), else 0
//     work        1024 B M + 1041 n
//   total       load_imputations + z_dist
TEST(Ramgauge, EstimatesMatchTheHandComputation)
{
    TempDir data;
    make_data_folder(data);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* out;
    };
    const Case cases[] = {
        // 1000 asked, but four studies have 16 sign patterns: P = 16, T = 1,
        // B = 8; S = 30000 + 22 + 15 + 16 = 30053; the imputation model adds
        // 27280164 to the imputations' 365524800, and the permutations are
        // the peak of z_dist: 31565324 + 16 * 24 + 52444624.
        {"mean mode with the defaults: every sign pattern once",
         {"Mean"},
         "Subjects 30053 Imputs 50 Voxels 228453 Incl 4 Perms 16 Threads 1 Mode 0\n"
         "Recreate 0 (0 B) load_imputations 392804964 (374.6 MB) "
         "z_dist 84010332 (80.1 MB)\n"
         "Mem required: 476815296 (454.7 MB)\n"},
        // Age "NA" and the filter leave a and b: n = 2, S = 30022, two orders
        // (P = 2, B = 2); threads 0 take the model's 3. With c = 3
        // coefficients the linear-model part of the imputation model adds
        // 426358805 to the 202732068 of the imputations and the rest of the
        // model (the fields of two peak studies over the whole grid, s = 56:
        // 404377792), and the permutations are the peak
        // of z_dist: 3 (104482 + 204800 + 3072 + 8 + 8 L + 24 V) + 16 V +
        // 12 V + 8 V + 48 V + 4 V + 4 c L 2 = 80815758.
        {"linear-model mode, the model's threads: every order once",
         {"Lm", "10", "0"},
         "Subjects 30022 Imputs 50 Voxels 228453 Incl 2 Perms 2 Threads 3 Mode 1\n"
         "Recreate 0 (0 B) load_imputations 629090873 (599.9 MB) "
         "z_dist 112380890 (107.2 MB)\n"
         "Mem required: 741471763 (707.1 MB)\n"},
        {"no study included",
         {"Nobody", "5", "2"},
         "Subjects 0 Imputs 5 Voxels 1000 Incl 0 Perms 1 Threads 2 Mode 0\n"
         "Recreate 0 (0 B) load_imputations 0 (0 B) z_dist 64083736 (61.1 MB)\n"
         "Mem required: 64083736 (61.1 MB)\n"},
        // A model without threads runs one. One permutation, the fewest
        // there can be.
        {"no threads in the model, one permutation",
         {"Lone", "1", "0"},
         "Subjects 30053 Imputs 5 Voxels 1000 Incl 4 Perms 1 Threads 1 Mode 0\n"
         "Recreate 0 (0 B) load_imputations 11063548 (10.6 MB) "
         "z_dist 64083752 (61.1 MB)\n"
         "Mem required: 75147300 (71.7 MB)\n"},
        // 100000 threads for 10 permutations: the test starts no more
        // workers than the tasks of a batch, 1785 blocks + 2 * 10, and
        // batches of 10: 1805 workers of 516164 + 40976 + 8 L + 24 V bytes.
        // Written with a sign, as every program reads a number word.
        {"counts with a plus sign",
         {"Lone", "+1", "+0"},
         "Subjects 30053 Imputs 5 Voxels 1000 Incl 4 Perms 1 Threads 1 Mode 0\n"
         "Recreate 0 (0 B) load_imputations 11063548 (10.6 MB) "
         "z_dist 64083752 (61.1 MB)\n"
         "Mem required: 75147300 (71.7 MB)\n"},
        // The line that says so comes first.
        {"more threads than the test has tasks",
         {"Mean", "+10", "100000"},
         "Using 1805 threads instead of the 100000 asked: the test's work has no more parts (its voxel blocks "
         "and permutation batches)\n"
         "Subjects 30053 Imputs 50 Voxels 228453 Incl 4 Perms 10 Threads 1805 Mode 0\n"
         "Recreate 0 (0 B) load_imputations 392804964 (374.6 MB) "
         "z_dist 24014354620 (22.4 GB)\n"
         "Mem required: 24407159584 (22.7 GB)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kzm_test::RunResult r = ramgauge(data, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(estimate_lines(r.out), std::string("Kzm table loaded\n") + c.out);
        EXPECT_EQ(r.err, "");
    }
}

// The grid comes from the header of the model's correlation template in the
// share folder of the program's install root: here a grid of 10 x 12 x 14
// voxels (L = 1680). The study mask leaves two voxels at every face
// (V = 480), and the fit's smoothing of 1 mm reaches two 2 mm voxels, so the
// support is the whole grid (W = 1680). By hand, with M = 5, n = p = 2: 100
// permutations asked, but 4 sign patterns (P = 4), and 40 threads start
// 4 blocks + 2 * 4 = 12 workers (B = 4):
//   held      6291456 + 28 * 1680 + 64 = 6338560
//   work      1024 * 4 * 5 + 1041 * 2 = 22562
//   permuting 12 (22562 + 8200 + 8 * 1680 + 24 * 480) + 8 * 4 * 480 + 8 * 4 * 2
//             + 12 * 480 + 8 * 480 * 2 + 8 * 4 * 480 = 712888
//   z_dist    6338560 + 4 * 16 + 712888 = 7051512
//   load_imputations  8 * 5 * 480 * 2 + 8 * 1680 * 2 + 8 * 480 * 2 + 4 * 480
//             + 4 * 1680 + 12 * 1680 = 101760
//   total     101760 + 7051512 = 7153272
TEST(Ramgauge, ReadsTheGridFromTheTemplateHeader)
{
    TempDir root;
    ASSERT_EQ(mkdir(root.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.file("bin/linux").c_str(), 0755), 0);
    const std::string program = root.file("bin/linux/ramgauge");
    write_file(program, kzm_test::read_file(kzm_test::staged_program("ramgauge")));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const kzm_test::PermGrid grid = kzm_test::PermGrid::box(10, 12, 14, 2);
    kzm_test::write_perm_share(root.path(), "tpl", grid, kzm_test::face_neighbour_records(grid),
                               {0.1f, 0.2f, 0.3f, 0.4f});
    ASSERT_EQ(mkdir(root.file("data").c_str(), 0755), 0);
    kzm_test::write_perm_mask(root.file("data"), grid);
    write_file(root.file("data/kzm_table.txt"), "study n1 n2\ns1 20 NA\ns2 12 14\n");
    write_file(root.file("data/kzmqov_params.xml"),
               "<RuvoKzm_parameters>" +
                   model("Grid", 480, 3, "", "", "1", "0",
                         "<CorrelationTemplate>tpl</CorrelationTemplate>") +
                   "</RuvoKzm_parameters>");

    const kzm_test::RunResult r =
        kzm_test::run_program({program, "Grid", "100", "40"}, root.file("data"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(estimate_lines(r.out), "Kzm table loaded\n"
                     "Using 12 threads instead of the 40 asked: the test's work has no more parts (its voxel "
                     "blocks and permutation batches)\n"
                     "Subjects 46 Imputs 5 Voxels 480 Incl 2 Perms 4 Threads 12 Mode 0\n"
                     "Recreate 0 (0 B) load_imputations 101760 (99.4 KB) "
                     "z_dist 7051512 (6.7 MB)\n"
                     "Mem required: 7153272 (6.8 MB)\n");
    EXPECT_EQ(r.err, "");
}

// ramgauge takes the mode of a hypothesis from the test's own decision: it
// estimates the hypotheses that the test runs, in the mode that the test
// runs them, and refuses the others with the test's message. Each
// hypothesis of the table (weights of the intercept and of age) is given to
// both programs, kzm_engine's perm and ramgauge, in the permutation
// fixture's data folder (five peak studies) under an install root with its
// share folder. The test shows its mode by the step that prepares a
// moderator test of peak studies (Smith), which a mean test has not.
TEST(Ramgauge, DecidesTheModeAsTheTestDoes)
{
    TempDir root;
    ASSERT_EQ(mkdir(root.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.file("bin/linux").c_str(), 0755), 0);
    for (const char* name : {"kzm_engine", "ramgauge"}) {
        const std::string program = root.file(std::string("bin/linux/") + name);
        write_file(program, kzm_test::read_file(kzm_test::staged_program(name)));
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    }
    const std::string engine = root.file("bin/linux/kzm_engine"), gauge = root.file("bin/linux/ramgauge");
    const kzm_test::PermGrid grid = kzm_test::PermGrid::box(10, 10, 10, 2);
    kzm_test::write_perm_share(root.path(), "tpl", grid, kzm_test::face_neighbour_records(grid),
                               kzm_test::face_correlations(0.8f, 0.7f, 0.6f));
    kzm_test::write_perm_kernels(root.path(), grid);
    struct Case {
        const char* hypothesis;
        float intercept, age;
        int mode;  // -1: refused
        const char* var1 = "age";
    };
    const Case cases[] = {
        {"1", 1, 0, 0},    {"0+1", 0, 1, 1},  {"0+-0.5", 0, -0.5f, 1}, {"2", 2, 0, -1},
        {"1+1", 1, 1, -1}, {"0", 0, 0, -1},   {"-1", -1, 0, -1},      {"0.5+1", 0.5f, 1, -1},
        {"0+1 without a variable", 0, 1, -1, ""},
    };
    const std::string no_mode = "Error. Neither mean or LM selected on hypothesis values";
    const std::string unnamed = "Model 'M' weighs moderator 1 in its hypothesis but names no variable for it";
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("hypothesis ") + c.hypothesis);
        const std::string data = root.file("data" + std::to_string(folder++));
        ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
        kzm_test::PermModel model;
        model.var1 = c.var1;
        model.hyp[0] = c.intercept;
        model.hyp[1] = c.age;
        kzm_test::write_perm_model(data, grid, model);
        if (c.mode >= 0) {
            for (const char* step : {"meta", "pool"})
                ASSERT_EQ(kzm_test::run_program({engine, step, "M", "-d", data}).status, 0) << step;
        }
        const kzm_test::RunResult perm = kzm_test::run_program({engine, "perm", "4,M", "-d", data});
        const kzm_test::RunResult estimate = kzm_test::run_program({gauge, "M", "4", "1"}, data);
        const auto lines = kzm_test::lines_of(perm.out);
        if (c.mode < 0) {
            const std::string& refusal = c.var1[0] == '\0' ? unnamed : no_mode;
            EXPECT_EQ(perm.status, 1) << perm.out;
            EXPECT_NE(std::find(lines.begin(), lines.end(), "w" + refusal), lines.end()) << perm.out;
            EXPECT_EQ(estimate.status, 253);
            EXPECT_EQ(estimate.err, refusal + "\n");
            EXPECT_EQ(estimate.out, "");
            continue;
        }
        EXPECT_EQ(perm.status, 0) << perm.out;
        const bool smith = std::find(lines.begin(), lines.end(),
                                     "aFit of the model's design for its permutations (Smith)") != lines.end();
        EXPECT_EQ(smith ? 1 : 0, c.mode) << perm.out;
        EXPECT_EQ(estimate.status, 0) << estimate.err;
        EXPECT_NE(estimate.out.find(" Mode " + std::to_string(c.mode) + "\n"), std::string::npos)
            << estimate.out;
    }
}

// The memory that the test compares with: the estimate with a margin of
// 10 %, and the smallest room the process has, here the data limit that
// prlimit sets (no root needed) below the host's memory.
TEST(Ramgauge, ComparesWithTheMemoryItCanHave)
{
    TempDir data;
    make_data_folder(data);
    const struct {
        std::vector<std::string> before;
        const char* bound;
    } cases[] = {
        {{}, ""},
        {{"/usr/bin/prlimit", "--data=200000000"}, "RLIMIT_DATA"},
        {{"/usr/bin/prlimit", "--as=900000000"}, "RLIMIT_AS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        if (!c.before.empty() && kzm_test::address_sanitizer()) continue;
        const kzm_test::RunResult r = ramgauge(data, {"Mean", "16", "1"}, c.before);
        EXPECT_EQ(r.status, 0) << r.err;
        // 476815296 bytes estimated, 47681529 more as the margin.
        const std::string asked = "Mem asked with a margin of 10 %: 524496825 (500.2 MB); available: ";
        const size_t at = r.out.find(asked);
        ASSERT_NE(at, std::string::npos) << r.out;
        long long available = 0;
        char bound[32] = "";
        ASSERT_EQ(sscanf(r.out.c_str() + at + asked.size(), "%lld (%*[^,], %31[^)])", &available, bound), 2)
            << r.out;
        EXPECT_GT(available, 0);
        if (c.bound[0] != '\0') {
            EXPECT_STREQ(bound, c.bound);
            EXPECT_LT(available, c.bound[7] == 'D' ? 200000000 : 900000000);
        }
    }
}

}  // namespace
