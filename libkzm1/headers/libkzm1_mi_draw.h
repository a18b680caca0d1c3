// The draw of a peak study's imputed values at a voxel, as the multiple
// imputation makes it and as the permutation test makes it again around a
// permuted fit: the fitted model (mean, tau2 and the study's variance
// formula) gives a normal truncated to the study's bounds, turned into a
// mean fraction P and a wanted dispersion r; the voxel's kernel, chosen by r,
// smooths a field of uniform draws (one per imputation) into a value in
// [0, 1] with that mean and dispersion, which places the imputed effect
// between the bounds.
//
// Random fields: per grid voxel, per imputation, one uniform draw of the
// minimal standard generator, in that order; each peak study draws a whole
// grid's fields, the first from state 1, so that the fields of any study can
// be made again from its place among the peak studies.
#ifndef LIBKZM1_MI_DRAW_H
#define LIBKZM1_MI_DRAW_H

#include <gsl/gsl_matrix.h>

#include "libkzm1_grf.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// A peak study's bounds closer than this give the midpoint without a draw.
constexpr double KZM1_MI_MIDPOINT_GAP = 0.02;

struct nifti_1_header;

// The grid of the analysis as the kernels take it: dimensions, voxel sizes
// and origin (the diagonal and last column of the header's srow).
struct kzm1_mi_grid {
    short dim[3];
    float size[3], origin[3];
};
kzm1_mi_grid kzm1_mi_grid_of(const nifti_1_header* hdr);

// A synthetic kernel, shared by all voxels whose kernel has the same number
// and extents: its weights as taps on the grid, extents, centre weight and
// sum of squares.
struct kzm1_mi_kernel {
    kzm1_grf_taps taps;
    unsigned char extents[6];
    float centre, squares;
};
// The synthetic kernels met so far, by kernel number and extents.
struct kzm1_mi_kernels {
    std::vector<kzm1_mi_kernel> list;
    std::unordered_map<uint64_t, int> byKey;
};
// The index in cache->list of kernel k at grid voxel v of a grid of
// dimensions dim, made on first use.
int kzm1_mi_cached_kernel(kzm1_mi_kernels* cache, int v, int k, const short* dim);

// How a voxel's values are made.
enum { KZM1_MI_MIDPOINT, KZM1_MI_BORDER, KZM1_MI_SMOOTH };
// kzm1_mi_choose_kernel's answer when there is nothing to draw.
enum { KZM1_MI_NO_DRAW = -2 };

// The fitted mean of design row p (of the design X as kzm1_mat_x makes it)
// at grid voxel v from the fit's coefficient grid maps, summed in float.
float kzm1_mi_fitted_mean(const gsl_matrix* X, int p, float* const* coef, int v);

// The truncated normal of a peak study at grid voxel v (bounds L and U,
// fitted mean mu, tau2, variance k1 + tau2 + k2 mu^2) as P and r, and the
// kernel number that r chooses (-1 none; *kernelWeight its weight, 0 for
// none). KZM1_MI_NO_DRAW, with P and r untouched, when the bounds are closer
// than KZM1_MI_MIDPOINT_GAP or hold almost no mass of the normal.
int kzm1_mi_choose_kernel(int v, float L, float U, float mu, float tau2, float k1, float k2,
                          float* P, float* r, float* kernelWeight);

// How the values of a voxel with the chosen kernel (null for none) are made:
// KZM1_MI_MIDPOINT without a kernel, KZM1_MI_BORDER in the grid's outer
// layers, else KZM1_MI_SMOOTH with the mixing weight *mix for the
// dispersion r (*diagnostic as kzm1_grf_mixingWeightQuiet gives it), or
// KZM1_MI_MIDPOINT when that weight is NaN.
int kzm1_mi_smoothing(const kzm1_mi_kernel* kernel, bool border, float r, float* mix,
                      int* diagnostic);

// The m imputed effects and variances (k1 + k2 G^2) of a voxel made as mode
// says, from the smoothed values a of KZM1_MI_SMOOTH (read only then):
// effect[i * stride] and variance[i * stride] for imputation i.
void kzm1_mi_values(int mode, float L, float U, float k1, float k2, const float* a, int m,
                    float* effect, float* variance, size_t stride);

// The generator's state before the fields of the peak study that `before`
// peak studies precede, for m imputations on a grid of `length` voxels.
uint32_t kzm1_mi_fields_state(int before, int m, int length);
// The fields of one study from `state`: for every grid voxel x with
// slot[x] >= 0, imputation i at fields[slot[x] * stride + i] (stride of
// kzm1_grf_fieldStride, the values beyond m 0); the draws of the other
// voxels are jumped over. Threads take contiguous voxel ranges. Returns the
// state after the whole grid.
uint32_t kzm1_mi_draw_fields(uint32_t state, int length, const int* slot, int m, int threads,
                             float* fields);
// Gives the grid voxels that the boxes of `count` voxels read (grid indexes
// voxels[t], box extents extents[6 t ... 6 t + 5], clipped at the grid's
// faces) consecutive slots in voxel order, -1 to the rest (slot: the grid's
// voxel count). Returns the number of slots.
int kzm1_mi_field_slots(const short dim[3], int count, const int* voxels,
                        const unsigned char* extents, int* slot);

#endif
