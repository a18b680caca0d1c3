// One random-effects meta-regression of k studies on p coefficients, as the
// per-voxel linear model needs it: the between-study variance by
// DerSimonian-Laird or REML, then the weighted fit with the random-effects
// weights, with its preallocated work set. Fits of one voxel need no state of
// the analysis, so the permutation workers and the Egger test use them too.
#ifndef LIBKZM1_LM_FIT_H
#define LIBKZM1_LM_FIT_H

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_permutation.h>

// Most coefficients of one fit: the intercept, four moderators and the
// standard-error column of the Egger test.
enum { KZM1_LM_MAX_COEFFICIENTS = 6 };

// Settings of the between-study variance, made by the caller from the model
// (AccurateHeterogeneity, GetVartMaxIters, GetVartTol, GetVartLearningScale).
// A null record means DerSimonian-Laird.
struct HeterogeneityParams {
    int accurate;         // non-zero: REML by Fisher scoring; zero: DerSimonian-Laird
    int maxIterations;    // iteration limit of REML
    float tolerance;      // REML stops when |step| <= tolerance
    float learningScale;  // divisor of a REML step that would make tau2 negative
};

// The preallocated work set of one weighted fit of k studies and p
// coefficients. A voxel loop reuses it for every voxel and allocates nothing.
// The owner fills contrastRow (1 x p) with the hypothesis weights by
// coefficient position and contrastCol with its transpose before the first
// fit. After a fit, covariance holds (X'WX)^-1 and beta the coefficients of
// the random-effects fit. One work set serves one thread at a time.
struct temporal_lm_matrices {
    gsl_matrix* covariance;      // p x p  (X'WX)^-1 of the last fit
    gsl_matrix* projection;      // p x k  (X'WX)^-1 X'W of the last fit
    gsl_matrix* betaRow;         // 1 x p  b' of the fixed-effect fit
    gsl_matrix* fittedQuad;      // 1 x 1  b'X'WXb
    gsl_matrix* weights;         // k x k  W, diagonal
    gsl_matrix* designT;         // p x k  X'
    gsl_matrix* traceProduct;    // p x p  X'W^2X (X'WX)^-1
    gsl_matrix* effectCol;       // k x 1  y
    gsl_matrix* effectRow;       // 1 x k  y'
    gsl_matrix* weightedQuad;    // 1 x 1  y'Wy
    gsl_matrix* beta;            // p x 1  b of the last fit
    gsl_matrix* designTW;        // p x k  X'W
    gsl_matrix* designTWX;       // p x p  X'WX
    gsl_matrix* rowWork;         // 1 x k
    gsl_matrix* traceWork1;      // p x k
    gsl_matrix* quadWork;        // k x p
    gsl_matrix* rowWorkP;        // 1 x p
    gsl_matrix* traceWork2;      // k x p
    gsl_matrix* traceWork3;      // p x p
    gsl_matrix* lu;              // p x p
    gsl_permutation* permutation;  // p
    gsl_matrix* remlWork;        // k x k
    gsl_matrix* remlP;           // k x k
    gsl_matrix* remlPP;          // k x k
    gsl_matrix* remlQuad;        // 1 x 1
    gsl_matrix* remlWorkKP;      // k x p
    gsl_matrix* remlRow1;        // 1 x k
    gsl_matrix* remlRow2;        // 1 x k
    gsl_matrix* contrastRow;     // 1 x p  c', set by the owner
    gsl_matrix* contrastCol;     // p x 1  c, set by the owner
    gsl_matrix* contrastValue;   // 1 x 1  c'b and c'(X'WX)^-1 c
    // Shape of the set, and room for the k values and k variances of one
    // voxel.
    int k;
    int p;
    float* valueScratch;
    // Non-zero: every fit with this set takes the dense k x k matrix form
    // instead of the fast form (the two agree; the dense form is kept as the
    // reference that tests and the benchmark compare against).
    int referenceForm;
};

// A new work set for k studies and p = 1 + the number of non-null, non-empty
// names among var1 ... var4; all matrices zeroed. `studies` is not used.
// Release it with kzm1_lm_free_temporal_matrices and then free().
temporal_lm_matrices* kzm1_lm_init_temporal_matrices(int k, int* studies, const char* var1,
                                                     const char* var2, const char* var3,
                                                     const char* var4);
// The same for k studies and p coefficients (1 to KZM1_LM_MAX_COEFFICIENTS).
temporal_lm_matrices* kzm1_lm_init_temporal_matrices_kp(int k, int p);
// Releases every matrix of the set and its scratch; returns 0.
int kzm1_lm_free_temporal_matrices(temporal_lm_matrices* T);

// The problem of a design for the per-voxel fit, or null when there is none:
// fewer studies than coefficients, or columns that are linearly dependent
// (collinear moderators). The design is the same at every voxel, so a
// command checks it once before its voxel loops.
const char* kzm1_lm_design_problem(gsl_matrix* X, int k);

// Between-study variance of the meta-regression of the k values y with
// sampling variances v on X: REML when accurate > 0, else DerSimonian-Laird.
// Stores the heterogeneity statistic Q and returns tau2.
float kzm1_lm_get_vart(float* Q, gsl_matrix* X, int k, float* y, float* v,
                       temporal_lm_matrices* T, int accurate, int maxIterations, float tolerance,
                       float learningScale);

// Results of the fit of one voxel: the heterogeneity statistic Q, tau2,
// the contrast estimate c'b with its variance c'(X'WX)^-1 c, and the p
// coefficients of the random-effects fit.
struct kzm1_lm_voxel_fit {
    float Q;
    float tau2;
    float estimate;
    float variance;
    float beta[KZM1_LM_MAX_COEFFICIENTS];
};
// The random-effects fit of the k values y with sampling variances v (plain
// arrays) with the work set's contrast. Returns 0.
int kzm1_lm_fit_voxel(gsl_matrix* X, int k, const float* y, const float* v,
                      temporal_lm_matrices* T, const HeterogeneityParams* het,
                      kzm1_lm_voxel_fit* out);

// One random-effects fit of the values *y[i] with variances *v[i]. Afterwards
// T->covariance and T->beta hold the random-effects fit, *Q the heterogeneity
// statistic and *tau2 the between-study variance. Returns 0. In the
// front-end build a study whose variance is exactly 0 prints "WARNING: VAR ==0
// for s <i>" and makes the fit not-a-number.
int kzm1_lm_mat(gsl_matrix* X, int k, float** y, float** v, float* Q, temporal_lm_matrices* T,
                HeterogeneityParams* het, float* tau2);
// The DerSimonian-Laird fit with new matrices: *cov (p x p) and *beta (p x 1)
// of the random-effects fit, owned by the caller; *Q the heterogeneity
// statistic. The last argument is not used. Returns 0. In the front-end build
// a study whose variance is exactly 0 prints "WARNING: VAR ==0 for s <i>" and
// makes *cov, *beta and *Q not-a-number.
int kzm1_lm_mat(gsl_matrix* X, gsl_matrix** cov, gsl_matrix** beta, int k, float** y, float** v,
                float* Q, float*);

#endif
