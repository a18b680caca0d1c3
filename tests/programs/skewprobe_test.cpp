// skewprobe as a process: the staged program in a temporary data folder with a
// study mask, a study table, a model configuration and the imputed study maps.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "nifti_writer.h"
#include "testkit.h"

using kzm_test::TempDir;
using kzm_test::write_file;

namespace {

// A grid of 3 x 2 x 2 voxels whose study mask leaves out grid voxels 2 and 7:
// compact voxel i lies at grid voxel GRID_OF[i].
const int GRID_OF[10] = {0, 1, 3, 4, 5, 6, 8, 9, 10, 11};
const int STUDIES = 5;
const int IMPUTATIONS = 3;

// Study j's variance and effect in imputation m at compact voxel i: effects
// grow with the standard error, so the Egger bias is clearly positive. Study 2
// has no sampling variance at voxel 9 in imputation 1.
float variance(int j, int m, int i) { return i == 9 && j == 2 && m == 1 ? 0.0f : 0.01f * (1 + j) * (1 + 0.1f * i); }
float effect(int j, int m, int i)
{
    const double v = 0.01 * (1 + j) * (1 + 0.1 * i);
    return (float)(0.3 + 1.5 * std::sqrt(v) * (1 + 0.1 * m) + 0.05 * (((j * 7 + m * 3 + i) % 5) - 2));
}

void write_floats(const std::string& path, const std::vector<float>& v)
{
    write_file(path, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
}

std::string model(const char* name, const char* var1, const char* hyp1, const char* hyp2, int voxels,
                  int imputations = IMPUTATIONS)
{
    return std::string("<Model Name=\"") + name + "\"><Folder>analysis_" + name + "</Folder><nImputs>" +
           std::to_string(imputations) + "</nImputs><VoxelsMask>" + std::to_string(voxels) +
           "</VoxelsMask><Var1>" + var1 + "</Var1><Filter>incl</Filter><Hypothesis1>" + hyp1 +
           "</Hypothesis1><Hypothesis2>" + hyp2 + "</Hypothesis2><Maps/><Masks/></Model>";
}

// Five included studies s1 ... s5 and s6, which the filter leaves out and
// which has no imputation files.
void make_data_folder(const TempDir& dir)
{
    kzm_test::NiftiFixture mask;
    mask.set_dims({3, 2, 2});
    mask.values.assign(12, 1.0);
    mask.values[2] = mask.values[7] = 0.0;
    kzm_test::write_nifti(dir.file("kzm_mask.nii.gz"), mask);
    write_file(dir.file("kzm_table.txt"),
               "study n1 n2 age incl\n"
               "s1 20 NA 30 1\ns2 15 15 45 1\ns3 30 NA 28 1\ns4 12 14 60 1\ns5 25 NA 52 1\n"
               "s6 18 NA 41 0\n");
    write_file(dir.file("kzmqov_params.xml"),
               "<RuvoKzm_parameters><Global_parameters><VoxelMM>2</VoxelMM></Global_parameters>" +
                   model("Mean", "", "1", "0", 10) + model("Age", "age", "0", "1", 10) +
                   model("Short", "", "1", "0", 11) + model("Missing", "", "1", "0", 10) +
                   model("Unimputed", "", "1", "0", 10, 0) +
                   "</RuvoKzm_parameters>");
    for (const char* name : {"Mean", "Age"}) {
        const std::string folder = dir.file(std::string("analysis_") + name);
        mkdir(folder.c_str(), 0755);
        mkdir((folder + "/mi").c_str(), 0755);
        for (int m = 0; m < IMPUTATIONS; m++) {
            char imputation[32];
            snprintf(imputation, sizeof imputation, "/mi/i%05d", m);
            mkdir((folder + imputation).c_str(), 0755);
            for (int j = 0; j < STUDIES; j++) {
                char base[64];
                snprintf(base, sizeof base, "%s/s%d_I%05d", imputation, j + 1, m);
                std::vector<float> y, v;
                for (int i = 0; i < 10; i++) {
                    y.push_back(effect(j, m, i));
                    v.push_back(variance(j, m, i));
                }
                write_floats(folder + base + ".kzmimage.bin", y);
                write_floats(folder + base + "_var.kzmimage.bin", v);
            }
        }
    }
}

kzm_test::RunResult skewprobe(const TempDir& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {kzm_test::staged_program("skewprobe")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kzm_test::run_program(argv, dir.path());
}

bool has_line(const std::string& out, const std::string& line)
{
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// The pooled bias of the standard-error coefficient at compact voxels 0, 4
// and 8, from R's metafor (the fixture's formulas in double precision):
//   for each imputation m = 0, 1, 2: j <- 0:4; v <- 0.01*(1+j)*(1+0.1*i)
//     y <- 0.3 + 1.5*sqrt(v)*(1+0.1*m) + 0.05*(((j*7+m*3+i) %% 5) - 2)
//     fit <- rma(y, v, mods=~sqrt(v), method="DL")      (Age: mods=~age+sqrt(v))
//   bias = mean over m of coef(fit)[3rd or 2nd]
TEST(Skewprobe, BiasMapMatchesAnIndependentEggerFit)
{
    TempDir dir;
    make_data_folder(dir);
    struct Case {
        const char* model;
        double bias[3];  // at compact voxels 0, 4, 8
    };
    const Case cases[] = {
        {"Mean", {2.1606874, 1.5687167, 1.4252400}},
        {"Age", {2.1574465, 1.7995927, 1.4733881}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const kzm_test::RunResult r = skewprobe(dir, {c.model});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, std::string("Subgroupname analysis_") + c.model)) << r.out;
        EXPECT_TRUE(has_line(r.out, "aLoading imputations"));
        EXPECT_TRUE(has_line(r.out, "oLoading imputations"));
        EXPECT_NE(r.out.find("%100% Estimated remaining time(s): "), std::string::npos);
        // The one fit with a zero variance names its study; no "d" line.
        EXPECT_EQ(r.out.find("WARNING: VAR ==0 for s 2\n"), r.out.rfind("WARNING: VAR ==0 for s 2\n"));
        EXPECT_NE(r.out.find("WARNING: VAR ==0 for s 2\n"), std::string::npos);
        EXPECT_EQ(("\n" + r.out).find("\nd"), std::string::npos);

        kzm_test::NiftiImage bias;
        ASSERT_TRUE(kzm_test::read_nifti(dir.file("bias.nii.gz"), &bias));
        EXPECT_EQ(bias.intent_code, 0);
        EXPECT_EQ(bias.dim[0], 3);
        EXPECT_EQ(bias.dim[1] * bias.dim[2] * bias.dim[3], 12);
        ASSERT_EQ(bias.values.size(), 12u);
        EXPECT_EQ(bias.values[2], 0.0f);
        EXPECT_EQ(bias.values[7], 0.0f);
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(bias.values[GRID_OF[4 * a]], c.bias[a], 2e-4 * c.bias[a]) << "voxel " << 4 * a;
        EXPECT_TRUE(std::isnan(bias.values[GRID_OF[9]]));
        for (int i = 0; i < 9; i++) EXPECT_TRUE(std::isfinite(bias.values[GRID_OF[i]])) << i;
    }
}

TEST(Skewprobe, RefusalsWriteNoImage)
{
    TempDir data, empty;
    make_data_folder(data);
    const std::string usage = "Error. Usage: " + kzm_test::staged_program("skewprobe") + " ModelName\n";
    struct Case {
        const char* name;
        const TempDir& dir;
        std::vector<std::string> args;
        int status;
        std::string out;  // a line of standard output ("" for none)
        std::string err;
    };
    const Case cases[] = {
        {"no model name", data, {}, 255, usage, ""},
        {"no configuration", empty, {"Mean"}, 254, "",
         "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
         "and that you're on the correct folder.\nAborting...\n"},
        {"no such model", data, {"Other"}, 253, "",
         "Couldn't find configuration for model/test named 'Other'.\n"
         "Please check that you've already run MLE and MI.\nAborting...\n"},
        {"a model of another study mask", data, {"Short"}, 1,
         "wThe study mask has 10 voxels but the imputations of model 'Short' hold 11\nc\n", ""},
        {"no imputation files", data, {"Missing"}, 1,
         "wERROR: couldn't load imputation file analysis_Missing/mi/i00000/s1_I00000.kzmimage.bin. "
         "Error code: -1\nc\n",
         ""},
        {"a model without imputations", data, {"Unimputed"}, 1,
         "wModel 'Unimputed' has no imputations\nc\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kzm_test::RunResult r = skewprobe(c.dir, c.args);
        EXPECT_EQ(r.status, c.status);
        if (!c.out.empty()) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_FALSE(kzm_test::file_exists(c.dir.file("bias.nii.gz")));
    }    // A folder that is no data folder is left as it was: no lock file either.
    EXPECT_EQ(kzm_test::list_folder(empty.path()), std::vector<std::string>());
    EXPECT_FALSE(kzm_test::file_exists(empty.file(".kzm.lock")));
}

}  // namespace
