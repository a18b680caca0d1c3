#include "Q_distributions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
