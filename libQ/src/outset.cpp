// Output sets, their journal and the recovery of unfinished commits.
#include "Q_outset.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_lock.h"
#include "Q_nifti.h"
#include "Q_signals.h"
#include "Q_status.h"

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

namespace {

const char STAGING_NAME[] = ".staging";
const char JOURNAL_NAME[] = ".journal";
const char EARLIER_NAME[] = ".earlier/";
// The file of a staging folder whose lock its owner holds while it runs.
const char OWNER_NAME[] = ".owner";

// Sets begun and not ended; the staging folders of this process's sets are
// removed at exit and at the quick_exit of a fatal error (Q_status.h) before
// the commit's first move; one whose moves began stays for the next
// recovery, as after a kill. Never destroyed, so the exit handler can always
// read it.
std::mutex sets_mutex;
std::vector<Q_output_set*>* open_sets = nullptr;
std::atomic<unsigned> sets_started{0};

void remove_annexes(const std::string& folder, const std::string& staging);

void remove_unfinished_sets()
{
    std::lock_guard<std::mutex> lock(sets_mutex);
    for (Q_output_set* set : *open_sets)
        if (set->pid == getpid() && !set->moving) {
            remove_annexes(set->folder, set->staging);
            Q_remove_tree(set->staging.c_str());
        }
}

// "<folder>" as a prefix: "" for the working folder, else ending in "/".
std::string folder_prefix(const char* folder)
{
    std::string prefix = folder ? folder : "";
    if (prefix == "." || prefix == "./") return "";
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    return prefix;
}

// An absolute folder named from the working folder where it lies in it
// ("." for the working folder), as the messages of its recovery name it;
// other folders as they are.
std::string named_from_here(const std::string& folder)
{
    char resolved[PATH_MAX];
    const std::string ways[] = {Q_working_folder_as_reached(), getcwd(resolved, sizeof resolved) ? resolved : ""};
    for (std::string here : ways) {
        if (here.empty() || here[0] != '/') continue;
        if (folder == here) return ".";
        if (here != "/") here += "/";
        if (folder.compare(0, here.size(), here) == 0) return folder.substr(here.size());
    }
    return folder;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The syncs of a commit or a recovery. Each is checked: what a sync could
// not put on the disk may be lost by a power loss, so nothing that relies on
// it may follow. The first that failed is kept as "'<path>' (<reason>)" for
// the caller's `w` line.
struct Syncs {
    std::string failure;
    // Syncs a file or a folder; false when it could not be.
    bool path(const std::string& p) { return noted(p, Q_sync_path(p)); }
    // Syncs the file open as fd.
    bool file(int fd, const std::string& p) { return noted(p, Q_sync_file(fd, p)); }
    bool noted(const std::string& p, int error)
    {
        if (error != 0 && failure.empty()) {
            const std::string shown = p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p;
            failure = "'" + shown + "' (" + strerror(error) + ")";
        }
        return error == 0;
    }
};

// ---------------------------------------------------------------- annexes

// A set whose files lie on several file systems or mounts (an analysis
// folder on another disk, reached through a link, or one that a bind mount
// puts in the data folder) cannot be renamed into place from one staging
// folder: rename does not cross mounts, even two mounts of one file system.
// At the commit each other mount that the set's moves reach gets an annex,
// ".annex.<the staging folder's numbers>.tmp/" in the highest folder of
// that mount on the way to its files: a new file is copied into it (synced)
// and renamed into place from there, and the earlier file that a move takes
// away goes into it. The staging folder's ".annexes" names every annex
// before it is made, so the annexes go with their staging folder (after the
// commit, a recovery, or a set that ends), and the journal names their
// files as any other.
const char ANNEX_NAME[] = ".annex";
const char ANNEXES_NAME[] = ".annexes";

// The annexes that a staging folder's list names, as paths relative to the
// set's folder (records ended by '\0'; an unended last one was being written
// when the process ended, before its annex was made).
std::vector<std::string> listed_annexes(const std::string& staging)
{
    std::vector<std::string> annexes;
    const int fd = open((staging + ANNEXES_NAME).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return annexes;
    std::string text;
    char block[4096];
    for (ssize_t n; (n = read(fd, block, sizeof block)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    close(fd);
    for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
        annexes.push_back(text.substr(at, end - at));
    return annexes;
}

// Removes the annexes of a staging folder (only what is named as one).
void remove_annexes(const std::string& folder, const std::string& staging)
{
    if (staging.empty()) return;
    for (std::string annex : listed_annexes(staging)) {
        while (!annex.empty() && annex.back() == '/') annex.pop_back();
        const size_t slash = annex.rfind('/');
        if (annex.compare(slash == std::string::npos ? 0 : slash + 1, strlen(ANNEX_NAME), ANNEX_NAME) == 0)
            Q_remove_tree((annex[0] == '/' ? annex : folder + annex).c_str());
    }
}

// The nearest folder of a path that exists; false when none does.
bool nearest_folder(const std::string& path, std::string* folder)
{
    for (std::string at = Q_folder_of(path);; at = Q_folder_of(at)) {
        struct stat st;
        if (stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *folder = at;
            return true;
        }
        if (at == "." || at == "/") return false;
    }
}

// Whether a rename from one folder reaches another, as rename itself tells
// it: the device numbers do not (the two sides of a bind mount have the
// same). The rename of the first folder's entry "." to the second's is
// tried: Linux looks at the mounts of the two folders before anything else
// and fails it with EXDEV when they differ; otherwise it fails with EBUSY
// (a "." is never renamed). Nothing is changed either way.
bool rename_reaches(const std::string& from, const std::string& to)
{
    const std::string from_dot = (from.empty() ? "." : from) + "/.", to_dot = (to.empty() ? "." : to) + "/.";
    return rename(from_dot.c_str(), to_dot.c_str()) == 0 || errno != EXDEV;
}

// Copies a file whole, with its mode, and syncs it; false (nothing left)
// when it cannot be, with *failure naming the file and the error unless a
// sync failed (syncs names that).
bool copy_synced(const std::string& from, const std::string& to, Syncs& syncs, std::string* failure)
{
    const auto failed = [&](int error) {
        *failure = "'" + from + "' could not be copied to '" + to + "' (" + strerror(error) + ")";
        return false;
    };
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        const int error = errno;
        if (in >= 0) close(in);
        return failed(error);
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    bool ok = out >= 0;
    int error = ok ? 0 : errno;
    char block[65536];
    for (ssize_t n; ok && (n = read(in, block, sizeof block)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        for (ssize_t at = 0, w; ok && at < n; at += w) {
            w = write(out, block + at, static_cast<size_t>(n - at));
            if (w < 0 && errno == EINTR) w = 0;
            ok = w >= 0;
        }
        if (!ok) error = errno;
    }
    close(in);
    if (out >= 0) {
        if (ok && fchmod(out, st.st_mode & 07777) != 0) {
            error = errno;
            ok = false;
        }
        const bool synced = ok && syncs.file(out, to);
        if (close(out) != 0 && synced) {
            error = errno;
            ok = false;
        }
        if (!synced || !ok) unlink(to.c_str());
        if (ok && !synced) return false;
    }
    return ok || failed(error);
}

// ---------------------------------------------------------------- the journal

// A step of a commit, in the order made. 'o': an earlier file (or an entry
// that the set takes away) into the staging folder's ".earlier/"; 'n': a new
// file (or an entry that the set moves) into its place; 'd': a folder made
// for a new file. Paths relative to the set's folder unless absolute (the
// file that a symbolic link names).
struct Step {
    char kind;
    std::string from, to;
};

// The journal: a record per step, "<kind>\0<from>\0<to>\0", then "e\0": a
// journal without its end was being written when the process ended, before
// any move.
std::string journal_text(const std::vector<Step>& steps)
{
    std::string text;
    for (const Step& s : steps) {
        text += s.kind;
        text += '\0';
        text += s.from;
        text += '\0';
        text += s.to;
        text += '\0';
    }
    text += "e";
    text += '\0';
    return text;
}

// The steps of a journal; false when it has no end (no step was made).
bool parse_journal(const std::string& text, std::vector<Step>* steps)
{
    std::vector<std::string> fields;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        if (end == std::string::npos) return false;
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    for (size_t i = 0; i < fields.size();) {
        if (fields[i] == "e") return i + 1 == fields.size();
        if (fields[i].size() != 1 || i + 2 >= fields.size()) return false;
        steps->push_back({fields[i][0], fields[i + 1], fields[i + 2]});
        i += 3;
    }
    return false;
}

bool write_journal(const std::string& path, const std::string& text, Syncs& syncs)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t at = 0; ok && at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    ok = ok && syncs.file(fd, path);
    return close(fd) == 0 && ok;
}

// The whole content of fd; false (with errno) when it cannot be read.
bool read_whole(int fd, std::string* text)
{
    char block[65536];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(block, static_cast<size_t>(n));
    }
}

// A path of a journal in the set's folder prefix.
std::string journal_path(const std::string& folder, const std::string& path)
{
    return !path.empty() && path[0] == '/' ? path : folder + path;
}

// A path for the journal: relative to the set's folder where it lies in it.
std::string journal_name(const std::string& folder, const std::string& path)
{
    if (!folder.empty() && path.compare(0, folder.size(), folder) == 0) return path.substr(folder.size());
    return path;
}

// Whether a move of a journal was made. An earlier file's move made its
// place in ".earlier/", which nothing else makes; a new file's move removed
// its staged name (a moved entry's, its old name), which nothing else
// removes while the folder's lock is held.
bool step_made(const std::string& folder, const Step& s)
{
    if (s.kind == 'o') return exists(journal_path(folder, s.to));
    if (s.kind == 'n') return !exists(journal_path(folder, s.from));
    return false;
}

// ---------------------------------------------------------------- renames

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
    explicit Renamer(const std::string& folder) : counted(Q_set_place(folder) == folder) {}
    bool operator()(const std::string& from, const std::string& to)
    {
        const bool injected = counted && !Q_hook_rename(++count);
        if (!injected && rename(from.c_str(), to.c_str()) == 0) return true;
        const int error = injected ? EIO : errno;
        if (failure.empty()) failure = "'" + from + "' could not be moved to '" + to + "' (" + strerror(error) + ")";
        return false;
    }
};

// Undoes the made steps of a journal, last first; false when a file could
// not be put back. Folders made for new files are removed when empty.
bool undo_steps(const std::string& folder, const std::vector<Step>& steps, Renamer& move, int* put_back)
{
    bool ok = true;
    std::vector<bool> made(steps.size());
    for (size_t i = 0; i < steps.size(); i++) made[i] = step_made(folder, steps[i]);
    for (size_t i = steps.size(); i-- > 0;) {
        const Step& s = steps[i];
        if (s.kind == 'd') {
            rmdir(journal_path(folder, s.from).c_str());
            continue;
        }
        if (!made[i]) continue;
        if (move(journal_path(folder, s.to), journal_path(folder, s.from)))
            ++*put_back;
        else
            ok = false;
    }
    return ok;
}

// Syncs the folders that the steps changed, and the folders that hold the
// folders made; false at the first that cannot be. A folder that is gone (a
// folder made for a new file, removed by an undoing) has nothing to sync.
bool sync_folders(const std::string& folder, const std::vector<Step>& steps, Syncs& syncs)
{
    std::set<std::string> folders;
    for (const Step& s : steps) {
        folders.insert(Q_folder_of(journal_path(folder, s.from)));
        if (s.kind != 'd') folders.insert(Q_folder_of(journal_path(folder, s.to)));
    }
    for (const std::string& f : folders) {
        const int error = Q_sync_path(f);
        if (error != ENOENT && !syncs.noted(f, error)) return false;
    }
    return true;
}

// The staging folder's name without its final "/".
std::string without_slash(const std::string& staging) { return staging.substr(0, staging.size() - 1); }

// After the made steps of a journal were put back (by a recovery, or by a
// commit whose move failed), or when nothing of the set is in place: the
// folders that the steps changed are synced, then the journal goes (there is
// none when its run ended before it, or after its commit) and its removal is
// synced, so that the staging folder can go: a power loss then cannot bring
// a journal back beside a staging folder that lost the files it names. False
// when a sync fails (syncs names it): the staging folder must stay, with its
// journal when the folders could not be synced, and the next recovery
// finishes (a step put back counts as not made).
bool settle_undoing(const std::string& folder, const std::string& staging, const std::vector<Step>& steps,
                    Syncs& syncs)
{
    if (!sync_folders(folder, steps, syncs)) return false;
    unlink((staging + JOURNAL_NAME).c_str());
    return syncs.path(staging);
}

// Recovers one staging folder whose owner has ended (staging ends in "/"): 1
// when moves were undone, 0 when there was nothing in place, -1 when its
// journal cannot be read or a file could not be put back (the folder then
// stays as it is, after a `w` line).
int recover_staging(const std::string& folder, const std::string& staging)
{
    const std::string journal = staging + JOURNAL_NAME;
    const std::string shown = folder.empty() ? "." : folder.substr(0, folder.size() - 1);
    const int fd = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // No journal: nothing was moved, or the set is in place (a commit
        // whose last sync failed left its staging folder).
        Syncs syncs;
        if (!settle_undoing(folder, staging, {}, syncs)) {
            kzm1_print_text('w',
                            "The staging folder '%s' of a run that ended in '%s' cannot be removed: %s cannot be "
                            "synced; it is kept, and nothing there was changed",
                            staging.c_str(), shown.c_str(), syncs.failure.c_str());
            return -1;
        }
        remove_annexes(folder, staging);
        Q_remove_tree(without_slash(staging).c_str());
        return 0;
    }
    std::string text;
    if (fd < 0 || !read_whole(fd, &text)) {
        const int error = errno;
        if (fd >= 0) close(fd);
        kzm1_print_text('w',
                        "The journal '%s' of an unfinished set of results in '%s' cannot be read (%s): nothing "
                        "there was changed",
                        journal.c_str(), shown.c_str(), strerror(error));
        return -1;
    }
    close(fd);
    std::vector<Step> steps;
    const bool whole = parse_journal(text, &steps);
    int put_back = 0;
    bool ok = true;
    Renamer move(folder);
    if (whole) {
        Q_hook_pause("recover");
        ok = undo_steps(folder, steps, move, &put_back);
    } else {
        steps.clear();  // a journal without its end: no step was made
    }
    if (!ok) {
        kzm1_print_text('w',
                        "An unfinished set of results in '%s' could not be put back whole (%s): the earlier files "
                        "are kept in '%s'",
                        shown.c_str(), move.failure.c_str(), staging.c_str());
        return -1;
    }
    Syncs syncs;
    if (!settle_undoing(folder, staging, steps, syncs)) {
        kzm1_print_text('w',
                        "An unfinished set of results in '%s' was undone, but %s cannot be synced: the undoing "
                        "may not be on the disk, and its staging folder '%s' is kept for the next command",
                        shown.c_str(), syncs.failure.c_str(), staging.c_str());
        return -1;
    }
    remove_annexes(folder, staging);
    Q_remove_tree(without_slash(staging).c_str());
    if (put_back == 0) return 0;
    kzm1_print_text('i',
                    "A run that ended while it put its results in place in '%s' was undone: the earlier results "
                    "are in place (%d moves undone)",
                    shown.c_str(), put_back);
    return 1;
}

// What the owner lock of a staging folder tells of its owner.
enum Owner {
    OWNER_RUNS,     // another holds it
    OWNER_ENDED,    // it could be taken, or there is none (its owner ended before it could make it)
    OWNER_UNKNOWN,  // it cannot be tried (a network disk whose lock service is down): *error
};

// Whether the owner of a staging folder has ended, by its owner lock. The
// lock taken stays in *owner until the recovery ends.
Owner owner_of(const std::string& staging, int* owner, int* error)
{
    // Opened for writing: where flock is carried out as fcntl locks (NFS),
    // an exclusive lock needs a descriptor open for writing.
    const std::string file = staging + OWNER_NAME;
    *owner = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (*owner < 0 && (errno == EACCES || errno == EROFS)) *owner = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    *error = errno;
    if (*owner < 0) return errno == ENOENT ? OWNER_ENDED : OWNER_UNKNOWN;
    if (Q_flock(*owner, LOCK_EX | LOCK_NB, "owner") == 0) return OWNER_ENDED;
    *error = errno;
    close(*owner);
    *owner = -1;
    return *error == EWOULDBLOCK ? OWNER_RUNS : OWNER_UNKNOWN;
}

// The staging folders in a folder, sorted.
std::vector<std::string> staging_folders(const std::string& prefix)
{
    std::vector<std::string> found;
    DIR* d = opendir(prefix.empty() ? "." : prefix.c_str());
    if (!d) return found;
    std::string name;
    long number = 0;
    while (const dirent* e = readdir(d))
        if (Q_temporary_parts(e->d_name, &name, &number) && name == STAGING_NAME) found.push_back(e->d_name);
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

// Recovers the staging folders of ended owners in a folder; the caller holds
// the folder's exclusive lock (none for a folder inside a staging folder,
// which its owner alone uses). The number of sets undone, or -1 when one
// could not be recovered.
int recover_locked(const std::string& prefix)
{
    int undone = 0;
    for (const std::string& entry : staging_folders(prefix)) {
        const std::string staging = prefix + entry + "/";
        int owner = -1, error = 0;
        const Owner state = owner_of(staging, &owner, &error);
        if (state == OWNER_RUNS) continue;
        // An owner lock that cannot be tried tells neither a running owner
        // nor an ended one: the set is neither passed over for good (it
        // could be left half in place for ever) nor undone (under a command
        // that still writes it). The command stops; once the lock can be
        // tried again, the next command decides.
        if (state == OWNER_UNKNOWN) {
            const std::string shown = prefix.empty() ? "." : prefix.substr(0, prefix.size() - 1);
            kzm1_print_text('w',
                            "The owner lock '%s%s' of a set of results in '%s' cannot be tried (%s): whether the "
                            "run that writes it ended is not known, and nothing there was changed",
                            staging.c_str(), OWNER_NAME, shown.c_str(), strerror(error));
            return -1;
        }
        const int recovered = recover_staging(prefix, staging);
        if (owner >= 0) close(owner);
        if (recovered < 0) return -1;
        undone += recovered;
    }
    return undone;
}

bool inside_staging(const std::string& prefix) { return Q_set_place(prefix) != prefix; }

// Whether a folder has a staging folder whose owner has ended, or whose
// owner lock cannot be tried (its recovery says so).
bool has_abandoned(const std::string& prefix)
{
    for (const std::string& entry : staging_folders(prefix)) {
        int owner = -1, error = 0;
        const bool ended = owner_of(prefix + entry + "/", &owner, &error) != OWNER_RUNS;
        if (owner >= 0) close(owner);
        if (ended) return true;
    }
    return false;
}

int recover_in(const std::string& prefix)
{
    // Only what an ended run left needs the folder's lock: the staging
    // folders of live commands (a pipeline's, while it reads under the
    // shared lock) are passed over without it.
    if (!has_abandoned(prefix)) return 0;
    if (inside_staging(prefix)) return recover_locked(prefix);
    // The recovery's own hold: it is the undoing that a first hold does.
    Q_folder_lock lock(true, prefix.empty() ? "." : prefix, false);
    return recover_locked(prefix);
}

// The folders whose sets the first hold of a data folder's lock checks: the
// data folder and the folders in it (its analysis folders), as prefixes that
// name them from the working folder where they lie in it.
std::vector<std::string> data_folder_prefixes(const std::string& data_folder)
{
    const std::string prefix = folder_prefix(named_from_here(data_folder).c_str());
    std::vector<std::string> prefixes = {prefix};
    DIR* d = opendir(data_folder.c_str());
    if (!d) return prefixes;
    while (const dirent* e = readdir(d)) {
        // Staging folders, their ".earlier/" and other hidden entries hold
        // no sets of their own; a data folder inside this one holds its own,
        // which its own lock guards.
        if (e->d_name[0] == '.') continue;
        const std::string folder = data_folder + "/" + e->d_name;
        struct stat st;
        if ((e->d_type == DT_DIR ||
             ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) && stat(folder.c_str(), &st) == 0 &&
              S_ISDIR(st.st_mode))) &&
            !Q_lock_is_data_folder(folder))
            prefixes.push_back(prefix + e->d_name + "/");
    }
    closedir(d);
    std::sort(prefixes.begin() + 1, prefixes.end());
    return prefixes;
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

// The annex of the mount of a folder for a set (made, and named in the
// staging folder's list, at its first use): the annex already made that a
// rename from the folder reaches, or a new one in the highest folder of the
// folder's mount on the way from the set's folder to it (so that it lies in
// no folder that the set moves: the analysis folder that is a link or a
// mount, not its "fwe/"). "" when it cannot be made (*failure names why,
// unless a sync failed).
std::string annex_of(Q_output_set* set, std::vector<std::string>* annexes, std::string folder, Syncs& syncs,
                     std::string* failure)
{
    for (const std::string& annex : *annexes)
        if (rename_reaches(annex, folder)) return annex;
    // (A file that a link of the set's folder names, elsewhere, keeps its
    // own folder.)
    const bool inside = folder.compare(0, set->folder.size(), set->folder) == 0 &&
                        (folder[0] != '/' || (!set->folder.empty() && set->folder[0] == '/'));
    if (inside)
        while (folder != "." && folder != "/") {
            const std::string up = Q_folder_of(folder);
            if (!rename_reaches(up, folder)) break;
            folder = up;
        }
    // ".staging.<n>.<n>.tmp/": the annex takes its numbers.
    const std::string staging = without_slash(set->staging);
    const std::string numbers = staging.substr(staging.rfind(STAGING_NAME) + strlen(STAGING_NAME));
    const std::string annex = (folder == "." ? std::string() : folder + "/") + ANNEX_NAME + numbers + "/";
    const std::string record = journal_name(set->folder, annex) + '\0';
    const std::string list = set->staging + ANNEXES_NAME;
    const auto failed = [&](const std::string& path) {
        *failure = "'" + path + "' could not be written (" + strerror(errno) + ")";
        return std::string();
    };
    const int fd = open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return failed(list);
    if (write(fd, record.data(), record.size()) != (ssize_t)record.size()) {
        failed(list);
        close(fd);
        return "";
    }
    const bool listed = syncs.file(fd, list);
    if (close(fd) != 0 && listed) return failed(list);
    if (!listed) return "";
    if (mkdir(annex.c_str(), 0755) != 0) return failed(without_slash(annex));
    if (!syncs.path(folder)) return "";
    annexes->push_back(annex);
    return annex;
}

// Sends each move of a commit that a rename from the staging folder does not
// reach (another file system, or another mount of any) through an annex (see
// above): a new file is copied into the annex of its place's mount and moves
// from there, an earlier file moves into the annex of its own. False, with
// nothing in place, when an annex or a copy cannot be made or an entry that
// the set moves inside its folder would cross mounts; *failure then names
// the file and the error (a sync that failed is named by syncs).
bool route_across_file_systems(Q_output_set* set, std::vector<Step>* steps, Syncs& syncs, std::string* failure)
{
    std::vector<std::string> annexes;
    for (size_t i = 0; i < steps->size(); i++) {
        Step& s = (*steps)[i];
        if (s.kind == 'd') continue;
        const bool staged = s.kind == 'n' && s.from.compare(0, set->staging.size(), set->staging) == 0;
        std::string folder, from_folder;
        if (!nearest_folder(s.kind == 'o' ? s.from : s.to, &folder)) {
            *failure = "'" + Q_folder_of(s.kind == 'o' ? s.from : s.to) + "' does not exist";
            return false;
        }
        if (s.kind == 'n' && !staged) {
            if (nearest_folder(s.from, &from_folder) && rename_reaches(from_folder, folder)) continue;
            *failure = "'" + s.from + "' cannot be moved to '" + s.to + "' (" + strerror(EXDEV) + ")";
            return false;
        }
        if (rename_reaches(set->staging, folder)) continue;
        const std::string annex = annex_of(set, &annexes, folder, syncs, failure);
        if (annex.empty()) return false;
        const std::string through = annex + (s.kind == 'o' ? "o" : "n") + std::to_string(i);
        if (s.kind == 'o') {
            s.to = through;
        } else {
            if (!copy_synced(s.from, through, syncs, failure)) return false;
            s.from = through;
        }
    }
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
                set->folder.empty() ? "." : set->folder.substr(0, set->folder.size() - 1).c_str(), strerror(error));
    }
    return true;
}

}  // namespace

int Q_recover_sets(const char* folder) { return recover_in(folder_prefix(folder)); }

bool Q_sets_abandoned_in(const std::string& data_folder)
{
    for (const std::string& prefix : data_folder_prefixes(data_folder))
        if (has_abandoned(prefix)) return true;
    return false;
}

int Q_undo_sets_abandoned_in(const std::string& data_folder)
{
    int undone = 0;
    for (const std::string& prefix : data_folder_prefixes(data_folder)) {
        const int recovered = recover_locked(prefix);
        if (recovered < 0) return -1;
        undone += recovered;
    }
    return undone;
}

int Q_recover_sets_of(const std::string& path)
{
    // The path's folder, and the folders that hold it up to its data folder
    // on the way the walk found it (Q_lock.h: only the folders in the data
    // folder hold its sets, a link from elsewhere into it included); the
    // path's folder alone when it has none.
    std::vector<std::string> folders = Q_lock_place_of(Q_folder_of(path)).way;
    if (folders.empty()) folders.push_back(Q_folder_of(path));
    for (const std::string& folder : folders) {
        const std::string prefix = folder_prefix(named_from_here(folder).c_str());
        // A set's staging folder holds only what its owner uses.
        if (inside_staging(prefix)) return 0;
        if (recover_in(prefix) < 0) return -1;
    }
    return 0;
}

void Q_recover_sets_of_or_die(const std::string& path)
{
    if (Q_recover_sets_of(path) < 0)
        Q_error("The folder of '%s' holds results that a run left half in place, and they cannot be undone",
                path.c_str());
}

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
              route_across_file_systems(set, &steps, syncs, &routing) && sync_staged(steps, set->staging, syncs);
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
