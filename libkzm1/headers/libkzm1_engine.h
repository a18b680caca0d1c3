// The run of one named analysis command by kzm_engine: the folder options,
// the data folder, the install root, the settings and study table, the fields
// of the comma-joined argument word and the dispatch of the command word
// through a table of {command word, handler}.
#ifndef LIBKZM1_ENGINE_H
#define LIBKZM1_ENGINE_H

#include <string>
#include <vector>

// One command word, its handler and the kinds of its number fields. The
// handler receives the field table (at least KZM_ENGINE_MIN_FIELDS slots; a
// slot that the argument word does not supply holds "") and the number of
// fields actually present, and returns 0 when its command reached its end,
// anything else when it stopped unfinished. `numbers` holds one character
// per field from the first on: 'i' a whole number within int, 'c' one within
// a signed byte, 'f' a number finite in single precision, any other character
// a field that is not checked here (nullptr: none is).
struct kzm_engine_command {
    const char* word;
    int (*run)(char** fields, int count);
    const char* numbers;
};

enum { KZM_ENGINE_MIN_FIELDS = 16 };

// Removes k entries at the front of the n entries that start at v: entry q + k
// moves to q for q = 0 ... n - k - 1 and k is returned; the last k places keep
// their contents. With k not below n nothing changes and 0 is returned.
int swapArgv(int n, int k, char** v);

// Cuts the argument word in place at every "," (fields neither trimmed nor
// unquoted; empty fields count). The result holds max(count, 16) slots, those
// beyond the present fields pointing at "". Without an argument word
// (nullptr) there are no fields.
std::vector<char*> kzm_engine_fields(char* word, int* count);

// Number fields, read whole as the kinds of `numbers` are checked
// (Q_word_int, Q_word_float): a whole number within int or within one signed
// byte, a number finite in single precision. An empty field (absent) reads
// as 0, and so does one that is no such number, which kzm_engine_main has
// refused before the handler runs.
int kzm_engine_int(const char* field);
char kzm_engine_char(const char* field);
float kzm_engine_float(const char* field);
// A count field that must be read exactly: an optional sign and decimal
// digits within the range of int, nothing else; false otherwise.
bool kzm_engine_whole(const char* field, int* value);
// The check of the fields that `numbers` marks: "" when each is empty or a
// number of its kind; else the refusal of the first that is not, naming the
// command word and the field's place ("multi field 5 '1e3' is not a whole
// number").
std::string kzm_engine_number_problem(const kzm_engine_command& command, char** fields);

// The whole run of kzm_engine with the given dispatch table: the command word
// is argv[1] as started; the "-d" (data folder) and "-s" pairs are removed
// wherever they stand after it, and each folder must exist (else the message
// on standard error and -1). Changes to the data folder (-1 when it cannot be
// entered), sets the install root from the program's own file, loads the
// settings and kzm_table.txt, runs the first handler whose word matches the
// command word exactly (a `w` line naming an unknown word, and a `c` line) and
// writes the settings back. A number field that is not read whole
// (kzm_engine_number_problem) stops the command before its handler runs, with
// a `w` line that names it and a `c` line. Returns 0 when the handler reached
// the end of its command, 1 when it stopped unfinished, a field was refused
// or the word is unknown. Without a
// command word: a usage line on standard error and -1. SIGINT or SIGTERM ends
// the command with the stop lines of Q_set_stop_lines (`w`, `c`), by that
// signal, from the start: also while it waits for the data folder's lock to
// undo what a killed run left, before it changed anything.
int kzm_engine_main(int argc, char** argv, const kzm_engine_command* table, int commands);

#endif
