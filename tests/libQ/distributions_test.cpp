#include "Q_distributions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// Reference values are R's own (base R 4.x, printed with digits = 16), for
// example qnorm(0.975), qt(0.975, 10), qchisq(0.95, 1), pnorm(-40, log.p = TRUE).
TEST(Distributions, AgreeWithR)
{
    const struct {
        const char* call;
        double value, expected, tol;
    } cases[] = {
        {"dnorm(0)", Q_dz(0), 0.3989422804014327, 1e-15},
        {"pnorm(1.96)", Q_pz(1.96), 0.9750021048517795, 1e-15},
        {"pnorm(-1.96)", Q_pz(-1.96), 0.02499789514822, 1e-14},
        {"pnorm(-40, log.p = TRUE)", Q_pz_log(-40), -804.6084420137538, 1e-10},
        {"qnorm(0.975)", Q_qz(0.975), 1.959963984540054, 1e-14},
        {"qnorm(0.025)", Q_qz(0.025), -1.959963984540054, 1e-14},
        {"qt(0.975, 10)", Q_qt(0.975, 10), 2.228138851986274, 1e-13},
        {"pt(2.228138851986274, 10)", Q_pt(2.228138851986274, 10), 0.975, 1e-14},
        {"pt(-2, 5)", Q_pt(-2, 5), 0.05096973941492914, 1e-14},
        {"qchisq(0.95, 1)", Q_qchisq(0.95, 1, 0), 3.841458820694124, 1e-12},
        {"qchisq(log(0.95), 1, log.p = TRUE)", Q_qchisq(std::log(0.95), 1, 1), 3.841458820694124, 1e-12},
        {"qchisq(0.5, 1)", Q_qchisq(0.5, 1, 0), 0.4549364231195724, 1e-13},
        {"qchisq(0.95, 10)", Q_qchisq(0.95, 10, 0), 18.30703805327515, 1e-11},
        {"pchisq(3.841458820694124, 1)", Q_pchisq(3.841458820694124, 1), 0.95, 1e-14},
        // F(2, 10): the distribution function is 1 - (1 + 2x/10)^-5.
        {"pf(4, 2, 10)", Q_pf(4, 2, 10, 0), 1 - std::pow(1.8, -5), 1e-14},
        {"pf(4, 2, 10, log.p = TRUE)", Q_pf(4, 2, 10, 1), std::log(1 - std::pow(1.8, -5)), 1e-14},
        {"qnorm(pchisq(3.841458820694124, 1))", Q_chisq2z(3.841458820694124, 1), 1.644853626951472, 1e-12},
        {"qnorm(pt(2.228138851986274, 10))", Q_t2z(2.228138851986274, 10), 1.959963984540054, 1e-12},
        {"qt(pnorm(1.959963984540054), 10)", Q_z2t(1.959963984540054, 10), 2.228138851986274, 1e-12},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.value, c.expected, c.tol) << c.call;
}

TEST(Distributions, ConversionsAreZeroAtTheCentre)
{
    for (double df : {1.0, 3.5, 10.0, 1000.0}) {
        EXPECT_EQ(Q_t2z(0, df), 0) << df;
        EXPECT_EQ(Q_z2t(0, df), 0) << df;
    }
    EXPECT_NEAR(Q_chisq2z(Q_qchisq(0.5, 1, 0), 1), 0, 1e-14);
}

TEST(Distributions, LogScaleKeepsLargeStatisticsFinite)
{
    // The plain lower-tail probability of t = 40 with 10 df is within 1e-11
    // of 1; its z is still finite and large, and symmetric in sign.
    EXPECT_GT(Q_pt(40, 10), 1 - 1e-11);
    const double z = Q_t2z(40, 10);
    EXPECT_TRUE(std::isfinite(z));
    EXPECT_GT(z, 6);
    EXPECT_NEAR(Q_t2z(-40, 10), -z, 1e-9);
    // A z of 9 has a lower-tail probability that rounds to 1, but a finite t.
    EXPECT_EQ(Q_pz(9), 1);
    EXPECT_TRUE(std::isfinite(Q_z2t(9, 30)));
    EXPECT_GT(Q_z2t(9, 30), 9);
    // The F log probability is the log of the plain one.
    for (double x : {0.1, 1.0, 3.0})
        EXPECT_NEAR(Q_pf(x, 3, 7, 1), std::log(Q_pf(x, 3, 7, 0)), 1e-14) << x;
}

TEST(Distributions, OutOfDomainGivesNanOrInfinity)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Q_qz(0), -inf);
    EXPECT_EQ(Q_qz(1), inf);
    EXPECT_TRUE(std::isnan(Q_qz(1.5)));
    EXPECT_TRUE(std::isnan(Q_pt(1, -1)));
    EXPECT_TRUE(std::isnan(Q_qchisq(-0.1, 2, 0)));
    EXPECT_EQ(Q_pchisq(-1, 2), 0);
}

// The block form of the log normal probability against the library function,
// bit for bit: edge values (the ends of the approximated range and beyond,
// zero, the smallest floats, infinities, NaN, and values whose approximation
// lies too close to a rounding boundary to decide it, which take the library
// function), then a spread of pseudo-random floats; in every vector form
// that the processor has.
TEST(FastForms, LogNormalProbabilityOfFloatsEqualsTheLibraryFunction)
{
    std::vector<float> z = {-40.0f, std::nextafter(-40.0f, -50.0f), 10.0f, std::nextafter(10.0f, 11.0f),
                            0.0f, -0.0f, 1e-45f, -1e-45f, -37.5f, 38.0f, -1e4f, 1e4f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            // approximations that leave the rounding undecided
                            -0.748087704f, -0.0104645956f, -2.50494668e-06f};
    unsigned seed = 7;
    for (int i = 0; i < 200000; i++) {
        seed = seed * 1103515245u + 12345u;
        z.push_back(-45.0f + 60.0f * (float)(seed >> 8) / 16777216.0f);
    }
    const int widest = Q_vectorLevel;
    for (int level = Q_VECTOR_SSE2; level <= widest; level++) {
        Q_vectorLevel = level;
        std::vector<float> fast(z.size());
        Q_pz_log_floats(z.data(), fast.data(), (int)z.size());
        int differ = 0;
        for (size_t i = 0; i < z.size(); i++) {
            const float exact = (float)Q_pz_log(z[i]);
            if (std::memcmp(&exact, &fast[i], sizeof exact) != 0 && differ++ < 5)
                ADD_FAILURE() << "z " << z[i] << ": " << fast[i] << " instead of " << exact
                              << " (vector level " << level << ")";
        }
    }
    Q_vectorLevel = widest;
}

// The approximation of ln(1 - e^d) stays within its stated bound of the
// straightforward form over the approximated range, where its terms switch
// (about -ln 2, and where e^d falls below 1/64) and at its ends.
TEST(FastForms, LogOneMinusExpStaysWithinItsBound)
{
    std::vector<float> d = {Q_LOG1MEXP_APPROX_MIN, Q_LOG1MEXP_APPROX_MAX, -0.693147f, -0.693148f,
                            -4.1588f, -4.1589f, -1e-10f, -37.5f, -300.0f};
    unsigned seed = 11;
    for (int i = 0; i < 100000; i++) {
        seed = seed * 1103515245u + 12345u;
        // logarithmically spread over the range
        d.push_back(-std::exp(-41.5f + 48.0f * (float)(seed >> 8) / 16777216.0f));
    }
    d.erase(std::remove_if(d.begin(), d.end(),
                           [](float x) { return !(x >= Q_LOG1MEXP_APPROX_MIN && x <= Q_LOG1MEXP_APPROX_MAX); }),
            d.end());
    const int widest = Q_vectorLevel;
    for (int level = Q_VECTOR_SSE2; level <= widest; level++) {
        Q_vectorLevel = level;
        std::vector<double> approx(d.size());
        Q_log1mexp_approx(d.data(), approx.data(), (int)d.size());
        for (size_t i = 0; i < d.size(); i++) {
            const double exact = Q_log1mexp(d[i]);
            ASSERT_LE(std::fabs(approx[i] - exact),
                      Q_LOG1MEXP_APPROX_ERROR * std::fabs(exact) + Q_LOG1MEXP_APPROX_ABS)
                << "d " << d[i] << " (vector level " << level << ")";
        }
    }
    Q_vectorLevel = widest;
}
