// The meta stage of the imputation command: the per-voxel random-effects
// meta-regression of every imputation of a model, its averaged coefficient
// maps and the report mi/meta_report.txt.
#ifndef LIBKZM1_META_H
#define LIBKZM1_META_H

// Runs the stage for the model of that name in the current data folder.
// Returns 0 when done, -1 when the command stopped (no configuration or
// model, no imputations, a design that cannot be fitted, kzm_maps.txt not
// matching the study table, or a report that cannot be written).
int kzm1_meta(const char* model);
// Writes "<folder>/mi/meta_report.txt"; returns 0, or -1 when the file cannot
// be opened (the cause in Q_last_output_failure of Q_outputs.h). A failed write
// is fatal.
int kzm1_meta_write_report_file(const char* folder, int nImputs, int voxelsMask, int accurate,
                                int maxIterations, float tolerance, float learningScale);

#endif
