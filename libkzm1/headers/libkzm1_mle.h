// Maximum-likelihood fit of a model's meta-regression at every voxel: image
// studies contribute a known effect and variance, peak studies only the
// interval between their lower and upper bound maps (a censored likelihood).
// Leave-one-out folds drop, voxel by voxel, the study whose exclusion brings
// the hypothesis contrast closest to zero; a second per-voxel fit estimates
// the between-study variance tau2.
#ifndef LIBKZM1_MLE_H
#define LIBKZM1_MLE_H

#include <gsl/gsl_matrix.h>

#include <ctime>

// What the driver fills and the voxel fits read. Per-study arrays are indexed
// by the study's position among the included studies; a map that a study
// does not have is NULL (bounds of an image study, effect of a peak study).
struct Mle_set {
    int ncoef;            // 1 plus the number of moderators
    int nvoxels;          // voxels of the whole grid
    int nslots;           // studies taking part in each voxel's fit
    unsigned char* isImage;
    float* k1;            // Var(g) = k1 + k2 g^2 (k1 with the variance reduction)
    float* k2;
    float** coef;         // output: ncoef full-grid maps, intercept first
    float** upper;
    float** lower;
    float** effect;
    float** variance;
    int** slotStudy;      // slotStudy[s][v]: the study that fills slot s at voxel v
    float hyp[5];         // hypothesis weights of the intercept and var1 ... var4
    gsl_matrix* X;        // design rows of the included studies
};

// Voxel record of the coefficient likelihoods (one per worker, refilled per voxel).
struct MleVoxelData {
    unsigned char* exact;  // 1 exact study, 0 censored
    int n;                 // slots
    float* y;              // effect of an exact slot
    float* var;            // its variance
    float* lo;             // bounds of a censored slot and the standard
    float* sdLo;           //   deviations that the variance formula gives there
    float* hi;
    float* sdHi;
    gsl_matrix* slotDesign;  // n x ncoef design rows of the slots' studies
    gsl_matrix* coefVec;     // ncoef x 1: the coefficients being evaluated
    gsl_matrix* fitted;      // n x 1: slotDesign * coefVec
};

// Record of the tau2 likelihood at one voxel, all included studies.
struct MleTau2Data {
    unsigned char* exact;
    int n;
    float* r2;   // (y - mu)^2 of an exact study
    float* var;  // its variance
    float* rLo;  // lower bound - mu
    float* vLo;  // k1 + k2 lower^2
    float* rHi;  // upper bound - mu
    float* vHi;  // k1 + k2 upper^2
};

// Peak bounds closer than this count as one exact effect.
#define KZM1_MLE_EXACT_WIDTH 1e-6
// Brent tolerance of the coefficient and tau2 searches (bits 0x38FFFFFE).
#define KZM1_MLE_BRENT_TOL 0.00012207030f
// Upper end of the tau2 search.
#define KZM1_MLE_TAU2_MAX 999.0f

// Negative log-likelihoods: of a common mean mu and of a coefficient vector
// (MleVoxelData), and of tau2 with fixed means (MleTau2Data; +inf below 0).
float mll_d_coef1(float mu, void* data);
float mll_d_coefn(int n, float* beta, void* data);
float mll_d_tau2(float tau2, void* data);

// Fits voxels first ... last (inclusive; (0, 0) is the whole grid) with the
// slots of set->slotStudy and writes set->coef for them. Returns 0.
int kzm1_mle_run_set(Mle_set* set, int first, int last);
// Fits voxels 0 ... nVoxels - 1 with nThreads workers over contiguous ranges
// (never more workers than voxels) and returns when all have finished.
int kzm1_mle_run_threads(Mle_set* set, int nThreads, int nVoxels);

// Leave-one-out folds for n included studies: 1 up to 17, 2 up to 40, else 3
// (inline: the permutation test of the front-end build needs it without the
// fit).
inline int kzm1_mle_nLoo(int n) { return n <= 17 ? 1 : n <= 40 ? 2 : 3; }
// Keeps per voxel the smallest |hyp . coef| so far (mins), its coefficients
// (best) and its slot (chosen); NaN never replaces, ties keep the earlier.
int kzm1_mle_mark_mins(int ncoef, float* hyp, float* mins, int nvoxels, float** best,
                       float** coef, int slot, int* chosen);
// out (nslots - 1 slot maps) = sets without slot drop[v] at each voxel v.
int kzm1_mle_discard_studies_inds(int nslots, int nvoxels, int** sets, int* drop, int** out);
// Writes "%s/mi/mle_report.txt"; -1 when it cannot be written (the cause in
// Q_last_output_failure of Q_outputs.h).
int kzm1_mle_write_report_file(char* folder, float coefSmooth, float tau2Smooth, float tau2Scale,
                               int voxelMM, char* corTemplate, int voxelsMask, int nLoo,
                               int seconds);

// Coefficient stage with nLoo folds over the set->nslots included studies
// (slot s holds study s at the start; set->slotStudy is the stage's own and
// NULL afterwards). The folds form fits every grid voxel once per candidate
// study with `kzm1_mle_run_threads`, keeping full-grid slot maps (the direct form);
// the voxel form lets each of nThreads workers run every fold of its own
// blocks of voxels, which gives the same coefficients with far less
// synchronisation. Both leave the final coefficients in set->coef and report
// progress from the calling thread.
void kzm1_mle_coef_stage_folds(Mle_set* set, int nLoo, int nThreads);
void kzm1_mle_coef_stage(Mle_set* set, int nLoo, int nThreads);

// Tau2 at every voxel from the coefficient maps in set->coef, all included
// studies taking part: lower[i]/upper[i] of a peak study, effect[i]/variance[i]
// of an image study. Writes nvoxels values (times scale) into tau2.
void kzm1_mle_tau2_stage(const Mle_set* set, float scale, int nThreads, float* tau2);

// The fit of a model in the current data folder: the coefficient and tau2
// maps "analysis_<model>/mi/coeff.nii.gz" and "tau2.nii.gz", the report
// "mle_report.txt" and the model's entry of the configuration. Moderator and
// filter names are "" when not given; a null hypothesis weight is 0. Returns
// 0 after "dMLE"; -1 when it stopped (a configuration that cannot be loaded,
// too few studies, a report or configuration that cannot be written), so a
// combined command does not go on with stale files.
int kzm1_mle(char* model, const char* var1, const char* var2, const char* var3,
              const char* var4, const char* hyp0, const char* hyp1, const char* hyp2,
              const char* hyp3, const char* hyp4, const char* filter);

// Progress of the current stage (main thread only).
extern time_t mle_start;
extern long long mle_iters;
extern long long mle_totalIters;
extern int mle_lastPercentage;

#endif
