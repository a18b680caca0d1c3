#include "Q_matrix.h"
#include "Q_stats.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <vector>

using kzm_test::CaptureStdout;

namespace {

// Owns a matrix for the length of a test.
struct M {
    gsl_matrix* m;
    explicit M(gsl_matrix* x) : m(x) {}
    ~M() { Q_free_matrix(m); }
    M(const M&) = delete;
    M& operator=(const M&) = delete;
    operator gsl_matrix*() const { return m; }
    float operator()(int r, int c) const { return MATRIX(m, r, c); }
};

gsl_matrix* from_rows(const std::vector<std::vector<double>>& rows)
{
    gsl_matrix* m = Q_malloc_matrix((int)rows.size(), (int)rows[0].size());
    for (size_t r = 0; r < rows.size(); r++)
        for (size_t c = 0; c < rows[r].size(); c++)
            gsl_matrix_set(m, r, c, rows[r][c]);
    return m;
}

gsl_matrix* diagonal(const std::vector<float>& d)
{
    gsl_matrix* m = Q_calloc_matrix((int)d.size(), (int)d.size());
    for (size_t i = 0; i < d.size(); i++)
        Q_matrix_set(m, (int)i, (int)i, d[i]);
    return m;
}

// The BCG vaccine trials (13 studies, as distributed with metafor in
// dat.bcg): treated positive/negative, control positive/negative, absolute
// latitude. Effects are log risk ratios with their sampling variances, as
// metafor's escalc(measure = "RR") computes them.
struct Trial {
    double tpos, tneg, cpos, cneg, ablat;
};
const Trial BCG[13] = {{4, 119, 11, 128, 44},        {6, 300, 29, 274, 55},
                       {3, 228, 11, 209, 42},        {62, 13536, 248, 12619, 52},
                       {33, 5036, 47, 5761, 13},     {180, 1361, 372, 1079, 44},
                       {8, 2537, 10, 619, 19},       {505, 87886, 499, 87892, 13},
                       {29, 7470, 45, 7232, 27},     {17, 1699, 65, 1600, 42},
                       {186, 50448, 141, 27197, 18}, {5, 2493, 3, 2338, 33},
                       {27, 16886, 29, 17825, 33}};

struct Bcg {
    std::vector<float> yi, vi;
    M intercept{Q_malloc_matrix(13, 1)};
    M with_latitude{Q_malloc_matrix(13, 2)};
    Bcg()
    {
        for (int i = 0; i < 13; i++) {
            const Trial& t = BCG[i];
            yi.push_back((float)std::log((t.tpos / (t.tpos + t.tneg)) / (t.cpos / (t.cpos + t.cneg))));
            vi.push_back((float)(1 / t.tpos - 1 / (t.tpos + t.tneg) + 1 / t.cpos - 1 / (t.cpos + t.cneg)));
            Q_matrix_set(intercept, i, 0, 1);
            Q_matrix_set(with_latitude, i, 0, 1);
            Q_matrix_set(with_latitude, i, 1, (float)t.ablat);
        }
    }
};

// Coefficients of the random-effects fit with weights 1 / (tau2 + v).
std::vector<float> random_effects_coefficients(gsl_matrix* x, const std::vector<float>& y,
                                               const std::vector<float>& v, float tau2)
{
    std::vector<float> w;
    for (float vi : v)
        w.push_back(1 / (tau2 + vi));
    M mw(diagonal(w));
    gsl_matrix *b = nullptr, *a = nullptr;
    EXPECT_EQ(Q_lm_b_a(x, mw, &b, &a), Q_MATRIX_OK);
    M mb(b), ma(a);
    M my(Q_malloc_matrix((int)y.size(), 1));
    for (size_t i = 0; i < y.size(); i++)
        Q_matrix_set(my, (int)i, 0, y[i]);
    M beta(Q_matrix_m2(ma, my));
    std::vector<float> out;
    for (int i = 0; i < Q_matrix_nrow(beta); i++)
        out.push_back(beta(i, 0));
    return out;
}

// DerSimonian-Laird tau2 of an intercept-only model, written out directly.
double dersimonian_laird(const std::vector<float>& y, const std::vector<float>& v, double* p_q)
{
    double sw = 0, sw2 = 0, swy = 0;
    for (size_t i = 0; i < y.size(); i++) {
        sw += 1 / v[i];
        sw2 += 1 / ((double)v[i] * v[i]);
        swy += y[i] / v[i];
    }
    double q = 0;
    for (size_t i = 0; i < y.size(); i++)
        q += (y[i] - swy / sw) * (y[i] - swy / sw) / v[i];
    *p_q = q;
    return std::fmax(0.0, (q - (y.size() - 1)) / (sw - sw2 / sw));
}

// The REML iteration written out step by step with the allocating matrix
// functions (P P as a full product, traces as float sums): the oracle of
// the library's form, which avoids the k x k x k product.
float reml_oracle(float* p_q, gsl_matrix* x, std::vector<float> y, std::vector<float> v)
{
    const int k = (int)y.size();
    M my(Q_malloc_matrix(k, 1));
    for (int i = 0; i < k; i++)
        Q_matrix_set(my, i, 0, y[i]);
    M myt(Q_matrix_t(my));
    float tau2 = std::fmax(0.0f, Q_var(k, y.data()) - Q_mean(k, v.data()));
    for (int iter = 0; iter < 10000; iter++) {
        std::vector<float> w;
        for (float vi : v)
            w.push_back(1.0f / (tau2 + vi));
        M mw(diagonal(w));
        gsl_matrix* a = nullptr;
        Q_lm_a(x, mw, &a);
        M ma(a);
        M wxa(Q_matrix_m3(mw, x, ma));
        M p(Q_matrix_diff(mw, wxa));
        M pp(Q_matrix_m2(p, p));
        M ytppy(Q_matrix_m3(myt, pp, my));
        float step = (ytppy(0, 0) - Q_matrix_tr(p)) / Q_matrix_tr(pp);
        while (tau2 + step < 0)
            step = step * 0.5f;
        tau2 += step;
        if (std::fabs((double)step) <= 0.000001)
            break;
    }
    std::vector<float> w;
    for (float vi : v)
        w.push_back(1.0f / vi);
    M mw(diagonal(w));
    gsl_matrix *b = nullptr, *a = nullptr;
    Q_lm_b_a(x, mw, &b, &a);
    M mb(b), ma(a);
    M beta(Q_matrix_m2(ma, my));
    M betat(Q_matrix_t(beta));
    M xt(Q_matrix_t(x));
    M ytwy(Q_matrix_m3(myt, mw, my));
    M quad(Q_matrix_m5(betat, xt, mw, x, beta));
    *p_q = ytwy(0, 0) - quad(0, 0);
    return tau2;
}

// The preallocated work set of one REML estimate for k studies and p
// coefficients, in the order of the preallocated Q_lm_vart's arguments.
struct RemlSet {
    std::vector<gsl_matrix*> m;
    gsl_permutation* perm;
    RemlSet(int k, int p)
    {
        const int shapes[23][2] = {{p, k}, {p, p}, {p, 1}, {1, p}, {1, 1}, {1, k}, {k, p}, {1, p},
                                   {k, k}, {k, k}, {k, k}, {k, p}, {k, k}, {p, k}, {k, 1}, {1, k},
                                   {1, k}, {1, 1}, {1, k}, {1, 1}, {p, k}, {p, p}, {p, p}};
        for (const auto& s : shapes)
            m.push_back(Q_calloc_matrix(s[0], s[1]));
        perm = gsl_permutation_alloc(p);
    }
    ~RemlSet()
    {
        for (gsl_matrix* x : m)
            Q_free_matrix(x);
        gsl_permutation_free(perm);
    }
    float reml(float* q, gsl_matrix* x, std::vector<float> y, std::vector<float> v, int max_iter,
               float tol, float scale)
    {
        return Q_lm_vart(q, x, (int)y.size(), y.data(), v.data(), m[0], m[1], m[2], m[3], m[4],
                         m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14], m[15],
                         m[16], m[17], m[18], m[19], m[20], m[21], m[22], perm, max_iter, tol,
                         scale);
    }
};

}  // namespace

TEST(MatrixAccess, ElementsGoThroughFloat)
{
    M m(Q_calloc_matrix(2, 3));
    EXPECT_EQ(Q_matrix_nrow(m), 2);
    EXPECT_EQ(Q_matrix_ncol(m), 3);
    Q_matrix_set(m, 1, 2, 0.1f);
    EXPECT_EQ(gsl_matrix_get(m, 1, 2), (double)0.1f);
    gsl_matrix_set(m, 0, 1, 0.1);
    EXPECT_EQ(MATRIX(m, 0, 1), 0.1f);
    EXPECT_EQ(MATRIX(m, 0, 1, 99), 0.1f);
    Q_memset_matrix(m, 0, 0);
    EXPECT_EQ(Q_sum_matrix(m), 0.0f);
}

TEST(MatrixBuild, FromValuesIdentitySubAndConcatenation)
{
    M v(Q_matrix_from_values(3, {1.0, 1.0}));
    EXPECT_EQ(Q_matrix_nrow(v), 3);
    EXPECT_EQ(Q_matrix_ncol(v), 1);
    EXPECT_EQ(v(0, 0), 1.0f);
    EXPECT_EQ(v(1, 0), 1.0f);
    EXPECT_EQ(v(2, 0), 0.0f);

    M point(Q_matrix_from_voxel(voxel{-12, 30, 7}));
    ASSERT_EQ(Q_matrix_nrow(point), 4);
    EXPECT_EQ(point(0, 0), -12.0f);
    EXPECT_EQ(point(1, 0), 30.0f);
    EXPECT_EQ(point(2, 0), 7.0f);
    EXPECT_EQ(point(3, 0), 1.0f);

    M id(Q_matrix_I(3));
    EXPECT_EQ(Q_matrix_tr(id), 3.0f);
    EXPECT_EQ(Q_sum_matrix(id), 3.0f);

    M x(from_rows({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}));
    M col(Q_matrix_sub(x, 2, 0, 1, 1));  // rows given in decreasing order
    ASSERT_EQ(Q_matrix_nrow(col), 3);
    ASSERT_EQ(Q_matrix_ncol(col), 1);
    EXPECT_EQ(col(0, 0), 2.0f);
    EXPECT_EQ(col(2, 0), 8.0f);

    M a(from_rows({{1}, {2}, {3}}));
    M b(from_rows({{4, 5}, {6, 7}}));
    M out(Q_calloc_matrix(3, 3));
    Q_matrix_concatenate_cols(a, b, out);  // rows up to the smaller count (2)
    EXPECT_EQ(out(0, 0), 1.0f);
    EXPECT_EQ(out(0, 2), 5.0f);
    EXPECT_EQ(out(1, 1), 6.0f);
    EXPECT_EQ(out(2, 0), 0.0f);
}

TEST(MatrixBuild, PrintLayout)
{
    M x(from_rows({{1, 2}, {3, 4.5}}));
    CaptureStdout cap;
    Q_matrix_print(x);
    EXPECT_EQ(cap.stop(), "[\t1.000\t2.000\n\t3.000\t4.500\t]\n");
}

TEST(MatrixArithmetic, ProductsTransposeAndDifference)
{
    M a(from_rows({{1, 2}, {3, 4}}));
    M b(from_rows({{0, 1}, {1, 0}}));
    M c(from_rows({{2}, {1}}));
    M ab(Q_matrix_m2(a, b));
    EXPECT_EQ(ab(0, 0), 2.0f);
    EXPECT_EQ(ab(1, 1), 3.0f);
    M abc(Q_matrix_m3(a, b, c));  // (2 1; 4 3) (2 1)' = (5, 11)
    EXPECT_EQ(abc(0, 0), 5.0f);
    EXPECT_EQ(abc(1, 0), 11.0f);
    M m4(Q_matrix_m4(a, b, b, a));  // a a = (7 10; 15 22)
    EXPECT_EQ(m4(1, 0), 15.0f);
    M m5(Q_matrix_m5(a, b, b, a, c));
    EXPECT_EQ(m5(0, 0), 24.0f);
    M m12(Q_calloc_matrix(2, 2)), m34(Q_calloc_matrix(2, 2)), m14(Q_calloc_matrix(2, 2));
    M out(Q_calloc_matrix(2, 1));
    Q_matrix_m5(a, b, b, a, c, m12, m34, m14, out);
    EXPECT_EQ(out(1, 0), 52.0f);
    EXPECT_EQ(m12(0, 0), 2.0f);
    EXPECT_EQ(m14(1, 1), 22.0f);
    M t(Q_matrix_t(c));
    EXPECT_EQ(Q_matrix_nrow(t), 1);
    EXPECT_EQ(t(0, 1), 1.0f);
    M d(Q_matrix_diff(a, b));
    EXPECT_EQ(d(0, 1), 1.0f);
    Q_matrix_add(a, b, d);
    EXPECT_EQ(d(1, 0), 4.0f);
}

TEST(MatrixInverse, AffineTransformRoundTrip)
{
    M a(from_rows({{-2, 0, 0, 90}, {0, 2, 0, -126}, {0, 0, 2, -72}, {0, 0, 0, 1}}));
    M inv(Q_matrix_inv(a));
    EXPECT_FLOAT_EQ(inv(0, 0), -0.5f);
    EXPECT_FLOAT_EQ(inv(0, 3), 45.0f);
    EXPECT_FLOAT_EQ(inv(1, 3), 63.0f);
    M id(Q_matrix_m2(a, inv));
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(id(r, c), r == c ? 1.0f : 0.0f, 1e-12);
}

TEST(MatrixInverse, SingularMatricesAreReportedNotFatal)
{
    // Exactly singular, singular up to rounding, and a zero matrix.
    const std::vector<std::vector<std::vector<double>>> cases = {
        {{1, 2}, {2, 4}},
        {{0.1, 0.3, 0.7}, {0.2, 0.6, 1.4}, {1, 1, 1}},
        {{0, 0}, {0, 0}},
    };
    for (const auto& rows : cases) {
        M a(from_rows(rows));
        const int n = Q_matrix_nrow(a);
        M work(Q_malloc_matrix(n, n)), out(Q_malloc_matrix(n, n));
        gsl_permutation* perm = gsl_permutation_alloc(n);
        EXPECT_EQ(Q_matrix_inv(a, work, perm, out), Q_MATRIX_SINGULAR);
        EXPECT_TRUE(std::isnan(out(0, 0)));
        gsl_permutation_free(perm);
        M inv(Q_matrix_inv(a));
        EXPECT_TRUE(std::isnan(inv(n - 1, n - 1)));
    }
    // A column in very small units is not singular.
    M small(from_rows({{1, 1e-9}, {1, 3e-9}}));
    M inv(Q_matrix_inv(small));
    EXPECT_FLOAT_EQ(inv(1, 0), -0.5e9f);
}

TEST(MatrixDeath, RangeAndShapeErrors)
{
    M x(from_rows({{1, 2}, {3, 4}, {5, 6}}));
    const struct {
        int r1, r2, c1, c2;
        const char* message;
    } cases[] = {
        {0, 3, 0, 1, "Matrix does not have these rows"},
        {-1, 1, 0, 5, "Matrix does not have these rows"},  // rows tested first
        {0, 2, 1, 2, "Matrix does not have these columns"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(
            {
                dup2(2, 1);
                Q_matrix_sub(x, c.r1, c.r2, c.c1, c.c2);
            },
            ::testing::ExitedWithCode(1), c.message);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_matrix_tr(x);
        },
        ::testing::ExitedWithCode(1), "Trying to trace a rectangular matrix");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_matrix_from_values(2, {1.0, 0.0, 1.0});
        },
        ::testing::ExitedWithCode(1), "Matrix does not have these rows");
    // Sizes that do not agree end the program instead of leaving a result
    // unwritten.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_matrix_m2(x, x);
        },
        ::testing::ExitedWithCode(1), "Matrix sizes do not agree");
}

TEST(WeightedLeastSquares, MatchesClosedFormLine)
{
    // Weighted straight line through three points: with weights (1, 2, 1)
    // and x = 0, 1, 2, y = 1, 2, 4 the normal equations (4 4; 4 6) b = (9, 12)
    // give b = (3/4, 3/2).
    M x(from_rows({{1, 0}, {1, 1}, {1, 2}}));
    M w(diagonal({1, 2, 1}));
    gsl_matrix *b = nullptr, *a = nullptr;
    ASSERT_EQ(Q_lm_b_a(x, w, &b, &a), Q_MATRIX_OK);
    M mb(b), ma(a);
    M y(from_rows({{1}, {2}, {4}}));
    M beta(Q_matrix_m2(ma, y));
    EXPECT_FLOAT_EQ(beta(0, 0), 0.75f);
    EXPECT_FLOAT_EQ(beta(1, 0), 1.5f);
    // B = (X'WX)^-1 with X'WX = (4 4; 4 6).
    EXPECT_FLOAT_EQ(mb(0, 0), 0.75f);
    EXPECT_FLOAT_EQ(mb(0, 1), -0.5f);
    gsl_matrix* a2 = nullptr;
    ASSERT_EQ(Q_lm_a(x, w, &a2), Q_MATRIX_OK);
    M ma2(a2);
    EXPECT_FLOAT_EQ(ma2(1, 2), ma(1, 2));
}

TEST(WeightedLeastSquares, SingularDesignIsReported)
{
    // A moderator that is constant among the studies repeats the intercept.
    M x(from_rows({{1, 3}, {1, 3}, {1, 3}, {1, 3}}));
    M w(diagonal({1, 2, 3, 4}));
    gsl_matrix *b = nullptr, *a = nullptr;
    EXPECT_EQ(Q_lm_b_a(x, w, &b, &a), Q_MATRIX_SINGULAR);
    M mb(b), ma(a);
    EXPECT_TRUE(std::isnan(mb(0, 0)));
    EXPECT_TRUE(std::isnan(ma(1, 3)));

    // REML on the same design: NaN tau2 and Q, both forms.
    std::vector<float> y = {0.1f, 0.5f, -0.2f, 0.3f}, v = {0.1f, 0.2f, 0.1f, 0.3f};
    float q = 0;
    EXPECT_TRUE(std::isnan(Q_lm_vart(&q, x, 4, y.data(), v.data())));
    EXPECT_TRUE(std::isnan(q));
    RemlSet set(4, 2);
    q = 0;
    EXPECT_TRUE(std::isnan(set.reml(&q, x, y, v, 100, 1e-6f, 2)));
    EXPECT_TRUE(std::isnan(q));

    // More coefficients than studies.
    M wide(from_rows({{1, 0.5, 2}, {1, 0.7, 1}}));
    M w2(diagonal({1, 1}));
    gsl_matrix *b2 = nullptr, *a2 = nullptr;
    EXPECT_EQ(Q_lm_b_a(wide, w2, &b2, &a2), Q_MATRIX_SINGULAR);
    Q_free_matrix(b2);
    Q_free_matrix(a2);
}

// Reference values from R's metafor 3.8-1 on the BCG example,
// rma(yi, vi, data = dat) after escalc(measure = "RR"): REML tau2 0.3132433
// (SE 0.1664258), estimate -0.7145323, Q(df = 12) = 152.2330081; with ablat
// as moderator (mods = ~ ablat) REML tau2 0.0763547, intercept 0.2514643,
// slope -0.0291017; method = "DL" gives tau2 0.3087603.
TEST(Reml, BcgTrialsMatchPublishedEstimates)
{
    Bcg bcg;
    float q = 0;
    const float tau2 = Q_lm_vart(&q, bcg.intercept, 13, bcg.yi.data(), bcg.vi.data());
    EXPECT_NEAR(tau2, 0.3132, 5e-5);
    EXPECT_NEAR(q, 152.2330, 5e-4);
    EXPECT_NEAR(random_effects_coefficients(bcg.intercept, bcg.yi, bcg.vi, tau2)[0], -0.7145, 5e-5);

    float q_mod = 0;
    const float tau2_mod = Q_reml(&q_mod, bcg.with_latitude, 13, bcg.yi.data(), bcg.vi.data());
    EXPECT_NEAR(tau2_mod, 0.0763, 5e-5);
    const std::vector<float> b = random_effects_coefficients(bcg.with_latitude, bcg.yi, bcg.vi, tau2_mod);
    EXPECT_NEAR(b[0], 0.2515, 5e-5);
    EXPECT_NEAR(b[1], -0.0291, 5e-5);

    double q_dl = 0;
    EXPECT_NEAR(dersimonian_laird(bcg.yi, bcg.vi, &q_dl), 0.3088, 5e-5);
    EXPECT_NEAR(q, q_dl, 1e-3);  // Cochran's Q of the intercept-only model
}

TEST(Reml, PreallocatedFormAgreesWithAllocatingFormAndOracle)
{
    Bcg bcg;
    const struct {
        gsl_matrix* x;
        int p;
    } designs[] = {{bcg.intercept, 1}, {bcg.with_latitude, 2}};
    for (const auto& d : designs) {
        float q_alloc = 0, q_pre = 0, q_oracle = 0;
        const float t_alloc = Q_lm_vart(&q_alloc, d.x, 13, bcg.yi.data(), bcg.vi.data());
        RemlSet set(13, d.p);
        const float t_pre = set.reml(&q_pre, d.x, bcg.yi, bcg.vi, 10000, 0.000001f, 2);
        const float t_oracle = reml_oracle(&q_oracle, d.x, bcg.yi, bcg.vi);
        EXPECT_NEAR(t_pre, t_alloc, 1e-6);
        EXPECT_EQ(q_pre, q_alloc);
        EXPECT_NEAR(t_alloc, t_oracle, 2e-6);
        EXPECT_NEAR(q_alloc, q_oracle, 1e-4);
        // The work set is reused: a second call gives the same answer.
        float q_again = 0;
        EXPECT_EQ(set.reml(&q_again, d.x, bcg.yi, bcg.vi, 10000, 0.000001f, 2), t_pre);
    }
}

TEST(Reml, AgreesWithOracleOnSimulatedDesigns)
{
    // Simulated meta-regressions from nearly saturated (one residual degree
    // of freedom) to many studies, with moderators on different scales.
    const struct {
        int k, p;
        float tau2;
    } cases[] = {{4, 3, 0.2f}, {6, 3, 0.5f}, {12, 2, 0.05f}, {40, 3, 0.1f}, {80, 1, 0.3f}};
    unsigned state = 7;
    auto uniform = [&state]() {
        state = state * 1103515245u + 12345u;
        return (float)((state >> 8) & 0xFFFF) / 65536.0f;
    };
    for (const auto& c : cases) {
        M x(Q_malloc_matrix(c.k, c.p));
        std::vector<float> y, v;
        for (int i = 0; i < c.k; i++) {
            Q_matrix_set(x, i, 0, 1);
            float mean = 0.2f;
            for (int j = 1; j < c.p; j++) {
                const float m = (uniform() - 0.5f) * (j == 1 ? 40.0f : 0.5f);
                Q_matrix_set(x, i, j, m);
                mean += 0.01f * m;
            }
            v.push_back(0.02f + 0.2f * uniform());
            y.push_back(mean + (uniform() - 0.5f) * 3.4f * std::sqrt(c.tau2 + v.back()));
        }
        float q = 0, q_oracle = 0;
        const float tau2 = Q_lm_vart(&q, x, c.k, y.data(), v.data());
        const float tau2_oracle = reml_oracle(&q_oracle, x, y, v);
        EXPECT_NEAR(tau2, tau2_oracle, 1e-5f * std::fmax(1.0f, tau2_oracle)) << c.k << " " << c.p;
        EXPECT_NEAR(q, q_oracle, 1e-4f * std::fmax(1.0f, q_oracle)) << c.k << " " << c.p;
    }
}

TEST(Reml, NoResidualDegreesOfFreedomGivesNan)
{
    // As many studies as coefficients: the fit is exact, P = 0 and the step
    // (y'PPy - tr(P)) / tr(PP) is not a number.
    M x(from_rows({{1, 0.2}, {1, 0.9}}));
    std::vector<float> y = {0.1f, 0.6f}, v = {0.05f, 0.08f};
    float q = -1;
    EXPECT_TRUE(std::isnan(Q_lm_vart(&q, x, 2, y.data(), v.data())));
    EXPECT_NEAR(q, 0, 1e-5);
}

TEST(Reml, IterationSettings)
{
    Bcg bcg;
    RemlSet set(13, 1);
    float q = 0;
    const float start = Q_var(13, bcg.yi.data()) - Q_mean(13, bcg.vi.data());
    // No iteration: tol >= 1 or maxIter <= 0 keep the start value.
    EXPECT_EQ(set.reml(&q, bcg.intercept, bcg.yi, bcg.vi, 100, 1.0f, 2), start);
    EXPECT_EQ(set.reml(&q, bcg.intercept, bcg.yi, bcg.vi, 0, 1e-6f, 2), start);
    EXPECT_NEAR(q, 152.2330, 5e-4);  // Q does not depend on the iteration
}

TEST(Reml, HomogeneousEffectsStayAtZero)
{
    // Effects closer together than their sampling variances: the start value
    // is 0, the first step is negative and tau2 stays 0, also with a learning
    // scale that could never shrink the step.
    M x(Q_malloc_matrix(5, 1));
    gsl_matrix_set_all(x, 1);
    std::vector<float> y = {0.30f, 0.32f, 0.29f, 0.31f, 0.30f}, v(5, 0.04f);
    float q = 0;
    EXPECT_EQ(Q_lm_vart(&q, x, 5, y.data(), v.data()), 0.0f);
    double q_direct = 0;
    dersimonian_laird(y, v, &q_direct);
    EXPECT_NEAR(q, q_direct, 1e-5);
    RemlSet set(5, 1);
    for (float scale : {2.0f, 1.0f, 0.5f})
        EXPECT_EQ(set.reml(&q, x, y, v, 50, 1e-6f, scale), 0.0f) << scale;
}
