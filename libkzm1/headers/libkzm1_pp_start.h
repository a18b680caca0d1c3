// Preprocessing: every study of the study table becomes maps on the grid of
// the study mask (Hedges g and its variance for an image study, lower and
// upper bound maps for a peak study), listed in kzm_maps.txt, with a fresh
// model configuration and the report pp/pp.htm.
#ifndef LIBKZM1_PP_START_H
#define LIBKZM1_PP_START_H

#include <cstdio>

#include "Q_strings.h"

// The voxel sizes in mm that preprocessing makes maps of (the share folder
// holds masks, templates and atlases of each), from the finest.
const int KZM1_PP_VOXEL_SIZES[] = {2, 4, 6, 8};

// Runs the whole preprocessing and leaves the report without its footer
// (kzm1_pp_end completes it). template and mask are the share names without
// the voxel-size suffix ("_<voxelMM>mm" is appended to copies); anisotropy
// weighs the correlation template in the distances (0 isotropic); fwhm is the
// kernel width in mm. The first argument is not used. Everything is checked
// (the table, every study input, the share files) before the data folder is
// changed. Returns 0 when done; -1 when it stopped before changing anything
// (a FWHM that is not a positive number, an anisotropy that is negative or
// not a number, a study table without studies). Peaks that lie outside the
// grid are counted in one `w` line per study.
int kzm1_pp_start(int unused, char* s_template, float anisotropy, float fwhm, char* s_mask,
                  int voxelMM);

// Effect sizes of the threshold levels: for each level a random-effects
// meta-analysis of the mean positive and of the mean negative peak effect sizes
// of its studies (written into the report), then every sign-only peak of the
// store takes the value of its study's level (listed in the report's warnings).
// n2Row is -1 without an "n2" row; the peak store holds study i's peaks from
// slot KZM1_PP_MAX_PEAKS * i.
void kzm1_pp_metaanalyze_thresholds(FILE* report, int nLevels, char** levelNames, float* meanPos,
                                    float* meanNeg, int* levelOf, int n1Row, int n2Row,
                                    int studyRow, int* counts, voxel* voxels, float* values);

// The two report rows of a study (whole volume and study mask: the positions
// and atlas regions of the maximum and the minimum), setting the study's maps
// to 0 outside the study mask. Bound form: the upper map U, the lower map L
// and the threshold effect size d (extremes within -d and +d are not shown);
// image form (L null): the g map U (extremes of 0 are not shown).
void kzm1_pp_log(FILE* report, const char* name, float* U, float* L, float d, short* imgdim,
                 float* srow_diag_pixdim, float* srow_col4_nifti0);

#endif
