// The journal of an output set's commit, the undoing of its moves, and the
// recovery of the sets that ended processes left (Q_outset.h tells the
// protocol).
#include "Q_journal.h"
#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_lock.h"
#include "Q_outputs.h"
#include "Q_outset.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "Q_ways.h"
#include "outset_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace outset_parts {

bool Syncs::path(const std::string& p) { return noted(p, Q_sync_path(p)); }

bool Syncs::file(int fd, const std::string& p) { return noted(p, Q_sync_file(fd, p)); }

bool Syncs::noted(const std::string& p, int error)
{
    if (error != 0 && failure.empty()) failure = "'" + Q_folder_shown(p) + "' (" + strerror(error) + ")";
    return error == 0;
}

// ---------------------------------------------------------------- the journal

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
static bool parse_journal(const std::string& text, std::vector<Step>* steps)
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
static bool read_whole(int fd, std::string* text)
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
static std::string journal_path(const std::string& folder, const std::string& path)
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
static bool step_made(const std::string& folder, const Step& s)
{
    if (s.kind == 'o') return exists(journal_path(folder, s.to));
    if (s.kind == 'n') return !exists(journal_path(folder, s.from));
    return false;
}

// ---------------------------------------------------------------- renames

Renamer::Renamer(const std::string& folder) : counted(Q_set_place(folder) == folder) {}

bool Renamer::operator()(const std::string& from, const std::string& to)
{
    const bool injected = counted && !Q_hook_rename(++count);
    if (!injected && rename(from.c_str(), to.c_str()) == 0) return true;
    const int error = injected ? EIO : errno;
    if (failure.empty()) failure = "'" + from + "' could not be moved to '" + to + "' (" + strerror(error) + ")";
    return false;
}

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
static int recover_staging(const std::string& folder, const std::string& staging)
{
    const std::string journal = staging + JOURNAL_NAME;
    const std::string shown = Q_folder_shown(folder);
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
static Owner owner_of(const std::string& staging, int* owner, int* error)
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
static std::vector<std::string> staging_folders(const std::string& prefix)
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
            const std::string shown = Q_folder_shown(prefix);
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
static bool has_abandoned(const std::string& prefix)
{
    for (const std::string& entry : staging_folders(prefix)) {
        int owner = -1, error = 0;
        const bool ended = owner_of(prefix + entry + "/", &owner, &error) != OWNER_RUNS;
        if (owner >= 0) close(owner);
        if (ended) return true;
    }
    return false;
}

static int recover_in(const std::string& prefix)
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
static std::vector<std::string> data_folder_prefixes(const std::string& data_folder)
{
    const std::string prefix = folder_prefix(Q_folder_named_from_here(data_folder).c_str());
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

}  // namespace outset_parts

using namespace outset_parts;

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
        const std::string prefix = folder_prefix(Q_folder_named_from_here(folder).c_str());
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
