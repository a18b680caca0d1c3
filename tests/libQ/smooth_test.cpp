/*
 * Tests two groups of libQ routines. The first is Q_smooth3d, which is checked on constant maps,
 * on a single-voxel impulse, on narrow kernels, on bad arguments, and against a double-precision
 * separable oracle built from per-axis normal weights. The second is the statistic-to-p
 * conversions. In memory they give, for each voxel, the fraction of a null distribution of maxima
 * (or sign-changed minima) lying below its statistic. On disk they write NIfTI maps whose intent
 * is changed to p-value.
 */
#include "Q_smooth.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

double phi(double x)
{
    // Standard normal cumulative distribution, written with erfc.
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

// The kernel of one axis: the normal mass over each voxel interval.
std::vector<double> weights(int n, double sigma, double size)
{
    // The sign of the voxel size is dropped, so an axis stored with a negative size (such as -2 in
    // x) gets the same kernel as a positive one.
    const double p = std::fabs(size);
    // The radius is ceil(4 sigma / size), capped at n - 1 so the table never outgrows the axis;
    // sigma 3 with size 2 gives ceil(6) = 6, and on an axis of 8 voxels sigma 4 with size 2 gives
    // min(7, 8) = 7.
    const int r = std::min(n - 1, static_cast<int>(std::ceil(4 * sigma / p)));
    std::vector<double> w(r + 1);
    // w[d] is the normal mass between (d - 0.5) and (d + 0.5) voxels from the centre, measured in
    // mm and scaled by sigma; the table is one-sided, and w[|offset|] serves both directions.
    for (int d = 0; d <= r; d++) w[d] = phi(p * (d + 0.5) / sigma) - phi(p * (d - 0.5) / sigma);
    return w;
}

// Straightforward separable smoothing, in double: the oracle of Q_smooth3d.
std::vector<double> smooth_oracle(const std::vector<float>& in, const short dim[3], double sigma,
                                  const float size[3])
{
    // a holds the result of the previous axis and b receives the current one; the swap at the end
    // of each pass makes a the input of the next axis.
    std::vector<double> a(in.begin(), in.end()), b(a.size());
    const int n[3] = {dim[0], dim[1], dim[2]};
    // x is the fastest index, so a step along axis k moves stride[k] elements.
    const int stride[3] = {1, n[0], n[0] * n[1]};
    for (int axis = 0; axis < 3; axis++) {
        const std::vector<double> w = weights(n[axis], sigma, size[axis]);
        const int r = static_cast<int>(w.size()) - 1;
        for (int k = 0; k < n[2]; k++)
            for (int j = 0; j < n[1]; j++)
                for (int i = 0; i < n[0]; i++) {
                    const int pos[3] = {i, j, k};
                    const int at = i + n[0] * (j + n[1] * k);
                    const int l = pos[axis];
                    double sum = 0, norm = 0;
                    // The window is clipped to the grid, and norm sums only the weights that fall
                    // inside it; at an edge the truncated kernel is renormalised, which is what
                    // keeps a constant map constant.
                    for (int m = std::max(0, l - r); m <= std::min(n[axis] - 1, l + r); m++) {
                        sum += w[std::abs(m - l)] * a[at + (m - l) * stride[axis]];
                        norm += w[std::abs(m - l)];
                    }
                    b[at] = sum / norm;
                }
        a.swap(b);
    }
    return a;
}

}  // namespace

// out starts at -1, so any voxel the smoother fails to write makes the assertion fail.
TEST(Smooth3d, ConstantMapStaysConstantUpToTheEdges)
{
    struct Case {
        short dim[3];
        float size[3];
        float sigma;
    };
    const std::vector<Case> cases = {
        {{12, 10, 8}, {-2, 2, 2}, 4.0f},     // radius 8: cut by every edge
        {{9, 9, 9}, {-1.5f, 1.5f, 1.5f}, 3.0f},
        {{1, 5, 30}, {2, 3, 1}, 2.5f},       // an axis of one voxel
    };
    for (const Case& c : cases) {
        // The product is taken in size_t, not short.
        const size_t n = static_cast<size_t>(c.dim[0]) * c.dim[1] * c.dim[2];
        std::vector<float> in(n, 1.0f), out(n, -1.0f);
        short dim[3] = {c.dim[0], c.dim[1], c.dim[2]};
        float size[3] = {c.size[0], c.size[1], c.size[2]};
        Q_smooth3d(in.data(), out.data(), c.sigma, dim, size);
        for (size_t i = 0; i < n; i++) ASSERT_NEAR(out[i], 1.0f, 2e-6f) << i;
    }
}

// The impulse sits at voxel 20 on each axis, more than the radius of 6 from every edge, so no pass
// truncates its kernel and the spread mass should sum to 1.
TEST(Smooth3d, SingleVoxelSpreadsIntoTheNormalisedKernel)
{
    short dim[3] = {41, 41, 41};
    float size[3] = {-2, 2, 2};
    const float sigma = 3.0f;  // radius ceil(12 / 2) = 6
    const size_t n = 41 * 41 * 41;
    std::vector<float> in(n, 0.0f), out(n);
    const int c = 20 + 41 * (20 + 41 * 20);
    in[c] = 1.0f;
    Q_smooth3d(in.data(), out.data(), sigma, dim, size);

    double sum = 0;
    for (float v : out) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-5);

    // weights(41, 3, 2) has radius 6, hence 7 entries, offsets 0 to 6.
    const std::vector<double> w = weights(41, sigma, 2);
    ASSERT_EQ(w.size(), 7u);
    // wsum is the full two-sided kernel sum, w[0] + 2 (w[1] + ... + w[6]), which each axis pass
    // divides by.
    double wsum = w[0];
    for (size_t d = 1; d < w.size(); d++) wsum += 2 * w[d];
    const double centre = w[0] / wsum;
    // Along each axis the profile is the weight table over its sum, symmetric,
    // and nothing reaches beyond the radius.
    const int strides[3] = {1, 41, 41 * 41};
    for (int stride : strides)
        for (int d = 0; d <= 7; d++) {
            // On a line through the centre, the two other axes each contribute their centre
            // factor, giving centre * centre * w[d] / wsum; offset 7 lies beyond the radius and
            // must be exactly 0.
            const double expect = d < 7 ? centre * centre * w[d] / wsum : 0.0;
            EXPECT_NEAR(out[c + d * stride], expect, 1e-7) << stride << " " << d;
            // Exact equality: the profile must be bitwise symmetric about the impulse.
            EXPECT_EQ(out[c + d * stride], out[c - d * stride]);
        }
}

// Voxel sizes are taken as they are: a 1.5 mm grid is not smoothed as 1 mm.
TEST(Smooth3d, MatchesStraightforwardSmoothingOnAnisotropicGrids)
{
    struct Case {
        short dim[3];
        float size[3];
        float sigma;
    };
    const std::vector<Case> cases = {
        {{9, 7, 5}, {-2, 2, 2}, 3.0f},
        {{10, 8, 6}, {-1.5f, 1.5f, 1.5f}, 2.0f},
        {{8, 9, 7}, {-2, 2.5f, 3}, 1.2f},
    };
    // A fixed seed keeps the random maps, values in [-5, 5], the same on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-5, 5);
    for (const Case& c : cases) {
        const size_t n = static_cast<size_t>(c.dim[0]) * c.dim[1] * c.dim[2];
        std::vector<float> in(n), out(n);
        for (float& v : in) v = u(rng);
        short dim[3] = {c.dim[0], c.dim[1], c.dim[2]};
        float size[3] = {c.size[0], c.size[1], c.size[2]};
        Q_smooth3d(in.data(), out.data(), c.sigma, dim, size);
        const std::vector<double> expect = smooth_oracle(in, c.dim, c.sigma, c.size);
        // The tolerance allows for single-precision accumulation compared with the double oracle.
        for (size_t i = 0; i < n; i++) ASSERT_NEAR(out[i], expect[i], 2e-5) << i;
    }
}

TEST(Smooth3d, NarrowKernelLeavesTheMapUnchanged)
{
    short dim[3] = {6, 6, 6};
    float size[3] = {-2, 2, 2};
    std::vector<float> in(216);
    // Values run from -8 to 8 in a pattern that is not smooth, so any leakage between neighbours
    // would show.
    for (int i = 0; i < 216; i++) in[i] = static_cast<float>(i % 17) - 8.0f;
    // sigma 0.1 mm: neighbour weight Phi(30) - Phi(10); sigma 0: the kernel is
    // the centre voxel alone and the map is copied exactly.
    for (float sigma : {0.1f, 0.0f}) {
        // Filling with -99 makes an unwritten voxel fail the comparison.
        std::vector<float> out(216, -99.0f);
        Q_smooth3d(in.data(), out.data(), sigma, dim, size);
        // At sigma 0.1 with 2 mm voxels the radius is ceil(0.2) = 1, and the neighbour weight is
        // below float resolution, so the float comparison holds.
        for (int i = 0; i < 216; i++) EXPECT_FLOAT_EQ(out[i], in[i]) << sigma << " " << i;
    }
}

TEST(Smooth3d, RefusesZeroVoxelSizeAndNegativeWidth)
{
    short dim[3] = {4, 4, 4};
    float zero_size[3] = {-2, 0, 2}, size[3] = {-2, 2, 2};
    std::vector<float> in(64, 1.0f), out(64);
    // The zero is in the y size only; a negative size in x is accepted elsewhere in this file.
    KZM_EXPECT_FATAL(Q_smooth3d(in.data(), out.data(), 3.0f, dim, zero_size),
                 "Cannot smooth a grid with voxel size 0 mm");
    KZM_EXPECT_FATAL(Q_smooth3d(in.data(), out.data(), -2.0f, dim, size),
                 "Smoothing sigma -2 mm must not be negative");
}

TEST(StatisticToP, FractionsOfTheNullDistributions)
{
    // 100 maxima 0.04, 0.08, ..., 4; 100 sign-changed minima of which 90 lie below 3.
    std::vector<float> maxima(100), minima(100);
    for (int i = 0; i < 100; i++) {
        // maxima[i] is 0.04 (i + 1), so it runs from 0.04 to 4.
        maxima[i] = 0.04f * static_cast<float>(i + 1);
        // Entries 0 to 89 lie in [0, 0.89], below 3; entries 90 to 99 are 95 or more.
        minima[i] = i < 90 ? 0.01f * static_cast<float>(i) : 5.0f + static_cast<float>(i);
    }
    struct Case {
        float stat, p, p_neg;
    };
    // Traced examples: 2.5 exceeds 0.04 k for k = 1..62, giving 0.62; -3 is matched against the
    // minima as 3, with 90 below, and is returned negated as -0.9; a maximum equal to the
    // statistic does not count as below it.
    const std::vector<Case> cases = {
        {maxima[99], 0.99f, 0.0f},  // equal to the largest maximum: (n - 1) / n
        {5.0f, 1.0f, 0.0f},         // above all
        {maxima[0], 0.0f, 0.0f},    // at the smallest
        {0.02f, 0.0f, 0.0f},        // below it
        {2.5f, 0.62f, 0.0f},
        {-3.0f, 0.0f, -0.9f},
        {0.0f, 0.0f, 0.0f},
        {NAN, 0.0f, 0.0f},
    };
    const int n = static_cast<int>(cases.size());
    // Both outputs start at -7, so every voxel, including 0 and NaN, must be written.
    std::vector<float> stat, p(n, -7.0f), p_neg(n, -7.0f);
    for (const Case& c : cases) stat.push_back(c.stat);
    Q_t_or_z_to_p(n, stat.data(), 100, maxima.data(), minima.data(), p.data(), p_neg.data());
    for (int i = 0; i < n; i++) {
        EXPECT_FLOAT_EQ(p[i], cases[i].p) << i;
        EXPECT_FLOAT_EQ(p_neg[i], cases[i].p_neg) << i;
    }

    // In memory, a voxel with statistic 0 keeps what the caller had there.
    std::vector<float> kept(n, 0.25f);
    Q_t_or_z_to_p2(n, stat.data(), 100, maxima.data(), kept.data());
    // A NaN statistic is not equal to 0, so its voxel is overwritten with 0 rather than kept.
    for (int i = 0; i < n; i++) EXPECT_FLOAT_EQ(kept[i], cases[i].stat == 0 ? 0.25f : cases[i].p) << i;
}

TEST(StatisticToP, SavedMapsCarryThePValueIntent)
{
    kzm_test::TempDir dir;
    nifti_1_header hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.dim[1] = 2;
    hdr.dim[2] = 2;
    hdr.dim[3] = 1;
    // Under the NIfTI-1 standard these are float32 data and intent 3, a t-test with intent_p1 20
    // as its degrees of freedom.
    hdr.datatype = 16;
    hdr.bitpix = 32;
    hdr.intent_code = 3;
    hdr.intent_p1 = 20;
    std::vector<float> stat = {3.5f, -3.5f, 0.0f, 1.5f};
    std::vector<float> maxima = {1, 2, 3, 4}, minima = {1, 2, 3, 4};
    std::string name = dir.file("corrp");
    // The name is passed as a writable char buffer; ".nii.gz" is appended to it, and with two null
    // distributions a "_neg" map is written too.
    Q_t_or_z_to_p(4, stat.data(), 4, maxima.data(), minima.data(), hdr, &name[0]);
    std::string single = dir.file("pos");
    // With a single null distribution only one map is written, as the file check below confirms.
    Q_t_or_z_to_p(4, stat.data(), 4, maxima.data(), hdr, &single[0]);

    kzm_test::NiftiImage pos, neg, alone;
    ASSERT_TRUE(kzm_test::read_nifti(dir.file("corrp.nii.gz"), &pos));
    ASSERT_TRUE(kzm_test::read_nifti(dir.file("corrp_neg.nii.gz"), &neg));
    ASSERT_TRUE(kzm_test::read_nifti(dir.file("pos.nii.gz"), &alone));
    EXPECT_FALSE(kzm_test::file_exists(dir.file("pos_neg.nii.gz")));
    for (const kzm_test::NiftiImage* im : {&pos, &neg, &alone}) {
        // NIfTI intent 22 is p-value, which takes no parameter, so intent_p1 is cleared; dim[0] is
        // set to 3 although the input header left it 0.
        EXPECT_EQ(im->intent_code, 22);
        EXPECT_EQ(im->intent_p1, 0.0f);
        EXPECT_EQ(im->dim[0], 3);
    }
    // With the maxima {1, 2, 3, 4}, 3.5 has 3 below it (0.75) and 1.5 has 1 (0.25); the negative
    // statistic and the 0 give 0 in the positive map.
    EXPECT_EQ(pos.values, (std::vector<float>{0.75f, 0, 0, 0.25f}));
    // -3.5 becomes -0.75 from the minima, and every positive statistic gives 0.
    EXPECT_EQ(neg.values, (std::vector<float>{0, -0.75f, 0, 0}));
    EXPECT_EQ(alone.values, pos.values);
}
