// Ending signals: SIGINT and SIGTERM end a process after they removed its
// temporaries, passed the signal on to the programs it waits for, and
// printed the stop lines of the command it speaks for; a commit of an output
// set holds them back until it ends.
//
// A stop is a stop: what a stopped process leaves is what it had put in
// place (whole files renamed over their names, whole sets), never a
// temporary, a staging folder or a half-written file, and the command ends
// with the stop lines and the signal's status, never as a file that could
// not be written. The handler runs in the thread that started the worker
// threads (they hold the ending signals, Q_threads.h); once it has taken the
// end of the process, the other threads go on only until they would change
// the temporaries or end the process by a fatal error, and wait there for
// the end.
#ifndef Q_SIGNALS_H
#define Q_SIGNALS_H

#include <signal.h>
#include <sys/types.h>

#include <string>

// Temporaries removed when SIGINT or SIGTERM ends the process (and when a
// fatal error ends it, Q_status.h): a file, or a folder with all it holds
// (tree). A temporary is known from the moment it exists until it is gone:
// its slot is claimed before it is made, and released only once it was
// renamed or removed; the claim and the making happen inside one
// Q_temporary_change, and so do a rename and the release that follows it.
// Returns the slot of the temporary, -1 when none is free (the temporary
// then stays, and the next run that writes there removes it as stale). The
// first claim installs the handlers, on signals that still have their
// default action.
int Q_signal_claim_temporary(const std::string& path, bool tree);
void Q_signal_release_temporary(int slot);

// A change of the temporaries that the handler must not meet half made (a
// claim and the making of the temporary; a rename and the release of its
// slot), for the life of the object: a few system calls, never a wait. The
// calling thread holds SIGINT and SIGTERM meanwhile, and a handler that ends
// the process waits for every change under way before it removes the
// temporaries. A thread that begins one while the process is ending (by a
// signal, or by a fatal error of another thread) waits for that end instead,
// so nothing is made that the cleanup would miss; one begun inside another
// of the same thread goes on.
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
// end, and a write that failed because the handler removed its temporary is
// no fault); otherwise the fatal error has the end for itself, a signal that
// comes later changes nothing, and this returns once the changes of the
// temporaries under way are done. Then Q_signal_remove_temporaries removes
// every temporary that the process claimed.
void Q_signal_begin_fatal_end();
void Q_signal_remove_temporaries();

// A program that the process waits for receives the signal that ends the
// process, which waits for it to end before it removes its own temporaries.
int Q_signal_claim_child(pid_t child);
void Q_signal_release_child(int slot);

// The stop lines of a command that a signal ends. Once a process turns them
// on, SIGINT or SIGTERM that ends it prints, after its temporaries are
// removed (and the programs it waits for have ended), the status lines
// "wThe command was stopped by SIGINT" (or SIGTERM) and "c" on standard
// output. For the process that runs a command and speaks for it; a process
// that hands the command to another program that speaks for it turns them
// off meanwhile; when the signal ends such a process, the program that
// speaks for it gives the outcome: the process exits with that program's
// exit status when it ended by exiting (a program that was putting its
// results in place finishes, and reports them), and by the signal otherwise.
// Returns whether they were on.
bool Q_set_stop_lines(bool on);

// A program that speaks for a command (kzm_shell, kzm_engine) holds SIGINT
// and SIGTERM back from its start until its stop lines are on: a signal
// that comes while it starts (before Q_set_stop_lines(true)) is taken then,
// and ends the command with its stop lines instead of ending the program
// without a word. It turns them on before its first wait (for a lock of the
// data folder, Q_lock.h) and before it reads or changes anything, so that
// every wait can be stopped. Such a program defines one object of this type at
// namespace scope in the file of its main, whose constructor blocks the
// signals before main runs; Q_set_stop_lines(true) unblocks them. A program
// without it never holds them. The programs it starts (Q_execute) start with
// them unblocked.
struct Q_ending_signals_held_from_start {
    Q_ending_signals_held_from_start();
};

// A commit holds SIGINT and SIGTERM back from its start to its end. At the
// end, a signal that came meanwhile ends the process when the commit put
// nothing in place (committed false); when it put its files in place, the
// process goes on and Q_stop_requested returns the signal, so the command
// reports its result and ends as one that was asked to stop.
void Q_hold_ending_signals();
void Q_release_ending_signals(bool committed);
// The signal that came during a commit that then put its files in place,
// 0 when none did.
int Q_stop_requested();

// Blocks SIGINT and SIGTERM in the calling thread; before receives the mask
// as it was, which pthread_sigmask(SIG_SETMASK, before, nullptr) restores.
void Q_block_ending_signals(sigset_t* before);

// Removes a folder with everything in it (symbolic links are removed, not
// followed). Async-signal-safe.
void Q_remove_tree(const char* path);

#endif
