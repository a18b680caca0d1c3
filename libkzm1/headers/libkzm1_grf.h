// Imputation kernels: per grid voxel a family of precomputed kernel boxes (the
// extents around the voxel and a weight, the least dispersion the kernel can
// give there), read from the share folder's kernel files; Gaussian weights
// synthesised over a box; the choice of a voxel's kernel; and the value of a
// kernel-smoothed field of Bernoulli draws at a voxel.
//
// Kernel file "<install root>/share/kernels/KernelDimensionsAndWeights_cor_<template>...",
// little-endian: the FWHM as float32, then per grid voxel (x fastest) six
// unsigned extent bytes x-, x+, y-, y+, z-, z+ and the float32 weight.
//
// A synthetic kernel holds nx * ny * nz floats (nx = x- + x+ + 1, ...), index
// (z * ny + y) * nx + x, the centre at (x-, y-, z-); the values are
// non-negative and sum to 1 (or are all 0).
#ifndef LIBKZM1_GRF_H
#define LIBKZM1_GRF_H

#include <cstdint>
#include <vector>

// The loaded kernels, filled once per process by kzm1_grf_loadAvailableGrfs.
// Kernel k at voxel v: extents kzm1_grf_grfs[k][6 * v .. 6 * v + 5] (kept as
// the file's bytes) and weight kzm1_grf_weights[k][v].
extern int kzm1_grf_nGrfs;
extern float* kzm1_grf_fwhms;
extern unsigned char** kzm1_grf_grfs;
extern float** kzm1_grf_weights;

// Loads the kernel files of the template for a grid of nvoxels voxels, in
// ascending byte order of their names; a file that cannot be opened is passed
// over, one that is too short is reported and takes no number. Returns the
// number loaded; once kernels are loaded, returns their count at once.
int kzm1_grf_loadAvailableGrfs(int nvoxels, const char* corTemplate);
// Frees the loaded kernels; the next load reads them again.
void kzm1_grf_unload();
// What loading them would take, without loading: the number of kernel files
// of the template and the size in bytes of the largest. A loaded kernel
// holds KZM1_GRF_BYTES_PER_VOXEL bytes per grid voxel (its extents and its
// weight).
enum { KZM1_GRF_BYTES_PER_VOXEL = 6 + 4 };
int kzm1_grf_kernel_files(const char* corTemplate, long long* largestBytes);

// The first kernel whose positive weight at the voxel lies below `wanted`, or
// -1 (also for wanted <= 0); kernelWeight receives its weight (0 for none).
int kzm1_grf_selectKernelByWeights(int voxel, float wanted, float& kernelWeight, int verbose);

// A new synthetic kernel of kernel k at the voxel (the caller frees it); its
// six extents are written to `extents`. A kernel number that is not loaded
// ends the process with status -1.
float* kzm1_grf_getKernel(int voxel, int k, unsigned char* extents);

// A new synthetic kernel for a box and FWHM (the caller frees it).
float* kzm1_grf_genSynthKernel(unsigned char xm, unsigned char xp, unsigned char ym,
                               unsigned char yp, unsigned char zm, unsigned char zp, float fwhm);

// New array of the box's synthetic distances: per axis a parabola maps box
// position 0 to -F, the centre to 0 and the last position to F.
float* kzm1_grf_synthdistances(unsigned char xm, unsigned char xp, unsigned char ym,
                               unsigned char yp, unsigned char zm, unsigned char zp, float fwhm);

// New array of n normalised Gaussian weights of FWHM fwhm from n distances
// (0 beyond fwhm; all 0 when their sum is 0).
float* kzm1_grf_computeKernel(const float* distances, float fwhm, int n);

// Coefficients of y = a2 t^2 + a1 t + a0 through three points; a middle point
// that coincides with the last or with 0 is moved so that the result is finite.
struct kzm1_grf_parabola {
    float a2, a1, a0;
};
kzm1_grf_parabola kzm1_grf_resolveParabola(float x1, float y1, float x2, float y2, float x3,
                                           float y3);

// Mixing weight e of a kernel with centre weight c and sum of squares s for a
// wanted dispersion r: with independent Bernoulli(P) draws B,
// e * sum_b kernel_b B_b + (1 - e) B_voxel has variance r P (1 - P). NaN when
// the kernel cannot give so little dispersion. Unusual weights print the
// kernel diagnostics on standard output.
float kzm1_grf_mixingWeight(float c, float s, float r);
// The same without printing: *diagnostic receives what kzm1_grf_mixingWeight
// would report, which kzm1_grf_printMixingDiagnostic prints later.
enum {
    KZM1_GRF_MIX_OK = 0,
    KZM1_GRF_MIX_FLAT,      // q = 0: e taken as 1
    KZM1_GRF_MIX_NEGATIVE,  // e < 0 (more dispersion wanted than a draw has): e taken as 0
    KZM1_GRF_MIX_EDGE,      // e = 0 exactly or e >= 1
};
float kzm1_grf_mixingWeightQuiet(float c, float s, float r, int* diagnostic);
void kzm1_grf_printMixingDiagnostic(int diagnostic, float r, float s, float e);

// Smoothed Bernoulli value at the voxel: the kernel over its box (clipped at
// the grid's faces) counts the box voxels whose field value is at most the
// voxel's mean fraction, mixed with the voxel's own draw. 0 for a voxel of the
// two outermost layers of the grid. dim, voxelSize and origin describe the grid.
float kzm1_grf_applyKernel(int voxel, const float* kernel, const unsigned char* extents,
                           const float* meanFraction, const float* wanted, const float* field,
                           short* dim, float* voxelSize, float* origin);

// A synthetic kernel as the many-field form reads it: its weights that are
// not 0, in the box order of kzm1_grf_applyKernel (x outermost, z
// innermost), each with its offset in the grid from the box's centre voxel
// and its place in the box (x | y << 8 | z << 16). A weight of 0 adds
// nothing to a sum, so leaving it out changes no value.
struct kzm1_grf_taps {
    std::vector<float> weight;
    std::vector<int> offset;
    std::vector<uint32_t> place;
    unsigned char extents[6];
};
// The taps of a synthetic kernel with its extents on a grid of dimensions dim.
void kzm1_grf_kernelTaps(const float* kernel, const unsigned char* extents, const short* dim,
                         kzm1_grf_taps* taps);
// The number of taps of the synthetic kernel of a box and FWHM, without
// making its weights: the box positions within the FWHM of the centre.
int kzm1_grf_kernelTapCount(const unsigned char* extents, float fwhm);
// kzm1_grf_applyKernel for m fields at once over a kernel's taps, with the
// mixing weight e already computed (and the border test already passed):
// the field value of grid voxel x for imputation i is fields[slot[x] *
// stride + i], and every voxel of the clipped box must have a slot. stride
// is a multiple of 8, at least m; the values m ... stride - 1 of a slot are
// read but unused. Writes the m values to out; the result equals m calls of
// kzm1_grf_applyKernel bit for bit. Uses AVX2 where Q_vectorLevel
// (Q_distributions.h) allows it.
void kzm1_grf_applyKernelTaps(int voxel, const kzm1_grf_taps& taps, float P, float e, const float* fields,
                              const int* slot, int m, int stride, const short* dim, float* out);
// The stride of kzm1_grf_applyKernelTaps for m fields: m rounded up to 8.
inline int kzm1_grf_fieldStride(int m) { return (m + 7) / 8 * 8; }

// True when the voxel lies in the two outermost layers of the grid, where
// the smoothed value is 0.
bool kzm1_grf_isBorderVoxel(int voxel, short* dim, float* voxelSize, float* origin);

#endif
