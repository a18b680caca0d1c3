// Pooling by Rubin's rules: per-imputation meta-analysis maps written by the
// test are pooled and the nine result maps compared with a straightforward
// double-precision computation of the same rules.
#include "libkzm1_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Q_distributions.h"
#include "libkzm1_conf.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "testkit.h"

using kzm_test::TempDir;

namespace {

// Output suffixes in the order the pool registers its maps; the enum below indexes this array, the
// maps read back by the tests, and the expected-value array of the first test, so all three orders
// must stay in step.
const char* const SUFFIXES[] = {"_g", "_var", "_z", "_tau2", "_h_h2", "_h_i2", "_h_Q", "_h_df1", "_h_Q_z"};
enum { G, VAR, Z, TAU2, H2, I2, Q, DF1, QZ };

// Values of one imputation at the mask voxels.
struct Imputation {
    // One value per mask voxel, in grid order of the non-zero mask voxels; each vector is written
    // unchanged as one raw float file of an imputation.
    std::vector<float> g, v, i2, q, tau2;
};

// A grid of 3 x 2 x 2 voxels whose mask holds `inside` (1 inside, 0 outside).
const std::vector<double> MASK = {1, 0, 1, 1, 0, 1, 0.5, 1, 0, 0, 0, 1};

// Each test runs in its own temporary folder holding a 12-voxel mask, a study table with no
// studies and an empty map list; the configuration is written per test by write_conf.
class Pool : public testing::Test {
protected:
    void SetUp() override
    {
        // The old working folder is kept so TearDown can return to it; the chdir makes every
        // relative path the tests use, such as analysis_M, land in the temporary folder.
        ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        kzm_test::NiftiFixture mask;
        // A later test writes full-grid input maps with this same size and origin so that they
        // match the mask grid.
        const float size[3] = {-2, 2, 2}, origin[3] = {2, -2, -2};
        mask.set_grid(3, 2, 2, size, origin);
        mask.values = MASK;
        kzm_test::write_nifti("kzm_mask.nii.gz", mask);
        // Any non-zero value counts as inside, so the 0.5 voxel is a mask voxel and inside_ is 7
        // for MASK, the count the mask-mismatch error message reports.
        for (double value : MASK) inside_ += value != 0;
        // The pooling reads no study map: a study table without studies and
        // its (empty) map list.
        kzm_test::write_file("kzm_table.txt", "study n1\n");
        // With zero studies the table needs zero maps, so this empty list passes the pooling's
        // check that the map list matches the study table.
        kzm_test::write_file("kzm_maps.txt", "");
        // Table loading prints to standard output; the capture only holds it back while in scope.
        kzm_test::CaptureStdout quiet;
        kzmtable_load("kzm_table.txt");
    }
    void TearDown() override { ASSERT_EQ(chdir(old_), 0); }

    // The model "M" with m imputations of n studies and one moderator (k = n - 2),
    // pooled by `threads` worker threads (0: the configuration's count).
    void write_conf(int m, int n, int voxelsMask, int threads = 0)
    {
        // A fresh configuration holding only model M; tests that call write_conf twice rely on the
        // second save taking the new settings.
        RuvoKzmConf conf;
        ASSERT_EQ(conf.AddNewModel("M"), 0);
        RuvoKzmModelConf* mc = conf.GetModelConf("M");
        // With threads left at 0 the model keeps the configuration's own thread count.
        if (threads > 0) mc->SetNThreads(threads);
        mc->SetNImputs(m);
        mc->SetNStudies(n);
        mc->SetVar1("age");
        // The voxel count the compact imputation files hold; it must equal the mask's count or
        // pooling stops, and 0 makes the pool read full-grid NIfTI inputs instead.
        mc->SetVoxelsMask(voxelsMask);
        ASSERT_EQ(conf.SaveConf(), 0);
    }

    static void write_raw(const std::string& path, const std::vector<float>& values)
    {
        // Bytes are written in host order with no header, four per float, so a file's length alone
        // tells the pooling how many voxels it holds.
        kzm_test::write_file(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
    }

    void write_imputations(const std::vector<Imputation>& imps)
    {
        for (size_t i = 0; i < imps.size(); i++) {
            char folder[64], prefix[128];
            // Imputation i lives in analysis_M/mi/i followed by i in five digits, with file prefix
            // meta_I and the same five digits; the effect-size map has no suffix.
            snprintf(folder, sizeof folder, "analysis_M/mi/i%05zu", i);
            snprintf(prefix, sizeof prefix, "%s/meta_I%05zu", folder, i);
            // Return values are ignored so existing folders are fine; this lets a test rewrite
            // only some imputations over an earlier set.
            mkdir("analysis_M", 0755);
            mkdir("analysis_M/mi", 0755);
            mkdir(folder, 0755);
            const std::string p = prefix;
            write_raw(p + ".kzmimage.bin", imps[i].g);
            write_raw(p + "_var.kzmimage.bin", imps[i].v);
            write_raw(p + "_I2.kzmimage.bin", imps[i].i2);
            write_raw(p + "_QH.kzmimage.bin", imps[i].q);
            write_raw(p + "_tau2.kzmimage.bin", imps[i].tau2);
        }
    }

    // The full-grid values of one output map, checked for its header.
    std::vector<float> output(int map)
    {
        kzm_test::NiftiImage image;
        // Each output map must be full-grid (12 values, outside voxels included) and carry NIfTI
        // intent code 1001.
        EXPECT_TRUE(kzm_test::read_nifti(std::string("analysis_M/M") + SUFFIXES[map] + ".nii.gz", &image));
        EXPECT_EQ(image.intent_code, 1001);
        EXPECT_EQ(image.values.size(), MASK.size());
        return image.values;
    }

    // Imputations with the same value at every mask voxel.
    std::vector<Imputation> uniform(const std::vector<std::vector<float>>& rows)
    {
        std::vector<Imputation> imps;
        for (const auto& r : rows) {
            Imputation imp;
            // Row columns are taken in the order g, variance, I2, Q, tau2, each copied to every
            // mask voxel.
            imp.g.assign(inside_, r[0]);
            imp.v.assign(inside_, r[1]);
            imp.i2.assign(inside_, r[2]);
            imp.q.assign(inside_, r[3]);
            imp.tau2.assign(inside_, r[4]);
            imps.push_back(imp);
        }
        return imps;
    }

    TempDir dir_;
    char old_[4096];
    int inside_ = 0;
};

// Rubin's rules and the D2 rule in double precision.
struct Expected {
    // Expected pooled values in double precision; h2 is derived from the pooled I2 in percent as
    // 100 / (100 - I2).
    double g, T, z, tau2, i2, h2, Qmap, Qz;
};

// Pools voxel j (compact index) of all imputations, with k the numerator degrees of freedom. The
// effect size and within variance W are plain means; tau2 and I2 are pooled as the square of the
// mean of their square roots. B and the variance of the roots of Q divide by m - 1, so this needs
// at least two imputations. For example, Q of 0 and 100 give Qbar 50, mean root 5, root variance
// 50, r 75 and D2 = (5 - 225) / 76, about -2.89.
Expected rubin(const std::vector<Imputation>& imps, int j, double k)
{
    const double m = (double)imps.size();
    double g = 0, W = 0, rt = 0, rI = 0, Qbar = 0, rQ = 0;
    for (const Imputation& imp : imps) {
        g += imp.g[j] / m;
        W += imp.v[j] / m;
        rt += std::sqrt(imp.tau2[j]) / m;
        rI += std::sqrt(imp.i2[j]) / m;
        Qbar += imp.q[j] / m;
        rQ += std::sqrt(imp.q[j]) / m;
    }
    double B = 0, varRootQ = 0;
    for (const Imputation& imp : imps) {
        B += std::pow(imp.g[j] - g, 2) / (m - 1);
        varRootQ += std::pow(std::sqrt(imp.q[j]) - rQ, 2) / (m - 1);
    }
    Expected e;
    e.g = g;
    e.T = W + (1 + 1 / m) * B;
    e.z = g / std::sqrt(e.T);
    e.tau2 = rt * rt;
    e.i2 = rI * rI;
    e.h2 = 100 / (100 - e.i2);
    const double r = (1 + 1 / m) * varRootQ;
    const double D2 = (Qbar / k - (m + 1) / (m - 1) * r) / (1 + r);
    // When every imputation has the same Q, r is 0 and df2 is infinite, so D2 = Qbar / k is
    // referred to a chi-square on k degrees of freedom.
    const double df2 = (m - 1) / std::pow(k, 3 / m) * std::pow(1 + 1 / r, 2);
    // Qmap turns the F probability of D2 back into a chi-square quantile on k degrees of freedom;
    // Qz turns its other probability into a normal quantile.
    e.Qmap = Q_qchisq(Q_pf(D2, k, df2, 1), k, 1);
    e.Qz = Q_qz(Q_pf(D2, k, df2, 0));
    return e;
}

TEST_F(Pool, RubinsRulesOnHandMadeImputations)
{
    // Three imputations that differ from voxel to voxel.
    std::vector<Imputation> imps(3);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < inside_; j++) {
            // The third imputation's slope in j differs from the others, so the between-imputation
            // variance B changes from voxel to voxel instead of staying constant.
            imps[i].g.push_back(0.2f + 0.1f * i - 0.05f * j + (i == 2 ? 0.07f * j : 0));
            imps[i].v.push_back(0.04f + 0.01f * i + 0.002f * j);
            imps[i].i2.push_back(20.0f + 15.0f * i + j);
            // Q differs between imputations at every voxel (12, 15 and 24 plus 0.5 j), so the
            // spread of its roots is non-zero and df2 stays finite.
            imps[i].q.push_back(12.0f + 3.0f * i * i + 0.5f * j);
            imps[i].tau2.push_back(0.01f * (i + 1) * (j + 1));
        }
    // Twelve studies and one moderator give k = 10, the value expected in the df1 map and passed
    // to rubin.
    write_conf(3, 12, inside_);
    write_imputations(imps);
    kzm_test::CaptureStdout out;
    kzm1_pool("M");
    const std::string text = out.stop();
    // The pooling's standard output must begin and end with these framing lines.
    EXPECT_EQ(text.substr(0, 6), "aPool\n");
    EXPECT_EQ(text.substr(text.size() - 6), "dPool\n");

    std::vector<std::vector<float>> maps;
    for (int o = 0; o < 9; o++) maps.push_back(output(o));
    // v walks the full grid while j advances only at mask voxels, so j matches the compact order
    // in which the imputation files were written.
    for (size_t v = 0, j = 0; v < MASK.size(); v++) {
        if (MASK[v] == 0) {
            for (int o = 0; o < 9; o++) EXPECT_EQ(maps[o][v], 0.0f) << SUFFIXES[o] << " voxel " << v;
            continue;
        }
        const Expected e = rubin(imps, (int)j++, 10);
        const double want[9] = {e.g, e.T, e.z, e.tau2, e.h2, e.i2, e.Qmap, 10, e.Qz};
        for (int o = 0; o < 9; o++)
            EXPECT_NEAR(maps[o][v], want[o], 2e-4 * std::max(1.0, std::fabs(want[o]))) << SUFFIXES[o] << " voxel " << v;
    }

    // The nine maps are registered in the model.
    RuvoKzmConf conf;
    // Reloading the saved configuration shows the pool registered all nine maps with the model, in
    // SUFFIXES order.
    ASSERT_EQ(conf.LoadConf(), 0);
    const std::list<std::string> registered = conf.GetModelConf("M")->GetMaps();
    std::vector<std::string> names(registered.begin(), registered.end());
    ASSERT_EQ(names.size(), 9u);
    for (int o = 0; o < 9; o++) EXPECT_EQ(names[o], std::string("M") + SUFFIXES[o] + ".nii.gz");
}

// The maps do not depend on the number of worker threads: a grid of several
// blocks of mask voxels, pooled by one thread and by five, and by five again
// under an open-file limit too low to keep every imputation file open; voxels
// of every block hold the pooled values of their own imputation values.
TEST_F(Pool, SameMapsWhateverTheThreadCount)
{
    kzm_test::NiftiFixture mask;
    const float size[3] = {-2, 2, 2}, origin[3] = {40, -40, -8};
    // A 40 x 40 x 6 grid with every seventh voxel (v % 7 == 3) outside gives 8229 mask voxels,
    // enough to spread over several blocks and threads.
    mask.set_grid(40, 40, 6, size, origin);
    int inside = 0;
    for (int v = 0; v < 40 * 40 * 6; v++) {
        mask.values.push_back(v % 7 == 3 ? 0 : 1);
        inside += v % 7 != 3;
    }
    kzm_test::write_nifti("kzm_mask.nii.gz", mask);
    std::vector<Imputation> imps(3);
    unsigned seed = 5;
    // A deterministic linear congruential generator: unsigned overflow wraps, and the top 24 bits
    // of the state divided by 2^24 give a float in [0, 1).
    auto next = [&seed]() { return (float)((seed = seed * 1103515245u + 12345u) >> 8) / 16777216.0f; };
    for (Imputation& imp : imps)
        for (int j = 0; j < inside; j++) {
            imp.g.push_back(next() - 0.5f);
            // Variances stay at or above 0.02, so the pooled total variance and the z map stay
            // finite.
            imp.v.push_back(0.02f + 0.05f * next());
            imp.i2.push_back(90 * next());
            imp.q.push_back(4 + 20 * next());
            imp.tau2.push_back(0.1f * next());
        }
    // The imputation files are written once and shared by all three runs; only the configuration's
    // thread count changes.
    write_imputations(imps);
    std::vector<std::vector<float>> first;
    struct rlimit files = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    for (int run : {0, 1, 2}) {
        const int threads = run == 0 ? 1 : 5;
        write_conf(3, 12, inside, threads);
        struct rlimit few = files;
        // Only the soft limit is lowered, so restoring it later needs no privilege; 74 open files
        // is the test's low limit for run 2.
        few.rlim_cur = 64 + 10;
        if (run == 2) {
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
        }
        kzm_test::CaptureStdout out;
        const int status = kzm1_pool("M");
        out.stop();
        // The limit is restored before any assertion so a failing run cannot leave it low for
        // later tests.
        setrlimit(RLIMIT_NOFILE, &files);
        ASSERT_EQ(status, 0);
        for (int o = 0; o < 9; o++) {
            kzm_test::NiftiImage image;
            ASSERT_TRUE(kzm_test::read_nifti(std::string("analysis_M/M") + SUFFIXES[o] + ".nii.gz", &image));
            // Run 0, with one thread, is the reference; later runs must match it exactly, not just
            // within a tolerance.
            if (run == 0)
                first.push_back(image.values);
            else
                EXPECT_EQ(image.values, first[o]) << SUFFIXES[o] << ", run " << run;
        }
    }
    for (int v = 0, j = 0; v < 40 * 40 * 6; v++) {
        if (v % 7 == 3) continue;
        // Every 97th mask voxel is checked against the double-precision rules, for the effect size
        // and total variance only.
        if (j % 97 == 0) {
            const Expected e = rubin(imps, j, 10);
            EXPECT_NEAR(first[G][v], e.g, 1e-5) << "voxel " << v;
            EXPECT_NEAR(first[VAR][v], e.T, 1e-5) << "voxel " << v;
        }
        j++;
    }
}

TEST_F(Pool, IdenticalImputationsHaveNoBetweenVarianceAndSquaredMeanRootsPool)
{
    // Columns: g, variance, I2 (percent), Q, tau2.
    const std::vector<std::vector<float>> same = {{0.5f, 0.04f, 50, 15, 1}, {0.5f, 0.04f, 50, 15, 4}};
    write_conf(2, 12, inside_);
    write_imputations(uniform(same));
    kzm_test::CaptureStdout out;
    kzm1_pool("M");
    out.stop();
    // Voxel 0 is inside the mask, so the full-grid index also reads pooled values.
    const int v = 0;  // a mask voxel
    EXPECT_NEAR(output(VAR)[v], 0.04f, 1e-7);  // B = 0: T = W
    // T = 0.04 gives a standard error of 0.2.
    EXPECT_NEAR(output(Z)[v], 0.5 / 0.2, 1e-5);
    EXPECT_NEAR(output(TAU2)[v], 2.25, 1e-6);  // ((1 + 2) / 2)^2
    EXPECT_NEAR(output(I2)[v], 50, 1e-4);
    EXPECT_NEAR(output(H2)[v], 2, 1e-5);       // 100 / (100 - 50)
    // Without between-imputation spread of Q, D2 = Q / k on (k, infinity)
    // degrees of freedom: the pooled chi-square is Q itself.
    EXPECT_NEAR(output(Q)[v], 15, 1e-2);
    EXPECT_NEAR(output(QZ)[v], Q_qz(Q_pchisq(15, 10)), 1e-2);
    // Twelve studies less two gives df1 10.
    EXPECT_EQ(output(DF1)[v], 10.0f);
}

// Q of 0 and 100 in two imputations give a negative D2, whose p value is 1:
// the normal quantile is -infinity, and the map holds the clamp of the
// statistic maps instead.
TEST_F(Pool, HeterogeneityZIsClampedWhereThePooledStatisticIsNegative)
{
    write_conf(2, 12, inside_);
    // Q of 0 and 100 give a negative D2 of about -2.89, as traced in rubin.
    write_imputations(uniform({{0.5f, 0.04f, 50, 0, 1}, {0.5f, 0.04f, 50, 100, 1}}));
    kzm_test::CaptureStdout out;
    EXPECT_EQ(kzm1_pool("M"), 0);
    out.stop();
    EXPECT_EQ(output(QZ)[0], -10.0f);
}

TEST_F(Pool, OneImputationPoolsToItsWithinVariance)
{
    // Seven studies give df1 = 7 - 2 = 5; with one imputation there is no between variance, so the
    // pooled maps equal the imputation's own values.
    write_conf(1, 7, inside_);
    write_imputations(uniform({{-0.3f, 0.09f, 30, 8, 0.25f}}));
    kzm_test::CaptureStdout out;
    kzm1_pool("M");
    out.stop();
    const int v = 2;
    EXPECT_NEAR(output(G)[v], -0.3, 1e-6);
    EXPECT_NEAR(output(VAR)[v], 0.09, 1e-7);
    // -0.3 / sqrt(0.09) = -1.
    EXPECT_NEAR(output(Z)[v], -1, 1e-5);
    EXPECT_NEAR(output(TAU2)[v], 0.25, 1e-6);
    EXPECT_NEAR(output(Q)[v], 8, 1e-3);
    EXPECT_NEAR(output(DF1)[v], 5, 0);
    // Only finiteness of the heterogeneity z is required here.
    EXPECT_TRUE(std::isfinite(output(QZ)[v]));
}

TEST_F(Pool, FullGridNiftiInputsWhenTheModelHasNoCompactCount)
{
    // A compact count of 0 makes the pool read full-grid NIfTI input maps instead of raw compact
    // files.
    write_conf(2, 12, 0);
    mkdir("analysis_M", 0755);
    mkdir("analysis_M/mi", 0755);
    const float size[3] = {-2, 2, 2}, origin[3] = {2, -2, -2};
    const double rows[2][5] = {{0.1, 0.02, 10, 9, 0.04}, {0.3, 0.04, 40, 16, 0.16}};
    const char* suffix[5] = {"", "_var", "_I2", "_QH", "_tau2"};
    for (int i = 0; i < 2; i++) {
        char folder[64];
        snprintf(folder, sizeof folder, "analysis_M/mi/i%05d", i);
        mkdir(folder, 0755);
        for (int s = 0; s < 5; s++) {
            kzm_test::NiftiFixture map;
            map.set_grid(3, 2, 2, size, origin);
            map.values.assign(MASK.size(), rows[i][s]);
            // The name pads the index with "0000", which gives the five-digit form only for
            // indices below 10; two imputations keep well inside that.
            kzm_test::write_nifti(std::string(folder) + "/meta_I0000" + std::to_string(i) + suffix[s] + ".nii.gz", map);
        }
    }
    kzm_test::CaptureStdout out;
    kzm1_pool("M");
    out.stop();
    EXPECT_NEAR(output(G)[3], 0.2, 1e-6);
    // W is the mean of 0.02 and 0.04; B = (0.1^2 + 0.1^2) / 1 = 0.02, scaled by 1 + 1/2.
    EXPECT_NEAR(output(VAR)[3], 0.03 + 1.5 * 0.02, 1e-6);
    // Roots 0.2 and 0.4 average 0.3, whose square is 0.09.
    EXPECT_NEAR(output(TAU2)[3], 0.09, 1e-6);
    // Voxel 1 is outside the mask, so it is 0 even though every input map holds a value there.
    EXPECT_EQ(output(G)[1], 0.0f);
}

TEST_F(Pool, ShortOrMissingImputationFilesAreFatal)
{
    // The threadsafe style runs each death test in a freshly started process; the dup2 inside
    // sends the pool's standard output to standard error, where EXPECT_EXIT matches the message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_conf(2, 12, inside_);
    std::vector<Imputation> imps = uniform({{0.5f, 0.04f, 50, 15, 1}, {0.5f, 0.04f, 50, 15, 4}});
    // A Q file one float short must stop the pooling with exit code 1 and name that file.
    imps[1].q.pop_back();
    write_imputations(imps);
    EXPECT_EXIT({ dup2(2, 1); kzm1_pool("M"); }, testing::ExitedWithCode(1),
                "Error while loading file analysis_M/mi/i00001/meta_I00001_QH.kzmimage.bin");
    unlink("analysis_M/mi/i00001/meta_I00001_tau2.kzmimage.bin");
    imps[1].q.push_back(15);
    // Writing a one-element list rewrites only imputation 0; imputation 1's restored Q file is
    // written by hand because write_imputations would name it imputation 0.
    write_imputations({imps[0]});
    write_raw("analysis_M/mi/i00001/meta_I00001_QH.kzmimage.bin", imps[1].q);
    EXPECT_EXIT({ dup2(2, 1); kzm1_pool("M"); }, testing::ExitedWithCode(1),
                "Error while loading file analysis_M/mi/i00001/meta_I00001_tau2.kzmimage.bin");
    unlink("analysis_M/mi/i00001/meta_I00001_var.kzmimage.bin");
    // With both the var and tau2 files of imputation 1 gone, the message must name the var file;
    // only its path is matched.
    EXPECT_EXIT({ dup2(2, 1); kzm1_pool("M"); }, testing::ExitedWithCode(1),
                "analysis_M/mi/i00001/meta_I00001_var.kzmimage.bin");
}

TEST_F(Pool, NoImputationsOrAnotherMaskAreRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Zero imputations are refused, and then a compact count of 8 against the mask's 7 voxels.
    write_conf(0, 12, inside_);
    EXPECT_EXIT({ dup2(2, 1); kzm1_pool("M"); }, testing::ExitedWithCode(1), "Model 'M' has no imputations");
    write_conf(1, 12, inside_ + 1);
    EXPECT_EXIT({ dup2(2, 1); kzm1_pool("M"); }, testing::ExitedWithCode(1),
                "The study mask has 7 voxels but the imputations of model 'M' hold 8");
}

// A study added to the table after the preprocessing: the map list no longer
// matches and nothing is pooled.
TEST_F(Pool, ChangedStudyTableStopsWithoutOutput)
{
    write_conf(1, 12, inside_);
    // The table is reloaded because SetUp loaded the one without studies; one study now needs 2
    // maps while the list still holds 0.
    kzm_test::write_file("kzm_table.txt", "study n1\ns1 20\n");
    {
        kzm_test::CaptureStdout quiet;
        kzmtable_load("kzm_table.txt");
    }
    kzm_test::CaptureStdout out;
    // The mismatch returns -1 with a warning on standard output, and no output map is written.
    EXPECT_EQ(kzm1_pool("M"), -1);
    EXPECT_EQ(out.stop(), "wFile 'kzm_maps.txt' lists 0 maps, but the 1 studies of the study table need 2: "
                          "the study table has changed since the preprocessing. Please run the "
                          "preprocessing again\nc\n");
    EXPECT_FALSE(kzm_test::file_exists("analysis_M/M_z.nii.gz"));
}

// Every pooling is a fit: its nine maps carry one new identity, and once they
// are written whatever the analysis folder held besides the fit's own maps and
// folders is set aside in earlier_fit/, which replaces the one of an earlier
// refit. A first fit has nothing to set aside.
TEST_F(Pool, ARefitSetsAsideWhatEarlierFitsLeft)
{
    write_conf(2, 12, inside_);
    write_imputations(uniform({{0.5f, 0.04f, 50, 10, 1}, {0.6f, 0.05f, 40, 12, 2}}));
    // Runs one pooling, requires success and returns what it printed.
    auto pool = [&]() {
        kzm_test::CaptureStdout out;
        EXPECT_EQ(kzm1_pool("M"), 0);
        return out.stop();
    };
    auto identity = [&]() {
        std::vector<std::string> ids;
        for (const char* suffix : SUFFIXES) {
            kzm_test::NiftiImage image;
            EXPECT_TRUE(kzm_test::read_nifti(std::string("analysis_M/M") + suffix + ".nii.gz", &image));
            ids.push_back(image.descrip);
        }
        // All nine maps must carry the same NIfTI description, starting with "kzm fit "; the rfind
        // from position 0 tests only the prefix.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[0]), 9) << "one identity for the nine maps";
        EXPECT_EQ(ids[0].rfind("kzm fit ", 0), 0u) << ids[0];
        return ids[0];
    };
    // Entries of the fit itself that a refit must keep in place; meta and betaMaps are created
    // below so that their survival can be checked.
    const std::string own_entries[] = {"M_g.nii.gz", "M_h_Q_z.nii.gz", "mi", "meta", "betaMaps"};
    mkdir("analysis_M/meta", 0755);
    mkdir("analysis_M/betaMaps", 0755);

    const std::string first_run = pool();
    // A first fit finds nothing to set aside and creates no earlier_fit folder.
    EXPECT_EQ(first_run.find("Setting aside"), std::string::npos) << first_run;
    EXPECT_FALSE(kzm_test::file_exists("analysis_M/earlier_fit"));
    const std::string first = identity();

    // What the permutation test, threshold, mask, extract and funnel wrote.
    const std::vector<std::string> derived = {
        "corrp_tfce.nii.gz", "fwe/maxsMinsZ.asc", "masks/mask_M_z_p_0.05000_10_blob1.nii.gz",
        "extracts/extract_a.txt", "plots/funnel_a.htm", "M_z_p_0.05000_10.nii.gz", "M_z_p_0.05000_10.htm"};
    for (const char* folder : {"fwe", "masks", "extracts", "plots"})
        mkdir(("analysis_M/" + std::string(folder)).c_str(), 0755);
    // Files with known content stand for later results, so the move can be checked by reading them
    // back.
    for (const std::string& file : derived) kzm_test::write_file("analysis_M/" + file, "earlier");
    const std::string second_run = pool();
    // The set-aside notice must come just before the closing line of the pool's output.
    EXPECT_NE(second_run.find("aSetting aside the results of the earlier fit in analysis_M/earlier_fit\no\ndPool\n"),
              std::string::npos)
        << second_run;
    EXPECT_NE(identity(), first);
    // Each derived file must leave the analysis folder and keep its content under earlier_fit with
    // the same relative path.
    for (const std::string& file : derived) {
        EXPECT_FALSE(kzm_test::file_exists("analysis_M/" + file)) << file;
        EXPECT_EQ(kzm_test::read_file("analysis_M/earlier_fit/" + file), "earlier") << file;
    }
    for (const std::string& entry : own_entries) EXPECT_TRUE(kzm_test::file_exists("analysis_M/" + entry)) << entry;

    // The next refit's set replaces this one.
    kzm_test::write_file("analysis_M/corrp_voxel.nii.gz", "second");
    pool();
    // After the third fit, earlier_fit holds only what the second fit left behind; the set moved
    // aside by the second fit is gone.
    EXPECT_EQ(kzm_test::list_folder("analysis_M/earlier_fit"), std::vector<std::string>{"corrp_voxel.nii.gz"});
}

TEST_F(Pool, MissingConfigurationOrModelStopsBeforeAnyOutput)
{
    // No configuration exists yet, since SetUp writes none; standard error is captured too because
    // both failures also print there.
    testing::internal::CaptureStderr();
    kzm_test::CaptureStdout out;
    EXPECT_EQ(kzm1_pool("M"), -1);
    write_conf(1, 12, inside_);
    // The configuration now exists but has no model named Other, so this call also returns -1
    // without output.
    EXPECT_EQ(kzm1_pool("Other"), -1);
    EXPECT_EQ(out.stop(), "wCouldn't load configuration file kzmqov_params.xml: please check that you've "
                          "already run preprocessing in this folder\nc\n"
                          "wCouldn't find configuration for model/test named 'Other': please check that "
                          "you've already run MLE,MI and META\nc\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
              "and that you're on the correct folder.\nAborting...\n"
              "Couldn't find configuration for model/test named 'Other'.\n"
              "Please check that you've already run MLE,MI and META.\nAborting...\n");
}

}  // namespace
