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
// The folder whose lock guards a path: the working folder (the command's data
// folder) for every path inside it, so that the sets of its analysis folders
// share its lock; a folder outside it is guarded by its own lock.
//
// One process holds one lock per data folder: holds nested in one another
// share it. A hold that wants it exclusive inside a shared one turns it
// exclusive for its time; flock converts a lock by releasing it first, so a
// command that must read and then write one set whole takes it exclusive
// from the start.
#ifndef Q_LOCK_H
#define Q_LOCK_H

#include <string>

// The name of the lock file in a data folder.
extern const char Q_LOCK_FILE[];

// A hold of the lock that guards folder, from construction to release() or
// the end of the scope. A folder where the lock file can be neither made nor
// opened (a folder one may not write, with no lock file) is read without it.
class Q_folder_lock {
public:
    explicit Q_folder_lock(bool exclusive, const std::string& folder = ".");
    ~Q_folder_lock();
    Q_folder_lock(const Q_folder_lock&) = delete;
    Q_folder_lock& operator=(const Q_folder_lock&) = delete;
    void release();

private:
    std::string key_;  // the guarding folder, absolute; "" once released
    bool exclusive_;
};

// The lock of one thing of a data folder (a model: its fit and the commands
// that read it), flock on a lock file of its own in the data folder, with
// the same nesting of holds in one process and the same `i` lines as the
// folder's lock ("Another command is using the <kind> '<name>': waiting for
// it"). Unlike the folder's lock it may be held for minutes (a whole fit).
// Lock order: it is taken before the folder's lock and never awaited while
// the process holds a folder's lock, which is held for moments only; a hold
// that would have to wait there ends the process through Q_error.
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
};

// The folder whose lock guards a folder (absolute): the working folder for a
// folder inside it, else the folder itself.
std::string Q_lock_folder_of(const std::string& folder);

#endif
