// The lock of a data folder: shared to read, exclusive to write, held for
// moments.
#include "Q_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Q_files.h"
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

// The settings file that marks a data folder and the files that mark an
// analysis folder (none until the program names them), and the folder a
// command was given as its data folder (absolute).
std::string data_folder_mark;
std::vector<std::string> analysis_folder_marks;
std::string declared_data_folder;

// The absolute path of a folder with its links resolved; "" when it does
// not exist.
std::string absolute_of(const std::string& folder)
{
    char resolved[PATH_MAX];
    if (realpath(folder.empty() ? "." : folder.c_str(), resolved) != nullptr) return resolved;
    return "";
}

bool marks_data_folder(const std::string& folder)
{
    struct stat st;
    return stat((folder + "/" + data_folder_mark).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a folder (resolved) is an analysis folder: it holds a file that
// marks one.
bool marks_analysis_folder(const std::string& resolved)
{
    struct stat st;
    for (const std::string& mark : analysis_folder_marks)
        if (stat((resolved + "/" + mark).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    return false;
}

// Whether a folder is a data folder of its own: it holds the settings file,
// or a command was given it as its data folder (absolute: its resolved name).
bool is_data_folder(const std::string& folder, const std::string& absolute)
{
    return marks_data_folder(folder) || (!absolute.empty() && absolute == declared_data_folder);
}

// The name in the data folder (absolute) of the entry that a folder met
// just below it on a walk up is (the entry by its name, or by the folder it
// leads to where the walk named it with "." or ".."); "" when that is no
// folder.
std::string entry_of(const std::string& data_folder, std::string below)
{
    struct stat target, entry;
    if (below.empty() || stat(below.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return "";
    while (below.size() > 1 && below.back() == '/') below.pop_back();
    const std::string name = below.substr(below.rfind('/') + 1);
    const auto same = [&](const std::string& n) {
        return stat((data_folder + "/" + n).c_str(), &entry) == 0 && entry.st_dev == target.st_dev &&
               entry.st_ino == target.st_ino;
    };
    if (name != "." && name != ".." && same(name)) return name;
    std::string found;
    if (DIR* d = opendir(data_folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (found.empty() && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && same(e->d_name))
                found = e->d_name;
        closedir(d);
    }
    return found;
}

// The walk up from a path, by its text (Q_folder_of), to the first folder
// that is a data folder of its own (it holds the settings file, or it is the
// declared one): the place, with the entry of the data folder that the walk
// came through and the folders that exist on the way. Where it finds none,
// *analysis receives the first analysis folder it met (resolved), if any.
Q_data_place data_place_up_from(const std::string& path, std::string* analysis)
{
    Q_data_place place;
    std::string below;
    // A path of ".." after folders that do not exist leads on without
    // end: the walk ends at the longest path.
    for (std::string at = path; at.size() < PATH_MAX; below = at, at = Q_folder_of(at)) {
        const std::string resolved = absolute_of(at);
        if (resolved.empty()) continue;
        place.way.push_back(at);
        if (is_data_folder(at, resolved)) {
            place.data_folder = resolved;
            place.first_folder = entry_of(resolved, below);
            return place;
        }
        if (analysis->empty() && marks_analysis_folder(resolved)) *analysis = resolved;
        if (resolved == "/") break;
    }
    return Q_data_place();
}

// The refusal of an analysis folder (resolved) whose data folder cannot be
// found.
[[noreturn]] void refuse_lost_analysis_folder(const std::string& analysis)
{
    Q_error("The folder '%s' is an analysis folder, and its data folder cannot be found: it was reached through "
            "a link whose way is not known here. Run the command from the data folder, or with -d naming it",
            analysis.c_str());
}

// The place of a path (Q_lock_place_of); where it has no data folder,
// *analysis receives the first analysis folder met on the walks (resolved),
// if any.
Q_data_place place_of(const std::string& path, std::string* analysis)
{
    // The folders up from the path as it names them (an analysis folder that
    // is a link lies in the folder that holds the link), then up from the
    // path with its links resolved (a link elsewhere into a data folder). A
    // path relative to a working folder reached through a link (a command
    // run inside a linked analysis folder) is named from that folder as the
    // user reached it.
    const std::string written = path.empty() ? "." : path;
    const std::string here = written[0] == '/' ? "" : Q_working_folder_as_reached();
    const Q_data_place named = data_place_up_from(
        here.empty() || here[0] == '/' ? Q_absolute_path_by_steps(here.empty() ? written : here + "/" + written, false) : written,
        analysis);
    if (!named.data_folder.empty()) {
        analysis->clear();
        return named;
    }
    std::string existing = written;
    while (existing.size() < PATH_MAX && absolute_of(existing).empty()) existing = Q_folder_of(existing);
    const std::string resolved = existing.size() < PATH_MAX ? absolute_of(existing) : "";
    const Q_data_place place = resolved.empty() ? Q_data_place() : data_place_up_from(resolved, analysis);
    if (!place.data_folder.empty()) analysis->clear();
    return place;
}

// The message of a lock that cannot be had.
[[noreturn]] void refuse_lock(const char* kind, const std::string& name, const std::string& file, int error)
{
    Q_error("The lock of the %s '%s' cannot be taken ('%s': %s)", kind, name.c_str(), file.c_str(),
            strerror(error));
}

// Takes the lock of fd, waiting with the `i` lines when another process
// holds it; kind and name say what the lock guards ("folder", "model").
// 0, or the error of a lock that cannot be had: an error other than
// another's hold (a network disk whose lock service is down) never passes
// for a lock held.
int take_lock_of(int fd, int operation, const char* kind, const std::string& name)
{
    if (Q_flock(fd, operation | LOCK_NB, kind) == 0) return 0;
    if (errno != EWOULDBLOCK) return errno;
    kzm1_print_text('i', "Another command is using the %s '%s': waiting for it", kind, name.c_str());
    const auto start = std::chrono::steady_clock::now();
    if (Q_flock(fd, operation, kind) != 0) return errno;
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    kzm1_print_text('i', "The %s '%s' is free: waited %.2f s", kind, name.c_str(), waited.count());
    return 0;
}

// Takes the lock of a folder.
int take(int fd, int operation, const std::string& folder) { return take_lock_of(fd, operation, "folder", folder); }

// Opens a lock file, made if need be: for writing wherever its folder may be
// written (where flock is carried out as fcntl locks, as on NFS, an
// exclusive lock needs a descriptor open for writing), for reading in a
// folder one may not write. -1 when it can be neither made nor opened there
// (*error 0: no lock is taken), or with *error when the folder may be
// written but the file cannot be opened.
int open_lock_path(const std::string& path, int* error)
{
    *error = 0;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EACCES && errno != EROFS) {
        *error = errno;
        return -1;
    }
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

void Q_lock_mark_folders(const char* settings_file, const std::vector<std::string>& analysis_folder_marks_given)
{
    {
        std::lock_guard<std::mutex> guard(locks_mutex);
        data_folder_mark = settings_file;
        analysis_folder_marks = analysis_folder_marks_given;
    }
    Q_lock_refuse_lost_analysis_folder(".");
}

void Q_lock_refuse_lost_analysis_folder(const std::string& folder)
{
    std::string analysis;
    if (!data_folder_mark.empty()) place_of(folder, &analysis);
    if (!analysis.empty()) refuse_lost_analysis_folder(analysis);
}

void Q_lock_declare_data_folder(const std::string& folder)
{
    // A folder that is or lies in an analysis folder stays in the data
    // folder that the walk finds; where it finds none, it is refused.
    std::string analysis;
    const Q_data_place place = data_folder_mark.empty() ? Q_data_place() : place_of(folder, &analysis);
    if (!analysis.empty()) refuse_lost_analysis_folder(analysis);
    for (size_t i = 0; i + 1 < place.way.size(); i++)
        if (marks_analysis_folder(absolute_of(place.way[i]))) return;
    const std::string absolute = absolute_of(folder);
    std::lock_guard<std::mutex> guard(locks_mutex);
    declared_data_folder = absolute;
}

bool Q_lock_is_data_folder(const std::string& folder)
{
    return !data_folder_mark.empty() && is_data_folder(folder, absolute_of(folder));
}

Q_data_place Q_lock_place_of(const std::string& path)
{
    if (data_folder_mark.empty()) return Q_data_place();
    std::string analysis;
    return place_of(path, &analysis);
}

std::string Q_lock_folder_of(const std::string& path) { return Q_lock_place_of(path).data_folder; }

namespace {

// One more hold of a lock by this process (locks_mutex held): the first
// opens the lock file and takes the lock, a first exclusive one inside shared
// holds turns it exclusive, the others join what is held. *first is true
// when this hold took the lock anew (the first hold). 0, or the error of a
// lock that cannot be had (the hold is not counted).
int join_hold(Held& h, const std::string& lock_file, bool exclusive, const char* kind, const std::string& name,
              bool* first = nullptr)
{
    if (h.pid != getpid()) h = Held();
    const bool fresh = h.shared + h.exclusive == 0;
    if (fresh) {
        h.pid = getpid();
        int error = 0;
        if (h.fd < 0) h.fd = open_lock_path(lock_file, &error);
        if (error != 0) return error;
    }
    if (h.fd >= 0 && (fresh || (exclusive && h.exclusive == 0)))
        if (const int error = take_lock_of(h.fd, exclusive ? LOCK_EX : LOCK_SH, kind, name)) {
            if (fresh) {
                close(h.fd);
                h = Held();
            }
            return error;
        }
    (exclusive ? h.exclusive : h.shared)++;
    if (first) *first = fresh && h.fd >= 0;
    return 0;
}

// Whether join_hold would take the lock without waiting: it takes it now,
// where it must be taken, when no other process stands in the way. *error
// receives the error of a lock that cannot be had.
bool join_hold_at_once(Held& h, const std::string& lock_file, bool exclusive, const char* kind, int* error)
{
    *error = 0;
    if (h.pid != getpid()) h = Held();
    const bool first = h.shared + h.exclusive == 0;
    if (!first && !(exclusive && h.exclusive == 0)) return true;
    if (first && h.fd < 0) {
        h.pid = getpid();
        h.fd = open_lock_path(lock_file, error);
        if (*error != 0) return false;
    }
    if (h.fd < 0 || Q_flock(h.fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB, kind) == 0) return true;
    if (errno != EWOULDBLOCK) *error = errno;
    return false;
}

// One hold fewer (locks_mutex held): the last closes the lock file, which
// ends the lock; the last exclusive one among shared ones turns it back. 0,
// or the error of a lock that cannot be turned back.
int leave_hold(Held& h, bool exclusive, const char* kind, const std::string& name)
{
    if (h.pid != getpid()) return 0;
    (exclusive ? h.exclusive : h.shared)--;
    if (h.shared + h.exclusive == 0) {
        if (h.fd >= 0) close(h.fd);
        h = Held();
    } else if (h.exclusive == 0 && exclusive && h.fd >= 0) {
        return take_lock_of(h.fd, LOCK_SH, kind, name);
    }
    return 0;
}

// Undoes what ended runs abandoned in the data folder before the first hold
// reads or changes anything there, under the exclusive lock; a shared hold
// turns exclusive for the time. False when a set cannot be undone, or when
// the lock cannot be turned (*error).
bool undo_abandoned_sets(Held& h, bool exclusive, const std::string& key, int* error)
{
    // A run killed while this process turned its lock back to shared could
    // leave another: look again, a few times at most.
    for (int round = 0; round < 4 && Q_sets_abandoned_in(key); round++) {
        if (!exclusive && (*error = take(h.fd, LOCK_EX, key)) != 0) return false;
        const int undone = Q_undo_sets_abandoned_in(key);
        if (!exclusive && (*error = take(h.fd, LOCK_SH, key)) != 0) return false;
        if (undone < 0) return false;
    }
    return true;
}

}  // namespace

Q_folder_lock::Q_folder_lock(bool exclusive, const std::string& folder, bool undo_abandoned)
    : key_(Q_lock_folder_of(folder)), exclusive_(exclusive)
{
    if (key_.empty()) return;
    const std::string file = key_ + "/" + Q_LOCK_FILE;
    bool undone = true;
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(locks_mutex);
        Held& h = held[key_];
        bool first = false;
        error = join_hold(h, file, exclusive, "folder", key_, &first);
        if (error == 0 && first && undo_abandoned) undone = undo_abandoned_sets(h, exclusive, key_, &error);
    }
    if (error != 0) {
        held_ = false;
        refuse_lock("folder", key_, file, error);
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
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(locks_mutex);
        error = leave_hold(held[key_], exclusive_, "folder", key_);
    }
    if (error != 0) refuse_lock("folder", key_, key_ + "/" + Q_LOCK_FILE, error);
}

Q_folder_lock::~Q_folder_lock() { release(); }

Q_folder_locks::Q_folder_locks(bool exclusive, const std::vector<std::string>& folders)
{
    // By data folder, each once: two commands that hold the same folders
    // take them in the same order, so neither holds one that the other
    // awaits.
    std::vector<std::string> keys;
    for (const std::string& folder : folders) keys.push_back(Q_lock_folder_of(folder));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const std::string& key : keys)
        if (!key.empty()) holds_.emplace_back(new Q_folder_lock(exclusive, key));
}

void Q_folder_locks::release()
{
    // The last taken first.
    while (!holds_.empty()) holds_.pop_back();
}

// ---------------------------------------------------------------------------
// The lock of a thing in a data folder

Q_thing_lock::Q_thing_lock(bool exclusive, const std::string& lock_file, const char* kind, const std::string& name)
    : key_(lock_file), exclusive_(exclusive), kind_(kind), name_(name)
{
    std::unique_lock<std::mutex> guard(locks_mutex);
    Held& h = held_things[key_];
    // Awaited inside a folder's lock, it could wait for a command that waits
    // for that folder lock: the lock order forbids it.
    int error = 0;
    if (holds_a_folder_lock() && !join_hold_at_once(h, key_, exclusive, kind, &error)) {
        guard.unlock();
        key_.clear();
        if (error != 0) refuse_lock(kind, name, lock_file, error);
        Q_error("The lock of the %s '%s' was awaited while the folder's lock was held", kind, name.c_str());
    }
    error = join_hold(h, key_, exclusive, kind, name);
    if (error != 0) {
        guard.unlock();
        key_.clear();
        refuse_lock(kind, name, lock_file, error);
    }
}

void Q_thing_lock::release()
{
    if (key_.empty()) return;
    const std::string key = key_;
    key_.clear();
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(locks_mutex);
        error = leave_hold(held_things[key], exclusive_, kind_, name_);
    }
    if (error != 0) refuse_lock(kind_, name_, key, error);
}

Q_thing_lock::~Q_thing_lock() { release(); }
