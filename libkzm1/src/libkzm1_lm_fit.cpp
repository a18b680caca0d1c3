// One random-effects meta-regression per voxel.
//
// Two forms compute the same fit. The dense form works with the k x k weight
// matrix and the k x k projection of REML through GSL products; it is the
// straightforward statement of the model and is kept as the reference. The
// fast form uses that W is diagonal: every quantity the fit needs is a sum
// over studies of w_i^m x_i x_i' (p x p) or of w_i x_i y_i, so one voxel costs
// O(k p^2) plus p x p inversions, and nothing is allocated:
//   X'WX = sum w x x',  X'Wy = sum w y x,  Q = sum w (y - x'b)^2,
//   DerSimonian-Laird:  tr(X'W^2X (X'WX)^-1) = tr(S2 B) with S2 = sum w^2 x x',
//   REML (P = W - WX B X'W, B = (X'WX)^-1):
//     y'PPy = sum w^2 e^2 (e the residuals of the weighted fit, Py = We),
//     tr(P) = sum w - tr(B S2),
//     tr(PP) = sum w^2 - 2 tr(B S3) + tr(B S2 B S2), S3 = sum w^3 x x'.
// Weights are rounded to float as the dense form stores them, and the REML
// step is formed in float from the same pieces, so both forms walk the same
// iterations.
#include "libkzm1_lm_fit.h"

#include "Q_distributions.h"
#include "Q_matrix.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_strings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

enum { MAX_COEFFICIENTS = 5 };

// A step that would make tau2 negative is divided by the learning scale at
// most this often; then tau2 goes to 0 (as the utility library's REML does).
static const int MAX_SHRINKS = 2000;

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
    if (k < 1)
        Q_error("A linear model needs at least one study");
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
        Q_error("Insufficient memory");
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
    T->weightScratch = (double*)innerQ_calloc((size_t)k, sizeof(double));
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
    free(T->weightScratch);
    free(T->valueScratch);
    T->weightScratch = nullptr;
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

// Sums over the studies for one set of weights.
struct Pieces {
    double M[MAX_COEFFICIENTS * MAX_COEFFICIENTS];   // X'WX
    double S2[MAX_COEFFICIENTS * MAX_COEFFICIENTS];  // X'W^2X
    double S3[MAX_COEFFICIENTS * MAX_COEFFICIENTS];  // X'W^3X
    double r[MAX_COEFFICIENTS];                      // X'Wy
    float sumW;                                      // float sum of the weights, in order
    double sumW2;
};

static inline const double* design_row(const gsl_matrix* X, int i) { return X->data + (size_t)i * X->tda; }

// w_i = 1 / (tau2 + v_i), rounded to float as a stored weight.
static void set_weights(double* w, const float* v, int k, float tau2)
{
    for (int i = 0; i < k; i++)
        w[i] = (float)(1.0f / (tau2 + v[i]));
}

// order 1: M and r; 2: also S2 and sumW; 3: also S3 and sumW2.
static void accumulate(const gsl_matrix* X, int k, int p, const float* y, const double* w,
                       int order, Pieces* s)
{
    const int pp = p * p;
    memset(s->M, 0, sizeof(double) * pp);
    memset(s->r, 0, sizeof(double) * p);
    if (order >= 2)
        memset(s->S2, 0, sizeof(double) * pp);
    if (order >= 3)
        memset(s->S3, 0, sizeof(double) * pp);
    s->sumW = 0;
    s->sumW2 = 0;
    for (int i = 0; i < k; i++) {
        const double* x = design_row(X, i);
        const double wi = w[i];
        const double wy = wi * y[i];
        for (int a = 0; a < p; a++) {
            s->r[a] += wy * x[a];
            const double wxa = wi * x[a];
            for (int b = 0; b <= a; b++)
                s->M[a * p + b] += wxa * x[b];
        }
        if (order >= 2) {
            s->sumW += (float)wi;
            const double w2 = wi * wi;
            for (int a = 0; a < p; a++) {
                const double wxa = w2 * x[a];
                for (int b = 0; b <= a; b++)
                    s->S2[a * p + b] += wxa * x[b];
            }
        }
        if (order >= 3) {
            const double w3 = wi * wi * wi;
            s->sumW2 += wi * wi;
            for (int a = 0; a < p; a++) {
                const double wxa = w3 * x[a];
                for (int b = 0; b <= a; b++)
                    s->S3[a * p + b] += wxa * x[b];
            }
        }
    }
    for (int a = 0; a < p; a++)
        for (int b = 0; b < a; b++) {
            s->M[b * p + a] = s->M[a * p + b];
            if (order >= 2)
                s->S2[b * p + a] = s->S2[a * p + b];
            if (order >= 3)
                s->S3[b * p + a] = s->S3[a * p + b];
        }
}

// B = M^-1 of a symmetric positive definite p x p matrix by Cholesky
// decomposition. Returns false (B all NaN) when M is not positive definite.
static bool spd_inverse(const double* M, int p, double* B)
{
    double L[MAX_COEFFICIENTS * MAX_COEFFICIENTS] = {0};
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
    double Li[MAX_COEFFICIENTS * MAX_COEFFICIENTS] = {0};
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

static void mat_vec(const double* B, const double* r, int p, double* b)
{
    for (int a = 0; a < p; a++) {
        double s = 0;
        for (int c = 0; c < p; c++)
            s += B[a * p + c] * r[c];
        b[a] = s;
    }
}

// tr(A B) of two p x p matrices.
static double trace_product(const double* A, const double* B, int p)
{
    double t = 0;
    for (int a = 0; a < p; a++)
        for (int c = 0; c < p; c++)
            t += A[a * p + c] * B[c * p + a];
    return t;
}

// The weighted fit of one set of weights: B, b and the weighted residual sum
// of squares sum w (y - x'b)^2; with wantResiduals also sum w^2 e^2.
struct Fit {
    double B[MAX_COEFFICIENTS * MAX_COEFFICIENTS];
    double b[MAX_COEFFICIENTS];
    double rss;
    double rss2;
};

static void weighted_fit(const gsl_matrix* X, int k, int p, const float* y, const double* w,
                         const Pieces& s, Fit* f)
{
    spd_inverse(s.M, p, f->B);
    mat_vec(f->B, s.r, p, f->b);
    double rss = 0;
    double rss2 = 0;
    for (int i = 0; i < k; i++) {
        const double* x = design_row(X, i);
        double e = y[i];
        for (int a = 0; a < p; a++)
            e -= x[a] * f->b[a];
        const double we = w[i] * e;
        rss += we * e;
        rss2 += we * we;
    }
    f->rss = rss;
    f->rss2 = rss2;
}

// REML by Fisher scoring from the start value var(y) - mean(v), with the
// iteration rules of the utility library's REML.
static float fast_reml(const gsl_matrix* X, int k, int p, const float* y, const float* v,
                       double* w, const HeterogeneityParams* het)
{
    float tau2 = Q_var(k, (float*)y) - Q_mean(k, (float*)v);
    if (tau2 < 0)
        tau2 = 0;
    if (!(het->tolerance < 1))
        return tau2;
    Pieces s;
    Fit f;
    for (int iter = 0; iter < het->maxIterations; iter++) {
        set_weights(w, v, k, tau2);
        accumulate(X, k, p, y, w, 3, &s);
        weighted_fit(X, k, p, y, w, s, &f);
        double BS2[MAX_COEFFICIENTS * MAX_COEFFICIENTS];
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
        const double trPP = s.sumW2 - 2.0 * trace_product(f.B, s.S3, p) + trace_product(BS2, BS2, p);
        float step = ((float)f.rss2 - (float)trP) / (float)trPP;
        if (!std::isfinite(step))
            return NAN;
        for (int shrinks = 0; tau2 + step < 0; shrinks++) {
            if (shrinks == MAX_SHRINKS) {
                step = -tau2;
                break;
            }
            step = step / het->learningScale;
        }
        tau2 = tau2 + step;
        if (std::fabs(step) <= het->tolerance)
            break;
    }
    return tau2;
}

// DerSimonian-Laird tau2 from the fixed-effect pieces (order 2) and fit.
static float dl_tau2(float Q, int k, int p, const Pieces& s, const Fit& f)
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
static void fast_fit(gsl_matrix* X, int k, const float* y, const float* v,
                     temporal_lm_matrices* T, const HeterogeneityParams* het,
                     kzm1_lm_voxel_fit* out, bool export_to_set)
{
    const int p = T->p;
    double* w = T->weightScratch;
    Pieces s;
    Fit fixed;
    // Fixed-effect fit (w = 1/v): Q, and the DerSimonian-Laird tau2.
    set_weights(w, v, k, 0.0f);
    const bool accurate = het != nullptr && het->accurate;
    accumulate(X, k, p, y, w, accurate ? 1 : 2, &s);
    weighted_fit(X, k, p, y, w, s, &fixed);
    const float Q = (float)fixed.rss;
    float tau2;
    if (accurate) {
        tau2 = fast_reml(X, k, p, y, v, w, het);
        if (std::isnan(Q))
            tau2 = NAN;
    } else {
        tau2 = dl_tau2(Q, k, p, s, fixed);
    }
    // Random-effects fit; with tau2 = 0 the weights are those of the fixed fit.
    Fit re;
    const Fit* fit = &fixed;
    if (tau2 != 0) {
        set_weights(w, v, k, tau2);
        accumulate(X, k, p, y, w, 1, &s);
        weighted_fit(X, k, p, y, w, s, &re);
        fit = &re;
    }
    double c[MAX_COEFFICIENTS];
    for (int a = 0; a < p; a++)
        c[a] = gsl_matrix_get(T->contrastRow, 0, a);
    double est = 0;
    double var = 0;
    for (int a = 0; a < p; a++) {
        est += c[a] * fit->b[a];
        double t = 0;
        for (int l = 0; l < p; l++)
            t += fit->B[a * p + l] * c[l];
        var += c[a] * t;
    }
    out->Q = Q;
    out->tau2 = tau2;
    out->estimate = (float)est;
    out->variance = (float)var;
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

int kzm1_lm_mat(gsl_matrix* X, int k, float** y, float** v, float* Q, temporal_lm_matrices* T,
                HeterogeneityParams* het, float* tau2)
{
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
    const int p = T->p;
    double* w = T->weightScratch;
    Pieces s;
    Fit fixed;
    set_weights(w, v, k, 0.0f);
    accumulate(X, k, p, y, w, 2, &s);
    weighted_fit(X, k, p, y, w, s, &fixed);
    *Q = (float)fixed.rss;
    if (accurate > 0) {
        const HeterogeneityParams het = {1, maxIterations, tolerance, learningScale};
        const float tau2 = fast_reml(X, k, p, y, v, w, &het);
        return std::isnan(*Q) ? NAN : tau2;
    }
    return dl_tau2(*Q, k, p, s, fixed);
}

int kzm1_lm_mat(gsl_matrix* X, gsl_matrix** cov, gsl_matrix** beta, int k, float** y, float** v,
                float* Q, float*)
{
    const int p = (int)X->size2;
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
