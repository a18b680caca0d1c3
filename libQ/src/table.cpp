// String tables.
#include "Q_table.h"

#include "Q_files.h"
#include "Q_outputs.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static size_t cell_count(int rows, int cols)
{
    if (rows < 0 || cols < 0) Q_error("Insufficient memory\n");
    const size_t r = static_cast<size_t>(rows), c = static_cast<size_t>(cols);
    if (c != 0 && r > (SIZE_MAX / sizeof(char*) - 2) / c) Q_error("Insufficient memory\n");
    return r * c + 2;
}

static int count_of(const char* cell) { return cell ? static_cast<int>(strtol(cell, nullptr, 10)) : 0; }

static size_t cell_index(char** t_x, int row, int col)
{
    return static_cast<size_t>(row) * static_cast<size_t>(Q_table_ncol(t_x)) + static_cast<size_t>(col) + 2;
}

char** Q_table_new(int rows, int cols)
{
    const size_t cells = cell_count(rows, cols);
    char** t_x = Q_malloc_pchar(cells);
    for (size_t i = 2; i < cells; i++) t_x[i] = nullptr;
    t_x[0] = Q_malloc_string("%i", rows);
    t_x[1] = Q_malloc_string("%i", cols);
    return t_x;
}

int Q_table_nrow(char** t_x) { return count_of(t_x[0]); }
int Q_table_ncol(char** t_x) { return count_of(t_x[1]); }

static void check_cell(char** t_x, int row, int col)
{
    if (row < 0 || row >= Q_table_nrow(t_x)) Q_error("Table does not have this row");
    if (col < 0 || col >= Q_table_ncol(t_x)) Q_error("Table does not have this column");
}

char* TABLE(char** t_x, int row, int col)
{
    check_cell(t_x, row, col);
    return t_x[cell_index(t_x, row, col)];
}

void Q_table_set(char** t_x, int row, int col, char* p_string)
{
    check_cell(t_x, row, col);
    t_x[cell_index(t_x, row, col)] = p_string;
}

char** Q_table_row(char** t_x, int row) { return t_x + cell_index(t_x, row, 0); }

int Q_get_table_row_pos(char** t_x, const char* s_variable)
{
    const int rows = Q_table_nrow(t_x);
    if (Q_table_ncol(t_x) < 1) return -1;
    for (int r = 0; r < rows; r++) {
        const char* name = t_x[cell_index(t_x, r, 0)];
        if (name && strcmp(name, s_variable) == 0) return r;
    }
    return -1;
}

int Q_get_table_row_pos_or_die(char** t_x, const char* s_variable)
{
    const int pos = Q_get_table_row_pos(t_x, s_variable);
    if (pos < 0) Q_error("Row '%s' not found in the table.", s_variable);
    return pos;
}

static void set_count(char** t_x, int which, int value)
{
    free(t_x[which]);
    t_x[which] = Q_malloc_string("%i", value);
}

void Q_table_increase_nrow(char** t_x) { set_count(t_x, 0, Q_table_nrow(t_x) + 1); }
void Q_table_increase_ncol(char** t_x) { set_count(t_x, 1, Q_table_ncol(t_x) + 1); }
void Q_table_decrease_nrow(char** t_x) { set_count(t_x, 0, Q_table_nrow(t_x) - 1); }
void Q_table_decrease_ncol(char** t_x) { set_count(t_x, 1, Q_table_ncol(t_x) - 1); }

// ---------------------------------------------------------------- loading

static bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// A line of nothing but blanks, tabs and commas holds no field in any table.
static bool has_field(const char* s_line)
{
    for (const char* p = s_line; *p; p++)
        if (!is_blank(*p) && *p != ',') return true;
    return false;
}

// The separator that a line decides for its file. White space after the
// last field separates nothing: a stray tab at the end of a header of names
// aligned with blanks does not make it a tab-separated header of one name.
static Q_separator separator_of(const char* s_line)
{
    size_t end = strlen(s_line);
    while (end > 0 && is_blank(s_line[end - 1])) end--;
    if (memchr(s_line, '\t', end)) return Q_SEPARATOR_TAB;
    if (memchr(s_line, ',', end)) return Q_SEPARATOR_COMMA;
    return Q_SEPARATOR_BLANKS;
}

// A cell between two tabs or commas without the blanks around it.
static char* trimmed(char* cell, char* end)
{
    while (end > cell && is_blank(end[-1])) *--end = '\0';
    while (is_blank(*cell)) cell++;
    return cell;
}

void Q_table_fields(char* s_line, Q_separator* separator, std::vector<char*>* fields)
{
    fields->clear();
    if (!has_field(s_line)) return;
    if (*separator == Q_SEPARATOR_UNDECIDED) *separator = separator_of(s_line);
    if (*separator == Q_SEPARATOR_BLANKS) {
        // Columns aligned with blanks: a run of blanks is one separator.
        for (char* p = s_line; *p;) {
            while (is_blank(*p)) *p++ = '\0';
            if (*p) fields->push_back(p);
            while (*p && !is_blank(*p)) p++;
        }
        return;
    }
    // Each tab (or each comma) ends one cell, so two of them enclose an empty
    // cell; any other character, a comma of a tab-separated table included,
    // belongs to the cell.
    const char mark = *separator == Q_SEPARATOR_TAB ? '\t' : ',';
    for (char* cell = s_line;;) {
        char* end = strchr(cell, mark);
        const bool last = end == nullptr;
        if (last) end = cell + strlen(cell);
        *end = '\0';
        fields->push_back(trimmed(cell, end));
        if (last) return;
        cell = end + 1;
    }
}

// How the lines of a table must be cut, as a refusal tells it.
static const char* const SEPARATED_BY[] = {
    "",
    "by tabs (an empty field between two tabs reads as NA)",
    "by commas (an empty field between two commas reads as NA)",
    "by blanks (write NA for an empty field)",
};

int Q_table_load(char*** pt_x, char comment_char, const char* p_template, ...)
{
    std::vector<char> path(Q_BUFFER);
    va_list args;
    va_start(args, p_template);
    Q_vformat(path.data(), path.size(), p_template, args);
    va_end(args);
    return Q_table_load_lines(pt_x, nullptr, comment_char, path.data());
}

int Q_table_load_lines(char*** pt_x, std::vector<int>* v_line, char comment_char, const char* s_path)
{
    if (*pt_x && (Q_table_nrow(*pt_x) != 0 || Q_table_ncol(*pt_x) != 0)) Q_error("Table to load into is not empty");
    // The whole file is read and checked before the table is built, so a
    // refused line leaves the table as it was.
    std::vector<char> line(Q_BUFFER);
    std::vector<char*> fields;
    std::vector<std::string> cells;
    std::vector<int> lines;
    size_t cols = 0;
    FILE* in = Q_openr_or_die("%s", s_path);
    Q_separator separator = Q_SEPARATOR_UNDECIDED;
    int number = 0;
    for (int last = 0; last != EOF;) {
        last = Q_scan_line(in, line.data(), &number);
        const char* first = line.data();
        while (*first && isspace(static_cast<unsigned char>(*first))) first++;
        if (*first == comment_char) continue;
        Q_table_fields(line.data(), &separator, &fields);
        if (fields.empty()) continue;
        if (lines.empty()) {
            cols = fields.size();
            // A variable is found by its name, so a second column of one
            // name would never be read.
            for (size_t j = 1; j < cols; j++)
                for (size_t i = 0; i < j; i++)
                    if (strcmp(fields[i], fields[j]) == 0) {
                        fclose(in);
                        Q_error("File '%s', line %d: columns %zu and %zu are both named '%s': every column "
                                "needs a name of its own",
                                s_path, number, i + 1, j + 1, fields[j]);
                    }
        }
        if (fields.size() != cols) {
            fclose(in);
            Q_error("File '%s', line %d has %zu fields, but its header (line %d) has %zu: every line needs "
                    "one field per column, separated as the header's are: %s",
                    s_path, number, fields.size(), lines[0], cols, SEPARATED_BY[separator]);
        }
        cells.insert(cells.end(), fields.begin(), fields.end());
        lines.push_back(number);
    }
    fclose(in);

    if (*pt_x) {
        Q_free_table(*pt_x);
        free(*pt_x);
    }
    const int rows = static_cast<int>(lines.size());
    *pt_x = Q_table_new(rows, static_cast<int>(cols));
    for (size_t i = 0; i < cells.size(); i++) (*pt_x)[i + 2] = Q_malloc_string("%s", cells[i].c_str());
    if (v_line) *v_line = lines;
    return 0;
}

void Q_table_save(char** t_x, const char* p_template, ...)
{
    std::vector<char> path(Q_BUFFER);
    va_list args;
    va_start(args, p_template);
    Q_vformat(path.data(), path.size(), p_template, args);
    va_end(args);
    FILE* out = Q_openw_or_die("%s", path.data());
    bool ok = true;
    const int rows = Q_table_nrow(t_x), cols = Q_table_ncol(t_x);
    for (int c = 0; c < cols; c++) {
        for (int r = 0; r < rows; r++) {
            const char* cell = t_x[cell_index(t_x, r, c)];
            ok = ok && fprintf(out, "%s\t", cell ? cell : "NA") >= 0;
        }
        ok = ok && fputc('\n', out) != EOF;
    }
    Q_closew_or_die(out, ok);
}

void Q_table_print(char** t_x)
{
    const int rows = Q_table_nrow(t_x), cols = Q_table_ncol(t_x);
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) {
            const char* cell = t_x[cell_index(t_x, r, c)];
            printf("%s\t", cell ? cell : "(null)");
        }
        printf("\n");
    }
}

void Q_table_t(char** t_x)
{
    const int rows = Q_table_nrow(t_x), cols = Q_table_ncol(t_x);
    const size_t cells = cell_count(rows, cols);
    std::vector<char*> copy(t_x, t_x + cells);
    std::swap(t_x[0], t_x[1]);
    for (size_t r = 0; r < static_cast<size_t>(rows); r++)
        for (size_t c = 0; c < static_cast<size_t>(cols); c++)
            t_x[c * rows + r + 2] = copy[r * cols + c + 2];
}

void Q_free_table(char** t_x)
{
    if (!t_x || !t_x[0]) return;
    const size_t cells = cell_count(Q_table_nrow(t_x), Q_table_ncol(t_x));
    for (size_t i = 0; i < cells; i++) {
        free(t_x[i]);
        t_x[i] = nullptr;
    }
}

// ---------------------------------------------------------------- numbers of outside text

Q_cell_kind Q_cell_double(const char* s_cell, double* value)
{
    if (!s_cell || s_cell[0] == '\0' || strcmp(s_cell, "NA") == 0) return Q_CELL_MISSING;
    // strtod also skips leading blanks and reads hexadecimal forms; neither
    // is a decimal number written in a cell.
    if (isspace(static_cast<unsigned char>(s_cell[0])) || strpbrk(s_cell, "xX")) return Q_CELL_TEXT;
    char* end = nullptr;
    errno = 0;
    const double v = strtod(s_cell, &end);
    if (end == s_cell || *end != '\0') return Q_CELL_TEXT;
    // An underflow reads as the tiny value it is; an overflow is no number.
    if (!std::isfinite(v) || (errno == ERANGE && std::fabs(v) > 1)) return Q_CELL_NOT_FINITE;
    *value = v;
    return Q_CELL_NUMBER;
}

Q_cell_kind Q_cell_float(const char* s_cell, float* value)
{
    double v = 0;
    const Q_cell_kind kind = Q_cell_double(s_cell, &v);
    if (kind != Q_CELL_NUMBER) return kind;
    if (std::fabs(v) > FLT_MAX) return Q_CELL_NOT_FINITE;
    *value = static_cast<float>(v);
    return Q_CELL_NUMBER;
}

std::string Q_cell_refusal(const char* s_path, int line, const std::string& column, const char* s_cell)
{
    return "File '" + std::string(s_path) + "', line " + std::to_string(line) + ", column " + column + ": '" +
           (s_cell ? s_cell : "") + "' is not a finite number";
}

// ---------------------------------------------------------------- number words

static std::string word_refusal(const char* what, const char* s_word, const std::string& should)
{
    return std::string(what) + " '" + s_word + "' is not " + should;
}

static std::string range_text(const char* kind, const std::string& min, const std::string& max)
{
    return std::string(kind) + " from " + min + " to " + max;
}

std::string Q_word_int(const char* what, const char* s_word, int min, int max, int* value)
{
    const std::string range = range_text("a whole number", std::to_string(min), std::to_string(max));
    const std::string should = min == INT_MIN && max == INT_MAX ? "a whole number" : range;
    // strtol alone would skip leading blanks and stop at the first character
    // that is no digit ("1e3" read as 1).
    const char* digits = s_word + (s_word[0] == '+' || s_word[0] == '-');
    if (!isdigit(static_cast<unsigned char>(digits[0]))) return word_refusal(what, s_word, should);
    char* end = nullptr;
    errno = 0;
    const long n = strtol(s_word, &end, 10);
    if (*end != '\0') return word_refusal(what, s_word, should);
    // A whole number beyond the range is told the range.
    if (errno == ERANGE || n < min || n > max) return word_refusal(what, s_word, range);
    *value = static_cast<int>(n);
    return "";
}

static std::string float_text(float x)
{
    char s[32];
    snprintf(s, sizeof s, "%g", static_cast<double>(x));
    return s;
}

std::string Q_word_float(const char* what, const char* s_word, float min, float max, float* value)
{
    const std::string should = min == -FLT_MAX && max == FLT_MAX
                                   ? "a finite number"
                                   : range_text("a number", float_text(min), float_text(max));
    float v = 0;
    if (Q_cell_float(s_word, &v) != Q_CELL_NUMBER || v < min || v > max) return word_refusal(what, s_word, should);
    *value = v;
    return "";
}
