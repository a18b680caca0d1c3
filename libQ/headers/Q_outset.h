// Output sets: the files of one result that belong together (maps, their
// report and region masks, a table of maxima, the settings that describe
// them) change together, the way a database commits.
//
// A set stages its files in a staging folder in the set's folder,
// "<folder>/.staging.<random>.<n>.tmp/", where each keeps its path relative
// to the set's folder; its owner holds the lock of the folder's file ".owner"
// for as long as it runs. Q_set_commit puts them all in place once every one is
// complete: it syncs them, writes and syncs a journal of the moves it will
// make (each file that it replaces, and each file of a family that the new
// set lacks, into the staging folder's ".earlier/"; each new file into its
// place), makes the moves, syncs the folders and removes the journal last:
// the removal of the journal is the commit; its removal is synced before the
// staging folder goes. A move that fails puts every earlier file back, and
// syncs that before its journal goes.
//
// Every sync is checked (Q_sync_path, Q_sync_file of Q_outputs.h): what a
// failed sync wrote may not be on the disk, so nothing that relies on it
// follows, and the commit says which file or folder could not be synced and
// why. Before the journal is written (a staged file, its folder, a copy into
// an annex), nothing has moved: the staging folder goes, and the earlier set
// is in place. From the journal's sync up to the commit (the journal, the
// staging folder that holds it, the folders after the moves), nothing is
// undone in the process: the staging folder stays with its journal as a
// killed run leaves it, its owner lock released, and the next command undoes
// the set whole, so the earlier set is in place again. After the commit (the staging folder, once the journal is
// removed), the new set is in place; the staging folder stays with the
// earlier files until the next command, which syncs the journal's removal
// before it removes the folder. So a power loss meanwhile finds either the
// journal gone, and the new set in place, or the journal and every file it
// names, and the earlier set back after the recovery.
//
// A process that ends before the commit (a fatal error, SIGINT, SIGTERM)
// removes its staging folder; SIGINT and SIGTERM wait for a commit to end,
// and then end the process (Q_signals.h). A fatal error once the commit's moves began leaves the
// staging folder, with its journal and the earlier files, as a kill does.
// A process killed outright, or a power loss, leaves a
// staging folder whose owner lock anyone can take: that, and nothing else
// (no process id), tells an abandoned staging folder; an owner lock that
// cannot be taken when a set begins ends the process through Q_error. The next set that
// begins in that folder, or Q_recover_sets (Q_journal.h), finds it: without a journal it
// holds nothing in place and is removed; with a journal every move made is
// undone, so the earlier set is in place again whole, an `i` line says so,
// and then the staging folder is removed. A journal that exists but cannot
// be read stops the recovery with a `w` line that names it, and nothing is
// removed; so does an owner lock that cannot be tried (flock fails other
// than by another's hold: a network disk whose lock service is down), which
// tells neither a running owner nor an ended one; a staging folder is never removed while its journal names a file
// that could not be put back. The undoing is synced, then the journal's
// removal, before the staging folder goes (one without a journal too: the
// last sync of its commit may have failed); a sync that fails stops the
// recovery with a `w` line that names it, and the staging folder stays for
// the next recovery, which finds nothing left to undo and finishes. So a set
// is in place whole or not at all.
//
// Several commands may use one data folder (Q_lock.h): a commit and a
// recovery hold the folder's exclusive lock, so that two commits never
// interleave, two recoveries never meet, and no reader of a set meets a
// commit half done; a set begins (its folder recovered, its staging folder
// made) under the same lock; and before any command reads or changes
// anything under the lock, it undoes what ended runs left (Q_lock.h). The
// sets of a folder inside a staging folder
// (mapmath writing into the set of the command that started it) are their
// owner's alone and take no lock.
//
// A set whose files lie on several file systems or mounts (a folder of the
// set's folder that is a link to another disk, or a bind mount, whose two
// sides have one device number) moves each file through an annex on the
// file's own mount, since rename does not cross mounts: whether a rename
// from the staging folder reaches a folder is asked of rename itself (a
// rename of the staging folder's "." to the folder's fails with EXDEV
// across mounts, and changes nothing), per folder, before the journal is
// written, and the annexes are one per mount reached. A new file is copied
// into its annex (synced) before the journal is written, and an earlier
// file goes there; the journal names those paths, so a recovery moves them
// back through the annexes too. The staging folder names its annexes, which
// the commit, a recovery or the end of the set remove with it. An entry
// that the set moves inside its folder (Q_set_move) to another mount is
// refused; a rename that still fails during the moves (EXDEV, or any other
// error) undoes the commit, and the failure names the file and the
// error.
//
// Replaced files keep their mode, and a symbolic link keeps pointing at its
// file, which is the one replaced; a target that exists and is no regular
// file one may write makes the commit fail.
#ifndef Q_OUTSET_H
#define Q_OUTSET_H

#include <string>

struct Q_output_set;
// Starts a set in folder ("" or "." for the working folder), after the
// recovery of the sets that ended processes left there (Q_recover_sets of
// Q_journal.h).
// nullptr when the staging folder cannot be made, or when a recovery could
// not be made (*recovery_failed is then true, after the recovery's `w`
// line).
Q_output_set* Q_set_begin(const char* folder, bool* recovery_failed = nullptr);
// The staging folder, ending in "/".
const char* Q_set_staging(const Q_output_set* set);
// Adds a file of the set, a path relative to the set's folder, and returns
// the staged name to write it under (its folders in the staging folder are
// made). The file must be written before the commit.
std::string Q_set_stage(Q_output_set* set, const std::string& member);
// A name in the staging folder for a work file that is no member (it goes
// with the staging folder).
std::string Q_set_scratch(Q_output_set* set, const std::string& name);
// A family of files, in the subfolder sub of the set's folder ("" for the
// folder itself): the names that start with prefix and that is_member(name,
// prefix) accepts. At the commit the family's files in the staging folder's
// sub (added or not) join the set, and the family's files in the target
// folder that the staged ones do not replace are removed.
void Q_set_family(Q_output_set* set, const std::string& sub, const std::string& prefix,
                  bool (*is_member)(const char* name, const char* prefix));

// An entry of the set's folder (a file or a folder) that the commit takes
// away; it is removed with the staging folder once the set is in place.
void Q_set_retire(Q_output_set* set, const std::string& entry);
// An entry of the set's folder that the commit moves to another place of
// it, where nothing may lie but what the set takes away (Q_set_retire).
void Q_set_move(Q_output_set* set, const std::string& from, const std::string& to);

// A map that the set's results were made from, read without the folder's
// lock: signature is what it was when it was read (Q_map_signature of
// Q_nifti.h, taken before the read). The commit checks it under the folder's
// exclusive lock, and that of the map's data folder when it is another,
// before anything moves: a map that another command replaced or removed
// meanwhile (a refit that set it aside) makes the results of no map in
// place, and the set is refused whole (Q_INPUT_CHANGED).
void Q_set_require_unchanged(Q_output_set* set, const std::string& map, const std::string& signature);

// What a commit did.
enum Q_commit_result {
    Q_COMMITTED = 0,     // the set is in place
    Q_NOT_COMMITTED = -1,  // a staged member missing, a target that cannot be replaced, a move that
                           // failed: every earlier file is as it was
    Q_EARLIER_KEPT = -2,   // a move failed and an earlier file could not be put back: the staging
                           // folder stays with its journal and the earlier files
    Q_INPUT_CHANGED = -3,  // a map of Q_set_require_unchanged changed or is gone: nothing moved
    Q_SYNC_FAILED = -4,    // a sync before the commit failed: nothing moved (no staging folder kept),
                           // or the staging folder stays with its journal and the next run that opens
                           // the folder puts the earlier set back whole
    Q_IN_PLACE_UNSYNCED = -5,  // the set is in place, but the sync of the journal's removal failed: the
                               // staging folder stays, and the next run that opens the folder removes it
};
// Puts the set in place and ends it. With Q_EARLIER_KEPT, Q_SYNC_FAILED or
// Q_IN_PLACE_UNSYNCED, *kept (when given) receives the staging folder when
// it stays for the next run that opens the folder (with Q_EARLIER_KEPT it
// holds the earlier files, which that run puts back). With Q_INPUT_CHANGED,
// *changed (when given) receives the map that changed. With Q_SYNC_FAILED
// (a sync before the commit, or one of the undoing of a failed move) and
// Q_IN_PLACE_UNSYNCED, *unsynced (when given) receives the file or folder
// that could not be synced and the error: "'<path>' (<reason>)". With
// Q_NOT_COMMITTED and Q_EARLIER_KEPT, *unmoved (when given) receives the
// move, copy or annex that failed and the error, "'<from>' could not be
// moved to '<to>' (<reason>)" and the like ("" when the set was refused
// before: a staged member missing, a target that cannot be replaced).
int Q_set_commit(Q_output_set* set, std::string* kept = nullptr, std::string* changed = nullptr,
                 std::string* unsynced = nullptr, std::string* unmoved = nullptr);
// What a commit that ended on a sync did (Q_SYNC_FAILED or
// Q_IN_PLACE_UNSYNCED, with the kept and unsynced that it gave), as the
// words that follow the name of its results in the command's message:
// "in place, but <unsynced> cannot be synced: they may not be on the disk,
// ..." or "could not be put on the disk: <unsynced> cannot be synced; the
// earlier ones are kept" (or "put back by the next command in that folder,
// from '<kept>'").
std::string Q_set_sync_failure(int result, const std::string& kept, const std::string& unsynced);
// Ends the set without putting anything in place (nullptr: nothing).
void Q_set_abandon(Q_output_set* set);
// Ends every set this process began and did not end, as the exit after a
// fatal error does, for a caller that goes on after one (the exit handler
// of Q_status.h returned to it).
void Q_set_abandon_unfinished();
// The place of a path inside a staging folder: the path without the staging
// folder's part ("a/.staging.12.0.tmp/b" is "a/b"); other paths as they are.
// What a staged file says about itself (a report's title) names its place.
std::string Q_set_place(const std::string& path);

#endif
