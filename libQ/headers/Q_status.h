// Status lines, fatal errors and console printers of the utility library.
#ifndef Q_STATUS_H
#define Q_STATUS_H

#define Q_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

// Size of every formatting buffer of the library.
enum { Q_BUFFER = 50000 };

// Status-line protocol: one line per event, the first character its kind;
// a line goes out whole, and none once SIGINT or SIGTERM ends the command
// (the thread waits for the end: Q_signal_wait_if_stopped of Q_signals.h).
void kzm1_print(char c);
void kzm1_print_text(char c, const char* p_template, ...) Q_PRINTF(2, 3);

// Fatal errors and warnings. Q_error may be called from worker threads while
// others compute: the first caller prints its message and ends the process
// with status 1, every other caller waits for that end. The end runs no
// static destructor and no exit handler under the threads that still
// compute, which could crash on what those free: after the message it
// removes the outputs and staging folders that the process had not
// finished (its claimed temporaries, Q_signals.h, and the handlers
// registered with at_quick_exit), flushes standard output and ends by
// quick_exit. Q_exit ends the same way. A fatal error that comes while
// SIGINT or SIGTERM ends the process (a worker whose write the stop cut
// short) prints nothing and waits for that end: the command ends as stopped.
void Q_input_warning(const char* p_template, ...) Q_PRINTF(1, 2);
[[noreturn]] void Q_error(const char* p_template, ...) Q_PRINTF(1, 2);
// The same with another exit status than 1, for a cause that the caller of
// the program tells apart (Q_EXIT_NO_MEMORY of Q_memory.h).
[[noreturn]] void Q_error_status(int status, const char* p_template, ...) Q_PRINTF(2, 3);
void print_backtrace();

// Ends the program with the status after a fatal error or a usage error.
[[noreturn]] void Q_exit(int status);

// For a program whose standard output is the status-line protocol (kzm_shell,
// kzm_engine): a fatal error then ends the command as every other stop does,
// with a `w` line that holds the message and a `c` line, instead of the
// WARNING block; Q_exit with a status other than 0 prints a `w` line naming
// the status and a `c` line.
void Q_set_fatal_status_lines(bool on);

// A process that reads many inputs and must outlive each one's refusal (the
// fuzzing harnesses of tests/fuzz/) installs an exit handler: Q_error and
// Q_exit then call it with the status and the message ("" for Q_exit)
// instead of printing and ending the process. The handler must not return
// (it throws to the caller of the reader); nullptr restores the default.
typedef void (*Q_exit_handler)(int status, const char* s_message);
void Q_set_exit_handler(Q_exit_handler handler);

// Supplied by every program that links the library (mapmath prints its usage).
void Q_print_usage_and_exit();

// Process-wide text buffers of Q_BUFFER characters; the getters return the
// buffer itself. The program folder is filled by Q_init (Q_files.h).
char* get_qs_programdir();
char* get_qs_atlaspath();
void set_qs_atlaspath(const char* path);
char* get_qs_helptopic();
char* get_qs_helpurl();

// Human console forms (the screen argument and the tag are ignored).
void Q_print_action(int screen, const char* p_template, ...) Q_PRINTF(2, 3);
void Q_print_ok(int screen);
void Q_print_done(int screen);
void Q_print_cancelled(int screen);
void Q_print_warning(int screen, const char* p_template, ...) Q_PRINTF(2, 3);
void Q_print(const char* s_tag, int screen, const char* p_template, ...) Q_PRINTF(3, 4);
void Q_print_line(int screen);

// Advances *index and returns that argument; past the end it calls
// Q_print_usage_and_exit() first.
char* Q_read_arg_value(int argc, char** argv, int* index);

// Console prompts, answered on standard input. Included here, after the macros
// above, because they need the voxel type of the strings module.
#include "Q_strings.h"

typedef struct {
    char s_name[Q_BUFFER];  // label, empty for none
    char type;  // b boolean, f file, n number, o options of the caller, t own options, s string, v voxel
    float min, max;
    int exp;  // decimal places of a number prompt, 0 to -6
    int opts;
    char** vs_opt;
    char s_user[Q_BUFFER];  // the text answer
    float user;  // the numeric answer or default
    voxel user_v;  // the coordinate answer
} input;

char Q_input_get_boolean(char ini);
float Q_input_get_num(float ini, float min, float max, int exp, char cancel);
int Q_input_get_opt(int opts, char** vs_opts, int x);
void Q_input_get_str(char* s_str);
int Q_input_get_file(char* s_folder);
int Q_input_get_folder(char* s_folder);
voxel Q_input_get_voxel(voxel v);
char Q_input_boolean(const char* s_text, char ini);
int Q_input_folder(char* s_folder, const char* s_text);
int Q_input_opt(const char* s_text, int x, int opts, const char* s_i, ...);
int Q_input_file(char** vs_files, const char* s_text, char save_multiple, int extensions, char** vs_extensions);
void Q_input_item_boolean(input* v_item, int pos, const char* s_name, char ini);
void Q_input_item_file(input* v_item, int pos, const char* s_name, const char* s_default, char** vs_extensions);
void Q_input_item_num(input* v_item, int pos, const char* s_name, float min, float max, int exp, float ini);
void Q_input_item_opt(input* v_item, int pos, const char* s_name, int opts, char** vs_opt, int ini);
void Q_input_item_temp_opt(input* v_item, int pos, const char* s_name, int ini, int opts, const char* s_i, ...);
void Q_input_item_str(input* v_item, int pos, const char* s_name, const char* s_default);
void Q_input_item_voxel(input* v_item, int pos, const char* s_name, voxel v);
int Q_input(const char* s_text, int items, input* v_item);

#endif
