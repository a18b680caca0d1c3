// Pooling of a model's per-imputation meta-analyses by Rubin's rules into its
// result maps: pooled effect, total variance and z, pooled tau2, I2 and H2,
// and the pooled heterogeneity test of the imputations' Q statistics (the D2
// rule for combining chi-square statistics across imputations).
#ifndef LIBKZM1_POOL_H
#define LIBKZM1_POOL_H

// Pools the imputations of the model (read from "analysis_<model>/mi") into
// nine maps of the analysis folder, registers them in the model and saves the
// model configuration. The pooling is a new fit of the model: the nine maps
// carry its identity, and what the analysis folder held from earlier fits
// (corrected maps, thresholds, masks, extractions, plots) is then set aside
// (libkzm1_fit.h). Returns 0 when done, -1 when the command stopped (no
// configuration or model, or kzm_maps.txt not matching the study table), 1
// when the earlier results could not be set aside.
int kzm1_pool(const char* model);

#endif
