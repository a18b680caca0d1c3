// Random-effects meta-analysis and meta-regression of one value per study,
// written as rows of an HTML table that the caller has opened (with its head
// row and one row per study written by kzm1_metaanalysis_add_line).
#ifndef LIBKZM1_METAREG_H
#define LIBKZM1_METAREG_H

#include <cstdio>

// One table row: label, estimate, standard error, z, two-tailed p and the 95%
// confidence limits. Returns the result of the write (negative on failure).
int kzm1_metaanalysis_add_line(FILE* file, const char* label, float estimate, float variance);

// Meta-regression of the values y (sampling variances v) of n studies (0-based
// study-table indexes) on up to four moderators var1..var4 ("" = not given,
// given from var1 on without gaps), each scaled onto [0, 1], with a REML
// between-study variance. Writes the rows of the predictions and differences
// labelled by moderator patterns ("Mean" without moderators), closes the
// table, writes the omnibus test of the first two moderators (when var2 is
// given) and the residual heterogeneity. Returns the intercept estimate. A
// failed write is left in the stream's error flag for the caller to check.
float kzm1_metaanalysis(FILE* file, int n, int* studies, float* y, float* v, const char* var1,
                        const char* var2, const char* var3, const char* var4);

#endif
