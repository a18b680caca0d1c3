// The study table kzm_table.txt, held transposed: one row per variable.
#include "libkzmtable.h"

#include "Q_files.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "Q_table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static char** KZM_TableT = NULL;
// The file that the table was loaded from, "" when it was missing, and the
// file line of every table column (column 0: the header line).
static std::string s_loaded_path;
static std::vector<int> v_loaded_lines;

const char KZM_TABLE_FILE[] = "kzm_table.txt";

static const char* const MISSING = "NA";
static const char* const NONE = "(none)";

char** get_kzm_table()
{
    return KZM_TableT;
}

int coords2ind(int row, int col, int ncol)
{
    return row * ncol + col + 2;
}

static char* copy_or_null(const char* s_text)
{
    return s_text == NULL ? NULL : Q_malloc_string("%s", s_text);
}

// The table of a data folder without kzm_table.txt: three variables, no studies.
static char** default_table()
{
    static const char* const VARIABLES[] = {"study", "t_thr", "n1"};
    char** t_table = Q_table_new(3, 1);
    for (int r = 0; r < 3; r++)
        Q_table_set(t_table, r, 0, Q_malloc_string("%s", VARIABLES[r]));
    return t_table;
}

// Every cell that the file leaves empty becomes "NA".
static void fill_missing_cells(char** t_table)
{
    const int cells = Q_table_nrow(t_table) * Q_table_ncol(t_table);
    for (int i = 2; i < cells + 2; i++)
        if (t_table[i] == NULL || t_table[i][0] == '\0') {
            free(t_table[i]);
            t_table[i] = Q_malloc_string("%s", MISSING);
        }
}

// Where a study's row stands in the file, for messages.
struct TableFile {
    const char* s_path;
    std::vector<int> v_line;  // file line of table row r (row 0: the header)
    int study_row;            // the variable "study", -1 without it
    int line(int study) const { return v_line[(size_t)study]; }
    const char* name(char** t_table, int study) const
    {
        return study_row >= 0 ? TABLE(t_table, study_row, study) : "";
    }
};

// Largest sample size that a study may state.
static const double MAX_SUBJECTS = 10000000;

// One sample size, read as every later reader reads it (kzmtable_subjects):
// the whole cell a finite number ("20x", "0x10" and "nan" are refused, not
// read as 20, 16 or 0), within the limits; "NA" or an empty cell is 0, which
// only n2 may be (a one-sample study).
static int sample_size(const TableFile& f, char** t_table, int row, int s, bool zero_allowed)
{
    const char* s_variable = TABLE(t_table, row, 0);
    const char* s_cell = TABLE(t_table, row, s);
    const char* s_study = f.name(t_table, s);
    double n = 0;
    const Q_cell_kind kind = Q_cell_double(s_cell, &n);
    if (kind == Q_CELL_TEXT || kind == Q_CELL_NOT_FINITE)
        Q_error("File '%s', line %d: %s of study '%s' is '%s', which is not a number", f.s_path,
                f.line(s), s_variable, s_study, s_cell);
    if (n > MAX_SUBJECTS)
        Q_error("File '%s', line %d: %s of study '%s' is %s, beyond %.0f subjects", f.s_path,
                f.line(s), s_variable, s_study, s_cell, MAX_SUBJECTS);
    if (n < 0 || (n <= 1 && !(zero_allowed && n == 0)))
        Q_error("File '%s', line %d: wrong number of %s subjects for study '%s' (%s)", f.s_path,
                f.line(s), s_variable, s_study, s_cell);
    // Subjects are counted: 17.9 is a typing error, not 17.
    if (n != std::floor(n))
        Q_error("File '%s', line %d, column '%s': '%s' is not a whole number of subjects (study '%s')",
                f.s_path, f.line(s), s_variable, s_cell, s_study);
    return (int)n;
}

// Sample sizes: n1 a number above 1; n2, when the table has it, 0 (one-sample
// study, also "NA") or above 1; and at least 2 degrees of freedom (n1 - 1, or
// n1 + n2 - 2), below which Hedges' correction is undefined.
static void check_sample_sizes(const TableFile& f, char** t_table, int studies)
{
    const int row_n1 = Q_get_table_row_pos_or_die(t_table, "n1");
    const int row_n2 = Q_get_table_row_pos(t_table, "n2");
    for (int s = 1; s <= studies; s++) {
        const int n1 = sample_size(f, t_table, row_n1, s, false);
        const int n2 = row_n2 < 0 ? 0 : sample_size(f, t_table, row_n2, s, true);
        const int df = n2 == 0 ? n1 - 1 : n1 + n2 - 2;
        if (df < 2)
            Q_error("File '%s', line %d: study '%s' has %d degree(s) of freedom (n1 %d, n2 %d); "
                    "Hedges' correction needs at least 2",
                    f.s_path, f.line(s), f.name(t_table, s), df, n1, n2);
    }
}

// Study names become file and folder names, so each must be one name
// component, and each study may be listed once.
static void check_study_names(const TableFile& f, char** t_table, int studies)
{
    const int row = f.study_row;
    if (row < 0)
        return;
    for (int s = 1; s <= studies; s++) {
        const char* s_name = TABLE(t_table, row, s);
        if (!kzm_name_is_file_component(s_name))
            Q_error("File '%s', line %d: study '%s' has a name that cannot be used as a file name "
                    "(it must not contain '/' or control characters, be '.' or '..', or begin "
                    "with '-')",
                    f.s_path, f.line(s), s_name);
        for (int earlier = 1; earlier < s; earlier++)
            if (strcmp(TABLE(t_table, row, earlier), s_name) == 0)
                Q_error("File '%s', line %d: study '%s' is listed a second time (first on line %d)",
                        f.s_path, f.line(s), s_name, f.line(earlier));
    }
}

void kzmtable_load(const char* s_path)
{
    if (KZM_TableT != NULL) {
        Q_free_table(KZM_TableT);
        free(KZM_TableT);
        KZM_TableT = NULL;
    }
    s_loaded_path.clear();
    v_loaded_lines.clear();
    if (!Q_file_exists("%s", s_path)) {
        KZM_TableT = default_table();
        return;
    }
    s_loaded_path = s_path;
    TableFile file = {s_path, {}, -1};
    Q_table_load_lines(&KZM_TableT, &file.v_line, '/', s_path);
    fill_missing_cells(KZM_TableT);
    Q_table_t(KZM_TableT);
    file.study_row = Q_get_table_row_pos(KZM_TableT, "study");
    // Names are compared exactly: "N1" or a quoted "n1" is another column.
    if (file.v_line.empty())
        Q_error("File '%s' has no header line: it needs at least the column 'n1', the subjects of each study",
                s_path);
    // A header of one column was cut by none of the separators: those of
    // another program (a semicolon) leave all its names one.
    if (Q_table_nrow(KZM_TableT) == 1)
        Q_error("File '%s': its header (line %d) was read as one column, '%s': the columns of the table are "
                "separated by tabs, by commas or by blanks, and the header holds none of them",
                s_path, file.v_line[0], TABLE(KZM_TableT, 0, 0));
    if (Q_get_table_row_pos(KZM_TableT, "n1") < 0)
        Q_error("File '%s': its header (line %d) has no column 'n1', the subjects of each study (column "
                "names are compared exactly: 'N1' and '\"n1\"' are other names)",
                s_path, file.v_line[0]);
    // Every command finds a study's files by its name.
    if (file.study_row < 0)
        Q_error("File '%s': its header (line %d) has no column 'study', the name of each study (column "
                "names are compared exactly: 'Study' and '\"study\"' are other names)",
                s_path, file.v_line[0]);
    const int studies = Q_table_ncol(KZM_TableT) - 1;
    if (studies > KZM1_MAX_STUDIES)
        Q_error("ERROR. The study table holds %d studies; at most %d are supported", studies,
                (int)KZM1_MAX_STUDIES);
    check_study_names(file, KZM_TableT, studies);
    check_sample_sizes(file, KZM_TableT, studies);
    v_loaded_lines = file.v_line;
    printf("Kzm table loaded\n");
}

const char* kzmtable_path()
{
    return s_loaded_path.empty() ? KZM_TABLE_FILE : s_loaded_path.c_str();
}

int kzmtable_line(int column)
{
    return column >= 0 && (size_t)column < v_loaded_lines.size() ? v_loaded_lines[(size_t)column] : 0;
}

int kzmtable_subjects(const char* s_cell)
{
    double n = 0;
    return Q_cell_double(s_cell, &n) == Q_CELL_NUMBER ? (int)n : 0;
}

int kzmtable_require_studies()
{
    if (KZM_TableT != NULL && Q_table_ncol(KZM_TableT) > 1)
        return 0;
    if (s_loaded_path.empty()) {
        char s_folder[Q_BUFFER];
        Q_getdir(s_folder);
        kzm1_print_text('w', "File '%s' not found in the data folder '%s'. Please write the study table "
                             "there and try again.",
                        KZM_TABLE_FILE, s_folder);
    } else {
        kzm1_print_text('w', "No studies found. Please edit the KZM table and try again.");
    }
    kzm1_print('c');
    return -1;
}

static int table_rows()
{
    return KZM_TableT == NULL ? 0 : Q_table_nrow(KZM_TableT);
}

int kzmtable_get_variables(const char** vs_out)
{
    int n = 0;
    vs_out[n++] = NONE;
    for (int r = 0; r < table_rows(); r++) {
        const char* s_name = TABLE(KZM_TableT, r, 0);
        if (strcmp(s_name, "study") != 0 && strcmp(s_name, "n1") != 0 && strcmp(s_name, "n2") != 0)
            vs_out[n++] = s_name;
    }
    return n;
}

static bool is_indicator_value(const char* s_value)
{
    return strcmp(s_value, "1") == 0 || strcmp(s_value, "0") == 0 || strcmp(s_value, MISSING) == 0;
}

int kzmtable_get_variables_indicator(const char** vs_out)
{
    int n = 0;
    vs_out[n++] = NONE;
    const int cols = KZM_TableT == NULL ? 0 : Q_table_ncol(KZM_TableT);
    for (int r = 0; r < table_rows(); r++) {
        bool indicator = true;
        for (int c = 1; c < cols && indicator; c++)
            indicator = is_indicator_value(TABLE(KZM_TableT, r, c));
        if (indicator)
            vs_out[n++] = TABLE(KZM_TableT, r, 0);
    }
    return n;
}

// A new table of the given size filled with copies of the cells of t_table,
// leaving out row skip_row and column skip_col (-1: none).
static char** copy_table(char** t_table, int rows, int cols, int skip_row, int skip_col)
{
    char** t_new = Q_table_new(rows, cols);
    const int old_rows = Q_table_nrow(t_table);
    const int old_cols = Q_table_ncol(t_table);
    for (int r = 0, nr = 0; r < old_rows; r++) {
        if (r == skip_row)
            continue;
        for (int c = 0, nc = 0; c < old_cols; c++) {
            if (c == skip_col)
                continue;
            Q_table_set(t_new, nr, nc, copy_or_null(TABLE(t_table, r, c)));
            nc++;
        }
        nr++;
    }
    return t_new;
}

char** kzmtable_del_variable(char** t_table, const char* s_name)
{
    const int row = Q_get_table_row_pos(t_table, s_name);
    if (row < 0)
        return t_table;
    return copy_table(t_table, Q_table_nrow(t_table) - 1, Q_table_ncol(t_table), row, -1);
}

char** kzmtable_del_study(char** t_table, const char* s_name)
{
    const int cols = Q_table_ncol(t_table);
    for (int c = 1; c < cols; c++)
        if (strcmp(TABLE(t_table, 0, c), s_name) == 0)
            return copy_table(t_table, Q_table_nrow(t_table), cols - 1, -1, c);
    return t_table;
}

char** kzmtable_add_variable(char** t_table, const char* s_name, char** vs_values)
{
    const int rows = Q_table_nrow(t_table);
    const int cols = Q_table_ncol(t_table);
    char** t_new = copy_table(t_table, rows + 1, cols, -1, -1);
    Q_table_set(t_new, rows, 0, Q_malloc_string("%s", s_name));
    for (int c = 1; c < cols; c++)
        Q_table_set(t_new, rows, c,
                    Q_malloc_string("%s", vs_values != NULL && vs_values[c] != NULL ? vs_values[c]
                                                                                 : MISSING));
    return t_new;
}

char** kzmtable_add_variable(char** t_table, const char* s_name)
{
    return kzmtable_add_variable(t_table, s_name, NULL);
}

char** kzmtable_add_study(char** t_table, const char* s_name, char** vs_values)
{
    const int rows = Q_table_nrow(t_table);
    const int cols = Q_table_ncol(t_table);
    char** t_new = copy_table(t_table, rows, cols + 1, -1, -1);
    Q_table_set(t_new, 0, cols, Q_malloc_string("%s", s_name));
    for (int r = 1; r < rows; r++)
        Q_table_set(t_new, r, cols,
                    Q_malloc_string("%s", vs_values != NULL && vs_values[r] != NULL ? vs_values[r]
                                                                                 : MISSING));
    return t_new;
}

char** kzmtable_add_study(char** t_table, const char* s_name)
{
    return kzmtable_add_study(t_table, s_name, NULL);
}

void kzmtable_print_table(char** t_table)
{
    const int rows = Q_table_nrow(t_table);
    const int cols = Q_table_ncol(t_table);
    printf("Printing row x col, %d x %d table:\n", rows, cols);
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) {
            const char* s_cell = TABLE(t_table, r, c);
            printf("%s ", s_cell != NULL ? s_cell : MISSING);
        }
        printf("\n");
    }
}
