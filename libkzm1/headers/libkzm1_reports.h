// The extraction table and its HTML report.
//
// The table is a tab-separated text file: the header line
// "map\testimate\tvariance\tkzm_z", then one row per map with its label, its
// mean in the region, the mean of its variance map and the mean of its z map,
// each "%f" or NA (missing companion, empty region, or a mean that could not
// be computed). The funnel plots read it back by label.
//
// Model form (a model's map list): the main rows, then the rows of the
// imputations (maps "mi/i..."). Main rows label the pooled effect "Hedges'
// <i>g</i>", heterogeneity maps "<name>_<i>&tau;</i><sup>2</sup>", "..._<i>I</i>
// <sup>2</sup>", "..._<i>H</i><sup>2</sup>", "..._<i>Q</i>", and the averaged
// coefficients "<i>&beta;</i><sub>j</sub>"; imputation rows carry the map's
// base name ("<study>_I00000"). Variance, z and degrees-of-freedom maps have
// no row of their own. In the report, names are escaped; in the table they
// stand as they are.
//
// Older form (the global map list of the data folder): one row per map,
// labelled by its name ("pp/<study>"), except the variance and z maps.
#ifndef LIBKZM1_REPORTS_H
#define LIBKZM1_REPORTS_H

#include <cstdio>
#include <string>
#include <vector>

// The table's header line.
extern const char KZM1_EXTRACT_TABLE_HEADER[];
// The table's labels of the model's averaged coefficients b0 ... b4
// ("beta0" ...), and the labels that tables of earlier versions gave them
// (HTML markup).
extern const char* const KZM1_EXTRACT_BETA_LABELS[5];
extern const char* const KZM1_EXTRACT_BETA_MARKUP[5];

// The name without a final ".kzmimage.bin" or, failing that, ".nii.gz".
std::string removeExtension(std::string name);

// Model form. The header writes the table's header line and the report's
// head; the body the report's heading and both tables with the matching
// table rows (means[i] belongs to maps[i]; n is the region's voxel count, 0
// giving NA everywhere; roi and the float** are not read); the footer closes
// the report. Each returns 0; a failed write is left in the stream's error
// flag for the caller's close.
int libkzm1_report_extract_header(FILE* table, FILE* report, const char* mask, const char* model,
                                  int n);
int libkzm1_report_extract_body(FILE* table, FILE* report, const char* mask, const char* model,
                                const std::vector<std::string>& maps, int n, float* roi, float**,
                                const float* means);
int libkzm1_report_extract_footer(FILE* report);

// Older form: the whole table and report of the named maps with their means.
int libkzm1_report_extract_older(FILE* table, FILE* report, const char* mask,
                                 const std::vector<std::string>& names, int n, const float* means);

// Opens the report (a file name relative to the working folder, or an
// absolute one) in the desktop's browser, in the background. A browser that
// cannot be started gives a `w` line; the caller goes on.
void kzm1_show_report(const std::string& report);

#endif
