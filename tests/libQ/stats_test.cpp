/*
 * Tests the scalar statistics helpers of libQ: rounding and absolute value, sample moments, the
 * fraction of a sorted null below a value, log-gamma, Hedges' small-sample correction and
 * conversions between t and d, truncated-normal moments on a unit scale, and the random integer
 * generator. The last test reruns this very binary with an environment variable set, so that a
 * static initializer prints fresh-process draws before any test runs; two such runs are then
 * compared.
 */
#include "Q_distributions.h"
#include "Q_stats.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

TEST(Scalars, RoundAndAbs)
{
    const struct {
        float x, rounded;
    } cases[] = {{2.5f, 3}, {-2.5f, -3}, {0, 0}, {1.49f, 1}, {-1.49f, -1}, {-0.5f, -1}, {7, 7}};
    for (const auto& c : cases)
        EXPECT_EQ(Q_round(c.x), c.rounded) << c.x;
    EXPECT_EQ(Q_abs(-3.5f), 3.5f);
    EXPECT_EQ(Q_abs(2), 2);
}

TEST(Scalars, MeanVarianceAndSd)
{
    // The mean is 40 / 8 = 5 and the squared deviations sum to 32, so the expected variance uses
    // the n - 1 divisor.
    float v[] = {2, 4, 4, 4, 5, 5, 7, 9};
    EXPECT_EQ(Q_mean(8, v), 5);
    EXPECT_FLOAT_EQ(Q_var(8, v), 32.0f / 7);
    EXPECT_FLOAT_EQ(Q_sd(8, v), std::sqrt(32.0f / 7));
    // Deviations from a supplied mean of 4 square to 4 + 1 + 1 + 9 + 25 = 40, still over n - 1 =
    // 7.
    EXPECT_FLOAT_EQ(Q_var_knowing_mean(8, v, 4), 40.0f / 7);
    EXPECT_FLOAT_EQ(Q_sd_knowing_mean(8, v, 4), std::sqrt(40.0f / 7));
}

TEST(Scalars, FractionBelowASortedNullDistribution)
{
    float sorted[] = {1, 2, 2, 3, 5, 5, 8};
    int sorted_int[] = {1, 2, 2, 3, 5, 5, 8};
    for (float value : {0.0f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 4.0f, 5.0f, 7.0f, 8.0f, 9.0f}) {
        int below = 0;
        for (float s : sorted)
            below += s < value;
        // Above the last value the fraction is 1, never (n - 1) / n.
        const float expected = value > 8 ? 1.0f : (float)below / 7;
        EXPECT_EQ(Q_float2complp(value, 7, sorted), expected) << value;
        // The integer variant is checked only at whole values.
        if (value == std::floor(value)) {
            EXPECT_EQ(Q_int2complp((int)value, 7, sorted_int), expected) << value;
        }
    }
}

TEST(Scalars, LogGammaFollowsTheLanczosSeries)
{
    // The tolerance is relative to |lgamma(x)|, floored at 1 so small values near zero get an
    // absolute bound.
    for (float x : {0.5f, 1.0f, 2.5f, 5.0f, 10.0f, 100.0f, 2500.0f})
        EXPECT_NEAR(Q_loggamma(x), std::lgamma((double)x), 2e-6 * std::fmax(1.0, std::fabs(std::lgamma((double)x))))
            << x;
}

// J(df) = Gamma(df/2) / (sqrt(df/2) Gamma((df-1)/2)), computed in the test
// from the standard library's log-gamma.
static double hedges_j(double df)
{
    // Working in log space keeps Gamma from overflowing at the larger degrees of freedom, up to
    // 1e6.
    return std::exp(std::lgamma(df / 2) - std::lgamma((df - 1) / 2)) / std::sqrt(df / 2);
}

TEST(EffectSizes, HedgesCorrection)
{
    // With d = 1, Q_unbias_d returns the correction factor J(df) itself.
    EXPECT_NEAR(Q_unbias_d(1, 10), 0.9227456f, 1e-7);  // the tabulated J(10)
    float previous = 0;
    for (float df : {2.0f, 5.0f, 10.0f, 19.0f, 38.0f, 39.0f, 100.0f, 1000.0f, 30000.0f, 1e6f}) {
        const float j = Q_unbias_d(1, df);
        EXPECT_LT(j, 1) << df;  // the correction never enlarges an effect
        EXPECT_GT(j, previous) << df;
        EXPECT_NEAR(j, hedges_j(df), 5e-7) << df;
        EXPECT_NEAR(Q_rebias_d(Q_unbias_d(0.8f, df), df), 0.8f, 1e-6) << df;
        EXPECT_NEAR(Q_rebias_d(1, df), 1 / hedges_j(df), 1e-6) << df;
        previous = j;
    }
}

TEST(EffectSizes, StandardisedDifferencesFromTStatistics)
{
    // For a one-sample t with 20 subjects, d = t / sqrt(20) corrected with J(19); the two-sample
    // form uses sqrt(1/12 + 1/15) and J(12 + 15 - 2).
    const float j19 = Q_unbias_d(1, 19);
    EXPECT_NEAR(Q_d_from_t_one(3, 20), 3 / std::sqrt(20.0f) * j19, 1e-6);
    EXPECT_NEAR(Q_d_from_t_two(3, 12, 15), 3 * std::sqrt(1 / 12.0f + 1 / 15.0f) * Q_unbias_d(1, 25), 1e-6);
    // The inverse conversions give the t back.
    for (float t : {-4.0f, -0.5f, 0.0f, 2.0f, 7.5f}) {
        EXPECT_NEAR(Q_t_from_d_one(Q_d_from_t_one(t, 20), 20), t, 1e-5) << t;
        EXPECT_NEAR(Q_t_from_d_two(Q_d_from_t_two(t, 12, 15), 12, 15), t, 1e-5) << t;
    }
    // The expected value pools (n1 - 1) sd1² + (n2 - 1) sd2² over n1 + n2 - 2.
    EXPECT_NEAR(Q_pooled_sd(10, 2, 20, 3), std::sqrt((9 * 4 + 19 * 9) / 28.0), 1e-6);
}

// Mean and variance of a truncated normal by direct numerical integration.
static void truncated_moments(double mu, double sigma, double a, double b, double* mean, double* var)
{
    // The midpoint rule with 200000 slices; the normalising constant of the density is left out
    // because it cancels in m1/m0 and m2/m0.
    const int steps = 200000;
    const double h = (b - a) / steps;
    double m0 = 0, m1 = 0, m2 = 0;
    for (int i = 0; i < steps; i++) {
        const double x = a + (i + 0.5) * h;
        const double f = std::exp(-0.5 * ((x - mu) / sigma) * ((x - mu) / sigma));
        m0 += f;
        m1 += f * x;
        m2 += f * x * x;
    }
    *mean = m1 / m0;
    *var = m2 / m0 - *mean * *mean;
}

TEST(EffectSizes, TruncatedNormalOnTheUnitScale)
{
    const struct {
        float mu, sigma, a, b;
    } cases[] = {{0.5f, 1, 0, 1}, {0, 1, -1, 2}, {1.2f, 0.4f, 0.3f, 1.0f}, {-0.3f, 2, 0, 0.5f}};
    for (const auto& c : cases) {
        double mean = 0, var = 0;
        truncated_moments(c.mu, c.sigma, c.a, c.b, &mean, &var);
        // The truncated mean is rescaled to a proportion on [a, b].
        const double p = (mean - c.a) / (c.b - c.a);
        float out[2] = {0, 0};
        Q_truncnorm2pseudobinom(out, c.mu, c.sigma, c.a, c.b);
        EXPECT_NEAR(out[0], p, 1e-5) << c.mu;
        // The second output is the variance on the unit scale divided by the binomial variance p
        // (1 - p).
        EXPECT_NEAR(out[1], var / ((c.b - c.a) * (c.b - c.a) * p * (1 - p)), 1e-4) << c.mu;
    }
    // Almost no mass inside the bounds: -1 and the second element untouched.
    float out[2] = {7, 7};
    // The bounds lie 10 to 11 sigma above the mean.
    Q_truncnorm2pseudobinom(out, 0, 1, 10, 11);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], 7);
}

TEST(RandomInteger, StaysInRangeAndReachesEveryValue)
{
    // A range of 1 can only give 1, because draws lie in 1..n.
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(Q_runif_int(1), 1);
    std::set<int> seen;
    for (int i = 0; i < 3000; i++) {
        const int v = Q_runif_int(6);
        ASSERT_GE(v, 1);
        ASSERT_LE(v, 6);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 6u);
}

// Started again with KZM_RUNIF_DRAWS set, this test program prints the first
// draws of a fresh process and exits before any test runs.
static const bool print_draws_and_exit = [] {
    if (getenv("KZM_RUNIF_DRAWS") != nullptr) {
        for (int i = 0; i < 8; i++)
            printf("<%d>", Q_runif_int(INT_MAX / 4));
        fflush(stdout);
        _exit(0);
    }
    return false;
}();

static std::string draws_of_fresh_process()
{
    char self[4096];
    // readlink does not NUL-terminate, so one byte is reserved; on failure the path becomes empty.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n < 0 ? 0 : n] = '\0';
    const kzm_test::RunResult r = kzm_test::run_program({self}, "", "", {"KZM_RUNIF_DRAWS=1"});
    const size_t first = r.out.find('<');
    const size_t last = r.out.rfind('>');
    // Only the text from the first '<' to the last '>' is kept, so other output from the child is
    // ignored; no marker gives an empty string, which the test rejects.
    return first == std::string::npos ? "" : r.out.substr(first, last - first + 1);
}

TEST(RandomInteger, ProcessesStartedInTheSameSecondDiffer)
{
    // Two processes started at once read the same time; the random-device
    // word mixed into the seed keeps their draws apart.
    const std::string a = draws_of_fresh_process();
    const std::string b = draws_of_fresh_process();
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
}
