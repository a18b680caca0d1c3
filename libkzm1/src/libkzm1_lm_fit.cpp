// One random-effects meta-regression per voxel.
//
// Two forms compute the same fit. The dense form works with the k x k weight
// matrix and the k x k projection of REML through GSL products; it is the
// straightforward statement of the model and is kept as the reference. The
// fast form uses that W is diagonal: everything the fit needs is a sum over
// the studies of w_i^m x_i x_i' (p x p), w_i^m y_i x_i or w_i^m y_i^2, so one
// pass over the studies and p x p algebra give a fit in O(k p^2), with
// nothing allocated (B = (X'WX)^-1, b = B X'Wy, e = y - Xb):
//   Q = sum w e^2 = y'Wy - b'X'Wy,
//   DerSimonian-Laird:  tr(X'W^2X B) = tr(S2 B) with S2 = X'W^2X,
//   REML (P = W - WXBX'W, so Py = We):
//     y'PPy = sum w^2 e^2 = y'W^2y - 2 b'X'W^2y + b'S2 b,
//     tr(P) = sum w - tr(B S2),
//     tr(PP) = sum w^2 - 2 tr(B S3) + tr(B S2 B S2), S3 = X'W^3X.
// Sums run in double. Weights are rounded to float as the dense form stores
// them, and the REML step is formed in float from the same pieces, so both
// forms walk the same iterations.
#include "libkzm1_lm_fit.h"

#include "Q_distributions.h"
#include "Q_matrix.h"
#include "Q_memory.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_strings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

enum { MAX_COEFFICIENTS = KZM1_LM_MAX_COEFFICIENTS };


static bool given(const char* name) { return name != nullptr && name[0] != '\0'; }

// ---------------------------------------------------------------------------
// Work set

temporal_lm_matrices* kzm1_lm_init_temporal_matrices(int k, int* /*studies*/, const char* var1,
                                                     const char* var2, const char* var3,
                                                     const char* var4)
{
    int p = 1;
    for (const char* var : {var1, var2, var3, var4})
        if (given(var)) p++;
    return kzm1_lm_init_temporal_matrices_kp(k, p);
}

temporal_lm_matrices* kzm1_lm_init_temporal_matrices_kp(int k, int p)
{
    if (k < 1)
        Q_error("A linear model needs at least one study");
    if (p < 1 || p > MAX_COEFFICIENTS)
        Q_error("A linear model has 1 to %d coefficients (%d asked for)", (int)MAX_COEFFICIENTS, p);
    temporal_lm_matrices* T = (temporal_lm_matrices*)innerQ_calloc(1, sizeof(temporal_lm_matrices));
    T->covariance = Q_calloc_matrix(p, p);
    T->projection = Q_calloc_matrix(p, k);
    T->betaRow = Q_calloc_matrix(1, p);
    T->fittedQuad = Q_calloc_matrix(1, 1);
    T->weights = Q_calloc_matrix(k, k);
    T->designT = Q_calloc_matrix(p, k);
    T->traceProduct = Q_calloc_matrix(p, p);
    T->effectCol = Q_calloc_matrix(k, 1);
    T->effectRow = Q_calloc_matrix(1, k);
    T->weightedQuad = Q_calloc_matrix(1, 1);
    T->beta = Q_calloc_matrix(p, 1);
    T->designTW = Q_calloc_matrix(p, k);
    T->designTWX = Q_calloc_matrix(p, p);
    T->rowWork = Q_calloc_matrix(1, k);
    T->traceWork1 = Q_calloc_matrix(p, k);
    T->quadWork = Q_calloc_matrix(k, p);
    T->rowWorkP = Q_calloc_matrix(1, p);
    T->traceWork2 = Q_calloc_matrix(k, p);
    T->traceWork3 = Q_calloc_matrix(p, p);
    T->lu = Q_calloc_matrix(p, p);
    T->permutation = gsl_permutation_calloc(p);
    if (T->permutation == nullptr)
        Q_out_of_memory("for a matrix");
    T->remlWork = Q_calloc_matrix(k, k);
    T->remlP = Q_calloc_matrix(k, k);
    T->remlPP = Q_calloc_matrix(k, k);
    T->remlQuad = Q_calloc_matrix(1, 1);
    T->remlWorkKP = Q_calloc_matrix(k, p);
    T->remlRow1 = Q_calloc_matrix(1, k);
    T->remlRow2 = Q_calloc_matrix(1, k);
    T->contrastRow = Q_calloc_matrix(1, p);
    T->contrastCol = Q_calloc_matrix(p, 1);
    T->contrastValue = Q_calloc_matrix(1, 1);
    T->k = k;
    T->p = p;
    T->valueScratch = Q_calloc_float((size_t)k * 2);
    T->referenceForm = 0;
    return T;
}

int kzm1_lm_free_temporal_matrices(temporal_lm_matrices* T)
{
    gsl_matrix* all[] = {T->covariance, T->projection,  T->betaRow,     T->fittedQuad,
                         T->weights,    T->designT,     T->traceProduct, T->effectCol,
                         T->effectRow,  T->weightedQuad, T->beta,       T->designTW,
                         T->designTWX,  T->rowWork,     T->traceWork1,  T->quadWork,
                         T->rowWorkP,   T->traceWork2,  T->traceWork3,  T->lu,
                         T->remlWork,   T->remlP,       T->remlPP,      T->remlQuad,
                         T->remlWorkKP, T->remlRow1,    T->remlRow2,    T->contrastRow,
                         T->contrastCol, T->contrastValue};
    for (gsl_matrix* m : all)
        Q_free_matrix(m);
    gsl_permutation_free(T->permutation);
    free(T->valueScratch);
    T->valueScratch = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------
// Design check

const char* kzm1_lm_design_problem(gsl_matrix* X, int k)
{
    const int p = (int)X->size2;
    if (k < p || (int)X->size1 < p)
        return "there are fewer included studies than coefficients of the model";
    // Rank of X by Gram-Schmidt on its columns in double, each column scaled
    // to unit length first so that moderators of any unit compare alike.
    double* cols = (double*)innerQ_malloc((size_t)k * (size_t)p, sizeof(double));
    const char* problem = nullptr;
    for (int j = 0; j < p && problem == nullptr; j++) {
        double* c = cols + (size_t)j * k;
        double norm = 0;
        for (int i = 0; i < k; i++) {
            c[i] = gsl_matrix_get(X, i, j);
            norm += c[i] * c[i];
        }
        norm = std::sqrt(norm);
        if (!(norm > 0) || !std::isfinite(norm)) {
            problem = "a moderator is zero or not a number in every included study";
            break;
        }
        for (int i = 0; i < k; i++)
            c[i] /= norm;
        for (int l = 0; l < j; l++) {
            const double* o = cols + (size_t)l * k;
            double dot = 0;
            for (int i = 0; i < k; i++)
                dot += o[i] * c[i];
            for (int i = 0; i < k; i++)
                c[i] -= dot * o[i];
        }
        double rest = 0;
        for (int i = 0; i < k; i++)
            rest += c[i] * c[i];
        rest = std::sqrt(rest);
        if (rest < 1e-6)
            problem = "the moderators are collinear among the included studies";
        else
            for (int i = 0; i < k; i++)
                c[i] /= rest;
    }
    free(cols);
    return problem;
}

// ---------------------------------------------------------------------------
// Fast form: p x p pieces

// Sums over the studies for one set of weights w = 1 / (tau2 + v).
struct Pieces {
    double M[MAX_COEFFICIENTS * MAX_COEFFICIENTS];   // X'WX
    double S2[MAX_COEFFICIENTS * MAX_COEFFICIENTS];  // X'W^2X
    double S3[MAX_COEFFICIENTS * MAX_COEFFICIENTS];  // X'W^3X
    double r[MAX_COEFFICIENTS];                      // X'Wy
    double r2[MAX_COEFFICIENTS];                     // X'W^2y
    double yy;                                       // y'Wy
    double yy2;                                      // y'W^2y
    double sumW2;                                    // sum of w^2
    float sumW;                                      // float sum of the weights, in order
};

// Two lanes of double: the studies are taken in pairs, each lane holding the
// partial sums of every other study, so that the sums of one pass run as
// packed operations with half the dependency chain.
typedef double lanes __attribute__((vector_size(16)));

static inline double lane_sum(lanes a) { return a[0] + a[1]; }

// The sums of one pass over the studies. Each weight is rounded to float as
// a stored weight is. ORDER 1: M, r, yy; 2: also S2 and sumW (the
// DerSimonian-Laird trace); 3: also S3, r2, yy2 and sumW2 (the REML step).
template <int p, int ORDER>
static void accumulate(const gsl_matrix* X, int k, const float* y, const float* v, float tau2,
                       Pieces* s)
{
    lanes M[p * p] = {}, S2[p * p] = {}, S3[p * p] = {}, r[p] = {}, r2[p] = {};
    lanes yy = {}, yy2 = {}, sumW2 = {};
    float sumW = 0;
    const size_t tda = X->tda;
    for (int i = 0; i < k; i += 2) {
        // An odd last study pairs with a study of weight 0.
        const bool pair = i + 1 < k;
        const double* x0 = X->data + (size_t)i * tda;
        const double* x1 = pair ? x0 + tda : x0;
        const float wf0 = 1.0f / (tau2 + v[i]);
        const float wf1 = pair ? 1.0f / (tau2 + v[i + 1]) : 0.0f;
        const lanes w = {wf0, wf1};
        const lanes yv = {y[i], pair ? y[i + 1] : 0.0f};
        lanes x[p];
        for (int a = 0; a < p; a++)
            x[a] = lanes{x0[a], x1[a]};
        const lanes wy = w * yv;
        yy += wy * yv;
        for (int a = 0; a < p; a++) {
            r[a] += wy * x[a];
            const lanes wxa = w * x[a];
            for (int b = 0; b <= a; b++)
                M[a * p + b] += wxa * x[b];
        }
        if (ORDER >= 2) {
            sumW += wf0;
            if (pair)
                sumW += wf1;
            const lanes w2 = w * w;
            for (int a = 0; a < p; a++) {
                const lanes wxa = w2 * x[a];
                for (int b = 0; b <= a; b++)
                    S2[a * p + b] += wxa * x[b];
            }
        }
        if (ORDER >= 3) {
            const lanes w2 = w * w;
            const lanes w3 = w2 * w;
            const lanes w2y = w2 * yv;
            sumW2 += w2;
            yy2 += w2y * yv;
            for (int a = 0; a < p; a++) {
                r2[a] += w2y * x[a];
                const lanes wxa = w3 * x[a];
                for (int b = 0; b <= a; b++)
                    S3[a * p + b] += wxa * x[b];
            }
        }
    }
    for (int a = 0; a < p; a++) {
        s->r[a] = lane_sum(r[a]);
        s->r2[a] = lane_sum(r2[a]);
        for (int b = 0; b <= a; b++) {
            s->M[a * p + b] = s->M[b * p + a] = lane_sum(M[a * p + b]);
            s->S2[a * p + b] = s->S2[b * p + a] = lane_sum(S2[a * p + b]);
            s->S3[a * p + b] = s->S3[b * p + a] = lane_sum(S3[a * p + b]);
        }
    }
    s->yy = lane_sum(yy);
    s->yy2 = lane_sum(yy2);
    s->sumW2 = lane_sum(sumW2);
    s->sumW = sumW;
}

// The ORDER 1 sums of two weight sets, 1 / (tauA + v) and 1 / (tauB + v),
// in one pass: the two sets share the lanes of every study.
template <int p>
static void accumulate_two(const gsl_matrix* X, int k, const float* y, const float* v,
                           float tauA, float tauB, Pieces* a, Pieces* b)
{
    lanes M[p * p] = {}, r[p] = {};
    lanes yy = {};
    const size_t tda = X->tda;
    for (int i = 0; i < k; i++) {
        const double* x = X->data + (size_t)i * tda;
        const lanes w = {1.0f / (tauA + v[i]), 1.0f / (tauB + v[i])};
        const lanes wy = w * (double)y[i];
        yy += wy * (double)y[i];
        for (int c = 0; c < p; c++) {
            r[c] += wy * x[c];
            const lanes wxc = w * x[c];
            for (int d = 0; d <= c; d++)
                M[c * p + d] += wxc * x[d];
        }
    }
    for (int c = 0; c < p; c++) {
        a->r[c] = r[c][0];
        b->r[c] = r[c][1];
        for (int d = 0; d <= c; d++) {
            a->M[c * p + d] = a->M[d * p + c] = M[c * p + d][0];
            b->M[c * p + d] = b->M[d * p + c] = M[c * p + d][1];
        }
    }
    a->yy = yy[0];
    b->yy = yy[1];
}

// B = M^-1 of a symmetric positive definite p x p matrix: directly for one
// and two coefficients, else by Cholesky decomposition. Returns false (B all
// NaN) when M is not positive definite.
template <int p>
static bool spd_inverse(const double* M, double* B)
{
    if (p == 1) {
        B[0] = M[0] > 0 && std::isfinite(M[0]) ? 1.0 / M[0] : NAN;
        return !std::isnan(B[0]);
    }
    if (p == 2) {
        const double det = M[0] * M[3] - M[1] * M[1];
        if (!(M[0] > 0) || !(det > 0) || !std::isfinite(det)) {
            B[0] = B[1] = B[2] = B[3] = NAN;
            return false;
        }
        B[0] = M[3] / det;
        B[3] = M[0] / det;
        B[1] = B[2] = -M[1] / det;
        return true;
    }
    double L[p * p] = {0};
    for (int j = 0; j < p; j++) {
        double d = M[j * p + j];
        for (int l = 0; l < j; l++)
            d -= L[j * p + l] * L[j * p + l];
        if (!(d > 0) || !std::isfinite(d)) {
            for (int i = 0; i < p * p; i++)
                B[i] = NAN;
            return false;
        }
        L[j * p + j] = std::sqrt(d);
        for (int i = j + 1; i < p; i++) {
            double s = M[i * p + j];
            for (int l = 0; l < j; l++)
                s -= L[i * p + l] * L[j * p + l];
            L[i * p + j] = s / L[j * p + j];
        }
    }
    // Li = L^-1 (lower triangular), then B = Li' Li.
    double Li[p * p] = {0};
    for (int j = 0; j < p; j++) {
        Li[j * p + j] = 1.0 / L[j * p + j];
        for (int i = j + 1; i < p; i++) {
            double s = 0;
            for (int l = j; l < i; l++)
                s -= L[i * p + l] * Li[l * p + j];
            Li[i * p + j] = s / L[i * p + i];
        }
    }
    for (int a = 0; a < p; a++)
        for (int b = 0; b <= a; b++) {
            double s = 0;
            for (int l = a; l < p; l++)
                s += Li[l * p + a] * Li[l * p + b];
            B[a * p + b] = s;
            B[b * p + a] = s;
        }
    return true;
}

template <int p>
static double dot(const double* a, const double* b)
{
    double s = 0;
    for (int j = 0; j < p; j++)
        s += a[j] * b[j];
    return s;
}

// a' S b for p x p S.
template <int p>
static double quadratic(const double* a, const double* S, const double* b)
{
    double s = 0;
    for (int j = 0; j < p; j++)
        for (int l = 0; l < p; l++)
            s += a[j] * S[j * p + l] * b[l];
    return s;
}

// tr(A B) of two p x p matrices.
template <int p>
static double trace_product(const double* A, const double* B)
{
    double t = 0;
    for (int a = 0; a < p; a++)
        for (int c = 0; c < p; c++)
            t += A[a * p + c] * B[c * p + a];
    return t;
}

// The weighted fit of one pass: B = (X'WX)^-1, b = B X'Wy, the weighted
// residual sum of squares sum w e^2 = y'Wy - b'X'Wy and, from the ORDER 3
// sums, sum w^2 e^2 = y'W^2y - 2 b'X'W^2y + b'X'W^2Xb.
struct Fit {
    double B[MAX_COEFFICIENTS * MAX_COEFFICIENTS];
    double b[MAX_COEFFICIENTS];
    double rss;
    double rss2;
};

template <int p, int ORDER>
static void weighted_fit(const Pieces& s, Fit* f)
{
    spd_inverse<p>(s.M, f->B);
    for (int a = 0; a < p; a++) {
        double t = 0;
        for (int c = 0; c < p; c++)
            t += f->B[a * p + c] * s.r[c];
        f->b[a] = t;
    }
    f->rss = s.yy - dot<p>(f->b, s.r);
    f->rss2 = ORDER >= 3 ? s.yy2 - 2 * dot<p>(f->b, s.r2) + quadratic<p>(f->b, s.S2, f->b) : 0;
}

// REML by Fisher scoring from the start value var(y) - mean(v), with the
// iteration rules of the utility library's REML.
template <int p>
static float fast_reml(const gsl_matrix* X, int k, const float* y, const float* v,
                       const HeterogeneityParams* het)
{
    float tau2 = Q_var(k, (float*)y) - Q_mean(k, (float*)v);
    if (tau2 < 0)
        tau2 = 0;
    if (!(het->tolerance < 1))
        return tau2;
    Pieces s;
    Fit f;
    for (int iter = 0; iter < het->maxIterations; iter++) {
        accumulate<p, 3>(X, k, y, v, tau2, &s);
        weighted_fit<p, 3>(s, &f);
        double BS2[p * p];
        for (int a = 0; a < p; a++)
            for (int c = 0; c < p; c++) {
                double t = 0;
                for (int l = 0; l < p; l++)
                    t += f.B[a * p + l] * s.S2[l * p + c];
                BS2[a * p + c] = t;
            }
        double trBS2 = 0;
        for (int a = 0; a < p; a++)
            trBS2 += BS2[a * p + a];
        const double trP = (double)s.sumW - trBS2;
        const double trPP = s.sumW2 - 2.0 * trace_product<p>(f.B, s.S3) + trace_product<p>(BS2, BS2);
        float step = ((float)f.rss2 - (float)trP) / (float)trPP;
        if (!std::isfinite(step))
            return NAN;
        step = Q_reml_bounded_step(tau2, step, het->learningScale);
        tau2 = tau2 + step;
        if (std::fabs(step) <= het->tolerance)
            break;
    }
    return tau2;
}

// DerSimonian-Laird tau2 from the fixed-effect sums (ORDER 2) and fit.
template <int p>
static float dl_tau2(float Q, int k, const Pieces& s, const Fit& f)
{
    const float df = (float)(k - p);
    if (!(Q > df))
        return 0;
    float tr = 0;
    for (int a = 0; a < p; a++) {
        double d = 0;
        for (int l = 0; l < p; l++)
            d += s.S2[a * p + l] * f.B[l * p + a];
        tr += (float)d;
    }
    return (Q - df) / (s.sumW - tr);
}

// The fast fit of one voxel. With export_to_set the random-effects covariance
// and coefficients are also stored in T->covariance and T->beta.
template <int p>
static void fast_fit_p(gsl_matrix* X, int k, const float* y, const float* v,
                       temporal_lm_matrices* T, const HeterogeneityParams* het,
                       kzm1_lm_voxel_fit* out, bool export_to_set)
{
    Pieces s;
    Fit fixed;
    // Fixed-effect fit (w = 1/v): Q, and the DerSimonian-Laird tau2.
    const bool accurate = het != nullptr && het->accurate;
    float tau2;
    float Q;
    Fit re;
    const Fit* fit = &fixed;
    if (accurate) {
        // REML first; then the fixed-effect fit (for Q) and the
        // random-effects fit share one pass.
        tau2 = fast_reml<p>(X, k, y, v, het);
        Pieces r;
        accumulate_two<p>(X, k, y, v, 0.0f, tau2, &s, &r);
        weighted_fit<p, 1>(s, &fixed);
        Q = (float)fixed.rss;
        if (std::isnan(Q))
            tau2 = NAN;
        if (tau2 != 0) {
            weighted_fit<p, 1>(r, &re);
            fit = &re;
        }
    } else {
        accumulate<p, 2>(X, k, y, v, 0.0f, &s);
        weighted_fit<p, 1>(s, &fixed);
        Q = (float)fixed.rss;
        tau2 = dl_tau2<p>(Q, k, s, fixed);
        // Random-effects fit; with tau2 = 0 the weights are those of the
        // fixed fit.
        if (tau2 != 0) {
            accumulate<p, 1>(X, k, y, v, tau2, &s);
            weighted_fit<p, 1>(s, &re);
            fit = &re;
        }
    }
    double c[p];
    for (int a = 0; a < p; a++)
        c[a] = T->contrastRow->data[a];
    out->Q = Q;
    out->tau2 = tau2;
    out->estimate = (float)dot<p>(c, fit->b);
    out->variance = (float)quadratic<p>(c, fit->B, c);
    for (int a = 0; a < p; a++)
        out->beta[a] = (float)fit->b[a];
    if (export_to_set) {
        for (int a = 0; a < p; a++) {
            gsl_matrix_set(T->beta, a, 0, fit->b[a]);
            for (int l = 0; l < p; l++)
                gsl_matrix_set(T->covariance, a, l, fit->B[a * p + l]);
        }
    }
}

// The between-study variance alone by the fast form.
template <int p>
static float fast_vart(float* Q, gsl_matrix* X, int k, const float* y, const float* v, int accurate,
                       int maxIterations, float tolerance, float learningScale)
{
    Pieces s;
    Fit fixed;
    accumulate<p, 2>(X, k, y, v, 0.0f, &s);
    weighted_fit<p, 1>(s, &fixed);
    *Q = (float)fixed.rss;
    if (accurate > 0) {
        const HeterogeneityParams het = {1, maxIterations, tolerance, learningScale};
        const float tau2 = fast_reml<p>(X, k, y, v, &het);
        return std::isnan(*Q) ? NAN : tau2;
    }
    return dl_tau2<p>(*Q, k, s, fixed);
}

// The fast fit for the work set's number of coefficients, each a compiled
// instance so that the p x p loops unroll.
static void fast_fit(gsl_matrix* X, int k, const float* y, const float* v,
                     temporal_lm_matrices* T, const HeterogeneityParams* het,
                     kzm1_lm_voxel_fit* out, bool export_to_set)
{
    switch (T->p) {
    case 1: fast_fit_p<1>(X, k, y, v, T, het, out, export_to_set); break;
    case 2: fast_fit_p<2>(X, k, y, v, T, het, out, export_to_set); break;
    case 3: fast_fit_p<3>(X, k, y, v, T, het, out, export_to_set); break;
    case 4: fast_fit_p<4>(X, k, y, v, T, het, out, export_to_set); break;
    case 5: fast_fit_p<5>(X, k, y, v, T, het, out, export_to_set); break;
    default: fast_fit_p<6>(X, k, y, v, T, het, out, export_to_set); break;
    }
}

// ---------------------------------------------------------------------------
// Dense form: the weighted fit as products of the k x k weight matrix

static void set_weight_matrix(gsl_matrix* W, const float* v, int k, float tau2)
{
    for (int i = 0; i < k; i++)
        Q_matrix_set(W, i, i, 1.0f / (tau2 + v[i]));
}

// Steps of DerSimonian-Laird on the work set: X', y, y', W = diag(1/v), the
// fixed-effect fit, Q and tau2. Leaves W = diag(1/(tau2 + v)).
static float dense_dl(gsl_matrix* X, int k, const float* y, const float* v,
                      temporal_lm_matrices* T, float* Q)
{
    const int p = T->p;
    Q_matrix_t(X, T->designT);
    for (int i = 0; i < k; i++) {
        Q_matrix_set(T->effectCol, i, 0, y[i]);
        Q_matrix_set(T->effectRow, 0, i, y[i]);
    }
    gsl_matrix_set_zero(T->weights);
    set_weight_matrix(T->weights, v, k, 0.0f);
    Q_lm_b_a(X, T->weights, T->covariance, T->projection, T->designT, T->designTW, T->designTWX,
             T->lu, T->permutation);
    Q_matrix_m2(T->projection, T->effectCol, T->beta);
    Q_matrix_t(T->beta, T->betaRow);
    Q_matrix_m3(T->effectRow, T->weights, T->effectCol, T->rowWork, T->weightedQuad);
    Q_matrix_m5(T->betaRow, T->designT, T->weights, X, T->beta, T->rowWork, T->quadWork,
                T->rowWorkP, T->fittedQuad);
    *Q = MATRIX(T->weightedQuad, 0, 0) - MATRIX(T->fittedQuad, 0, 0);
    Q_matrix_m2(T->designT, T->weights, T->traceWork1);
    Q_matrix_m2(T->weights, X, T->traceWork2);
    Q_matrix_m2(T->traceWork1, T->traceWork2, T->traceWork3);
    Q_matrix_m2(T->traceWork3, T->covariance, T->traceProduct);
    const float df = (float)(k - p);
    float tau2 = 0;
    if (*Q > df) {
        tau2 = (*Q - df) / (Q_sum_matrix(T->weights) - Q_matrix_tr(T->traceProduct));
        set_weight_matrix(T->weights, v, k, tau2);
    }
    return tau2;
}

static float dense_reml(gsl_matrix* X, int k, float* y, float* v, temporal_lm_matrices* T,
                        float* Q, int maxIterations, float tolerance, float learningScale)
{
    return Q_lm_vart(Q, X, k, y, v, T->projection, T->covariance, T->beta, T->betaRow,
                     T->fittedQuad, T->rowWork, T->quadWork, T->rowWorkP, T->remlP, T->remlPP,
                     T->weights, T->remlWorkKP, T->remlWork, T->designT, T->effectCol,
                     T->effectRow, T->remlRow1, T->remlQuad, T->remlRow2, T->weightedQuad,
                     T->designTW, T->designTWX, T->lu, T->permutation, maxIterations, tolerance,
                     learningScale);
}

// The dense fit of one voxel; T->covariance and T->beta hold the
// random-effects fit afterwards.
static void dense_fit(gsl_matrix* X, int k, const float* y, const float* v,
                      temporal_lm_matrices* T, const HeterogeneityParams* het, float* Q,
                      float* tau2)
{
    if (het != nullptr && het->accurate) {
        float* yc = Q_malloc_float((size_t)k);
        float* vc = Q_malloc_float((size_t)k);
        memcpy(yc, y, sizeof(float) * k);
        memcpy(vc, v, sizeof(float) * k);
        *tau2 = dense_reml(X, k, yc, vc, T, Q, het->maxIterations, het->tolerance,
                           het->learningScale);
        set_weight_matrix(T->weights, v, k, *tau2);
        free(yc);
        free(vc);
    } else {
        *tau2 = dense_dl(X, k, y, v, T, Q);
    }
    Q_lm_b_a(X, T->weights, T->covariance, T->projection, T->designT, T->designTW, T->designTWX,
             T->lu, T->permutation);
    Q_matrix_m2(T->projection, T->effectCol, T->beta);
}

static void dense_fit_voxel(gsl_matrix* X, int k, const float* y, const float* v,
                            temporal_lm_matrices* T, const HeterogeneityParams* het,
                            kzm1_lm_voxel_fit* out)
{
    dense_fit(X, k, y, v, T, het, &out->Q, &out->tau2);
    Q_matrix_m2(T->contrastRow, T->beta, T->contrastValue);
    out->estimate = MATRIX(T->contrastValue, 0, 0);
    Q_matrix_m2(T->contrastRow, T->covariance, T->rowWorkP);
    Q_matrix_m2(T->rowWorkP, T->contrastCol, T->contrastValue);
    out->variance = MATRIX(T->contrastValue, 0, 0);
    for (int a = 0; a < T->p; a++)
        out->beta[a] = MATRIX(T->beta, a, 0);
}

// ---------------------------------------------------------------------------
// Public fits

int kzm1_lm_fit_voxel(gsl_matrix* X, int k, const float* y, const float* v,
                      temporal_lm_matrices* T, const HeterogeneityParams* het,
                      kzm1_lm_voxel_fit* out)
{
    if (T->referenceForm)
        dense_fit_voxel(X, k, y, v, T, het, out);
    else
        fast_fit(X, k, y, v, T, het, out, false);
    return 0;
}

#ifdef KZM_FRONTEND
// A study without sampling variance would take an infinite weight: the
// front-end build names every such study of a fit, and the fit gives
// not-a-number values.
static bool zero_variances_named(int k, float** v)
{
    bool zero = false;
    for (int i = 0; i < k; i++) {
        if (*v[i] == 0.0f) {
            printf("WARNING: VAR ==0 for s %d\n", i);
            zero = true;
        }
    }
    return zero;
}
#endif

int kzm1_lm_mat(gsl_matrix* X, int k, float** y, float** v, float* Q, temporal_lm_matrices* T,
                HeterogeneityParams* het, float* tau2)
{
#ifdef KZM_FRONTEND
    if (zero_variances_named(k, v)) {
        gsl_matrix_set_all(T->covariance, NAN);
        gsl_matrix_set_all(T->beta, NAN);
        *Q = *tau2 = NAN;
        return 0;
    }
#endif
    float* yv = T->valueScratch;
    float* vv = T->valueScratch + k;
    for (int i = 0; i < k; i++) {
        yv[i] = *y[i];
        vv[i] = *v[i];
    }
    if (T->referenceForm) {
        dense_fit(X, k, yv, vv, T, het, Q, tau2);
    } else {
        kzm1_lm_voxel_fit fit;
        fast_fit(X, k, yv, vv, T, het, &fit, true);
        *Q = fit.Q;
        *tau2 = fit.tau2;
    }
    return 0;
}

float kzm1_lm_get_vart(float* Q, gsl_matrix* X, int k, float* y, float* v,
                       temporal_lm_matrices* T, int accurate, int maxIterations, float tolerance,
                       float learningScale)
{
    if (T->referenceForm) {
        if (accurate > 0)
            return dense_reml(X, k, y, v, T, Q, maxIterations, tolerance, learningScale);
        return dense_dl(X, k, y, v, T, Q);
    }
    switch (T->p) {
    case 1: return fast_vart<1>(Q, X, k, y, v, accurate, maxIterations, tolerance, learningScale);
    case 2: return fast_vart<2>(Q, X, k, y, v, accurate, maxIterations, tolerance, learningScale);
    case 3: return fast_vart<3>(Q, X, k, y, v, accurate, maxIterations, tolerance, learningScale);
    case 4: return fast_vart<4>(Q, X, k, y, v, accurate, maxIterations, tolerance, learningScale);
    case 5: return fast_vart<5>(Q, X, k, y, v, accurate, maxIterations, tolerance, learningScale);
    default: return fast_vart<6>(Q, X, k, y, v, accurate, maxIterations, tolerance, learningScale);
    }
}

int kzm1_lm_mat(gsl_matrix* X, gsl_matrix** cov, gsl_matrix** beta, int k, float** y, float** v,
                float* Q, float*)
{
    const int p = (int)X->size2;
#ifdef KZM_FRONTEND
    if (zero_variances_named(k, v)) {
        *cov = Q_calloc_matrix(p, p);
        *beta = Q_calloc_matrix(p, 1);
        gsl_matrix_set_all(*cov, NAN);
        gsl_matrix_set_all(*beta, NAN);
        *Q = NAN;
        return 0;
    }
#endif
    gsl_matrix* xt = Q_matrix_t(X);
    gsl_matrix* ycol = Q_calloc_matrix(k, 1);
    gsl_matrix* yrow = Q_calloc_matrix(1, k);
    gsl_matrix* W = Q_calloc_matrix(k, k);
    for (int i = 0; i < k; i++) {
        Q_matrix_set(ycol, i, 0, *y[i]);
        Q_matrix_set(yrow, 0, i, *y[i]);
        Q_matrix_set(W, i, i, 1.0f / *v[i]);
    }
    gsl_matrix* B = nullptr;
    gsl_matrix* A = nullptr;
    Q_lm_b_a(X, W, &B, &A);
    gsl_matrix* b = Q_matrix_m2(A, ycol);
    gsl_matrix* bt = Q_matrix_t(b);
    gsl_matrix* ytwy = Q_matrix_m3(yrow, W, ycol);
    gsl_matrix* btxtwxb = Q_matrix_m5(bt, xt, W, X, b);
    *Q = MATRIX(ytwy, 0, 0) - MATRIX(btxtwxb, 0, 0);
    gsl_matrix* tr = Q_matrix_m5(xt, W, W, X, B);
    const float df = (float)(k - p);
    if (*Q > df) {
        const float tau2 = (*Q - df) / (Q_sum_matrix(W) - Q_matrix_tr(tr));
        for (int i = 0; i < k; i++)
            Q_matrix_set(W, i, i, 1.0f / (tau2 + *v[i]));
    }
    Q_free_matrix(B);
    Q_free_matrix(A);
    Q_lm_b_a(X, W, cov, &A);
    *beta = Q_matrix_m2(A, ycol);
    gsl_matrix* temporaries[] = {xt, ycol, yrow, W, A, b, bt, ytwy, btxtwxb, tr};
    for (gsl_matrix* m : temporaries)
        Q_free_matrix(m);
    return 0;
}
