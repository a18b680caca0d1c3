// mknull, run as a process on the staged share folder: the study table has the
// columns of its settings, every study has one input file, and a t map is a
// field of unit variance whose smoothness, estimated from the correlation of
// neighbouring voxels, is the FWHM that was asked for.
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

}  // namespace
