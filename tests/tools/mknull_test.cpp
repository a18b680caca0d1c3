// mknull, run as a process on the staged share folder: the study table has the
// columns of its settings, every study has one input file, and a t map is a
// field of unit variance whose smoothness, estimated from the correlation of
// neighbouring voxels, is the FWHM that was asked for; sparse peak lists are
// the strongest peaks of the dense ones, at most 10 of each sign and 8 mm
// apart within a sign.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nifti_writer.h"
#include "testkit.h"

namespace {

using kzm_test::TempDir;

std::string tool() { return std::string(KZM_TEST_BIN_DIR) + "/../tools/mknull/mknull"; }

// Mean and variance of the map in the brain (where it is not 0), and the FWHM
// in mm of a Gaussian field with the correlation of neighbouring brain voxels
// along x, y and z: rho = exp(-d^2 / (4 s^2)) for a kernel of width s, so
// FWHM = d sqrt(-2 ln 2 / ln rho).
struct FieldStats {
    double mean, variance, fwhm;
};
FieldStats field_stats(const kzm_test::NiftiImage& im)
{
    const int nx = im.dim[1], ny = im.dim[2], nz = im.dim[3];
    double sum = 0, sum2 = 0, count = 0;
    for (float v : im.values)
        if (v != 0) {
            sum += v;
            sum2 += (double)v * v;
            count++;
        }
    const double mean = sum / count, variance = sum2 / count - mean * mean;
    double diff2 = 0, pairs = 0;
    const size_t step[3] = {1, (size_t)nx, (size_t)nx * ny};
    for (int k = 0; k < nz - 1; k++)
        for (int j = 0; j < ny - 1; j++)
            for (int i = 0; i < nx - 1; i++) {
                const size_t v = i + step[1] * j + step[2] * k;
                if (im.values[v] == 0) continue;
                for (size_t s : step) {
                    if (im.values[v + s] == 0) continue;
                    const double d = im.values[v] - im.values[v + s];
                    diff2 += d * d;
                    pairs++;
                }
            }
    const double rho = 1 - diff2 / pairs / (2 * variance);
    const double voxel = fabs(im.srow_y[1]);
    return {mean, variance, voxel * sqrt(-2 * log(2.0) / log(rho))};
}

TEST(MkNull, TableFilesAndSmoothnessOfTheTMaps)
{
    struct Case {
        const char* fwhm;
        double expected;
    };
    const Case cases[] = {{"6", 6.0}, {"16", 16.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("FWHM ") + c.fwhm);
        TempDir dir;
        const kzm_test::RunResult run =
            kzm_test::run_program({tool(), std::string(KZM_STAGE_DIR) + "/share", dir.path(), "-k", "2",
                                   "-kind", "mix", "-two", "-fwhm", c.fwhm, "-seed", "7"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;

        std::istringstream table(kzm_test::read_file(dir.file("kzm_table.txt")));
        std::string line;
        std::getline(table, line);
        EXPECT_EQ(line, "study\tn1\tn2\tt_thr");
        int n1[2], n2[2];
        char name[2][32];
        float t_thr[2];
        for (int s = 0; s < 2; s++) {
            std::getline(table, line);
            ASSERT_EQ(sscanf(line.c_str(), "%31s %d %d %f", name[s], &n1[s], &n2[s], &t_thr[s]), 4) << line;
            EXPECT_GE(n1[s], 15);
            EXPECT_LE(n1[s], 40);
            EXPECT_GE(n2[s], 15);
            EXPECT_LE(n2[s], 40);
            EXPECT_FLOAT_EQ(t_thr[s], 3.0f);
        }
        EXPECT_FALSE(std::getline(table, line));

        // The first study of a mix is a t map, the second a peak study in the
        // first convention (tab-separated) or without peaks.
        kzm_test::NiftiImage im;
        ASSERT_TRUE(kzm_test::read_nifti(dir.file(std::string(name[0]) + ".nii.gz"), &im));
        EXPECT_EQ(im.intent_code, 3);
        EXPECT_EQ(im.intent_p1, n1[0] + n2[0] - 2);
        EXPECT_EQ(im.sform_code, 4);
        const std::string peaks = dir.file(std::string(name[1]) + ".spm_mni.txt");
        const bool has_peaks = kzm_test::file_exists(peaks);
        EXPECT_NE(has_peaks, kzm_test::file_exists(dir.file(std::string(name[1]) + ".no_peaks.txt")));
        if (has_peaks) {
            std::istringstream text(kzm_test::read_file(peaks));
            while (std::getline(text, line)) {
                int x, y, z;
                float t;
                ASSERT_EQ(sscanf(line.c_str(), "%d\t%d\t%d\t%f", &x, &y, &z, &t), 4) << line;
                EXPECT_GE(fabsf(t), 3.0f) << line;
            }
        }

        const FieldStats stats = field_stats(im);
        EXPECT_NEAR(stats.mean, 0.0, 0.2);
        EXPECT_NEAR(stats.variance, 1.0, 0.25);
        EXPECT_NEAR(stats.fwhm, c.expected, 0.1 * c.expected);
    }
}

struct Peak {
    int x, y, z;
    float t;
};

// The peaks of a file of MNI coordinates (tab-separated, as study001 is).
std::vector<Peak> read_peaks(const std::string& path)
{
    std::vector<Peak> peaks;
    std::istringstream text(kzm_test::read_file(path));
    std::string line;
    while (std::getline(text, line)) {
        Peak p;
        EXPECT_EQ(sscanf(line.c_str(), "%d\t%d\t%d\t%f", &p.x, &p.y, &p.z, &p.t), 4) << line;
        peaks.push_back(p);
    }
    return peaks;
}

TEST(MkNull, SparsePeakListsKeepTheStrongestPeaksOfEachSignApart)
{
    // At 6 mm this study has 14 positive extrema (the limit binds) and 5
    // negative ones (it does not).
    std::vector<Peak> lists[2];
    const char* const styles[2] = {"dense", "sparse"};
    for (int style = 0; style < 2; style++) {
        TempDir dir;
        const kzm_test::RunResult run =
            kzm_test::run_program({tool(), std::string(KZM_STAGE_DIR) + "/share", dir.path(), "-k", "2", "-kind",
                                   "peak", "-fwhm", "6", "-peaks", styles[style], "-seed", "9"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        lists[style] = read_peaks(dir.file("study001.spm_mni.txt"));
    }
    const std::vector<Peak>& dense = lists[0];
    const std::vector<Peak>& sparse = lists[1];
    for (const int sign : {1, -1}) {
        SCOPED_TRACE(sign);
        std::vector<Peak> strongest;
        for (const Peak& p : dense)
            if (p.t * sign > 0) strongest.push_back(p);
        std::vector<Peak> kept;
        for (const Peak& p : sparse)
            if (p.t * sign > 0) kept.push_back(p);
        ASSERT_FALSE(kept.empty());
        if (sign > 0) {
            ASSERT_GT(strongest.size(), 10u);
            EXPECT_EQ(kept.size(), 10u);
        } else {
            EXPECT_LE(kept.size(), strongest.size());
        }
        // The strongest of the sign is kept; every kept peak is a dense one, 8 mm
        // or more from the others of its sign.
        EXPECT_EQ(kept[0].t, strongest[0].t);
        for (size_t a = 0; a < kept.size(); a++) {
            EXPECT_TRUE(std::any_of(dense.begin(), dense.end(), [&](const Peak& p) {
                return p.x == kept[a].x && p.y == kept[a].y && p.z == kept[a].z && p.t == kept[a].t;
            }));
            for (size_t b = 0; b < a; b++) {
                const int dx = kept[a].x - kept[b].x, dy = kept[a].y - kept[b].y, dz = kept[a].z - kept[b].z;
                EXPECT_GE(dx * dx + dy * dy + dz * dz, 64) << a << " " << b;
            }
        }
    }
}

TEST(MkNull, CovariateColumnComesBeforeTheModerator)
{
    TempDir dir;
    const kzm_test::RunResult run = kzm_test::run_program({tool(), std::string(KZM_STAGE_DIR) + "/share", dir.path(),
                                                           "-k", "4", "-mod", "noise", "-cov", "0.3", "-seed", "5"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::istringstream table(kzm_test::read_file(dir.file("kzm_table.txt")));
    std::string line;
    std::getline(table, line);
    EXPECT_EQ(line, "study\tn1\tcov\tmod");
}

}  // namespace
