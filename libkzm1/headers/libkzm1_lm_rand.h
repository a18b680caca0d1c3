// Random step of the older randomisation scheme for linear models: the fit of
// one randomisation file and the addition of its contrast z maps to the null
// distributions of the analysis state.
#ifndef LIBKZM1_LM_RAND_H
#define LIBKZM1_LM_RAND_H

#include "Q_status.h"

#include <string>
#include <vector>

// The contrast z maps of the analysis name for the given moderators, in the
// order of the single-location meta-regression table: name + "_" + label +
// "_z" per row ("1m0", "01", ...; name + "_z" for the mean of a model without
// moderators), name + "_z_Q2" after the row that compares the first two
// moderators, and name + "_z_QH" last.
std::vector<std::string> kzm1_lm_contrast_maps(const char* name, const char* var1,
                                               const char* var2, const char* var3,
                                               const char* var4);

// Adds the global map named by the formatted text to its positive and
// negative null distributions (name and name + "_n") and appends the
// thresholds at p = 0.005 to "<name>.txt" and "<name>.htm".
void kzm1_lm_add_to_nd(int i, const char* p_template, ...) Q_PRINTF(2, 3);
// kzm1_lm_add_to_nd for every map of the contrast map list of name.
void kzm1_lm_add_to_nd_batch(int i, const char* name, const char* var1, const char* var2,
                             const char* var3, const char* var4);
// The random step for randomisation file i; the first int is not used.
void kzm1_lm_rand(int, int i, const char* name, const char* var1, const char* var2,
                  const char* var3, const char* var4, const char* filter);

#endif
