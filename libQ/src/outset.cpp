// Output sets: the files of one result staged together and committed
// together (Q_outset.h).
#include "Q_outset.h"
#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_lock.h"
#include "Q_nifti.h"
#include "Q_outputs.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "Q_ways.h"
#include "outset_parts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// An output set in progress (see Q_outset.h).
struct Q_output_set {
    // A family of files: those in sub whose names start with prefix and that
    // is_member accepts.
    struct Family {
        std::string sub, prefix;
        bool (*is_member)(const char* name, const char* prefix);
    };
    // An entry of the set's folder that the commit moves elsewhere in it.
    struct Move {
        std::string from, to;
    };
    std::string folder;                // the set's folder: "" or ending in "/"
    std::string staging;               // its staging folder, ending in "/"
    std::vector<std::string> members;  // paths relative to folder, in order
    std::vector<Family> families;
    std::vector<std::string> retired;  // entries of folder that the commit takes away
    std::vector<Move> moves;
    // Maps the results were made from, with their signatures when read.
    std::vector<std::pair<std::string, std::string>> inputs;
    bool nested = false;               // a set inside another set's staging folder
    int owner = -1;                    // the staging folder's owner lock, held for the set's life
    pid_t pid = 0;                     // the process that writes it
    int signal_slot = -1;
    // From the commit's first move on, the staging folder holds what the
    // journal names (the earlier files): only the commit itself, or the
    // next recovery after the process ended, may remove it.
    bool moving = false;
};

namespace outset_parts {

// "<folder>" as a prefix: "" for the working folder, else ending in "/".
std::string folder_prefix(const char* folder)
{
    std::string prefix = folder ? folder : "";
    if (prefix == "." || prefix == "./") return "";
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    return prefix;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string without_slash(const std::string& staging) { return staging.substr(0, staging.size() - 1); }

}  // namespace outset_parts

using namespace outset_parts;

namespace {

const char EARLIER_NAME[] = ".earlier/";

// Sets begun and not ended; the staging folders of this process's sets are
// removed at exit and at the quick_exit of a fatal error (Q_status.h) before
// the commit's first move; one whose moves began stays for the next
// recovery, as after a kill. Never destroyed, so the exit handler can always
// read it.
std::mutex sets_mutex;
std::vector<Q_output_set*>* open_sets = nullptr;
std::atomic<unsigned> sets_started{0};

void remove_unfinished_sets()
{
    std::lock_guard<std::mutex> lock(sets_mutex);
    for (Q_output_set* set : *open_sets)
        if (set->pid == getpid() && !set->moving) {
            remove_annexes(set->folder, set->staging);
            Q_remove_tree(set->staging.c_str());
        }
}

// ---------------------------------------------------------------- sets

// Makes the folders of a path's folder part below base (which exists).
void make_folders(const std::string& base, const std::string& relative)
{
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
        mkdir((base + relative.substr(0, slash)).c_str(), 0755);
}

// The names in a folder that belong to a family.
std::vector<std::string> family_names(const std::string& folder, const Q_output_set::Family& family)
{
    std::vector<std::string> names;
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d))
        if (strncmp(e->d_name, family.prefix.c_str(), family.prefix.size()) == 0 &&
            family.is_member(e->d_name, family.prefix.c_str()))
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Ends a set; its staging folder goes with it unless kept. Its owner lock
// goes last, so no recovery takes the folder while it is removed.
void end_set(Q_output_set* set, bool keep_staging = false)
{
    if (!keep_staging && !set->staging.empty()) {
        remove_annexes(set->folder, set->staging);
        Q_temporary_end(without_slash(set->staging), nullptr, &set->signal_slot);
    }
    if (set->owner >= 0) close(set->owner);
    Q_signal_release_temporary(set->signal_slot);
    {
        std::lock_guard<std::mutex> lock(sets_mutex);
        open_sets->erase(std::find(open_sets->begin(), open_sets->end(), set));
    }
    delete set;
}

// The file that a target names: a symbolic link's file, which is replaced
// and keeps its link. False when the target exists but is no regular file
// one may write (a folder, a device, a read-only file).
bool replaceable(const std::string& target, std::string* dest, bool* exists_now)
{
    struct stat st;
    *exists_now = stat(target.c_str(), &st) == 0;
    *dest = target;
    if (!*exists_now) return true;
    if (!S_ISREG(st.st_mode) || access(target.c_str(), W_OK) != 0) return false;
    struct stat link;
    if (lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        if (char* resolved = realpath(target.c_str(), nullptr)) {
            *dest = resolved;
            free(resolved);
        }
    return true;
}

// Whether a path of the set's folder lies in (or is) an entry that the set
// takes away.
bool under_retired(const Q_output_set* set, const std::string& path)
{
    for (const std::string& entry : set->retired)
        if (path == entry || path.compare(0, entry.size() + 1, entry + "/") == 0) return true;
    return false;
}

// The steps of a commit: the entries that the set takes away; the folders
// that new files need; every staged file (members first, then the families'
// files found in their staging folders), each after the move of the file it
// replaces; the entries that the set moves; then the files of the families
// that the new set lacks. False, with nothing changed, when a staged file or
// a moved entry is missing, or a target cannot be replaced.
bool plan_commit(Q_output_set* set, std::vector<Step>* steps)
{
    std::vector<std::string> staged = set->members;
    std::vector<std::string> dropped;
    for (const Q_output_set::Family& family : set->families) {
        std::vector<std::string> fresh;
        for (const std::string& name : family_names(set->staging + family.sub, family)) {
            fresh.push_back(family.sub + name);
            if (std::find(staged.begin(), staged.end(), fresh.back()) == staged.end()) staged.push_back(fresh.back());
        }
        for (const std::string& name : family_names(set->folder + family.sub, family))
            if (std::find(fresh.begin(), fresh.end(), family.sub + name) == fresh.end())
                dropped.push_back(family.sub + name);
    }
    const std::string earlier = set->staging + EARLIER_NAME;
    size_t kept = 0;
    std::vector<Step> retiring, moves;
    std::set<std::string> needed;
    const auto need_folders_of = [&](const std::string& path) {
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            needed.insert(path.substr(0, slash));
    };
    for (const std::string& entry : set->retired)
        if (exists(set->folder + entry))
            retiring.push_back({'o', set->folder + entry, earlier + std::to_string(kept++)});
    for (const std::string& member : staged) {
        struct stat st;
        std::string dest;
        bool replaces = false;
        if (lstat((set->staging + member).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !replaceable(set->folder + member, &dest, &replaces))
            return false;
        struct stat old;
        if (replaces && stat(dest.c_str(), &old) == 0) chmod((set->staging + member).c_str(), old.st_mode & 07777);
        if (replaces) moves.push_back({'o', dest, earlier + std::to_string(kept++)});
        moves.push_back({'n', set->staging + member, dest});
        need_folders_of(member);
    }
    for (const Q_output_set::Move& m : set->moves) {
        if (!exists(set->folder + m.from) || (exists(set->folder + m.to) && !under_retired(set, m.to))) return false;
        moves.push_back({'n', set->folder + m.from, set->folder + m.to});
        need_folders_of(m.to);
    }
    for (const std::string& file : dropped) {
        struct stat st;
        if (lstat((set->folder + file).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            moves.push_back({'o', set->folder + file, earlier + std::to_string(kept++)});
    }
    // Shorter folder names first, so a folder is made before those in it.
    std::vector<std::string> folders(needed.begin(), needed.end());
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    steps->insert(steps->end(), retiring.begin(), retiring.end());
    for (const std::string& sub : folders)
        if (!exists(set->folder + sub) || under_retired(set, sub)) steps->push_back({'d', set->folder + sub, ""});
    steps->insert(steps->end(), moves.begin(), moves.end());
    return true;
}

// Makes a folder that a new file needs (one that another command made
// meanwhile will do).
bool make_folder(const std::string& folder)
{
    struct stat st;
    if (mkdir(folder.c_str(), 0755) == 0) return true;
    return errno == EEXIST && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Syncs the staged files and their folders, and the folder that holds the
// staging folder, so the journal never names a file whose content a power
// loss could take.
bool sync_staged(const std::vector<Step>& steps, const std::string& staging, Syncs& syncs)
{
    std::set<std::string> folders = {without_slash(staging), Q_folder_of(without_slash(staging))};
    for (const Step& s : steps)
        if (s.kind == 'n') {
            if (!syncs.path(s.from)) return false;
            folders.insert(Q_folder_of(s.from));
        }
    for (const std::string& f : folders)
        if (!syncs.path(f)) return false;
    return true;
}

// A staging folder of a new name in the set's folder, with its owner lock
// taken; false when none can be made. The name carries no process id: an
// owner is known by its lock alone. An owner lock that cannot be taken ends
// the process (a set whose owner lock is free would be taken for abandoned).
bool make_staging(Q_output_set* set)
{
    std::random_device names;
    for (int attempt = 0; attempt < 100; attempt++) {
        set->staging = set->folder + STAGING_NAME + "." + std::to_string(names() % 1000000000) + "." +
                       std::to_string(sets_started++) + ".tmp/";
        // A temporary of the process: no stop leaves it.
        Q_temporary made;
        const int error = Q_temporary_make(without_slash(set->staging), Q_TEMPORARY_FOLDER, 0, 0755, &made);
        set->signal_slot = made.slot;
        if (error == 0) break;
        if (error != EEXIST) return false;
        set->staging.clear();
    }
    if (set->staging.empty()) return false;
    const std::string owner = set->staging + OWNER_NAME;
    set->owner = open(owner.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (set->owner < 0) return false;
    if (Q_flock(set->owner, LOCK_EX | LOCK_NB, "owner") != 0) {
        const int error = errno;
        Q_error("The owner lock '%s' of a new set of results in '%s' cannot be taken (%s)", owner.c_str(),
                Q_folder_shown(set->folder).c_str(), strerror(error));
    }
    return true;
}

}  // namespace

Q_output_set* Q_set_begin(const char* folder, bool* recovery_failed)
{
    if (recovery_failed) *recovery_failed = false;
    Q_output_set* set = new Q_output_set;
    set->folder = folder_prefix(folder);
    set->nested = inside_staging(set->folder);
    set->pid = getpid();
    {
        std::lock_guard<std::mutex> lock(sets_mutex);
        if (!open_sets) {
            open_sets = new std::vector<Q_output_set*>;
            atexit(remove_unfinished_sets);
            at_quick_exit(remove_unfinished_sets);
        }
        open_sets->push_back(set);
    }
    // What ended runs left is undone, and the staging folder made, under the
    // folder's exclusive lock, so that no recovery meets a staging folder
    // before its owner holds its lock.
    std::unique_ptr<Q_folder_lock> lock;
    if (!set->nested) lock.reset(new Q_folder_lock(true, set->folder.empty() ? "." : set->folder));
    if (recover_locked(set->folder) < 0) {
        if (recovery_failed) *recovery_failed = true;
        end_set(set, true);
        return nullptr;
    }
    if (!make_staging(set)) {
        end_set(set, set->staging.empty());
        return nullptr;
    }
    return set;
}

const char* Q_set_staging(const Q_output_set* set) { return set->staging.c_str(); }

std::string Q_set_stage(Q_output_set* set, const std::string& member)
{
    make_folders(set->staging, member);
    if (std::find(set->members.begin(), set->members.end(), member) == set->members.end())
        set->members.push_back(member);
    return set->staging + member;
}

std::string Q_set_scratch(Q_output_set* set, const std::string& name)
{
    const std::string scratch = set->staging + ".scratch/";
    mkdir(scratch.c_str(), 0755);
    return scratch + name;
}

void Q_set_family(Q_output_set* set, const std::string& sub, const std::string& prefix,
                  bool (*is_member)(const char* name, const char* prefix))
{
    set->families.push_back({folder_prefix(sub.c_str()), prefix, is_member});
}

void Q_set_retire(Q_output_set* set, const std::string& entry) { set->retired.push_back(entry); }

void Q_set_move(Q_output_set* set, const std::string& from, const std::string& to)
{
    set->moves.push_back({from, to});
}

void Q_set_require_unchanged(Q_output_set* set, const std::string& map, const std::string& signature)
{
    set->inputs.push_back({map, signature});
}

int Q_set_commit(Q_output_set* set, std::string* kept, std::string* changed, std::string* unsynced,
                 std::string* unmoved)
{
    // The commit holds the folder's exclusive lock: no other commit, recovery
    // or reader of a set meets it half done. The data folders of the maps it
    // must find unchanged are held with it (they may be others than the
    // set's), so that no commit there is under way while they are checked.
    // The locks are taken before the ending signals are held, so a command
    // that waits for them can still be stopped.
    std::unique_ptr<Q_folder_locks> lock;
    if (!set->nested) {
        std::vector<std::string> folders = {set->folder.empty() ? "." : set->folder};
        for (const auto& input : set->inputs) folders.push_back(Q_folder_of(input.first));
        lock.reset(new Q_folder_locks(true, folders));
    }
    Q_hold_ending_signals();
    // Results of maps that are no longer in place are not put beside them.
    for (const auto& input : set->inputs)
        if (Q_map_signature("%s", input.first.c_str()) != input.second) {
            if (changed) *changed = input.first;
            end_set(set);
            Q_release_ending_signals(false);
            return Q_INPUT_CHANGED;
        }
    // Nothing moves unless every new file is complete, synced, and every file
    // it replaces may be replaced, and the journal of the moves is on disk.
    std::vector<Step> steps;
    const std::string journal = set->staging + JOURNAL_NAME;
    Syncs syncs;
    std::string routing;
    bool ok = plan_commit(set, &steps) && mkdir((set->staging + EARLIER_NAME).c_str(), 0755) == 0 &&
              route_across_file_systems(set->folder, set->staging, &steps, syncs, &routing) && sync_staged(steps, set->staging, syncs);
    if (ok) {
        std::vector<Step> recorded;
        for (const Step& s : steps)
            recorded.push_back({s.kind, journal_name(set->folder, s.from), journal_name(set->folder, s.to)});
        ok = write_journal(journal, journal_text(recorded), syncs) && syncs.path(set->staging);
    }
    // The steps in their order, once the journal names them: the folders
    // that new files need are made where the journal has them. A fatal
    // error from here on (in another thread, or memory that cannot be had)
    // leaves the staging folder to the next recovery: the ending signals'
    // handler and the exit no longer remove it.
    if (ok) {
        set->moving = true;
        Q_signal_release_temporary(set->signal_slot);
        set->signal_slot = -1;
    }
    Renamer move(set->folder);
    for (size_t i = 0; ok && i < steps.size(); i++)
        ok = steps[i].kind == 'd' ? make_folder(steps[i].from) : move(steps[i].from, steps[i].to);
    // The moves are on disk before the journal goes: its removal is the
    // commit. Once it is gone the set is in place, and the staging folder
    // goes only after that removal is on the disk too.
    bool committed = false;
    if (ok) {
        Q_hook_pause("commit-moved");
        committed = sync_folders("", steps, syncs) && unlink(journal.c_str()) == 0;
        ok = committed && syncs.path(set->staging);
    }
    bool keep = false;
    int result = Q_COMMITTED;
    if (committed && !ok) {
        // The set is in place, but a power loss may still bring the journal
        // back: the staging folder keeps the earlier files it names, and the
        // next command removes it once the journal's removal is on the disk.
        keep = true;
        result = Q_IN_PLACE_UNSYNCED;
    } else if (!ok && !syncs.failure.empty()) {
        // What was written may not be on the disk: nothing is undone here.
        // With a journal the staging folder stays as a killed run leaves it,
        // and the next command undoes the set whole; without one, nothing
        // was moved.
        keep = exists(journal);
        result = Q_SYNC_FAILED;
    } else if (!ok) {
        // What was moved goes back, as a recovery would put it (the steps
        // not made are told apart by their files), and that is on the disk
        // before the journal goes.
        int put_back = 0;
        if (!undo_steps("", steps, move, &put_back)) {
            keep = true;
            result = Q_EARLIER_KEPT;
        } else if (exists(journal) && !settle_undoing("", set->staging, steps, syncs)) {
            keep = true;
            result = Q_SYNC_FAILED;
        } else {
            result = Q_NOT_COMMITTED;
        }
    }
    if (keep && kept) *kept = set->staging;
    if (unsynced) *unsynced = syncs.failure;
    if (unmoved) *unmoved = routing.empty() ? move.failure : routing;
    end_set(set, keep);
    Q_release_ending_signals(result == Q_COMMITTED || result == Q_IN_PLACE_UNSYNCED);
    return result;
}

std::string Q_set_sync_failure(int result, const std::string& kept, const std::string& unsynced)
{
    if (result == Q_IN_PLACE_UNSYNCED)
        return "in place, but " + unsynced +
               " cannot be synced: they may not be on the disk, and a power loss may still bring the earlier ones "
               "back";
    return "could not be put on the disk: " + unsynced + " cannot be synced; " +
           (kept.empty() ? "the earlier ones are kept"
                         : "the earlier ones are put back by the next command in that folder, from '" + kept + "'");
}

void Q_set_abandon(Q_output_set* set)
{
    if (set) end_set(set);
}

void Q_set_abandon_unfinished()
{
    std::vector<Q_output_set*> mine;
    {
        std::lock_guard<std::mutex> lock(sets_mutex);
        if (!open_sets) return;
        for (Q_output_set* set : *open_sets)
            if (set->pid == getpid()) mine.push_back(set);
    }
    for (Q_output_set* set : mine) end_set(set, set->moving);
}

std::string Q_set_place(const std::string& path)
{
    std::string place;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = path.substr(start, slash - start);
        std::string name;
        long number = 0;
        if (!Q_temporary_parts(part, &name, &number) || name != STAGING_NAME) place += part + "/";
    }
    return place + path.substr(start);
}
