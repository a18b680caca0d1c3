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
// included studies, P permutations, T threads, the grid's L voxels (without
// a template: the 2 mm grid, L = 91 * 109 * 91 = 902629), and
// B = max(8, (T + 1) / 2) permutations per batch; S, the subjects, is only
// printed:
//   held        6 * 2^20 + 28 L + 16 P
//   Recreate    0: nothing is recreated
//   load_imputations  8 M V n: the effects and their variances; in mean
//               mode with p peak studies (here every study: none has a t map)
//               also 8 W n + 8 V p + 4 V + 4 W + 12 L, W the support voxels
//               of the fitted mean (V without a study mask)
//   z_dist      held + vectors + max(drawing, permuting, correcting) with
//     vectors     P (4 n + 8)
//     drawing     nuisance + T work + P (96 + 4 n)
//     permuting   nuisance + T (work + 8 L + 24 V) + 8 B V, + 8 B n in mean
//                 mode, + T 1024 B n + 12 V + 8 V n + 8 B V with peak studies
//     correcting  36 L + 24 V
//     nuisance    linear-model mode 4 M V q (q: the intercept and each named
//                 moderator of weight 0), else 0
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
        // Defaults P = 1000, T = 1; S = 30000 + 22 + 15 + 16 = 30053; the
        // imputation model adds 27280164 to the imputations' 365524800, and
        // the permutations are the peak of z_dist: 31581068 + 24000 +
        // 52444608.
        {"mean mode with the defaults",
         {"Mean"},
         "Subjects 30053 Imputs 50 Voxels 228453 Incl 4 Perms 1000 Threads 1 Mode 0\n"
         "Recreate 0 (0 B) load_imputations 392804964 (374.6 MB) "
         "z_dist 84049676 (80.2 MB)\n"
         "Mem required: 476854640 (454.8 MB)\n"},
        // Age "NA" and the filter leave a and b: n = 2, S = 30022; threads 0
        // take the model's 3. The permutations are the peak, with nuisance
        // coefficients of q = 2 (the intercept and dose):
        // 91381200 + 3 (411682 + 8 L + 24 V) + 64 V = 145348950.
        {"linear-model mode, the model's threads",
         {"Lm", "10", "0"},
         "Subjects 30022 Imputs 50 Voxels 228453 Incl 2 Perms 10 Threads 3 Mode 1\n"
         "Recreate 0 (0 B) load_imputations 182762400 (174.3 MB) "
         "z_dist 176914338 (168.7 MB)\n"
         "Mem required: 359676738 (343.0 MB)\n"},
        {"no study included",
         {"Nobody", "5", "2"},
         "Subjects 0 Imputs 5 Voxels 1000 Incl 0 Perms 5 Threads 2 Mode 0\n"
         "Recreate 0 (0 B) load_imputations 0 (0 B) z_dist 64083832 (61.1 MB)\n"
         "Mem required: 64083832 (61.1 MB)\n"},
        // A hypothesis of neither mode counts as mean mode; a model without
        // threads runs one. One permutation, the fewest there can be.
        {"neither mode, one permutation",
         {"Neither", "1", "0"},
         "Subjects 30053 Imputs 5 Voxels 1000 Incl 4 Perms 1 Threads 1 Mode 0\n"
         "Recreate 0 (0 B) load_imputations 11063548 (10.6 MB) "
         "z_dist 64083752 (61.1 MB)\n"
         "Mem required: 75147300 (71.7 MB)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kzm_test::RunResult r = ramgauge(data, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("Kzm table loaded\n") + c.out);
        EXPECT_EQ(r.err, "");
    }
}

// The grid comes from the header of the model's correlation template in the
// share folder of the program's install root: here a grid of 10 x 12 x 14
// voxels (L = 1680). The study mask leaves two voxels at every face
// (V = 480), and the fit's smoothing of 1 mm reaches two 2 mm voxels, so the
// support is the whole grid (W = 1680). By hand, with M = 5, n = p = 2,
// P = 100, T = 40, B = 20:
//   held      6291456 + 28 * 1680 + 1600 = 6340096
//   work      1024 * 20 * 5 + 1041 * 2 = 104482
//   permuting 40 (104482 + 40960 + 8 * 1680 + 24 * 480) + 8 * 20 * 480 + 8 * 20 * 2
//             + 12 * 480 + 8 * 480 * 2 + 8 * 20 * 480 = 6983440
//   z_dist    6340096 + 100 * 16 + 6983440 = 13325136
//   load_imputations  8 * 5 * 480 * 2 + 8 * 1680 * 2 + 8 * 480 * 2 + 4 * 480
//             + 4 * 1680 + 12 * 1680 = 101760
//   total     101760 + 13325136 = 13426896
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
    EXPECT_EQ(r.out, "Kzm table loaded\n"
                     "Subjects 46 Imputs 5 Voxels 480 Incl 2 Perms 100 Threads 40 Mode 0\n"
                     "Recreate 0 (0 B) load_imputations 101760 (99.4 KB) "
                     "z_dist 13325136 (12.7 MB)\n"
                     "Mem required: 13426896 (12.8 MB)\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
