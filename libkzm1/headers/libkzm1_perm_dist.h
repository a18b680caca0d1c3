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
// the studies' own spatial smoothness and their heterogeneity.
// Linear-model mode of image studies only (Freedman-Lane): the studies'
// residuals of a nuisance-only model, fitted once per imputation, are
// reordered and added back to the fitted values; a study's data keep their
// own variance.
//
// Peak studies: a peak study's imputations are drawn around the model's fit,
// which all studies' data move, so in a permutation they are drawn again
// around the fit of the permuted studies. The fit of permuted studies is
// made from each study's log-likelihood of the mean, as the fit weighs it,
// taken as a quadratic (PermParams), as the maximum-likelihood fit makes it
// (leave-one-out folds, smoothing of the coefficient maps); so is its
// between-study variance (one Newton step of the fit's tau2 stage). Both are
// taken as changes from the same approximation made for the unpermuted
// studies, so that permutation 0 leaves every value as it is.
// Mean mode: each peak study's imputed value keeps its standardised place in
// a draw made again around the fit of the flipped studies.
// Linear-model mode with peak studies (design permutation, Smith): the peak
// data never move; the tested columns of the design, less their least-squares
// fit on the nuisance columns, are reordered among the studies, the model is
// fitted again on that design, and every peak study is imputed again by the
// imputation's own draw (its kernel choice, mixing weight and smoothing of
// its own random fields) around the permuted fit; then every imputation is
// meta-analysed on the permuted design. The studies' data and the fields
// stay with the studies, so the permuted statistics are exchangeable with
// the observed one under the null hypothesis, as a full analysis of each
// reordered design would be.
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
// Newton steps of the permuted fit of a moderator test with peak studies.
enum { KZM1_PERM_NEWTON_STEPS = 2 };
// Permutations of one batch on `threads` workers: enough maps for every
// thread's TFCE task, but no more than the test's perms permutations.
int kzm1_perm_batch_size(int threads, int perms);
// The workers that the null distributions start for `threads` threads: no
// more than the tasks of their busiest stage (the voxel blocks of one batch
// beside the TFCE of the batch before; in linear-model mode, mode 1, the
// nuisance-only fits of every imputation's blocks), at least 1.
int kzm1_perm_worker_count(int threads, int voxels, int perms, int imputations, int mode);

// Runs the test's null distributions: in linear-model mode the nuisance-only
// fits, then the permutations (permSigns or permOrders, drawn before) in
// params->threadCount workers. Fills the four arrays of metrics (nPerms
// values each; maxNegZ holds the largest -Z) and returns nPerms. Needs the
// imputations and their variances, neighbours6, the study sizes and
// coefficients, and with peak studies the imputation model.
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
// fit would find it from each study's quadratic (studyScore,
// studyInformation), leaving out one study per fold as the fit does
// (nLeaveOneOut folds: the study whose exclusion brings the mean closest to
// 0). removed: k bytes of scratch.
float kzm1_perm_flipped_mean(const PermParams* params, int s, const float* signs,
                             unsigned char* removed);
// The same at every support voxel of a grid map (0 elsewhere), smoothed as
// the fit smooths its coefficient maps (coefSmooth). grid and work: the
// grid's voxel count; removed: k bytes.
void kzm1_perm_flipped_mean_map(const PermParams* params, const float* signs, float* grid,
                                float* work, unsigned char* removed);
// Linear-model mode with peak studies. The fitted coefficients (the
// nCoefficients columns of modelDesign) at support voxel s when study j has
// the design row rows[j * nCoefficients ...]: the weighted least squares of
// the studies' quadratics on those rows, leaving out one study per fold as
// the fit does (the one whose exclusion brings the contrast of permHyp
// closest to 0; the earlier on a tie), all 0 where the design cannot be
// solved; then, with supportLower, KZM1_PERM_NEWTON_STEPS Newton steps on the
// censored likelihood of the studies kept (each step the weighted least
// squares of the quadratics taken at the fitted means of the step before).
// removed: k bytes of scratch.
void kzm1_perm_design_coefficients(const PermParams* params, int s, const float* rows,
                                   float* beta, unsigned char* removed);
// The same at every support voxel of nCoefficients grid maps (0 elsewhere),
// each smoothed as the fit smooths its coefficient maps. work: the grid's
// voxel count; removed: k bytes.
void kzm1_perm_design_coefficient_maps(const PermParams* params, const float* rows,
                                       float** grids, float* work, unsigned char* removed);
// The coefficients of support voxels s0 ... s1 - 1 into their voxels of the
// nCoefficients grid maps, the rest of the maps left as they are.
void kzm1_perm_design_coefficient_range(const PermParams* params, const float* rows, int s0, int s1,
                                        float* const* grids, unsigned char* removed);
// A grid map smoothed as the fit smooths its coefficient maps: work (the
// grid's voxel count) holding the smoothed map, or the map itself when the
// fit does not smooth.
const float* kzm1_perm_smoothed_as_the_fit(const PermParams* params, float* grid, float* work);
// The permuted design of an order (a new matrix): the model's centred design
// whose tested columns (hypothesis weight not 0) are replaced by their
// residuals of the least-squares fit on the other columns, study order[j]
// taking row j's; the identity order gives the design itself.
gsl_matrix* kzm1_perm_permuted_design(const PermParams* params, const int* order);
// The rows of a design as floats, row by row.
void kzm1_perm_design_rows(const gsl_matrix* X, float* rows);
// The imputation's draw of peak study j at compact voxel v (grid voxel grid)
// around the fitted mean mu with the between-study variance tau2, with the
// study's own fields and the kernels of PermParams: the imputCount values
// and variances into effect[i * stride] and variance[i * stride]. a: scratch
// of kzm1_grf_fieldStride(imputCount) floats.
void kzm1_perm_redraw_voxel(const PermParams* params, int j, int v, int grid, float mu, float tau2,
                            float* a, float* effect, float* variance, size_t stride);
// Every imputation of every study for an order in the straightforward form:
// effects[i][j] and variances[i][j] (compact maps) of study j in imputation
// i: an image study's as they are, a peak study's drawn again
// (kzm1_perm_redraw_voxel) around the permuted design's fit.
int kzm1_perm_redrawn_maps(const PermParams* params, const int* order, float*** effects,
                           float*** variances);
// The moments (mean and sd) of the imputation's draw of peak study j at
// compact voxel v around the fitted mean mu with the between-study variance
// tau2: a normal of mean mu and sd sqrt(k1 + tau2 + mu^2 k2) truncated to the
// study's bounds (kzm1_perm_truncated_moments).
void kzm1_perm_imputed_moments(const PermParams* params, int j, int v, float mu, float tau2,
                               float* mean, float* sd);
// The fit's tau2 stage at compact voxel v, for the studies' data taken at the
// means means[j] (per study) of the unpermuted studies: minus the change of
// the slope in tau2 of their log-likelihood per change of tau2 at the fit's
// tau2 (information), and the change of tau2 that one Newton step from the
// fit's tau2 makes (change; where the fit's tau2 is 0, its constrained
// maximum, only a positive slope moves it).
void kzm1_perm_tau2_base(const PermParams* params, int v, const float* means, float* change,
                         float* information);
// The between-study variance at compact voxel v that the fit would find for
// the studies' data taken at the means means[j] (a flipped study at minus the
// mean): the fit's tau2 moved by the change that the same Newton step makes
// for these means less baseChange, never below 0. The unpermuted means give
// the fit's tau2 itself.
float kzm1_perm_tau2_step(const PermParams* params, int v, const float* means, float baseChange,
                          float information);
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
// Freedman-Lane: the value and variance at a position that takes study i's
// data y and variance: the value moves by shift (the difference of the two
// positions' nuisance fits), and the variance k1 + k2 g^2 of study i
// follows the value.
void kzm1_perm_moved_value(const PermParams* params, int i, float y, float variance, float shift,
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
// variance of study order[j] following the value (kzm1_perm_moved_value).
// Into effects[j] and variances[j] (compact maps).
int kzm1_perm_freedman_lane(const PermParams* params, int imputation, const int* order,
                            float** effects, float** variances);
// The permuted study maps of one imputation and their meta-analysis
// (kzm1_lm_execute_meta) into estimate and variance (compact maps).
int kzm1_perm_permute_one_imputation(const PermParams* params, int p, int imputation,
                                     float* estimate, float* variance);
// The pooled Z map of permutation p (compact) by the functions above (with
// peak studies in linear-model mode kzm1_perm_redrawn_maps and the
// meta-analysis of every imputation on the permuted design).
void kzm1_perm_z_map_literal(PermParams* params, int p, float* z);
// Permutes the rows of the tested columns of a design: copies rawDesign into
// centredDesign, then gives every column c whose hypothesis weight is not 0
// the values of rawDesign's row order[i] in row i. Returns 0.
int kzm1_perm_permute_design_matrix(const PermParams* params, ImputParams* work, const int* order);
// Frees what kzm1_perm_regress_nuissanceonly_model allocated.
void kzm1_perm_free_nuisance_fits(PermParams* params);

#endif
