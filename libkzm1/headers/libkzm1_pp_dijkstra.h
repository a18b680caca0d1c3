// Anisotropic distances and bound maps of peak studies: the 13 distance volumes
// built from a correlation template, the spreading of path distances from a
// peak along the voxel grid, and the lower and upper bound maps of a study.
#ifndef LIBKZM1_PP_DIJKSTRA_H
#define LIBKZM1_PP_DIJKSTRA_H

#include <memory>
#include <vector>

#include "Q_nifti.h"
#include "Q_strings.h"

// Neighbour steps: the first 13 offsets of the 26-neighbourhood in
// lexicographic order of (dx, dy, dz); the other 13 are their negatives.
enum { KZM1_PP_STEPS = 13 };
extern const int KZM1_PP_OFFSETS[KZM1_PP_STEPS][3];

// Value of a voxel of the distance map that the spreading has not reached:
// the float whose four bytes are 0x7F.
extern const float KZM1_PP_UNREACHED;

// The millimetre steps of the 13 offsets: each component times trunc(|s|) of
// its axis (s the sform diagonal).
void kzm1_pp_step_offsets(const float* srow_diag_pixdim, int* dx, int* dy, int* dz);

// Loads the correlation template "<root>/share/cor_<template>.nii.gz" into
// volumes[0..12] (new arrays owned by the caller) and converts every
// correlation into a step length in mm (kzm1_pp_deform_volumes). Prints the
// install root and the template path, and one "." status line per volume.
// A template without exactly 13 volumes is fatal. `threads` worker threads
// convert the volumes.
void kzm1_pp_deform(char* s_template, float** volumes, float anisotropy, float fwhm,
                    float* srow_diag_pixdim, int threads = 1);
// The conversion in place of 13 loaded correlation volumes of length voxels:
// D = sqrt((1 - a) L^2 - a F^2 ln(r) / (4 ln 2)), 999 where r <= 1e-99. With
// ticks, one "." status line per volume, in volume order.
void kzm1_pp_deform_volumes(float** volumes, int length, float anisotropy, float fwhm,
                            const float* srow_diag_pixdim, bool ticks, int threads = 1);

// Work set of the spreading: the distance map of one peak (all unreached
// between peaks), the voxels it has reached, and the search queue: a binary
// heap of voxels ordered by their distance, with each voxel's heap position
// (-1 when it is not queued).
struct kzm1_pp_spread_work {
    std::vector<float> distances;
    std::vector<int> reached;
    std::vector<int> heap;
    std::vector<int> position;
};
// The 13 step lengths of every voxel side by side (step k of voxel i at
// 13 i + k), so that the spreading reads one voxel's steps from one place.
// It also keeps the work sets of the threads that spread peaks, reused from
// study to study (kzm1_pp_bounds is not called on one set from two threads).
struct kzm1_pp_steps {
    int length = 0;
    std::vector<float> d;
    mutable std::vector<std::unique_ptr<kzm1_pp_spread_work>> work_sets;
};
void kzm1_pp_steps_from_volumes(kzm1_pp_steps* steps, float* const* volumes, int length,
                                int threads = 1);

// A work set for a grid of `length` voxels.
void kzm1_pp_spread_init(kzm1_pp_spread_work* work, int length);
// Spreads from the voxel `index` with the starting distance `current`: every
// voxel of the inner grid (two voxels from each face) whose shortest path
// from it, as single-precision sums of the step lengths, is at most
// 1.5 * fwhm and below its present distance receives that length.
void kzm1_pp_spread(kzm1_pp_spread_work* work, const kzm1_pp_steps* steps, float fwhm, int index,
                    float current, const short* imgdim, const float* srow_diag_pixdim);
// Sets the reached voxels back to unreached and forgets them.
void kzm1_pp_spread_reset(kzm1_pp_spread_work* work);

// The spreading step on the caller's distance map (length voxels of the grid,
// unreached where not yet spread): from the millimetre point v with grid index
// `index` and the distance `current`. dx, dy, dz are the steps of
// kzm1_pp_step_offsets; the result is that of kzm1_pp_spread.
void kzm1_pp_map_dijkstra(float** volumes, float fwhm, float* distances, int* dx, int* dy, int* dz,
                          voxel v, int index, float current, short* imgdim,
                          float* srow_diag_pixdim, float* srow_col4_nifti0);

// Bound maps of one study of threshold effect size d from its peaks (mm
// points and effect values): lower and upper hold length voxels and are
// overwritten. Each peak's effect is spread with the Gaussian kernel of the
// fwhm along the path distances; far from every peak the bounds are -d, +d.
// Returns the number of peaks that lie outside the grid (no seed voxel in its
// inner part), which take no part. With workSet -1 the peaks are spread by
// worker threads (one per hardware thread); a caller that runs several
// studies at once passes each thread's own work set instead (made with
// kzm1_pp_steps_work_sets), and the peaks are spread one after the other.
int kzm1_pp_bounds(const kzm1_pp_steps* steps, float fwhm, float d, int nPeaks, const voxel* peaks,
                   const float* values, short* imgdim, float* srow_diag_pixdim,
                   float* srow_col4_nifti0, float* lower, float* upper, int workSet = -1);
// Makes sure that the steps hold at least `count` work sets (not while
// another thread spreads with them); each becomes ready in the thread that
// first uses it.
void kzm1_pp_steps_work_sets(const kzm1_pp_steps* steps, int count);

// Fills the study's maps "pp/<name>_lower" and "pp/<name>_upper" of the global
// map list with its bound maps and saves their t maps (0 outside the study
// mask) as "pp/t_<name>_lower.nii.gz" and "pp/t_<name>_upper.nii.gz". Returns
// the number of peaks outside the grid.
int kzm1_pp_map_bounds(float** volumes, float fwhm, char* name, int n1, int n2, float t,
                       int nPeaks, voxel* peaks, float* values, short* imgdim,
                       float* srow_diag_pixdim, float* srow_col4_nifti0);
// The same on step lengths already laid side by side (built once per run),
// with the work set of kzm1_pp_bounds.
int kzm1_pp_map_bounds(const kzm1_pp_steps* steps, float fwhm, char* name, int n1, int n2,
                       float t, int nPeaks, voxel* peaks, float* values, short* imgdim,
                       float* srow_diag_pixdim, float* srow_col4_nifti0, int workSet = -1);

#endif
