// The parts that the modules of output sets share: outset.cpp (the sets and
// their commit), journal.cpp (the journal of a commit, the undoing of its
// moves and the recovery of abandoned sets) and annex.cpp (the annexes of a
// set whose files lie on several file systems or mounts). The protocol they
// carry out together is told in Q_outset.h. Internal to libQ: no header of
// libQ/headers/ exposes these.
#ifndef Q_OUTSET_PARTS_H
#define Q_OUTSET_PARTS_H

#include <string>
#include <vector>

namespace outset_parts {

// A set's staging folder is "<folder>/.staging.<random>.<n>.tmp/"; in it,
// the journal of its commit, and the file whose lock its owner holds while
// it runs.
constexpr char STAGING_NAME[] = ".staging";
constexpr char JOURNAL_NAME[] = ".journal";
constexpr char OWNER_NAME[] = ".owner";

// ---------------------------------------------------------------- the sets (outset.cpp)

// "<folder>" as a prefix: "" for the working folder, else ending in "/".
std::string folder_prefix(const char* folder);
// Whether an entry of that path exists (a link that leads nowhere does).
bool exists(const std::string& path);
// The staging folder's name without its final "/".
std::string without_slash(const std::string& staging);

// ---------------------------------------------------------------- the journal (journal.cpp)

// A step of a commit, in the order made. 'o': an earlier file (or an entry
// that the set takes away) into the staging folder's ".earlier/"; 'n': a new
// file (or an entry that the set moves) into its place; 'd': a folder made
// for a new file. Paths relative to the set's folder unless absolute (the
// file that a symbolic link names).
struct Step {
    char kind;
    std::string from, to;
};

// The syncs of a commit or a recovery. Each is checked: what a sync could
// not put on the disk may be lost by a power loss, so nothing that relies on
// it may follow. The first that failed is kept as "'<path>' (<reason>)" for
// the caller's `w` line.
struct Syncs {
    std::string failure;
    // Syncs a file or a folder; false when it could not be.
    bool path(const std::string& p);
    // Syncs the file open as fd.
    bool file(int fd, const std::string& p);
    // Notes the result of a sync of p (0 or the error); false for an error.
    bool noted(const std::string& p, int error);
};

// The renames of a commit or a recovery, counted for the tests' hooks
// (Q_hooks.h). The sets of a folder inside a staging folder (a report that
// mapmath writes into the set of the command that started it) are not
// counted. The first rename that failed is kept as "'<from>' could not be
// moved to '<to>' (<error>)" for the caller's message (an injected failure
// is told as EIO).
struct Renamer {
    int count = 0;
    bool counted;
    std::string failure;
    explicit Renamer(const std::string& folder);
    bool operator()(const std::string& from, const std::string& to);
};

// The journal's text: a record per step, "<kind>\0<from>\0<to>\0", then
// "e\0": a journal without its end was being written when the process
// ended, before any move.
std::string journal_text(const std::vector<Step>& steps);
// Writes a new journal and syncs it; false when it cannot be.
bool write_journal(const std::string& path, const std::string& text, Syncs& syncs);
// A path for the journal: relative to the set's folder where it lies in it.
std::string journal_name(const std::string& folder, const std::string& path);
// Undoes the made steps of a journal, last first; false when a file could
// not be put back. Folders made for new files are removed when empty.
bool undo_steps(const std::string& folder, const std::vector<Step>& steps, Renamer& move, int* put_back);
// Syncs the folders that the steps changed, and the folders that hold the
// folders made; false at the first that cannot be.
bool sync_folders(const std::string& folder, const std::vector<Step>& steps, Syncs& syncs);
// After the made steps of a journal were put back, or when nothing of the
// set is in place: the folders synced, then the journal's removal; false
// when a sync fails (the staging folder must stay).
bool settle_undoing(const std::string& folder, const std::string& staging, const std::vector<Step>& steps,
                    Syncs& syncs);
// Recovers the staging folders of ended owners in a folder (a prefix); the
// caller holds the folder's exclusive lock. The number of sets undone, or
// -1 after a `w` line when one could not be recovered.
int recover_locked(const std::string& prefix);
// Whether a folder (a prefix) lies inside a staging folder.
bool inside_staging(const std::string& prefix);

// ---------------------------------------------------------------- annexes (annex.cpp)

// Removes the annexes of the staging folder of a set in folder (a prefix).
void remove_annexes(const std::string& folder, const std::string& staging);
// Sends each step of the commit of a set (its folder, a prefix, and its
// staging folder) that a rename from the staging folder does not reach
// through an annex. False, with nothing in place, when an annex or a copy
// cannot be made or an entry that the set moves inside its folder would
// cross mounts; *failure then names the file and the error (a sync that
// failed is named by syncs).
bool route_across_file_systems(const std::string& set_folder, const std::string& set_staging,
                               std::vector<Step>* steps, Syncs& syncs, std::string* failure);

}  // namespace outset_parts

#endif
