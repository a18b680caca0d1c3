// Multiple imputation of study maps: for a model whose maximum-likelihood fit
// is done, m imputations of every included study as compact raw float maps
// "analysis_<model>/mi/i%05d/<study>_I%05d.kzmimage.bin" and their "_var"
// twins. Image studies are copied; peak studies get, at every voxel, a value
// drawn inside their bounds from the fitted model, smoothed by the imputation
// kernels.
#ifndef LIBKZM1_MI_H
#define LIBKZM1_MI_H

#include "libkzm1_mi_draw.h"

// Writes nImputs (1 to KZM1_MAX_IMPUTATIONS) imputations of every included
// study of the model, registers them in the model and writes
// "mi/mi_report.txt"; the imputation folders of an earlier run with more
// imputations are removed last. Returns 0 when done, -1 when the command
// stopped (no configuration or model, or kzm_maps.txt does not match the
// study table).
int kzm1_mi(const char* model, int nImputs);

// Copies the study's preprocessed maps "pp/<study>.nii.gz" and
// "pp/<study>_var.nii.gz", compacted with the study mask, as the effect and
// variance maps of every imputation. Returns 0.
int kzm1_mi_use_spm_as_imputation(const char* study, int nImputs, const char* analysisFolder,
                                  const float* studyMask);

// Writes "<analysisFolder>/mi/mi_report.txt"; 0, or -1 when it cannot be opened
// (the cause in Q_last_output_failure of Q_outputs.h). A failed write is fatal.
int kzm1_mi_write_report_file(const char* analysisFolder, int nImputs, int voxelMM,
                              const char* corTemplate, int voxelsMask);

#endif
