// Files, folders and processes.
#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_memory.h"
#include "Q_outset.h"
#include "Q_signals.h"
#include "Q_status.h"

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
#include <set>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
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
    // A second descriptor of the temporary, on which its writer holds the
    // temporary's lock until the output ended (after its rename): fd may be
    // closed before (a gzip stream closes it), and the lock goes only with
    // the last descriptor.
    int lock_fd = -1;
    bool failed = false;  // a write of the stream failed
    int error = 0;        // the error of the write that failed
    bool synced = false;  // file and folder synced to the disk at the end
    const void* handle = nullptr;  // the FILE* or gzFile that writes it
    int signal_slot = -1;  // its entry in the table of the signal handler, -1 none
};

// Why the last output of this thread that failed did not complete
// (Q_last_output_failure).
thread_local Q_output_failure last_failure;

void note_failure(Q_output_failure::Stage stage, const std::string& path, int error)
{
    last_failure.stage = stage;
    last_failure.path = path;
    last_failure.error = error;
}

// Stale temporaries: "<name>.<pid>.<n>.tmp" whose writer ended before it
// could clean up (Q_is_stale_temporary). When an output is opened, the
// stale temporaries of its file are removed, so a command clears only what
// its own outputs left. Each folder is listed once per process; each
// temporary listed is judged again as it is removed.
std::mutex stale_mutex;
// Per folder: the file names with stale temporaries, and those temporaries.
std::map<std::string, std::map<std::string, std::vector<std::string>>>* stale = nullptr;

bool all_digits(const std::string& text)
{
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether nobody holds the lock of the regular file open as fd.
bool unlocked(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Q_flock(fd, LOCK_SH | LOCK_NB, "temporary") == 0;
}

// Opens a temporary to try its lock: read-only (a shared lock needs no
// more, also where flock is carried out as fcntl locks, NFS), without
// following a link or waiting for a pipe.
int open_to_judge(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Removes a temporary whose writer's lock can be taken, holding that lock
// meanwhile, so that the file removed is the one judged (a writer that
// made it a moment ago and has not yet locked it finds it gone once it has
// its lock, and makes it again). True when it was removed.
bool remove_abandoned(const std::string& path)
{
    const int fd = open_to_judge(path);
    if (fd < 0) return false;
    struct stat held, named;
    const bool removed = unlocked(fd) && fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
                         held.st_dev == named.st_dev && held.st_ino == named.st_ino && unlink(path.c_str()) == 0;
    close(fd);
    return removed;
}

// Takes the writer's lock of a temporary that this process has just made
// (exclusive, and waiting: a sweep holds the lock for moments only). False
// when a sweep removed the file before the lock was taken. A file system
// that has no locks leaves the file unlocked, and no sweep removes it.
bool take_writer_lock(int fd)
{
    Q_flock(fd, LOCK_EX, "temporary");
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

std::map<std::string, std::vector<std::string>> list_stale_temporaries(const std::string& folder)
{
    std::map<std::string, std::vector<std::string>> found;
    DIR* d = opendir(folder.c_str());
    if (!d) return found;
    std::string name;
    while (const dirent* e = readdir(d))
        if (Q_is_stale_temporary(folder, e->d_name, &name)) found[name].push_back(e->d_name);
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
    for (const std::string& temporary : temporaries) remove_abandoned(prefix + temporary);
}

// Outputs in progress; those of this process that are still open when it ends
// (a fatal error in the middle of a write, which ends by quick_exit,
// Q_status.h) are removed at exit, so no partial file stays behind. Never
// destroyed, so the exit handler can always read it.
std::mutex outputs_mutex;
std::vector<Output*>* outputs = nullptr;
unsigned outputs_started = 0;

void remove_unfinished_outputs()
{
    std::lock_guard<std::mutex> lock(outputs_mutex);
    for (Output* out : *outputs)
        if (out->pid == getpid() && !out->dest.empty()) Q_remove_partial(out->temp.c_str());
}

// With outputs_mutex held.
void start_exit_cleanup()
{
    if (outputs) return;
    outputs = new std::vector<Output*>;
    atexit(remove_unfinished_outputs);
    at_quick_exit(remove_unfinished_outputs);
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

// Copies what the replaced file holds into the new output (appending writers,
// copies): 0, or the error of the read or the write that failed.
int copy_into(const char* from, int fd)
{
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno == ENOENT ? 0 : errno;
    std::vector<char> block(262144);
    int error = 0;
    for (;;) {
        const ssize_t n = read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        if (!write_all(fd, block.data(), static_cast<size_t>(n))) {
            error = errno != 0 ? errno : EIO;
            break;
        }
    }
    close(in);
    return error;
}

// Makes the temporary of an output, "<dest>.<pid>.<n>.tmp" with the next
// n, and takes its writer's lock; out->fd stays -1 when it cannot. A file
// of that name is the temporary of another writer of the same process
// number (one that ended, here or on another machine sharing the folder):
// it is removed when its lock can be taken, and the next n is tried.
void create_temporary(Output* out)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        {
            std::lock_guard<std::mutex> lock(outputs_mutex);
            out->temp = out->dest + "." + std::to_string(static_cast<long>(out->pid)) + "." +
                        std::to_string(outputs_started++) + ".tmp";
        }
        Q_temporary made;
        const int error = Q_temporary_make(out->temp, Q_TEMPORARY_FILE, O_WRONLY | O_CLOEXEC, 0666, &made);
        out->fd = made.fd;
        out->signal_slot = made.slot;
        if (out->fd >= 0) {
            out->lock_fd = fcntl(out->fd, F_DUPFD_CLOEXEC, 0);
            if (out->lock_fd >= 0 && take_writer_lock(out->lock_fd)) return;
            // No descriptor for the lock: the temporary goes. A sweep
            // removed the file before the lock was taken: it is made again
            // under the next name.
            const bool made_again = out->lock_fd >= 0;
            close(out->fd);
            if (made_again) close(out->lock_fd);
            out->fd = out->lock_fd = -1;
            if (made_again) {
                Q_signal_release_temporary(out->signal_slot);
                out->signal_slot = -1;
                continue;
            }
            Q_temporary_end(out->temp, nullptr, &out->signal_slot);
            return;
        }
        if (error != EEXIST) return;
        remove_abandoned(out->temp);
    }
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
        note_failure(Q_output_failure::WRITE, out->target, errno);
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
    }
    if (!out->dest.empty()) {
        remove_stale_temporaries(out->dest);
        create_temporary(out);
        if (out->fd >= 0 && exists) fchmod(out->fd, st.st_mode & 07777);
        const int copy_error = out->fd >= 0 && append ? copy_into(out->dest.c_str(), out->fd) : 0;
        if (copy_error != 0) {
            close(out->fd);
            Q_temporary_end(out->temp, nullptr, &out->signal_slot);
            close(out->lock_fd);
            out->fd = out->lock_fd = -1;
            errno = copy_error;
        }
    }
    if (out->fd < 0) {
        const int error = errno;
        note_failure(Q_output_failure::WRITE, out->target, error);
        delete out;
        return nullptr;
    }
    register_output(out);
    return out;
}

// The folder of an output's file as its messages name it: that of the name
// given, or the folder of the file that a link names.
std::string shown_folder_of(const Output* out)
{
    struct stat st;
    const bool linked = lstat(out->target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return Q_folder_of(linked ? out->dest : out->target);
}

// Ends an output whose descriptor is closed: a complete one (ok) replaces its
// file, anything else is removed. 0 when the target holds the new output;
// otherwise what failed is noted for Q_last_output_failure.
int output_end(Output* out, bool ok)
{
    if (!ok) note_failure(Q_output_failure::WRITE, out->target, out->error != 0 ? out->error : EIO);
    if (ok && out->synced && out->fd >= 0)
        if (const int error = Q_sync_file(out->fd, out->temp)) {
            note_failure(Q_output_failure::SYNC, out->target, error);
            ok = false;
        }
    if (out->fd >= 0 && close(out->fd) != 0 && ok) {
        note_failure(Q_output_failure::WRITE, out->target, errno);
        ok = false;
    }
    out->fd = -1;
    if (!out->dest.empty()) {
        // Renamed over its file when complete, else removed.
        if (const int error = Q_temporary_end(out->temp, ok ? out->dest.c_str() : nullptr, &out->signal_slot)) {
            note_failure(Q_output_failure::RENAME, out->target, error);
            ok = false;
        }
        // The rename is on the disk once the folder that holds it is.
        if (ok && out->synced)
            if (const int error = Q_sync_path(Q_folder_of(out->dest))) {
                note_failure(Q_output_failure::FOLDER_SYNC, shown_folder_of(out), error);
                ok = false;
            }
    }
    // The temporary is renamed or removed: its lock can go.
    if (out->lock_fd >= 0) close(out->lock_fd);
    unregister_output(out);
    delete out;
    return ok ? 0 : -1;
}

ssize_t output_write(void* cookie, const char* p, size_t bytes)
{
    Output* out = static_cast<Output*>(cookie);
    if (out->failed || !write_all(out->fd, p, bytes)) {
        if (!out->failed) out->error = errno != 0 ? errno : EIO;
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

FILE* open_output(const char* target, bool append, bool synced = false)
{
    Output* out = output_begin(target, append);
    if (!out) return nullptr;
    out->synced = synced;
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

// ---------------------------------------------------------------- temporaries

bool Q_path_stays_inside(const std::string& relative)
{
    for (size_t start = 0; start <= relative.size();) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end - start == 2 && relative.compare(start, 2, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

bool Q_temporary_parts(const std::string& entry, std::string* name, long* pid)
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

void Q_remove_stale_temporaries(const char* folder)
{
    for (const auto& file : list_stale_temporaries(folder))
        for (const std::string& temporary : file.second) remove_abandoned(std::string(folder) + "/" + temporary);
}

bool Q_is_stale_temporary(const std::string& folder, const std::string& entry, std::string* name)
{
    long pid = 0;
    if (!Q_temporary_parts(entry, name, &pid)) return false;
    // A writer of an earlier version took no lock: while a process of its
    // number runs on this machine, its temporary stays. EPERM: the process
    // runs under another user.
    if (pid > 0 && pid <= INT_MAX && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) return false;
    const int fd = open_to_judge(folder + "/" + entry);
    if (fd < 0) return false;
    const bool stale = unlocked(fd);
    close(fd);
    return stale;
}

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

// The folder of a file that could not be made because the folder is missing
// (a misspelt folder, most often), "" when its folder exists.
static std::string missing_folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "";
    const std::string folder = path.substr(0, slash);
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 || errno != ENOENT) return "";
    return folder;
}

// What follows "not writable: " in the message of a failed output of the file
// shown as shown (by its place).
static std::string failure_cause(const std::string& shown, const Q_output_failure& failure)
{
    const std::string missing =
        failure.stage == Q_output_failure::WRITE && failure.error == ENOENT ? missing_folder_of(failure.path) : "";
    if (!missing.empty()) return "its folder '" + Q_set_place(missing) + "' does not exist";
    const int error = failure.error != 0 ? failure.error : EIO;
    Q_output_failure placed = failure;
    placed.path = Q_set_place(failure.path);
    placed.error = error;
    // Another file or folder than the one shown (a folder whose sync failed)
    // is named.
    if (placed.path != shown) return Q_output_failure_text(placed);
    const std::string words = strerror(error);
    switch (failure.stage) {
    case Q_output_failure::SYNC:
    case Q_output_failure::FOLDER_SYNC:
        return "it cannot be synced (" + words + ")";
    case Q_output_failure::RENAME:
        return "it could not be put in place (" + words + ")";
    default:
        return words;
    }
}

// "<kind> '<name>' not writable: <cause>": kind is "File", "Compressed file"
// or "Copy: target file", the system's own words for the outputs.
static std::string failure_message(const char* kind, const std::string& name, const Q_output_failure& failure)
{
    const std::string shown = Q_set_place(name);
    return std::string(kind) + " '" + shown + "' not writable: " + failure_cause(shown, failure);
}

[[noreturn]] static void fail_output(const char* kind, const std::string& name)
{
    Q_error("%s", failure_message(kind, name, last_failure).c_str());
}

FILE* Q_openw_or_die(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    FILE* f = open_output(path.c_str(), false);
    if (!f) fail_output("File", path.c_str());
    return f;
}

FILE* Q_openw_synced(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return open_output(path.c_str(), false, true);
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
    if (!f) fail_output("File", path.c_str());
    return f;
}

void Q_abandon_output(FILE* f)
{
    if (Output* out = find_output(f)) out->failed = true;
    fclose(f);
}

int Q_closew(FILE* f, bool written)
{
    Output* out = find_output(f);
    if (out && !written) {
        // A write of the caller failed: the output's error is that of its
        // write that failed, when the failure reached it.
        if (out->error == 0) out->error = EIO;
        out->failed = true;
    }
    const bool closed = fclose(f) == 0;
    return closed && written ? 0 : -1;
}

void Q_closew_or_die(FILE* f, bool written)
{
    const char* name = Q_output_name(f);
    const std::string target = name != nullptr ? name : "";
    if (Q_closew(f, written) != 0) fail_output("File", target);
}

void Q_write_error(FILE* f)
{
    const int error = errno != 0 ? errno : EIO;
    Q_output_failure failure;
    failure.error = error;
    if (const Output* out = find_output(f)) {
        failure.path = out->target;
        if (out->error != 0) failure.error = out->error;
    } else {
        // Another stream is named by the file its descriptor names.
        char link[64], name[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
        const ssize_t n = readlink(link, name, sizeof name - 1);
        failure.path = n < 0 ? "(unnamed output)" : std::string(name, static_cast<size_t>(n));
    }
    Q_error("%s", failure_message("File", failure.path, failure).c_str());
}

std::string Q_output_error_text(const std::string& name, const Q_output_failure& failure)
{
    return failure_message("File", name, failure);
}

void Q_output_error(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    fail_output("File", path.c_str());
}

gzFile Q_openr_gz_or_die(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    errno = 0;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f && errno == ENOMEM) Q_out_of_memory("to read compressed file '%s'", path.c_str());
    if (!f) Q_error("Compressed file '%s' not found", path.c_str());
    return f;
}

gzFile Q_openw_gz_or_die(char mode, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    char s_mode[8];
    Q_format(s_mode, sizeof s_mode, "wb9%c", mode);
    Output* out = output_begin(path.c_str(), false);
    errno = 0;
    gzFile f = out ? gzdopen(out->fd, s_mode) : nullptr;
    if (!f) {
        if (out) {
            // gzdopen fails only for want of memory.
            out->error = errno != 0 ? errno : ENOMEM;
            output_end(out, false);
        }
        fail_output("Compressed file", path.c_str());
    }
    out->fd = -1;  // the stream owns the descriptor now
    out->handle = f;
    return f;
}

// The error of a gzip stream's last failure, as zlib tells it: errno when a
// read or write of the file failed (saved, since zlib may call more after it).
static int gzip_error(gzFile f, int saved_errno)
{
    int code = Z_OK;
    gzerror(f, &code);
    if (code == Z_ERRNO && saved_errno != 0) return saved_errno;
    return code == Z_MEM_ERROR ? ENOMEM : EIO;
}

bool Q_gzwrite_all(gzFile f, const void* data, size_t bytes)
{
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        // gzwrite takes an unsigned length and returns an int.
        const unsigned piece = static_cast<unsigned>(std::min(bytes, static_cast<size_t>(1) << 30));
        errno = 0;
        if (gzwrite(f, p, piece) != static_cast<int>(piece)) {
            const int error = gzip_error(f, errno);
            if (Output* out = find_output(f))
                if (out->error == 0) out->error = error;
            return false;
        }
        p += piece;
        bytes -= piece;
    }
    return true;
}

int Q_closew_gz(gzFile f, bool written)
{
    Output* out = find_output(f);
    errno = 0;
    const int closed = gzclose(f);
    // gzclose frees the stream: only Z_ERRNO (a write of its last block, or
    // the close of the file) leaves errno to tell the error.
    const int error = closed == Z_ERRNO && errno != 0 ? errno : closed == Z_MEM_ERROR ? ENOMEM : EIO;
    if (!out) return -1;
    if (closed != Z_OK && out->error == 0) out->error = error;
    return output_end(out, written && closed == Z_OK);
}

Q_output_failure Q_last_output_failure() { return last_failure; }

std::string Q_output_failure_text(const Q_output_failure& failure)
{
    const std::string path = "'" + failure.path + "'", error = strerror(failure.error);
    switch (failure.stage) {
    case Q_output_failure::SYNC:
    case Q_output_failure::FOLDER_SYNC:
        return path + " (" + error + ") cannot be synced";
    case Q_output_failure::RENAME:
        return path + " could not be put in place (" + error + ")";
    default:
        return path + " could not be written (" + error + ")";
    }
}

const char* Q_output_name(const void* handle)
{
    const Output* out = find_output(handle);
    return out ? out->target.c_str() : nullptr;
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
// the target is then as it was, and the failure is noted as an output's).
static bool copy_file(const char* from, const char* to, bool* target_failed)
{
    *target_failed = false;
    FILE* in = fopen(from, "rb");
    if (!in) return false;
    fclose(in);
    Output* out = output_begin(to, false);
    if (out) out->error = copy_into(from, out->fd);
    *target_failed = !out || output_end(out, out->error == 0) != 0;
    return !*target_failed;
}

int Q_mv(const char* from, const char* to)
{
    if (rename(from, to) == 0) return 0;
    if (errno != EXDEV) {
        note_failure(Q_output_failure::RENAME, to, errno);
        return -1;
    }
    bool target_failed;
    if (!copy_file(from, to, &target_failed)) {
        if (!target_failed) note_failure(Q_output_failure::RENAME, to, errno);
        return -1;
    }
    if (remove(from) == 0) return 0;
    note_failure(Q_output_failure::RENAME, to, errno);
    return -1;
}

void Q_cp(const char* s_file1, const char* p_template, ...)
{
    FORMAT_PATH(target, p_template);
    bool target_failed;
    if (!copy_file(s_file1, target.c_str(), &target_failed)) {
        if (target_failed) fail_output("Copy: target file", target.c_str());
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

// ---------------------------------------------------------------- the way to a folder

std::string Q_working_folder_as_reached()
{
    // get_current_dir_name gives PWD when it names the working folder.
    char* named = get_current_dir_name();
    const std::string folder = named != nullptr ? named : ".";
    free(named);
    return folder;
}

std::string Q_absolute_path_by_steps(const std::string& path, bool by_name)
{
    std::vector<std::string> steps;
    std::string out;  // the steps kept, joined
    for (size_t start = 0; start < path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string step = path.substr(start, slash - start);
        start = slash + 1;
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            struct stat st;
            if (!steps.empty() && steps.back() != ".." &&
                (by_name || (lstat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))) {
                steps.pop_back();
                out.resize(out.rfind('/'));
                continue;
            }
            // By name, ".." at the top stays there.
            if (by_name) continue;
        }
        steps.push_back(step);
        out += "/" + step;
    }
    return out.empty() ? "/" : out;
}

int Q_enter_folder(const std::string& folder)
{
    // The folder must exist as named, every step of the way (as a shell's
    // cd refuses "missing/..").
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    const std::string base = folder[0] == '/' ? std::string() : Q_working_folder_as_reached();
    if (base != ".") {
        const std::string named = Q_absolute_path_by_steps(base + "/" + folder, true);
        if (chdir(named.c_str()) == 0) return setenv("PWD", named.c_str(), 1);
    }
    if (chdir(folder.c_str()) != 0) return -1;
    char* resolved = getcwd(nullptr, 0);
    const int result = resolved != nullptr ? setenv("PWD", resolved, 1) : unsetenv("PWD");
    free(resolved);
    return result;
}

std::string Q_folder_of(const std::string& path)
{
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == "/") return text;
    const size_t slash = text.rfind('/');
    const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (text.empty() || last == "." || last == "..") return (text.empty() ? "." : text) + "/..";
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : text.substr(0, slash);
}

int Q_flock(int fd, int operation, const char* kind)
{
    int result;
    while ((result = Q_hook_flock(fd, operation, kind)) != 0 && errno == EINTR) {
    }
    return result;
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

// ---------------------------------------------------------------- durable writes

namespace {

std::mutex written_mutex;
bool written_open = false;
std::vector<std::string>* written = nullptr;  // never destroyed: writers may note until the exit


}  // namespace

int Q_sync_file(int fd, const std::string& path)
{
    if (Q_hook_fsync(fd) != 0) return errno;
    Q_hook_synced(fd, path.c_str());
    return 0;
}

int Q_sync_path(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that its mode lets this user write but not read.
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = Q_sync_file(fd, path);
    close(fd);
    return error;
}

void Q_written_open()
{
    std::lock_guard<std::mutex> lock(written_mutex);
    if (!written) written = new std::vector<std::string>;
    written->clear();
    written_open = true;
}

void Q_written_note(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(written_mutex);
        if (!written_open || path.empty()) return;
        written->push_back(path);
    }
    // The file's write-out starts now, while the run computes on: the sync
    // at the end then finds little left to write.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    close(fd);
}

bool Q_written_sync(std::string* failed)
{
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> lock(written_mutex);
        if (written) files.swap(*written);
        written_open = false;
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    std::string failure;
    // A file that went meanwhile has nothing to sync.
    const auto note = [&](const std::string& path, int error) {
        if (error != ENOENT && failure.empty()) failure = "'" + path + "' (" + strerror(error) + ")";
    };
    // One after another, in the calling thread: the write-out of each file
    // began when it was noted, so a sync mostly finds its data written, and
    // the first that commits the file system's journal commits the others'
    // entries with it. (Threads of their own would need memory that the
    // step's check did not count.)
    for (const std::string& file : files)
        if (const int error = Q_sync_path(file)) note(file, error);
    // Each folder of the files' paths ("." for a name without one): the
    // renames are entries of the file's folder, and a folder made for them
    // is an entry of the folder above it.
    std::set<std::string> folders;
    for (const std::string& file : files) {
        folders.insert(file[0] == '/' ? "/" : ".");
        for (size_t slash = file.rfind('/'); slash != std::string::npos && slash > 0; slash = file.rfind('/', slash - 1))
            if (!folders.insert(file.substr(0, slash)).second) break;
    }
    for (const std::string& folder : folders)
        if (const int error = Q_sync_path(folder)) note(folder, error);
    if (failed) *failed = failure;
    return failure.empty();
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

// In the started child: exec the program (with the environment given, else
// the caller's); on failure report errno through the close-on-exec pipe
// (which closes unread when exec succeeds).
[[noreturn]] static void exec_or_report(const char* const* argv, char* const* environment, int report_fd)
{
    if (environment)
        execvpe(argv[0], const_cast<char* const*>(argv), environment);
    else
        execvp(argv[0], const_cast<char* const*>(argv));
    const int error = errno;
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// In the started child, before its exec: the ending signals get the action
// that an exec gives them (the default, unless ignored), and the program
// starts with them unblocked, also when the caller held them; a program that
// speaks for the command starts with them held (held), and takes them once
// it can print its stop lines (Q_signals.h).
static void restore_ending_signals(const sigset_t* mask, bool held)
{
    sigset_t start = *mask;
    for (const int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction action;
        if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            action = {};
            action.sa_handler = SIG_DFL;
            sigaction(signal_number, &action, nullptr);
        }
        if (held)
            sigaddset(&start, signal_number);
        else
            sigdelset(&start, signal_number);
    }
    pthread_sigmask(SIG_SETMASK, &start, nullptr);
}

// In the started child of a caller that waits for it: the child does the
// caller's work, and must not go on once the caller has ended without
// ending it (killed outright, or crashed), nor change a data folder after
// the command it works for has ended. The kernel sends it SIGKILL when the
// thread that forked it ends; this thread waits for the child until it
// ends (Q_execute), so that is when the caller ends. SIGKILL, not SIGTERM: a
// program that SIGTERM reaches in the middle of putting a set of results in
// place finishes the set first (Q_signals.h), and would put them in place
// for a command that no longer runs; killed, it leaves the set half in
// place, and the next command in the folder undoes it (Q_outset.h). A
// caller that ended before the request was made (the child's parent is no
// longer the caller) ends the child at once.
static void end_with_the_caller(pid_t caller)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != caller) _exit(127);
}

static std::atomic<Q_launcher> s_launcher{nullptr};

void Q_set_launcher(Q_launcher launcher) { s_launcher = launcher; }

// The caller's environment with the entry that names the write end of a
// stop-line marker.
static std::vector<std::string> environment_with_marker(int marker)
{
    const std::string prefix = std::string(Q_STOP_LINES_MARKER_VARIABLE) + "=";
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; entry++)
        if (strncmp(*entry, prefix.c_str(), prefix.size()) != 0) entries.push_back(*entry);
    entries.push_back(prefix + std::to_string(marker));
    return entries;
}

// In the started child, after the fork: the program ends with its caller
// (when waited for) or is detached, gets the ending signals an exec gives
// (held for one that speaks for the command, whose marker's write end goes
// through the exec), and is executed with the environment given (the
// caller's when nullptr).
[[noreturn]] static void start_in_child(char wait, pid_t caller, const sigset_t* before, bool speaker,
                                        const int report[2], int marker, char* const* environment,
                                        const char* const* argv)
{
    close(report[0]);
    if (wait) end_with_the_caller(caller);
    restore_ending_signals(before, speaker);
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
    if (marker >= 0) fcntl(marker, F_SETFD, 0);
    Q_hook_pause("exec");
    exec_or_report(argv, environment, report[1]);
}

// The result of a program waited for, from its status (ending_signal: the
// signal that ended it).
static int result_of(int status, int* ending_signal)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (!WIFSIGNALED(status)) return -1;
    *ending_signal = WTERMSIG(status);
    return 128 + WTERMSIG(status);
}

static int execute(char wait, const char* const* argv, int* ending_signal, bool speaker,
                   bool* printed_stop_lines)
{
    *ending_signal = 0;
    if (printed_stop_lines) *printed_stop_lines = false;
    if (!argv || !argv[0]) return -1;
    if (const Q_launcher launcher = s_launcher) return launcher(wait, argv);
    fflush(stdout);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    // A program that speaks for the command writes a byte into its marker
    // once it printed its stop lines; the environment names the write end,
    // which it keeps across its exec.
    int marker[2] = {-1, -1};
    std::vector<std::string> entries;
    std::vector<char*> environment;
    if (speaker) {
        if (pipe2(marker, O_CLOEXEC | O_NONBLOCK) != 0) {
            close(report[0]);
            close(report[1]);
            return -1;
        }
        entries = environment_with_marker(marker[1]);
        for (std::string& entry : entries) environment.push_back(&entry[0]);
        environment.push_back(nullptr);
    }
    // SIGINT and SIGTERM wait across the start: one that came between the
    // fork and the claim of the child would end the caller and leave the
    // program running on its own. The parent takes them once the child is
    // claimed, the child before its exec. The fork and the claim are one
    // change (Q_signals.h): an end by a signal either waits for them and
    // passes the signal on to the program, or comes first, and then no
    // program starts.
    sigset_t before;
    Q_block_ending_signals(&before);
    const pid_t caller = getpid();
    pid_t pid;
    int slot = -1;
    {
        const Q_temporary_change change;
        pid = fork();
        if (pid == 0)
            start_in_child(wait, caller, &before, speaker, report, marker[1], speaker ? environment.data() : nullptr,
                           argv);
        // A program waited for receives the signal that ends the caller.
        if (pid > 0 && wait) slot = Q_signal_claim_child(pid, marker[0]);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(report[1]);
    if (marker[1] >= 0) close(marker[1]);
    int error = 0;
    ssize_t got = 0;
    while (pid > 0 && (got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    int status = 0;
    bool printed = false;
    const pid_t waited = pid > 0 ? Q_signal_wait_child(slot, pid, &status, &printed) : -1;
    if (marker[0] >= 0) close(marker[0]);
    if (printed_stop_lines) *printed_stop_lines = printed;
    if (waited < 0 || got > 0) return -1;
    return wait ? result_of(status, ending_signal) : 0;
}

int Q_execute(char wait, const char* const* argv)
{
    int ending_signal;
    return execute(wait, argv, &ending_signal, false, nullptr);
}

int Q_execute_wait(const char* const* argv, int* ending_signal)
{
    return execute(1, argv, ending_signal, false, nullptr);
}

int Q_execute_speaker(const char* const* argv, int* ending_signal, bool* printed_stop_lines)
{
    return execute(1, argv, ending_signal, true, printed_stop_lines);
}

std::string Q_ended_by_signal_text(const char* program, int signal_number)
{
    const char* slash = strrchr(program, '/');
    const char* abbreviation = sigabbrev_np(signal_number);
    const std::string signal_name =
        abbreviation ? std::string("SIG") + abbreviation : "number " + std::to_string(signal_number);
    return std::string("The program '") + (slash ? slash + 1 : program) + "' was ended by signal " + signal_name;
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
    int ending_signal = 0;
    const int status = Q_execute_wait(argv.data(), &ending_signal);
    if (status == 0) return 0;
    if (ending_signal != 0) Q_error("%s", Q_ended_by_signal_text(bin, ending_signal).c_str());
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
