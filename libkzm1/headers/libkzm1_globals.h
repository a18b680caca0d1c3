// Meta-analysis of a global measure that every study reports as group means
// and standard deviations in the study table (rows "n1", "mean1", "sd1" and,
// for two-group studies, "n2", "mean2", "sd2"): each study's Hedges-corrected
// standardised mean difference with its exact variance, and the
// random-effects meta-regression on the moderators, in the HTML report
// "globals_<name>.htm".
#ifndef LIBKZM1_GLOBALS_H
#define LIBKZM1_GLOBALS_H

// A study is left out when one of its means, standard deviations or given
// moderators is "NA", when the filter ("" none) reads 0 for it, and, with a
// `w` line, when its sample sizes or standard deviations cannot give a
// variance (NA, 0 or too small). Returns 0 when the report was written; -1
// when the command stopped (a missing row, a cell that is no number, a name
// that cannot be a file name, too few studies for the moderators).
int kzm1_globals(const char* name, const char* var1, const char* var2, const char* var3,
                 const char* var4, const char* filter);

#endif
