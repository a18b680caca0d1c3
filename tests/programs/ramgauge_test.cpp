// ramgauge as a process: the staged program in a temporary data folder with a
// study table and a model configuration, and no map at all.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

std::string model(const char* name, int voxels, int threads, const char* var1, const char* filter,
                  const char* hyp1, const char* hyp2)
{
    return std::string("<Model Name=\"") + name + "\"><Folder>analysis_" + name +
           "</Folder><nImputs>" + std::to_string(voxels == 228453 ? 50 : 5) +
           "</nImputs><VoxelsMask>" + std::to_string(voxels) + "</VoxelsMask><nThreads>" +
           std::to_string(threads) + "</nThreads><Var1>" + var1 + "</Var1><Filter>" + filter +
           "</Filter><Hypothesis1>" + hyp1 + "</Hypothesis1><Hypothesis2>" + hyp2 +
           "</Hypothesis2><Maps/><Masks/></Model>";
}

// Four studies: a one-sample study of 30000 subjects (n2 "NA"), a two-sample
// study of 10 + 12, a one-sample study of 15 (n2 0) without age, and one of
// 8 + 8 that the filter "incl" leaves out. "none" leaves every study out.
void make_data_folder(const TempDir& dir)
{
    write_file(dir.file("kzm_table.txt"),
               "study n1 n2 age incl none\n"
               "a 30000 NA 30 1 0\n"
               "b 10 12 40 1 0\n"
               "c 15 0 NA 1 0\n"
               "d 8 8 50 0 0\n");
    write_file(dir.file("kzmqov_params.xml"),
               "<RuvoKzm_parameters><Global_parameters><VoxelMM>2</VoxelMM></Global_parameters>" +
                   model("Mean", 228453, 3, "", "", "1", "0") +
                   model("Lm", 1000, 3, "age", "incl", "0", "1") +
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
    const Case cases[] = {
        {"no model name", data, {}, 156, usage},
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

// Each estimate computed by hand from V voxels, M imputations, n included
// studies with S subjects, P permutations and T threads:
//   Recreate = 4 V n S + 24000000, load_imputations = 4 M V n (x2 in
//   linear-model mode), z_dist = A + 4 (S T V n + 2 (M V + T V n)) with
//   A = 4 P n S (mean mode) or 4 (P n + M V) (linear-model mode).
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
        // terms pass 2^32, so 32-bit arithmetic would show here.
        {"mean mode with the defaults",
         {"Mean"},
         "Subjects 30053 Imputs 50 Voxels 228453 Incl 4 Perms 1000 Threads 1 Mode 0\n"
         "Recreate 109875168144 (102.3 GB) load_imputations 182762400 (174.3 MB) "
         "z_dist 110430707840 (102.8 GB)\n"
         "Mem required: 220488638384 (205.3 GB)\n"},
        // Age "NA" and the filter leave a and b: n = 2, S = 30022; threads 0
        // take the model's 3.
        {"linear-model mode, the model's threads",
         {"Lm", "10", "0"},
         "Subjects 30022 Imputs 5 Voxels 1000 Incl 2 Perms 10 Threads 3 Mode 1\n"
         "Recreate 264176000 (251.9 MB) load_imputations 80000 (78.1 KB) "
         "z_dist 720636080 (687.3 MB)\n"
         "Mem required: 984892080 (939.3 MB)\n"},
        {"no study included",
         {"Nobody", "5", "2"},
         "Subjects 0 Imputs 5 Voxels 1000 Incl 0 Perms 5 Threads 2 Mode 0\n"
         "Recreate 24000000 (22.9 MB) load_imputations 0 (0 B) z_dist 40000 (39.1 KB)\n"
         "Mem required: 24040000 (22.9 MB)\n"},
        // A hypothesis of neither mode counts as mean mode; an unreadable
        // number of permutations is 0, and a model without threads runs one.
        {"neither mode, unreadable numbers",
         {"Neither", "many", "0"},
         "Subjects 30053 Imputs 5 Voxels 1000 Incl 4 Perms 0 Threads 1 Mode 0\n"
         "Recreate 504848000 (481.5 MB) load_imputations 80000 (78.1 KB) "
         "z_dist 480920000 (458.6 MB)\n"
         "Mem required: 985848000 (940.2 MB)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kzm_test::RunResult r = ramgauge(data, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("Kzm table loaded\n") + c.out);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
