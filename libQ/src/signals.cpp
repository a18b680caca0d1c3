// Ending signals: what SIGINT and SIGTERM clean up before they end a process.
#include "Q_signals.h"
#include "Q_hooks.h"
#include "Q_status.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

const char Q_STOP_LINES_MARKER_VARIABLE[] = "KZM_STOP_LINES_FD";

namespace {

// The end reads no list that a mutex guards (the handler of a process
// without the ending thread cannot): every temporary also takes a slot of
// this fixed table, claimed and released with atomic stores, which holds its
// absolute name (a file, or the staging folder of an output set, removed
// with all it holds).
//
// The end by a signal first takes the end of the process for itself (one
// end per process: a second signal, or a fatal error in another thread,
// waits for it), holds standard output, and waits for the threads that are
// in the middle of a change of the temporaries (Q_temporary_change: the
// making of a temporary and its claim, a rename or removal and the release
// of its slot, the start of a program and its claim) to finish it; a thread
// that begins one afterwards waits for the end, so nothing appears on the
// disk that the end could miss. Then it passes the signal on to the
// programs that the process waits for and waits until their waiters have
// reaped them, so that they removed their own temporaries and write nothing
// more into those of the process; then it removes the temporaries of its
// own process, prints the stop lines when the process speaks for a command
// (Q_set_stop_lines), restores the default action and raises the signal
// again, so the process still ends by that signal. While an output set is
// put in place the signal waits for the commit to end, which then ends the
// process.
//
// The handler itself only records the signal and wakes the ending thread
// through a pipe: the end runs in a thread that interrupted nobody, so it
// may wait for the other threads, which go on with what they were doing (a
// thread that the signal met inside malloc, stdio or a lock finishes that).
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

// A program started and waited for: the process waiting, the program's id,
// the read end of its stop-line marker (-1 for none), and once it ended, its
// status (as waitpid gives it) and whether it printed its stop lines. In
// use, it runs (the end may signal it, SIGNALLING while it does); its waiter
// marks it REAPING once it has ended, when no signal may reach its id any
// more (another process may get it once it is reaped), and ENDED once its
// status is there.
enum : int { CHILD_RUNNING = SLOT_IN_USE, CHILD_SIGNALLING = 3, CHILD_REAPING = 4, CHILD_ENDED = 5 };
struct ChildSlot {
    std::atomic<int> state;
    pid_t parent, child;
    int marker;
    int status;
    bool printed;
};
ChildSlot child_slots[CHILD_SLOTS];
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM};

// The process that prints the stop lines (0: none), and the process that
// handed its command to a program that speaks for it (it turned its stop
// lines off meanwhile): that program's outcome is the command's. Whether
// such a program printed its stop lines, and the exit status of one that
// ended by exiting (-1 none), once its waiter reaped it.
std::atomic<pid_t> stop_lines_owner{0};
std::atomic<pid_t> handed_over{0};
std::atomic<bool> speaker_printed{false};
std::atomic<int> speaker_exit{-1};
// The descriptor that receives a byte once this process has printed its stop
// lines (its caller's marker, Q_execute_speaker), -1 for none.
std::atomic<int> stop_lines_marker{-1};
std::atomic<Q_commit_stop_printer> commit_stop_printer{nullptr};

// The commits in progress, and the signal that came and that no end has
// taken yet (one that came during a commit waits for its end). hold_mutex
// orders the begin and the end of the commits against the ending thread's
// taking of the end, so that a signal is taken by exactly one of them.
std::mutex hold_mutex;
std::atomic<int> commits{0};
std::atomic<int> arrived{0};

// Who ends the process: nobody yet, a signal, or a fatal error (Q_error,
// Q_exit), with the thread that ends it by a fatal error.
enum : int { NOT_ENDING = 0, ENDING_BY_SIGNAL = 1, ENDING_BY_FATAL_ERROR = 2 };
std::atomic<int> ending{NOT_ENDING};
std::atomic<pthread_t> fatal_ender{};
static_assert(std::atomic<pthread_t>::is_always_lock_free, "the signal handler may read the ender");
// The changes of the temporaries under way, in all threads and in this one
// (a change may hold another inside it, and a fatal error may come in the
// middle of one: neither waits for its own thread).
std::atomic<int> changes_under_way{0};
thread_local int changes_of_this_thread = 0;
// Whether this thread carries out the end by a signal (it prints its lines).
thread_local bool ends_the_process = false;
// Whether SIGINT and SIGTERM are held from the start of the program until
// its stop lines are on (Q_ending_signals_held_from_start).
std::atomic<bool> held_from_start{false};

// The ending thread: the process it belongs to (a child made by fork has
// none until it makes its own), and the pipe through which the handler
// wakes it.
std::mutex start_mutex;
std::atomic<pid_t> ender_of{0};
std::atomic<int> wake_read{-1}, wake_write{-1};

// SIGINT and SIGTERM, to block or unblock them together.
sigset_t ending_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : ENDING_SIGNALS) sigaddset(&set, signal_number);
    return set;
}

const char* signal_name(int signal_number) { return signal_number == SIGINT ? "SIGINT" : "SIGTERM"; }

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

void write_text(int fd, const char* text)
{
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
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
// more). own: the changes of the calling thread.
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

// Takes the end of the process for a signal; false when a fatal error or
// another signal has it.
bool take_end_for_signal()
{
    int first = NOT_ENDING;
    return ending.compare_exchange_strong(first, ENDING_BY_SIGNAL);
}

// The stop lines, and the byte that tells the caller that they came
// (async-signal-safe).
void write_stop_lines(int signal_number)
{
    write_text(STDOUT_FILENO, signal_number == SIGINT ? "wThe command was stopped by SIGINT\nc\n"
                                                      : "wThe command was stopped by SIGTERM\nc\n");
    const int marker = stop_lines_marker.load();
    if (marker >= 0) write_text(marker, "s");
}

// The process ends by the signal: the default action, then the signal taken
// in this thread at once (async-signal-safe).
[[noreturn]] void die_by(int signal_number)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    raise(signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);
}

// Passes the signal on to the programs that this process waits for, and
// waits until their waiters have reaped them (they record what a program
// that speaks for the command did).
void end_programs_waited_for(int signal_number)
{
    const pid_t self = getpid();
    const struct timespec moment = {0, 1000000};
    for (ChildSlot& slot : child_slots) {
        if (slot.state.load(std::memory_order_acquire) < CHILD_RUNNING || slot.parent != self) continue;
        int running = CHILD_RUNNING;
        if (!slot.state.compare_exchange_strong(running, CHILD_SIGNALLING)) continue;
        kill(slot.child, signal_number);
        slot.state.store(CHILD_RUNNING, std::memory_order_release);
    }
    for (ChildSlot& slot : child_slots) {
        int state;
        while ((state = slot.state.load(std::memory_order_acquire)) >= CHILD_RUNNING && state != CHILD_ENDED &&
               slot.parent == self)
            nanosleep(&moment, nullptr);
    }
}

// Whether what standard output holds unwritten ends a line (or it holds
// nothing): a line that another thread printed in pieces, and that the end
// met half printed, is ended before the lines of the end.
bool at_line_start(FILE* stream)
{
#ifdef __GLIBC__
    return stream->_IO_write_ptr <= stream->_IO_write_base || stream->_IO_write_ptr[-1] == '\n';
#else
    (void)stream;
    return true;
#endif
}

// What a commit that the signal stopped did.
enum Outcome { NO_COMMIT, COMMIT_IN_PLACE, COMMIT_KEPT };

void print_commit_stop(int signal_number, Outcome outcome, bool speaks)
{
    char text[160];
    snprintf(text, sizeof text, "%s came while the results were put in place: %s", signal_name(signal_number),
             outcome == COMMIT_IN_PLACE ? "they are in place"
                                        : "they were not put in place, and the earlier ones are kept");
    if (const Q_commit_stop_printer printer = commit_stop_printer.load())
        printer(text);
    else if (speaks)
        kzm1_print_text('i', "%s", text);
}

// The end by a signal, in a thread that interrupted nobody (the ending
// thread, the thread of a commit that the signal waited for, or a caller of
// Q_end_by_signal), once the end is taken.
[[noreturn]] void end_by_signal(int signal_number, Outcome outcome, bool stop_lines_printed)
{
    ends_the_process = true;
    sigset_t before;
    Q_block_ending_signals(&before);
    // Standard output is the end's from here: what other threads print goes
    // out before the lines of the end, or not at all.
    flockfile(stdout);
    wait_for_changes_under_way(changes_of_this_thread);
    end_programs_waited_for(signal_number);
    remove_claimed_temporaries();
    if (!at_line_start(stdout)) fputc('\n', stdout);
    fflush(stdout);
    const pid_t self = getpid();
    const bool speaks = stop_lines_owner.load() == self, handed = handed_over.load() == self;
    // A program that spoke for the command and ended by exiting gave its
    // outcome: the process ends with its status.
    if (handed && speaker_exit.load() >= 0) _exit(speaker_exit.load());
    if (outcome != NO_COMMIT) print_commit_stop(signal_number, outcome, speaks);
    fflush(stdout);
    if ((speaks || handed) && !stop_lines_printed && !speaker_printed.load()) write_stop_lines(signal_number);
    die_by(signal_number);
}

// The end in the handler of a process without the ending thread (a child
// made by fork that has made none of its own, or one whose thread could not
// be made): the process has one thread, or the others finish their
// changes. Async-signal-safe.
void end_in_handler(int signal_number)
{
    if (commits.load() > 0) {
        arrived.store(signal_number);
        return;
    }
    int first = NOT_ENDING;
    if (!ending.compare_exchange_strong(first, ENDING_BY_SIGNAL)) {
        // Another thread ends the process by a signal already: wait for it.
        if (first == ENDING_BY_SIGNAL) wait_for_the_end();
        // A fatal error ends it, and says why: the thread goes on where the
        // signal found it (it may hold what the end needs) until that end.
        return;
    }
    wait_for_changes_under_way(0);
    const pid_t self = getpid();
    for (ChildSlot& slot : child_slots)
        if (slot.state.load(std::memory_order_acquire) >= CHILD_RUNNING && slot.parent == self) {
            kill(slot.child, signal_number);
            int status = 0;
            while (waitpid(slot.child, &status, 0) < 0 && errno == EINTR) {
            }
        }
    remove_claimed_temporaries();
    if (stop_lines_owner.load() == self) write_stop_lines(signal_number);
    die_by(signal_number);
}

extern "C" void on_ending_signal(int signal_number)
{
    const int saved = errno;
    if (ender_of.load() == getpid()) {
        arrived.store(signal_number);
        const char wake = 1;
        const ssize_t written = write(wake_write.load(), &wake, 1);
        (void)written;  // a full pipe holds a wake-up already
    } else {
        end_in_handler(signal_number);
    }
    errno = saved;
}

// What the ending thread does with a signal that came: it ends the process,
// unless a commit is under way (its end takes the signal) or a fatal error
// ends the process already.
void take_signal()
{
    int signal_number;
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        if (commits.load() > 0) return;
        signal_number = arrived.exchange(0);
        if (signal_number == 0 || !take_end_for_signal()) return;
    }
    end_by_signal(signal_number, NO_COMMIT, false);
}

void* ending_thread(void* wake)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(wake));
    for (;;) {
        char byte;
        const ssize_t n = read(fd, &byte, 1);
        if (n == 1)
            take_signal();
        else if (n == 0 || errno != EINTR)
            return nullptr;
    }
}

// Makes the ending thread of this process, once; it starts with the ending
// signals held. Without it (no pipe or thread can be had), the handler ends
// the process itself.
void start_ending_thread()
{
    const pid_t self = getpid();
    if (ender_of.load(std::memory_order_acquire) == self) return;
    std::lock_guard<std::mutex> lock(start_mutex);
    if (ender_of.load() == self) return;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) return;
    fcntl(wake[1], F_SETFL, O_NONBLOCK);
    sigset_t before;
    Q_block_ending_signals(&before);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, ending_thread,
                                        reinterpret_cast<void*>(static_cast<intptr_t>(wake[0]))) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        close(wake[0]);
        close(wake[1]);
        return;
    }
    wake_read.store(wake[0]);
    wake_write.store(wake[1]);
    ender_of.store(self, std::memory_order_release);
}

// A process that is ending by a signal, or that a signal has reached that
// no end took yet, does not end by exiting meanwhile (its main returning as
// the signal comes): the exit waits for the end by the signal.
void wait_at_exit_for_a_stop()
{
    bool stopping;
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        stopping = ending.load() == ENDING_BY_SIGNAL ||
                   (ending.load() == NOT_ENDING && arrived.load() != 0 && ender_of.load() == getpid());
    }
    if (stopping) wait_for_the_end();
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
    atexit(wait_at_exit_for_a_stop);
}

// The ending thread first, then the handlers that wake it.
void ensure_ending()
{
    start_ending_thread();
    static std::once_flag installed;
    std::call_once(installed, install_signal_handlers);
}

// A child made by fork holds only the thread that forked: the changes of the
// others are not under way there, no commit is, nothing ends it yet, and it
// has no ending thread (the pipe is its parent's).
void before_fork()
{
    start_mutex.lock();
    hold_mutex.lock();
}

void after_fork_in_parent()
{
    hold_mutex.unlock();
    start_mutex.unlock();
}

void after_fork_in_child()
{
    hold_mutex.unlock();
    start_mutex.unlock();
    changes_under_way.store(changes_of_this_thread);
    commits.store(0);
    arrived.store(0);
    ending.store(NOT_ENDING);
    speaker_printed.store(false);
    speaker_exit.store(-1);
    for (std::atomic<int>* wake : {&wake_read, &wake_write}) {
        const int fd = wake->exchange(-1);
        if (fd >= 0) close(fd);
    }
}

const int fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

// Claims a free slot of a table and fills it before the end may read it; -1
// when none is free.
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

// The absolute name of a path ("" when it cannot be had or is too long),
// made before the change that claims its slot, which allocates nothing.
std::string absolute_name(const std::string& path)
{
    if (path.empty()) return "";
    std::string name = path;
    if (name[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return "";
        name = std::string(cwd) + "/" + name;
    }
    return name.size() < PATH_MAX ? name : "";
}

// Removes a temporary: a folder with all it holds, or a regular file.
void remove_temporary(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0) return;
    if (S_ISDIR(st.st_mode))
        Q_remove_tree(path);
    else if (S_ISREG(st.st_mode))
        unlink(path);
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

Q_temporary_change::Q_temporary_change()
{
    (void)fork_handlers;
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
    // A signal ends the process: its lines are the command's end. The end
    // waits for no change of this thread, which ends here.
    if (first == ENDING_BY_SIGNAL) {
        changes_under_way.fetch_sub(changes_of_this_thread);
        changes_of_this_thread = 0;
        wait_for_the_end();
    }
}

void Q_signal_remove_temporaries() { remove_claimed_temporaries(); }

int Q_temporary_make(const std::string& path, Q_temporary_kind kind, int flags, mode_t mode, Q_temporary* made)
{
    made->slot = made->fd = -1;
    ensure_ending();
    const std::string name = absolute_name(path);
    int error = 0;
    {
        // The slot is taken before the temporary exists, so no signal can
        // leave it; an end that comes meanwhile waits until it is made, and
        // removes it. A name that is taken (another writer's) leaves the
        // table before any end reads it.
        const Q_temporary_change change;
        if (!name.empty())
            made->slot = claim_slot(signal_slots, [&](SignalSlot& slot) {
                slot.pid = getpid();
                slot.tree = kind == Q_TEMPORARY_FOLDER;
                memcpy(slot.name, name.c_str(), name.size() + 1);
            });
        if (kind == Q_TEMPORARY_FOLDER) {
            if (mkdir(path.c_str(), mode) != 0) error = errno;
        } else {
            made->fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
            if (made->fd < 0) error = errno;
        }
        if (error != 0) {
            release_slot(signal_slots, made->slot);
            made->slot = -1;
        }
    }
    return error;
}

int Q_temporary_end(const std::string& path, const char* dest, int* slot)
{
    int error = 0;
    // Renamed or removed, then released, with no end between: the slot
    // names the temporary for as long as it is there.
    const Q_temporary_change change;
    if (dest && rename(path.c_str(), dest) != 0) error = errno;
    if (!dest || error != 0) remove_temporary(path.c_str());
    release_slot(signal_slots, *slot);
    *slot = -1;
    return error;
}

void Q_signal_release_temporary(int slot) { release_slot(signal_slots, slot); }

int Q_signal_claim_child(pid_t child, int marker)
{
    ensure_ending();
    return claim_slot(child_slots, [&](ChildSlot& slot) {
        slot.parent = getpid();
        slot.child = child;
        slot.marker = marker;
        slot.status = 0;
        slot.printed = false;
    });
}

pid_t Q_signal_wait_child(int slot, pid_t child, int* status, bool* printed_stop_lines)
{
    *printed_stop_lines = false;
    ChildSlot* s = slot >= 0 ? &child_slots[slot] : nullptr;
    if (s) {
        // The program ends first, and stays a zombie whose id no other
        // process can have while the end may still signal it; then it is
        // reaped, and the end signals it no more.
        siginfo_t info;
        while (waitid(P_PID, child, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        for (int running = CHILD_RUNNING; !s->state.compare_exchange_weak(running, CHILD_REAPING);
             running = CHILD_RUNNING)
            sched_yield();
    }
    pid_t waited;
    while ((waited = waitpid(child, status, 0)) < 0 && errno == EINTR) {
    }
    if (!s) return waited;
    if (s->marker >= 0) {
        // The program has ended: every byte it wrote is in the pipe.
        char byte;
        *printed_stop_lines = read(s->marker, &byte, 1) == 1;
        if (*printed_stop_lines) speaker_printed.store(true);
        if (waited == child && WIFEXITED(*status)) speaker_exit.store(WEXITSTATUS(*status));
    }
    s->status = *status;
    s->printed = *printed_stop_lines;
    s->state.store(CHILD_ENDED, std::memory_order_release);
    // The end by a signal may be reading this slot: the thread goes no
    // further.
    if (ending.load() == ENDING_BY_SIGNAL) wait_for_the_end();
    s->state.store(SLOT_FREE, std::memory_order_release);
    return waited;
}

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

namespace {

// The marker of a caller that started this program to speak for its command
// (Q_execute_speaker): kept from the programs that this one starts.
void adopt_stop_lines_marker()
{
    const char* text = getenv(Q_STOP_LINES_MARKER_VARIABLE);
    if (text == nullptr) return;
    char* end = nullptr;
    const long fd = strtol(text, &end, 10);
    struct stat st;
    if (end != text && *end == '\0' && fd > STDERR_FILENO && fd < INT_MAX && fstat((int)fd, &st) == 0 &&
        S_ISFIFO(st.st_mode) && fcntl((int)fd, F_SETFD, FD_CLOEXEC) == 0)
        stop_lines_marker.store((int)fd);
    unsetenv(Q_STOP_LINES_MARKER_VARIABLE);
}

}  // namespace

bool Q_set_stop_lines(bool on)
{
    ensure_ending();
    if (on) adopt_stop_lines_marker();
    const pid_t self = getpid();
    if (!on && stop_lines_owner.load() == self) {
        speaker_printed.store(false);
        speaker_exit.store(-1);
    }
    const bool was_on = stop_lines_owner.exchange(on ? self : 0) == self;
    if (on)
        handed_over.store(0);
    else if (was_on)
        handed_over.store(self);
    // The handlers and the lines are in place: a signal held since the
    // start comes now (its handler runs in this thread as the signals are
    // unblocked), and the command does not begin.
    if (on && held_from_start.exchange(false)) {
        const sigset_t set = ending_signal_set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        Q_signal_wait_if_stopped();
    }
    return was_on;
}

void Q_signal_wait_if_stopped()
{
    if (ends_the_process) return;
    bool stopped;
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        stopped = ending.load() == ENDING_BY_SIGNAL ||
                  (ending.load() == NOT_ENDING && arrived.load() != 0 && commits.load() == 0 &&
                   ender_of.load() == getpid());
    }
    if (stopped) wait_for_the_end();
}

void Q_end_by_signal(int signal_number, bool stop_lines_printed)
{
    bool taken;
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        taken = take_end_for_signal();
    }
    if (!taken) wait_for_the_end();
    end_by_signal(signal_number, NO_COMMIT, stop_lines_printed);
}

void Q_hold_ending_signals()
{
    ensure_ending();
    int signal_number;
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        signal_number = ending.load() == NOT_ENDING ? arrived.load() : -1;
        if (signal_number == 0) {
            commits.fetch_add(1);
            return;
        }
        // A signal came before the commit could begin, or the process is
        // ending: the commit does not begin.
        if (signal_number > 0 && ender_of.load() != getpid() && take_end_for_signal()) {
            arrived.store(0);
        } else {
            signal_number = -1;
        }
    }
    if (signal_number > 0) end_by_signal(signal_number, NO_COMMIT, false);
    wait_for_the_end();
}

void Q_release_ending_signals(bool committed)
{
    int signal_number = 0;
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        if (commits.fetch_sub(1) != 1) return;
        signal_number = arrived.exchange(0);
        if (signal_number == 0) return;
        if (!take_end_for_signal()) signal_number = -1;
    }
    // A fatal error ends the process already, or another end by a signal.
    if (signal_number < 0) wait_for_the_end();
    end_by_signal(signal_number, committed ? COMMIT_IN_PLACE : COMMIT_KEPT, false);
}

void Q_set_commit_stop_printer(Q_commit_stop_printer printer) { commit_stop_printer.store(printer); }
