// Censored likelihoods, per-voxel fits, leave-one-out folds and the tau2 stage
// of the maximum-likelihood fit.
#include "libkzm1_mle.h"

#include "libkzm1_conf.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "Q_matrix.h"
#include "Q_optim.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Independent references

// Probability that a normal variable of mean mu and standard deviation sd lies
// in [lo, hi], by composite Simpson integration of its density.
double normal_mass(double lo, double hi, double mu, double sd)
{
    const int steps = 20000;
    const double h = (hi - lo) / steps;
    auto density = [&](double x) {
        const double z = (x - mu) / sd;
        return std::exp(-0.5 * z * z) / (sd * std::sqrt(2 * M_PI));
    };
    double sum = density(lo) + density(hi);
    for (int i = 1; i < steps; i++)
        sum += density(lo + i * h) * (i % 2 ? 4 : 2);
    return sum * h / 3;
}

// A voxel record over caller-owned arrays.
struct Record {
    std::vector<unsigned char> exact;
    std::vector<float> y, var, lo, sdLo, hi, sdHi;
    MleVoxelData d;

    explicit Record(int n) : exact(n), y(n), var(n), lo(n), sdLo(n), hi(n), sdHi(n)
    {
        d = {exact.data(), n, y.data(), var.data(), lo.data(), sdLo.data(), hi.data(),
             sdHi.data(), nullptr, nullptr, nullptr};
    }
    void set_exact(int j, float yj, float vj)
    {
        exact[j] = 1;
        y[j] = yj;
        var[j] = vj;
    }
    void set_censored(int j, float l, float sl, float h, float sh)
    {
        exact[j] = 0;
        lo[j] = l;
        sdLo[j] = sl;
        hi[j] = h;
        sdHi[j] = sh;
    }
};

// -ln of the likelihood of one slot, from the density or the integral.
double reference_term(const Record& r, int j, double mu)
{
    if (r.exact[j]) {
        // -ln density up to the constant 0.5 ln(2 pi), which the fit omits.
        const double d = r.y[j] - mu;
        return 0.5 * (std::log(r.var[j]) + d * d / r.var[j]);
    }
    return -std::log(normal_mass(r.lo[j], r.hi[j], mu, r.sdLo[j]));
}

TEST(MleLikelihood, CoefficientLikelihoodMatchesNumericalIntegration)
{
    // Censored slots with equal standard deviations at both bounds, so that
    // their term is the mass of one normal density between the bounds; the
    // last interval lies 8 to 9 standard deviations out, where the plain
    // difference of the two probabilities cancels to 0.
    Record r(5);
    r.set_exact(0, 0.4f, 0.09f);
    r.set_exact(1, -0.2f, 0.25f);
    r.set_censored(2, -0.3f, 0.5f, 0.6f, 0.5f);
    r.set_censored(3, 0.1f, 0.2f, 1.5f, 0.2f);
    r.set_censored(4, 8.0f, 1.0f, 9.0f, 1.0f);
    for (float mu : {-0.5f, 0.0f, 0.35f, 1.2f}) {
        double expected = 0;
        for (int j = 0; j < 5; j++)
            expected += reference_term(r, j, mu);
        EXPECT_NEAR(mll_d_coef1(mu, &r.d), expected, 2e-5 * std::fabs(expected)) << "mu " << mu;
    }
}

TEST(MleLikelihood, SeveralCoefficientsUseEachSlotsFittedMean)
{
    Record r(3);
    r.set_exact(0, 0.5f, 0.1f);
    r.set_censored(1, -0.2f, 0.4f, 0.7f, 0.45f);
    r.set_censored(2, 0.3f, 0.3f, 1.1f, 0.6f);
    const float x[3] = {1.0f, 2.0f, 4.0f};
    r.d.slotDesign = Q_calloc_matrix(3, 2);
    r.d.coefVec = Q_calloc_matrix(2, 1);
    r.d.fitted = Q_calloc_matrix(3, 1);
    for (int j = 0; j < 3; j++) {
        Q_matrix_set(r.d.slotDesign, j, 0, 1);
        Q_matrix_set(r.d.slotDesign, j, 1, x[j]);
    }
    float beta[2] = {0.1f, 0.15f};
    // Each slot alone, through the one-mean likelihood at its own mean.
    float expected = 0;
    for (int j = 0; j < 3; j++) {
        Record one(1);
        one.exact[0] = r.exact[j];
        one.y[0] = r.y[j], one.var[0] = r.var[j];
        one.lo[0] = r.lo[j], one.sdLo[0] = r.sdLo[j], one.hi[0] = r.hi[j], one.sdHi[0] = r.sdHi[j];
        expected += mll_d_coef1(beta[0] + beta[1] * x[j], &one.d);
    }
    EXPECT_NEAR(mll_d_coefn(2, beta, &r.d), expected, 1e-5);
    Q_free_matrix(r.d.slotDesign);
    Q_free_matrix(r.d.coefVec);
    Q_free_matrix(r.d.fitted);
}

TEST(MleLikelihood, Tau2LikelihoodMatchesNumericalIntegration)
{
    std::vector<unsigned char> exact = {1, 0, 0};
    std::vector<float> r2 = {0.04f, 0, 0}, var = {0.1f, 0, 0};
    // Censored studies with the same variance at both bounds: mass of a normal
    // of variance tau2 + v between rLo and rHi (around the fitted mean 0).
    std::vector<float> rLo = {0, -0.4f, 0.2f}, rHi = {0, 0.5f, 2.0f};
    std::vector<float> vLo = {0, 0.2f, 0.05f}, vHi = {0, 0.2f, 0.05f};
    MleTau2Data d = {exact.data(), 3, r2.data(), var.data(), rLo.data(), vLo.data(),
                     rHi.data(), vHi.data()};
    for (float tau2 : {0.0f, 0.03f, 0.5f, 4.0f}) {
        double expected = 0.5 * (std::log(tau2 + 0.1) + 0.04 / (tau2 + 0.1));
        for (int j = 1; j < 3; j++)
            expected -= std::log(normal_mass(rLo[j], rHi[j], 0, std::sqrt(tau2 + vLo[j])));
        EXPECT_NEAR(mll_d_tau2(tau2, &d), expected, 2e-5 * std::fabs(expected) + 1e-6)
            << "tau2 " << tau2;
    }
    const float below = mll_d_tau2(-0.001f, &d);
    EXPECT_TRUE(std::isinf(below) && below > 0);
}

// ---------------------------------------------------------------------------
// A small fit set over caller-owned maps.

struct Fixture {
    int n, ncoef, nv;
    std::vector<unsigned char> isImage;
    std::vector<float> k1, k2;
    std::vector<std::vector<float>> effect, variance, lower, upper, coef;
    std::vector<float*> pe, pv, pl, pu, pc;
    std::vector<std::vector<int>> slots;
    std::vector<int*> ps;
    gsl_matrix* X;
    Mle_set set;

    Fixture(int n_, int ncoef_, int nv_)
        : n(n_), ncoef(ncoef_), nv(nv_), isImage(n_), k1(n_, 0.1f), k2(n_, 0.05f),
          effect(n_, std::vector<float>(nv_)), variance(n_, std::vector<float>(nv_, 0.1f)),
          lower(n_, std::vector<float>(nv_)), upper(n_, std::vector<float>(nv_)),
          coef(ncoef_, std::vector<float>(nv_)), slots(n_, std::vector<int>(nv_))
    {
        X = Q_calloc_matrix(n, ncoef);
        for (int i = 0; i < n; i++) {
            Q_matrix_set(X, i, 0, 1);
            for (int c = 1; c < ncoef; c++)
                Q_matrix_set(X, i, c, (float)((i * (c + 2)) % 7) - 2.5f);
            for (int v = 0; v < nv; v++)
                slots[i][v] = i;
        }
    }
    ~Fixture() { Q_free_matrix(X); }

    Mle_set* get()
    {
        auto ptrs = [](std::vector<std::vector<float>>& maps, std::vector<float*>& p) {
            p.clear();
            for (auto& m : maps)
                p.push_back(m.data());
        };
        ptrs(effect, pe);
        ptrs(variance, pv);
        ptrs(lower, pl);
        ptrs(upper, pu);
        ptrs(coef, pc);
        ps.clear();
        for (auto& s : slots)
            ps.push_back(s.data());
        // Maps that a study does not have are NULL, as the driver leaves them.
        for (int i = 0; i < n; i++) {
            if (isImage[i])
                pl[i] = pu[i] = nullptr;
            else
                pe[i] = pv[i] = nullptr;
        }
        set.ncoef = ncoef;
        set.nvoxels = nv;
        set.nslots = n;
        set.isImage = isImage.data();
        set.k1 = k1.data();
        set.k2 = k2.data();
        set.coef = pc.data();
        set.upper = pu.data();
        set.lower = pl.data();
        set.effect = pe.data();
        set.variance = pv.data();
        set.slotStudy = ps.data();
        for (int j = 0; j < 5; j++)
            set.hyp[j] = j == 0 ? 1.0f : 0.0f;
        set.X = X;
        return &set;
    }

    // Random image and peak studies: peaks with bounds around a true effect.
    void randomise(unsigned seed, int images)
    {
        std::mt19937 gen(seed);
        std::normal_distribution<float> g(0.3f, 0.4f);
        std::uniform_real_distribution<float> width(0.05f, 0.8f);
        for (int i = 0; i < n; i++) {
            isImage[i] = i < images;
            for (int v = 0; v < nv; v++) {
                const float e = g(gen) + 0.05f * v;
                effect[i][v] = e;
                variance[i][v] = 0.05f + 0.1f * (float)((i + v) % 5);
                lower[i][v] = e - width(gen);
                upper[i][v] = e + width(gen);
            }
        }
    }
};

// Inverse-variance weighted mean of the exact effects at voxel v.
double weighted_mean(const std::vector<float>& y, const std::vector<float>& var)
{
    double sw = 0, swy = 0;
    for (size_t i = 0; i < y.size(); i++) {
        sw += 1.0 / var[i];
        swy += y[i] / var[i];
    }
    return swy / sw;
}

TEST(MleVoxelFit, OneCoefficientCases)
{
    // Voxel 0: all image studies (the weighted mean). Voxel 1: peak bounds
    // 1e-7 apart, exact at the midpoint with variance k1 + k2 m^2. Voxel 2:
    // all censored above 0. Voxel 3: bounds 1e-4 apart, intervals.
    Fixture fx(3, 1, 4);
    const float y[3] = {0.2f, 0.6f, -0.1f}, var[3] = {0.1f, 0.3f, 0.2f};
    for (int i = 0; i < 3; i++) {
        fx.effect[i][0] = y[i];
        fx.variance[i][0] = var[i];
    }
    Fixture peaks(3, 1, 4);
    for (int i = 0; i < 3; i++) {
        peaks.lower[i][1] = y[i];
        peaks.upper[i][1] = y[i] + 1e-7f;
        peaks.lower[i][2] = 0.3f + 0.2f * i;
        peaks.upper[i][2] = 0.9f + 0.5f * i;
        peaks.lower[i][3] = y[i];
        peaks.upper[i][3] = y[i] + 1e-4f;
    }
    for (int i = 0; i < 3; i++)
        fx.isImage[i] = 1;
    kzm1_mle_run_set(fx.get(), 0, 0);
    EXPECT_NEAR(fx.coef[0][0], weighted_mean({y, y + 3}, {var, var + 3}), 3 * KZM1_MLE_BRENT_TOL);

    kzm1_mle_run_set(peaks.get(), 1, 3);
    std::vector<float> mids(3), mvar(3);
    for (int i = 0; i < 3; i++) {
        mids[i] = (peaks.lower[i][1] + peaks.upper[i][1]) * 0.5f;
        mvar[i] = peaks.k2[i] * mids[i] * mids[i] + peaks.k1[i];
    }
    EXPECT_NEAR(peaks.coef[0][1], weighted_mean(mids, mvar), 3 * KZM1_MLE_BRENT_TOL);

    // Censored above 0: the bracket is [0, largest upper bound], and the
    // result is the minimum of the likelihood there (found here on a grid).
    Record r(3);
    for (int i = 0; i < 3; i++) {
        const float L = peaks.lower[i][2], U = peaks.upper[i][2];
        r.set_censored(i, L, std::sqrt(0.05f * L * L + 0.1f), U, std::sqrt(0.05f * U * U + 0.1f));
    }
    float bestMu = 0, bestF = INFINITY;
    for (int s = 0; s <= 20000; s++) {
        const float mu = 1.9f * s / 20000;
        const float f = mll_d_coef1(mu, &r.d);
        if (f < bestF)
            bestF = f, bestMu = mu;
    }
    EXPECT_GE(peaks.coef[0][2], 0.0f);
    EXPECT_LE(peaks.coef[0][2], 1.9f);
    EXPECT_NEAR(peaks.coef[0][2], bestMu, 5 * KZM1_MLE_BRENT_TOL);

    // 1e-4 apart: censored, so the result is Brent's on the interval record.
    Record w(3);
    for (int i = 0; i < 3; i++) {
        const float L = peaks.lower[i][3], U = peaks.upper[i][3];
        w.set_censored(i, L, std::sqrt(0.05f * L * L + 0.1f), U, std::sqrt(0.05f * U * U + 0.1f));
    }
    const float top = peaks.upper[1][3];  // the largest upper bound; the bracket is [-0.1, top]
    EXPECT_EQ(peaks.coef[0][3], fmin(peaks.lower[2][3], top, mll_d_coef1, &w.d, KZM1_MLE_BRENT_TOL));
}

TEST(MleVoxelFit, SeveralCoefficientsOfExactStudiesGiveWeightedLeastSquares)
{
    Fixture fx(6, 2, 1);
    for (int i = 0; i < 6; i++) {
        fx.isImage[i] = 1;
        fx.effect[i][0] = 0.2f + 0.1f * MATRIX(fx.X, i, 1) + 0.05f * ((i % 3) - 1);
        fx.variance[i][0] = 0.05f + 0.03f * i;
    }
    kzm1_mle_run_set(fx.get(), 0, 0);
    // Weighted least squares, solved directly from the normal equations.
    double s[3] = {0, 0, 0}, t[2] = {0, 0};
    for (int i = 0; i < 6; i++) {
        const double w = 1.0 / fx.variance[i][0], x = MATRIX(fx.X, i, 1), y = fx.effect[i][0];
        s[0] += w, s[1] += w * x, s[2] += w * x * x, t[0] += w * y, t[1] += w * x * y;
    }
    const double det = s[0] * s[2] - s[1] * s[1];
    EXPECT_NEAR(fx.coef[0][0], (s[2] * t[0] - s[1] * t[1]) / det, 2e-3);
    EXPECT_NEAR(fx.coef[1][0], (s[0] * t[1] - s[1] * t[0]) / det, 2e-3);
}

TEST(MleVoxelFit, SingularDesignOrUnusableWeightsGiveADefinedResult)
{
    // Voxel 0: a moderator that is constant among the studies (singular
    // design): the simplex starts from the weighted mean and the fit ends with
    // finite coefficients. Voxel 1: zero variances make every weight infinite,
    // and nothing can be fitted: NaN.
    Fixture fx(4, 2, 2);
    for (int i = 0; i < 4; i++) {
        Q_matrix_set(fx.X, i, 1, 3.0f);
        fx.isImage[i] = 1;
        fx.effect[i][0] = 0.1f * i;
        fx.effect[i][1] = 0.1f * i;
        fx.variance[i][1] = 0;
    }
    kzm1_mle_run_set(fx.get(), 0, 1);
    EXPECT_TRUE(std::isfinite(fx.coef[0][0]) && std::isfinite(fx.coef[1][0]));
    // The fitted mean (intercept + 3 slope) is the weighted mean of the effects.
    EXPECT_NEAR(fx.coef[0][0] + 3 * fx.coef[1][0], 0.15, 1e-3);
    EXPECT_TRUE(std::isnan(fx.coef[0][1]) && std::isnan(fx.coef[1][1]));
}

TEST(MleVoxelFit, InfiniteInterceptBecomesZero)
{
    // An image effect of +inf puts the bracket's top at +inf, where Brent's
    // search stays: the intercept comes out +inf and is reset to 0. A NaN
    // effect never enters the bracket [0, 0.2]; the NaN likelihood leaves
    // Brent's result inside it, and it is kept.
    Fixture fx(2, 1, 3);
    fx.isImage = {1, 1};
    fx.effect[0] = {INFINITY, NAN, 0.5f};
    fx.effect[1] = {0.2f, 0.2f, 0.5f};
    Record r(2);
    r.set_exact(0, INFINITY, 0.1f);
    r.set_exact(1, 0.2f, 0.1f);
    ASSERT_GT(fmin(0, INFINITY, mll_d_coef1, &r.d, KZM1_MLE_BRENT_TOL), FLT_MAX);
    kzm1_mle_run_set(fx.get(), 0, 0);
    EXPECT_EQ(fx.coef[0][0], 0.0f);
    EXPECT_GE(fx.coef[0][1], 0.0f);
    EXPECT_LE(fx.coef[0][1], 0.2f);
    EXPECT_NEAR(fx.coef[0][2], 0.5f, 3 * KZM1_MLE_BRENT_TOL);
}

TEST(MleVoxelFit, RangesAndThreadsCoverTheGridOnce)
{
    Fixture fx(5, 2, 10);
    fx.randomise(7, 2);
    kzm1_mle_run_set(fx.get(), 0, 0);
    const auto whole = fx.coef;

    struct Case {
        int first, last;
    };
    for (Case c : {Case{5, 4}, Case{3, 3}, Case{0, 9}}) {
        for (auto& m : fx.coef)
            std::fill(m.begin(), m.end(), -7.0f);
        kzm1_mle_run_set(fx.get(), c.first, c.last);
        for (int v = 0; v < 10; v++) {
            const bool inside = v >= c.first && v <= c.last;
            EXPECT_EQ(fx.coef[0][v], inside ? whole[0][v] : -7.0f) << c.first << ".." << c.last;
        }
    }
    // Chunks 0-3, 4-6, 7-9 with 3 threads; more threads than voxels use one
    // per voxel (the chunk of voxel 0 alone stays voxel 0).
    for (int t : {1, 3, 10, 64}) {
        for (auto& m : fx.coef)
            std::fill(m.begin(), m.end(), -7.0f);
        kzm1_mle_run_threads(fx.get(), t, 10);
        EXPECT_EQ(fx.coef, whole) << t << " threads";
    }
}

// ---------------------------------------------------------------------------
// Folds.

TEST(MleFolds, FoldCountsByStudyNumber)
{
    struct Case {
        int n, folds;
    } cases[] = {{2, 1}, {17, 1}, {18, 2}, {40, 2}, {41, 3}, {200, 3}};
    for (Case c : cases)
        EXPECT_EQ(kzm1_mle_nLoo(c.n), c.folds) << c.n;
}

TEST(MleFolds, MarkMinsKeepsStrictlySmallerContrasts)
{
    // Two coefficients, hyp (1, -1). Voxel 0 improves, voxel 1 ties (the
    // earlier slot stays), voxel 2 gives NaN (never replaces), voxel 3 is
    // worse.
    float hyp[2] = {1, -1};
    std::vector<float> mins = {1.0f, 0.5f, 2.0f, 0.1f};
    std::vector<float> c0 = {0.7f, 1.5f, NAN, 2.0f}, c1 = {0.6f, 1.0f, 0.0f, 1.0f};
    std::vector<float> b0(4, -1), b1(4, -1);
    std::vector<int> chosen = {0, 0, 0, 0};
    float* coef[2] = {c0.data(), c1.data()};
    float* best[2] = {b0.data(), b1.data()};
    kzm1_mle_mark_mins(2, hyp, mins.data(), 4, best, coef, 3, chosen.data());
    EXPECT_NEAR(mins[0], 0.1f, 1e-6);
    EXPECT_EQ(chosen, (std::vector<int>{3, 0, 0, 0}));
    EXPECT_EQ(b0, (std::vector<float>{0.7f, -1, -1, -1}));
    EXPECT_EQ(b1, (std::vector<float>{0.6f, -1, -1, -1}));
    EXPECT_EQ(mins[1], 0.5f);
    EXPECT_EQ(mins[2], 2.0f);
}

TEST(MleFolds, DiscardRemovesOneSlotPerVoxelKeepingOrder)
{
    std::vector<int> s0 = {0, 0, 0}, s1 = {1, 1, 1}, s2 = {2, 2, 2};
    int* sets[3] = {s0.data(), s1.data(), s2.data()};
    std::vector<int> o0(3), o1(3);
    int* out[2] = {o0.data(), o1.data()};
    int drop[3] = {0, 1, 2};
    kzm1_mle_discard_studies_inds(3, 3, sets, drop, out);
    EXPECT_EQ(o0, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(o1, (std::vector<int>{2, 2, 1}));
}

TEST(MleFolds, EachFoldDropsTheStudyThatBringsTheMeanClosestToZero)
{
    // One coefficient, hyp (1): exact studies 0.1, 0.5, 0.9 of equal
    // variance. Dropping 0.9 gives the mean 0.3, the smallest: one fold keeps
    // 0.1 and 0.5.
    Fixture fx(3, 1, 1);
    fx.isImage = {1, 1, 1};
    fx.effect = {{0.1f}, {0.5f}, {0.9f}};
    Mle_set* set = fx.get();
    kzm1_mle_coef_stage_folds(set, 1, 1);
    EXPECT_NEAR(fx.coef[0][0], 0.3f, 3 * KZM1_MLE_BRENT_TOL);
    EXPECT_EQ(set->nslots, 3);
}

bool same_bits(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b)
{
    for (size_t c = 0; c < a.size(); c++)
        if (std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)) != 0)
            return false;
    return true;
}

TEST(MleFolds, VoxelFormGivesTheCoefficientsOfTheFoldsForm)
{
    struct Case {
        int n, ncoef, images;
        float hyp[5];
    } cases[] = {
        {20, 1, 4, {1, 0, 0, 0, 0}},   // two folds, Brent
        {19, 2, 3, {0, 1, 0, 0, 0}},   // two folds, simplex, slope contrast
        {8, 3, 8, {1, 0.5f, -1, 0, 0}},  // one fold, image studies only
    };
    for (const Case& c : cases) {
        Fixture fx(c.n, c.ncoef, 40);
        fx.randomise(11 + c.n, c.images);
        // A voxel of identical studies (ties everywhere), one whose contrast
        // is NaN for every candidate, and one with coinciding bounds.
        for (int i = 0; i < c.n; i++) {
            fx.effect[i][5] = 0.25f, fx.lower[i][5] = 0.0f, fx.upper[i][5] = 0.5f;
            fx.effect[i][6] = NAN, fx.lower[i][6] = NAN, fx.upper[i][6] = NAN;
            fx.lower[i][7] = fx.upper[i][7] = 0.1f * i;
        }
        Mle_set* set = fx.get();
        std::memcpy(set->hyp, c.hyp, sizeof c.hyp);
        const int nLoo = kzm1_mle_nLoo(c.n);
        kzm1_mle_coef_stage_folds(set, nLoo, 3);
        const auto folds = fx.coef;
        for (int t : {1, 4}) {
            for (auto& m : fx.coef)
                std::fill(m.begin(), m.end(), -7.0f);
            set = fx.get();
            std::memcpy(set->hyp, c.hyp, sizeof c.hyp);
            kzm1_mle_coef_stage(set, nLoo, t);
            EXPECT_TRUE(same_bits(fx.coef, folds)) << c.n << " studies, " << t << " threads";
        }
    }
}

// ---------------------------------------------------------------------------
// Tau2 stage.

TEST(MleTau2, StageMinimisesTheLikelihoodAndIsTheSameInThreads)
{
    Fixture fx(12, 2, 30);
    fx.randomise(5, 4);
    // Voxel 3: peak bounds that coincide (exact for this voxel).
    for (int i = 4; i < 12; i++)
        fx.upper[i][3] = fx.lower[i][3];
    Mle_set* set = fx.get();
    kzm1_mle_run_set(set, 0, 0);
    std::vector<float> one(30), three(30);
    kzm1_mle_tau2_stage(set, 1.0f, 1, one.data());
    kzm1_mle_tau2_stage(set, 1.0f, 3, three.data());
    EXPECT_EQ(0, std::memcmp(one.data(), three.data(), sizeof(float) * 30));
    std::vector<float> scaled(30);
    kzm1_mle_tau2_stage(set, 2.0f, 2, scaled.data());
    for (int v = 0; v < 30; v++) {
        EXPECT_GE(one[v], 0.0f);
        EXPECT_LE(one[v], KZM1_MLE_TAU2_MAX);
        EXPECT_EQ(scaled[v], one[v] * 2.0f);
    }

    // Every voxel by hand: the stage's fast likelihood gives the tau2 of the
    // straightforward one bit for bit; and at voxel 0 the likelihood on a
    // grid has its minimum where the stage put tau2.
    std::vector<unsigned char> exact(12);
    std::vector<float> r2(12), var(12), rLo(12), vLo(12), rHi(12), vHi(12);
    MleTau2Data d = {exact.data(), 12, r2.data(), var.data(), rLo.data(), vLo.data(),
                     rHi.data(), vHi.data()};
    auto voxel_record = [&](int v) {
        for (int i = 0; i < 12; i++) {
            const float mu = (float)(fx.coef[0][v] + (double)fx.coef[1][v] * MATRIX(fx.X, i, 1));
            const float L = fx.lower[i][v], U = fx.upper[i][v];
            exact[i] = fx.isImage[i] || std::fabs(U - L) < KZM1_MLE_EXACT_WIDTH;
            const float y = fx.isImage[i] ? fx.effect[i][v] : (L + U) * 0.5f;
            r2[i] = (y - mu) * (y - mu);
            var[i] = fx.isImage[i] ? fx.variance[i][v] : 0.05f * y * y + 0.1f;
            rLo[i] = L - mu, vLo[i] = 0.05f * L * L + 0.1f;
            rHi[i] = U - mu, vHi[i] = 0.05f * U * U + 0.1f;
        }
    };
    for (int v = 0; v < 30; v++) {
        voxel_record(v);
        EXPECT_EQ(one[v], fmin(0, KZM1_MLE_TAU2_MAX, mll_d_tau2, &d, KZM1_MLE_BRENT_TOL)) << "voxel " << v;
    }
    voxel_record(0);
    float best = 0, bestF = INFINITY;
    for (int s = 0; s <= 40000; s++) {
        const float t = 4.0f * s / 40000;
        const float f = mll_d_tau2(t, &d);
        if (f < bestF)
            bestF = f, best = t;
    }
    EXPECT_NEAR(one[0], best, 5 * KZM1_MLE_BRENT_TOL + 1e-4);
}

// ---------------------------------------------------------------------------
// The command on a small data folder.

// Studies of the folder: four peak studies and two image studies.
struct StudyRow {
    const char* name;
    int n1, n2;
    float age;
    bool image;
};
const StudyRow kStudies[] = {
    {"p1", 20, 0, 30, false}, {"p2", 15, 15, 41, false}, {"img1", 25, 0, 35, true},
    {"p3", 30, 0, 28, false}, {"p4", 12, 14, 50, false}, {"img2", 18, 18, 44, true},
};
const int kStudyCount = 6;
const short kGrid[3] = {6, 5, 4};
const int kVoxels = 6 * 5 * 4;

// Effect of study i at voxel v; at voxel 0 the peak bounds coincide.
float true_effect(int i, int v)
{
    return 0.2f + 0.3f * (float)std::sin(i * 1.3 + v * 0.37);
}
float half_width(int i, int v)
{
    return v == 0 ? 0.0f : 0.1f + 0.05f * ((i + v) % 4);
}
float image_variance(int i, int v)
{
    return 0.05f + 0.01f * i + 0.001f * (v % 7);
}

// Hedges' g variance coefficients, computed independently in double.
void reference_k1_k2(int n1, int n2, double* k1, double* k2)
{
    const double df = n2 == 0 ? n1 - 1 : n1 + n2 - 2;
    *k1 = n2 == 0 ? 1.0 / n1 : 1.0 / n1 + 1.0 / n2;
    const double J = std::exp(std::lgamma(df / 2) - std::lgamma((df - 1) / 2)) / std::sqrt(df / 2);
    *k2 = 1 - (df - 2) / (df * J * J);
}

class MleCommand : public kzm_test::InTempFolder {
protected:
    void SetUp() override
    {
        InTempFolder::SetUp();
        mkdir("pp", 0755);
        write_map("kzm_mask.nii.gz", [](int) { return 1.0f; });
        std::ostringstream table, maps;
        table << "study n1 n2 age\n";
        for (int i = 0; i < kStudyCount; i++) {
            const StudyRow& r = kStudies[i];
            table << r.name << " " << r.n1 << " " << r.n2 << " " << r.age << "\n";
            const std::string pp = std::string("pp/") + r.name;
            if (r.image) {
                write_map(r.name + std::string(".nii.gz"), [](int) { return 1.0f; });
                write_map(pp + ".nii.gz", [i](int v) { return true_effect(i, v); });
                write_map(pp + "_var.nii.gz", [i](int v) { return image_variance(i, v); });
                maps << pp << "\n" << pp << "_var\n";
            } else {
                write_map(pp + "_lower.nii.gz",
                          [i](int v) { return true_effect(i, v) - half_width(i, v); });
                write_map(pp + "_upper.nii.gz",
                          [i](int v) { return true_effect(i, v) + half_width(i, v); });
                maps << pp << "_lower\n" << pp << "_upper\n";
            }
        }
        kzm_test::write_file("kzm_table.txt", table.str());
        kzm_test::write_file("kzm_maps.txt", maps.str());
        kzm_test::write_file("img1.var_reduction.txt", "0.500000");
        kzmtable_load("kzm_table.txt");
        RuvoKzmConf conf;
        conf.SaveConf();
    }

    template <class F>
    static void write_map(const std::string& path, F value)
    {
        kzm_test::NiftiFixture fx;
        const float size[3] = {-2, 2, 2}, origin[3] = {10, -8, -6};
        fx.set_grid(kGrid[0], kGrid[1], kGrid[2], size, origin);
        for (int v = 0; v < kVoxels; v++)
            fx.values.push_back(value(v));
        kzm_test::write_nifti(path, fx);
    }

    // Creates the model with its settings before the run.
    static void prepare_model(const char* name, int threads, float smooth)
    {
        RuvoKzmConf conf;
        ASSERT_EQ(conf.LoadConf(), KZM_CONF_OK);
        if (conf.GetModelConf(name) == nullptr) {
            ASSERT_EQ(conf.AddNewModel(name), 0);
        }
        RuvoKzmModelConf* m = conf.GetModelConf(name);
        m->SetNThreads(threads);
        m->SetMleCoefSmooth(smooth);
        m->SetMleTau2Smooth(smooth);
        ASSERT_EQ(conf.SaveConf(), 0);
    }

    static int run(char* model, const char* var1, const char* hyp0, std::string* out)
    {
        kzm_test::CaptureStdout capture;
        const int status = kzm1_mle(model, var1, "", "", "", hyp0, "0", "0", "0", "0", "");
        *out = capture.stop();
        return status;
    }
};

// The status lines (first character a letter of the protocol) in order; the
// plain line "incl is" is no status line.
std::vector<std::string> status_lines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && std::string("aocdwi").find(line[0]) != std::string::npos &&
            line.rfind("incl is", 0) != 0)
            lines.push_back(line);
    return lines;
}

TEST_F(MleCommand, WritesMapsReportAndConfigurationAndIsTheSameInThreads)
{
    prepare_model("age", 1, 1.0f);
    std::string out;
    char model[] = "age";
    ASSERT_EQ(run(model, "age", "1", &out), 0) << out;
    EXPECT_EQ(status_lines(out),
              (std::vector<std::string>{
                  "iExecuting mle for 'age' with var1 'age' var2 '' var3 '' var4 '' "
                  "hyp=[1.000000,0.000000,0.000000,0.000000,0.000000] and filter ''",
                  "aStarting MLE...", "aEstimating coefficients...", "oEstimating coefficients...",
                  "aEstimating tau2...", "oEstimating tau2...", "dMLE"}));
    for (const char* line : {"ncoef: 2\n", "nLoo: 1\n", "incl is 6\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;

    kzm_test::NiftiImage coeff, tau2;
    ASSERT_TRUE(kzm_test::read_nifti("analysis_age/mi/coeff.nii.gz", &coeff));
    ASSERT_TRUE(kzm_test::read_nifti("analysis_age/mi/tau2.nii.gz", &tau2));
    EXPECT_EQ(coeff.dim[4], 2);
    EXPECT_EQ(coeff.values.size(), 2u * kVoxels);
    EXPECT_EQ(coeff.intent_code, 1001);
    EXPECT_EQ(tau2.intent_code, 1001);
    EXPECT_EQ(tau2.values.size(), (size_t)kVoxels);
    for (float t : tau2.values) {
        EXPECT_GE(t, 0.0f);
        EXPECT_LE(t, KZM1_MLE_TAU2_MAX);
    }

    const std::string report = kzm_test::read_file("analysis_age/mi/mle_report.txt");
    EXPECT_EQ(report.rfind("====== RUVO KZM MLE Report =====\nFolder: analysis_age/\nDate finished: ", 0), 0u);
    for (const char* line : {"Coefficients smooth: 1.000000\n", "Tau2 smooth: 1.000000\n",
                             "Tau2 scale factor: 1.000000\n",
                             "Number of Leave-One-Out fold for coefficients: 1\n"
                             "======--------------------======\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line;

    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), KZM_CONF_OK);
    RuvoKzmModelConf* m = conf.GetModelConf("age");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->GetVar1(), "age");
    EXPECT_EQ(m->GetHyp()[0], 1.0f);
    EXPECT_EQ(m->GetNStudies(), 6);
    EXPECT_EQ(m->GetMleNLeaveOneOut(), 1);
    EXPECT_EQ(m->GetNThreads(), 1);

    // Three threads: the same maps.
    prepare_model("age", 3, 1.0f);
    ASSERT_EQ(run(model, "age", "1", &out), 0) << out;
    kzm_test::NiftiImage coeff3, tau23;
    ASSERT_TRUE(kzm_test::read_nifti("analysis_age/mi/coeff.nii.gz", &coeff3));
    ASSERT_TRUE(kzm_test::read_nifti("analysis_age/mi/tau2.nii.gz", &tau23));
    EXPECT_EQ(coeff3.raw.substr(352), coeff.raw.substr(352));
    EXPECT_EQ(tau23.raw.substr(352), tau2.raw.substr(352));
}

TEST_F(MleCommand, UnsmoothedMeanIsTheWeightedMeanWithoutTheDroppedStudy)
{
    // One coefficient and the hypothesis 1: the fold drops, at each voxel, the
    // study whose exclusion brings the fitted mean closest to 0. At voxel 0
    // the peak bounds coincide, so every study is exact there, the peak
    // studies with the variance k1 + k2 m^2 of their sample sizes, and every
    // candidate fit is a weighted mean.
    prepare_model("flat", 2, 0.0f);
    std::string out;
    char model[] = "flat";
    ASSERT_EQ(run(model, "", "1", &out), 0) << out;
    std::vector<double> y(kStudyCount), w(kStudyCount);
    for (int i = 0; i < kStudyCount; i++) {
        y[i] = true_effect(i, 0);
        double var = image_variance(i, 0);
        if (!kStudies[i].image) {
            double k1, k2;
            reference_k1_k2(kStudies[i].n1, kStudies[i].n2, &k1, &k2);
            var = k1 + k2 * y[i] * y[i];
        }
        w[i] = 1 / var;
    }
    double closest = INFINITY, expected = 0;
    for (int drop = 0; drop < kStudyCount; drop++) {
        double sw = 0, swy = 0;
        for (int i = 0; i < kStudyCount; i++)
            if (i != drop) {
                sw += w[i];
                swy += w[i] * y[i];
            }
        if (std::fabs(swy / sw) < closest) {
            closest = std::fabs(swy / sw);
            expected = swy / sw;
        }
    }
    kzm_test::NiftiImage coeff;
    ASSERT_TRUE(kzm_test::read_nifti("analysis_flat/mi/coeff.nii.gz", &coeff));
    EXPECT_NEAR(coeff.values[0], expected, 4 * KZM1_MLE_BRENT_TOL);
}

TEST_F(MleCommand, TooFewStudiesOrAnUnwritableReportStopTheCommand)
{
    std::string out;
    char model[] = "few";
    // A filter that keeps two studies: one fold and two coefficients need 3.
    kzm_test::write_file("kzm_table.txt",
                         "study n1 n2 age keep\np1 20 0 30 1\np2 15 15 41 0\nimg1 25 0 35 1\n"
                         "p3 30 0 28 0\np4 12 14 50 0\nimg2 18 18 44 0\n");
    kzmtable_load("kzm_table.txt");
    {
        kzm_test::CaptureStdout capture;
        EXPECT_EQ(kzm1_mle(model, "age", "", "", "", "1", "0", "0", "0", "0", "keep"), -1);
        out = capture.stop();
    }
    const auto lines = status_lines(out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "wMLE needs at least 3 included studies (1 leave-one-out folds and 2 coefficients), "
              "but 2 are included");
    EXPECT_EQ(lines.back(), "c");
    // A refusal leaves nothing in the analysis folder, which the fit made
    // for the model's lock.
    EXPECT_EQ(kzm_test::list_folder("analysis_few"), std::vector<std::string>());

    // A report path that is a folder cannot be opened: the `w` line names it
    // and the error, and no "d" line follows.
    kzmtable_load("kzm_table.txt");
    char other[] = "rep";
    prepare_model("rep", 1, 0.0f);
    ASSERT_EQ(mkdir("analysis_rep", 0755), 0);
    ASSERT_EQ(mkdir("analysis_rep/mi", 0755), 0);
    ASSERT_EQ(mkdir("analysis_rep/mi/mle_report.txt", 0755), 0);
    EXPECT_EQ(run(other, "", "1", &out), -1);
    const auto ended = status_lines(out);
    ASSERT_GE(ended.size(), 2u);
    EXPECT_EQ(ended[ended.size() - 2], "wFile 'analysis_rep/mi/mle_report.txt' not writable: Is a directory");
    EXPECT_EQ(ended.back(), "c");
    EXPECT_EQ(out.find("dMLE"), std::string::npos);
    EXPECT_TRUE(kzm_test::file_exists("analysis_rep/mi/tau2.nii.gz"));
}

// Refused before anything is written: hypothesis weights that cannot form a
// contrast, and a kzm_maps.txt that no longer matches the study table (a row
// commented out or moved after the preprocessing).
TEST_F(MleCommand, UnusableHypothesisOrChangedStudyTableStopTheCommand)
{
    const std::string rows[] = {"p1 20 0 30", "p2 15 15 41", "img1 25 0 35",
                                "p3 30 0 28", "p4 12 14 50", "img2 18 18 44"};
    const std::string header = "study n1 n2 age\n";
    std::string all, commented, swapped;
    for (int i = 0; i < kStudyCount; i++) {
        all += rows[i] + "\n";
        commented += (i == 3 ? "/" : "") + rows[i] + "\n";
        swapped += rows[i == 0 ? 1 : i == 1 ? 0 : i] + "\n";
    }
    struct Case {
        const char* name;
        std::string table;
        const char* hyp0;
        const char* hyp1;
        const char* warning;
    };
    const Case cases[] = {
        {"all weights zero", all, "0", "0",
         "wThe hypothesis weights of model 'm' (hyp=[0.000000,0.000000,0.000000,0.000000,0.000000]) "
         "must be finite numbers, not all zero, and zero beyond the intercept and the "
         "model's 0 moderators: they form the contrast that the model tests"},
        {"a weight that is no number", all, "1", "nan",
         "wThe hypothesis weights of model 'm' (hyp=[1.000000,nan,0.000000,0.000000,0.000000]) "
         "must be finite numbers, not all zero, and zero beyond the intercept and the "
         "model's 0 moderators: they form the contrast that the model tests"},
        {"the weight on a moderator the model lacks", all, "0", "1",
         "wThe hypothesis weights of model 'm' (hyp=[0.000000,1.000000,0.000000,0.000000,0.000000]) "
         "must be finite numbers, not all zero, and zero beyond the intercept and the "
         "model's 0 moderators: they form the contrast that the model tests"},
        {"a row commented out", commented, "1", "0",
         "wFile 'kzm_maps.txt' lists 12 maps, but the 5 studies of the study table need 10: the "
         "study table has changed since the preprocessing. Please run the preprocessing again"},
        {"two rows swapped", swapped, "1", "0",
         "wFile 'kzm_maps.txt' does not match the study table: study 1 ('p2') needs the maps "
         "'pp/p2_lower' and 'pp/p2_upper', but the file lists 'pp/p1_lower' and 'pp/p1_upper' in "
         "their place. Please run the preprocessing again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kzm_test::write_file("kzm_table.txt", header + c.table);
        kzmtable_load("kzm_table.txt");
        char model[] = "m";
        std::string out;
        {
            kzm_test::CaptureStdout capture;
            EXPECT_EQ(kzm1_mle(model, "", "", "", "", c.hyp0, c.hyp1, "0", "0", "0", ""), -1);
            out = capture.stop();
        }
        const auto lines = status_lines(out);
        ASSERT_GE(lines.size(), 2u) << out;
        EXPECT_EQ(lines[lines.size() - 2], c.warning);
        EXPECT_EQ(lines.back(), "c");
        EXPECT_EQ(kzm_test::list_folder("analysis_m"), std::vector<std::string>()) << "nothing written";
    }
}

// The data folder, or the model's analysis folder, that the results could not
// be written to stops the command before the fit: nothing is computed and the
// configuration keeps no half-made model.
TEST_F(MleCommand, AnUnwritableFolderIsRefusedBeforeTheFit)
{
    ASSERT_EQ(mkdir("analysis_ro", 0755), 0);
    const std::string conf = kzm_test::read_file("kzmqov_params.xml");
    for (const char* folder : {".", "analysis_ro"}) {
        SCOPED_TRACE(folder);
        const kzm_test::RunResult r = kzm_test::run_without_writes(".", folder, [] {
            char model[] = "ro";
            return kzm1_mle(model, "", "", "", "", "1", "0", "0", "0", "0", "");
        });
        EXPECT_EQ(r.status, 255);
        const auto lines = status_lines(r.out);
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "iExecuting mle for 'ro' with var1 '' var2 '' var3 '' var4 '' "
                             "hyp=[1.000000,0.000000,0.000000,0.000000,0.000000] and filter ''",
                             "wFolder '" + kzm_test::absolute_path(folder) +
                                 "' is not writable (Permission denied)",
                             "c"}));
        EXPECT_EQ(kzm_test::read_file("kzmqov_params.xml"), conf);
        EXPECT_FALSE(kzm_test::file_exists("analysis_ro/mi"));
    }
}

TEST_F(MleCommand, VarianceReductionThatIsNoPositiveNumberIsFatal)
{
    for (const char* text : {"", "abc", "0", "-0.5", "nan", "inf", "1e999", "3O", "0.5x", "NA"}) {
        kzm_test::write_file("img1.var_reduction.txt", text);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                char model[] = "vr";
                kzm1_mle(model, "", "", "", "", "1", "0", "0", "0", "0", "");
            },
            ::testing::ExitedWithCode(1),
            "File 'img1.var_reduction.txt', line 1: '" + std::string(text) +
                "' is not a positive variance factor")
            << "'" << text << "'";
    }
}

}  // namespace
