// Multiple imputation: the test writes a small data folder (study mask, study
// table, model configuration, fitted coefficients and tau2, bound maps and an
// image study) and a share folder of kernels, runs the imputation and checks
// the imputed maps, logs, report and registrations.
#include "libkzm1_mi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Q_stats.h"
#include "Q_strings.h"
#include "libkzm.h"
#include "libkzm1_conf.h"
#include "libkzm1_grf.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "testkit.h"

using kzm_test::TempDir;

namespace {

// A grid of 14 x 13 x 10 voxels of 2 mm (kernel boxes never reach x or y
// beyond 11). The mask is the block x 1..9,
// y 2..8, z 2..7 without the voxel (4, 4, 4), with 0.5 (inside) at (6, 6, 6);
// its voxels at x = 1 lie in the grid's outer layers.
const int NX = 14, NY = 13, NZ = 10, LENGTH = NX * NY * NZ;
int index(int i, int j, int k) { return i + NX * (j + NY * k); }

std::vector<double> mask_values()
{
    std::vector<double> mask(LENGTH, 0);
    for (int k = 2; k <= 7; k++)
        for (int j = 2; j <= 8; j++)
            for (int i = 1; i <= 9; i++) mask[index(i, j, k)] = 1;
    mask[index(4, 4, 4)] = 0;
    mask[index(6, 6, 6)] = 0.5;
    return mask;
}

// The voxel whose kernels claim less dispersion than they can give.
const int BAD_VOXEL = index(5, 5, 5);

void write_map(const std::string& path, const std::vector<double>& values, int volumes = 1)
{
    kzm_test::NiftiFixture f;
    const float size[3] = {-2, 2, 2}, origin[3] = {10, -10, -8};
    f.set_grid(NX, NY, NZ, size, origin);
    if (volumes > 1) f.set_dims({NX, NY, NZ, (short)volumes});
    f.values = values;
    kzm_test::write_nifti(path, f);
}

// Kernel files: extents `reach` on every side (clipped to the grid) at the
// mask voxels, weighted by their synthetic kernel's sum of squares.
void write_kernel(const std::string& path, int reach, float fwhm)
{
    const std::vector<double> mask = mask_values();
    std::string bytes(reinterpret_cast<const char*>(&fwhm), 4);
    for (int v = 0; v < LENGTH; v++) {
        unsigned char e[6] = {0, 0, 0, 0, 0, 0};
        float weight = 0;
        if (mask[v] != 0) {
            const int c[3] = {v % NX, v / NX % NY, v / NX / NY}, n[3] = {NX, NY, NZ};
            for (int a = 0; a < 3; a++) {
                e[2 * a] = (unsigned char)std::min(reach, c[a]);
                e[2 * a + 1] = (unsigned char)std::min(reach, n[a] - 1 - c[a]);
            }
            float* k = kzm1_grf_genSynthKernel(e[0], e[1], e[2], e[3], e[4], e[5], fwhm);
            const int size = (e[0] + e[1] + 1) * (e[2] + e[3] + 1) * (e[4] + e[5] + 1);
            for (int b = 0; b < size; b++) weight += k[b] * k[b];
            free(k);
            if (v == BAD_VOXEL) weight = 1e-6f;
        }
        bytes.append(reinterpret_cast<const char*>(e), 6);
        bytes.append(reinterpret_cast<const char*>(&weight), 4);
    }
    kzm_test::write_file(path, bytes);
}

// Bounds of peak study s1: L = -0.4 + 0.02 x, U = L + 1.2, except z = 3
// where they lie 0.01 apart, and at the bad voxel, whose bounds are so wide
// that the dispersion wanted there lies below what its kernel can give.
// s4: [0, 0.8].
double lower_s1(int v) { return v == BAD_VOXEL ? -50 : -0.4 + 0.02 * (v % NX); }
double upper_s1(int v)
{
    return v == BAD_VOXEL ? 50 : lower_s1(v) + (v / NX / NY == 3 ? 0.01 : 1.2);
}

// Hedges g variance coefficients (one sample of n, or two samples).
void k1_k2(int n1, int n2, double* k1, double* k2)
{
    const double N = n1 + n2, c = n2 ? N - 4 : N - 3;
    const double a = n2 ? (N - 3) / 2 : (N - 2) / 2;
    *k1 = n2 ? 1.0 / n1 + 1.0 / n2 : 1.0 / n1;
    const double R = std::exp(std::lgamma(a) - std::lgamma(a + 0.5));
    *k2 = 1 - c / 2 * R * R;
}

// The map list of the preprocessing: s2 is the image study.
const char* const kMaps = "pp/s1_lower\npp/s1_upper\npp/s2\npp/s2_var\npp/s3_lower\npp/s3_upper\n"
                          "pp/s4_lower\npp/s4_upper\n";

class Imputation : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static TempDir share;
        mkdir(share.file("share").c_str(), 0755);
        mkdir(share.file("share/kernels").c_str(), 0755);
        write_kernel(share.file("share/kernels/KernelDimensionsAndWeights_cor_tpl_2mm_k1"), 1, 4);
        write_kernel(share.file("share/kernels/KernelDimensionsAndWeights_cor_tpl_2mm_k2"), 2, 8);
        Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", share.path().c_str());
    }

    void SetUp() override
    {
        ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
        ASSERT_EQ(chdir(data_.path().c_str()), 0);
        write_map("kzm_mask.nii.gz", mask_values());
        kzm_test::write_file("kzm_table.txt", "study n1 n2\ns1 20 0\ns2 15 15\ns3 12 12\ns4 25 0\n");
        kzm_test::write_file("kzm_maps.txt", kMaps);
        kzm_test::CaptureStdout quiet;
        kzmtable_load("kzm_table.txt");
        quiet.stop();
        write_conf(3);
        mkdir("analysis_M", 0755);
        mkdir("analysis_M/mi", 0755);
        std::vector<double> coef(LENGTH), tau2(LENGTH, 0.05);
        for (int v = 0; v < LENGTH; v++) coef[v] = 0.1 + 0.03 * (v / NX % NY);
        write_map("analysis_M/mi/coeff.nii.gz", coef);
        write_map("analysis_M/mi/tau2.nii.gz", tau2);
        // s1 and s4 are peak studies, s2 an image study, s3 has no source.
        mkdir("pp", 0755);
        kzm_test::write_file("s1.spm_mni.txt", "");
        kzm_test::write_file("s4.no_peaks.txt", "");
        kzm_test::write_file("s2.nii.gz", "");
        std::vector<double> L1(LENGTH), U1(LENGTH), L4(LENGTH, 0), U4(LENGTH, 0.8), g2(LENGTH), v2(LENGTH);
        for (int v = 0; v < LENGTH; v++) {
            L1[v] = lower_s1(v);
            U1[v] = upper_s1(v);
            g2[v] = 0.01 * (v % 17);
            v2[v] = 0.07 + 0.001 * (v % 5);
        }
        write_map("pp/s1_lower.nii.gz", L1);
        write_map("pp/s1_upper.nii.gz", U1);
        write_map("pp/s4_lower.nii.gz", L4);
        write_map("pp/s4_upper.nii.gz", U4);
        write_map("pp/s2.nii.gz", g2);
        write_map("pp/s2_var.nii.gz", v2);
    }
    void TearDown() override { ASSERT_EQ(chdir(old_), 0); }

    static void write_conf(int threads, const char* corTemplate = "tpl_2mm")
    {
        RuvoKzmConf conf;
        ASSERT_EQ(conf.AddNewModel("M"), 0);
        RuvoKzmModelConf* mc = conf.GetModelConf("M");
        mc->SetCorTemplate(corTemplate);
        mc->SetNThreads(threads);
        mc->SetNStudies(4);
        ASSERT_EQ(conf.SaveConf(), 0);
    }

    // Runs the imputation quietly and returns its standard output.
    static std::string run(int m)
    {
        kzm_test::CaptureStdout out;
        kzm1_mi("M", m);
        return out.stop();
    }

    static std::vector<float> read_raw(const std::string& path)
    {
        const std::string bytes = kzm_test::read_file(path);
        std::vector<float> values(bytes.size() / 4);
        memcpy(values.data(), bytes.data(), values.size() * 4);
        return values;
    }

    static std::string imputation(const char* study, int i, const char* suffix = "")
    {
        char path[256];
        snprintf(path, sizeof path, "analysis_M/mi/i%05d/%s_I%05d%s.kzmimage.bin", i, study, i, suffix);
        return path;
    }

    // Kernel numbers of the log, per peak study in study order.
    static std::vector<std::vector<int>> logged_kernels(size_t voxels)
    {
        std::istringstream log(kzm_test::read_file("log/logKernelsSelected"));
        std::vector<std::vector<int>> kernels;
        std::string line;
        for (size_t n = 0; std::getline(log, line); n++) {
            if (n % voxels == 0) kernels.emplace_back();
            int v, kernel;
            float weight, kernelWeight;
            EXPECT_EQ(sscanf(line.c_str(), "%d %f %d %f", &v, &weight, &kernel, &kernelWeight), 4) << line;
            kernels.back().push_back(kernel);
        }
        return kernels;
    }

    // Grid voxels inside the mask, in order.
    static std::vector<int> inside()
    {
        std::vector<int> voxels;
        const std::vector<double> mask = mask_values();
        for (int v = 0; v < LENGTH; v++)
            if (mask[v] != 0) voxels.push_back(v);
        return voxels;
    }

    TempDir data_;
    char old_[4096];
};

TEST_F(Imputation, ImputedValuesLieWithinTheBoundsWithTheStudysVariance)
{
    const std::string out = run(4);
    EXPECT_NE(out.find("iExecuting MI for M s_name with 4 imputs and filter ''\naStarting MI... with nImputs 4\n"),
              std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 4), "dMI\n");
    const std::vector<int> voxels = inside();
    const std::vector<std::vector<int>> kernels = logged_kernels(voxels.size());
    ASSERT_EQ(kernels.size(), 2u);
    struct Study {
        const char* name;
        int n1, n2;
        const std::vector<int>& kernel;
    } peaks[] = {{"s1", 20, 0, kernels[0]}, {"s4", 25, 0, kernels[1]}};
    for (const Study& s : peaks) {
        double k1, k2;
        k1_k2(s.n1, s.n2, &k1, &k2);
        for (int i = 0; i < 4; i++) {
            const std::vector<float> g = read_raw(imputation(s.name, i));
            const std::vector<float> var = read_raw(imputation(s.name, i, "_var"));
            ASSERT_EQ(g.size(), voxels.size());
            ASSERT_EQ(var.size(), voxels.size());
            for (size_t j = 0; j < voxels.size(); j++) {
                const int v = voxels[j];
                const bool s1 = s.name[1] == '1';
                const double L = s1 ? lower_s1(v) : 0, U = s1 ? upper_s1(v) : 0.8;
                EXPECT_GE(g[j], (float)L - 1e-6f) << s.name << " voxel " << v;
                EXPECT_LE(g[j], (float)U + 1e-6f) << s.name << " voxel " << v;
                EXPECT_NEAR(var[j], k1 + k2 * g[j] * g[j], 1e-6) << s.name << " voxel " << v;
                // Voxels without a kernel (bounds closer than 0.02 among them)
                // and the bad voxel take the midpoint, the outer layers the
                // lower bound.
                if (s1 && v / NX / NY == 3) {
                    EXPECT_LT(s.kernel[j], 0);
                }
                if (s.kernel[j] < 0 || (s1 && v == BAD_VOXEL)) {
                    EXPECT_FLOAT_EQ(g[j], (float)((L + U) / 2)) << s.name << " voxel " << v;
                } else if (v % NX == 1) {
                    EXPECT_FLOAT_EQ(g[j], (float)L) << s.name << " voxel " << v;
                }
            }
        }
    }
    // The imputations differ from each other where the bounds are wide.
    EXPECT_NE(read_raw(imputation("s1", 0)), read_raw(imputation("s1", 1)));
    EXPECT_GT(std::count_if(kernels[0].begin(), kernels[0].end(), [](int k) { return k >= 0; }), 100);
    // A study without any source gets no files.
    EXPECT_FALSE(kzm_test::file_exists(imputation("s3", 0)));
}

TEST_F(Imputation, ImageStudiesAreCopiedIntoEveryImputation)
{
    run(3);
    const std::vector<int> voxels = inside();
    for (int i = 0; i < 3; i++) {
        const std::vector<float> g = read_raw(imputation("s2", i)), var = read_raw(imputation("s2", i, "_var"));
        ASSERT_EQ(g.size(), voxels.size());
        for (size_t j = 0; j < voxels.size(); j++) {
            EXPECT_EQ(g[j], (float)(0.01 * (voxels[j] % 17)));
            EXPECT_EQ(var[j], (float)(0.07 + 0.001 * (voxels[j] % 5)));
        }
    }
}

TEST_F(Imputation, SameInputsGiveByteIdenticalFilesWhateverTheThreadCount)
{
    run(5);
    std::vector<std::string> first;
    for (int i = 0; i < 5; i++) first.push_back(kzm_test::read_file(imputation("s1", i)) + kzm_test::read_file(imputation("s4", i, "_var")));
    write_conf(1);
    run(5);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(kzm_test::read_file(imputation("s1", i)) + kzm_test::read_file(imputation("s4", i, "_var")), first[i]) << i;
}

// Over many imputations the smoothed value a = (G - L) / (U - L) at a voxel
// has the mean fraction P of the truncated normal as its mean and r P (1 - P)
// as its variance: the kernel mixes Bernoulli draws of probability P.
TEST_F(Imputation, ImputationsFollowTheTruncatedNormalOfTheFittedModel)
{
    const int m = 400;
    run(m);
    const std::vector<int> voxels = inside();
    double k1, k2;
    k1_k2(20, 0, &k1, &k2);
    for (int probe : {index(5, 6, 5), index(8, 3, 2), index(3, 8, 7)}) {
        const size_t j = std::find(voxels.begin(), voxels.end(), probe) - voxels.begin();
        const double L = lower_s1(probe), U = upper_s1(probe);
        const double mu = 0.1 + 0.03 * (probe / NX % NY), sd = std::sqrt(k1 + 0.05 + mu * mu * k2);
        const double za = (L - mu) / sd, zb = (U - mu) / sd;
        const auto phi = [](double z) { return std::exp(-z * z / 2) / std::sqrt(2 * M_PI); };
        const auto Phi = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };
        const double mass = Phi(zb) - Phi(za), ratio = (phi(za) - phi(zb)) / mass;
        const double P = (mu + sd * ratio - L) / (U - L);
        double sum = 0, sum2 = 0;
        for (int i = 0; i < m; i++) {
            const double a = (read_raw(imputation("s1", i))[j] - L) / (U - L);
            sum += a;
            sum2 += a * a;
        }
        const double mean = sum / m, var = sum2 / m - mean * mean;
        const double truncVar = sd * sd * (1 + (za * phi(za) - zb * phi(zb)) / mass - ratio * ratio);
        const double r = truncVar / ((U - L) * (U - L) * P * (1 - P));
        EXPECT_NEAR(mean, P, 4 * std::sqrt(r * P * (1 - P) / m)) << "voxel " << probe;
        EXPECT_NEAR(var / (r * P * (1 - P)), 1.0, 0.25) << "voxel " << probe;
    }
}

// The straightforward form: every grid voxel and imputation draws from one
// std::minstd_rand0 seeded with 1 (std::generate_canonical<double, 53>),
// study after study, and each imputed value is one kzm1_grf_applyKernel of
// the full-grid field of its imputation.
TEST_F(Imputation, ImputedValuesEqualTheStraightforwardComputation)
{
    const int m = 3;
    run(m);
    const std::vector<int> voxels = inside();
    const std::vector<std::vector<int>> kernels = logged_kernels(voxels.size());
    std::minstd_rand0 engine(1);
    short dim[3] = {NX, NY, NZ};
    float size[3] = {-2, 2, 2}, origin[3] = {10, -10, -8};
    struct Study {
        const char* name;
        int n1;
        bool s1;
    } peaks[] = {{"s1", 20, true}, {"s4", 25, false}};
    for (int p = 0; p < 2; p++) {
        std::vector<std::vector<float>> fields(m, std::vector<float>(LENGTH));
        for (int v = 0; v < LENGTH; v++)
            for (int i = 0; i < m; i++) fields[i][v] = (float)std::generate_canonical<double, 53>(engine);
        double k1, k2;
        k1_k2(peaks[p].n1, 0, &k1, &k2);
        std::vector<std::vector<float>> imputed;
        for (int i = 0; i < m; i++) imputed.push_back(read_raw(imputation(peaks[p].name, i)));
        int checked = 0;
        for (size_t j = 0; j < voxels.size(); j += 3) {
            const int v = voxels[j], k = kernels[p][j];
            if (k < 0 || v == BAD_VOXEL || v % NX == 1) continue;
            const float L = peaks[p].s1 ? (float)lower_s1(v) : 0.0f, U = peaks[p].s1 ? (float)upper_s1(v) : 0.8f;
            const float mu = (float)(0.1 + 0.03 * (v / NX % NY));
            float out[2];
            Q_truncnorm2pseudobinom(out, mu, std::sqrt((float)(k1 + 0.05 + mu * mu * k2)), L, U);
            std::vector<float> P(LENGTH), r(LENGTH);
            P[v] = out[0];
            r[v] = out[1];
            unsigned char extents[6];
            float* kernel = kzm1_grf_getKernel(v, k, extents);
            for (int i = 0; i < m; i++) {
                const float a = kzm1_grf_applyKernel(v, kernel, extents, P.data(), r.data(), fields[i].data(), dim, size, origin);
                EXPECT_NEAR(imputed[i][j], L + (U - L) * a, 1e-5) << peaks[p].name << " voxel " << v << " imputation " << i;
            }
            free(kernel);
            checked++;
        }
        EXPECT_GT(checked, 30);
    }
}

TEST_F(Imputation, LogsReportRegistrationsAndTheUnusableKernelWarning)
{
    const std::string out = run(2);
    // The bad voxel of s1, whose kernel cannot give the dispersion it wants.
    EXPECT_NE(out.find("\nw1 voxels had no usable imputation kernel"), std::string::npos);

    const std::vector<int> voxels = inside();
    EXPECT_EQ(kzm_test::read_file("log/logImputations"), "");
    std::istringstream log(kzm_test::read_file("log/logKernelsSelected"));
    std::string line;
    size_t lines = 0;
    while (std::getline(log, line)) {
        int v, kernel;
        float weight, kernelWeight;
        ASSERT_EQ(sscanf(line.c_str(), "%d %f %d %f", &v, &weight, &kernel, &kernelWeight), 4) << line;
        EXPECT_EQ(v, voxels[lines % voxels.size()]);
        EXPECT_EQ(line.back(), ' ');
        if (kernel < 0) EXPECT_EQ(kernelWeight, 0.0f);
        else EXPECT_TRUE(kernel <= 1 && kernelWeight > 0 && kernelWeight < weight) << line;
        lines++;
    }
    EXPECT_EQ(lines, 2 * voxels.size());  // one line per mask voxel of each peak study

    const std::string report = kzm_test::read_file("analysis_M/mi/mi_report.txt");
    EXPECT_EQ(report.rfind("====== RUVO KZM MI Report ======\nFolder: analysis_M\nDate finished: ", 0), 0u);
    const std::string rest = report.substr(report.find("Number of imputations"));
    EXPECT_EQ(rest, "Number of imputations: 2\nVoxel size 2\nCorrelation template tpl_2mm\nVoxels in mask " +
                        std::to_string(voxels.size()) + "\n======--------------------======\n");

    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), 0);
    RuvoKzmModelConf* mc = conf.GetModelConf("M");
    EXPECT_EQ(mc->GetNImputs(), 2);
    EXPECT_EQ(mc->GetVoxelsMask(), (int)voxels.size());
    const std::list<std::string> maps = mc->GetMaps();
    EXPECT_EQ(maps.size(), 12u);
    EXPECT_EQ(maps.front(), "mi/i00000/s1_I00000.kzmimage.bin");
    EXPECT_EQ(maps.back(), "mi/i00001/s4_I00001_var.kzmimage.bin");
}

TEST_F(Imputation, FoldersOfAnEarlierRunWithMoreImputationsAreRemoved)
{
    for (const char* f : {"analysis_M/mi/i00001", "analysis_M/mi/i00004", "analysis_M/mi/i0004x"}) mkdir(f, 0755);
    kzm_test::write_file("analysis_M/mi/i00004/s1_I00004.kzmimage.bin", "old");
    kzm_test::write_file("analysis_M/mi/i00004/meta_I00004_QH.kzmimage.bin", "old");
    kzm_test::write_file("analysis_M/mi/i00001/meta_I00001.kzmimage.bin", "kept");
    {
        RuvoKzmConf conf;
        ASSERT_EQ(conf.LoadConf(), 0);
        conf.GetModelConf("M")->AddMap("mi/i00004/s1_I00004.kzmimage.bin", 0);
        conf.GetModelConf("M")->AddMap("betaMaps/beta0.kzmimage.bin", 0);
        ASSERT_EQ(conf.SaveConf(), 0);
    }
    run(2);
    struct stat st;
    EXPECT_NE(stat("analysis_M/mi/i00004", &st), 0);
    EXPECT_EQ(stat("analysis_M/mi/i0004x", &st), 0);
    EXPECT_EQ(kzm_test::read_file("analysis_M/mi/i00001/meta_I00001.kzmimage.bin"), "kept");
    EXPECT_TRUE(kzm_test::file_exists(imputation("s1", 1)));
    // The model no longer lists the removed imputation, but keeps other maps.
    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), 0);
    RuvoKzmModelConf* mc = conf.GetModelConf("M");
    EXPECT_FALSE(mc->MapExists("mi/i00004/s1_I00004.kzmimage.bin"));
    EXPECT_TRUE(mc->MapExists("mi/i00001/s1_I00001.kzmimage.bin"));
    EXPECT_TRUE(mc->MapExists("betaMaps/beta0.kzmimage.bin"));
}

// The surplus folders of an earlier run go only once the new run is complete:
// a rerun that stops half way leaves the earlier imputations and their
// registrations as they were.
TEST_F(Imputation, AnInterruptedRerunWithFewerImputationsLeavesTheEarlierOnesUsable)
{
    run(3);
    ASSERT_TRUE(kzm_test::file_exists(imputation("s4", 2)));
    unlink("pp/s4_upper.nii.gz");  // the rerun stops at the last study
    EXPECT_EXIT({ dup2(2, 1); kzm1_mi("M", 2); }, testing::ExitedWithCode(1), "pp/s4_upper.nii.gz");
    for (const char* study : {"s1", "s2", "s4"})
        for (const char* suffix : {"", "_var"}) EXPECT_TRUE(kzm_test::file_exists(imputation(study, 2, suffix)));
    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), 0);
    RuvoKzmModelConf* mc = conf.GetModelConf("M");
    EXPECT_EQ(mc->GetNImputs(), 3);
    EXPECT_TRUE(mc->MapExists("mi/i00002/s4_I00002.kzmimage.bin"));
}

TEST_F(Imputation, RefusalsAndMissingInputs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Refused at the start with a `w` and a `c` line: more imputations than
    // the pooling can load now rather than hours later.
    for (const int m : {0, 1501}) {
        SCOPED_TRACE(m);
        kzm_test::CaptureStdout out;
        EXPECT_EQ(kzm1_mi("M", m), -1);
        EXPECT_EQ(out.stop(), m == 0 ? "wThe number of imputations must be at least 1 (0 given)\nc\n"
                                     : "wThe number of imputations must be at most 1500, as many as the "
                                       "pooling can load (1501 given)\nc\n");
    }
    EXPECT_FALSE(kzm_test::file_exists("log"));
    // A map that cannot be saved stops the command, naming it and the error:
    // an imputed map, and a study's own map copied as its imputations.
    mkdir("analysis_M/mi/i00001", 0755);
    mkdir("analysis_M/mi/i00001/s1_I00001_var.kzmimage.bin", 0755);
    EXPECT_EXIT({ dup2(2, 1); kzm1_mi("M", 2); }, testing::ExitedWithCode(1),
                "File 'analysis_M/mi/i00001/s1_I00001_var.kzmimage.bin' not writable: Is a directory");
    rmdir("analysis_M/mi/i00001/s1_I00001_var.kzmimage.bin");
    mkdir("analysis_M/mi/i00001/s2_I00001.kzmimage.bin", 0755);
    EXPECT_EXIT({ dup2(2, 1); kzm1_mi("M", 2); }, testing::ExitedWithCode(1),
                "File 'analysis_M/mi/i00001/s2_I00001.kzmimage.bin' not writable: Is a directory");
    unlink("pp/s4_upper.nii.gz");
    EXPECT_EXIT({ dup2(2, 1); kzm1_mi("M", 1); }, testing::ExitedWithCode(1), "pp/s4_upper.nii.gz");
    // A fitted model that cannot be read, and a template without imputation
    // kernels, stop the command before its logs begin (each in a process of
    // its own: the kernels are loaded once per process).
    std::filesystem::remove_all("log");
    ASSERT_EQ(rename("analysis_M/mi/coeff.nii.gz", "analysis_M/mi/coeff.kept"), 0);
    EXPECT_EXIT({ dup2(2, 1); kzm1_mi("M", 1); }, testing::ExitedWithCode(1),
                "analysis_M/mi/coeff.nii.gz. not found");
    EXPECT_FALSE(kzm_test::file_exists("log"));
    ASSERT_EQ(rename("analysis_M/mi/coeff.kept", "analysis_M/mi/coeff.nii.gz"), 0);
    write_conf(1, "other_2mm");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            exit(kzm1_mi("M", 1) == -1 ? 3 : 0);
        },
        testing::ExitedWithCode(3), "\nwCouldn't load any GRF kernel for template other_2mm\nc\n");
    EXPECT_FALSE(kzm_test::file_exists("log"));
}

// A folder that the imputations could not be written to stops the command
// before any work: the data folder (logs, configuration), the analysis
// folder and its "mi" folder.
TEST_F(Imputation, AnUnwritableFolderIsRefusedBeforeAnyWork)
{
    for (const char* folder : {".", "analysis_M", "analysis_M/mi"}) {
        SCOPED_TRACE(folder);
        const kzm_test::RunResult r = kzm_test::run_without_writes(".", folder, [] { return kzm1_mi("M", 2); });
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "wFolder '" + kzm_test::absolute_path(folder) +
                             "' is not writable (Permission denied)\nc\n");
        EXPECT_FALSE(kzm_test::file_exists("log"));
        EXPECT_FALSE(kzm_test::file_exists("analysis_M/mi/i00000"));
    }
}

TEST_F(Imputation, MissingModelOrChangedStudyTableStopWithoutWriting)
{
    testing::internal::CaptureStderr();
    {
        kzm_test::CaptureStdout out;
        EXPECT_EQ(kzm1_mi("Other", 2), -1);
        EXPECT_EQ(out.stop(), "wCouldn't find configuration for model/test named 'Other': please check that "
                              "you've already run MLE\nc\n");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Couldn't find configuration for model/test named 'Other'.\n"
              "Please check that you've already run MLE.\nAborting...\n");
    // s2 became an image study after the preprocessing made it a peak study.
    kzm_test::write_file("kzm_maps.txt", "pp/s1_lower\npp/s1_upper\npp/s2_lower\npp/s2_upper\n"
                                         "pp/s3_lower\npp/s3_upper\npp/s4_lower\npp/s4_upper\n");
    kzm_test::CaptureStdout out;
    EXPECT_EQ(kzm1_mi("M", 2), -1);
    EXPECT_EQ(out.stop(), "wFile 'kzm_maps.txt' does not match the study table: study 2 ('s2') needs the maps "
                          "'pp/s2' and 'pp/s2_var', but the file lists 'pp/s2_lower' and 'pp/s2_upper' in "
                          "their place. Please run the preprocessing again\nc\n");
    EXPECT_FALSE(kzm_test::file_exists("log/logKernelsSelected"));
}

}  // namespace
