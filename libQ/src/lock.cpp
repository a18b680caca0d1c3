// The locks of a data folder (shared to read, exclusive to write, held for
// moments) and of its models, and where a path finds them.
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
#include "Q_journal.h"
#include "Q_outputs.h"
#include "Q_status.h"
#include "Q_ways.h"

const char Q_LOCK_FILE[] = ".kzm.lock";
const char Q_MODEL_LOCK_FILE[] = ".kzm.model.lock";
const char Q_ANALYSIS_RECORD_FILE[] = ".kzm.data_folder";

namespace {

// The locks this process holds, by identity (lock_id): the open lock file,
// how many holds of each kind are open, and the process that opened it (a
// child forked meanwhile holds none of them).
struct Held {
    int fd = -1;
    int shared = 0, exclusive = 0;
    pid_t pid = 0;
};
std::mutex locks_mutex;
std::map<std::string, Held> held;

// What marks the folders (nothing until the program names it): the settings
// file that marks a data folder, the files that mark an analysis folder, the
// start of an analysis folder's name before its model's, and the folder a
// command was given as its data folder (absolute). Read and written under
// marks_mutex, which no lock's bookkeeping holds (the undoing of abandoned
// sets, under locks_mutex, asks which folders are data folders).
struct Marks {
    std::string settings;
    std::vector<std::string> analysis;
    std::string prefix;
    std::string declared;
};
std::mutex marks_mutex;
Marks marks;

Marks current_marks()
{
    std::lock_guard<std::mutex> guard(marks_mutex);
    return marks;
}

// The absolute path of a folder with its links resolved; "" when it does
// not exist.
std::string absolute_of(const std::string& folder)
{
    char resolved[PATH_MAX];
    if (realpath(folder.empty() ? "." : folder.c_str(), resolved) != nullptr) return resolved;
    return "";
}

// The identity of a folder: its device and inode ({0, 0} when it cannot be
// known).
using Identity = std::pair<unsigned long long, unsigned long long>;
Identity identity_of(const std::string& folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return {0, 0};
    return {(unsigned long long)st.st_dev, (unsigned long long)st.st_ino};
}

// The identity of a lock: that of the folder that holds its lock file, with
// the file's name (by the folder's path where it cannot be known).
std::string lock_id(const std::string& lock_file)
{
    const size_t slash = lock_file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : lock_file.substr(0, slash);
    const std::string name = lock_file.substr(slash == std::string::npos ? 0 : slash + 1);
    const Identity id = identity_of(folder);
    if (id == Identity(0, 0)) return "?" + lock_file;
    return std::to_string(id.first) + ":" + std::to_string(id.second) + "/" + name;
}

bool marks_data_folder(const std::string& folder, const Marks& m)
{
    struct stat st;
    return stat((folder + "/" + m.settings).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a folder (resolved) is an analysis folder: it holds a file that
// marks one.
bool marks_analysis_folder(const std::string& resolved, const Marks& m)
{
    struct stat st;
    for (const std::string& mark : m.analysis)
        if (stat((resolved + "/" + mark).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    return false;
}

// Whether a folder is a data folder of its own: it holds the settings file,
// or a command was given it as its data folder (absolute: its resolved name).
bool is_data_folder(const std::string& folder, const std::string& absolute, const Marks& m)
{
    return marks_data_folder(folder, m) || (!absolute.empty() && absolute == m.declared);
}

// The folder that holds a resolved path ("/" for "/").
std::string resolved_parent(const std::string& resolved)
{
    const size_t slash = resolved.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : resolved.substr(0, slash);
}

// The walk up from a path, by its text (Q_folder_of), to the first folder
// that is a data folder of its own (it holds the settings file, or it is the
// declared one): the place, with the folders that exist on the way; an empty
// place when it finds none.
Q_data_place data_place_up_from(const std::string& path, const Marks& m)
{
    Q_data_place place;
    // A path of ".." after folders that do not exist leads on without
    // end: the walk ends at the longest path.
    for (std::string at = path; at.size() < PATH_MAX; at = Q_folder_of(at)) {
        const std::string resolved = absolute_of(at);
        if (resolved.empty()) continue;
        place.way.push_back(at);
        if (is_data_folder(at, resolved, m)) {
            place.data_folder = resolved;
            return place;
        }
        if (resolved == "/") break;
    }
    return Q_data_place();
}

// The nearest path that exists up from a path (the path itself when it
// exists), as the system takes it: absolute, its links and ".." steps
// resolved; "" when none.
std::string existing_resolved(const std::string& path)
{
    for (std::string existing = path; existing.size() < PATH_MAX; existing = Q_folder_of(existing)) {
        const std::string resolved = absolute_of(existing);
        if (!resolved.empty()) return resolved;
    }
    return "";
}

// The analysis folder that holds a resolved path: the first folder up from
// it that holds a mark; "" when a data folder or the root comes first.
std::string analysis_folder_above(std::string at, const Marks& m)
{
    if (m.analysis.empty()) return "";
    for (;; at = resolved_parent(at)) {
        if (is_data_folder(at, at, m)) return "";
        if (marks_analysis_folder(at, m)) return at;
        if (at == "/") return "";
    }
}

// An analysis folder's record: its data folder and model ("" each when it
// has none, or one that is not two such lines).
struct Record {
    std::string data_folder, model;
};
Record read_record(const std::string& analysis)
{
    Record record;
    FILE* f = fopen((analysis + "/" + Q_ANALYSIS_RECORD_FILE).c_str(), "re");
    if (f == nullptr) return record;
    std::string lines[2];
    char line[PATH_MAX + 2];
    for (std::string& text : lines) {
        if (fgets(line, sizeof line, f) == nullptr) break;
        text = line;
        if (text.empty() || text.back() != '\n') text.clear();
        if (!text.empty()) text.pop_back();
    }
    fclose(f);
    const std::string& model = lines[1];
    if (lines[0].empty() || lines[0][0] != '/' || model.empty() || model == "." || model == ".." ||
        model.find('/') != std::string::npos)
        return record;
    record.data_folder = lines[0];
    record.model = model;
    return record;
}

// The data folder that an analysis folder's record names, believed only
// when it holds the settings file and its entry of the recorded model's
// name is this very folder (a copy, or a folder whose data folder moved, is
// not); "" otherwise.
std::string recorded_data_folder(const std::string& analysis, const Record& record, const Marks& m)
{
    if (record.data_folder.empty() || !marks_data_folder(record.data_folder, m)) return "";
    const Identity entry = identity_of(record.data_folder + "/" + m.prefix + record.model);
    if (entry == Identity(0, 0) || entry != identity_of(analysis)) return "";
    return absolute_of(record.data_folder);
}

// The place of a path (Q_lock_place_of).
Q_data_place place_of(const std::string& path, const Marks& m)
{
    if (m.settings.empty()) return Q_data_place();
    // The folders up from the path as it names them (an analysis folder that
    // is a link lies in the folder that holds the link), then up from the
    // path with its links resolved (a link elsewhere into a data folder). A
    // path relative to a working folder reached through a link (a command
    // run inside a linked analysis folder) is named from that folder as the
    // user reached it.
    const std::string written = path.empty() ? "." : path;
    const std::string here = written[0] == '/' ? "" : Q_working_folder_as_reached();
    Q_data_place place = data_place_up_from(
        here.empty() || here[0] == '/' ? Q_absolute_path_by_steps(here.empty() ? written : here + "/" + written, false) : written,
        m);
    const std::string resolved = existing_resolved(written);
    if (place.data_folder.empty() && !resolved.empty()) place = data_place_up_from(resolved, m);
    // The analysis folder, by the path's real place: every way to it finds
    // it, and its model's lock and marker.
    place.analysis_folder = resolved.empty() ? "" : analysis_folder_above(resolved, m);
    if (place.analysis_folder.empty()) return place;
    const Record record = read_record(place.analysis_folder);
    place.model = record.model;
    if (place.model.empty()) {
        const std::string name = place.analysis_folder.substr(place.analysis_folder.rfind('/') + 1);
        place.model = name.compare(0, m.prefix.size(), m.prefix) == 0 && name.size() > m.prefix.size()
                          ? name.substr(m.prefix.size())
                          : name;
    }
    if (!place.data_folder.empty()) return place;
    // No walk finds its data folder: its record may, else it is a folder of
    // its own. The way goes up to it, then to the recorded data folder.
    place.way.clear();
    for (std::string at = resolved;; at = resolved_parent(at)) {
        place.way.push_back(at);
        if (at == place.analysis_folder || at == "/") break;
    }
    place.data_folder = recorded_data_folder(place.analysis_folder, record, m);
    if (!place.data_folder.empty()) {
        place.way.push_back(place.data_folder);
        place.recorded = true;
    } else {
        place.data_folder = place.analysis_folder;
        place.own = true;
    }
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

// The locks of things (models) that this process holds, by identity.
std::map<std::string, Held> held_things;

// Whether this process holds the lock of a folder (locks_mutex held).
bool holds_a_folder_lock()
{
    for (const auto& h : held)
        if (h.second.pid == getpid() && h.second.shared + h.second.exclusive > 0) return true;
    return false;
}

}  // namespace

void Q_lock_mark_folders(const char* settings_file, const std::vector<std::string>& analysis_folder_marks,
                         const char* analysis_folder_prefix)
{
    std::lock_guard<std::mutex> guard(marks_mutex);
    marks.settings = settings_file;
    marks.analysis = analysis_folder_marks;
    marks.prefix = analysis_folder_prefix;
}

void Q_lock_refuse_lost_analysis_folder(const std::string& folder)
{
    const Q_data_place place = place_of(folder, current_marks());
    if (place.own) Q_lock_refuse_analysis_folder(place.analysis_folder);
}

void Q_lock_declare_data_folder(const std::string& folder)
{
    // A folder that is or lies in an analysis folder stays in the data
    // folder that guards it; where none does, it is refused.
    const Q_data_place place = place_of(folder, current_marks());
    if (place.own) Q_lock_refuse_analysis_folder(place.analysis_folder);
    if (!place.analysis_folder.empty()) return;
    const std::string absolute = absolute_of(folder);
    std::lock_guard<std::mutex> guard(marks_mutex);
    marks.declared = absolute;
}

void Q_lock_refuse_analysis_folder(const std::string& analysis_folder)
{
    Q_error("The folder '%s' is an analysis folder, and its data folder cannot be found (it is a copy, or its data "
            "folder moved, or it was reached by a way that is not known here): run the command from the data "
            "folder, or with -d naming it",
            analysis_folder.c_str());
}

bool Q_lock_is_data_folder(const std::string& folder)
{
    const Marks m = current_marks();
    return !m.settings.empty() && is_data_folder(folder, absolute_of(folder), m);
}

Q_data_place Q_lock_place_of(const std::string& path) { return place_of(path, current_marks()); }

std::string Q_lock_folder_of(const std::string& path) { return Q_lock_place_of(path).data_folder; }

bool Q_lock_record_analysis_folder(const std::string& analysis_folder, const std::string& data_folder,
                                   const std::string& model)
{
    const std::string file = analysis_folder + "/" + Q_ANALYSIS_RECORD_FILE, wanted = data_folder + "\n" + model + "\n";
    if (FILE* f = fopen(file.c_str(), "re")) {
        std::string text(wanted.size() + 1, '\0');
        text.resize(fread(&text[0], 1, text.size(), f));
        fclose(f);
        if (text == wanted) return true;
    }
    FILE* f = Q_openw_synced("%s", file.c_str());
    if (f == nullptr) return false;
    if (fputs(wanted.c_str(), f) < 0) {
        Q_abandon_output(f);
        return false;
    }
    return fclose(f) == 0;
}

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
    id_ = lock_id(file);
    bool undone = true;
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(locks_mutex);
        Held& h = held[id_];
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
        error = leave_hold(held[id_], exclusive_, "folder", key_);
    }
    if (error != 0) refuse_lock("folder", key_, key_ + "/" + Q_LOCK_FILE, error);
}

Q_folder_lock::~Q_folder_lock() { release(); }

Q_folder_locks::Q_folder_locks(bool exclusive, const std::vector<std::string>& folders)
{
    // By guarding folder, each once, in the order of their identities: two
    // commands that hold the same folders take them in the same order, by
    // whatever ways they named them, so neither holds one that the other
    // awaits.
    std::vector<std::pair<Identity, std::string>> keys;
    for (const std::string& folder : folders) {
        const std::string key = Q_lock_folder_of(folder);
        if (!key.empty()) keys.push_back({identity_of(key), key});
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               keys.end());
    for (const auto& key : keys) holds_.emplace_back(new Q_folder_lock(exclusive, key.second));
}

void Q_folder_locks::release()
{
    // The last taken first.
    while (!holds_.empty()) holds_.pop_back();
}

// ---------------------------------------------------------------------------
// The lock of a thing (a model)

Q_thing_lock::Q_thing_lock(bool exclusive, const std::string& lock_file, const char* kind, const std::string& name)
    : file_(lock_file), key_(lock_id(lock_file)), exclusive_(exclusive), kind_(kind), name_(name)
{
    std::unique_lock<std::mutex> guard(locks_mutex);
    Held& h = held_things[key_];
    // Awaited inside a folder's lock, it could wait for a command that waits
    // for that folder lock: the lock order forbids it.
    int error = 0;
    if (holds_a_folder_lock() && !join_hold_at_once(h, file_, exclusive, kind, &error)) {
        guard.unlock();
        file_.clear();
        if (error != 0) refuse_lock(kind, name, lock_file, error);
        Q_error("The lock of the %s '%s' was awaited while the folder's lock was held", kind, name.c_str());
    }
    error = join_hold(h, file_, exclusive, kind, name);
    if (error != 0) {
        guard.unlock();
        file_.clear();
        refuse_lock(kind, name, lock_file, error);
    }
}

void Q_thing_lock::release()
{
    if (file_.empty()) return;
    const std::string file = file_;
    file_.clear();
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(locks_mutex);
        error = leave_hold(held_things[key_], exclusive_, kind_, name_);
    }
    if (error != 0) refuse_lock(kind_, name_, file, error);
}

Q_thing_lock::~Q_thing_lock() { release(); }

std::vector<Q_model_hold> Q_lock_models_of(const std::vector<std::string>& paths)
{
    // Each analysis folder once, by its identity, in the order of the
    // identities: two commands that read the same folders take their locks
    // in one order.
    const Marks m = current_marks();
    std::map<Identity, Q_data_place> folders;
    for (const std::string& path : paths) {
        Q_data_place place = place_of(path, m);
        if (!place.analysis_folder.empty()) folders.emplace(identity_of(place.analysis_folder), std::move(place));
    }
    std::vector<Q_model_hold> holds;
    for (auto& folder : folders) {
        Q_model_hold hold;
        hold.place = std::move(folder.second);
        hold.lock.reset(new Q_thing_lock(false, hold.place.analysis_folder + "/" + Q_MODEL_LOCK_FILE, "model",
                                         hold.place.model));
        holds.push_back(std::move(hold));
    }
    return holds;
}
