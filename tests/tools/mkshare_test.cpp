// mkshare, run as a process: builds the 8 mm share files from the installed
// mricron-data into a temporary folder once, and checks every file against
// what its readers expect. The staged 2 mm files of the build are checked too.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nifti_writer.h"
#include "testkit.h"

namespace {

using kzm_test::NiftiImage;

const char* const REFERENCE = "/usr/share/mricron/templates";

std::string tool() { return std::string(KZM_TEST_BIN_DIR) + "/../tools/mkshare/mkshare"; }

// The s mm MNI grid: x = 90 - s i, y = -126 + s j, z = -72 + s k.
struct Grid {
    int s, nx, ny, nz;
    size_t n() const { return (size_t)nx * ny * nz; }
    size_t index(int x, int y, int z) const
    {
        const int i = (90 - x) / s, j = (y + 126) / s, k = (z + 72) / s;
        return (size_t)i + (size_t)nx * ((size_t)j + (size_t)ny * k);
    }
    int x_of(size_t v) const { return 90 - s * (int)(v % nx); }
};
const Grid G8 = {8, 23, 28, 23};
const Grid G2 = {2, 91, 109, 91};

NiftiImage load(const std::string& path)
{
    NiftiImage im;
    EXPECT_TRUE(kzm_test::read_nifti(path, &im)) << path;
    return im;
}

int region_of(float code) { return (int)code; }
int area_of(float code)
{
    const int r = (int)code;
    return (int)roundf((code - (float)r) * 100.0f);
}

std::vector<std::string> kernel_files(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sum of squared weights of the synthetic imputation kernel of a box, written
// out plainly from its definition: each axis maps box position 0 to -F, the
// centre to 0 and the last position to F by a parabola; a position at
// distance d <= F weighs exp(-4 ln 2 d^2 / F^2); weights are normalised.
// Positions at exactly F (face centres and a few others) enter the kernel or
// not by float rounding, so both sums are given: with them and without them.
void kernel_sum_squares(const unsigned char* e, double f, double* with, double* without)
{
    std::vector<double> p[3];
    for (int a = 0; a < 3; a++) {
        const double lo = e[2 * a], hi = e[2 * a + 1];
        for (int t = 0; t <= lo + hi; t++) {
            // Lagrange form of the parabola through (0, -F), (lo, 0), (lo + hi, F).
            const double x = t;
            const double v = -f * (x - lo) * (x - lo - hi) / ((0 - lo) * (0 - lo - hi)) +
                             f * (x - 0) * (x - lo) / ((lo + hi) * hi);
            p[a].push_back(v);
        }
    }
    for (int variant = 0; variant < 2; variant++) {
        const double limit = variant == 0 ? f * (1 + 1e-5) : f * (1 - 1e-5);
        std::vector<double> w;
        double sum = 0;
        for (double pz : p[2])
            for (double py : p[1])
                for (double px : p[0]) {
                    const double d2 = px * px + py * py + pz * pz;
                    const double value =
                        std::sqrt(d2) <= limit ? std::exp(-4 * std::log(2.0) * d2 / (f * f)) : 0;
                    w.push_back(value);
                    sum += value;
                }
        double squares = 0;
        for (double value : w) squares += (value / sum) * (value / sum);
        *(variant == 0 ? with : without) = squares;
    }
}

class MkshareTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new kzm_test::TempDir();
        share_ = dir_->file("share");
        // A kernel file of an earlier family, which the imputation would load too.
        mkdir(share_.c_str(), 0755);
        mkdir((share_ + "/kernels").c_str(), 0755);
        kzm_test::write_file(share_ + "/kernels/KernelDimensionsAndWeights_cor_gray_matter_8mm_k0_old",
                             "stale");
        const kzm_test::RunResult r = kzm_test::run_program({tool(), REFERENCE, share_, "8"});
        status_ = r.status;
        output_ = r.out + r.err;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(status_, 0) << output_; }

    static std::string file(const std::string& name) { return share_ + "/" + name; }

    static kzm_test::TempDir* dir_;
    static std::string share_;
    static int status_;
    static std::string output_;
};
kzm_test::TempDir* MkshareTest::dir_ = nullptr;
std::string MkshareTest::share_;
int MkshareTest::status_ = -1;
std::string MkshareTest::output_;

TEST_F(MkshareTest, MapsLieOnTheMniGridWithTheirVolumeCounts)
{
    struct Case {
        const char* name;
        int volumes;
    };
    const Case cases[] = {{"mask_gray_matter_8mm.nii.gz", 1},
                          {"atlas_aal_wmt_8mm.nii.gz", 1},
                          {"cor_gray_matter_8mm.nii.gz", 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NiftiImage im = load(file(c.name));
        EXPECT_EQ(im.dim[1], G8.nx);
        EXPECT_EQ(im.dim[2], G8.ny);
        EXPECT_EQ(im.dim[3], G8.nz);
        const int volumes = im.dim[0] >= 4 ? im.dim[4] : 1;
        EXPECT_EQ(volumes, c.volumes);
        EXPECT_EQ(im.values.size(), G8.n() * c.volumes);
        EXPECT_EQ(im.datatype, 16);
        EXPECT_EQ(im.sform_code, 4);
        EXPECT_EQ(im.qform_code, 4);
        const float srow[3][4] = {{-8, 0, 0, 90}, {0, 8, 0, -126}, {0, 0, 8, -72}};
        for (int col = 0; col < 4; col++) {
            EXPECT_EQ(im.srow_x[col], srow[0][col]);
            EXPECT_EQ(im.srow_y[col], srow[1][col]);
            EXPECT_EQ(im.srow_z[col], srow[2][col]);
        }
    }
}

TEST_F(MkshareTest, MaskIsBinaryGreyMatterWithARegionAtEveryVoxel)
{
    const NiftiImage mask = load(file("mask_gray_matter_8mm.nii.gz"));
    const NiftiImage atlas = load(file("atlas_aal_wmt_8mm.nii.gz"));
    ASSERT_EQ(mask.values.size(), atlas.values.size());
    size_t inside = 0;
    for (size_t v = 0; v < mask.values.size(); v++) {
        const float m = mask.values[v];
        ASSERT_TRUE(m == 0.0f || m == 1.0f) << "voxel " << v << " holds " << m;
        if (m == 0) continue;
        inside++;
        const int r = region_of(atlas.values[v]);
        EXPECT_TRUE(r >= 1 && r <= 116) << "mask voxel " << v << " has region " << r;
    }
    // Grey matter of an adult brain: roughly 0.5 to 1.3 litres of 512 mm^3 voxels.
    EXPECT_GT(inside, 1000u);
    EXPECT_LT(inside, 2600u);
    // Deep white matter (centrum semiovale) and the midline above the third
    // ventricle are outside; the thalamus, a deep grey nucleus, is inside.
    EXPECT_EQ(mask.values[G8.index(-30, -30, 24)], 0.0f);
    EXPECT_EQ(mask.values[G8.index(2, -14, 16)], 0.0f);
    EXPECT_EQ(mask.values[G8.index(-14, -14, 16)], 1.0f);
}

TEST_F(MkshareTest, AtlasCodesAtKnownPoints)
{
    const NiftiImage atlas = load(file("atlas_aal_wmt_8mm.nii.gz"));
    struct Case {
        int x, y, z, region, area;
    };
    const Case cases[] = {
        {-30, -22, -16, 37, 20},  // left hippocampus
        {10, -78, 8, 44, 17},     // right calcarine fissure, primary visual cortex
        {-14, -14, 16, 77, 0},    // left thalamus, no Brodmann area
    };
    for (const Case& c : cases) {
        const float code = atlas.values[G8.index(c.x, c.y, c.z)];
        EXPECT_EQ(region_of(code), c.region) << c.x << "," << c.y << "," << c.z << ": " << code;
        EXPECT_EQ(area_of(code), c.area) << c.x << "," << c.y << "," << c.z << ": " << code;
    }
}

TEST_F(MkshareTest, TractsLieOnTheirNamedSide)
{
    // The JHU header has left and right swapped; the right cortico-spinal tract
    // (134) must end up at x > 0, the left one (133) at x < 0.
    const NiftiImage atlas = load(file("atlas_aal_wmt_8mm.nii.gz"));
    struct Case {
        int region, side;
    };
    const Case cases[] = {{133, -1}, {134, 1}, {168, -1}, {169, 1}, {172, -1}, {173, 1}};
    for (const Case& c : cases) {
        double sum_x = 0;
        int count = 0;
        for (size_t v = 0; v < atlas.values.size(); v++)
            if (region_of(atlas.values[v]) == c.region) {
                sum_x += G8.x_of(v);
                count++;
            }
        ASSERT_GT(count, 0) << "region " << c.region;
        EXPECT_GT(c.side * sum_x / count, 0) << "region " << c.region;
    }
    // The corpus callosum and the middle cerebellar peduncles are labelled.
    int callosum = 0, peduncle = 0;
    for (float code : atlas.values) {
        callosum += region_of(code) == 132;
        peduncle += region_of(code) == 139;
    }
    EXPECT_GT(callosum, 10);
    EXPECT_GT(peduncle, 5);
}

TEST_F(MkshareTest, CorrelationsFollowTheFieldModel)
{
    const NiftiImage cor = load(file("cor_gray_matter_8mm.nii.gz"));
    ASSERT_EQ(cor.values.size(), 13 * G8.n());
    // Offsets in millimetre direction: the first 13 of the 26-neighbourhood.
    const int offsets[13][3] = {{-1, -1, -1}, {-1, -1, 0}, {-1, -1, 1}, {-1, 0, -1}, {-1, 0, 0},
                                {-1, 0, 1},   {-1, 1, -1}, {-1, 1, 0},  {-1, 1, 1},  {0, -1, -1},
                                {0, -1, 0},   {0, -1, 1},  {0, 0, -1}};
    const double alpha = 4 * std::log(2.0) / (20.0 * 20.0);
    for (int k = 0; k < 13; k++) {
        const int steps = std::abs(offsets[k][0]) + std::abs(offsets[k][1]) + std::abs(offsets[k][2]);
        // A Gaussian field of FWHM 20 mm: tissue differences only lower it.
        const double uniform = std::exp(-alpha * 64.0 * steps);
        for (size_t v = 0; v < G8.n(); v++) {
            const float r = cor.values[k * G8.n() + v];
            ASSERT_TRUE(r > 0 && r <= uniform * (1 + 1e-6)) << "volume " << k << " voxel " << v
                                                            << ": " << r;
        }
    }
    // In deep white matter the step to each face neighbour is the plain one.
    const double face = std::exp(-alpha * 64.0);
    const size_t deep = G8.index(-30, -30, 24);
    for (int k : {4, 10, 12}) EXPECT_NEAR(cor.values[k * G8.n() + deep], face, 0.01 * face) << k;
    // Across the brain's surface into the ventricles the correlation drops.
    float lowest = 1;
    for (float r : cor.values) lowest = std::min(lowest, r);
    EXPECT_LT(lowest, 0.5 * face);
}

TEST_F(MkshareTest, CorrelationsPointInMillimetreDirection)
{
    // Each correlation gives back the intensity difference |dI| of its two
    // voxels. Walking a -> b -> c along two face steps and comparing with the
    // diagonal a -> c, |dI(a,c)| must be |dI(a,b)| + |dI(b,c)| or their
    // difference. That holds only when every volume's neighbour lies in the
    // millimetre direction of its offset (x decreasing with the voxel index).
    const NiftiImage cor = load(file("cor_gray_matter_8mm.nii.gz"));
    ASSERT_EQ(cor.values.size(), 13 * G8.n());
    const double alpha = 4 * std::log(2.0) / (20.0 * 20.0), kappa = 30;
    auto di = [&](int volume, int steps, int i, int j, int k) {
        const float r = cor.values[volume * G8.n() + i + (size_t)G8.nx * (j + (size_t)G8.ny * k)];
        return std::sqrt(std::max(0.0, (-std::log((double)r) / alpha - 64.0 * steps)) /
                         (kappa * kappa));
    };
    struct Path {
        int first, second, diagonal;  // volumes: a -> b, b -> c, a -> c
        int bi, bj, bk;               // index step from a to b (mm direction turned into i, j, k)
    };
    const Path paths[] = {
        {4, 10, 1, 1, 0, 0},   // -1 mm in x (i + 1), then -1 mm in y
        {4, 12, 3, 1, 0, 0},   // -1 mm in x, then -1 mm in z
        {10, 12, 9, 0, -1, 0}, // -1 mm in y (j - 1), then -1 mm in z
    };
    int checked = 0, boundaries = 0;
    for (const Path& p : paths)
        for (int k = 1; k < G8.nz - 1; k++)
            for (int j = 1; j < G8.ny - 1; j++)
                for (int i = 1; i < G8.nx - 1; i++) {
                    const double ab = di(p.first, 1, i, j, k);
                    const double bc = di(p.second, 1, i + p.bi, j + p.bj, k + p.bk);
                    const double ac = di(p.diagonal, 2, i, j, k);
                    const double miss = std::min(std::fabs(ac - (ab + bc)), std::fabs(ac - std::fabs(ab - bc)));
                    ASSERT_LT(miss, 2e-3) << "volumes " << p.first << "," << p.second << "," << p.diagonal
                                          << " at " << i << "," << j << "," << k;
                    checked++;
                    boundaries += ac > 0.1;
                }
    EXPECT_GT(boundaries, 1000);
    EXPECT_GT(checked, 10000);
}

TEST_F(MkshareTest, IndexesPointToEarlierMaskNeighbours)
{
    const NiftiImage mask = load(file("mask_gray_matter_8mm.nii.gz"));
    const std::string bytes = kzm_test::read_file(file("indexes_gray_matter_8mm.bin"));
    ASSERT_EQ(bytes.size(), 24 * G8.n());
    std::vector<int32_t> table(6 * G8.n());
    memcpy(table.data(), bytes.data(), bytes.size());
    const size_t step_of_volume[13] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, (size_t)G8.nx, 0,
                                       (size_t)G8.nx * G8.ny};
    size_t pairs = 0;
    for (size_t v = 0; v < G8.n(); v++) {
        const int32_t* rec = &table[6 * v];
        if (mask.values[v] == 0) {
            EXPECT_EQ(rec[0], -1) << "voxel " << v << " is outside the mask";
            continue;
        }
        int listed = 0;
        while (listed < 3 && rec[2 * listed] != -1) listed++;
        for (int p = 0; p < listed; p++) {
            const int32_t w = rec[2 * p], volume = rec[2 * p + 1];
            ASSERT_TRUE(volume == 4 || volume == 10 || volume == 12) << volume;
            ASSERT_TRUE(w >= 0 && (size_t)w < v) << "voxel " << v << " lists " << w;
            EXPECT_EQ(v - (size_t)w, step_of_volume[volume]);
            EXPECT_EQ(mask.values[w], 1.0f);
        }
        // Every earlier face neighbour inside the mask is listed, x, then y, then z.
        int expected = 0;
        for (size_t step : {(size_t)1, (size_t)G8.nx, (size_t)G8.nx * G8.ny})
            if (v >= step && mask.values[v - step] != 0) {
                ASSERT_LT(expected, listed);
                EXPECT_EQ((size_t)rec[2 * expected], v - step);
                expected++;
            }
        EXPECT_EQ(listed, expected);
        pairs += listed;
    }
    EXPECT_GT(pairs, 1000u);
}

TEST_F(MkshareTest, KernelFilesHoldBoxesAndTheirWeights)
{
    const NiftiImage mask = load(file("mask_gray_matter_8mm.nii.gz"));
    const std::vector<std::string> names =
        kernel_files(file("kernels"), "KernelDimensionsAndWeights_cor_gray_matter_8mm");
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.front().find("k0_old"), std::string::npos) << "stale kernel file kept";
    std::vector<std::string> data;
    for (const std::string& name : names) {
        data.push_back(kzm_test::read_file(file("kernels/" + name)));
        ASSERT_EQ(data.back().size(), 4 + 10 * G8.n()) << name;
    }
    auto weight = [&](size_t k, size_t v) {
        float w;
        memcpy(&w, data[k].data() + 4 + 10 * v + 6, 4);
        return w;
    };
    double previous_mean = 2;
    for (size_t k = 0; k < data.size(); k++) {
        SCOPED_TRACE(names[k]);
        float fwhm;
        memcpy(&fwhm, data[k].data(), 4);
        EXPECT_GT(fwhm, 0);
        double sum = 0;
        size_t count = 0;
        for (size_t v = 0; v < G8.n(); v++) {
            const unsigned char* e =
                reinterpret_cast<const unsigned char*>(data[k].data()) + 4 + 10 * v;
            if (mask.values[v] == 0) {
                EXPECT_EQ(weight(k, v), 0.0f);
                continue;
            }
            // The box stays inside the grid and spans every axis.
            const int i = (int)(v % G8.nx), j = (int)(v / G8.nx % G8.ny), kk = (int)(v / G8.nx / G8.ny);
            EXPECT_TRUE(e[0] >= 1 && e[1] >= 1 && e[2] >= 1 && e[3] >= 1 && e[4] >= 1 && e[5] >= 1);
            EXPECT_TRUE(i - e[0] >= 0 && i + e[1] < G8.nx && j - e[2] >= 0 && j + e[3] < G8.ny &&
                        kk - e[4] >= 0 && kk + e[5] < G8.nz);
            // Recompute the weight at every 7th mask voxel.
            if (count % 7 == 0) {
                double with = 0, without = 0;
                kernel_sum_squares(e, fwhm, &with, &without);
                EXPECT_GE(weight(k, v), with * (1 - 1e-4)) << "voxel " << v;
                EXPECT_LE(weight(k, v), without * (1 + 1e-4)) << "voxel " << v;
            }
            sum += weight(k, v);
            count++;
        }
        // Narrowest first: the weights fall along the family.
        const double mean = sum / count;
        EXPECT_LT(mean, previous_mean);
        previous_mean = mean;
    }
    // The last kernel is the widest everywhere: any dispersion that some kernel
    // can give, it gives too.
    for (size_t v = 0; v < G8.n(); v++) {
        if (mask.values[v] == 0) continue;
        for (size_t k = 0; k + 1 < data.size(); k++) ASSERT_LE(weight(data.size() - 1, v), weight(k, v));
    }
}

TEST_F(MkshareTest, NoticeNamesTheSources)
{
    const std::string notice = kzm_test::read_file(file("NOTICE"));
    for (const char* word : {"Colin27", "AAL", "JHU", "Brodmann", "mricron-data"})
        EXPECT_NE(notice.find(word), std::string::npos) << word;
}

TEST(MkshareInputs, MissingReferenceDataStopsWithTheReason)
{
    kzm_test::TempDir dir;
    const kzm_test::RunResult r =
        kzm_test::run_program({tool(), dir.file("no_such_folder"), dir.file("share"), "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not found"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mricron-data"), std::string::npos) << r.out;
    EXPECT_FALSE(kzm_test::file_exists(dir.file("share/NOTICE")));
}

TEST(MkshareInputs, ReferenceImageOfAnotherGridStops)
{
    kzm_test::TempDir dir;
    kzm_test::NiftiFixture small;
    small.datatype = 2;
    const float size[3] = {1, 1, 1}, origin[3] = {-90, -125, -71};
    small.set_grid(4, 4, 4, size, origin);
    small.values.assign(64, 1);
    kzm_test::write_nifti(dir.file("ch2bet.nii.gz"), small);
    const kzm_test::RunResult r =
        kzm_test::run_program({tool(), dir.path(), dir.file("share"), "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("differs from the expected 181 x 217 x 181 grid"), std::string::npos)
        << r.out;
}

// The share folder staged by the build: every file that preprocessing with
// the default template and mask reads, for each voxel size, and the 2 mm atlas.
TEST(StagedShare, HoldsEveryFileThatPreprocessingReads)
{
    const std::string share = std::string(KZM_STAGE_DIR) + "/share";
    if (!kzm_test::file_exists(share + "/NOTICE")) GTEST_SKIP() << "share folder not built";
    for (int s : {2, 4, 6, 8}) {
        const std::string t = "gray_matter_" + std::to_string(s) + "mm";
        for (const std::string& name :
             {"mask_" + t + ".nii.gz", "cor_" + t + ".nii.gz", "indexes_" + t + ".bin",
              "atlas_aal_wmt_" + std::to_string(s) + "mm.nii.gz"})
            EXPECT_TRUE(kzm_test::file_exists(share + "/" + name)) << name;
        EXPECT_FALSE(kernel_files(share + "/kernels", "KernelDimensionsAndWeights_cor_" + t + "_")
                         .empty())
            << t;
    }
    EXPECT_TRUE(kzm_test::file_exists(share + "/kzm_template.nii.gz"));

    const NiftiImage atlas = load(share + "/atlas_aal_wmt.nii.gz");
    const NiftiImage atlas2 = load(share + "/atlas_aal_wmt_2mm.nii.gz");
    ASSERT_EQ(atlas.values.size(), G2.n());
    EXPECT_TRUE(atlas.values == atlas2.values);
    struct Case {
        int x, y, z, region, area;
    };
    const Case cases[] = {{-26, -20, -12, 37, 20}, {10, -80, 6, 44, 17}};
    for (const Case& c : cases) {
        const float code = atlas.values[G2.index(c.x, c.y, c.z)];
        EXPECT_EQ(region_of(code), c.region) << code;
        EXPECT_EQ(area_of(code), c.area) << code;
    }
    const NiftiImage templ = load(share + "/kzm_template.nii.gz");
    EXPECT_EQ(templ.values.size(), G2.n());
}

// The table of region codes in tools/mkshare/README.md is the tool's output
// for the staged share folder, so the names and counts it shows are current.
TEST(StagedShare, ReadmeRegionTableIsTheToolsOutput)
{
    const std::string share = std::string(KZM_STAGE_DIR) + "/share";
    if (!kzm_test::file_exists(share + "/NOTICE")) GTEST_SKIP() << "share folder not built";
    const kzm_test::RunResult r = kzm_test::run_program({tool(), "--regions", share});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string here = __FILE__;  // .../tests/tools/mkshare_test.cpp
    const std::string readme =
        kzm_test::read_file(here.substr(0, here.rfind("/tests/")) + "/tools/mkshare/README.md");
    const size_t start = readme.find("\n## Region codes\n");
    ASSERT_NE(start, std::string::npos);
    std::string table;
    size_t line = readme.find("\n| ", start);
    const size_t end = readme.find("\n## ", start + 1);
    while (line != std::string::npos && line < end) {
        const size_t next = readme.find('\n', line + 1);
        table += readme.substr(line + 1, next - line);
        line = readme[next + 1] == '|' ? next : std::string::npos;
    }
    EXPECT_EQ(table, r.out);
}

}  // namespace
