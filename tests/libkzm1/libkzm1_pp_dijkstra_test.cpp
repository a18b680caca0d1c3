// Distance volumes, the spreading of path distances and the bound maps.
#include "libkzm1_pp_dijkstra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "Q_grid.h"

namespace {

// A 12 x 12 x 12 grid of 2 mm voxels with x running towards smaller mm, whose
// voxel (6, 6, 6) lies at the origin.
struct Grid {
    // These three arrays go unchanged into Q_index_from_voxel and into every library call, so each
    // test sees one layout: voxel i along x lies at 12 + i × (-2) mm, which gives 0 mm for i = 6.
    short imgdim[3] = {12, 12, 12};
    float size[3] = {-2, 2, 2};
    float origin[3] = {12, -12, -12};
    int length() const { return imgdim[0] * imgdim[1] * imgdim[2]; }
    // Takes a position in mm. Callers treat a negative result as a position off the grid, and
    // bounds_serial checks for -1 exactly.
    int index(voxel v) { return Q_index_from_voxel(v, imgdim, size, origin, 1); }
};

// 13 volumes of one value each, or of random correlations in (0.05, 0.95).
std::vector<std::vector<float>> volumes_of(int length, float r, unsigned seed = 0)
{
    // All KZM1_PP_STEPS volumes start filled with r. A nonzero seed then overwrites every value,
    // so r only matters when seed is 0.
    std::vector<std::vector<float>> v(KZM1_PP_STEPS, std::vector<float>((size_t)length, r));
    if (seed) {
        // A fixed seed gives each case the same volumes on every run.
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> u(0.05f, 0.95f);
        for (auto& vol : v)
            for (float& x : vol) x = u(gen);
    }
    return v;
}

// When called as steps_of(...).get() inside an argument list, the temporary unique_ptr lives until
// the end of the full expression, so the steps outlive the library call.
std::unique_ptr<kzm1_pp_steps> steps_of(std::vector<float*>& p, int length)
{
    std::unique_ptr<kzm1_pp_steps> s(new kzm1_pp_steps);
    kzm1_pp_steps_from_volumes(s.get(), p.data(), length);
    return s;
}

// The pointers point into v's own buffers and stay valid only while v is alive and none of its
// vectors is resized.
std::vector<float*> pointers(std::vector<std::vector<float>>& v)
{
    std::vector<float*> p;
    for (auto& vol : v) p.push_back(vol.data());
    return p;
}

// The straightforward recursive spreading over millimetre points, kept as the
// oracle of the search.
void spread_recursive(float** vol, float fwhm, float* dist, const int* dx, const int* dy,
                      const int* dz, voxel v, int index, float current, Grid& g)
{
    // Spreading ends once the path passes 1.5 × FWHM, for example 9 mm when FWHM is 6, or when the
    // length is NaN.
    if (1.5 * (double)fwhm < current || std::isnan(current)) return;
    // The negated test also stops on an equal distance, so a voxel is never entered twice with the
    // same value. It also stops when the stored value is NaN.
    if (!(dist[index] > current)) return;
    dist[index] = current;
    // Each of the 13 offsets is tried in both senses, which gives 26 neighbours.
    for (int k = 0; k < KZM1_PP_STEPS; k++) {
        voxel w = {(int16_t)(v.x + dx[k]), (int16_t)(v.y + dy[k]), (int16_t)(v.z + dz[k])};
        int j = g.index(w);
        // The forward step pays vol[k] at the voxel it leaves, and the backward step pays vol[k]
        // at the voxel it enters. An edge therefore costs the same in both directions, since it is
        // always read at the end from which the offset points forward.
        if (j >= 0) spread_recursive(vol, fwhm, dist, dx, dy, dz, w, j, current + vol[k][index], g);
        w = {(int16_t)(v.x - dx[k]), (int16_t)(v.y - dy[k]), (int16_t)(v.z - dz[k])};
        j = g.index(w);
        if (j >= 0) spread_recursive(vol, fwhm, dist, dx, dy, dz, w, j, current + vol[k][j], g);
    }
}

TEST(PpDijkstra, SearchReachesTheDistancesOfTheRecursion)
{
    Grid g;
    int dx[13], dy[13], dz[13];
    // The same offset arrays feed both the recursion and the search, so both walk the same edges.
    kzm1_pp_step_offsets(g.size, dx, dy, dz);
    struct Case {
        float anisotropy, fwhm;
        unsigned seed;
    } cases[] = {{0.0f, 6.0f, 1}, {0.6f, 8.0f, 2}, {1.0f, 10.0f, 3}, {0.3f, 20.0f, 4}};
    for (const Case& c : cases) {
        auto vol = volumes_of(g.length(), 0, c.seed);
        auto p = pointers(vol);
        // Turns the random correlations into step lengths, as checked in
        // StepLengthsFromCorrelations.
        kzm1_pp_deform_volumes(p.data(), g.length(), c.anisotropy, c.fwhm, g.size, false);
        std::vector<float> expected((size_t)g.length(), KZM1_PP_UNREACHED);
        std::vector<float> got = expected;
        // Two seeds of one peak, one after the other on the same map.
        const voxel seeds[2] = {{0, 0, 0}, {2, 4, -2}};
        const float starts[2] = {1.0f, 0.5f};
        // The second seed spreads over the map the first one already filled. The search, like the
        // recursion, must only lower values where it finds a shorter path.
        for (int s = 0; s < 2; s++) {
            const int index = g.index(seeds[s]);
            spread_recursive(p.data(), c.fwhm, expected.data(), dx, dy, dz, seeds[s], index,
                             starts[s], g);
            kzm1_pp_map_dijkstra(p.data(), c.fwhm, got.data(), dx, dy, dz, seeds[s], index,
                                 starts[s], g.imgdim, g.size, g.origin);
        }
        int reached = 0;
        for (int i = 0; i < g.length(); i++) {
            // Exact equality, with no tolerance: both must find the same shortest sums.
            ASSERT_EQ(expected[i], got[i]) << "voxel " << i << " anisotropy " << c.anisotropy;
            reached += got[i] != KZM1_PP_UNREACHED;
        }
        // Makes sure spreading left the seed, so the comparison cannot pass on a map that is all
        // unreached.
        EXPECT_GT(reached, 1) << c.anisotropy;
    }
}

// With 2 mm voxels the expected lengths show the kind of step: 2 for one axis (step 4), √8 for two
// (step 1) and √12 for three (step 0). Any correlation of zero or below gives 999.
TEST(PpDijkstra, StepLengthsFromCorrelations)
{
    const float size[3] = {-2, 2, 2};
    const float f = 10;
    struct Case {
        float anisotropy, r;
        int step;
        float expected;
    } cases[] = {
        {0, 0.3f, 4, 2.0f},                        // one axis: the voxel size
        {0, 0.9f, 1, (float)std::sqrt(8.0)},       // two axes
        {0, 0.5f, 0, (float)std::sqrt(12.0)},      // three axes
        {0, -0.2f, 4, 999.0f},                     // no correlation blocks the step
        {0, 0.0f, 12, 999.0f},
        {1, 0.5f, 0, (float)std::sqrt(100.0 / 4)}, // r = 0.5 at distance FWHM / 2
        {0.5f, 0.5f, 10, (float)std::sqrt(2.0 + 50.0 / 4 * std::log(2.0) / std::log(2.0))},
    };
    for (const Case& c : cases) {
        // Eight voxels of one value each, so voxel 3 stands for all of them.
        auto vol = volumes_of(8, c.r);
        auto p = pointers(vol);
        kzm1_pp_deform_volumes(p.data(), 8, c.anisotropy, f, size, false);
        // The tolerance is relative to the expected length.
        EXPECT_NEAR(vol[c.step][3], c.expected, 1e-5f * c.expected)
            << "anisotropy " << c.anisotropy << " r " << c.r << " step " << c.step;
    }
}

TEST(PpDijkstra, IsotropicDistancesAreEuclideanAlongAxesAndDiagonals)
{
    Grid g;
    auto vol = volumes_of(g.length(), 0.5f);
    auto p = pointers(vol);
    // With anisotropy 0 and r = 0.5, each step costs its Euclidean length. A FWHM of 20 gives a
    // cut-off of 30 mm, more than the grid spans.
    kzm1_pp_deform_volumes(p.data(), g.length(), 0, 20, g.size, false);
    kzm1_pp_steps steps;
    kzm1_pp_steps_from_volumes(&steps, p.data(), g.length());
    kzm1_pp_spread_work work;
    kzm1_pp_spread_init(&work, g.length());
    // Starts at the origin with distance 0.
    kzm1_pp_spread(&work, &steps, 20, g.index({0, 0, 0}), 0, g.imgdim, g.size);
    struct Case {
        voxel v;
        float mm;
    } cases[] = {{{0, 0, 0}, 0}, {{6, 0, 0}, 6}, {{0, -8, 0}, 8}, {{4, 4, 0}, 4 * std::sqrt(2.0f)},
                 {{-4, 4, 4}, 4 * std::sqrt(3.0f)}, {{4, 2, 0}, 2 + 2 * std::sqrt(2.0f)}};
    // Only the 13 step directions exist, so (4, 2, 0) costs one diagonal plus one axis step, 2√2 +
    // 2 ≈ 4.83 mm, rather than the straight √20 ≈ 4.47 mm.
    for (const Case& c : cases)
        EXPECT_NEAR(work.distances[g.index(c.v)], c.mm, 1e-5) << c.v.x << "," << c.v.y << "," << c.v.z;
    // The two outermost layers are never reached.
    EXPECT_EQ(work.distances[0], KZM1_PP_UNREACHED);
    // Flat index i + 12 (j + 12 k) with i = 1 and j = k = 6: the second layer in x, level with the
    // origin.
    EXPECT_EQ(work.distances[1 + 12 * (6 + 12 * 6)], KZM1_PP_UNREACHED);
    // After the reset every distance is unreached again, so the same work can serve another
    // spread.
    kzm1_pp_spread_reset(&work);
    for (float d : work.distances) ASSERT_EQ(d, KZM1_PP_UNREACHED);
}

TEST(PpDijkstra, BoundsNearAPeakApproachItsEffect)
{
    Grid g;
    auto vol = volumes_of(g.length(), 0.5f);
    auto p = pointers(vol);
    // FWHM 4 puts the cut-off at 6 mm. Voxels within 1.75 mm form the core that takes e exactly.
    const float fwhm = 4, d = 0.4f, e = 1.2f;
    kzm1_pp_deform_volumes(p.data(), g.length(), 0, fwhm, g.size, false);
    // Filled with 7 so the checks show that every voxel was overwritten.
    std::vector<float> lower((size_t)g.length(), 7), upper((size_t)g.length(), 7);
    const voxel peak = {0, 0, 0};
    kzm1_pp_bounds(steps_of(p, g.length()).get(), fwhm, d, 1, &peak, &e, g.imgdim, g.size, g.origin, lower.data(),
                   upper.data());
    // With this alpha, k = exp(-alpha J²) is 0.5 at J = 2 mm. The bounds there are 0.5 × 1.2 ∓ 0.5
    // × 0.4, that is 0.4 and 0.8.
    const float alpha = (float)(2.772588722239781 / fwhm / fwhm);
    struct Case {
        voxel v;
        float J;  // path distance, -1 beyond the cut-off of 6 mm
    } cases[] = {{{0, 0, 0}, 0},  {{2, 0, 0}, 2},  {{2, 2, 0}, 2 * std::sqrt(2.0f)},
                 {{4, 4, 0}, 4 * std::sqrt(2.0f)}, {{6, 0, 0}, 6}, {{8, 0, 0}, -1},
                 {{-6, -6, -6}, -1}};
    for (const Case& c : cases) {
        const int i = g.index(c.v);
        if (c.J < 0) {
            EXPECT_FLOAT_EQ(lower[i], -d);
            EXPECT_FLOAT_EQ(upper[i], d);
        } else if (c.J <= 1.75f) {
            EXPECT_FLOAT_EQ(lower[i], e);
            EXPECT_FLOAT_EQ(upper[i], e);
        } else {
            const float k = std::exp(-alpha * c.J * c.J);
            EXPECT_NEAR(lower[i], k * e - (1 - k) * d, 1e-5);
            EXPECT_NEAR(upper[i], k * e + (1 - k) * d, 1e-5);
        }
    }
    // Holds on every voxel, including those never reached.
    for (int i = 0; i < g.length(); i++) ASSERT_LE(lower[i], upper[i]) << i;
    // Border voxels keep the wide bounds.
    EXPECT_FLOAT_EQ(lower[0], -d);
}

TEST(PpDijkstra, SeedsOfAnOddPeakAndPeaksOffTheGrid)
{
    Grid g;
    auto vol = volumes_of(g.length(), 0.5f);
    auto p = pointers(vol);
    const float fwhm = 6, d = 0.5f;
    kzm1_pp_deform_volumes(p.data(), g.length(), 0, fwhm, g.size, false);
    std::vector<float> lower((size_t)g.length()), upper((size_t)g.length());
    // An odd x coordinate has the two seeds x - 1 and x + 1, each 1 mm away:
    // both lie within the core of the peak.
    const voxel odd = {1, 0, 0};
    const float e = -0.8f;
    // The two seeds start at 1 mm, the distance from the peak to each seed.
    kzm1_pp_bounds(steps_of(p, g.length()).get(), fwhm, d, 1, &odd, &e, g.imgdim, g.size, g.origin, lower.data(),
                   upper.data());
    EXPECT_FLOAT_EQ(lower[g.index({0, 0, 0})], e);
    EXPECT_FLOAT_EQ(upper[g.index({2, 0, 0})], e);
    // (4, 0, 0) is 2 mm from the seed at x = 2, plus the 1 mm start, which makes J = 3. Since d >
    // e, the blended upper bound lies above e.
    EXPECT_GT(upper[g.index({4, 0, 0})], e);  // 3 mm from the seeds: kernel-weighted
    // No peaks, or a peak far outside the grid: -d and +d everywhere.
    const voxel far = {32767, -32768, 0};
    // n = 0 gives no peaks at all. n = 1 gives one peak whose seeds all fall off the grid.
    for (int n = 0; n < 2; n++) {
        kzm1_pp_bounds(steps_of(p, g.length()).get(), fwhm, d, n, &far, &e, g.imgdim, g.size, g.origin, lower.data(),
                       upper.data());
        for (int i = 0; i < g.length(); i++) {
            ASSERT_EQ(lower[i], -d);
            ASSERT_EQ(upper[i], d);
        }
    }
}

// The straightforward serial form of the bound maps: per peak, the recursive
// spreading from its seeds and a pass over the whole grid.
void bounds_serial(float** vol, float fwhm, float d, int n, const voxel* peaks, const float* e,
                   Grid& g, std::vector<float>& lower, std::vector<float>& upper)
{
    int dx[13], dy[13], dz[13];
    kzm1_pp_step_offsets(g.size, dx, dy, dz);
    const float alpha = (float)(2.772588722239781 / fwhm / fwhm);
    std::vector<float> w((size_t)g.length(), 0), dist((size_t)g.length());
    lower.assign((size_t)g.length(), 0);
    upper.assign((size_t)g.length(), 0);
    for (int p = 0; p < n; p++) {
        std::fill(dist.begin(), dist.end(), KZM1_PP_UNREACHED);
        const voxel v = peaks[p];
        // Seeds have even coordinates. An even coordinate gives itself alone, an odd one the two
        // neighbours: x = 1 gives 0 and 2, x = -3 gives -4 and -2. A peak can therefore have up to
        // 8 seeds.
        for (int X = 2 * (int)std::floor(v.x / 2.0); X <= v.x + 1; X += 2)
            for (int Y = 2 * (int)std::floor(v.y / 2.0); Y <= v.y + 1; Y += 2)
                for (int Z = 2 * (int)std::floor(v.z / 2.0); Z <= v.z + 1; Z += 2) {
                    const voxel s = {(int16_t)X, (int16_t)Y, (int16_t)Z};
                    const int i = g.index(s);
                    // Seeds off the grid are skipped. When none is left, the peak adds nothing.
                    if (i == -1) continue;
                    // Each seed starts at its Euclidean offset from the peak, for example √2 for a
                    // seed one step off in two axes.
                    const float c = std::sqrt((float)((X - v.x) * (X - v.x) + (Y - v.y) * (Y - v.y) +
                                                      (Z - v.z) * (Z - v.z)));
                    spread_recursive(vol, fwhm, dist.data(), dx, dy, dz, s, i, c, g);
                }
        for (int i = 0; i < g.length(); i++) {
            const float J = dist[i];
            // Skips every voxel whose distance does not compare as within 1.5 × FWHM.
            if (!((double)J <= 1.5 * fwhm)) continue;
            if (J > 1.75f) {
                // Each peak is weighted by 1/J². The kernel k scales the sums but not w, so after
                // division the bound for one peak becomes k(e ± d) ∓ d, that is k e ∓ (1 − k) d.
                const float wi = (1.0f / J) / J;
                const double k = std::exp(-(double)alpha * J * J);
                lower[i] = (float)(lower[i] + k * (float)((e[p] + d) * wi));
                upper[i] = (float)(upper[i] + k * (float)((e[p] - d) * wi));
                w[i] += wi;
            } else {
                // A core voxel gets a weight of 1e9, which swamps any far contribution: the voxel
                // takes the mean e of the peaks whose core it lies in.
                lower[i] += (e[p] + d) * 1e9f;
                upper[i] += (e[p] - d) * 1e9f;
                w[i] += 1e9f;
            }
        }
    }
    for (int i = 0; i < g.length(); i++) {
        // Voxels no peak reached keep the wide bounds of -d and +d.
        lower[i] = w[i] != 0 ? lower[i] / w[i] - d : -d;
        upper[i] = w[i] != 0 ? upper[i] / w[i] + d : d;
    }
}

TEST(PpDijkstra, BoundsOfManyPeaksEqualTheSerialForm)
{
    Grid g;
    auto vol = volumes_of(g.length(), 0, 11);
    auto p = pointers(vol);
    const float fwhm = 5, d = 0.3f;
    kzm1_pp_deform_volumes(p.data(), g.length(), 0.7f, fwhm, g.size, false);
    // The list includes a repeated peak at the origin with different effects, odd coordinates and
    // a peak off the grid.
    const voxel peaks[] = {{0, 0, 0}, {1, -3, 2}, {4, 2, -1}, {-5, 5, 5}, {0, 0, 0}, {7, -8, 3},
                           {2, 2, 2}, {-3, -1, 0}, {6, 6, -6}, {1000, 0, 0}};
    const float e[] = {0.9f, -0.4f, 1.3f, 0.2f, -0.7f, 0.5f, 0.8f, -1.1f, 0.6f, 2.0f};
    std::vector<float> lower((size_t)g.length()), upper((size_t)g.length()), lo, up;
    kzm1_pp_bounds(steps_of(p, g.length()).get(), fwhm, d, 10, peaks, e, g.imgdim, g.size, g.origin, lower.data(),
                   upper.data());
    bounds_serial(p.data(), fwhm, d, 10, peaks, e, g, lo, up);
    for (int i = 0; i < g.length(); i++) {
        // Exact equality, so the library must reproduce the serial sums bit for bit.
        ASSERT_EQ(lower[i], lo[i]) << i;
        ASSERT_EQ(upper[i], up[i]) << i;
    }
}

}  // namespace
