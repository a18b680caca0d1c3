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
// Loads a text file into the empty table *pt_x (a table of Q_table_new(0, 0),
// or a null pointer for a new one); the pointer array grows as the file needs,
// so *pt_x may move. Cells of short rows are null. Returns 0.
// Lines are read with Q_scan_line (a byte-order mark at the start is skipped).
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

#endif
