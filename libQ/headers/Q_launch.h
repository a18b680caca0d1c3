// The launcher: every start of another program goes through it (the
// suite's own programs, the desktop's opener). No shell is involved:
// argv[0] names the program (a path, or a bare name looked up on PATH) and
// the program receives exactly the words of argv (null-terminated).
// Standard output is flushed first. The program starts with SIGINT and
// SIGTERM unblocked, whatever the caller holds (but see Q_execute_speaker).
#ifndef Q_LAUNCH_H
#define Q_LAUNCH_H

#include "Q_strings.h"

#include <string>

// Starts the program that argv names.
//  wait != 0: waits for the program and returns its exit status (128 + the
//             signal number when a signal ended it). The program does the
//             caller's work, and ends with the caller: when the caller (the
//             thread that started it) ends without ending it first, killed
//             outright or crashed, the program receives SIGKILL.
//  wait == 0: starts it detached (own session, not a child of the caller) with
//             standard input, output and error on /dev/null; returns 0. It
//             outlives the caller (a browser, a viewer).
// Returns -1 when the program could not be started. SIGINT or SIGTERM that
// ends the caller while it waits is passed on to the program, and the caller
// waits for it to end before it removes its own temporaries.
int Q_execute(char wait, const char* const* argv);
// As Q_execute(1, argv); *ending_signal receives the signal that ended the
// program, 0 when it exited or could not be started.
int Q_execute_wait(const char* const* argv, int* ending_signal);
// As Q_execute_wait, for a program that speaks for the caller's command
// (kzm_engine started by kzm_shell, Q_signals.h): it starts with SIGINT and
// SIGTERM held, so that no signal ends it before it can print its stop
// lines (it takes them then), and *printed_stop_lines receives whether it
// printed them (it tells through a pipe that its environment names,
// Q_STOP_LINES_MARKER_VARIABLE). Only for programs that hold the signals
// from their start themselves (Q_ending_signals_held_from_start): any other
// would never take them.
int Q_execute_speaker(const char* const* argv, int* ending_signal, bool* printed_stop_lines);
// The one text of a program that a signal ended, for its caller's `w`
// line: "The program 'kzm_engine' was ended by signal SIGKILL" (program is
// a path or a name; its last part is named).
std::string Q_ended_by_signal_text(const char* program, int signal_number);
// A process that must start no program (the fuzzing harnesses of tests/fuzz/)
// replaces the launcher: every call of Q_execute then goes to the replacement,
// which returns what Q_execute would. nullptr restores the launcher.
typedef int (*Q_launcher)(char wait, const char* const* argv);
void Q_set_launcher(Q_launcher launcher);
// The same with the words as arguments, ended by a null pointer.
int Q_execute_l(char wait, const char* program, ...) __attribute__((sentinel));
// Starts bin with nargs string arguments and waits; a failed start or a
// non-zero status ends the program with status -1, a signal that ended bin
// through Q_error with Q_ended_by_signal_text.
int Q_execute_r(const char* bin, int nargs, ...);
// Opens an address (or a file name) with the desktop's opener, in the
// background; the address is given printf-style, as the paths of Q_files.h.
int Q_open_browser(const char* p_template, ...) Q_PRINTF(1, 2);
// Opens "file://<working folder>/<name>".
int Q_open_browser_local(const char* p_template, ...) Q_PRINTF(1, 2);
bool Q_program_exists(const char* p_template, ...) Q_PRINTF(1, 2);

#endif
