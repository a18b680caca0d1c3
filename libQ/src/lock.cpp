// The lock of a data folder: shared to read, exclusive to write, held for
// moments.
#include "Q_lock.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Q_outset.h"
#include "Q_status.h"

const char Q_LOCK_FILE[] = ".kzm.lock";

namespace {

// The locks this process holds, by guarding folder: the open lock file, how
// many holds of each kind are open, and the process that opened it (a child
// forked meanwhile holds none of them).
struct Held {
    int fd = -1;
    int shared = 0, exclusive = 0;
    pid_t pid = 0;
};
std::mutex locks_mutex;
std::map<std::string, Held> held;

// The settings file that marks a data folder ("" until the program names
// it), and the folder a command was given as its data folder (absolute).
std::string data_folder_mark;
std::string declared_data_folder;

// The absolute path of a folder with its links resolved; "" when it does
// not exist.
std::string absolute_of(const std::string& folder)
{
    char resolved[PATH_MAX];
    if (realpath(folder.empty() ? "." : folder.c_str(), resolved) != nullptr) return resolved;
    return "";
}

// The folder that holds a path, by the path's text: "a/b" is in "a", "a" in
// ".", "/a" in "/"; "." and ".." are in "<path>/..". "" above "/".
std::string folder_above(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return "";
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (path.empty() || last == "." || last == "..") return (path.empty() ? "." : path) + "/..";
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool marks_data_folder(const std::string& folder)
{
    struct stat st;
    return stat((folder + "/" + data_folder_mark).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The data folder of a path met walking up from it: the first folder that
// holds the settings file, else the declared data folder if the walk met it;
// "" for none.
std::string data_folder_up_from(const std::string& path)
{
    std::string declared;
    // A path of ".." after folders that do not exist leads on without
    // end: the walk ends at the longest path.
    for (std::string at = path; !at.empty() && at.size() < PATH_MAX; at = folder_above(at)) {
        const std::string resolved = absolute_of(at);
        if (resolved.empty()) continue;
        if (marks_data_folder(at)) return resolved;
        if (declared.empty() && resolved == declared_data_folder) declared = resolved;
        if (resolved == "/") break;
    }
    return declared;
}

// Takes the lock of fd, waiting with the `i` lines when another process
// holds it; kind and name say what the lock guards ("folder", "model").
void take_lock_of(int fd, int operation, const char* kind, const std::string& name)
{
    if (flock(fd, operation | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK) return;
    kzm1_print_text('i', "Another command is using the %s '%s': waiting for it", kind, name.c_str());
    const auto start = std::chrono::steady_clock::now();
    while (flock(fd, operation) != 0 && errno == EINTR) {
    }
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    kzm1_print_text('i', "The %s '%s' is free: waited %.2f s", kind, name.c_str(), waited.count());
}

// Takes the lock of a folder.
void take(int fd, int operation, const std::string& folder) { take_lock_of(fd, operation, "folder", folder); }

int open_lock_path(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // One may lock a file that one may only read.
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd;
}

// The locks of things in a data folder that this process holds, by lock file.
std::map<std::string, Held> held_things;

// Whether this process holds the lock of a folder (locks_mutex held).
bool holds_a_folder_lock()
{
    for (const auto& h : held)
        if (h.second.pid == getpid() && h.second.shared + h.second.exclusive > 0) return true;
    return false;
}

}  // namespace

void Q_lock_mark_data_folders(const char* settings_file)
{
    std::lock_guard<std::mutex> guard(locks_mutex);
    data_folder_mark = settings_file;
}

void Q_lock_declare_data_folder(const std::string& folder)
{
    const std::string absolute = absolute_of(folder);
    std::lock_guard<std::mutex> guard(locks_mutex);
    declared_data_folder = absolute;
}

std::string Q_lock_folder_of(const std::string& path)
{
    if (data_folder_mark.empty()) return "";
    // The folders up from the path as it names them (an analysis folder that
    // is a link lies in the folder that holds the link), then up from the
    // path with its links resolved (a link elsewhere into a data folder).
    const std::string named = data_folder_up_from(path.empty() ? "." : path);
    if (!named.empty()) return named;
    std::string existing = path.empty() ? "." : path;
    while (!existing.empty() && existing.size() < PATH_MAX && absolute_of(existing).empty())
        existing = folder_above(existing);
    const std::string resolved = existing.size() < PATH_MAX ? absolute_of(existing) : "";
    return resolved.empty() ? "" : data_folder_up_from(resolved);
}

namespace {

// One more hold of a lock by this process (locks_mutex held): the first
// opens the lock file and takes the lock, a first exclusive one inside shared
// holds turns it exclusive, the others join what is held. True when this
// hold took the lock anew (the first hold).
bool join_hold(Held& h, const std::string& lock_file, bool exclusive, const char* kind, const std::string& name)
{
    if (h.pid != getpid()) h = Held();
    const bool first = h.shared + h.exclusive == 0;
    if (first) {
        h.pid = getpid();
        if (h.fd < 0) h.fd = open_lock_path(lock_file);
    }
    if (h.fd >= 0 && (first || (exclusive && h.exclusive == 0)))
        take_lock_of(h.fd, exclusive ? LOCK_EX : LOCK_SH, kind, name);
    (exclusive ? h.exclusive : h.shared)++;
    return first && h.fd >= 0;
}

// Whether join_hold would take the lock without waiting: it takes it now,
// where it must be taken, when no other process stands in the way.
bool join_hold_at_once(Held& h, const std::string& lock_file, bool exclusive)
{
    if (h.pid != getpid()) h = Held();
    const bool first = h.shared + h.exclusive == 0;
    if (!first && !(exclusive && h.exclusive == 0)) return true;
    if (first && h.fd < 0) {
        h.pid = getpid();
        h.fd = open_lock_path(lock_file);
    }
    return h.fd < 0 || flock(h.fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

// One hold fewer (locks_mutex held): the last closes the lock file, which
// ends the lock; the last exclusive one among shared ones turns it back.
void leave_hold(Held& h, bool exclusive, const char* kind, const std::string& name)
{
    if (h.pid != getpid()) return;
    (exclusive ? h.exclusive : h.shared)--;
    if (h.shared + h.exclusive == 0) {
        if (h.fd >= 0) close(h.fd);
        h = Held();
    } else if (h.exclusive == 0 && exclusive && h.fd >= 0) {
        take_lock_of(h.fd, LOCK_SH, kind, name);
    }
}

// Undoes what ended runs abandoned in the data folder before the first hold
// reads or changes anything there, under the exclusive lock; a shared hold
// turns exclusive for the time. False when a set cannot be undone.
bool undo_abandoned_sets(Held& h, bool exclusive, const std::string& key)
{
    // A run killed while this process turned its lock back to shared could
    // leave another: look again, a few times at most.
    for (int round = 0; round < 4 && Q_sets_abandoned_in(key); round++) {
        if (!exclusive) take(h.fd, LOCK_EX, key);
        const int undone = Q_undo_sets_abandoned_in(key);
        if (!exclusive) take(h.fd, LOCK_SH, key);
        if (undone < 0) return false;
    }
    return true;
}

}  // namespace

Q_folder_lock::Q_folder_lock(bool exclusive, const std::string& folder, bool undo_abandoned)
    : key_(Q_lock_folder_of(folder)), exclusive_(exclusive)
{
    if (key_.empty()) return;
    bool undone = true;
    {
        std::lock_guard<std::mutex> guard(locks_mutex);
        Held& h = held[key_];
        if (join_hold(h, key_ + "/" + Q_LOCK_FILE, exclusive, "folder", key_) && undo_abandoned)
            undone = undo_abandoned_sets(h, exclusive, key_);
    }
    // Nothing may read beside a set that could not be undone.
    if (!undone)
        Q_error("The data folder '%s' holds results that a run left half in place, and they cannot be undone",
                key_.c_str());
}

void Q_folder_lock::release()
{
    if (!held_) return;
    held_ = false;
    if (key_.empty()) return;
    std::lock_guard<std::mutex> guard(locks_mutex);
    leave_hold(held[key_], exclusive_, "folder", key_);
}

Q_folder_lock::~Q_folder_lock() { release(); }

// ---------------------------------------------------------------------------
// The lock of a thing in a data folder

Q_thing_lock::Q_thing_lock(bool exclusive, const std::string& lock_file, const char* kind, const std::string& name)
    : key_(lock_file), exclusive_(exclusive), kind_(kind), name_(name)
{
    std::unique_lock<std::mutex> guard(locks_mutex);
    Held& h = held_things[key_];
    // Awaited inside a folder's lock, it could wait for a command that waits
    // for that folder lock: the lock order forbids it.
    if (holds_a_folder_lock() && !join_hold_at_once(h, key_, exclusive)) {
        guard.unlock();
        Q_error("The lock of the %s '%s' was awaited while the folder's lock was held", kind, name.c_str());
    }
    join_hold(h, key_, exclusive, kind, name);
}

void Q_thing_lock::release()
{
    if (key_.empty()) return;
    const std::string key = key_;
    key_.clear();
    std::lock_guard<std::mutex> guard(locks_mutex);
    leave_hold(held_things[key], exclusive_, kind_, name_);
}

Q_thing_lock::~Q_thing_lock() { release(); }
