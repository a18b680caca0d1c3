// The lock of a data folder. Several commands may work in one data folder at
// once (a long permutation test beside the fit of another model, a threshold
// beside both); one lock, flock on the folder's file ".kzm.lock", keeps what
// each reads and writes whole:
// - shared while a command reads a set of results or the settings, so no
//   commit lands between two of its reads;
// - exclusive while a command puts a set in place, changes the settings, sets
//   results aside or undoes what an ended run left.
// It is held for moments: a command computes without it, and takes it to
// read its inputs and again to put its results in place. A command that
// must wait for it says so on an `i` line, and how long it waited once it has
// it.
//
// The folder whose lock guards a path is its data folder, wherever the
// command stands: the nearest folder up from the path that is a data folder
// of its own, by the settings file that marks a data folder or as the folder
// that the command was given as its data folder (before its first command
// writes the settings file there), known by its absolute name with its links
// resolved. The walk up follows the path as it is written first (an analysis
// folder reached through a link is the data folder's that holds the link),
// then the path with its links resolved (a link from elsewhere into a data
// folder). A relative path is written from the working folder as the user
// reached it (Q_working_folder_as_reached, Q_files.h): PWD, where it still
// names the working folder, which Q_enter_folder keeps as a shell's cd does.
// A path with no data folder above it takes no lock, and no lock file is
// made there; a data folder inside another one has a lock of its own.
//
// An analysis folder (a model's results, kept in its data folder or on
// another disk and linked back) is known by the files that every fit leaves
// in it (the program names them, Q_lock_mark_folders). A working folder
// that is or lies in one, and whose walks find no data folder (a command
// run inside a linked analysis folder with no PWD, or with a PWD that names
// another folder: the way through the link is lost), ends the program at
// its start through Q_error, before it reads or changes anything:
//
//   The folder '<analysis folder, resolved>' is an analysis folder, and its
//   data folder cannot be found: it was reached through a link whose way is
//   not known here. Run the command from the data folder, or with -d naming
//   it
//
// (one line), so no command reads a model's results there without the
// model's lock, and no analysis folder becomes a data folder of its own. A
// path named by the analysis folder's own place (not through the link) from
// elsewhere lies in no data folder, as written and resolved alike.
//
// Before a command's first hold of a data folder's lock (its outermost one)
// reads or changes anything, the sets that ended runs abandoned in the data
// folder or in a folder in it (not in a data folder of its own inside it)
// are undone (Q_outset.h), under the exclusive lock: a command that waited
// for the lock while a run that held it was killed never reads that run's
// half-moved set, nor builds on it.
//
// A lock that cannot be had (flock fails other than by another's hold, or by
// a signal during the wait: a network disk whose lock service is down) is
// never taken for one held: the process ends through Q_error, with a message
// that names what the lock guards, the lock file and the cause, before it
// reads or changes anything under that lock.
//
// One process holds one lock per data folder: holds nested in one another
// share it. A hold that wants it exclusive inside a shared one turns it
// exclusive for its time; flock converts a lock by releasing it first, so a
// command that must read and then write one set whole takes it exclusive
// from the start.
#ifndef Q_LOCK_H
#define Q_LOCK_H

#include <memory>
#include <string>
#include <vector>

// The name of the lock file in a data folder.
extern const char Q_LOCK_FILE[];

// A hold of the lock that guards folder, from construction to release() or
// the end of the scope. A folder with no data folder above it, or whose data
// folder's lock file can be neither made nor opened (a folder one may not
// write, with no lock file), is read without it. The lock file is opened for
// writing wherever its folder may be written. A recovery's own hold
// (undo_abandoned false) undoes nothing first: it is the undoing.
class Q_folder_lock {
public:
    explicit Q_folder_lock(bool exclusive, const std::string& folder = ".", bool undo_abandoned = true);
    ~Q_folder_lock();
    Q_folder_lock(const Q_folder_lock&) = delete;
    Q_folder_lock& operator=(const Q_folder_lock&) = delete;
    void release();

private:
    std::string key_;  // the guarding data folder, absolute; "" for none
    bool exclusive_;
    bool held_ = true;  // until release()
};

// The holds of the locks of several folders at once, each data folder once,
// taken in the order of their absolute names (so two commands that hold two
// data folders never wait for each other) and released in the other.
class Q_folder_locks {
public:
    Q_folder_locks(bool exclusive, const std::vector<std::string>& folders);
    Q_folder_locks(const Q_folder_locks&) = delete;
    Q_folder_locks& operator=(const Q_folder_locks&) = delete;
    ~Q_folder_locks() { release(); }
    void release();

private:
    std::vector<std::unique_ptr<Q_folder_lock>> holds_;
};

// What every program does before it reads or changes anything: it names
// the settings file that marks a data folder and the files that mark an
// analysis folder (libQ knows no analysis files: a folder that holds one of
// them, paths relative to it, is an analysis folder; until the program
// names them, no folder is a data folder nor an analysis folder), and
// refuses a working folder in an
// analysis folder whose data folder cannot be found
// (Q_lock_refuse_lost_analysis_folder).
void Q_lock_mark_folders(const char* settings_file, const std::vector<std::string>& analysis_folder_marks);
// Ends the process through Q_error with the refusal above when folder is or
// lies in an analysis folder and no data folder lies above it, as written
// nor resolved.
void Q_lock_refuse_lost_analysis_folder(const std::string& folder);
// The folder that a command was given as its data folder: a data folder of
// its own, whose lock guards the paths in it, even before it holds the
// settings file (the first command in a new data folder). An analysis folder
// (or a folder in one) is never declared: it stays its data folder's, and
// one whose data folder cannot be found is refused (above).
void Q_lock_declare_data_folder(const std::string& folder);

// Where a path (a folder or a file, made or not) lies: the data folder whose
// lock guards it, absolute with its links resolved ("" when none lies above
// it), and the first folder below the data folder on the path, by its name
// in the data folder (its analysis folder "analysis_<m>", be it a link; ""
// when the path is the data folder, or a file in it, or that folder does not
// exist); and the way: the folders that exist from the path up to the data
// folder (its last), by the absolute names the walk gave them (empty when no
// data folder lies above the path).
struct Q_data_place {
    std::string data_folder, first_folder;
    std::vector<std::string> way;
};
Q_data_place Q_lock_place_of(const std::string& path);
// Its data folder alone.
std::string Q_lock_folder_of(const std::string& path);
// Whether a folder is a data folder of its own (it holds the settings file,
// or it is the declared data folder).
bool Q_lock_is_data_folder(const std::string& folder);

// The lock of one thing of a data folder (a model: its fit and the commands
// that read it), flock on a lock file of its own in the data folder, with
// the same nesting of holds in one process and the same `i` lines as the
// folder's lock ("Another command is using the <kind> '<name>': waiting for
// it"). Unlike the folder's lock it may be held for minutes (a whole fit).
// Lock order: it is taken before the folder's lock and never awaited while
// the process holds a folder's lock, which is held for moments only; a hold
// that would have to wait there ends the process through Q_error, as does a
// lock that cannot be had.
class Q_thing_lock {
public:
    Q_thing_lock(bool exclusive, const std::string& lock_file, const char* kind, const std::string& name);
    ~Q_thing_lock();
    Q_thing_lock(const Q_thing_lock&) = delete;
    Q_thing_lock& operator=(const Q_thing_lock&) = delete;
    void release();

private:
    std::string key_;  // the lock file; "" once released
    bool exclusive_;
    const char* kind_;  // what it guards, for the waiting lines
    std::string name_;
};

#endif
