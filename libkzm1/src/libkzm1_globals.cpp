// Meta-analysis of global measures of the study table.
#include "libkzm1_globals.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Q_files.h"
#include "Q_matrix.h"
#include "Q_report.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_table.h"
#include "libkzm1_common.h"
#include "libkzm1_lm_execute.h"
#include "libkzm1_metareg.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "libkzm1_reports.h"

namespace {

const char HEADER_ROW[] =
    "<tr><td></td><td class=\"h\"><i>d</i></td><td class=\"h\">SE</td><td class=\"h\"><i>z</i></td>"
    "<td class=\"h\"><i>P</i></td><td class=\"h\"><i>CI</i><sub>low</sub></td>"
    "<td class=\"h\"><i>CI</i><sub>up</sub></td></tr>";

// The rows of the study table that the analysis reads.
struct Rows {
    bool twoGroups;
    int n1, mean1, sd1, n2, mean2, sd2;
};

bool missing_row(const char* name)
{
    kzm1_print_text('w', "Row '%s' not found in the study table", name);
    kzm1_print('c');
    return false;
}

// Finds the rows; false (after `w` and `c`) when one that is needed is missing.
bool find_rows(char** t, const char* const* used, Rows* rows)
{
    for (int i = 0; used[i]; i++)
        if (used[i][0] != '\0' && Q_get_table_row_pos(t, used[i]) < 0) return missing_row(used[i]);
    rows->n2 = Q_get_table_row_pos(t, "n2");
    rows->twoGroups = rows->n2 >= 0;
    for (const char* name : {"n1", "mean1", "sd1", "mean2", "sd2"}) {
        const bool group2 = name[strlen(name) - 1] == '2';
        if ((!group2 || rows->twoGroups) && Q_get_table_row_pos(t, name) < 0)
            return missing_row(name);
    }
    rows->n1 = Q_get_table_row_pos(t, "n1");
    rows->mean1 = Q_get_table_row_pos(t, "mean1");
    rows->sd1 = Q_get_table_row_pos(t, "sd1");
    rows->mean2 = Q_get_table_row_pos(t, "mean2");
    rows->sd2 = Q_get_table_row_pos(t, "sd2");
    return true;
}

// One study's means and standard deviations. Returns 1 when they are
// numbers, 0 when one of them is "NA" (the study is left out), -1 (after a
// `w` line naming the cell) when one is no number.
int read_group_cells(char** t, const Rows& rows, int column, float* values)
{
    const int used[4] = {rows.mean1, rows.sd1, rows.mean2, rows.sd2};
    const int count = rows.twoGroups ? 4 : 2;
    for (int i = 0; i < count; i++)
        if (strcmp(TABLE(t, used[i], column), "NA") == 0) return 0;
    for (int i = 0; i < count; i++) {
        const char* cell = TABLE(t, used[i], column);
        char* end = nullptr;
        values[i] = (float)strtod(cell, &end);
        if (*cell == '\0' || *end != '\0') {
            kzm1_print_text('w', "Study '%s': '%s' in row '%s' of kzm_table.txt is no number",
                            TABLE(t, 0, column), cell, TABLE(t, used[i], 0));
            return -1;
        }
    }
    return 1;
}

// Sample sizes and standard deviations that give a finite variance of g.
bool usable_sizes(char** t, const Rows& rows, int column, const float* values)
{
    const long n1 = strtol(TABLE(t, rows.n1, column), nullptr, 10);
    if (!rows.twoGroups) return n1 >= 3 && values[1] > 0;
    const long n2 = strtol(TABLE(t, rows.n2, column), nullptr, 10);
    return n1 >= 1 && n2 >= 1 && n1 + n2 >= 4 && values[1] > 0 && values[3] > 0;
}

// Hedges-corrected standardised mean difference of one study.
float hedges_g(char** t, const Rows& rows, int column, const float* values)
{
    const float n1 = (float)strtod(TABLE(t, rows.n1, column), nullptr);
    if (!rows.twoGroups) return Q_unbias_d(values[0] / values[1], n1 - 1);
    const float n2 = (float)strtod(TABLE(t, rows.n2, column), nullptr);
    const float s = Q_pooled_sd(n1, values[1], n2, values[3]);
    return Q_unbias_d((values[0] - values[2]) / s, n1 + n2 - 2);
}

}  // namespace

int kzm1_globals(const char* name, const char* var1, const char* var2, const char* var3,
                 const char* var4, const char* filter)
{
    kzm1_print_text('a', "Conducting globals analysis");
    if (!kzm_name_is_file_component(name)) {
        kzm1_print_text('w', "The analysis name '%s' cannot be a file name", name);
        kzm1_print('c');
        return -1;
    }
    char** t = get_kzm_table();
    Rows rows;
    const char* const used[] = {var1, var2, var3, var4, filter, nullptr};
    if (!find_rows(t, used, &rows)) return -1;

    // The studies that qualify, with their g and its variance.
    std::vector<int> candidates(KZM1_MAX_STUDIES), studies;
    std::vector<float> g, variance;
    const int count = kzm1_get_included(candidates.data(), var1, var2, var3, var4, filter);
    for (int c = 0; c < count; c++) {
        const int column = candidates[c] + 1;
        float values[4];
        const int read = read_group_cells(t, rows, column, values);
        if (read < 0) {
            kzm1_print('c');
            return -1;
        }
        if (read == 0) continue;
        if (!usable_sizes(t, rows, column, values)) {
            kzm1_print_text('w', "Study '%s' left out: its sample sizes or standard deviations "
                                 "give no variance (NA, 0 or too small)", TABLE(t, 0, column));
            continue;
        }
        float k1, k2;
        kzm1_get_k1_k2(1, &candidates[c], &k1, &k2);
        const float gi = hedges_g(t, rows, column, values);
        studies.push_back(candidates[c]);
        g.push_back(gi);
        variance.push_back((float)(k1 + (double)k2 * gi * gi));
    }
    const int n = (int)studies.size();
    gsl_matrix* X = kzm1_lm_design(name, n, studies.data(), var1, var2, var3, var4);
    if (X == nullptr) {
        kzm1_print('c');
        return -1;
    }
    Q_free_matrix(X);

    const std::string shown = Q_html_escaped(name);
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "globals_%s.htm", name);
    FILE* f = Q_openw_or_die("%s", path);
    fputs(Q_html_head((" - Globals '" + shown + "'").c_str(),
                      ("Globals <i>'" + shown + "'</i>").c_str())
              .c_str(),
          f);
    fputs(Q_html_section_open("main", "Meta-analysis of global measures", false).c_str(), f);
    fprintf(f, "%s%s%s", Q_HTML_TABLE_START, HEADER_ROW, Q_HTML_SPACER_ROW);
    for (int i = 0; i < n; i++)
        kzm1_metaanalysis_add_line(f, Q_html_escaped(TABLE(t, 0, studies[i] + 1)).c_str(), g[i],
                                   variance[i]);
    kzm1_metaanalysis(f, n, studies.data(), g.data(), variance.data(), var1, var2, var3, var4);
    fputs(Q_HTML_SECTION_END, f);
    kzm1_print('o');
    fputs(Q_HTML_FOOTER, f);
    if (fclose(f) != 0) Q_error("File '%s' not writable", path);

    kzm1_show_report(std::string("globals_") + name + ".htm");
    kzm1_print('d');
    return 0;
}
