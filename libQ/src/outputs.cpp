// Outputs: temporaries renamed over their files when complete, their
// failures, stale temporaries, syncs and the record of durable writes.
#include "Q_outputs.h"
#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_outset.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "Q_ways.h"
#include "path_buffer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

}  // namespace

void Q_note_output_failure(Q_output_failure::Stage stage, const std::string& path, int error)
{
    last_failure.stage = stage;
    last_failure.path = path;
    last_failure.error = error;
}

namespace {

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
        Q_note_output_failure(Q_output_failure::WRITE, out->target, errno);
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
        Q_note_output_failure(Q_output_failure::WRITE, out->target, error);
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
    if (!ok) Q_note_output_failure(Q_output_failure::WRITE, out->target, out->error != 0 ? out->error : EIO);
    if (ok && out->synced && out->fd >= 0)
        if (const int error = Q_sync_file(out->fd, out->temp)) {
            Q_note_output_failure(Q_output_failure::SYNC, out->target, error);
            ok = false;
        }
    if (out->fd >= 0 && close(out->fd) != 0 && ok) {
        Q_note_output_failure(Q_output_failure::WRITE, out->target, errno);
        ok = false;
    }
    out->fd = -1;
    if (!out->dest.empty()) {
        // Renamed over its file when complete, else removed.
        if (const int error = Q_temporary_end(out->temp, ok ? out->dest.c_str() : nullptr, &out->signal_slot)) {
            Q_note_output_failure(Q_output_failure::RENAME, out->target, error);
            ok = false;
        }
        // The rename is on the disk once the folder that holds it is.
        if (ok && out->synced)
            if (const int error = Q_sync_path(Q_folder_of(out->dest))) {
                Q_note_output_failure(Q_output_failure::FOLDER_SYNC, shown_folder_of(out), error);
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

// ---------------------------------------------------------------- opening outputs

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

std::string Q_output_error_text(const std::string& name, const Q_output_failure& failure, const char* kind)
{
    return failure_message(kind, name, failure);
}

void Q_output_error(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    fail_output("File", path.c_str());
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

int Q_output_copy(const char* from, const char* to)
{
    Output* out = output_begin(to, false);
    if (out) out->error = copy_into(from, out->fd);
    return !out || output_end(out, out->error == 0) != 0 ? -1 : 0;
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
