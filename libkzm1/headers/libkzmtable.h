// The study table kzm_table.txt: one line per study with its name, sample sizes,
// moderators and global measures. It is held transposed as a string table: one
// row per variable, column 0 the variable's name, columns 1..k the studies.
#ifndef LIBKZMTABLE_H
#define LIBKZMTABLE_H

#include "kzm_names.h"

// Most studies a table may hold (the analysis state keeps a map pointer pair per study).
enum { KZM1_MAX_STUDIES = 3000 };

// The study table's file in the data folder.
extern const char KZM_TABLE_FILE[];

// Replaces the process-wide study table with the file; a missing file gives a
// table of the variables "study", "t_thr" and "n1" without studies. A line
// whose fields do not match the header's one to one and a header that names
// two columns alike (Q_table_load), a header read as one column (cut by none
// of the separators), a header without the column "n1" or "study", study
// names that cannot be used as file names and sample sizes that are no whole
// number or implausible are fatal, naming the file.
void kzmtable_load(const char* s_path);

// The process-wide study table (string-table layout).
char** get_kzm_table();
// Where the table's cells stand, for messages: the file it was loaded from
// (KZM_TABLE_FILE when none was), and the file line of table column `column`
// (a study from 1 on, 0 the header line); 0 for a table not loaded from a file.
const char* kzmtable_path();
int kzmtable_line(int column);
// A sample-size cell ("n1", "n2") as the loader has checked it: the number
// ("2e1" is 20; a fraction, which the loader refuses, is truncated toward
// zero); "NA" (which only n2 may be: a one-sample study) is 0, and so is a
// text that is no number, which the loader refuses too.
int kzmtable_subjects(const char* s_cell);
// For a command that needs studies: 0 when the table holds at least one;
// otherwise the `w` line that says why (kzm_table.txt missing from the data
// folder, named with it, or a table without studies), the `c` line, and -1.
int kzmtable_require_studies();

// Writes "(none)" and then the names of the variables other than "study", "n1"
// and "n2" (pointers into the table); returns the number of entries written.
int kzmtable_get_variables(const char** vs_out);
// Writes "(none)" and then the names of the variables whose study values are all
// "1", "0" or "NA"; returns the number of entries written.
int kzmtable_get_variables_indicator(const char** vs_out);

// Editing: each returns a new table of fresh copies owned by the caller (free it
// with Q_free_table and free()), or the given table itself when the name is not
// found by the deleting forms. The given table is never changed.
char** kzmtable_del_variable(char** t_table, const char* s_name);
char** kzmtable_del_study(char** t_table, const char* s_name);
// values[1..k] fill the new row; without values the row holds "NA".
char** kzmtable_add_variable(char** t_table, const char* s_name, char** vs_values);
char** kzmtable_add_variable(char** t_table, const char* s_name);
// values[1..rows-1] fill the new column; without values the column holds "NA".
char** kzmtable_add_study(char** t_table, const char* s_name, char** vs_values);
char** kzmtable_add_study(char** t_table, const char* s_name);

// Prints "Printing row x col, R x C table:" and every row, each cell followed by a blank.
void kzmtable_print_table(char** t_table);

// Index of cell (row, col) in a string table's pointer array.
int coords2ind(int row, int col, int ncol);

#endif
