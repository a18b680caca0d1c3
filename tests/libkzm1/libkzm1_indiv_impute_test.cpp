/*
 * Tests the random draws, permutations, Pearson correlation and subject-level imputation.
 * Uniformity is judged by a chi-square statistic over all possible outcomes, and standardisation
 * and correlation targets by the small mean, deviation and correlation helpers. The tests share
 * two random sources: the C library generator, reseeded with srand before draws that must repeat,
 * and the global `generator` engine that Q_permute_studies reads. Death tests run the call in a
 * child process and match what it prints on standard error.
 */
#include "libkzm1_indiv_impute.h"
#include "testkit.h"

#include <gsl/gsl_cdf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

using kzm_test::CaptureStdout;

namespace {

// Pearson's chi-square of observed counts against equal expected counts.
double chi_square_equal(const std::map<std::vector<int>, int>& counts, int cells, int draws)
{
    // Even share per cell; for 20000 draws over 10 cells each expects 2000.
    const double expected = (double)draws / cells;
    double chi = 0;
    // The map holds only cells that occurred, so unseen cells are added separately below.
    for (const auto& c : counts)
        chi += (c.second - expected) * (c.second - expected) / expected;
    // Cells never seen contribute their full expectation.
    chi += (cells - (int)counts.size()) * expected;
    return chi;
}

// A true uniform sampler fails this bound once in a million runs.
double chi_square_bound(int cells) { return gsl_cdf_chisq_Qinv(1e-6, cells - 1); }

// An empty vector gives 0.0 / 0, which is NaN.
double mean_of(const std::vector<float>& v)
{
    double s = 0;
    for (float x : v)
        s += x;
    return s / v.size();
}

// Returns the raw sum, not divided; callers divide by n - 1 to get the sample variance.
double sum_sq_dev(const std::vector<float>& v)
{
    const double m = mean_of(v);
    double s = 0;
    for (float x : v)
        s += (x - m) * (x - m);
    return s;
}

// Pearson correlation from centred sums; reads b at a's length, and gives NaN (0 / 0) when either
// vector has no spread.
double correlation(const std::vector<float>& a, const std::vector<float>& b)
{
    const double ma = mean_of(a), mb = mean_of(b);
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

}  // namespace

// ---------------------------------------------------------------------------
// Uniform and normal draws

TEST(RnormTable, QuantilesOfTheCentredGrid)
{
    const double* T = Q_rnorm_table();
    // End points as stated for the table (Phi^-1 of 0.50005 and of 0.99995),
    // to 13 significant digits.
    EXPECT_NEAR(T[0] / 0.000125331414059653, 1.0, 5e-13);
    // T[4999] is the largest entry and serves below as the bound on quick normal draws.
    EXPECT_NEAR(T[4999] / 3.89059188641312, 1.0, 5e-13);
    // Entry k must give a centre mass of (k + 0.5) / 10000: k = 0 maps to 0.00005, that is Phi =
    // 0.50005.
    for (int k = 0; k < Q_RNORM_TABLE_SIZE; ++k) {
        if (k > 0) {
            ASSERT_GT(T[k], T[k - 1]) << k;
        }
        // Round trip through the normal CDF written with erf / erfc; in the
        // tail a relative error e of x moves the tail mass by about x^2 e.
        const double x = T[k];
        const double centre = 0.5 * std::erf(x / std::sqrt(2.0));
        const double tail = 0.5 * std::erfc(x / std::sqrt(2.0));
        // From the midpoint on, the tail form erfc avoids the cancellation of 1 - Phi; k = 4999
        // gives a tail of 0.00005, and x^2 of about 15 there explains the 16-fold tolerance.
        if (k < 2500)
            ASSERT_NEAR(centre / ((k + 0.5) / 10000.0), 1.0, 1e-13) << k;
        else
            ASSERT_NEAR(tail / ((4999.5 - k) / 10000.0), 1.0, 16 * 1e-13) << k;
    }
}

TEST(RnormQuick, TableValuesWithStandardMoments)
{
    const double* T = Q_rnorm_table();
    srand(12345);
    const int draws = 200000;
    double sum = 0, sum2 = 0;
    for (int i = 0; i < draws; ++i) {
        const double x = Q_rnorm_quick();
        // The draws are expected to be nonzero and never larger in size than the table's largest
        // entry.
        ASSERT_NE(x, 0.0);
        ASSERT_LE(std::fabs(x), T[4999]);
        sum += x;
        sum2 += x * x;
    }
    const double mean = sum / draws;
    // Five standard errors of the mean: 5 / sqrt(200000) is about 0.0112.
    EXPECT_NEAR(mean, 0.0, 5 / std::sqrt((double)draws));
    EXPECT_NEAR(sum2 / draws - mean * mean, 1.0, 0.02);
}

TEST(Rnorm, ReproducibleForASeedAndNothingForEmpty)
{
    std::vector<float> a(50), b(50);
    // Reseeding with the same value must reproduce the same 50 draws; the spread check rules out a
    // constant output.
    srand(99);
    Q_rnorm(50, a.data(), 3.0f, 2.0f);
    srand(99);
    Q_rnorm(50, b.data(), 3.0f, 2.0f);
    EXPECT_EQ(a, b);
    EXPECT_GT(sum_sq_dev(a), 0.0);

    float sentinel[2] = {7.0f, 7.0f};
    // A count of zero or below must leave the buffer untouched.
    Q_rnorm(0, sentinel, 0, 1);
    Q_rnorm(-3, sentinel, 0, 1);
    EXPECT_EQ(sentinel[0], 7.0f);
    EXPECT_EQ(sentinel[1], 7.0f);
}

TEST(Runif, UnitInterval)
{
    srand(4);
    for (int i = 0; i < 100000; ++i) {
        const float u = Q_runif();
        ASSERT_GE(u, 0.0f);
        ASSERT_LE(u, 1.0f);
    }
}

// ---------------------------------------------------------------------------
// Permutations

TEST(Permute2Sample, UniformOverArrangements)
{
    // 3 ones and 2 zeros: C(5, 2) = 10 arrangements.
    const int draws = 20000;
    std::map<std::vector<int>, int> counts;
    for (int d = 0; d < draws; ++d) {
        // Six slots for five values; the sentinel 42 in the last one detects a write past na + nb.
        std::vector<int> out(6, 42);
        Q_permute_2sample(3, 2, out.data());
        ASSERT_EQ(out[5], 42);  // nothing written past na + nb
        out.pop_back();
        int ones = 0;
        for (int v : out) {
            ASSERT_TRUE(v == 0 || v == 1);
            ones += v;
        }
        ASSERT_EQ(ones, 3);
        // The whole arrangement is the key, so each of the 10 orders is a cell.
        ++counts[out];
    }
    EXPECT_EQ(counts.size(), 10u);
    // The bound is the chi-square quantile with 9 degrees of freedom at upper tail 1e-6.
    EXPECT_LT(chi_square_equal(counts, 10, draws), chi_square_bound(10));
}

TEST(Permute1Sample, UniformOverSignPatterns)
{
    // Three signs give 2^3 = 8 patterns, 2000 expected draws each.
    srand(2024);
    const int draws = 16000;
    std::map<std::vector<int>, int> counts;
    for (int d = 0; d < draws; ++d) {
        std::vector<int> out(3);
        Q_permute_1sample(3, out.data());
        for (int v : out)
            ASSERT_TRUE(v == 1 || v == -1);
        ++counts[out];
    }
    EXPECT_EQ(counts.size(), 8u);
    EXPECT_LT(chi_square_equal(counts, 8, draws), chi_square_bound(8));
}

TEST(PermuteStudies, UniformOverOrdersAndReproducible)
{
    struct Case {
        int n, cells;
    };
    const Case cases[] = {{2, 2}, {3, 6}, {4, 24}};
    // Q_permute_studies reads the global engine, so this seed, not srand, makes the run repeat.
    generator.seed(77);
    for (const Case& c : cases) {
        // About 1000 expected draws per cell: 6000 for n = 3, 24000 for n = 4.
        const int draws = 1000 * c.cells;
        std::map<std::vector<int>, int> counts;
        for (int d = 0; d < draws; ++d) {
            std::vector<int> out(c.n + 1, -5);
            Q_permute_studies(c.n, out.data());
            ASSERT_EQ(out[c.n], -5);
            out.pop_back();
            std::vector<int> seen(c.n, 0);
            for (int v : out) {
                ASSERT_GE(v, 0);
                ASSERT_LT(v, c.n);
                // Each index may appear once, so the output is a permutation of 0..n-1.
                ASSERT_EQ(seen[v]++, 0);
            }
            ++counts[out];
        }
        EXPECT_EQ((int)counts.size(), c.cells) << c.n;
        EXPECT_LT(chi_square_equal(counts, c.cells, draws), chi_square_bound(c.cells)) << c.n;
    }

    std::vector<int> a(7), b(7);
    generator.seed(5);
    Q_permute_studies(7, a.data());
    generator.seed(5);
    Q_permute_studies(7, b.data());
    EXPECT_EQ(a, b);

    // One study yields just index 0; zero studies write nothing.
    int one[2] = {9, 9};
    Q_permute_studies(1, one);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(one[1], 9);
    Q_permute_studies(0, one + 1);
    EXPECT_EQ(one[1], 9);
}

namespace {

// Applies the std::mt19937 output tempering; the assertion in the next test checks it against the
// engine.
uint32_t temper(uint32_t y)
{
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

// Inverse of the Mersenne Twister output tempering (each step by iteration).
uint32_t untemper(uint32_t y)
{
    // Undoes the four tempering steps in reverse order; each x = y ^ f(x) loop settles at least
    // `shift` more bits per round, so it needs ceil(32 / shift) rounds: 2, 3, 5 and 3, and each
    // loop runs at least that many.
    uint32_t x = y;
    for (int i = 0; i < 3; ++i)
        x = y ^ (x >> 18);
    y = x;
    for (int i = 0; i < 3; ++i)
        x = y ^ ((x << 15) & 0xefc60000u);
    y = x;
    for (int i = 0; i < 6; ++i)
        x = y ^ ((x << 7) & 0x9d2c5680u);
    y = x;
    for (int i = 0; i < 4; ++i)
        x = y ^ (x >> 11);
    return x;
}

}  // namespace

TEST(PermuteStudies, TopOfTheUnitIntervalStaysInRange)
{
    // Load an engine state whose next eight outputs are all 0xFFFFFFFF, so
    // every canonical draw is as close to 1 as the engine can come.
    const uint32_t top = untemper(0xFFFFFFFFu);
    ASSERT_EQ(temper(top), 0xFFFFFFFFu);
    // Words 616 to 623 hold the untempered value and the trailing 616 is read as the position of
    // the next word, so the next eight outputs temper to 0xFFFFFFFF.
    std::ostringstream state;
    for (int i = 0; i < 624; ++i)
        state << (i >= 616 ? top : 1u) << ' ';
    state << 616;
    std::istringstream in(state.str());
    in >> generator;
    ASSERT_FALSE(in.fail());
    // A copy is probed so the global engine still starts at its first top output.
    std::mt19937 probe = generator;
    ASSERT_EQ(probe(), 0xFFFFFFFFu);

    int out[6] = {-1, -1, -1, -1, -1, 1234};
    // With every draw near 1, each step takes the last open place, giving 0..4 in order and
    // leaving the sentinel alone.
    Q_permute_studies(5, out);
    // Each step picks the last open place: the identity, and nothing beyond.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out[i], i);
    EXPECT_EQ(out[5], 1234);
}

TEST(Cor, PearsonCorrelation)
{
    struct Case {
        std::vector<float> a, b;
        float r;
    };
    // Third case worked: both means are 2, deviations -1,0,1 and -1,1,0, so sab = 1, saa = sbb = 2
    // and r = 1 / 2.
    const Case cases[] = {
        {{1, 2, 3, 4}, {2, 4, 6, 8}, 1.0f},
        {{1, 2, 3, 4}, {8, 6, 4, 2}, -1.0f},
        {{1, 2, 3}, {1, 3, 2}, 0.5f},
        {{1, -1, 1, -1}, {1, 1, -1, -1}, 0.0f},
    };
    for (const Case& c : cases) {
        std::vector<float> a = c.a, b = c.b;
        EXPECT_NEAR(Q_cor((int)a.size(), a.data(), b.data()), c.r, 1e-6);
    }
}

// ---------------------------------------------------------------------------
// Subject-level values

namespace {

// Mean 0 and sample variance 1 (divisor n - 1), each within a small float tolerance.
void expect_standardised(const std::vector<float>& v, const char* what)
{
    EXPECT_NEAR(mean_of(v), 0.0, 1e-5) << what;
    EXPECT_NEAR(sum_sq_dev(v) / (v.size() - 1), 1.0, 1e-4) << what;
}

}  // namespace

TEST(IndivImpute, StandardisedForAnySize)
{
    srand(31);
    for (int n : {2, 3, 7, 40}) {
        std::vector<float> v(n);
        for (int rep = 0; rep < 50; ++rep) {
            indiv_impute(n, v.data());
            expect_standardised(v, "indiv_impute");
        }
    }
}

TEST(IndivImpute, EqualDrawsAreDrawnAgain)
{
    // Two subjects: about one seed in 10000 makes both normal draws equal.
    int seed = 0;
    // Scans seeds until two normal draws coincide; that seed then reaches indiv_impute, whose
    // result must still be finite and standardised.
    for (int s = 1; s < 2000000 && seed == 0; ++s) {
        float two[2];
        srand(s);
        Q_rnorm(2, two, 0, 1);
        if (two[0] == two[1])
            seed = s;
    }
    ASSERT_NE(seed, 0);
    std::vector<float> v(2);
    srand(seed);
    indiv_impute(2, v.data());
    ASSERT_TRUE(std::isfinite(v[0]) && std::isfinite(v[1]));
    expect_standardised(v, "after an equal draw");

    // All-zero input with r = 1 under the same seed must also stay finite.
    srand(seed);
    float zero[2] = {0, 0};
    indiv_impute_with_n_voxel_cor_common_add_r(2, zero, 1.0f);
    ASSERT_TRUE(std::isfinite(zero[0]) && std::isfinite(zero[1]));
}

TEST(IndivImpute, NeighbourCorrelationsWithinSamplingError)
{
    // A few thousand subjects: the sample correlation of the recreated values
    // with each neighbour lies within sampling error, (1 - r^2) / sqrt(n), of
    // its target; mean and variance are exact.
    const int n = 3000;
    srand(8);
    // Neighbours with correlated values, as earlier voxels of a map have them.
    std::vector<float> q1(n), q2(n), q3(n);
    // Builds neighbours that correlate with each other, q2 by 0.5 with q1 and q3 by 0.4 and 0.3
    // with q1 and q2.
    indiv_impute(n, q1.data());
    indiv_impute_with_1_voxel_cor(n, q2.data(), 0.5f, q1.data());
    indiv_impute_with_2_voxel_cor(n, q3.data(), 0.4f, 0.3f, q1.data(), q2.data());

    struct Case {
        int m;
        float r[3];
    };
    const Case cases[] = {{1, {0.7f, 0, 0}},     {1, {-0.3f, 0, 0}},
                          {1, {0.95f, 0, 0}},    {2, {0.6f, 0.2f, 0}},
                          {2, {-0.5f, 0.1f, 0}}, {3, {0.5f, -0.2f, 0.3f}}};
    std::vector<float>* q[3] = {&q1, &q2, &q3};
    std::vector<float> out(n);
    for (const Case& c : cases) {
        for (int rep = 0; rep < 5; ++rep) {
            if (c.m == 1)
                indiv_impute_with_1_voxel_cor(n, out.data(), c.r[0], q1.data());
            else if (c.m == 2)
                indiv_impute_with_2_voxel_cor(n, out.data(), c.r[0], c.r[1], q1.data(),
                                              q2.data());
            else
                indiv_impute_with_3_voxel_cor(n, out.data(), c.r[0], c.r[1], c.r[2], q1.data(),
                                              q2.data(), q3.data());
            EXPECT_NEAR(mean_of(out), 0.0, 1e-5);
            EXPECT_NEAR(sum_sq_dev(out) / (n - 1), 1.0, 1e-3);
            // For r = 0.95 the bound is 4 x 0.0975 / 54.77, about 0.0071; for r = 0 it is about
            // 0.073.
            for (int k = 0; k < c.m; ++k)
                EXPECT_NEAR(correlation(out, *q[k]), c.r[k],
                            4 * (1 - c.r[k] * c.r[k]) / std::sqrt((double)n))
                    << c.m << " neighbours, correlation " << k;
        }
    }
}

TEST(IndivImpute, ZeroCorrelationIsTheNeighbourFreeDraw)
{
    const int n = 12;
    std::vector<float> q(n), a(n), b(n);
    srand(3);
    indiv_impute(n, q.data());
    // The same seed must give nearly equal values with and without a zero-correlation neighbour,
    // so the neighbour then adds nothing.
    srand(77);
    indiv_impute(n, a.data());
    srand(77);
    indiv_impute_with_1_voxel_cor(n, b.data(), 0.0f, q.data());
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-5) << i;
}

TEST(IndivImpute, InfeasibleTargetsShrinkUntilTheTargetSpreadFits)
{
    // Neighbours correlated 0.9 with targets 0.9 and -0.9: the neighbour part
    // alone spreads 16.2 times too much, so the last step must shrink it.
    const int n = 15;
    srand(21);
    std::vector<float> q1(n), q2(n), out(n);
    indiv_impute(n, q1.data());
    // The quick variant hits the target exactly for a standardised neighbour, as the assertion
    // checks to 1e-4.
    indiv_impute_with_1_voxel_cor_quick(n, q2.data(), 0.9f, q1.data());
    ASSERT_NEAR(correlation(q1, q2), 0.9, 1e-4);
    for (int rep = 0; rep < 20; ++rep) {
        indiv_impute_with_2_voxel_cor(n, out.data(), 0.9f, -0.9f, q1.data(), q2.data());
        expect_standardised(out, "after shrinking");
    }
}

TEST(IndivImputeDeathTest, SingleSubjectEndsWithNaNInsteadOfLooping)
{
    // A group of one subject has no spread for any draw; the step must still
    // end (the alarm kills a child that loops) and hand NaN to the caller.
    EXPECT_EXIT(
        {
            alarm(10);
            srand(5);
            float v[1] = {0.5f};
            indiv_impute_with_n_voxel_cor_common_add_r(1, v, 0.0f);
            exit(std::isnan(v[0]) ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(IndivImpute, NaNCorrelationGivesNaNForTheCaller)
{
    const int n = 6;
    std::vector<float> q(n), out(n);
    srand(1);
    indiv_impute(n, q.data());
    // A NaN target must reach every output value as NaN.
    indiv_impute_with_1_voxel_cor(n, out.data(), NAN, q.data());
    for (float v : out)
        EXPECT_TRUE(std::isnan(v));
}

TEST(IndivImputeQuick, ExactCorrelationsForStandardisedNeighbours)
{
    // With standardised neighbours the quick variants must meet every correlation target to 1e-4
    // and standardise the result.
    const int n = 25;
    srand(55);
    std::vector<float> q1(n), q2(n), q3(n), out(n);
    indiv_impute(n, q1.data());
    indiv_impute_with_1_voxel_cor_quick(n, q2.data(), 0.3f, q1.data());
    indiv_impute_with_2_voxel_cor_quick(n, q3.data(), 0.2f, -0.4f, q1.data(), q2.data());
    struct Case {
        int m;
        float r[3];
    };
    const Case cases[] = {{1, {0.8f, 0, 0}}, {2, {0.5f, 0.1f, 0}}, {3, {0.4f, -0.3f, 0.25f}}};
    std::vector<float>* q[3] = {&q1, &q2, &q3};
    for (const Case& c : cases) {
        if (c.m == 1)
            indiv_impute_with_1_voxel_cor_quick(n, out.data(), c.r[0], q1.data());
        else if (c.m == 2)
            indiv_impute_with_2_voxel_cor_quick(n, out.data(), c.r[0], c.r[1], q1.data(),
                                                q2.data());
        else
            indiv_impute_with_3_voxel_cor_quick(n, out.data(), c.r[0], c.r[1], c.r[2],
                                                q1.data(), q2.data(), q3.data());
        expect_standardised(out, "closed form");
        for (int k = 0; k < c.m; ++k)
            EXPECT_NEAR(correlation(out, *q[k]), c.r[k], 1e-4) << c.m << " " << k;
    }
}

TEST(CheckVoxels, WarnsAboutAllZeroVectors)
{
    struct Case {
        int voxel, n;
        std::vector<float> values;
        const char* printed;
    };
    // Zero values (n = 0) still count as all zero and print the warning header; a negative count
    // prints nothing.
    const Case cases[] = {
        {7, 2, {0, 0}, "WARNING: Voxel 7 all zero: 0.000000 0.000000 \n"},
        {3, 0, {}, "WARNING: Voxel 3 all zero: \n"},
        {4, 3, {0, 1.5f, 0}, ""},
        {5, -1, {}, ""},
    };
    for (const Case& c : cases) {
        std::vector<float> v = c.values;
        // The extra trailing zero keeps data() pointing at storage even for the empty cases.
        v.push_back(0);
        CaptureStdout cap;
        kzm1_checkVoxels(c.voxel, c.n, v.data());
        EXPECT_EQ(cap.stop(), c.printed) << c.voxel;
    }
}

TEST(CheckVoxelsDeathTest, NaNEndsTheProcessWithAnError)
{
    float v[3] = {1.0f, NAN, 2.0f};
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm1_checkVoxels(9, 3, v);
        },
        ::testing::ExitedWithCode(1), "Error on ind 9 position 1 of voxel -?nan\n");
    KZM_EXPECT_EXIT_HANDLER(kzm1_checkVoxels(9, 3, v), 1);

    // The closed-form variants check their result the same way (the NaN
    // coefficients count as 0, the NaN subject value stays).
    const int n = 4;
    // Neighbour value 1 is NaN; the quick variant reports it as index -1, position 1.
    float q[n] = {1.0f, NAN, -1.0f, 0.0f}, out[n];
    EXPECT_EXIT(
        {
            dup2(2, 1);
            indiv_impute_with_1_voxel_cor_quick(n, out, 0.5f, q);
        },
        ::testing::ExitedWithCode(1), "Error on ind -1 position 1 of voxel");
}
