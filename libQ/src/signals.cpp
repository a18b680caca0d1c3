// Ending signals: what SIGINT and SIGTERM clean up before they end a process.
#include "Q_signals.h"
#include "Q_hooks.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The handler may use only async-signal-safe calls, so it cannot read the
// lists of outputs and sets (which mutexes guard): every temporary also takes
// a slot of this fixed table, claimed and released with atomic stores, which
// holds its absolute name (a file, or the staging folder of an output set,
// removed with all it holds).
//
// The handler first takes the end of the process for itself (one end per
// process: a second signal, or a fatal error in another thread, waits for
// it) and waits for the threads that are in the middle of a change of the
// temporaries (Q_temporary_change: a claim and the creation of its file, a
// rename and the release of its slot) to finish it; a thread that begins one
// afterwards waits for the end, so nothing appears on the disk that the
// handler could miss. Then it passes the signal on to the programs that the
// process waits for (Q_execute) and waits for them to end, so that they
// remove their own temporaries and write nothing more into those of the
// process; then it removes the temporaries of its own process, prints the
// stop lines when the process speaks for a command (Q_set_stop_lines),
// restores the default action and raises the signal again, so the process
// still ends by that signal. While an output set is put in place the signal
// waits for the commit to end.
enum { SIGNAL_SLOTS = 256, CHILD_SLOTS = 64 };
enum : int { SLOT_FREE = 0, SLOT_FILLING = 1, SLOT_IN_USE = 2 };
struct SignalSlot {
    std::atomic<int> state;
    pid_t pid;
    bool tree;  // a folder, removed with everything in it
    char name[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");
SignalSlot signal_slots[SIGNAL_SLOTS];
// A program started and waited for: its id and that of the process waiting.
struct ChildSlot {
    std::atomic<int> state;
    pid_t parent, child;
};
ChildSlot child_slots[CHILD_SLOTS];
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM};

// The process that prints the stop lines (0: none), the process whose
// commit holds the signal back and the commits in progress there, the signal
// held back, the signal that came during a commit that put its files in
// place, and whether a handler is already ending the process.
std::atomic<pid_t> stop_lines_owner{0};
// The process that handed its command to a program that speaks for it (it
// turned its stop lines off meanwhile): that program's outcome is the
// command's.
std::atomic<pid_t> handed_over{0};
std::atomic<pid_t> commit_owner{0};
std::atomic<int> commits{0};
std::atomic<int> held_signal{0};
std::atomic<int> stop_requested{0};
// Who ends the process: nobody yet, a handler of SIGINT or SIGTERM, or a
// fatal error (Q_error, Q_exit), with the thread that ends it by a fatal
// error.
enum : int { NOT_ENDING = 0, ENDING_BY_SIGNAL = 1, ENDING_BY_FATAL_ERROR = 2 };
std::atomic<int> ending{NOT_ENDING};
std::atomic<pthread_t> fatal_ender{};
static_assert(std::atomic<pthread_t>::is_always_lock_free, "the signal handler may read the ender");
// The changes of the temporaries under way, in all threads and in this one
// (a change may hold another inside it, and a fatal error may come in the
// middle of one: neither waits for its own thread).
std::atomic<int> changes_under_way{0};
thread_local int changes_of_this_thread = 0;
// Whether SIGINT and SIGTERM are held from the start of the program until
// its stop lines are on (Q_ending_signals_held_from_start).
std::atomic<bool> held_from_start{false};

// SIGINT and SIGTERM, to block or unblock them together.
sigset_t ending_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : ENDING_SIGNALS) sigaddset(&set, signal_number);
    return set;
}

// Removes everything in the folder open as fd, down to depth folders below
// it. System calls only, so the signal handler can use it; entries that
// cannot be removed stay.
void remove_entries(int fd, int depth)
{
    alignas(8) char block[4096];
    bool removed = true;
    while (removed) {
        // Removing entries while reading a folder may skip some: read it
        // again until a pass removes nothing.
        removed = false;
        if (lseek(fd, 0, SEEK_SET) != 0) return;
        ssize_t n;
        while ((n = getdents64(fd, block, sizeof block)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const dirent64* e = reinterpret_cast<const dirent64*>(block + at);
                at += e->d_reclen;
                const char* name = e->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                if (unlinkat(fd, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (depth > 0) {
                    const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (sub >= 0) {
                        remove_entries(sub, depth - 1);
                        close(sub);
                    }
                }
                if (unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
            }
        }
    }
}

void write_text(const char* text)
{
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t n = write(STDOUT_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// A thread that may not go on because the process is ending: it waits for
// the end (its ending signals held, so no handler runs in it).
[[noreturn]] void wait_for_the_end()
{
    sigset_t before;
    Q_block_ending_signals(&before);
    for (;;) pause();
}

// Waits until no other thread is in the middle of a change of the
// temporaries (async-signal-safe: the others finish theirs and begin no
// more). own: the changes of the calling thread (a handler runs in none,
// since a change holds the signals in its thread).
void wait_for_changes_under_way(int own)
{
    const struct timespec moment = {0, 100000};
    while (changes_under_way.load() != own) nanosleep(&moment, nullptr);
}

// Removes the temporaries that this process claimed (async-signal-safe).
void remove_claimed_temporaries()
{
    const pid_t self = getpid();
    for (SignalSlot& slot : signal_slots)
        if (slot.state.load(std::memory_order_acquire) == SLOT_IN_USE && slot.pid == self) {
            if (slot.tree)
                Q_remove_tree(slot.name);
            else
                unlink(slot.name);
        }
}

// Ends the process by the signal after its cleanup (async-signal-safe). It
// holds both ending signals in its thread from the start: called outside a
// handler (at the end of a commit), a signal that came meanwhile would
// otherwise run a second end in the same thread, which would wait for the
// first for ever.
void end_by_signal(int signal_number)
{
    sigset_t before;
    Q_block_ending_signals(&before);
    int first = NOT_ENDING;
    if (!ending.compare_exchange_strong(first, ENDING_BY_SIGNAL)) {
        // Another thread ends the process by a signal already: wait for it.
        if (first == ENDING_BY_SIGNAL) wait_for_the_end();
        // A fatal error ends it, and says why: the thread goes on where the
        // signal found it (it may hold what the end needs) until that end.
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return;
    }
    wait_for_changes_under_way(0);
    const pid_t self = getpid();
    // A program that speaks for the command and ends by exiting (it was
    // putting its results in place, and finished) gives the command its
    // status; one that the signal ends, its signal.
    int exited = -1;
    for (ChildSlot& slot : child_slots)
        if (slot.state.load(std::memory_order_acquire) == SLOT_IN_USE && slot.parent == self) {
            kill(slot.child, signal_number);
            int status = 0;
            pid_t waited;
            while ((waited = waitpid(slot.child, &status, 0)) < 0 && errno == EINTR) {
            }
            if (waited == slot.child && WIFEXITED(status)) exited = WEXITSTATUS(status);
        }
    remove_claimed_temporaries();
    if (stop_lines_owner.load() == self)
        write_text(signal_number == SIGINT ? "wThe command was stopped by SIGINT\nc\n"
                                           : "wThe command was stopped by SIGTERM\nc\n");
    if (handed_over.load() == self && exited >= 0) _exit(exited);
    // The default action, then the signal taken in this thread at once: the
    // process ends by it.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);
}

extern "C" void on_ending_signal(int signal_number)
{
    if (commits.load() > 0 && commit_owner.load() == getpid()) {
        held_signal.store(signal_number);
        return;
    }
    end_by_signal(signal_number);
}

// Takes SIGINT and SIGTERM where they still have their default action (a
// signal that the process ignores, or handles itself, stays as it is).
void install_signal_handlers()
{
    for (const int signal_number : ENDING_SIGNALS) {
        struct sigaction old;
        if (sigaction(signal_number, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
            old.sa_handler != SIG_DFL)
            continue;
        struct sigaction action = {};
        action.sa_handler = on_ending_signal;
        sigemptyset(&action.sa_mask);
        for (const int other : ENDING_SIGNALS) sigaddset(&action.sa_mask, other);
        sigaction(signal_number, &action, nullptr);
    }
}

void ensure_signal_handlers()
{
    static std::once_flag installed;
    std::call_once(installed, install_signal_handlers);
}

// Claims a free slot of a table and fills it before the handler may read
// it; -1 when none is free.
template <typename Slot, size_t N, typename Fill>
int claim_slot(Slot (&slots)[N], Fill fill)
{
    for (size_t i = 0; i < N; i++) {
        int expected = SLOT_FREE;
        if (!slots[i].state.compare_exchange_strong(expected, SLOT_FILLING)) continue;
        fill(slots[i]);
        slots[i].state.store(SLOT_IN_USE, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

template <typename Slot, size_t N>
void release_slot(Slot (&slots)[N], int slot)
{
    if (slot >= 0) slots[slot].state.store(SLOT_FREE, std::memory_order_release);
}

}  // namespace

void Q_remove_tree(const char* path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    remove_entries(fd, 8);
    close(fd);
    rmdir(path);
}

namespace {

// A child made by fork holds only the thread that forked: the changes of the
// others are not under way there.
void count_changes_after_fork() { changes_under_way.store(changes_of_this_thread); }

}  // namespace

Q_temporary_change::Q_temporary_change()
{
    static const bool counted_after_fork = pthread_atfork(nullptr, nullptr, count_changes_after_fork) == 0;
    (void)counted_after_fork;
    Q_block_ending_signals(&before_);
    changes_under_way.fetch_add(1);
    changes_of_this_thread++;
    const int ender = ending.load();
    // Inside a change of its own the thread is awaited: it goes on.
    if (ender == NOT_ENDING || changes_of_this_thread > 1 ||
        (ender == ENDING_BY_FATAL_ERROR && pthread_equal(fatal_ender.load(), pthread_self())))
        return;
    // The process is ending, and its cleanup may have passed this
    // temporary's slot already: nothing more is made.
    changes_of_this_thread--;
    changes_under_way.fetch_sub(1);
    wait_for_the_end();
}

Q_temporary_change::~Q_temporary_change()
{
    changes_of_this_thread--;
    changes_under_way.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void Q_signal_begin_fatal_end()
{
    int first = NOT_ENDING;
    if (ending.compare_exchange_strong(first, ENDING_BY_FATAL_ERROR)) {
        fatal_ender.store(pthread_self());
        wait_for_changes_under_way(changes_of_this_thread);
        return;
    }
    // A signal ends the process: its lines are the command's end. The
    // handler waits for no change of this thread, which ends here.
    if (first == ENDING_BY_SIGNAL) {
        changes_under_way.fetch_sub(changes_of_this_thread);
        changes_of_this_thread = 0;
        wait_for_the_end();
    }
}

void Q_signal_remove_temporaries() { remove_claimed_temporaries(); }

int Q_signal_claim_temporary(const std::string& temp, bool tree)
{
    ensure_signal_handlers();
    std::string name = temp;
    if (name[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        name = std::string(cwd) + "/" + name;
    }
    if (name.size() >= PATH_MAX) return -1;
    return claim_slot(signal_slots, [&](SignalSlot& slot) {
        slot.pid = getpid();
        slot.tree = tree;
        memcpy(slot.name, name.c_str(), name.size() + 1);
    });
}

void Q_signal_release_temporary(int slot) { release_slot(signal_slots, slot); }

int Q_signal_claim_child(pid_t child)
{
    ensure_signal_handlers();
    return claim_slot(child_slots, [&](ChildSlot& slot) {
        slot.parent = getpid();
        slot.child = child;
    });
}

void Q_signal_release_child(int slot) { release_slot(child_slots, slot); }

void Q_block_ending_signals(sigset_t* before)
{
    const sigset_t set = ending_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, before);
}

Q_ending_signals_held_from_start::Q_ending_signals_held_from_start()
{
    const sigset_t set = ending_signal_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    held_from_start.store(true);
    Q_hook_pause("start");
}

bool Q_set_stop_lines(bool on)
{
    ensure_signal_handlers();
    const pid_t self = getpid();
    const bool was_on = stop_lines_owner.exchange(on ? self : 0) == self;
    if (on)
        handed_over.store(0);
    else if (was_on)
        handed_over.store(self);
    // The handlers and the lines are in place: a signal held since the
    // start comes now.
    if (on && held_from_start.exchange(false)) {
        const sigset_t set = ending_signal_set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    return was_on;
}

void Q_hold_ending_signals()
{
    ensure_signal_handlers();
    commit_owner.store(getpid());
    commits.fetch_add(1);
}

void Q_release_ending_signals(bool committed)
{
    if (commits.fetch_sub(1) != 1) return;
    const int held = held_signal.exchange(0);
    if (held == 0) return;
    // A result in place is reported as a result; a commit undone leaves the
    // earlier files, and the signal ends the process as it would have.
    if (committed)
        stop_requested.store(held);
    else
        end_by_signal(held);
}

int Q_stop_requested() { return stop_requested.load(); }
