// Null distributions of the permutation test. For every permutation the
// model's analysis runs again on permuted data (every imputation
// meta-analysed, the imputations pooled by Rubin's rules into a Z map) and
// four maxima are kept: of Z, of -Z, and of the TFCE of Z and of -Z.
//
// Mean mode: under the null hypothesis of no mean effect a study's effect
// is as likely negative as positive, so a permutation gives every study's
// effect maps a sign (the same in every imputation; for a two-sample study
// this exchanges its groups) and the variances stay as they are. The
// studies' maps are fitted again per permutation, so the permuted maps keep
// the studies' own spatial smoothness and their heterogeneity. A peak
// study's imputations are drawn around the model's fitted mean, which all
// studies' data move: in a permutation the fitted mean is that of the flipped
// studies (each study's log-likelihood of the mean taken as a quadratic
// around 0, with the fit's leave-one-out folds and smoothing), so is its
// between-study variance (one Newton step of the fit's tau2 stage), and each
// peak study's imputed value keeps its standardised place in a draw made
// again around that mean. Linear-model mode (Freedman-Lane): the studies'
// residuals of a nuisance-only model, fitted once per imputation, are
// reordered and added back to the fitted values.
//
// All permutations are drawn first, in the calling thread. Worker threads
// then take batches of permutations: blocks of voxels, each with every
// imputation of every permutation of the batch (the imputations are read
// once per batch), and the TFCE of the batch's Z and -Z maps,
// one task per map, overlapping the blocks of the next batch. A
// permutation's arithmetic does not depend on the block, the batch or the
// thread that computes it, so any thread count gives identical maxima.
//
// Compact maps hold one value per study-mask voxel (nMaskVoxels values).
#ifndef LIBKZM1_PERM_DIST_H
#define LIBKZM1_PERM_DIST_H

#include "libkzm1_perm.h"

// Voxels of one block of the batched form: small enough that a block's
// partial results stay in the core's cache.
enum { KZM1_PERM_VOXEL_BLOCK = 128 };
// Permutations of one batch on `threads` workers: enough maps for every
// thread's TFCE task.
int kzm1_perm_batch_size(int threads);

// Runs the test's null distributions: in linear-model mode the nuisance-only
// fits, then the drawing of every permutation (unless the caller drew them
// already), then the permutations in params->threadCount workers. Fills the
// four arrays of metrics (nPerms values each; maxNegZ holds the largest -Z)
// and returns nPerms. Needs the imputations and their variances,
// neighbours6, and in linear-model mode the study sizes and coefficients.
int kzm1_perm_get_Z_dist(PermParams* params, ZMetrics* metrics);

// The prepared computation of permuted Z maps (nuisance fits, per-study
// factors, the workers' work sets).
struct PermDist;
PermDist* kzm1_perm_dist_prepare(PermParams* params);
// The compact pooled Z maps of permutations first ... first + count - 1,
// whose vectors must be drawn, into z[0 .. count-1] (nMaskVoxels each).
void kzm1_perm_dist_z_maps(PermDist* dist, int first, int count, float** z);
void kzm1_perm_dist_free(PermDist* dist);

// Rubin's rules at one voxel from the m estimates e and variances w:
// Z = mean / sqrt(W + (1 + 1/m) B), B = 0 for a single imputation.
float kzm1_perm_pooled_z(int m, const float* e, const float* w);

// ---------------------------------------------------------------------------
// The straightforward form, kept as the reference that the batched form is
// tested against: whole maps per study, imputation and permutation.

// Mean mode with peak studies. The fitted mean at support voxel s of the
// included studies with the given signs (+1 or -1), as the maximum-likelihood
// fit would find it from each study's log-likelihood of the mean taken as a
// quadratic around 0 (studyScore, studyInformation), leaving out one study per
// fold as the fit does (nLeaveOneOut folds). removed: k bytes of scratch.
float kzm1_perm_flipped_mean(const PermParams* params, int s, const float* signs,
                             unsigned char* removed);
// The same at every support voxel of a grid map (0 elsewhere), smoothed as
// the fit smooths its coefficient maps (coefSmooth). grid and work: the
// grid's voxel count; removed: k bytes.
void kzm1_perm_flipped_mean_map(const PermParams* params, const float* signs, float* grid,
                                float* work, unsigned char* removed);
// The moments (mean and sd) of the imputation's draw of peak study j at
// compact voxel v around the fitted mean mu with the between-study variance
// tau2: a normal of mean mu and sd sqrt(k1 + tau2 + mu^2 k2) truncated to the
// study's bounds (kzm1_perm_truncated_moments).
void kzm1_perm_imputed_moments(const PermParams* params, int j, int v, float mu, float tau2,
                               float* mean, float* sd);
// The fit's tau2 stage at compact voxel v, for the unflipped studies and
// their fitted mean baseMean: the slope in tau2 of their log-likelihood at
// the fit's tau2, and minus the change of that slope per change of tau2.
void kzm1_perm_tau2_base(const PermParams* params, int v, float baseMean, float* slope,
                         float* information);
// The between-study variance at compact voxel v that the fit would find for
// the flipped studies and their fitted mean: one Newton step from the fit's
// tau2 with the change of the slope (each study's log-likelihood taken at
// its sign times the mean); never below 0.
float kzm1_perm_flipped_tau2(const PermParams* params, int v, const float* signs, float mean,
                             float baseSlope, float information);
// Study j's permuted value and variance for its sign. An image study's value
// takes the sign and its variance stays. A peak study's imputed value y was
// drawn around the fitted mean of the unflipped studies, with the moments
// baseMean and baseSd; it keeps its standardised place in the draw (its
// distance from the mean where the draw had no spread), which is made again
// with the moments drawMean and drawSd around the fitted mean of the flipped
// studies times the sign (a flipped study's bounds are mirrored), and takes
// the sign; its variance k1 + k2 g^2 follows the value. With every
// sign +1 the value is y; with every sign -1 it is -y.
void kzm1_perm_flipped_value(const PermParams* params, int j, float sign, float y, float variance,
                             float baseMean, float baseSd, float drawMean, float drawSd,
                             float* yOut, float* varianceOut);
// Mean mode: the permuted effects and variances of every study of one
// imputation for the signs (kzm1_perm_flipped_value with peak studies, else
// the effects times the signs and the variances as they are) into effects[j]
// and variances[j] (compact maps).
int kzm1_perm_sign_flip(const PermParams* params, int imputation, const int* signs,
                        float** effects, float** variances);
// Linear-model mode: the nuisance-only fit of one imputation at every voxel by
// dense products (tau2, W, A = (Xn'WXn)^-1 Xn'W, fitted = Xn A y) into
// nuisanceFits[imputation][voxel][study] (allocated here).
int kzm1_perm_regress_nuissanceonly_model(PermParams* params, int imputation);
// Freedman-Lane: y*_j = r_order[j] + fit_j with r = y - fit, and the
// variance y*^2 k2 + k1, into effects[j] and variances[j] (compact maps).
int kzm1_perm_freedman_lane(const PermParams* params, int imputation, const int* order,
                            float** effects, float** variances);
// The permuted study maps of one imputation and their meta-analysis
// (kzm1_lm_execute_meta) into estimate and variance (compact maps).
int kzm1_perm_permute_one_imputation(const PermParams* params, int p, int imputation,
                                     float* estimate, float* variance);
// The pooled Z map of permutation p (compact) by the functions above.
void kzm1_perm_z_map_literal(PermParams* params, int p, float* z);
// Permutes the rows of the tested columns of a design: copies rawDesign into
// centredDesign, then gives every column c whose hypothesis weight is not 0
// the values of rawDesign's row order[i] in row i. Returns 0.
int kzm1_perm_permute_design_matrix(const PermParams* params, ImputParams* work, const int* order);
// Frees what kzm1_perm_regress_nuissanceonly_model allocated.
void kzm1_perm_free_nuisance_fits(PermParams* params);

#endif
