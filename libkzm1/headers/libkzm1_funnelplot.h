// Small-study effects (publication bias) at one region: Egger's regression
// test and the funnel plot of the values that an extraction wrote, in two
// forms. The plain form reads one value per study from an older-form
// extraction of the data folder ("extract_<name>.txt", rows "pp/<study>").
// The pooled form reads, from a model's extraction, every study's value in
// every imputation (rows "<study>_I00000", ...), tests the bias with the
// model's moderators in each imputation and pools the tests by Rubin's
// rules; its plot shows the residuals from the model's averaged coefficients
// (rows "<i>&beta;</i><sub>j</sub>").
//
// The pages draw the plot on a canvas from a script that holds the values;
// a value that is not finite is written as null and not drawn.
#ifndef LIBKZM1_FUNNELPLOT_H
#define LIBKZM1_FUNNELPLOT_H

#include <gsl/gsl_matrix.h>

// Plain form for the extraction `name` and the filter variable ("" none):
// writes "funnel_<name>.htm" and opens it. Returns 0 when the page was
// written; -1 when the command stopped (a name that cannot be a file name, a
// missing table, a study without a usable row: a `w` line names it).
int kzm1_funnelplot(const char* name, const char* filter);

// Egger's test: the weighted regression of the n values y (variances v, n at
// least 3) on their standard errors; stores the coefficient of the standard
// error (the bias), its t with n - 2 degrees of freedom and the two-tailed p.
void kzm1_metabias(int n, float* y, float* v, float* bias, float* t, float* p);

// The DerSimonian-Laird random-effects mean of n values (NaN for none).
float kzm1_metamean(int n, float* y, float* v);

// The plain page "funnel_<name>.htm": head, the Egger section (the test, or
// a notice that gives the reason why there is none: fewer than three
// studies, standard errors that are all the same, or values exactly on a line
// in them) and the plot. Returns 0; a page
// that cannot be written is fatal.
int kzm1_funnelplot_html(const char* name, int n, float bias, float t, float p, float* y,
                         float* v, float mean);
// The plain page's script for these values, without its closing
// "return e})();</script>": a new text the caller releases with free().
char* kzm1_funnelplot_html_plot_crisp(int n, float* y, float* v, float mean);

// Pooled form for the model and the extraction `extract` of its extracts
// folder: writes "analysis_<model>/plots/funnel_<extract>.htm", opens it and
// ends with a `d` line. Returns as the plain form (also -1 when there is no
// configuration or no such model).
int kzm1_funnelplot2(const char* model, const char* extract);

// The pooled test over m imputations of k studies (0-based study-table
// indexes `studies`) with the moderators var1 ... var4: y[i][j] and v[i][j]
// are study i's value and variance in imputation j. In every imputation the
// values are fitted (DerSimonian-Laird) on the moderators and the standard
// errors; the coefficients of the standard error and their variances are
// pooled by Rubin's rules into the bias, its z and the two-tailed p. hyp is
// not used. Calls that repeat k and the number of moderators reuse the work
// set of the calling thread and allocate nothing.
void kzm1_metabias(int k, int* studies, const char* var1, const char* var2, const char* var3,
                   const char* var4, int m, float** y, float** v, float* hyp, float* bias,
                   float* z, float* p);

// r[i][j] = y[i][j] - (X c)_i with X the design of the studies with its
// moderator columns centred (as the model's coefficients are fitted) and c
// the coefficients (q x 1, q at most the columns of X; missing ones count 0).
// v is not used. Returns 0.
int kzm1_metaresiduals(int k, int* studies, int m, float** y, float** v, const char* var1,
                       const char* var2, const char* var3, const char* var4, gsl_matrix* c,
                       float** r);

// The pooled page in three new texts that the caller releases with free():
// head, Egger section (the pooled z in the place of t; a notice when the
// test could not be made, bias NaN) and canvas; the script up to the plain
// points (n plain points x with variances v, and the k x m imputation points
// r with standard errors s, study by study); the imputation points, the end
// of the script and of the page.
char* kzm1_funnelplot_html_plot_header(const char* model, const char* extract, int k, float bias,
                                       float z, float p);
char* kzm1_funnelplot_html_plot_fuzzy(int n, int k, int m, float* x, float* v, float** r,
                                      float** s, float mean);
char* kzm1_funnelplot_html_plot_footer();

#endif
