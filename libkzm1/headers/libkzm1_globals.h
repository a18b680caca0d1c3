// Meta-analysis of a global measure that every study reports as group means
// and standard deviations in the study table (rows "n1", "mean1", "sd1" and,
// for two-group studies, "n2", "mean2", "sd2"): each study's Hedges-corrected
// standardised mean difference with its exact variance, and the
// random-effects meta-regression on the moderators, in the HTML report
// "globals_<name>.htm".
#ifndef LIBKZM1_GLOBALS_H
#define LIBKZM1_GLOBALS_H

// The studies are those that the filter ("" none) selects (a filter cell of
// 0 or NA leaves a study out without a message). Of them, a one-sample study
// (NA or 0 in "n2") of a table with the row "n2", a study one of whose means,
// standard deviations or given moderators is "NA", and one whose standard
// deviation is not positive, is left out with one `w` line that names it and
// the reason.
// Returns 0 when the report was written; -1 when the command stopped (a
// missing row, a cell that is no number, a name that cannot be a file name,
// no more included studies than coefficients of the meta-regression).
int kzm1_globals(const char* name, const char* var1, const char* var2, const char* var3,
                 const char* var4, const char* filter);

#endif
