// Files, folders and processes.
#include "Q_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A path formatted into a buffer of the library's working size.
struct Path {
    std::vector<char> text = std::vector<char>(Q_BUFFER);
    const char* c_str() const { return text.data(); }
    char* data() { return text.data(); }
};

}  // namespace

#define FORMAT_PATH(path, p_template)                             \
    Path path;                                                    \
    do {                                                          \
        va_list args_;                                            \
        va_start(args_, p_template);                              \
        Q_vformat(path.data(), Q_BUFFER, p_template, args_);      \
        va_end(args_);                                            \
    } while (0)

// ---------------------------------------------------------------- outputs

// An output set in progress (see Q_files.h).
struct Q_output_set {
    // A family of files: those in sub whose names start with prefix and that
    // is_member accepts.
    struct Family {
        std::string sub, prefix;
        bool (*is_member)(const char* name, const char* prefix);
    };
    std::string folder;                // the set's folder: "" or ending in "/"
    std::string staging;               // its staging folder, ending in "/"
    std::vector<std::string> members;  // paths relative to folder, in order
    std::vector<Family> families;
    pid_t pid = 0;                     // the process that writes it
    int signal_slot = -1;
};

namespace {

// An output in progress. Its bytes go to a temporary file beside the file it
// replaces, renamed over that file when the output is complete; a target that
// exists and is no regular file (a device, a pipe) is written in place.
struct Output {
    std::string target;   // the name as given, for messages
    std::string dest;     // the regular file replaced at the end; empty when in place
    std::string temp;     // the file being written
    pid_t pid = 0;        // the process that writes it
    int fd = -1;
    bool failed = false;  // a write of the stream failed
    const void* handle = nullptr;  // the FILE* or gzFile that writes it
    int signal_slot = -1;  // its entry in the table of the signal handler, -1 none
};

// Temporaries removed when SIGINT or SIGTERM ends the process. The handler may
// use only async-signal-safe calls, so it cannot read the list of outputs
// (which a mutex guards): every temporary also takes a slot of this fixed
// table, claimed and released with atomic stores, which holds its absolute
// name (a file, or the staging folder of an output set, removed with all it
// holds). A temporary that finds no free slot is not removed by a signal;
// the next run that writes the same file removes it as a stale temporary.
//
// The handler first passes the signal on to the programs that the process
// waits for (Q_execute) and waits for them to end, so that they remove their
// own temporaries and write nothing more into those of the process; then it
// removes the temporaries of its own process, prints the stop lines when the
// process speaks for a command (Q_set_stop_lines), restores the default
// action and raises the signal again, so the process still ends by that
// signal. While an output set is put in place the signal waits for the
// commit to end: the set's files are then either all earlier or all new.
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
// held back, and whether a handler is already ending the process.
std::atomic<pid_t> stop_lines_owner{0};
std::atomic<pid_t> commit_owner{0};
std::atomic<int> commits{0};
std::atomic<int> held_signal{0};
std::atomic<int> ending{0};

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

// Removes a folder with everything in it (symbolic links are removed, not
// followed). Async-signal-safe.
void remove_tree(const char* path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    remove_entries(fd, 8);
    close(fd);
    rmdir(path);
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

// Ends the process by the signal after its cleanup (async-signal-safe).
void end_by_signal(int signal_number)
{
    int first = 0;
    if (!ending.compare_exchange_strong(first, 1)) {
        // Another thread ends the process already.
        for (;;) pause();
    }
    const pid_t self = getpid();
    for (ChildSlot& slot : child_slots)
        if (slot.state.load(std::memory_order_acquire) == SLOT_IN_USE && slot.parent == self) {
            kill(slot.child, signal_number);
            int status;
            while (waitpid(slot.child, &status, 0) < 0 && errno == EINTR) {
            }
        }
    for (SignalSlot& slot : signal_slots)
        if (slot.state.load(std::memory_order_acquire) == SLOT_IN_USE && slot.pid == self) {
            if (slot.tree)
                remove_tree(slot.name);
            else
                unlink(slot.name);
        }
    if (stop_lines_owner.load() == self)
        write_text(signal_number == SIGINT ? "wThe command was stopped by SIGINT\nc\n"
                                           : "wThe command was stopped by SIGTERM\nc\n");
    signal(signal_number, SIG_DFL);
    raise(signal_number);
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

// A slot for the temporary (tree: a folder), or -1 when none is free or the
// name is too long. The first claim installs the handler.
int claim_signal_slot(const std::string& temp, bool tree = false)
{
    ensure_signal_handlers();
    std::string name = temp;
    if (name[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        name = std::string(cwd) + "/" + name;
    }
    if (name.size() >= PATH_MAX) return -1;
    for (int i = 0; i < SIGNAL_SLOTS; i++) {
        int expected = SLOT_FREE;
        SignalSlot& slot = signal_slots[i];
        if (!slot.state.compare_exchange_strong(expected, SLOT_FILLING)) continue;
        slot.pid = getpid();
        slot.tree = tree;
        memcpy(slot.name, name.c_str(), name.size() + 1);
        slot.state.store(SLOT_IN_USE, std::memory_order_release);
        return i;
    }
    return -1;
}

void release_signal_slot(int slot)
{
    if (slot >= 0) signal_slots[slot].state.store(SLOT_FREE, std::memory_order_release);
}

// A slot for a program that the process waits for, or -1 when none is free.
int claim_child_slot(pid_t child)
{
    ensure_signal_handlers();
    for (int i = 0; i < CHILD_SLOTS; i++) {
        int expected = SLOT_FREE;
        ChildSlot& slot = child_slots[i];
        if (!slot.state.compare_exchange_strong(expected, SLOT_FILLING)) continue;
        slot.parent = getpid();
        slot.child = child;
        slot.state.store(SLOT_IN_USE, std::memory_order_release);
        return i;
    }
    return -1;
}

void release_child_slot(int slot)
{
    if (slot >= 0) child_slots[slot].state.store(SLOT_FREE, std::memory_order_release);
}

// A commit of an output set holds SIGINT and SIGTERM back until it ends; a
// signal that came meanwhile then ends the process.
void hold_ending_signals()
{
    ensure_signal_handlers();
    commit_owner.store(getpid());
    commits.fetch_add(1);
}

void release_ending_signals()
{
    if (commits.fetch_sub(1) != 1) return;
    const int held = held_signal.exchange(0);
    if (held != 0) end_by_signal(held);
}

// Stale temporaries: "<name>.<pid>.<n>.tmp" of a process that no longer runs
// (a run that ended before it could clean up). When an output is opened, the
// stale temporaries of its file are removed, so a command clears only what
// its own outputs left. Each folder is listed once per process.
std::mutex stale_mutex;
// Per folder: the file names with stale temporaries, and those temporaries.
std::map<std::string, std::map<std::string, std::vector<std::string>>>* stale = nullptr;

bool all_digits(const std::string& text)
{
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when entry is "<name>.<pid>.<n>.tmp"; *name and *pid receive its parts.
bool temporary_parts(const std::string& entry, std::string* name, long* pid)
{
    const std::string suffix = ".tmp";
    if (entry.size() <= suffix.size() || entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string rest = entry.substr(0, entry.size() - suffix.size());
    size_t dot = rest.rfind('.');
    if (dot == std::string::npos || !all_digits(rest.substr(dot + 1))) return false;
    rest.resize(dot);
    dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0 || !all_digits(rest.substr(dot + 1))) return false;
    *pid = strtol(rest.c_str() + dot + 1, nullptr, 10);
    *name = rest.substr(0, dot);
    return true;
}

// True when entry is "<name>.<pid>.<n>.tmp" and no process <pid> runs; *name
// receives the name.
bool is_stale_temporary(const std::string& entry, std::string* name)
{
    long pid = 0;
    if (!temporary_parts(entry, name, &pid)) return false;
    if (pid <= 0 || pid > INT_MAX || pid == static_cast<long>(getpid())) return false;
    // EPERM: the process runs under another user.
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::map<std::string, std::vector<std::string>> list_stale_temporaries(const std::string& folder)
{
    std::map<std::string, std::vector<std::string>> found;
    DIR* d = opendir(folder.c_str());
    if (!d) return found;
    std::string name;
    while (const dirent* e = readdir(d))
        if (is_stale_temporary(e->d_name, &name)) found[name].push_back(e->d_name);
    closedir(d);
    return found;
}

void remove_stale_temporaries(const std::string& dest)
{
    const size_t slash = dest.rfind('/');
    const std::string prefix = slash == std::string::npos ? "" : dest.substr(0, slash + 1);
    const std::string folder = prefix.empty() ? "." : prefix;
    const std::string name = dest.substr(prefix.size());
    std::vector<std::string> temporaries;
    {
        std::lock_guard<std::mutex> lock(stale_mutex);
        if (!stale) stale = new std::map<std::string, std::map<std::string, std::vector<std::string>>>;
        auto listed = stale->find(folder);
        if (listed == stale->end()) listed = stale->emplace(folder, list_stale_temporaries(folder)).first;
        auto entry = listed->second.find(name);
        if (entry == listed->second.end()) return;
        temporaries.swap(entry->second);
        listed->second.erase(entry);
    }
    for (const std::string& temporary : temporaries) unlink((prefix + temporary).c_str());
}

// Outputs in progress; those of this process that are still open when it ends
// (a fatal error in the middle of a write) are removed at exit, so no partial
// file stays behind. Never destroyed, so the exit handler can always read it.
// The same holds for the staging folders of output sets that were neither
// committed nor abandoned.
std::mutex outputs_mutex;
std::vector<Output*>* outputs = nullptr;
std::vector<Q_output_set*>* open_sets = nullptr;
unsigned outputs_started = 0;

void remove_unfinished_outputs()
{
    std::lock_guard<std::mutex> lock(outputs_mutex);
    for (Output* out : *outputs)
        if (out->pid == getpid() && !out->dest.empty()) Q_remove_partial(out->temp.c_str());
    for (Q_output_set* set : *open_sets)
        if (set->pid == getpid()) remove_tree(set->staging.c_str());
}

// With outputs_mutex held.
void start_exit_cleanup()
{
    if (outputs) return;
    outputs = new std::vector<Output*>;
    open_sets = new std::vector<Q_output_set*>;
    atexit(remove_unfinished_outputs);
}

void register_output(Output* out)
{
    std::lock_guard<std::mutex> lock(outputs_mutex);
    start_exit_cleanup();
    outputs->push_back(out);
}

void unregister_output(Output* out)
{
    std::lock_guard<std::mutex> lock(outputs_mutex);
    outputs->erase(std::find(outputs->begin(), outputs->end(), out));
}

Output* find_output(const void* handle)
{
    std::lock_guard<std::mutex> lock(outputs_mutex);
    if (!outputs || !handle) return nullptr;
    for (Output* out : *outputs)
        if (out->handle == handle) return out;
    return nullptr;
}

bool write_all(int fd, const char* p, size_t bytes)
{
    while (bytes > 0) {
        const ssize_t n = write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

// Copies what the replaced file holds into the new output (appending writers).
bool copy_into(const char* from, int fd)
{
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno == ENOENT;
    std::vector<char> block(262144);
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!write_all(fd, block.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    return ok;
}

// Starts an output to target (append: starting from the target's content).
// Returns nullptr when the file to write cannot be created.
Output* output_begin(const char* target, bool append)
{
    Output* out = new Output;
    out->target = target;
    out->pid = getpid();
    struct stat st;
    const bool exists = stat(target, &st) == 0;
    // A file that its owner made read-only is not replaced either.
    if (exists && access(target, W_OK) != 0) {
        delete out;
        return nullptr;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        out->temp = target;
        out->fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    } else {
        // A link keeps pointing at its file, which is the one replaced.
        char* resolved = exists ? realpath(target, nullptr) : nullptr;
        out->dest = resolved ? resolved : target;
        free(resolved);
        std::lock_guard<std::mutex> lock(outputs_mutex);
        out->temp = out->dest + "." + std::to_string(static_cast<long>(out->pid)) + "." +
                    std::to_string(outputs_started++) + ".tmp";
    }
    if (!out->dest.empty()) {
        remove_stale_temporaries(out->dest);
        // The slot is taken before the file exists, so no signal can leave it.
        out->signal_slot = claim_signal_slot(out->temp);
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
        out->fd = open(out->temp.c_str(), flags, 0666);
        if (out->fd < 0 && errno == EEXIST) {
            // Left by an ended process that had the same id.
            unlink(out->temp.c_str());
            out->fd = open(out->temp.c_str(), flags, 0666);
        }
        if (out->fd >= 0 && exists) fchmod(out->fd, st.st_mode & 07777);
        if (out->fd >= 0 && append && !copy_into(out->dest.c_str(), out->fd)) {
            close(out->fd);
            unlink(out->temp.c_str());
            out->fd = -1;
        }
    }
    if (out->fd < 0) {
        release_signal_slot(out->signal_slot);
        delete out;
        return nullptr;
    }
    register_output(out);
    return out;
}

// Ends an output whose descriptor is closed: a complete one (ok) replaces its
// file, anything else is removed. 0 when the target holds the new output.
int output_end(Output* out, bool ok)
{
    if (out->fd >= 0 && close(out->fd) != 0) ok = false;
    out->fd = -1;
    if (!out->dest.empty()) {
        if (ok && rename(out->temp.c_str(), out->dest.c_str()) != 0) ok = false;
        if (!ok) Q_remove_partial(out->temp.c_str());
    }
    release_signal_slot(out->signal_slot);
    unregister_output(out);
    delete out;
    return ok ? 0 : -1;
}

ssize_t output_write(void* cookie, const char* p, size_t bytes)
{
    Output* out = static_cast<Output*>(cookie);
    if (out->failed || !write_all(out->fd, p, bytes)) {
        out->failed = true;
        return 0;  // the stream's error indicator
    }
    return static_cast<ssize_t>(bytes);
}

int output_close(void* cookie)
{
    Output* out = static_cast<Output*>(cookie);
    return output_end(out, !out->failed) == 0 ? 0 : EOF;
}

FILE* open_output(const char* target, bool append)
{
    Output* out = output_begin(target, append);
    if (!out) return nullptr;
    const cookie_io_functions_t io = {nullptr, output_write, nullptr, output_close};
    FILE* f = fopencookie(out, "w", io);
    if (!f) {
        output_end(out, false);
        return nullptr;
    }
    out->handle = f;
    return f;
}

}  // namespace

// ---------------------------------------------------------------- opening files

FILE* Q_openr(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return fopen(path.c_str(), "r");
}

FILE* Q_openr_or_die(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    FILE* f = fopen(path.c_str(), "r");
    if (!f) Q_error("File '%s' not found", path.c_str());
    return f;
}

FILE* Q_openw(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return open_output(path.c_str(), false);
}

FILE* Q_openw_or_die(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    FILE* f = open_output(path.c_str(), false);
    if (!f) Q_error("File '%s' not writable", path.c_str());
    return f;
}

FILE* Q_opena(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return open_output(path.c_str(), true);
}

FILE* Q_opena_or_die(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    FILE* f = open_output(path.c_str(), true);
    if (!f) Q_error("File '%s' not writable", path.c_str());
    return f;
}

void Q_abandon_output(FILE* f)
{
    if (Output* out = find_output(f)) out->failed = true;
    fclose(f);
}

gzFile Q_openr_gz_or_die(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) Q_error("Compressed file '%s' not found", path.c_str());
    return f;
}

gzFile Q_openw_gz_or_die(char mode, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    char s_mode[8];
    Q_format(s_mode, sizeof s_mode, "wb9%c", mode);
    Output* out = output_begin(path.c_str(), false);
    gzFile f = out ? gzdopen(out->fd, s_mode) : nullptr;
    if (!f) {
        if (out) output_end(out, false);
        Q_error("Compressed file '%s' not writable", path.c_str());
    }
    out->fd = -1;  // the stream owns the descriptor now
    out->handle = f;
    return f;
}

int Q_closew_gz(gzFile f, bool written)
{
    Output* out = find_output(f);
    const bool closed = gzclose(f) == Z_OK;
    if (!out) return -1;
    return output_end(out, written && closed);
}

const char* Q_output_name(const void* handle)
{
    const Output* out = find_output(handle);
    return out ? out->target.c_str() : nullptr;
}

// ---------------------------------------------------------------- output sets

namespace {

const char STAGING_NAME[] = ".staging";

// "<folder>" as a prefix: "" for the working folder, else ending in "/".
std::string folder_prefix(const char* folder)
{
    std::string prefix = folder ? folder : "";
    if (prefix == "." || prefix == "./") return "";
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    return prefix;
}

// Removes the staging folders that ended processes left in the folder.
void remove_stale_staging(const std::string& prefix)
{
    DIR* d = opendir(prefix.empty() ? "." : prefix.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    std::string name;
    while (const dirent* e = readdir(d))
        if (is_stale_temporary(e->d_name, &name) && name == STAGING_NAME) stale.push_back(e->d_name);
    closedir(d);
    for (const std::string& entry : stale) remove_tree((prefix + entry).c_str());
}

// Makes the folders of a path's folder part below base (which exists).
void make_folders(const std::string& base, const std::string& relative)
{
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
        mkdir((base + relative.substr(0, slash)).c_str(), 0755);
}

// The names in a folder that belong to a family.
std::vector<std::string> family_names(const std::string& folder, const Q_output_set::Family& family)
{
    std::vector<std::string> names;
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d))
        if (strncmp(e->d_name, family.prefix.c_str(), family.prefix.size()) == 0 &&
            family.is_member(e->d_name, family.prefix.c_str()))
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void end_set(Q_output_set* set)
{
    remove_tree(set->staging.c_str());
    release_signal_slot(set->signal_slot);
    {
        std::lock_guard<std::mutex> lock(outputs_mutex);
        open_sets->erase(std::find(open_sets->begin(), open_sets->end(), set));
    }
    delete set;
}

// A move of the commit, to be undone when a later one fails.
struct Move {
    std::string from, to;
};

// The file that a target names: a symbolic link's file, which is replaced
// and keeps its link. False when the target exists but is no regular file
// one may write (a folder, a device, a read-only file).
bool replaceable(const std::string& target, std::string* dest, bool* exists)
{
    struct stat st;
    *exists = stat(target.c_str(), &st) == 0;
    *dest = target;
    if (!*exists) return true;
    if (!S_ISREG(st.st_mode) || access(target.c_str(), W_OK) != 0) return false;
    if (char* resolved = realpath(target.c_str(), nullptr)) {
        *dest = resolved;
        free(resolved);
    }
    return true;
}

}  // namespace

Q_output_set* Q_set_begin(const char* folder)
{
    Q_output_set* set = new Q_output_set;
    set->folder = folder_prefix(folder);
    set->pid = getpid();
    remove_stale_staging(set->folder);
    {
        std::lock_guard<std::mutex> lock(outputs_mutex);
        start_exit_cleanup();
        set->staging = set->folder + STAGING_NAME + "." + std::to_string(static_cast<long>(set->pid)) + "." +
                       std::to_string(outputs_started++) + ".tmp/";
        open_sets->push_back(set);
    }
    // The slot is taken before the folder exists, so no signal can leave it.
    set->signal_slot = claim_signal_slot(set->staging.substr(0, set->staging.size() - 1), true);
    if (mkdir(set->staging.c_str(), 0755) != 0) {
        end_set(set);
        return nullptr;
    }
    return set;
}

const char* Q_set_staging(const Q_output_set* set) { return set->staging.c_str(); }

std::string Q_set_stage(Q_output_set* set, const std::string& member)
{
    make_folders(set->staging, member);
    if (std::find(set->members.begin(), set->members.end(), member) == set->members.end())
        set->members.push_back(member);
    return set->staging + member;
}

std::string Q_set_scratch(Q_output_set* set, const std::string& name)
{
    const std::string scratch = set->staging + ".scratch/";
    mkdir(scratch.c_str(), 0755);
    return scratch + name;
}

void Q_set_family(Q_output_set* set, const std::string& sub, const std::string& prefix,
                  bool (*is_member)(const char* name, const char* prefix))
{
    set->families.push_back({folder_prefix(sub.c_str()), prefix, is_member});
}

int Q_set_commit(Q_output_set* set)
{
    hold_ending_signals();
    // Every staged file, members first, then the families' files found in
    // their staging folders; and the files of the families that the new set
    // lacks.
    std::vector<std::string> staged = set->members;
    std::vector<std::string> dropped;
    for (const Q_output_set::Family& family : set->families) {
        std::vector<std::string> fresh;
        for (const std::string& name : family_names(set->staging + family.sub, family)) {
            fresh.push_back(family.sub + name);
            if (std::find(staged.begin(), staged.end(), fresh.back()) == staged.end()) staged.push_back(fresh.back());
        }
        for (const std::string& name : family_names(set->folder + family.sub, family))
            if (std::find(fresh.begin(), fresh.end(), family.sub + name) == fresh.end())
                dropped.push_back(family.sub + name);
    }

    // Nothing moves unless every new file is complete and every file it
    // replaces may be replaced.
    bool ok = true;
    std::vector<std::string> dests(staged.size());
    std::vector<char> replaces(staged.size());
    for (size_t i = 0; ok && i < staged.size(); i++) {
        struct stat st;
        bool exists = false;
        ok = lstat((set->staging + staged[i]).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
             replaceable(set->folder + staged[i], &dests[i], &exists);
        replaces[i] = exists;
        struct stat old;
        if (ok && exists && stat(dests[i].c_str(), &old) == 0)
            chmod((set->staging + staged[i]).c_str(), old.st_mode & 07777);
    }

    // Each replaced or dropped file goes into the staging folder first, so
    // that a move that fails can put everything back.
    const std::string earlier = set->staging + ".earlier/";
    ok = ok && mkdir(earlier.c_str(), 0755) == 0;
    std::vector<Move> done;
    std::vector<std::string> made;
    size_t kept = 0;
    auto move = [&](const std::string& from, const std::string& to) {
        if (rename(from.c_str(), to.c_str()) != 0) return false;
        done.push_back({from, to});
        return true;
    };
    for (size_t i = 0; ok && i < staged.size(); i++) {
        for (size_t slash = staged[i].find('/'); slash != std::string::npos; slash = staged[i].find('/', slash + 1)) {
            const std::string sub = set->folder + staged[i].substr(0, slash);
            if (mkdir(sub.c_str(), 0755) == 0) made.push_back(sub);
        }
        if (replaces[i]) ok = move(dests[i], earlier + std::to_string(kept++));
        ok = ok && move(set->staging + staged[i], dests[i]);
    }
    for (size_t i = 0; ok && i < dropped.size(); i++) {
        struct stat st;
        if (lstat((set->folder + dropped[i]).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ok = move(set->folder + dropped[i], earlier + std::to_string(kept++));
    }
    if (!ok) {
        for (auto m = done.rbegin(); m != done.rend(); ++m) rename(m->to.c_str(), m->from.c_str());
        for (auto f = made.rbegin(); f != made.rend(); ++f) rmdir(f->c_str());
    }
    end_set(set);
    release_ending_signals();
    return ok ? 0 : -1;
}

void Q_set_abandon(Q_output_set* set)
{
    if (set) end_set(set);
}

std::string Q_set_place(const std::string& path)
{
    std::string place;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = path.substr(start, slash - start);
        std::string name;
        long pid = 0;
        if (!temporary_parts(part, &name, &pid) || name != STAGING_NAME) place += part + "/";
    }
    return place + path.substr(start);
}

// ---------------------------------------------------------------- files and folders

bool Q_file_exists(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return access(path.c_str(), F_OK) == 0;
}

bool Q_file_exists_2(const char* char1, const char* char2)
{
    Path joined, dir, file;
    Q_format(joined.data(), Q_BUFFER, "%s%s", char1, char2);
    Q_explode_path(joined.c_str(), dir.data(), file.data());
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (const dirent* e = readdir(d))
        if (strcmp(e->d_name, file.c_str()) == 0) {
            found = true;
            break;
        }
    closedir(d);
    return found;
}

bool Q_dir_exists(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    DIR* d = opendir(path.c_str());
    if (d) closedir(d);
    return d != nullptr;
}

// An existing file must be writable; a new one needs a writable folder. The
// probe neither creates nor empties the file.
bool Q_file_is_writable(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    if (access(path.c_str(), F_OK) == 0) return access(path.c_str(), W_OK) == 0;
    Path dir, file;
    Q_explode_path(path.c_str(), dir.data(), file.data());
    return access(dir.c_str(), W_OK) == 0;
}

int Q_mkdir(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return mkdir(path.c_str(), 0755);
}

int Q_chmod_x(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return chmod(path.c_str(), 0755);
}

int Q_rm(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return remove(path.c_str());
}

void Q_remove_partial(const char* path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) remove(path);
}

// Copies a file through an output of its own; false when the source cannot be
// read or the target cannot be written completely (*target_failed tells which;
// the target is then as it was).
static bool copy_file(const char* from, const char* to, bool* target_failed)
{
    *target_failed = false;
    FILE* in = fopen(from, "rb");
    if (!in) return false;
    fclose(in);
    Output* out = output_begin(to, false);
    *target_failed = !out || output_end(out, copy_into(from, out->fd)) != 0;
    return !*target_failed;
}

int Q_mv(const char* from, const char* to)
{
    if (rename(from, to) == 0) return 0;
    if (errno != EXDEV) return -1;
    bool target_failed;
    if (!copy_file(from, to, &target_failed)) return -1;
    return remove(from) == 0 ? 0 : -1;
}

void Q_cp(const char* s_file1, const char* p_template, ...)
{
    FORMAT_PATH(target, p_template);
    bool target_failed;
    if (!copy_file(s_file1, target.c_str(), &target_failed)) {
        if (target_failed) Q_error("Copy: target file '%s' not writable", target.c_str());
        Q_error("Copy: source file '%s' not found", s_file1);
    }
}

int Q_chdir(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return chdir(path.c_str());
}

int Q_chdir_or_die(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    const int result = chdir(path.c_str());
    if (result != 0) Q_error("Folder '%s' not found", path.c_str());
    return result;
}

void Q_getdir(char* p_dir)
{
    if (!getcwd(p_dir, Q_BUFFER)) Q_error("Working folder not readable");
}

void Q_explode_path(const char* s_path, char* s_dir, char* s_file)
{
    const char* slash = strrchr(s_path, '/');
    const char* backslash = strrchr(s_path, '\\');
    const char* cut = slash > backslash ? slash : backslash;
    if (!cut) {
        strcpy(s_dir, ".");
        strcpy(s_file, s_path);
        return;
    }
    const size_t n = static_cast<size_t>(cut - s_path) + 1;
    memmove(s_dir, s_path, n);
    s_dir[n] = '\0';
    strcpy(s_file, cut + 1);
}

void Q_convert_path_to_linux(char* s_path) { Q_replace(s_path, '\\', '/'); }
void Q_convert_path_to_windows(char* s_path) { Q_replace(s_path, '/', '\\'); }

int Q_ls(char*** pvs_file, const char* s_dir, const char* s_start_with, const char* s_end_with)
{
    *pvs_file = nullptr;
    DIR* d = opendir(s_dir);
    if (!d) return 0;
    std::vector<char*> names;
    const size_t prefix = strlen(s_start_with), suffix = strlen(s_end_with);
    while (const dirent* e = readdir(d)) {
        const size_t n = strlen(e->d_name);
        if (n < suffix || strncmp(e->d_name, s_start_with, prefix) != 0 ||
            strcmp(e->d_name + n - suffix, s_end_with) != 0)
            continue;
        names.push_back(Q_malloc_string("%s", e->d_name));
    }
    closedir(d);
    Q_sort_string_asc(static_cast<int>(names.size()), names.data());
    char** vs_file = Q_malloc_pchar(names.size());
    std::copy(names.begin(), names.end(), vs_file);
    *pvs_file = vs_file;
    return static_cast<int>(names.size());
}

// ---------------------------------------------------------------- program folder

// Folder of the running program's file, from /proc/self/exe.
static bool exe_folder(char* s_dir)
{
    std::vector<char> target(Q_BUFFER);
    const ssize_t n = readlink("/proc/self/exe", target.data(), target.size());
    if (n <= 0 || n >= static_cast<ssize_t>(target.size())) return false;
    target[n] = '\0';
    char* cut = strrchr(target.data(), '/');
    if (!cut) return false;
    if (cut == target.data()) cut++;  // a program in the root folder
    *cut = '\0';
    strcpy(s_dir, target.data());
    return true;
}

// Absolute, resolved form of a folder; a folder that cannot be resolved is fatal.
static void resolve_folder_or_die(const char* s_folder, char* s_resolved)
{
    char* resolved = realpath(s_folder, nullptr);
    if (!resolved) Q_error("Folder '%s' not found", s_folder);
    if (strlen(resolved) >= Q_BUFFER) Q_error("Text too long: more than %i characters", Q_BUFFER - 1);
    strcpy(s_resolved, resolved);
    free(resolved);
}

void Q_init(const char* v_argv0)
{
    printf("qinit entry v_argv0 %s\n", v_argv0);
    fflush(stdout);
    char* s_program_dir = get_qs_programdir();
    if (!exe_folder(s_program_dir)) {
        // argv[0] as the fallback: its folder part, or the working folder.
        Path dir, file;
        Q_explode_path(v_argv0, dir.data(), file.data());
        resolve_folder_or_die(dir.c_str(), s_program_dir);
    }
    fflush(stdout);
    srand(static_cast<unsigned>(time(nullptr)));
    printf("qinit exit qs_programdir %s\n", s_program_dir);
}

void Q_getprogdir(char* p_dir, const char* vs_argv0)
{
    printf("getprogdir entry argv %s\n", vs_argv0);
    Q_init(vs_argv0);
    Path root;
    Q_format(root.data(), Q_BUFFER, "%s/../..", get_qs_programdir());
    resolve_folder_or_die(root.c_str(), p_dir);
    printf("getprogdir exit pdir %s\n", p_dir);
}

// ---------------------------------------------------------------- processes

static void move_to_dev_null()
{
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
}

// In the started child: exec the program; on failure report errno through the
// close-on-exec pipe (which closes unread when exec succeeds).
[[noreturn]] static void exec_or_report(const char* const* argv, int report_fd)
{
    execvp(argv[0], const_cast<char* const*>(argv));
    const int error = errno;
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

bool Q_set_stop_lines(bool on)
{
    ensure_signal_handlers();
    const pid_t self = getpid();
    return stop_lines_owner.exchange(on ? self : 0) == self;
}

static std::atomic<Q_launcher> s_launcher{nullptr};

void Q_set_launcher(Q_launcher launcher) { s_launcher = launcher; }

int Q_execute(char wait, const char* const* argv)
{
    if (!argv || !argv[0]) return -1;
    if (const Q_launcher launcher = s_launcher) return launcher(wait, argv);
    fflush(stdout);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        if (!wait) {
            // Detach: a new session, and a grandchild that init adopts, so the
            // program outlives the caller and is never its zombie; no pipe of the
            // caller reaches it.
            setsid();
            const pid_t grandchild = fork();
            if (grandchild < 0) {
                const int error = errno;
                ssize_t ignored = write(report[1], &error, sizeof error);
                (void)ignored;
                _exit(127);
            }
            if (grandchild > 0) _exit(0);
            move_to_dev_null();
        }
        exec_or_report(argv, report[1]);
    }
    close(report[1]);
    // A program waited for receives the signal that ends the caller.
    const int slot = wait ? claim_child_slot(pid) : -1;
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    int status = 0;
    int waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    release_child_slot(slot);
    if (waited < 0) return -1;
    if (got > 0) return -1;
    if (!wait) return 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int Q_execute_l(char wait, const char* program, ...)
{
    std::vector<const char*> argv{program};
    va_list args;
    va_start(args, program);
    while (const char* word = va_arg(args, const char*)) argv.push_back(word);
    va_end(args);
    argv.push_back(nullptr);
    return Q_execute(wait, argv.data());
}

int Q_execute_r(const char* bin, int nargs, ...)
{
    std::vector<const char*> argv{bin};
    va_list args;
    va_start(args, nargs);
    for (int i = 0; i < nargs; i++) argv.push_back(va_arg(args, const char*));
    va_end(args);
    argv.push_back(nullptr);
    const int status = Q_execute(1, argv.data());
    if (status == 0) return 0;
    fflush(stdout);
    if (status < 0)
        fprintf(stderr, "Failed to launch %s. Aborting...\n", bin);
    else
        fprintf(stderr, "%s exection failed. Aborting...\n", bin);
    Q_exit(-1);
}

int Q_open_browser(const char* p_template, ...)
{
    FORMAT_PATH(address, p_template);
    return Q_execute_l(0, "xdg-open", address.c_str(), static_cast<const char*>(nullptr));
}

int Q_open_browser_local(const char* p_template, ...)
{
    FORMAT_PATH(name, p_template);
    Path dir;
    Q_getdir(dir.data());
    return Q_open_browser("file://%s/%s", dir.c_str(), name.c_str());
}

bool Q_program_exists(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return Q_file_exists("%s", path.c_str());
}

long long Q_available_memory()
{
    FILE* f = fopen("/proc/meminfo", "r");
    if (f == nullptr) return -1;
    char line[256];
    long long kb = -1;
    while (kb < 0 && fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "MemAvailable: %lld kB", &kb) != 1) kb = -1;
    fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}
