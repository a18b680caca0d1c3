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
#include <unistd.h>

#include "Q_files.h"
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

// The absolute path of a folder with its links resolved; the folder as
// given when it does not exist.
std::string absolute_of(const std::string& folder)
{
    char resolved[PATH_MAX];
    if (realpath(folder.empty() ? "." : folder.c_str(), resolved) != nullptr) return resolved;
    return folder;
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

int open_lock_file(const std::string& folder) { return open_lock_path(folder + "/" + Q_LOCK_FILE); }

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

std::string Q_lock_folder_of(const std::string& folder)
{
    const std::string working = absolute_of("."), absolute = absolute_of(folder);
    if (absolute == working || absolute.compare(0, working.size() + 1, working + "/") == 0) return working;
    // A folder not made yet, named inside the working folder.
    const bool made = absolute != folder;
    if (!made && !folder.empty() && folder[0] != '/' && Q_path_stays_inside(folder)) return working;
    return absolute;
}

Q_folder_lock::Q_folder_lock(bool exclusive, const std::string& folder)
    : key_(Q_lock_folder_of(folder)), exclusive_(exclusive)
{
    std::lock_guard<std::mutex> guard(locks_mutex);
    Held& h = held[key_];
    if (h.pid != getpid()) h = Held();
    if (h.shared + h.exclusive == 0) {
        h.pid = getpid();
        h.fd = open_lock_file(key_);
        if (h.fd >= 0) take(h.fd, exclusive ? LOCK_EX : LOCK_SH, key_);
    } else if (exclusive && h.exclusive == 0 && h.fd >= 0) {
        take(h.fd, LOCK_EX, key_);
    }
    (exclusive ? h.exclusive : h.shared)++;
}

void Q_folder_lock::release()
{
    if (key_.empty()) return;
    const std::string key = key_;
    key_.clear();
    std::lock_guard<std::mutex> guard(locks_mutex);
    Held& h = held[key];
    if (h.pid != getpid()) return;
    (exclusive_ ? h.exclusive : h.shared)--;
    if (h.shared + h.exclusive == 0) {
        // Closing the only descriptor of the lock file ends the lock.
        if (h.fd >= 0) close(h.fd);
        h = Held();
    } else if (h.exclusive == 0 && exclusive_ && h.fd >= 0) {
        take(h.fd, LOCK_SH, key);
    }
}

Q_folder_lock::~Q_folder_lock() { release(); }

// ---------------------------------------------------------------------------
// The lock of a thing in a data folder

Q_thing_lock::Q_thing_lock(bool exclusive, const std::string& lock_file, const char* kind, const std::string& name)
    : key_(lock_file), exclusive_(exclusive)
{
    std::unique_lock<std::mutex> guard(locks_mutex);
    Held& h = held_things[key_];
    if (h.pid != getpid()) h = Held();
    const int operation = exclusive ? LOCK_EX : LOCK_SH;
    const bool taken = h.shared + h.exclusive > 0;
    if (!taken) {
        h.pid = getpid();
        h.fd = open_lock_path(key_);
    }
    if (h.fd >= 0 && (!taken || (exclusive && h.exclusive == 0))) {
        // Awaited inside a folder's lock, it could wait for a command that
        // waits for that folder lock: the lock order forbids it.
        if (holds_a_folder_lock() && flock(h.fd, operation | LOCK_NB) != 0) {
            guard.unlock();
            Q_error("The lock of the %s '%s' was awaited while the folder's lock was held", kind, name.c_str());
        }
        take_lock_of(h.fd, operation, kind, name);
    }
    (exclusive ? h.exclusive : h.shared)++;
}

void Q_thing_lock::release()
{
    if (key_.empty()) return;
    const std::string key = key_;
    key_.clear();
    std::lock_guard<std::mutex> guard(locks_mutex);
    Held& h = held_things[key];
    if (h.pid != getpid()) return;
    (exclusive_ ? h.exclusive : h.shared)--;
    if (h.shared + h.exclusive == 0) {
        if (h.fd >= 0) close(h.fd);
        h = Held();
    } else if (h.exclusive == 0 && exclusive_ && h.fd >= 0) {
        flock(h.fd, LOCK_SH);
    }
}

Q_thing_lock::~Q_thing_lock() { release(); }
