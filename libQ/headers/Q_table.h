// String tables: the in-memory form of a delimited text file.
//
// A table is a heap array of strings: cell 0 holds the row count and cell 1 the
// column count as decimal text, cell 2 + r * ncol + c the text of row r, column
// c (a heap string or a null pointer). The table owns every cell
// (Q_free_table frees them); the pointer array itself is a malloc block that
// its owner releases with free().
#ifndef Q_TABLE_H
#define Q_TABLE_H

#include "Q_strings.h"

#include <string>
#include <vector>

// New table of rows x cols cells, every cell a null pointer.
char** Q_table_new(int rows, int cols);
int Q_table_nrow(char** t_x);
int Q_table_ncol(char** t_x);
// Cell access with range tests ("Table does not have this row" / "... column").
char* TABLE(char** t_x, int row, int col);
// Stores the pointer (not a copy); the previous text is not freed.
void Q_table_set(char** t_x, int row, int col, char* p_string);
char** Q_table_row(char** t_x, int row);
int Q_get_table_row_pos(char** t_x, const char* s_variable);
int Q_get_table_row_pos_or_die(char** t_x, const char* s_variable);
// The separator of a delimited text file, one for the whole file: its
// header line (or, in a file without one, its first line that holds a field)
// decides it, a tab if the line holds one, else a comma if it holds one, else
// runs of blanks (columns aligned with blanks). White space at the end of the
// line decides nothing: "study n1 n2<TAB>" is cut by blanks.
enum Q_separator {
    Q_SEPARATOR_UNDECIDED,  // no line with a field read yet
    Q_SEPARATOR_TAB,
    Q_SEPARATOR_COMMA,
    Q_SEPARATOR_BLANKS,
};
// Cuts one line of a delimited text file into its fields, in place (the
// pointers point into the line), by the file's separator; an undecided
// *separator is first decided from this line, as above. With tabs
// or commas, each separator ends one field, so two of them enclose an empty
// field and one at either end of the line adds an empty field there; blanks
// around a field are not part of it, and every other character is (a comma
// in a tab-separated file, a blank inside a name). With blanks, a run of
// blanks and tabs is one separator. A line of nothing but blanks, tabs and
// commas has no field, and leaves *separator as it was.
void Q_table_fields(char* s_line, Q_separator* separator, std::vector<char*>* fields);
// Loads a text file into the empty table *pt_x (a table of Q_table_new(0, 0),
// or a null pointer for a new one), which is replaced by a new table, so *pt_x
// moves. Lines are read with Q_scan_line (a byte-order mark at the start is
// skipped) and cut with Q_table_fields, the header deciding the separator; a
// line without fields, or whose first character after leading white space is
// comment_char, is skipped. The first line kept is the header (row 0), whose
// names must differ from each other (two columns of one name are fatal,
// naming the file, the line, both column numbers and the name); every later
// line must have as many fields, so that no cell is read in another column: a
// line with more or fewer fields is fatal, naming the file, the line, both
// counts and the header's separator. Returns 0.
int Q_table_load(char*** pt_x, char comment_char, const char* p_template, ...) Q_PRINTF(3, 4);
// The same, also storing in *v_line the file's line number (from 1) of every
// table row, row 0 being the header line.
int Q_table_load_lines(char*** pt_x, std::vector<int>* v_line, char comment_char, const char* s_path);
// Writes the table transposed: one line per column, each cell followed by a tab.
void Q_table_save(char** t_x, const char* p_template, ...) Q_PRINTF(2, 3);
void Q_table_print(char** t_x);
// Transposes in place: (r, c) moves to (c, r).
void Q_table_t(char** t_x);
void Q_table_increase_nrow(char** t_x);
void Q_table_increase_ncol(char** t_x);
void Q_table_decrease_nrow(char** t_x);
void Q_table_decrease_ncol(char** t_x);
// Frees the counts and all cells, not the pointer array.
void Q_free_table(char** t_x);

// Numbers of outside text: the one reader of a number in a cell of a text
// file (a table cell, a field of a peak line, a setting). The whole cell must
// be a decimal number that is finite (in single precision for the float
// form); "20x", "3O", "nan", "inf", "1e999" and hexadecimal forms are no
// number. What a missing value means, and whether it is allowed, is the
// caller's.
enum Q_cell_kind {
    Q_CELL_NUMBER,      // a finite number, stored in *value
    Q_CELL_MISSING,     // "NA", an empty cell or a null pointer
    Q_CELL_NOT_FINITE,  // reads as a number, but "nan", infinite or out of range
    Q_CELL_TEXT,        // anything else ("old", "3O", "20x", "0x10")
};
// *value is written only for Q_CELL_NUMBER.
Q_cell_kind Q_cell_double(const char* s_cell, double* value);
Q_cell_kind Q_cell_float(const char* s_cell, float* value);
// The refusal of a cell: "File '<path>', line <line>, column <column>:
// '<cell>' is not a finite number", the column as given ("3" or "'age'").
std::string Q_cell_refusal(const char* s_path, int line, const std::string& column, const char* s_cell);

// Number words of a command line: a program's argument, an argument of the
// command language, a field of kzm_engine's argument word. The whole word is
// the number: for an int a sign and decimal digits ("1e3", "0x10", "12x",
// " 5" and "" are none), for a float a number as Q_cell_float reads it
// (finite in single precision; "NA" is none); and it lies in [min, max].
// Each returns "" with *value set, or the refusal "<what> '<word>' is not
// <what it should be>": "a whole number" (an int of any value),
// "a whole number from <min> to <max>", "a finite number" (a float of any
// value) or "a number from <min> to <max>".
std::string Q_word_int(const char* what, const char* s_word, int min, int max, int* value);
std::string Q_word_float(const char* what, const char* s_word, float min, float max, float* value);

#endif
