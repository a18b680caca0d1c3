// Meta-analysis of global measures of the study table.
#include "libkzm1_globals.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Q_matrix.h"
#include "Q_outputs.h"
#include "Q_report.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_table.h"
#include "libkzm1_aux.h"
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
    std::vector<int> moderators;
};

bool missing_row(const char* name)
{
    kzm1_print_text('w', "Column '%s' not found in the study table", name);
    kzm1_print('c');
    return false;
}

// Finds the rows; false (after `w` and `c`) when one that is needed is missing.
bool find_rows(char** t, const char* const* moderators, const char* filter, Rows* rows)
{
    for (int i = 0; i < 4; i++)
        if (moderators[i][0] != '\0' && Q_get_table_row_pos(t, moderators[i]) < 0)
            return missing_row(moderators[i]);
    if (filter[0] != '\0' && Q_get_table_row_pos(t, filter) < 0) return missing_row(filter);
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
    for (int i = 0; i < 4; i++)
        if (moderators[i][0] != '\0') rows->moderators.push_back(Q_get_table_row_pos(t, moderators[i]));
    return true;
}

// Why the study's sample sizes give no variance of g ("" when they give one).
// The study table's loader has checked them; what remains is a one-sample
// study (n2 0 or NA) in a table whose row "n2" makes every study two groups.
std::string size_problem(char** t, const Rows& rows, int column)
{
    if (!rows.twoGroups) return "";
    const char* n2 = TABLE(t, rows.n2, column);
    if (kzmtable_subjects(n2) >= 1) return "";
    return "its n2 is '" + std::string(n2) + "', but the row 'n2' makes every study a comparison of two groups";
}

// The first of the study's cells in these rows that is "NA" ("" when none).
std::string na_problem(char** t, const std::vector<int>& used, int column)
{
    for (int row : used)
        if (strcmp(TABLE(t, row, column), "NA") == 0)
            return "row '" + std::string(TABLE(t, row, 0)) + "' holds NA";
    return "";
}

enum StudyCheck { STUDY_IN, STUDY_OUT, STUDY_STOP };

// Reads one study's means and standard deviations into values. A study that
// cannot enter the analysis gets one `w` line that names it and the reason
// (STUDY_OUT); a cell that is no number stops the command (STUDY_STOP, after
// a `w` line naming the cell).
StudyCheck check_study(char** t, const Rows& rows, int column, float* values)
{
    std::vector<int> used = {rows.mean1, rows.sd1};
    if (rows.twoGroups) used.insert(used.end(), {rows.mean2, rows.sd2});
    std::vector<int> cells = used;
    cells.insert(cells.end(), rows.moderators.begin(), rows.moderators.end());
    std::string reason = size_problem(t, rows, column);
    if (reason.empty()) reason = na_problem(t, cells, column);
    if (reason.empty()) {
        for (size_t i = 0; i < used.size(); i++) {
            if (Q_cell_float(TABLE(t, used[i], column), &values[i]) != Q_CELL_NUMBER) {
                kzm1_print_text('w', "%s", kzm1_study_cell_refusal(used[i], column).c_str());
                return STUDY_STOP;
            }
        }
        for (size_t i = 1; i < used.size() && reason.empty(); i += 2)
            if (!(values[i] > 0))
                reason = "its standard deviation in row '" + std::string(TABLE(t, used[i], 0)) + "' is '" +
                         TABLE(t, used[i], column) + "', not positive";
    }
    if (reason.empty()) return STUDY_IN;
    kzm1_print_text('w', "Study '%s' left out: %s", TABLE(t, 0, column), reason.c_str());
    return STUDY_OUT;
}

// Hedges-corrected standardised mean difference of one study.
float hedges_g(char** t, const Rows& rows, int column, const float* values)
{
    const float n1 = (float)kzmtable_subjects(TABLE(t, rows.n1, column));
    if (!rows.twoGroups) return Q_unbias_d(values[0] / values[1], n1 - 1);
    const float n2 = (float)kzmtable_subjects(TABLE(t, rows.n2, column));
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
    const char* const moderators[] = {var1, var2, var3, var4};
    if (!find_rows(t, moderators, filter, &rows)) return -1;
    const std::string cells = kzm1_model_cells_problem("", "", "", "", filter);
    if (!cells.empty()) return kzm1_cancel("%s", cells.c_str());

    // The studies that the filter selects, and among them those that qualify,
    // with their g and its variance.
    std::vector<int> candidates(KZM1_MAX_STUDIES), studies;
    std::vector<float> g, variance;
    const int count = kzm1_get_included(candidates.data(), "", "", "", "", filter);
    for (int c = 0; c < count; c++) {
        const int column = candidates[c] + 1;
        float values[4];
        const StudyCheck check = check_study(t, rows, column, values);
        if (check == STUDY_STOP) {
            kzm1_print('c');
            return -1;
        }
        if (check == STUDY_OUT) continue;
        float k1, k2;
        kzm1_get_k1_k2(1, &candidates[c], &k1, &k2);
        const float gi = hedges_g(t, rows, column, values);
        studies.push_back(candidates[c]);
        g.push_back(gi);
        variance.push_back((float)(k1 + (double)k2 * gi * gi));
    }
    const int n = (int)studies.size();
    // With as many studies as coefficients the fit leaves no degrees of
    // freedom for the between-study variance (fewer are refused by the design).
    if (n > 0 && n == 1 + (int)rows.moderators.size())
        return kzm1_cancel("Model '%s' cannot be fitted: %s", name,
                           "there are only as many included studies as coefficients");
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
    Q_closew_or_die(f, true);

    kzm1_show_report(std::string("globals_") + name + ".htm");
    kzm1_print('d');
    return 0;
}
