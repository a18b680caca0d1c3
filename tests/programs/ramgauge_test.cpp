// ramgauge as a process: the staged program in a temporary data folder with a
// study table and a model configuration, and no map at all.
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "perm_fixture.h"
#include "testkit.h"

using kzm_test::TempDir;
using kzm_test::write_file;

namespace {

kzm_test::RunResult ramgauge(const TempDir& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {kzm_test::staged_program("ramgauge")};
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
// No model names a correlation template.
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
                   model("Neither", 1000, 0, "", "", "0", "0") + "</RuvoKzm_parameters>");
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
    // A count that is no whole number of its range is refused before the
    // configuration is read: the reason, then the usage.
    const std::string perms = "Error. The number of permutations must be a whole number from 1 to 2147483647";
    const std::string threads = "Error. The number of threads must be a whole number from 0 to 2147483647";
    const Case cases[] = {
        {"no model name", data, {}, 156, usage},
        {"permutations that are no number", empty, {"Mean", "abc"}, 156, perms + " ('abc' given)\n" + usage},
        {"negative permutations", data, {"Mean", "-5", "1"}, 156, perms + " ('-5' given)\n" + usage},
        {"no permutation", data, {"Mean", "0"}, 156, perms + " ('0' given)\n" + usage},
        {"permutations beyond an int", data, {"Mean", "99999999999"}, 156,
         perms + " ('99999999999' given)\n" + usage},
        {"permutations with trailing text", data, {"Mean", "10x"}, 156, perms + " ('10x' given)\n" + usage},
        {"empty permutations", data, {"Mean", ""}, 156, perms + " ('' given)\n" + usage},
        {"negative threads", data, {"Mean", "10", "-1"}, 156, threads + " ('-1' given)\n" + usage},
        {"threads with a sign", data, {"Mean", "10", "+2"}, 156, threads + " ('+2' given)\n" + usage},
        {"threads beyond an int", data, {"Mean", "10", "2147483648"}, 156,
         threads + " ('2147483648' given)\n" + usage},
        {"no configuration", empty, {"Mean"}, 255, LOAD_FAILED},
        {"no such model", data, {"Other", "10"}, 254,
         "Couldn't find configuration for model/test named 'Other'.\n"
         "Please check that you've already run MLE and MI.\nAborting...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kzm_test::RunResult r = ramgauge(c.dir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Each estimate computed by hand, in bytes, from V voxels, M imputations, n
// included studies with S subjects, P permutations, T threads, the grid's L
// voxels and the template's C volumes (without a template: the 2 mm grid,
// L = 91 * 109 * 91 = 902629, and C = 13), and B = max(8, (T + 1) / 2)
// permutations per batch:
//   held        6 * 2^20 + 28 L + 16 P
//   Recreate    mean mode: 4 C L + 24 L + max(24 L, 4 L + 4 V G), G the most
//               subject maps alive while a group is made (the groups before
//               it and twice the group; second groups first); 0 otherwise
//   load_imputations  4 M V n, twice that in linear-model mode
//   z_dist      held + vectors + max(drawing, permuting, correcting) with
//     vectors     P (4 S + 8 n + 8), linear-model mode P (4 n + 8)
//     drawing     nuisance + T work + P (96 n + 4 S), linear-model mode
//                 P (96 + 4 n)
//     permuting   nuisance + T (work + 8 L + 24 V) + 8 B V
//     correcting  36 L + 24 V
//     nuisance    linear-model mode 4 M V q (q: the intercept and each named
//                 moderator of weight 0), else 0
//     work        512 (B n + 2 B M + 2 n) + 16 n, without the B n in
//                 linear-model mode
//   total       max(held + Recreate, 4 V S (mean mode) + load_imputations + z_dist)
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
        // Defaults P = 1000, T = 1; S = 30000 + 22 + 15 + 16 = 30053 and
        // G = 60000 (study a); the recreation is the peak, and its term
        // passes 2^32, so 32-bit arithmetic would show here.
        {"mean mode with the defaults",
         {"Mean"},
         "Subjects 30053 Imputs 50 Voxels 228453 Incl 4 Perms 1000 Threads 1 Mode 0\n"
         "Recreate 54900930320 (51.1 GB) load_imputations 182762400 (174.3 MB) "
         "z_dist 272859212 (260.2 MB)\n"
         "Mem required: 54932511388 (51.2 GB)\n"},
        // Age "NA" and the filter leave a and b: n = 2, S = 30022; threads 0
        // take the model's 3; no recreation. The permutations are the peak,
        // with nuisance coefficients of q = 2 (the intercept and dose):
        // 91381200 + 3 (411680 + 8 L + 24 V) + 64 V = 145348944.
        {"linear-model mode, the model's threads",
         {"Lm", "10", "0"},
         "Subjects 30022 Imputs 50 Voxels 228453 Incl 2 Perms 10 Threads 3 Mode 1\n"
         "Recreate 0 (0 B) load_imputations 182762400 (174.3 MB) "
         "z_dist 176914332 (168.7 MB)\n"
         "Mem required: 359676732 (343.0 MB)\n"},
        // The template and the index table are read even for no study.
        {"no study included",
         {"Nobody", "5", "2"},
         "Subjects 0 Imputs 5 Voxels 1000 Incl 0 Perms 5 Threads 2 Mode 0\n"
         "Recreate 90262900 (86.1 MB) load_imputations 0 (0 B) z_dist 64083832 (61.1 MB)\n"
         "Mem required: 121828048 (116.2 MB)\n"},
        // A hypothesis of neither mode counts as mean mode; a model without
        // threads runs one. One permutation, the fewest there can be.
        {"neither mode, one permutation",
         {"Neither", "1", "0"},
         "Subjects 30053 Imputs 5 Voxels 1000 Incl 4 Perms 1 Threads 1 Mode 0\n"
         "Recreate 312210320 (297.7 MB) load_imputations 80000 (78.1 KB) "
         "z_dist 64203980 (61.2 MB)\n"
         "Mem required: 343775404 (327.8 MB)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kzm_test::RunResult r = ramgauge(data, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("Kzm table loaded\n") + c.out);
        EXPECT_EQ(r.err, "");
    }
}

// The grid and the template's volumes come from the header of the model's
// correlation template in the share folder of the program's install root:
// here a grid of 10 x 12 x 14 voxels (L = 1680) and 4 volumes. By hand, with
// V = 480, M = 5, S = 46, n = 2, G = 58 (20, then 2 * 14 beside them, then
// 2 * 12 beside 34), P = 100, T = 40, B = 20:
//   Recreate  4 * 4 * 1680 + 24 * 1680 + (4 * 1680 + 4 * 480 * 58) = 185280
//   held      6291456 + 28 * 1680 + 1600 = 6340096
//   work      512 (20 * 2 + 2 * 20 * 5 + 4) + 32 = 124960
//   permuting 40 (124960 + 8 * 1680 + 24 * 480) + 8 * 20 * 480 = 6073600
//   z_dist    6340096 + 100 * 208 + 6073600 = 12434496
//   total     4 * 480 * 46 + 4 * 5 * 480 * 2 + 12434496 = 12542016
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
    write_file(root.file("data/kzm_table.txt"), "study n1 n2\ns1 20 NA\ns2 12 14\n");
    write_file(root.file("data/kzmqov_params.xml"),
               "<RuvoKzm_parameters>" +
                   model("Grid", 480, 3, "", "", "1", "0",
                         "<CorrelationTemplate>tpl</CorrelationTemplate>") +
                   "</RuvoKzm_parameters>");

    const kzm_test::RunResult r =
        kzm_test::run_program({program, "Grid", "100", "40"}, root.file("data"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Kzm table loaded\n"
                     "Subjects 46 Imputs 5 Voxels 480 Incl 2 Perms 100 Threads 40 Mode 0\n"
                     "Recreate 185280 (180.9 KB) load_imputations 19200 (18.8 KB) "
                     "z_dist 12434496 (11.9 MB)\n"
                     "Mem required: 12542016 (12.0 MB)\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
