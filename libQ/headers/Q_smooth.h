// Statistic-to-p maps against permutation null distributions, and separable
// Gaussian smoothing of full-grid maps.
#ifndef Q_SMOOTH_H
#define Q_SMOOTH_H

#include "Q_nifti.h"

// Family-wise corrected "1-p" maps. v_vox_max holds the n_permut maxima of the
// permutation statistic, v_vox_min the minima with their sign changed, both
// ascending. Per voxel of statistic v (not 0): positive map = fraction of
// maxima below v when v > 0; negative map = minus the fraction of v_vox_min
// below -v when v < 0; 0 otherwise.

// Saves the positive map as "%s" and the negative one as "%s_neg" (intent 22).
void Q_t_or_z_to_p(int length, float* v_t_or_z, int n_permut, float* v_vox_max, float* v_vox_min,
                   nifti_1_header hdr, char* s_output_name);
// Saves the positive map alone as "%s".
void Q_t_or_z_to_p(int length, float* v_t_or_z, int n_permut, float* v_vox_max, nifti_1_header hdr,
                   char* s_output_name);
// Fills v_p and v_p_neg (length floats each) with the two maps.
void Q_t_or_z_to_p(int length, float* v_t_or_z, int n_permut, float* v_vox_max, float* v_vox_min,
                   float* v_p, float* v_p_neg);
// The positive map in memory; voxels whose statistic is 0 keep what v_p held.
void Q_t_or_z_to_p2(int length, float* v_t_or_z, int n_permut, float* v_vox_max, float* v_p);

// Separable Gaussian smoothing of a full grid map (x fastest) into v_smoothed:
// sigma in mm, voxel sizes the signed sform diagonal. The kernel is
// renormalised where the grid's edge cuts it, so a constant map stays constant.
// A sigma of 0 copies the map; a negative sigma ends the program.
void Q_smooth3d(float* v_raw, float* v_smoothed, float sigma, short* imgdim, float* srow_diag_pixdim);

#endif
