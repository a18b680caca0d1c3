// Study inputs of preprocessing: the peak files of peak studies (reported
// peaks with their t values or signs, in one of nine coordinate spaces) and
// the t maps of image studies.
#ifndef LIBKZM1_PP_INPUTS_H
#define LIBKZM1_PP_INPUTS_H

#include "Q_nifti.h"
#include "Q_strings.h"

#include <string>
#include <vector>

// Peaks one study may hold: its block of the peak store.
enum { KZM1_PP_MAX_PEAKS = 500000 };
// Values of sign-only peaks until their level's effect size replaces them.
extern const float KZM1_PP_SIGN_POSITIVE;
extern const float KZM1_PP_SIGN_NEGATIVE;

// Kinds of study input, tried in this order: the image, the nine peak-file
// spaces, the no-peaks file.
enum { KZM1_PP_INPUT_NONE = -1, KZM1_PP_INPUT_IMAGE = 0, KZM1_PP_INPUT_NO_PEAKS = 10 };
// The kind of the first input file of the study present in the current folder
// (KZM1_PP_INPUT_NONE when there is none); for a peak file *p_space receives
// its space word ("spm_mni", ...).
int kzm1_pp_study_input(const char* name, const char** p_space);
// The file-name suffix of an input kind (".nii.gz", ".spm_mni.txt", ...).
const char* kzm1_pp_input_suffix(int input);

// Reads every study of the study table in column order into the peak store
// (study i from slot KZM1_PP_MAX_PEAKS * i), printing one "." status line per
// study. Image studies get count and means 0. n2Row is -1 without an "n2"
// row. Returns the number of studies. A study without input is fatal.
int kzm1_pp_read_peaks_from_all(int* counts, voxel* voxels, float* values, float* meanPos,
                                float* meanNeg, int n1Row, int n2Row, int studyRow);

// Reads the peak file "<name>.<space>.txt": one peak a line as x, y, z (mm)
// and a t value or a sign word (P..., N...), the fields separated as the
// study table's (Q_table_fields, the first peak line deciding); peaks become effect sizes in the
// template's MNI space. A coordinate or t value that is no finite number (a
// t of 0 neither) ends the run with a message naming the file and line. Sets the count and the mean effect size of the
// positive and of the negative peaks with t values (0 when none).
void kzm1_pp_read_peaks_from_one(char* name, const char* space, int n1, int n2, float* meanPos,
                                 float* meanNeg, int* count, voxel* voxels, float* values);

// Variance coefficients of the Hedges g of an image study with variance
// factor f: Var(g) = k1 + k2 g^2. Returns the degrees of freedom.
int kzm1_pp_image_coefficients(int n1, int n2, float factor, float* k1, float* k2);

// The variance factor of an image study: the first line of
// "<name>.var_reduction.txt" read whole as a number, 1 when that file is
// absent. A line that is no finite positive number is fatal ("File
// '<name>.var_reduction.txt', line 1: '<text>' is not a positive variance
// factor"). The float form is the factor as the study maps use it.
double kzm1_var_reduction(const char* name);
float kzm1_pp_var_factor(const char* name);

// Reads the header of a NIfTI file (gzip or plain) without its data, in host
// byte order (dimensions, intent and sform codes); false when it cannot be read.
bool kzm1_pp_peek_nifti(const char* path, nifti_1_header* p_hdr);
// Checks that "<name>.nii.gz" is a single-volume t map whose degrees of
// freedom (first intent parameter) are not negative; fatal otherwise. Returns
// whether its sform is in MNI or Talairach space, the spaces that the
// resampling knows.
bool kzm1_pp_check_image(const char* name);
// Ends the run, naming every study image of the list ("<name>.nii.gz") and
// the mapmath command that marks a map's space, when the list is not empty:
// their sform is in neither MNI nor Talairach space.
void kzm1_pp_refuse_unknown_spaces(const std::vector<std::string>& names);

// The g and variance maps of an image study on the grid of hdr (length
// voxels): loads "<name>.nii.gz" (a single-volume t map), resamples it
// trilinearly, saves it as "pp/t_<name>.nii.gz" and converts every voxel.
// A voxel of the image that is NaN or infinite holds no observed effect: it
// is taken as outside the image, t 0 as beyond the image's edges, so that it
// neither spreads into its neighbours nor becomes an effect. Returns the
// number of such voxels (kzm1_pp_non_finite_warning says it).
int kzm1_pp_image_maps(const char* name, int n1, int n2, float factor, const nifti_1_header* hdr,
                       int length, short* imgdim, float* srow_diag_pixdim,
                       float* srow_col4_nifti0, float* g, float* var);
// The same into the maps "pp/<name>" and "pp/<name>_var" of the global map
// list, on the grid of the study mask.
int kzm1_pp_read_image(char* name, int n1, int n2, float factor, short* imgdim,
                       float* srow_diag_pixdim, float* srow_col4_nifti0);
// The `w` line of a study image with `count` NaN or infinite voxels (none
// when count is 0).
void kzm1_pp_non_finite_warning(const char* name, int count);

#endif
