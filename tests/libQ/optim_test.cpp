/*
 * Tests the Nelder–Mead minimiser nmmin and the Brent line search fmin against small objectives
 * whose minima are known. Each Nelder–Mead test gets a workspace from set_nmmin_P_matrix and runs
 * nmmin through Fit with fixed settings. It then checks the reported status, point, value and
 * evaluation count, and frees the workspace with free_nmmin_P_matrix of the same size. Objectives
 * receive the extra pointer, which bowl uses to log every point it is given. The Brent tests pass
 * a Parabola as that pointer and check the returned abscissa and the number of evaluations.
 */
#include "Q_optim.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

namespace {

// Objectives take a recorder of the points they were asked for.
struct Calls {
    // Each evaluated point, copied in call order, so index 0 is the starting point.
    std::vector<std::vector<float>> points;
};

// Minimum 0 at (1, -0.5); with a non-null ex, every call is logged in the Calls it points to.
float bowl(int n, float* x, void* ex)
{
    if (ex)
        static_cast<Calls*>(ex)->points.emplace_back(x, x + n);
    return (x[0] - 1) * (x[0] - 1) + 2 * (x[1] + 0.5f) * (x[1] + 0.5f);
}

// Minimum 0 at (1, 1) in a curved valley; from (-1.2, 1), a = 1 - 1.44 = -0.44, so the value is
// 100·0.1936 + 2.2² = 24.2.
float rosenbrock(int, float* x, void*)
{
    const float a = x[1] - x[0] * x[0];
    return 100 * a * a + (1 - x[0]) * (1 - x[0]);
}

// Minimum at (1.9, 0), just short of x[0] = 2, so trial points that step past that edge get NaN.
float nan_beyond_two(int, float* x, void*)
{
    if (x[0] > 2)
        return NAN;
    return (x[0] - 1.9f) * (x[0] - 1.9f) + x[1] * x[1];
}

float not_finite(int, float*, void*)
{
    return INFINITY;
}

// The settings of the maximum-likelihood fit.
struct Fit {
    float value = 0;
    // Both start at -1, so a run that never writes them fails the checks.
    int fail = -1, count = -1;
    void run(int n, float** P, float* x, float (*f)(int, float*, void*), void* ex, int maxit)
    {
        nmmin(n, P, x, &value, f, &fail, -FLT_MAX, 1.49e-8f, ex, 1, 0.5f, 2, 0, &count, maxit);
    }
};

}  // namespace

TEST(NelderMead, QuadraticBowlFromZeros)
{
    float** P = set_nmmin_P_matrix(2);
    float x[2] = {0, 0};
    Calls calls;
    Fit fit;
    fit.run(2, P, x, bowl, &calls, 500);
    EXPECT_EQ(fit.fail, NMMIN_CONVERGED);
    EXPECT_NEAR(x[0], 1, 1e-3);
    EXPECT_NEAR(x[1], -0.5f, 1e-3);
    // Exact equality: the reported value is the objective at the returned point itself.
    EXPECT_EQ(fit.value, bowl(2, x, nullptr));
    EXPECT_LE(fit.count, 500);
    // The first simplex: the start, then each coordinate moved by 0.1.
    ASSERT_GE(calls.points.size(), 3u);
    EXPECT_EQ(calls.points[1], (std::vector<float>{0.1f, 0}));
    EXPECT_EQ(calls.points[2], (std::vector<float>{0, 0.1f}));
    free_nmmin_P_matrix(2, P);
}

TEST(NelderMead, Rosenbrock)
{
    float** P = set_nmmin_P_matrix(2);
    float x[2] = {-1.2f, 1};
    Fit fit;
    fit.run(2, P, x, rosenbrock, nullptr, 5000);
    EXPECT_EQ(fit.fail, NMMIN_CONVERGED);
    EXPECT_NEAR(x[0], 1, 0.02);
    EXPECT_NEAR(x[1], 1, 0.04);
    EXPECT_LT(fit.value, 1e-3);
    free_nmmin_P_matrix(2, P);
}

TEST(NelderMead, NoIterationAndNonFiniteStart)
{
    float** P = set_nmmin_P_matrix(2);
    float x[2] = {3, 4};
    Calls calls;
    Fit fit;
    // With maxit 0, only the start is evaluated, and the run still reports convergence with a
    // count of 0.
    fit.run(2, P, x, bowl, &calls, 0);
    EXPECT_EQ(calls.points.size(), 1u);
    EXPECT_EQ(fit.fail, NMMIN_CONVERGED);
    EXPECT_EQ(fit.count, 0);
    EXPECT_EQ(fit.value, bowl(2, x, nullptr));

    // A non-finite value at the start ends the run at once: the value is FLT_MAX, no evaluations
    // are counted, and x keeps (3, 4).
    fit.run(2, P, x, not_finite, nullptr, 500);
    EXPECT_EQ(fit.fail, NMMIN_NOT_CONVERGED);
    EXPECT_EQ(fit.value, FLT_MAX);
    EXPECT_EQ(fit.count, 0);
    EXPECT_EQ(x[0], 3);
    EXPECT_EQ(x[1], 4);
    free_nmmin_P_matrix(2, P);
}

TEST(NelderMead, NonFiniteTrialPointsCountAsLarge)
{
    float** P = set_nmmin_P_matrix(2);
    float x[2] = {1.5f, 1};
    Fit fit;
    fit.run(2, P, x, nan_beyond_two, nullptr, 500);
    EXPECT_EQ(fit.fail, NMMIN_CONVERGED);
    EXPECT_NEAR(x[0], 1.9f, 2e-3);
    EXPECT_NEAR(x[1], 0, 2e-3);
    free_nmmin_P_matrix(2, P);
}

TEST(NelderMead, EvaluationLimitKeepsTheBestVertex)
{
    // A workspace made for more parameters serves fewer.
    float** P = set_nmmin_P_matrix(4);
    float x[2] = {-1.2f, 1};
    Fit fit;
    // The count passes the limit of 20, yet x is the best vertex found, below the start's 24.2.
    fit.run(2, P, x, rosenbrock, nullptr, 20);
    EXPECT_EQ(fit.fail, NMMIN_NOT_CONVERGED);
    EXPECT_GT(fit.count, 20);
    EXPECT_EQ(fit.value, rosenbrock(2, x, nullptr));
    EXPECT_LT(fit.value, rosenbrock(2, std::vector<float>{-1.2f, 1}.data(), nullptr));
    free_nmmin_P_matrix(4, P);
}

namespace {

struct Parabola {
    float centre;
    int calls = 0;
};

// Least value 3 at centre; every evaluation is counted in the Parabola.
float parabola(float x, void* info)
{
    Parabola* p = static_cast<Parabola*>(info);
    p->calls++;
    return (x - p->centre) * (x - p->centre) + 3;
}

}  // namespace

TEST(Brent, ParabolaInsideAndOutsideTheInterval)
{
    const float tol = 0.00012207f;  // the tolerance of the maximum-likelihood fit
    const struct {
        float centre, ax, bx, expected, within;
    } cases[] = {
        {0.3f, -1, 2, 0.3f, 3 * tol},
        {-0.77f, -3, 1, -0.77f, 3 * tol},
        {5, -1, 2, 2, tol},    // minimum above the interval: the upper end
        {-4, -1, 2, -1, tol},  // below: the lower end
    };
    for (const auto& c : cases) {
        Parabola p{c.centre};
        // For a centre outside [ax, bx], the result is the nearer end of the interval.
        EXPECT_NEAR(fmin(c.ax, c.bx, parabola, &p, tol), c.expected, c.within) << c.centre;
        EXPECT_LT(p.calls, 60) << c.centre;
    }
}

TEST(Brent, EndsWhenTheToleranceIsBelowFloatResolution)
{
    // Around 15000 neighbouring floats are 0.001 apart, far more than the
    // tolerance: the search must still end, at the float nearest the minimum.
    Parabola p{15000.3f};
    const float x = fmin(10000, 20000, parabola, &p, 0.00012207f);
    EXPECT_NEAR(x, 15000.3f, 0.004);
    Parabola q{0.5f};
    // A tolerance of 0 must also end the search.
    EXPECT_NEAR(fmin(0, 1, parabola, &q, 0), 0.5f, 1e-6);
}
