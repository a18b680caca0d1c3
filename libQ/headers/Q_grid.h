// Voxel grid and coordinate spaces: millimetre points and linear voxel indices
// on a grid, the border test for neighbour look-ups, and the transforms that
// bring Talairach and package-specific MNI peaks into the common MNI space.
//
// A grid is described by three arrays: imgdim (dim[1..3]), srow_diag_pixdim
// (the sform diagonal: signed voxel sizes in mm) and srow_col4_nifti0 (the
// sform translation: the mm coordinate of voxel 0, 0, 0). Linear index
// i + dim0 * (j + dim1 * k), x fastest.
#ifndef Q_GRID_H
#define Q_GRID_H

#include <gsl/gsl_matrix.h>

#include "Q_strings.h"

// The six coordinate-space matrices (4 x 4, homogeneous columns), built before
// main runs and read-only afterwards.
extern gsl_matrix* Qm_brett2mni_sup;
extern gsl_matrix* Qm_brett2mni_inf;
extern gsl_matrix* Qm_fslMni2otherMni;
extern gsl_matrix* Qm_spmMni2otherMni;
extern gsl_matrix* Qm_otherTal2otherMni;
extern gsl_matrix* Qm_otherMni2otherTal;

// Linear index of the millimetre point v; with check_limits, -1 unless the
// voxel lies at least 2 voxels inside every face of the grid.
int Q_index_from_voxel(voxel v, short* imgdim, float* srow_diag_pixdim, float* srow_col4_nifti0,
                       char check_limits);
// Millimetre coordinate of a linear index.
voxel Q_voxel_from_index(int index, short* imgdim, float* srow_diag_pixdim, float* srow_col4_nifti0);
// The same on the fixed MNI grid of 91 x 109 x 91 voxels of 2 mm (the index
// form with the 2-voxel border test).
int Q_index_from_voxel(voxel v);
voxel Q_voxel_from_index(int index);

// Squared Euclidean distance in mm^2.
float Q_voxel_distance2(voxel p_v1, voxel p_v2);
// Rows 0, 1 and 2 of column 0, rounded half away from zero; values beyond the
// 16-bit range saturate at its ends.
void Q_voxel_from_matrix(voxel* p_v, gsl_matrix* m_x);

// Space conversions of a point, in place.
void Q_brett2mni(voxel* p_v);
void Q_fslMni2otherMni(voxel* p_v);
void Q_spmMni2otherMni(voxel* p_v);
void Q_otherTal2otherMni(voxel* p_v);

// Index of the mask voxel (value not 0) nearest to v; 0 for an empty mask.
int Q_nearest_region(voxel v, int length, float* v_studymask, short* imgdim, float* srow_diag_pixdim,
                     float* srow_col4_nifti0);
// Single-linkage groups of points at 8 mm: vpv_cl[g] receives a new int array
// (member count, then the sorted member positions); returns the group count.
// vpv_cl must hold `voxels` entries.
int Q_cluster_sorted_voxels(int** vpv_cl, int voxels, voxel* v_voxel);
// The preceding neighbours (i-1, j-1, k-1 on the MNI grids) of a voxel that
// pass the border test and lie in the mask, with their codes 4, 10 and 12 in
// the 3 x 3 x 3 block; returns their number.
int Q_get3PrevNeighbors(int indCenter, float* studyMask, int* indsVoxels, int* indsNeighbors,
                        short* imgdim, float* srow_diag_pixdim, float* srow_col4_nifti0);

#endif
