// The locks of a data folder and of its models' analysis folders.
//
// Several commands may work in one data folder at once (a long permutation
// test beside the fit of another model, a threshold beside both); one lock,
// flock on the folder's file ".kzm.lock", keeps what each reads and writes
// whole:
// - shared while a command reads a set of results or the settings, so no
//   commit lands between two of its reads;
// - exclusive while a command puts a set in place, changes the settings, sets
//   results aside or undoes what an ended run left.
// It is held for moments: a command computes without it, and takes it to
// read its inputs and again to put its results in place. A command that
// must wait for it says so on an `i` line, and how long it waited once it has
// it.
//
// An analysis folder (a model's results, in its data folder, or kept
// elsewhere and reached through a link or a bind mount) is known by the files
// that every fit leaves in it (the program names them, Q_lock_mark_folders).
// The analysis folder of a path is found from the path's real place: the
// nearest folder that exists up from the path, with its links resolved, then
// up from there to the first folder that holds one of the marks (a data
// folder on the way ends the search: a path in it lies in no analysis
// folder). So every way to one folder (through its link, a second link, ".."
// after a link, the target's own path, a bind mount) finds the same folder,
// and with it the model's lock, the file Q_MODEL_LOCK_FILE in it
// (Q_thing_lock), and whatever else the folder holds.
//
// The folder whose lock guards a path (its data folder) is found, wherever
// the command stands:
// - by the walks up from the path to the nearest folder that is a data
//   folder of its own (it holds the settings file, or it is the folder that
//   the command was given as its data folder, before its first command writes
//   the settings file there): first the path as it is written (an analysis
//   folder reached through a link is the data folder's that holds the link),
//   then the path with its links resolved (a link from elsewhere into a data
//   folder). A relative path is written from the working folder as the user
//   reached it (Q_working_folder_as_reached, Q_ways.h): PWD, where it still
//   names the working folder, which Q_enter_folder keeps as a shell's cd does;
// - where the walks find none and the path lies in an analysis folder, by the
//   folder's record (Q_ANALYSIS_RECORD_FILE, which every fit writes:
//   Q_lock_record_analysis_folder), believed only when the recorded folder is
//   a data folder (it holds the settings file) and its entry of the recorded
//   model's name is this very folder (same device and inode);
// - where that fails too (a copy, an archive, a data folder that moved, a
//   folder fitted before records existed), the analysis folder is a folder of
//   its own: its own ".kzm.lock" guards it.
// A path with no data folder above it and in no analysis folder takes no
// lock, and no lock file is made there; a data folder inside another one has
// a lock of its own.
//
// A working folder that is or lies in an analysis folder of its own has no
// data folder: the programs that need one (they read the settings or the
// analysis state) refuse it at their start through Q_error
// (Q_lock_refuse_lost_analysis_folder), before they read or change anything:
//
//   The folder '<analysis folder, resolved>' is an analysis folder, and its
//   data folder cannot be found (it is a copy, or its data folder moved, or
//   it was reached by a way that is not known here): run the command from
//   the data folder, or with -d naming it
//
// (one line). The others read it under its own locks.
//
// Before a command's first hold of a folder's lock (its outermost one) reads
// or changes anything, the sets that ended runs abandoned in the folder or in
// a folder in it (not in a data folder of its own inside it) are undone
// (Q_journal.h), under the exclusive lock: a command that waited for the lock
// while a run that held it was killed never reads that run's half-moved set,
// nor builds on it.
//
// A lock that cannot be had (flock fails other than by another's hold, or by
// a signal during the wait: a network disk whose lock service is down) is
// never taken for one held: the process ends through Q_error, with a message
// that names what the lock guards, the lock file and the cause, before it
// reads or changes anything under that lock.
//
// One process holds one lock per lock file, whatever way named it: the holds
// are known by the identity (device and inode) of the folder that holds the
// lock file, so two ways into one folder (mapmath's two inputs) share one
// lock, and holds nested in one another share it. A hold that wants it
// exclusive inside a shared one turns it exclusive for its time; flock
// converts a lock by releasing it first, so a command that must read and
// then write one set whole takes it exclusive from the start. Several locks
// of one kind are taken in the order of those identities, which no way
// changes.
#ifndef Q_LOCK_H
#define Q_LOCK_H

#include <memory>
#include <string>
#include <vector>

// The name of the lock file of a data folder (or of an analysis folder of
// its own).
extern const char Q_LOCK_FILE[];
// The name of the model's lock file in its analysis folder.
extern const char Q_MODEL_LOCK_FILE[];
// The name of an analysis folder's record of its data folder: two lines, the
// data folder's absolute path with its links resolved and the model's name.
extern const char Q_ANALYSIS_RECORD_FILE[];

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
    std::string key_;  // the guarding folder, absolute; "" for none
    std::string id_;   // its lock's identity
    bool exclusive_;
    bool held_ = true;  // until release()
};

// The holds of the locks of several folders at once, each guarding folder
// once, taken in the order of their identities (so two commands that hold
// two data folders never wait for each other) and released in the other.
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

// What every program does before it reads or changes anything: it names the
// settings file that marks a data folder, the files that mark an analysis
// folder (libQ knows no analysis files: a folder that holds one of them,
// paths relative to it, is an analysis folder; until the program names
// them, no folder is a data folder nor an analysis folder) and the start of
// an analysis folder's name in its data folder, before the model's name.
void Q_lock_mark_folders(const char* settings_file, const std::vector<std::string>& analysis_folder_marks,
                         const char* analysis_folder_prefix);
// Ends the process through Q_error with the refusal above when folder is or
// lies in an analysis folder whose data folder cannot be found (an analysis
// folder of its own).
void Q_lock_refuse_lost_analysis_folder(const std::string& folder);
// The refusal itself, naming the analysis folder (resolved).
[[noreturn]] void Q_lock_refuse_analysis_folder(const std::string& analysis_folder);
// The folder that a command was given as its data folder: a data folder of
// its own, whose lock guards the paths in it, even before it holds the
// settings file (the first command in a new data folder). An analysis folder
// (or a folder in one) is never declared: it stays its data folder's, and
// one whose data folder cannot be found is refused (above).
void Q_lock_declare_data_folder(const std::string& folder);

// Where a path (a folder or a file, made or not) lies:
// - data_folder: the folder whose lock guards it, absolute with its links
//   resolved: its data folder, or its analysis folder when that is a folder
//   of its own; "" for none;
// - analysis_folder: the analysis folder that holds it, absolute with its
//   links resolved ("" for none), and model, the model's name: the record's,
//   or without one the folder's name less the prefix; recorded: no walk
//   found its data folder, its record did; own: the analysis folder's data
//   folder cannot be found, and it guards itself;
// - way: the folders that exist from the path up to the guarding folder (its
//   last), by the absolute names the walk gave them (empty when none guards
//   the path).
struct Q_data_place {
    std::string data_folder, analysis_folder, model;
    bool recorded = false, own = false;
    std::vector<std::string> way;
};
Q_data_place Q_lock_place_of(const std::string& path);
// Its guarding folder alone.
std::string Q_lock_folder_of(const std::string& path);
// Whether a folder is a data folder of its own (it holds the settings file,
// or it is the declared data folder).
bool Q_lock_is_data_folder(const std::string& folder);
// Writes the record of an analysis folder (a fit does, before its marker):
// its data folder (absolute, links resolved) and its model's name, whole and
// synced (Q_openw_synced), when the record is missing or says otherwise.
// False when it cannot be written.
bool Q_lock_record_analysis_folder(const std::string& analysis_folder, const std::string& data_folder,
                                   const std::string& model);

// The lock of one thing (a model: its fit and the commands that read it),
// flock on a lock file of its own, with the same nesting of holds in one
// process and the same `i` lines as the folder's lock ("Another command is
// using the <kind> '<name>': waiting for it"). Unlike the folder's lock it
// may be held for minutes (a whole fit). Lock order: it is taken before the
// folder's lock and never awaited while the process holds a folder's lock,
// which is held for moments only; a hold that would have to wait there ends
// the process through Q_error, as does a lock that cannot be had.
class Q_thing_lock {
public:
    Q_thing_lock(bool exclusive, const std::string& lock_file, const char* kind, const std::string& name);
    ~Q_thing_lock();
    Q_thing_lock(const Q_thing_lock&) = delete;
    Q_thing_lock& operator=(const Q_thing_lock&) = delete;
    void release();

private:
    std::string file_;  // the lock file; "" once released
    std::string key_;   // its identity
    bool exclusive_;
    const char* kind_;  // what it guards, for the waiting lines
    std::string name_;
};

// The model locks of the analysis folders that hold some of the paths, for
// a command that reads them: each folder once, whatever way named it, taken
// in the order of the folders' identities, shared, before any folder's lock
// (a folder whose lock file can be neither made nor opened is read without
// one). Each with the folder's place (Q_lock_place_of).
struct Q_model_hold {
    Q_data_place place;
    std::unique_ptr<Q_thing_lock> lock;
};
std::vector<Q_model_hold> Q_lock_models_of(const std::vector<std::string>& paths);

#endif
