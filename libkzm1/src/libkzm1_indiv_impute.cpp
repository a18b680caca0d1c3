// Random sources of the analysis and the recreation of subject-level values
// with given correlations to neighbouring voxels.
//
// Uniform and normal draws use the standard rand generator (seeded at start-up
// and reseeded by Q_runif_int); study orders use the Mersenne Twister
// `generator`. None of these is thread-safe: the permutation test makes all
// its draws in its starting thread before its workers run.
#include "libkzm1_indiv_impute.h"

#include "Q_stats.h"
#include "Q_status.h"

#include <gsl/gsl_cdf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

std::random_device rd("default");
std::mt19937 generator(rd());

// ---------------------------------------------------------------------------
// Uniform and normal draws

namespace {

// T[k] = inverse normal CDF of 0.5 + (k + 0.5) / 10000. The upper half is
// taken from the upper-tail quantile of the small tail mass, the lower half
// refined by Newton steps on erf, so that no entry loses digits to the
// cancellation of 0.5 + d - 0.5.
struct RnormTable {
    double v[Q_RNORM_TABLE_SIZE];
    RnormTable()
    {
        for (int k = 0; k < Q_RNORM_TABLE_SIZE; ++k) {
            const double d = (k + 0.5) / 10000.0;
            if (d > 0.25) {
                v[k] = gsl_cdf_ugaussian_Qinv(0.5 - d);
                continue;
            }
            double x = gsl_cdf_ugaussian_Pinv(0.5 + d);
            for (int step = 0; step < 3; ++step) {
                const double f = 0.5 * std::erf(x * M_SQRT1_2) - d;
                x -= f / (std::exp(-0.5 * x * x) * 0.5 * M_2_SQRTPI * M_SQRT1_2);
            }
            v[k] = x;
        }
    }
};

}  // namespace

const double* Q_rnorm_table()
{
    static const RnormTable table;
    return table.v;
}

float Q_runif()
{
    static const float two_to_minus_31 = 1.0f / 2147483648.0f;
    return (float)rand() * two_to_minus_31;
}

double Q_rnorm_quick()
{
    const double* table = Q_rnorm_table();
    const float u = Q_runif();
    const int k = (int)roundf(u * 9999.0f);
    return k <= 4999 ? -table[k] : table[k - 5000];
}

void Q_rnorm(int n, float* out, float mean, float sd)
{
    for (int i = 0; i < n; ++i)
        out[i] = (float)(Q_rnorm_quick() * sd + mean);
}

// ---------------------------------------------------------------------------
// Permutations

void Q_permute_2sample(int na, int nb, int* out)
{
    const int n = na + nb;
    for (int i = 0; i < n; ++i)
        out[i] = i < nb ? 0 : 1;
    // Fisher-Yates: place a uniformly chosen remaining element at i.
    for (int i = 0; i < n; ++i) {
        const int k = Q_runif_int(n - i);
        std::swap(out[i], out[i + k - 1]);
    }
}

void Q_permute_1sample(int n, int* out)
{
    for (int i = 0; i < n; ++i)
        out[i] = Q_runif() > 0.5f ? 1 : -1;
}

void Q_permute_studies(int n, int* out)
{
    for (int i = 0; i < n; ++i)
        out[i] = i;
    for (int p = n - 1; p >= 1; --p) {
        const double u = std::generate_canonical<double, 53>(generator);
        int j = (int)(u * (p + 1));
        // A draw that rounds up to 1 would pick p + 1: keep it inside.
        if (j > p)
            j = p;
        std::swap(out[j], out[p]);
    }
}

float Q_cor(int n, float* a, float* b)
{
    const float ma = Q_mean(n, a);
    const float mb = Q_mean(n, b);
    float sab = 0, saa = 0, sbb = 0;
    for (int i = 0; i < n; ++i) {
        const float da = a[i] - ma;
        const float db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    return (float)(sab / std::sqrt((double)saa * sbb));
}

void kzm1_perm() {}

// ---------------------------------------------------------------------------
// Subject-level values

namespace {

// Per-thread work vectors that grow to the largest n seen, so that the voxel
// loops of the callers allocate nothing after the first voxel.
float* noise_scratch(int n)
{
    static thread_local std::vector<float> v;
    if (v.size() < (size_t)n)
        v.resize((size_t)n);
    return v.data();
}

float* quick_scratch(int n)
{
    static thread_local std::vector<float> v;
    if (v.size() < (size_t)n)
        v.resize((size_t)n);
    return v.data();
}

// Centred cross-products S[j][k] of the m neighbour vectors, in single precision.
void centred_products(int n, int m, float* const* q, float S[3][3])
{
    float mean[3];
    for (int j = 0; j < m; ++j)
        mean[j] = Q_mean(n, q[j]);
    for (int j = 0; j < m; ++j)
        for (int k = j; k < m; ++k) {
            float s = 0;
            for (int i = 0; i < n; ++i)
                s += (q[j][i] - mean[j]) * (q[k][i] - mean[k]);
            S[j][k] = S[k][j] = s;
        }
}

// Coefficients c with S c = b, where b_k = r_k sqrt((n - 1) S_kk): the
// combination of the neighbours whose cross-product with neighbour k is what
// correlation r_k needs at a sum of squares of n - 1.
void neighbour_coefficients(int n, int m, const float* r, const float S[3][3], float* c)
{
    float b[3];
    for (int k = 0; k < m; ++k) {
        const float ss = (float)(n - 1) * S[k][k];
        b[k] = (float)(r[k] * std::sqrt((double)ss));
    }
    if (m == 1) {
        c[0] = b[0] / S[0][0];
    } else if (m == 2) {
        const float det = S[0][0] * S[1][1] - S[0][1] * S[0][1];
        c[0] = (S[1][1] * b[0] - S[0][1] * b[1]) / det;
        c[1] = (S[0][0] * b[1] - S[0][1] * b[0]) / det;
    } else {
        const float a11 = S[1][1] * S[2][2] - S[1][2] * S[1][2];
        const float a22 = S[0][0] * S[2][2] - S[0][2] * S[0][2];
        const float a33 = S[0][0] * S[1][1] - S[0][1] * S[0][1];
        const float a12 = S[0][2] * S[1][2] - S[0][1] * S[2][2];
        const float a13 = S[0][1] * S[1][2] - S[0][2] * S[1][1];
        const float a23 = S[0][1] * S[0][2] - S[0][0] * S[1][2];
        const float det = S[0][0] * S[1][1] * S[2][2] + 2 * S[0][1] * S[0][2] * S[1][2] -
                          S[0][0] * S[1][2] * S[1][2] - S[1][1] * S[0][2] * S[0][2] -
                          S[2][2] * S[0][1] * S[0][1];
        c[0] = (a11 * b[0] + a12 * b[1] + a13 * b[2]) / det;
        c[1] = (a12 * b[0] + a22 * b[1] + a23 * b[2]) / det;
        c[2] = (a13 * b[0] + a23 * b[1] + a33 * b[2]) / det;
    }
}

void impute_with_neighbours(int n, int m, float* out, const float* r, float* const* q)
{
    float S[3][3], c[3];
    centred_products(n, m, q, S);
    neighbour_coefficients(n, m, r, S, c);
    for (int i = 0; i < n; ++i) {
        float v = 0;
        for (int k = 0; k < m; ++k)
            v += c[k] * q[k][i];
        out[i] = v;
    }
    indiv_impute_with_n_voxel_cor_common_add_r(n, out, (float)(n - 1));
}

}  // namespace

void indiv_impute(int n, float* out)
{
    float m, s;
    // A draw whose values are all equal (possible with few subjects, as the
    // normal draws take 10000 values) has no spread to standardise: draw again.
    do {
        Q_rnorm(n, out, 0, 1);
        m = Q_mean(n, out);
        s = Q_sd_knowing_mean(n, out, m);
    } while (n >= 2 && s == 0.0f);
    for (int i = 0; i < n; ++i)
        out[i] = (out[i] - m) / s;
}

void indiv_impute_with_1_voxel_cor(int n, float* out, float r, float* q)
{
    const float rs[1] = {r};
    float* const qs[1] = {q};
    impute_with_neighbours(n, 1, out, rs, qs);
}

void indiv_impute_with_2_voxel_cor(int n, float* out, float r1, float r2, float* q1, float* q2)
{
    const float rs[2] = {r1, r2};
    float* const qs[2] = {q1, q2};
    impute_with_neighbours(n, 2, out, rs, qs);
}

void indiv_impute_with_3_voxel_cor(int n, float* out, float r1, float r2, float r3, float* q1,
                                   float* q2, float* q3)
{
    const float rs[3] = {r1, r2, r3};
    float* const qs[3] = {q1, q2, q3};
    impute_with_neighbours(n, 3, out, rs, qs);
}

// Adds t * e (e centred normal noise) and removes the mean, with t the larger
// root of See t^2 + 2 Sve t + (Svv - target) = 0, so that the result has mean 0
// and the sum of squared deviations `target`. When v alone spreads more than
// the target allows (D < 0), draw again; after ten such draws shrink v by 0.9
// before each further one.
void indiv_impute_with_n_voxel_cor_common_add_r(int n, float* v, float target)
{
    if (n <= 0)
        return;
    float* e = noise_scratch(n);
    float mv = Q_mean(n, v);
    float me, see, sve, D;
    for (int attempt = 1;; ++attempt) {
        Q_rnorm(n, e, 0, 1);
        me = Q_mean(n, e);
        float svv = 0;
        see = sve = 0;
        for (int i = 0; i < n; ++i) {
            const float de = e[i] - me;
            const float dv = v[i] - mv;
            see += de * de;
            svv += dv * dv;
            sve += dv * de;
        }
        D = sve * sve - (svv - target) * see;
        // NaN input: leave, and the result becomes NaN for the caller to report.
        if (std::isnan(D))
            break;
        // Noise without spread (all draws equal) cannot reach the target, so
        // draw again; a single subject never has spread, and its result is
        // NaN (0/0) for the caller to report rather than an endless loop.
        if (D >= 0 && (see > 0 || n < 2))
            break;
        if (D < 0 && attempt > 10) {
            for (int i = 0; i < n; ++i)
                v[i] = (float)(v[i] * 0.9);
            mv = (float)(mv * 0.9);
        }
    }
    const float t = (float)((-(double)sve + std::sqrt((double)D)) / see);
    const float shift = mv + me * t;
    for (int i = 0; i < n; ++i)
        v[i] = e[i] * t + v[i] - shift;
}

// ---------------------------------------------------------------------------
// Closed-form variants for standardised neighbours

namespace {

float dot(int n, const float* a, const float* b)
{
    float s = 0;
    for (int i = 0; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

// Solves A x = y for the m x m symmetric positive definite A by elimination.
void solve_small(int m, float A[3][3], float* y, float* x)
{
    for (int p = 0; p < m; ++p)
        for (int row = p + 1; row < m; ++row) {
            const float f = A[row][p] / A[p][p];
            for (int col = p; col < m; ++col)
                A[row][col] -= f * A[p][col];
            y[row] -= f * y[p];
        }
    for (int row = m - 1; row >= 0; --row) {
        float s = y[row];
        for (int col = row + 1; col < m; ++col)
            s -= A[row][col] * x[col];
        x[row] = s / A[row][row];
    }
}

// R^-1 y for the neighbours' correlation matrix R.
void apply_inverse(int m, const float R[3][3], const float* y, float* x)
{
    float A[3][3], b[3];
    for (int j = 0; j < m; ++j) {
        b[j] = y[j];
        for (int k = 0; k < m; ++k)
            A[j][k] = R[j][k];
    }
    solve_small(m, A, b, x);
}

// out = sum c_k q_k + f z with z a standardised draw, f = sqrt((1 - r'R^-1 r) /
// (1 - rho'R^-1 rho)) and c = R^-1 (r - f rho), rho the correlations of z with
// the neighbours: exact target correlations and unit variance.
void impute_quick(int n, int m, float* out, const float* r, float* const* q)
{
    float* z = quick_scratch(n);
    indiv_impute(n, z);
    const float df = (float)(n - 1);
    float R[3][3], rho[3];
    for (int j = 0; j < m; ++j) {
        rho[j] = dot(n, q[j], z) / df;
        R[j][j] = 1;
        for (int k = j + 1; k < m; ++k)
            R[j][k] = R[k][j] = dot(n, q[j], q[k]) / df;
    }
    float ri_r[3], ri_rho[3];
    apply_inverse(m, R, r, ri_r);
    apply_inverse(m, R, rho, ri_rho);
    float r_r = 0, rho_rho = 0;
    for (int j = 0; j < m; ++j) {
        r_r += r[j] * ri_r[j];
        rho_rho += rho[j] * ri_rho[j];
    }
    float f = std::sqrt((1 - r_r) / (1 - rho_rho));
    if (std::isnan(f))
        f = 0;
    float c[3];
    for (int j = 0; j < m; ++j) {
        c[j] = ri_r[j] - f * ri_rho[j];
        if (std::isnan(c[j]))
            c[j] = 0;
    }
    for (int i = 0; i < n; ++i) {
        float v = f * z[i];
        for (int k = 0; k < m; ++k)
            v += c[k] * q[k][i];
        out[i] = v;
    }
    kzm1_checkVoxels(-1, n, out);
}

}  // namespace

void indiv_impute_with_1_voxel_cor_quick(int n, float* out, float r, float* q)
{
    const float rs[1] = {r};
    float* const qs[1] = {q};
    impute_quick(n, 1, out, rs, qs);
}

void indiv_impute_with_2_voxel_cor_quick(int n, float* out, float r1, float r2, float* q1,
                                         float* q2)
{
    const float rs[2] = {r1, r2};
    float* const qs[2] = {q1, q2};
    impute_quick(n, 2, out, rs, qs);
}

void indiv_impute_with_3_voxel_cor_quick(int n, float* out, float r1, float r2, float r3,
                                         float* q1, float* q2, float* q3)
{
    const float rs[3] = {r1, r2, r3};
    float* const qs[3] = {q1, q2, q3};
    impute_quick(n, 3, out, rs, qs);
}

void kzm1_checkVoxels(int voxel, int n, float* values)
{
    if (n < 0)
        return;
    bool all_zero = true;
    for (int i = 0; i < n; ++i) {
        if (std::isnan(values[i])) {
            printf("Error on ind %d position %d of voxel %f\n", voxel, i, values[i]);
            Q_exit(1);
        }
        if (values[i] != 0)
            all_zero = false;
    }
    if (!all_zero)
        return;
    printf("WARNING: Voxel %d all zero: ", voxel);
    for (int i = 0; i < n; ++i)
        printf("%f ", values[i]);
    printf("\n");
}
