// Voxel loops of the per-voxel random-effects meta-regression: they fit every
// voxel of the study mask (libkzm1_lm_fit.h) and write the linear-model
// result maps of the global map list: the contrast estimate (the prefix
// alone), "_var", "_z", "_QH", "_z_QH", "_I2", "_tau2" and "_beta0" to
// "_beta4".
#ifndef LIBKZM1_LM_EXECUTE_H
#define LIBKZM1_LM_EXECUTE_H

#include "libkzm1_lm_fit.h"

#include <gsl/gsl_matrix.h>

#include <mutex>

// Guards the global map list while linear-model loops of several threads add
// their result maps (the permutation workers pass it to the loops).
extern std::mutex lm_maps_mutex;

// Voxel loops over the study mask. Study i's maps are ymaps[studies[i]] and
// vmaps[studies[i]] when both arrays are given, else the analysis state's
// per-study pointers. voxelsMask non-zero: compact maps of voxelsMask values;
// zero: full-grid maps. The loops return 0.
//
// Writes the maps prefix, "_var", "_z", "_QH", "_z_QH" and "_I2" to the
// global map list (the mutex, when given, is held while the maps are added).
int kzm1_lm_execute(const char* prefix, gsl_matrix* X, int k, int* studies, const char* var1,
                    const char* var2, const char* var3, const char* var4, int,
                    temporal_lm_matrices* T, float** ymaps, float** vmaps, std::mutex* mutex,
                    HeterogeneityParams* het, int voxelsMask);
// The same, and also "_tau2" and one "_beta<j>" map per coefficient.
int kzm1_lm_execute_save_betas(const char* prefix, gsl_matrix* X, int k, int* studies,
                               const char* var1, const char* var2, const char* var3,
                               const char* var4, int, temporal_lm_matrices* T, float** ymaps,
                               float** vmaps, std::mutex* mutex, HeterogeneityParams* het,
                               int voxelsMask);
// Only the estimate c'b and its variance, into the caller's arrays (one value
// per processed voxel, in loop order). Study i's maps are ymaps[i] and
// vmaps[i] when both are given. Takes no lock and touches no global list.
int kzm1_lm_execute_meta(const char* prefix, gsl_matrix* X, int k, int* studies,
                         const char* var1, const char* var2, const char* var3, const char* var4,
                         float* estimate, float* variance, int, temporal_lm_matrices* T,
                         float** ymaps, float** vmaps, std::mutex* mutex,
                         HeterogeneityParams* het, int voxelsMask);

// Where a voxel loop writes its result maps; null members are not written
// (estimate and variance are always written).
struct kzm1_lm_outputs {
    float* estimate;  // c'b
    float* variance;  // c'(X'WX)^-1 c
    float* z;         // estimate / sqrt(variance)
    float* Q;         // heterogeneity statistic ("_QH")
    float* zQ;        // Q as z above the chi-square median ("_z_QH")
    float* I2;        // "_I2"
    float* tau2;      // "_tau2"
    float* beta[5];   // coefficients by position ("_beta0" ...)
};
// The voxel loop over the grid voxels firstVoxel ... endVoxel - 1, into the
// caller's arrays. Inputs ymaps[i] and vmaps[i] (k studies) and outputs are
// indexed from 0 at the range's first position: one position per study-mask
// voxel of the range when voxelsMask is non-zero, one per grid voxel when it
// is zero (voxels outside the mask are then skipped and keep what the outputs
// held). Takes no lock and touches no global list, so threads can run it on
// disjoint ranges or outputs, each with its own work set. Returns 0.
int kzm1_lm_execute_range(gsl_matrix* X, int k, float* const* ymaps, float* const* vmaps,
                          temporal_lm_matrices* T, const HeterogeneityParams* het, int voxelsMask,
                          int firstVoxel, int endVoxel, const kzm1_lm_outputs* out);

// The design of a model over its k included studies (kzm1_mat_x: a column
// of ones, then var1 ... var4), or null when no fit is possible at any voxel:
// fewer studies than coefficients, a moderator with one value in all
// included studies, or collinear moderators. For null it prints the warning
// line "Model '<model>' cannot be fitted: <problem>"; the caller then stops
// its command. The caller frees the design.
gsl_matrix* kzm1_lm_design(const char* model, int k, const int* studies, const char* var1,
                           const char* var2, const char* var3, const char* var4);

// The data of the global map named prefix + suffix, or null.
float* kzm1_lm_get_map(const char* prefix, const char* suffix);
// When the global map prefix + suffix exists, writes it: the first voxelsMask
// values as "<name>.kzmimage.bin" when voxelsMask is non-zero, else
// "<name>.nii.gz" on the grid of the study mask (intent 1001). Returns 0, or
// -1 when there is no such map.
int kzm1_lm_save_map_if_required(const char* prefix, const char* suffix, int voxelsMask);
// Writes the map data as prefix + suffix in the same way (voxelsMask values,
// or the full grid when it is zero); a file that cannot be written is fatal.
void kzm1_lm_save_map(float* data, const char* prefix, const char* suffix, int voxelsMask);

#endif
