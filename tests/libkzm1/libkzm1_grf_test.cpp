// Imputation kernels: loading of kernel files, the kernel choice, synthetic
// kernels and the smoothed Bernoulli value at a voxel.
#include "libkzm1_grf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Q_distributions.h"
#include "Q_strings.h"
#include "libkzm.h"
#include "testkit.h"

using kzm_test::TempDir;

namespace {

struct Record {
    unsigned char extents[6];
    float weight;
};

// Kernel file bytes: FWHM, then per voxel six extents and a weight; `cut`
// bytes are removed from the end.
std::string kernel_bytes(float fwhm, const std::vector<Record>& records, size_t cut = 0)
{
    std::string bytes(reinterpret_cast<const char*>(&fwhm), 4);
    for (const Record& r : records) {
        bytes.append(reinterpret_cast<const char*>(r.extents), 6);
        bytes.append(reinterpret_cast<const char*>(&r.weight), 4);
    }
    return bytes.substr(0, bytes.size() - cut);
}

// Points the install root at a temporary folder with share/kernels.
std::string make_share(const TempDir& dir)
{
    mkdir(dir.file("share").c_str(), 0755);
    mkdir(dir.file("share/kernels").c_str(), 0755);
    Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", dir.path().c_str());
    return dir.file("share/kernels/");
}

const char* const PREFIX = "KernelDimensionsAndWeights_cor_tpl_2mm";

// Three voxels; kernel weights per voxel.
std::vector<Record> records(float w0, float w1, float w2)
{
    return {{{1, 1, 1, 1, 1, 1}, w0}, {{2, 0, 1, 2, 0, 3}, w1}, {{0, 0, 0, 0, 0, 0}, w2}};
}

// Runs the loader in a fresh process (kernels load once per process) and
// reports the count, the FWHMs and the weights of voxel 1 on standard error.
void load_and_report(int nvoxels)
{
    dup2(2, 1);
    const int n = kzm1_grf_loadAvailableGrfs(nvoxels, "tpl_2mm");
    fflush(stdout);
    fprintf(stderr, "count %d", n);
    for (int k = 0; k < n; k++) fprintf(stderr, " [%g %g]", kzm1_grf_fwhms[k], kzm1_grf_weights[k][1]);
    fprintf(stderr, " again %d\n", kzm1_grf_loadAvailableGrfs(1, "other"));
    // The child of a re-executed test made its own share folder.
    std::filesystem::remove_all(get_kzm_s_dir());
    exit(0);
}

TEST(GrfLoad, FilesInByteOrderShortFilesSkipped)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string k = make_share(dir);
    // Byte order puts "_B" before "_a"; the too short "_c" takes no number;
    // files of another template are not listed.
    kzm_test::write_file(k + PREFIX + "_a", kernel_bytes(4, records(0.1f, 0.2f, 0.3f)));
    kzm_test::write_file(k + PREFIX + "_B", kernel_bytes(6, records(0.4f, 0.5f, 0.6f)));
    kzm_test::write_file(k + PREFIX + "_c", kernel_bytes(8, records(0.7f, 0.8f, 0.9f), 7));
    kzm_test::write_file(k + "KernelDimensionsAndWeights_cor_other_a", kernel_bytes(9, records(1, 1, 1)));
    EXPECT_EXIT(load_and_report(3), testing::ExitedWithCode(0),
                "Warning, something went wrong while reading a voxel weight.\n"
                "Warning!: Couldn't load kernel file KernelDimensionsAndWeights_cor_tpl_2mm_c\n"
                "count 2 \\[6 0.5\\] \\[4 0.2\\] again 2");
}

TEST(GrfLoad, LastWeightMissingStillLoadsFirstShortFileShiftsNumbers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string k = make_share(dir);
    // "_a" ends inside the record of voxel 2's extents; "_b" lacks only the
    // last weight, so it loads (with a warning) and becomes kernel 0.
    kzm_test::write_file(k + PREFIX + "_a", kernel_bytes(4, records(0.1f, 0.2f, 0.3f), 6));
    kzm_test::write_file(k + PREFIX + "_b", kernel_bytes(5, records(0.4f, 0.5f, 0.6f), 4));
    kzm_test::write_file(k + PREFIX + "_c", "");
    EXPECT_EXIT(load_and_report(3), testing::ExitedWithCode(0),
                "Couldn't load kernel file KernelDimensionsAndWeights_cor_tpl_2mm_a\n"
                "Warning, something went wrong while reading a voxel weight.\n"
                "Warning: something went wront while reading the fwhm of a kernel.\n"
                "Warning!: Couldn't load kernel file KernelDimensionsAndWeights_cor_tpl_2mm_c\n"
                "count 1 \\[5 0.5\\] again 1");
}

TEST(GrfLoad, NoFolderOrNoVoxelsLoadsNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string k = make_share(dir);
    kzm_test::write_file(k + PREFIX + "_a", kernel_bytes(4, records(0.1f, 0.2f, 0.3f)));
    EXPECT_EXIT(load_and_report(0), testing::ExitedWithCode(0), "count 0 again 0");
    unlink((k + PREFIX + "_a").c_str());
    rmdir(dir.file("share/kernels").c_str());
    EXPECT_EXIT(load_and_report(3), testing::ExitedWithCode(0), "count 0 again 0");
}

// Kernels for the choice tests, loaded once in this process: voxel 0 has the
// weights 0.2, 0.1, 0.05 in kernels 0..2; voxel 1 has 0, 0.3, -1; voxel 2 NaN, 0.5, 0.5.
class GrfChoice : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static TempDir dir;
        const std::string k = make_share(dir);
        const float nan = std::nanf("");
        kzm_test::write_file(k + PREFIX + "_1", kernel_bytes(4, records(0.2f, 0.0f, nan)));
        kzm_test::write_file(k + PREFIX + "_2", kernel_bytes(6, records(0.1f, 0.3f, 0.5f)));
        kzm_test::write_file(k + PREFIX + "_3", kernel_bytes(8, records(0.05f, -1.0f, 0.5f)));
        ASSERT_EQ(kzm1_grf_loadAvailableGrfs(3, "tpl_2mm"), 3);
    }
};

TEST_F(GrfChoice, FirstKernelWhoseWeightLiesBelowTheWanted)
{
    struct Case {
        int voxel;
        float wanted;
        int kernel;
        float weight;
    } cases[] = {
        {0, 0.0f, -1, 0},        {0, -0.5f, -1, 0},     {0, 0.3f, 0, 0.2f},
        {0, 0.2f, 1, 0.1f},      {0, 0.15f, 1, 0.1f},   {0, 0.07f, 2, 0.05f},
        {0, 0.05f, -1, 0},       {1, 0.31f, 1, 0.3f},   {1, 5.0f, 1, 0.3f},
        {1, 0.25f, -1, 0},       {2, 0.6f, 1, 0.5f},    {0, std::nanf(""), -1, 0},
        {3, 1.0f, -1, 0},
    };
    for (const Case& c : cases) {
        float weight = 123;
        EXPECT_EQ(kzm1_grf_selectKernelByWeights(c.voxel, c.wanted, weight, 0), c.kernel)
            << "voxel " << c.voxel << " wanted " << c.wanted;
        EXPECT_EQ(weight, c.weight);
    }
}

TEST_F(GrfChoice, VerboseFailureGoesToStandardError)
{
    float weight;
    testing::internal::CaptureStderr();
    kzm1_grf_selectKernelByWeights(1, 0.25f, weight, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error on kzm1_grf_selectKernelByWeights, selected kernel -1. Voxel 1 float weight "
              "0.250000. Weights available: \n");
}

TEST_F(GrfChoice, KernelOfAVoxelUsesItsExtentsAndFwhm)
{
    unsigned char extents[6];
    float* kernel = kzm1_grf_getKernel(1, 1, extents);
    const unsigned char expected[6] = {2, 0, 1, 2, 0, 3};
    EXPECT_EQ(0, memcmp(extents, expected, 6));
    float* direct = kzm1_grf_genSynthKernel(2, 0, 1, 2, 0, 3, 6.0f);
    for (int b = 0; b < 3 * 4 * 4; b++) EXPECT_EQ(kernel[b], direct[b]);
    free(kernel);
    free(direct);
    EXPECT_EXIT(kzm1_grf_getKernel(0, 3, extents), testing::ExitedWithCode(255),
                "selected kernel 3 but only 3 available, Voxel 0.");
    KZM_EXPECT_EXIT_HANDLER(kzm1_grf_getKernel(0, 3, extents), -1);
}

// ---------------------------------------------------------------- synthetic kernels

TEST(GrfSynthetic, ParabolaThroughThreePointsAndItsGuards)
{
    const kzm1_grf_parabola p = kzm1_grf_resolveParabola(0, -5, 2, 0, 6, 5);
    for (float t : {0.0f, 2.0f, 6.0f}) {
        const float expected = t == 0 ? -5 : t == 2 ? 0 : 5;
        EXPECT_NEAR(p.a2 * t * t + p.a1 * t + p.a0, expected, 1e-5);
    }
    // x- = 0: the middle point moves to 0.1, so position 0 (the centre) maps to -F.
    const kzm1_grf_parabola q = kzm1_grf_resolveParabola(0, -5, 0, 0, 3, 5);
    EXPECT_TRUE(std::isfinite(q.a2) && std::isfinite(q.a1) && std::isfinite(q.a0));
    EXPECT_NEAR(q.a0, -5, 1e-5);
    EXPECT_NEAR(q.a2 * 9 + q.a1 * 3 + q.a0, 5, 1e-4);
    // Extent 0 on both sides: all three x coincide; the result stays finite.
    const kzm1_grf_parabola r = kzm1_grf_resolveParabola(0, -5, 0, 0, 0, 5);
    EXPECT_TRUE(std::isfinite(r.a2) && std::isfinite(r.a1) && std::isfinite(r.a0));
    EXPECT_NEAR(r.a0, -5, 1e-5);
}

TEST(GrfSynthetic, KernelsAreNonNegativeAndSumToOne)
{
    const unsigned char boxes[][6] = {{1, 1, 1, 1, 1, 1}, {2, 3, 0, 4, 1, 0}, {8, 8, 8, 8, 8, 8},
                                      {1, 0, 2, 2, 1, 1}, {255, 1, 1, 1, 1, 1}};
    for (const auto& e : boxes)
        for (float fwhm : {3.0f, 10.0f, 40.0f}) {
            float* k = kzm1_grf_genSynthKernel(e[0], e[1], e[2], e[3], e[4], e[5], fwhm);
            const int n = (e[0] + e[1] + 1) * (e[2] + e[3] + 1) * (e[4] + e[5] + 1);
            double sum = 0;
            for (int b = 0; b < n; b++) {
                EXPECT_GE(k[b], 0.0f);
                sum += k[b];
            }
            EXPECT_NEAR(sum, 1.0, 1e-5) << (int)e[0] << " " << (int)e[1] << " fwhm " << fwhm;
            free(k);
        }
}

TEST(GrfSynthetic, SymmetricBoxIsAGaussianOfTheScaledDistance)
{
    // With x- = x+ = 2 each axis maps linearly: position t to F (t - 2) / 2.
    const float F = 5;
    float* d = kzm1_grf_synthdistances(2, 2, 2, 2, 2, 2, F);
    float* k = kzm1_grf_genSynthKernel(2, 2, 2, 2, 2, 2, F);
    std::vector<double> w(125);
    double sum = 0;
    for (int z = 0; z < 5; z++)
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 5; x++) {
                const double dist = F / 2 * std::sqrt((x - 2.0) * (x - 2) + (y - 2.0) * (y - 2) + (z - 2.0) * (z - 2));
                const int b = (z * 5 + y) * 5 + x;
                EXPECT_NEAR(d[b], dist, 1e-5);
                w[b] = dist <= F ? std::exp(-4 * std::log(2.0) * dist * dist / (F * F)) : 0;
                sum += w[b];
            }
    for (int b = 0; b < 125; b++) EXPECT_NEAR(k[b], w[b] / sum, 1e-6);
    EXPECT_EQ(k[0], 0.0f);  // the corner lies sqrt(3) F away
    free(d);
    free(k);
}

TEST(GrfSynthetic, OneVoxelBoxAndNanDistances)
{
    // Extents all 0: the single distance is sqrt(3) F, beyond F.
    float* d = kzm1_grf_synthdistances(0, 0, 0, 0, 0, 0, 4);
    EXPECT_NEAR(d[0], std::sqrt(3.0) * 4, 1e-4);
    float* k = kzm1_grf_genSynthKernel(0, 0, 0, 0, 0, 0, 4);
    EXPECT_EQ(k[0], 0.0f);
    const float distances[3] = {std::nanf(""), 1, 9};
    float* w = kzm1_grf_computeKernel(distances, 4, 3);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[1], 1.0f);
    EXPECT_EQ(w[2], 0.0f);
    Q_free_floats(d, k, w, nullptr);
}

// ---------------------------------------------------------------- value at a voxel

// A grid of 9 x 9 x 9 voxels of 2 mm.
struct Grid {
    short dim[3] = {9, 9, 9};
    float size[3] = {-2, 2, 2};
    float origin[3] = {8, -8, -8};
    int index(int i, int j, int k) const { return i + 9 * (j + 9 * k); }
};

TEST(GrfValue, MixingWeightGivesTheWantedDispersion)
{
    float* k = kzm1_grf_genSynthKernel(2, 2, 1, 3, 2, 1, 8);
    const int n = 5 * 5 * 4;
    const float c = k[(2 * 5 + 1) * 5 + 2];
    float s = 0;
    for (int b = 0; b < n; b++) s += k[b] * k[b];
    for (float r : {s + 0.01f, 0.5f, 0.9f, 1.0f}) {
        const float e = kzm1_grf_mixingWeight(c, s, r);
        // Variance over P (1 - P) of e sum_b k_b B_b + (1 - e) B_c.
        const double var = (double)e * e * (s - c * c) + std::pow(e * c + 1 - e, 2);
        EXPECT_NEAR(var, r, 1e-5) << r;
        EXPECT_GE(e, 0);
        EXPECT_LT(e, 1);
    }
    // Less dispersion than the kernel can give: NaN, without a message.
    kzm_test::CaptureStdout out;
    EXPECT_TRUE(std::isnan(kzm1_grf_mixingWeight(c, s, (s - c * c) / (1 - 2 * c + s) * 0.5f)));
    EXPECT_EQ(out.stop(), "");
    free(k);
}

TEST(GrfValue, DiagnosticsOfUnusualMixingWeights)
{
    kzm_test::CaptureStdout out;
    EXPECT_EQ(kzm1_grf_mixingWeight(0.5f, 0.0f, 0.3f), 1.0f);  // q = 0
    EXPECT_EQ(kzm1_grf_mixingWeight(0, 0, 12.0f), 0.0f);      // e < 0, r > 10
    EXPECT_EQ(kzm1_grf_mixingWeight(0, 0, 1.0f), 0.0f);       // e = 0 exactly
    EXPECT_EQ(kzm1_grf_mixingWeight(0, 0, 0.25f), 0.5f);      // no message
    EXPECT_EQ(out.stop(), "!!!!k 1.000000\nWished 12.000000 got 0.000000\n.!!!!k 0.000000\n!!!!k 0.000000\n");
}

TEST(GrfValue, SmoothedValueCountsBoxVoxelsAtOrBelowTheMeanFraction)
{
    Grid g;
    const int v = g.index(4, 4, 4);
    std::vector<float> P(729, 0.5f), r(729, 0.6f), field(729, 0.9f);
    float* k = kzm1_grf_genSynthKernel(1, 1, 1, 1, 1, 1, 6);
    const unsigned char ext[6] = {1, 1, 1, 1, 1, 1};
    // Two box voxels and the centre at or below P.
    field[g.index(3, 4, 4)] = 0.5f;
    field[g.index(5, 5, 3)] = 0.1f;
    field[v] = 0.2f;
    float c = k[13], s = 0;
    for (int b = 0; b < 27; b++) s += k[b] * k[b];
    const float e = kzm1_grf_mixingWeight(c, s, 0.6f);
    // Box position (x, y, z) of grid voxel (3 + x, 3 + y, 3 + z).
    const double expected = e * (k[(1 * 3 + 1) * 3 + 0] + k[(0 * 3 + 2) * 3 + 2] + c) + (1 - e);
    const float value = kzm1_grf_applyKernel(v, k, ext, P.data(), r.data(), field.data(), g.dim, g.size, g.origin);
    EXPECT_NEAR(value, expected, 1e-6);
    // The centre above P loses both its kernel share and its own weight.
    field[v] = 0.7f;
    const float without = kzm1_grf_applyKernel(v, k, ext, P.data(), r.data(), field.data(), g.dim, g.size, g.origin);
    EXPECT_NEAR(without, e * (k[(1 * 3 + 1) * 3 + 0] + k[(0 * 3 + 2) * 3 + 2]), 1e-6);
    // Every field value at or below P gives 1.
    std::vector<float> low(729, 0.0f);
    EXPECT_NEAR(kzm1_grf_applyKernel(v, k, ext, P.data(), r.data(), low.data(), g.dim, g.size, g.origin), 1.0, 1e-6);
    free(k);
}

TEST(GrfValue, OuterLayersGiveZeroAndBoxesAreClippedAtTheFaces)
{
    Grid g;
    std::vector<float> P(729, 0.5f), r(729, 0.6f), field(729, 0.0f);
    float* k = kzm1_grf_genSynthKernel(1, 1, 1, 1, 1, 1, 6);
    const unsigned char ext[6] = {1, 1, 1, 1, 1, 1};
    for (int layer : {0, 1, 7, 8}) {
        EXPECT_EQ(kzm1_grf_applyKernel(g.index(layer, 4, 4), k, ext, P.data(), r.data(), field.data(), g.dim, g.size, g.origin), 0.0f);
        EXPECT_EQ(kzm1_grf_applyKernel(g.index(4, 4, layer), k, ext, P.data(), r.data(), field.data(), g.dim, g.size, g.origin), 0.0f);
    }
    free(k);

    // A box reaching four voxels below x = 2 would wrap into the previous row
    // (x = 7 and 8 of row y - 1): clipped, those voxels never count.
    std::vector<float> high(729, 0.9f);
    const int v = g.index(2, 4, 4);
    for (int i = 6; i < 9; i++) high[g.index(i, 3, 4)] = 0.0f;
    float* wide = kzm1_grf_genSynthKernel(4, 1, 1, 1, 1, 1, 6);
    const unsigned char wext[6] = {4, 1, 1, 1, 1, 1};
    kzm_test::CaptureStdout out;
    EXPECT_EQ(kzm1_grf_applyKernel(v, wide, wext, P.data(), r.data(), high.data(), g.dim, g.size, g.origin), 0.0f);
    out.stop();
    free(wide);
}

TEST(GrfValue, OneVoxelBoxMixesOnlyTheOwnDraw)
{
    Grid g;
    const int v = g.index(4, 4, 4);
    std::vector<float> P(729, 0.5f), r(729, 0.36f), field(729, 0.3f);
    const unsigned char ext[6] = {0, 0, 0, 0, 0, 0};
    float* k = kzm1_grf_genSynthKernel(0, 0, 0, 0, 0, 0, 6);
    // c = s = 0, q = 1, e = 1 - sqrt(r) = 0.4: the value is 1 - e.
    EXPECT_NEAR(kzm1_grf_applyKernel(v, k, ext, P.data(), r.data(), field.data(), g.dim, g.size, g.origin), 0.6, 1e-6);
    field[v] = 0.6f;
    EXPECT_EQ(kzm1_grf_applyKernel(v, k, ext, P.data(), r.data(), field.data(), g.dim, g.size, g.origin), 0.0f);
    free(k);
}

}  // namespace

namespace {

// The share builder weights every box by the sum of squared weights of this
// module's synthetic kernel; the two computations must agree, or the kernel
// choice would pick kernels whose mixing weight has no real solution.
TEST(GrfSynthetic, ShareKernelWeightsAreTheSumOfSquaresOfTheSyntheticKernel)
{
    const std::string path = std::string(KZM_STAGE_DIR) +
                             "/share/kernels/KernelDimensionsAndWeights_cor_gray_matter_8mm_k2_tissue_20mm";
    if (!kzm_test::file_exists(path)) GTEST_SKIP() << "share data not built: " << path;
    const std::string bytes = kzm_test::read_file(path);
    float fwhm;
    memcpy(&fwhm, bytes.data(), 4);
    const size_t voxels = (bytes.size() - 4) / 10;
    int checked = 0;
    for (size_t v = 0; v < voxels; v += 7) {
        const unsigned char* e = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 + 10 * v;
        float weight;
        memcpy(&weight, e + 6, 4);
        if (weight == 0) continue;
        float* k = kzm1_grf_genSynthKernel(e[0], e[1], e[2], e[3], e[4], e[5], fwhm);
        const int n = (e[0] + e[1] + 1) * (e[2] + e[3] + 1) * (e[4] + e[5] + 1);
        float s = 0;
        for (int b = 0; b < n; b++) s += k[b] * k[b];
        EXPECT_FLOAT_EQ(s, weight) << "voxel " << v;
        free(k);
        checked++;
    }
    EXPECT_GT(checked, 100);
}

}  // namespace

namespace {

// The many-field form that the imputation uses (over the kernel's taps) must
// give exactly what the one-field form gives, imputation by imputation, for
// field counts that fill the wide lane blocks, the narrow ones, and part of
// one; in its SSE form and, where the processor has it, its AVX2 form; for
// boxes inside the grid and clipped at its faces.
TEST(GrfValue, ManyFieldsAtOnceEqualOneFieldAtATime)
{
    const int widest = Q_vectorLevel;
    for (const int m : {1, 6, 20, 50})
    for (int level = Q_VECTOR_SSE2; level <= std::min(widest, (int)Q_VECTOR_AVX2); level++) {
        SCOPED_TRACE(std::to_string(m) + " fields, vector level " + std::to_string(level));
        Q_vectorLevel = level;
        Grid g;
        const int stride = kzm1_grf_fieldStride(m);
        std::vector<float> fields(729 * stride), P(729), r(729, 0.7f);
        std::vector<int> slot(729);
        unsigned seed = 12345;
        for (float& f : fields) f = (float)((seed = seed * 1103515245u + 12345u) >> 8) / 16777216.0f;
        for (int x = 0; x < 729; x++) {
            slot[x] = x;
            P[x] = 0.2f + 0.6f * (float)(x % 11) / 10;
        }
        const unsigned char boxes[][6] = {{1, 1, 1, 1, 1, 1}, {4, 2, 3, 1, 0, 5}, {8, 8, 8, 8, 8, 8}};
        const int voxels[] = {g.index(4, 4, 4), g.index(2, 6, 3), g.index(6, 2, 5), g.index(5, 5, 2)};
        for (const auto& e : boxes) {
            float* k = kzm1_grf_genSynthKernel(e[0], e[1], e[2], e[3], e[4], e[5], 12);
            kzm1_grf_taps taps;
            kzm1_grf_kernelTaps(k, e, g.dim, &taps);
            EXPECT_EQ(kzm1_grf_kernelTapCount(e, 12), (int)taps.weight.size());
            EXPECT_LT(taps.weight.size(), (size_t)(e[0] + e[1] + 1) * (e[2] + e[3] + 1) * (e[4] + e[5] + 1));
            for (int v : voxels) {
                const int n = (e[0] + e[1] + 1) * (e[2] + e[3] + 1) * (e[4] + e[5] + 1);
                const float c = k[((size_t)e[4] * (e[2] + e[3] + 1) + e[2]) * (e[0] + e[1] + 1) + e[0]];
                float s = 0;
                for (int b = 0; b < n; b++) s += k[b] * k[b];
                int diagnostic;
                const float mix = kzm1_grf_mixingWeightQuiet(c, s, r[v], &diagnostic);
                std::vector<float> out(m + 1, -1.0f);
                kzm1_grf_applyKernelTaps(v, taps, P[v], mix, fields.data(), slot.data(), m, stride, g.dim,
                                         out.data());
                EXPECT_EQ(out[m], -1.0f);  // nothing written past the m values
                for (int i = 0; i < m; i++) {
                    std::vector<float> field(729);
                    for (int x = 0; x < 729; x++) field[x] = fields[x * stride + i];
                    const float one = kzm1_grf_applyKernel(v, k, e, P.data(), r.data(), field.data(), g.dim, g.size, g.origin);
                    EXPECT_EQ(out[i], one) << "voxel " << v << " imputation " << i;
                }
            }
            free(k);
        }
    }
    Q_vectorLevel = widest;
}

}  // namespace
