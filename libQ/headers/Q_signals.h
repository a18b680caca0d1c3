// Ending signals: SIGINT and SIGTERM end a process after they removed its
// temporaries, passed the signal on to the programs it waits for, and
// printed the stop lines of the command it speaks for; a commit of an output
// set holds them back until it ends, and then ends the process.
//
// A stop is a stop: what a stopped process leaves is what it had put in
// place (whole files renamed over their names, whole sets), never a
// temporary, a staging folder or a half-written file, and the command ends
// with the stop lines and the signal's status, never as a file that could
// not be written, never as a success. The handler only records the signal
// and wakes a thread of the library that waits for it (the ending thread,
// made with the first temporary, program waited for, stop lines or commit);
// that thread interrupts nobody, so it may wait for what other threads are
// doing (a thread in the middle of malloc, stdio or a lock goes on and
// finishes it). Once it has taken the end of the process, the other threads
// go on only until they would change the temporaries, start a program,
// begin a commit, print on standard output or end the process by a fatal
// error, and wait there for the end. A process forked from one that had the
// thread has none until it makes one of its own: there the handler ends the
// process itself, which is sound in a process of one thread.
#ifndef Q_SIGNALS_H
#define Q_SIGNALS_H

#include <signal.h>
#include <sys/types.h>

#include <string>

// Temporaries removed when SIGINT or SIGTERM ends the process (and when a
// fatal error ends it, Q_status.h): a file, or a folder with all it holds.
// A temporary is known from the moment it exists until it is gone: its
// slot in a fixed table is claimed before it is made, and released only
// once it was renamed or removed; the claim and the making happen inside
// one Q_temporary_change, and so do the rename or removal and the release.
// The first temporary installs the handlers, on signals that still have
// their default action, and makes the ending thread.
//
// Makes the temporary path: a file opened with open's flags (O_CREAT and
// O_EXCL are added) and mode, or a folder made with the mode. Returns 0,
// or the error (errno) that kept it from being made (nothing is claimed
// then; EEXIST when the name is taken). made->fd is the file's descriptor
// (-1 for a folder), made->slot its slot: -1 when none is free, and the
// temporary then stays after a stop (the next run that writes there
// removes it as stale).
enum Q_temporary_kind { Q_TEMPORARY_FILE, Q_TEMPORARY_FOLDER };
struct Q_temporary {
    int slot = -1;
    int fd = -1;
};
int Q_temporary_make(const std::string& path, Q_temporary_kind kind, int flags, mode_t mode, Q_temporary* made);
// Renames the temporary path over dest, or removes it (a folder with all it
// holds) when dest is nullptr or the rename fails, and releases its slot
// (*slot becomes -1). Returns 0, or the error of the rename.
int Q_temporary_end(const std::string& path, const char* dest, int* slot);
// Releases the slot of a temporary that stays, as something else now (a
// staging folder that a commit's journal names): a stop leaves it.
void Q_signal_release_temporary(int slot);

// A change of the temporaries that the ending must not meet half made (a
// claim and the making of the temporary; a rename or removal and the
// release of its slot; the start of a program and its claim), for the life
// of the object: a few system calls, never a wait. The calling thread holds
// SIGINT and SIGTERM meanwhile, and the end by a signal waits for every
// change under way before it removes the temporaries. A thread that begins
// one while the process is ending (by a signal, or by a fatal error of
// another thread) waits for that end instead, so nothing is made that the
// cleanup would miss; one begun inside another of the same thread goes on.
class Q_temporary_change {
public:
    Q_temporary_change();
    ~Q_temporary_change();
    Q_temporary_change(const Q_temporary_change&) = delete;
    Q_temporary_change& operator=(const Q_temporary_change&) = delete;

private:
    sigset_t before_;
};

// The end of the process by a fatal error (Q_error, Q_exit of Q_status.h),
// before it prints anything: when SIGINT or SIGTERM already ends the process,
// the calling thread waits for that end (the stop lines are the command's
// end, and a write that failed because the end removed its temporary is no
// fault); otherwise the fatal error has the end for itself, a signal that
// comes later changes nothing, and this returns once the changes of the
// temporaries under way are done. Then Q_signal_remove_temporaries removes
// every temporary that the process claimed.
void Q_signal_begin_fatal_end();
void Q_signal_remove_temporaries();

// A program that the process waits for receives the signal that ends the
// process, which waits for it to end before it removes its own temporaries.
// The launcher (Q_execute) claims it inside the Q_temporary_change of its
// start, with the read end of its stop-line marker (-1 for none, see below)
// and, once the program is started, waits for it through
// Q_signal_wait_child, which returns waitpid's result, sets *status, tells
// whether the program printed its stop lines, and releases the slot. A
// thread that waited for a program while the process ends by a signal waits
// for that end there.
int Q_signal_claim_child(pid_t child, int marker);
pid_t Q_signal_wait_child(int slot, pid_t child, int* status, bool* printed_stop_lines);

// The stop lines of a command that a signal ends. Once a process turns them
// on, SIGINT or SIGTERM that ends it prints, after its temporaries are
// removed (and the programs it waits for have ended), the status lines
// "wThe command was stopped by SIGINT" (or SIGTERM) and "c" on standard
// output: the last lines of the command (standard output is held from the
// moment the end is taken, and what was printed before goes out first).
// For the process that runs a command and speaks for it; a process that
// hands the command to another program that speaks for it (started by
// Q_execute_speaker, Q_launch.h) turns them off meanwhile. When the signal
// ends such a process, that program gives the outcome: the process exits
// with its exit status when it ended by exiting (it reported the command's
// end itself), and ends by the signal otherwise, with the stop lines unless
// the program printed them. Returns whether they were on.
bool Q_set_stop_lines(bool on);
// The environment variable that tells a program started by
// Q_execute_speaker which descriptor receives a byte once it has printed its
// stop lines: the marker by which its caller knows that they came.
extern const char Q_STOP_LINES_MARKER_VARIABLE[];
// Ends the process by the signal as a stop that comes now would (the
// changes under way finished, the programs waited for ended, the
// temporaries removed), with the stop lines when they are on and a program
// that spoke for the command has not printed them already. For a process
// whose program that spoke for the command was ended by that signal alone.
[[noreturn]] void Q_end_by_signal(int signal_number, bool stop_lines_printed);

// A thread that is about to go on with the command's output (a status line,
// Q_status.h) after SIGINT or SIGTERM came waits for the end instead (one
// that came during a commit waits for the commit's end): the command says
// nothing after the signal but what its end prints. Returns at once when no
// signal came, and in the thread that carries out the end.
void Q_signal_wait_if_stopped();

// A program that speaks for a command (kzm_shell, kzm_engine) holds SIGINT
// and SIGTERM back from its start until its stop lines are on: a signal
// that comes while it starts (before Q_set_stop_lines(true)) is taken then,
// and ends the command with its stop lines instead of ending the program
// without a word. It turns them on before its first wait (for a lock of the
// data folder, Q_lock.h) and before it reads or changes anything, so that
// every wait can be stopped. Such a program defines one object of this type at
// namespace scope in the file of its main, whose constructor blocks the
// signals before main runs; Q_set_stop_lines(true) unblocks them. A program
// without it never holds them. A program started by Q_execute_speaker
// starts with them held already (the mask goes through exec), so no signal
// can end it before this object exists; the other programs that Q_execute
// starts, with them unblocked. A program started from a shell of the user
// can still be ended by a signal that comes before its static objects are
// made (the first milliseconds), without a word.
struct Q_ending_signals_held_from_start {
    Q_ending_signals_held_from_start();
};

// A commit holds SIGINT and SIGTERM back from its start to its end. A
// commit does not begin once a signal has come (the thread waits for the
// end instead). At its end, a signal that came meanwhile ends the process:
// the command first says whether the commit put its results in place
// (committed) or kept the earlier ones, in the line of
// Q_set_commit_stop_printer, then come the stop lines, and the process ends
// by the signal; it never goes on to report a success.
void Q_hold_ending_signals();
void Q_release_ending_signals(bool committed);
// How the line of a commit that a signal stopped is printed ("SIGTERM came
// while the results were put in place: they are in place", or "...: they
// were not put in place, and the earlier ones are kept"): by default an `i`
// status line where the stop lines are on, and no line elsewhere; a
// program that speaks in a form of its own (mapmath) prints it with its
// printer. The printer runs while standard output is held by the ending
// thread, and may use stdio.
typedef void (*Q_commit_stop_printer)(const char* text);
void Q_set_commit_stop_printer(Q_commit_stop_printer printer);

// Blocks SIGINT and SIGTERM in the calling thread; before receives the mask
// as it was, which pthread_sigmask(SIG_SETMASK, before, nullptr) restores.
void Q_block_ending_signals(sigset_t* before);

// Removes a folder with everything in it (symbolic links are removed, not
// followed). Async-signal-safe.
void Q_remove_tree(const char* path);

#endif
