// The per-voxel random-effects fit: reference values of the BCG vaccine
// trials, the closed form of the random-effects mean, the fast form against
// the dense reference form, and the design check.
#include "libkzm1_lm_fit.h"

#include "Q_matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// The 13 BCG vaccine trials (tpos, tneg, cpos, cneg, absolute latitude), the
// standard example data set of random-effects meta-analysis.
const double kBcg[13][5] = {
    {4, 119, 11, 128, 44},        {6, 300, 29, 274, 55},       {3, 228, 11, 209, 42},
    {62, 13536, 248, 12619, 52},  {33, 5036, 47, 5761, 13},    {180, 1361, 372, 1079, 44},
    {8, 2537, 10, 619, 19},       {505, 87886, 499, 87892, 13}, {29, 7470, 45, 7232, 27},
    {17, 1699, 65, 1600, 42},     {186, 50448, 141, 27197, 18}, {5, 2493, 3, 2338, 33},
    {27, 16886, 29, 17825, 33}};

// Log risk ratios and their sampling variances.
void bcg(std::vector<float>* y, std::vector<float>* v, std::vector<float>* ablat)
{
    for (const auto& t : kBcg) {
        const double n1 = t[0] + t[1], n2 = t[2] + t[3];
        y->push_back((float)std::log((t[0] / n1) / (t[2] / n2)));
        v->push_back((float)(1 / t[0] - 1 / n1 + 1 / t[2] - 1 / n2));
        ablat->push_back((float)t[4]);
    }
}

// Design with a column of ones and the given moderator columns.
gsl_matrix* design(int k, const std::vector<std::vector<float>>& moderators)
{
    gsl_matrix* X = Q_calloc_matrix(k, 1 + (int)moderators.size());
    for (int i = 0; i < k; i++) {
        Q_matrix_set(X, i, 0, 1);
        for (size_t j = 0; j < moderators.size(); j++)
            Q_matrix_set(X, i, (int)j + 1, moderators[j][i]);
    }
    return X;
}

const char* kVars[5] = {nullptr, "a", "b", "c", "d"};

// A work set for p coefficients with the contrast c: by moderator names up
// to five coefficients, by count for six (the Egger test's standard-error
// column after four moderators).
temporal_lm_matrices* work_set(int k, int p, const std::vector<float>& c, int reference = 0)
{
    temporal_lm_matrices* T =
        p > 5 ? kzm1_lm_init_temporal_matrices_kp(k, p)
              : kzm1_lm_init_temporal_matrices(k, nullptr, p > 1 ? kVars[1] : "", p > 2 ? kVars[2] : "",
                                               p > 3 ? kVars[3] : nullptr, p > 4 ? kVars[4] : nullptr);
    EXPECT_EQ(T->p, p);
    for (int a = 0; a < p; a++) {
        Q_matrix_set(T->contrastRow, 0, a, c[a]);
        Q_matrix_set(T->contrastCol, a, 0, c[a]);
    }
    T->referenceForm = reference;
    return T;
}

void release(temporal_lm_matrices* T)
{
    EXPECT_EQ(kzm1_lm_free_temporal_matrices(T), 0);
    free(T);
}

const HeterogeneityParams kReml = {1, 10000, 0.000001f, 2.0f};

}  // namespace

// Reference values: the documented output of metafor's rma() on the BCG data
// (escalc measure "RR"; rma with method "REML" and "DL", test "z"; and
// method "REML" with mods = ~ ablat): tau2, estimate, standard error, z, Q
// (QE with the moderator) and the latitude slope.
TEST(LmFit, BcgTrialsMatchPublishedRandomEffectsFits)
{
    std::vector<float> y, v, ablat;
    bcg(&y, &v, &ablat);
    const int k = 13;
    struct Case {
        const char* name;
        bool moderator;
        bool reml;
        double tau2, estimate, se, z, Q, slope;
    };
    const Case cases[] = {
        {"REML", false, true, 0.3132, -0.7145, 0.1798, -3.9744, 152.2330, 0},
        {"DL", false, false, 0.3088, -0.7141, 0.1787, -3.9952, 152.2330, 0},
        {"REML latitude", true, true, 0.0763, 0.2515, NAN, NAN, 30.7331, -0.0291},
    };
    for (const Case& c : cases) {
        for (int reference = 0; reference < 2; reference++) {
            SCOPED_TRACE(std::string(c.name) + (reference ? " dense" : " fast"));
            gsl_matrix* X = c.moderator ? design(k, {ablat}) : design(k, {});
            const int p = c.moderator ? 2 : 1;
            temporal_lm_matrices* T = work_set(k, p, {1, 0}, reference);
            kzm1_lm_voxel_fit fit;
            kzm1_lm_fit_voxel(X, k, y.data(), v.data(), T, c.reml ? &kReml : nullptr, &fit);
            EXPECT_NEAR(fit.tau2, c.tau2, 0.00006);
            EXPECT_NEAR(fit.estimate, c.estimate, 0.00006);
            EXPECT_NEAR(fit.beta[0], c.estimate, 0.00006);
            EXPECT_NEAR(fit.Q, c.Q, 0.0006);
            if (!std::isnan(c.se)) {
                EXPECT_NEAR(std::sqrt(fit.variance), c.se, 0.00006);
                EXPECT_NEAR(fit.estimate / std::sqrt(fit.variance), c.z, 0.0006);
            }
            if (c.moderator) {
                EXPECT_NEAR(fit.beta[1], c.slope, 0.00006);
            }
            release(T);
            Q_free_matrix(X);
        }
    }
}

// With no moderators, DerSimonian-Laird is the closed-form random-effects
// mean; a homogeneous set (Q <= k - 1) keeps tau2 = 0 and the fixed-effect
// variance.
TEST(LmFit, DerSimonianLairdMeanHasItsClosedForm)
{
    struct Case {
        std::vector<float> y, v;
    };
    const Case cases[] = {
        {{0.1f, 0.9f, -0.4f, 0.5f, 1.3f}, {0.05f, 0.1f, 0.08f, 0.2f, 0.04f}},  // heterogeneous
        {{0.30f, 0.32f, 0.29f, 0.31f}, {0.05f, 0.1f, 0.08f, 0.2f}},           // homogeneous
    };
    for (const Case& c : cases) {
        const int k = (int)c.y.size();
        double sw = 0, sw2 = 0, swy = 0;
        for (int i = 0; i < k; i++) {
            const double w = 1.0 / c.v[i];
            sw += w;
            sw2 += w * w;
            swy += w * c.y[i];
        }
        double Q = 0;
        for (int i = 0; i < k; i++)
            Q += (c.y[i] - swy / sw) * (c.y[i] - swy / sw) / c.v[i];
        const double tau2 = Q > k - 1 ? (Q - (k - 1)) / (sw - sw2 / sw) : 0;
        double s = 0, sy = 0;
        for (int i = 0; i < k; i++) {
            s += 1 / (tau2 + c.v[i]);
            sy += c.y[i] / (tau2 + c.v[i]);
        }
        gsl_matrix* X = design(k, {});
        temporal_lm_matrices* T = work_set(k, 1, {1});
        kzm1_lm_voxel_fit fit;
        kzm1_lm_fit_voxel(X, k, c.y.data(), c.v.data(), T, nullptr, &fit);
        EXPECT_NEAR(fit.Q, Q, 1e-5 * Q + 1e-6);
        EXPECT_NEAR(fit.tau2, tau2, 1e-6);
        EXPECT_NEAR(fit.estimate, sy / s, 1e-6);
        EXPECT_NEAR(fit.variance, 1 / s, 1e-7);
        if (Q <= k - 1) {
            EXPECT_EQ(fit.tau2, 0.0f);
            EXPECT_NEAR(fit.variance, 1 / sw, 1e-7);
        }
        release(T);
        Q_free_matrix(X);
    }
}

namespace {

// |a - b| within rel times the scale of the quantity: its own size, or the
// natural unit it is measured against when that is larger (tau2 against the
// sampling variances it is added to, Q against its degrees of freedom, a
// coefficient against its standard error). Quantities that are zero up to
// rounding are compared on that scale, not against their own size.
bool close_rel(double a, double b, double rel, double unit)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::fabs(a - b) <= rel * std::max({std::fabs(a), std::fabs(b), unit});
}

}  // namespace

// The fast form agrees with the dense reference to 1e-5 relative, on random
// inputs and on inputs shaped like imputed Hedges g maps, for every number of
// coefficients, with DerSimonian-Laird and with REML at the model defaults
// and at tight settings. Both the per-voxel fit and the work-set form that
// leaves the covariance and coefficients in the set are compared.
TEST(LmFit, FastFormAgreesWithDenseForm)
{
    std::mt19937 gen(7);
    std::normal_distribution<float> normal(0, 1);
    std::uniform_real_distribution<float> unit(0, 1);
    const HeterogeneityParams defaults = {1, 30, 0.01f, 2.0f};
    const HeterogeneityParams* settings[] = {nullptr, &defaults, &kReml};
    int compared = 0;
    for (int p = 1; p <= KZM1_LM_MAX_COEFFICIENTS; p++) {
        for (int k : {p + 2, 12, 25}) {
            std::vector<std::vector<float>> mods(p - 1, std::vector<float>(k));
            for (auto& m : mods)
                for (float& x : m)
                    x = normal(gen) * 3 + 10;
            gsl_matrix* X = design(k, mods);
            std::vector<float> c(p);
            for (float& x : c)
                x = unit(gen) < 0.5f ? 0.0f : 1.0f;
            c[0] = 1;
            temporal_lm_matrices* fast = work_set(k, p, c, 0);
            temporal_lm_matrices* dense = work_set(k, p, c, 1);
            for (int draw = 0; draw < 40; draw++) {
                std::vector<float> y(k), v(k);
                const bool hedges = draw % 2 == 1;
                const float spread = draw % 4 < 2 ? 0.2f : 1.0f;
                for (int i = 0; i < k; i++) {
                    if (hedges) {  // g with variance k1 + k2 g^2 of groups of 20
                        y[i] = 0.4f + spread * normal(gen);
                        v[i] = 0.1f + y[i] * y[i] / 80.0f;
                    } else {
                        y[i] = normal(gen) * spread;
                        v[i] = 0.01f + unit(gen);
                    }
                }
                for (const HeterogeneityParams* het : settings) {
                    kzm1_lm_voxel_fit a, b;
                    kzm1_lm_fit_voxel(X, k, y.data(), v.data(), fast, het, &a);
                    kzm1_lm_fit_voxel(X, k, y.data(), v.data(), dense, het, &b);
                    SCOPED_TRACE(testing::Message() << "p " << p << " k " << k << " draw " << draw
                                                    << (het ? " REML" : " DL"));
                    double meanV = 0;
                    for (float x : v)
                        meanV += x / k;
                    const double se = std::sqrt(b.variance);
                    EXPECT_PRED4(close_rel, a.Q, b.Q, 1e-5, k - p);
                    EXPECT_PRED4(close_rel, a.tau2, b.tau2, 1e-5, meanV);
                    EXPECT_PRED4(close_rel, a.estimate, b.estimate, 1e-5, se);
                    EXPECT_PRED4(close_rel, a.variance, b.variance, 1e-5, 0);
                    for (int j = 0; j < p; j++)
                        EXPECT_PRED4(close_rel, a.beta[j], b.beta[j], 1e-5,
                                     std::sqrt(gsl_matrix_get(dense->covariance, j, j)));

                    std::vector<float*> yp(k), vp(k);
                    for (int i = 0; i < k; i++) {
                        yp[i] = &y[i];
                        vp[i] = &v[i];
                    }
                    float qa, ta, qb, tb;
                    HeterogeneityParams* h = const_cast<HeterogeneityParams*>(het);
                    kzm1_lm_mat(X, k, yp.data(), vp.data(), &qa, fast, h, &ta);
                    kzm1_lm_mat(X, k, yp.data(), vp.data(), &qb, dense, h, &tb);
                    EXPECT_EQ(qa, a.Q);
                    EXPECT_EQ(ta, a.tau2);
                    auto cov = [&](int r, int s) { return gsl_matrix_get(dense->covariance, r, s); };
                    for (int r = 0; r < p; r++) {
                        EXPECT_PRED4(close_rel, gsl_matrix_get(fast->beta, r, 0),
                                     gsl_matrix_get(dense->beta, r, 0), 1e-5,
                                     std::sqrt(cov(r, r)));
                        for (int s = 0; s < p; s++)
                            EXPECT_PRED4(close_rel, gsl_matrix_get(fast->covariance, r, s),
                                         cov(r, s), 1e-5, std::sqrt(cov(r, r) * cov(s, s)));
                    }
                    compared++;
                }
            }
            release(fast);
            release(dense);
            Q_free_matrix(X);
        }
    }
    EXPECT_GT(compared, 1000);
}

// The between-study variance alone (the nuisance fit of the permutation
// test) equals the tau2 of the full fit, in both forms.
TEST(LmFit, VarianceAloneEqualsTheFitsTau2)
{
    std::vector<float> y, v, ablat;
    bcg(&y, &v, &ablat);
    gsl_matrix* X = design(13, {ablat});
    for (int reference = 0; reference < 2; reference++) {
        temporal_lm_matrices* T = work_set(13, 2, {1, 0}, reference);
        for (const HeterogeneityParams* het : {(const HeterogeneityParams*)nullptr, &kReml}) {
            kzm1_lm_voxel_fit fit;
            kzm1_lm_fit_voxel(X, 13, y.data(), v.data(), T, het, &fit);
            float Q = 0;
            const float tau2 =
                het ? kzm1_lm_get_vart(&Q, X, 13, y.data(), v.data(), T, 1, het->maxIterations,
                                       het->tolerance, het->learningScale)
                    : kzm1_lm_get_vart(&Q, X, 13, y.data(), v.data(), T, 0, 0, 0, 0);
            EXPECT_FLOAT_EQ(tau2, fit.tau2);
            EXPECT_FLOAT_EQ(Q, fit.Q);
        }
        release(T);
    }
    Q_free_matrix(X);
}

// The fit with new matrices (the pooled Egger test) gives the
// DerSimonian-Laird covariance and coefficients of the work-set fit.
TEST(LmFit, FitWithNewMatricesEqualsWorkSetFit)
{
    std::vector<float> y, v, ablat;
    bcg(&y, &v, &ablat);
    gsl_matrix* X = design(13, {ablat});
    std::vector<float*> yp, vp;
    for (int i = 0; i < 13; i++) {
        yp.push_back(&y[i]);
        vp.push_back(&v[i]);
    }
    gsl_matrix* cov = nullptr;
    gsl_matrix* beta = nullptr;
    float Q = 0, Qs = 0, tau2 = 0;
    kzm1_lm_mat(X, &cov, &beta, 13, yp.data(), vp.data(), &Q, nullptr);
    temporal_lm_matrices* T = work_set(13, 2, {1, 0});
    kzm1_lm_mat(X, 13, yp.data(), vp.data(), &Qs, T, nullptr, &tau2);
    EXPECT_GT(tau2, 0);
    EXPECT_NEAR(Q, Qs, 1e-5 * Q);
    for (int r = 0; r < 2; r++) {
        EXPECT_NEAR(gsl_matrix_get(beta, r, 0), gsl_matrix_get(T->beta, r, 0), 1e-6);
        for (int s = 0; s < 2; s++)
            EXPECT_NEAR(gsl_matrix_get(cov, r, s), gsl_matrix_get(T->covariance, r, s),
                        1e-5 * std::fabs(gsl_matrix_get(cov, r, s)));
    }
    release(T);
    Q_free_matrix(cov);
    Q_free_matrix(beta);
    Q_free_matrix(X);
}

TEST(LmFit, DesignProblemsAreNamed)
{
    struct Case {
        int k;
        std::vector<std::vector<float>> mods;
        const char* problem;  // a word of the message, or null for a usable design
    };
    const Case cases[] = {
        {4, {{1, 2, 3, 5}}, nullptr},
        {4, {{1, 2, 3, 5}, {2, 4, 6, 10}}, "collinear"},             // one moderator twice the other
        {4, {{1, 2, 3, 5}, {3, 2, 1, -1}}, "collinear"},             // a + b constant: intercept
        {2, {{1, 2}, {0, 1}}, "fewer included studies"},              // 2 studies, 3 coefficients
        {5, {{0.001f, 0.002f, 0.003f, 0.004f, 0.0051f}}, nullptr},   // small units are fine
    };
    for (const Case& c : cases) {
        gsl_matrix* X = design(c.k, c.mods);
        const char* problem = kzm1_lm_design_problem(X, c.k);
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, nullptr);
        } else {
            EXPECT_NE(std::string(problem ? problem : "").find(c.problem), std::string::npos);
        }
        Q_free_matrix(X);
    }
}
