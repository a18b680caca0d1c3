// The meta stage on a small generated model: per-imputation maps, averaged
// coefficient maps, the report, the configuration update, a repeated run,
// and the refusal of models that cannot be fitted.
#include "libkzm1_meta.h"

#include "Q_matrix.h"
#include "Q_rawmap.h"
#include "libkzm1_conf.h"
#include "libkzm1_lm_fit.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using kzm_test::file_exists;
using kzm_test::read_file;

namespace {

const double kMask[8] = {1, 0, 1, 1, 0, 1, 1, 1};
const int kInside = 6;
const int kStudies = 6;
const int kImputs = 2;
const float kAge[kStudies] = {30, 40, 35, 50, 60, 45};

const char* const kTable =
    "study n1 n2 age twiceage sel site\n"
    "s1 10 10 30 60 1 2\n"
    "s2 12 12 40 80 0 2\n"
    "s3 15 15 35 70 0 2\n"
    "s4 20 20 50 100 0 2\n"
    "s5 11 11 60 120 0 2\n"
    "s6 14 14 45 90 0 2\n";

// Imputed value of study s at compact position j of imputation i, and its variance.
float effect(int i, int s, int j)
{
    return 0.2f + 0.003f * kAge[s] * (j % 3) + 0.4f * std::sin(1.3f * s + 0.7f * j + 2.1f * i);
}
float variance(int i, int s, int j) { return 0.08f + 0.01f * ((s + j + i) % 4); }

// Makes the folder of imputation i of a model, "analysis_<model>/mi/i<5 digits>",
// with the folders above it; returns its name.
std::string imputation_folder(const char* model, int i)
{
    char folder[64];
    snprintf(folder, sizeof folder, "analysis_%s/mi/i%05d", model, i);
    for (const std::string& level : {std::string("analysis_") + model, std::string("analysis_") + model + "/mi",
                                     std::string(folder)})
        mkdir(level.c_str(), 0755);
    return folder;
}

void write_floats(const std::string& path, const std::vector<float>& values)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(values.data(), sizeof(float), values.size(), f), values.size());
    ASSERT_EQ(fclose(f), 0);
}

std::vector<float> read_floats(const std::string& path, int n)
{
    float* data = nullptr;
    EXPECT_EQ(Q_load_binary(&data, n + 1, "%s", path.c_str()), n) << path;
    std::vector<float> values(data, data + n);
    free(data);
    return values;
}

class Meta : public kzm_test::InTempFolder {
protected:
    void SetUp() override
    {
        InTempFolder::SetUp();
        kzm_test::write_file("kzm_table.txt", kTable);
        // The map list of the preprocessing: six peak studies.
        std::string maps;
        for (int s = 1; s <= kStudies; s++)
            maps += "pp/s" + std::to_string(s) + "_lower\npp/s" + std::to_string(s) + "_upper\n";
        kzm_test::write_file("kzm_maps.txt", maps);
        {
            kzm_test::CaptureStdout quiet;
            kzmtable_load("kzm_table.txt");
        }
        kzm_test::NiftiFixture mask;
        mask.values.assign(kMask, kMask + 8);
        kzm_test::write_nifti("kzm_mask.nii.gz", mask);

        RuvoKzmConf conf;
        struct Model {
            const char* name;
            const char* var1;
            const char* var2;
            const char* filter;
        };
        for (const Model& m : {Model{"m1", "age", "", ""}, Model{"collinear", "age", "twiceage", ""},
                               Model{"few", "age", "", "sel"}, Model{"flat", "site", "", ""},
                               Model{"full", "age", "", ""}}) {
            ASSERT_EQ(conf.AddNewModel(m.name), 0);
            RuvoKzmModelConf* model = conf.GetModelConf(m.name);
            model->SetNImputs(kImputs);
            model->SetVoxelsMask(std::string(m.name) == "full" ? 0 : kInside);
            model->SetVar1(m.var1);
            model->SetVar2(m.var2);
            model->SetFilter(m.filter);
            model->SetHyp(1, 0, 0, 0, 0);
        }
        ASSERT_EQ(conf.SaveConf(), 0);

        write_study_maps("m1", kImputs, kInside);
    }

    // The compact effect and variance maps of every study for imputations
    // 0 .. imputs - 1 of a model, `inside` values each.
    static void write_study_maps(const char* model, int imputs, int inside)
    {
        for (int i = 0; i < imputs; i++) {
            const std::string folder = imputation_folder(model, i);
            for (int s = 0; s < kStudies; s++) {
                std::vector<float> y(inside), v(inside);
                for (int j = 0; j < inside; j++) {
                    y[j] = effect(i, s, j);
                    v[j] = variance(i, s, j);
                }
                char name[128];
                snprintf(name, sizeof name, "%s/s%d_I%05d", folder.c_str(), s + 1, i);
                write_floats(std::string(name) + ".kzmimage.bin", y);
                write_floats(std::string(name) + "_var.kzmimage.bin", v);
            }
        }
    }

    std::string run(const char* model)
    {
        kzm_test::CaptureStdout out;
        kzm1_meta(model);
        return out.stop();
    }
};

// The fit of imputation i at compact position j with the centred design,
// computed here through the per-voxel fit itself.
kzm1_lm_voxel_fit expected_fit(int i, int j)
{
    double mean = 0;
    for (float a : kAge)
        mean += a / kStudies;
    gsl_matrix* X = Q_calloc_matrix(kStudies, 2);
    float y[kStudies], v[kStudies];
    for (int s = 0; s < kStudies; s++) {
        Q_matrix_set(X, s, 0, 1);
        Q_matrix_set(X, s, 1, (float)(kAge[s] - mean));
        y[s] = effect(i, s, j);
        v[s] = variance(i, s, j);
    }
    temporal_lm_matrices* T = kzm1_lm_init_temporal_matrices(kStudies, nullptr, "age", "", "", "");
    Q_matrix_set(T->contrastRow, 0, 0, 1);
    Q_matrix_set(T->contrastCol, 0, 0, 1);
    kzm1_lm_voxel_fit fit;
    kzm1_lm_fit_voxel(X, kStudies, y, v, T, nullptr, &fit);
    kzm1_lm_free_temporal_matrices(T);
    free(T);
    Q_free_matrix(X);
    return fit;
}

}  // namespace

TEST_F(Meta, WritesPerImputationMapsAveragedCoefficientsReportAndConfiguration)
{
    const int mapsBefore = *get_kzm_maps();
    const std::string out = run("m1");
    EXPECT_EQ(out.find("iRunning meta for m1 with var1 'age' var2 '' var3 '' var4''\n"), 0u) << out;
    EXPECT_NE(out.find("\naMeta\n"), std::string::npos) << out;
    EXPECT_NE(out.find("%100"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 6), "dMeta\n");
    EXPECT_EQ(*get_kzm_maps(), mapsBefore);  // each imputation's maps left the list

    std::vector<float> mean0(kInside, 0), mean1(kInside, 0);
    for (int i = 0; i < kImputs; i++) {
        char prefix[64];
        snprintf(prefix, sizeof prefix, "analysis_m1/mi/i%05d/meta_I%05d", i, i);
        const std::vector<float> est = read_floats(std::string(prefix) + ".kzmimage.bin", kInside);
        const std::vector<float> var = read_floats(std::string(prefix) + "_var.kzmimage.bin", kInside);
        const std::vector<float> q = read_floats(std::string(prefix) + "_QH.kzmimage.bin", kInside);
        const std::vector<float> tau2 = read_floats(std::string(prefix) + "_tau2.kzmimage.bin", kInside);
        for (const char* suffix : {"_z", "_z_QH", "_I2"})
            EXPECT_TRUE(file_exists(std::string(prefix) + suffix + ".kzmimage.bin")) << suffix;
        EXPECT_FALSE(file_exists(std::string(prefix) + "_beta0.kzmimage.bin"));
        for (int j = 0; j < kInside; j++) {
            const kzm1_lm_voxel_fit fit = expected_fit(i, j);
            EXPECT_FLOAT_EQ(est[j], fit.estimate);
            EXPECT_FLOAT_EQ(var[j], fit.variance);
            EXPECT_FLOAT_EQ(q[j], fit.Q);
            EXPECT_FLOAT_EQ(tau2[j], fit.tau2);
            mean0[j] += fit.beta[0] / kImputs;
            mean1[j] += fit.beta[1] / kImputs;
        }
    }
    const std::vector<float> beta0 = read_floats("analysis_m1/betaMaps/beta0.kzmimage.bin", kInside);
    const std::vector<float> beta1 = read_floats("analysis_m1/betaMaps/beta1.kzmimage.bin", kInside);
    for (int j = 0; j < kInside; j++) {
        EXPECT_FLOAT_EQ(beta0[j], mean0[j]);
        EXPECT_FLOAT_EQ(beta1[j], mean1[j]);
    }
    EXPECT_FALSE(file_exists("analysis_m1/betaMaps/beta2.kzmimage.bin"));
    struct stat st;
    EXPECT_EQ(stat("analysis_m1/meta", &st), 0);

    const std::string report = read_file("analysis_m1/mi/meta_report.txt");
    EXPECT_EQ(report.find("====== RUVO KZM META Report ====\nFolder: analysis_m1\nDate finished: "), 0u);
    EXPECT_NE(report.find("\nNumber of imputations: 2\nVoxels in mask 6\nAccurate Heterogeneity: 0\n"
                          "Max iterations (for acc het): 30\nTol (for acc het): 0.010000\n"
                          "Learning scale (for acc het): 2.000000\n======--------------------======\n"),
              std::string::npos)
        << report;

    // The model registers its averaged maps once, also after a second run,
    // which writes the same files again.
    run("m1");
    EXPECT_EQ(read_floats("analysis_m1/betaMaps/beta1.kzmimage.bin", kInside), beta1);
    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), 0);
    const std::list<std::string> maps = conf.GetModelConf("m1")->GetMaps();
    EXPECT_EQ(maps, (std::list<std::string>{"betaMaps/beta0.kzmimage.bin",
                                            "betaMaps/beta1.kzmimage.bin"}));
}

// The files do not depend on the number of worker threads: a mask of
// several voxel blocks and three imputations, fitted by one thread and by
// four (which share the blocks of an imputation and add its coefficients to
// the averages in imputation order); voxels of every block hold their own fit.
TEST_F(Meta, SameFilesWhateverTheThreadCount)
{
    const int nx = 60, ny = 50, nz = 12, length = nx * ny * nz;
    kzm_test::NiftiFixture mask;
    const float size[3] = {-2, 2, 2}, origin[3] = {60, -50, -12};
    mask.set_grid(nx, ny, nz, size, origin);
    int inside = 0;
    for (int v = 0; v < length; v++) {
        mask.values.push_back(v % 5 == 1 ? 0 : 1);
        inside += v % 5 != 1;
    }
    kzm_test::write_nifti("kzm_mask.nii.gz", mask);
    const int imputs = 3;
    write_study_maps("big", imputs, inside);
    std::vector<std::string> files = {"analysis_big/betaMaps/beta0.kzmimage.bin",
                                      "analysis_big/betaMaps/beta1.kzmimage.bin"};
    for (int i = 0; i < imputs; i++)
        for (const char* suffix : {"", "_var", "_z", "_QH", "_z_QH", "_I2", "_tau2"}) {
            char name[128];
            snprintf(name, sizeof name, "analysis_big/mi/i%05d/meta_I%05d%s.kzmimage.bin", i, i, suffix);
            files.push_back(name);
        }
    std::vector<std::string> first;
    for (int threads : {1, 4}) {
        RuvoKzmConf conf;
        ASSERT_EQ(conf.LoadConf(), 0);
        if (conf.GetModelConf("big") == nullptr) {
            ASSERT_EQ(conf.AddNewModel("big"), 0);
        }
        RuvoKzmModelConf* model = conf.GetModelConf("big");
        model->SetNImputs(imputs);
        model->SetVoxelsMask(inside);
        model->SetVar1("age");
        model->SetHyp(1, 0, 0, 0, 0);
        model->SetNThreads(threads);
        ASSERT_EQ(conf.SaveConf(), 0);
        const std::string out = run("big");
        ASSERT_EQ(out.substr(out.size() - 6), "dMeta\n") << out;
        for (size_t f = 0; f < files.size(); f++) {
            if (threads == 1) {
                first.push_back(read_file(files[f]));
            } else {
                EXPECT_TRUE(read_file(files[f]) == first[f]) << files[f];
            }
        }
    }
    const std::vector<float> est = read_floats("analysis_big/mi/i00002/meta_I00002.kzmimage.bin", inside);
    const std::vector<float> beta1 = read_floats("analysis_big/betaMaps/beta1.kzmimage.bin", inside);
    for (int j = 0; j < inside; j += 1999) {
        EXPECT_FLOAT_EQ(est[j], expected_fit(2, j).estimate) << "position " << j;
        float mean = 0;
        for (int i = 0; i < imputs; i++) mean += expected_fit(i, j).beta[1];
        EXPECT_NEAR(beta1[j], mean / imputs, 1e-6) << "position " << j;
    }
}

// A design that cannot be fitted at any voxel stops the command with a
// warning that names the problem and an unfinished-command line; nothing is
// written and the process goes on.
TEST_F(Meta, RefusesModelsThatCannotBeFitted)
{
    struct Case {
        const char* model;
        const char* problem;
    };
    for (const Case& c : {Case{"collinear", "collinear"}, Case{"few", "fewer included studies"},
                          Case{"flat", "moderator 'site' has the same value in all 6"}}) {
        SCOPED_TRACE(c.model);
        const std::string out = run(c.model);
        EXPECT_NE(out.find(std::string("\nwModel '") + c.model + "' cannot be fitted: "),
                  std::string::npos) << out;
        EXPECT_NE(out.find(c.problem), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 6), "cMeta\n");
        EXPECT_EQ(out.find("aMeta"), std::string::npos);
        EXPECT_FALSE(file_exists(std::string("analysis_") + c.model + "/meta"));
    }
}

// A study row removed from the table after the preprocessing: the map list no
// longer matches and the command stops before it fits anything.
TEST_F(Meta, ChangedStudyTableStopsBeforeFitting)
{
    kzm_test::write_file("kzm_table.txt", std::string(kTable).substr(0, std::string(kTable).rfind("s6 ")));
    {
        kzm_test::CaptureStdout quiet;
        kzmtable_load("kzm_table.txt");
    }
    const std::string out = run("m1");
    EXPECT_EQ(out, "wFile 'kzm_maps.txt' lists 12 maps, but the 5 studies of the study table need 10: "
                   "the study table has changed since the preprocessing. Please run the "
                   "preprocessing again\nc\n");
    EXPECT_FALSE(file_exists("analysis_m1/meta"));
}

// A moderator cell edited into no number after the fit: the design refuses
// it with the cell named before anything is fitted.
TEST_F(Meta, ModeratorCellThatIsNoNumberStopsBeforeFitting)
{
    std::string table = kTable;
    table.replace(table.find("s4 20 20 50"), 11, "s4 20 20 5O");
    kzm_test::write_file("kzm_table.txt", table);
    {
        kzm_test::CaptureStdout quiet;
        kzmtable_load("kzm_table.txt");
    }
    const std::string out = run("m1");
    EXPECT_NE(out.find("\nwModel 'm1' cannot be fitted: File 'kzm_table.txt', line 5, column 'age': '5O' is not a "
                       "finite number (study 's4')\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.substr(out.size() - 6), "cMeta\n");
    EXPECT_FALSE(file_exists("analysis_m1/meta"));
}

// Missing configuration or model: the diagnostic block on standard error,
// and a `w` line that names what is missing and a `c` line on standard output.
TEST_F(Meta, MissingModelPrintsItsBlock)
{
    EXPECT_EQ(run("nomodel"), "wCouldn't find configuration for model/test named 'nomodel': please check "
                              "that you've already run MLE and MI\nc\n");
    remove("kzmqov_params.xml");
    EXPECT_EQ(run("m1"), "wCouldn't load configuration file kzmqov_params.xml: please check that you've "
                         "already run preprocessing in this folder\nc\n");
    EXPECT_FALSE(file_exists("analysis_m1/mi/meta_report.txt"));
}

// With no voxel count the imputations and the per-imputation maps are
// full-grid NIfTI maps (estimate intent 1001, 0 outside the mask); the
// betaMaps folder is made but no averaged file is written or registered.
TEST_F(Meta, FullGridModelWritesNiftiMapsAndNoAveragedFiles)
{
    for (int i = 0; i < kImputs; i++) {
        const std::string folder = imputation_folder("full", i);
        for (int s = 0; s < kStudies; s++) {
            kzm_test::NiftiFixture y, v;
            y.values.assign(8, 0);
            v.values.assign(8, 1);
            for (int voxel = 0, j = 0; voxel < 8; voxel++) {
                if (kMask[voxel] == 0)
                    continue;
                y.values[voxel] = effect(i, s, j);
                v.values[voxel] = variance(i, s, j);
                j++;
            }
            char name[128];
            snprintf(name, sizeof name, "%s/s%d_I%05d", folder.c_str(), s + 1, i);
            kzm_test::write_nifti(std::string(name) + ".nii.gz", y);
            kzm_test::write_nifti(std::string(name) + "_var.nii.gz", v);
        }
    }
    const std::string out = run("full");
    EXPECT_EQ(out.substr(out.size() - 6), "dMeta\n") << out;
    kzm_test::NiftiImage est;
    ASSERT_TRUE(kzm_test::read_nifti("analysis_full/mi/i00001/meta_I00001.nii.gz", &est));
    EXPECT_EQ(est.intent_code, 1001);
    ASSERT_EQ(est.values.size(), 8u);
    for (int voxel = 0, j = 0; voxel < 8; voxel++) {
        if (kMask[voxel] == 0) {
            EXPECT_EQ(est.values[voxel], 0.0f);
            continue;
        }
        EXPECT_FLOAT_EQ(est.values[voxel], expected_fit(1, j).estimate) << voxel;
        j++;
    }
    EXPECT_TRUE(file_exists("analysis_full/mi/i00000/meta_I00000_tau2.nii.gz"));
    struct stat st;
    EXPECT_EQ(stat("analysis_full/betaMaps", &st), 0);
    EXPECT_FALSE(file_exists("analysis_full/betaMaps/beta0.kzmimage.bin"));
    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), 0);
    EXPECT_TRUE(conf.GetModelConf("full")->GetMaps().empty());
}
