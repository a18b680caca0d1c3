// Output sets, their journal and the recovery of unfinished commits.
#include "Q_outset.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Q_files.h"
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
    std::string folder;                // the set's folder: "" or ending in "/"
    std::string staging;               // its staging folder, ending in "/"
    std::vector<std::string> members;  // paths relative to folder, in order
    std::vector<Family> families;
    pid_t pid = 0;                     // the process that writes it
    int signal_slot = -1;
};

namespace {

const char STAGING_NAME[] = ".staging";
const char JOURNAL_NAME[] = ".journal";
const char EARLIER_NAME[] = ".earlier/";

// Sets begun and not ended; the staging folders of this process's sets are
// removed at exit (a fatal error before the commit). Never destroyed, so the
// exit handler can always read it.
std::mutex sets_mutex;
std::vector<Q_output_set*>* open_sets = nullptr;
std::atomic<unsigned> sets_started{0};

void remove_unfinished_sets()
{
    std::lock_guard<std::mutex> lock(sets_mutex);
    for (Q_output_set* set : *open_sets)
        if (set->pid == getpid()) Q_remove_tree(set->staging.c_str());
}

// "<folder>" as a prefix: "" for the working folder, else ending in "/".
std::string folder_prefix(const char* folder)
{
    std::string prefix = folder ? folder : "";
    if (prefix == "." || prefix == "./") return "";
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    return prefix;
}

// The folder part of a path ("." when it has none).
std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Syncs a file or a folder to the disk; false when it cannot be.
bool sync_path(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// ---------------------------------------------------------------- the journal

// A step of a commit, in the order made. 'o': an earlier file into the
// staging folder's ".earlier/"; 'n': a new file into its place; 'd': a
// folder made for a new file. Paths relative to the set's folder unless
// absolute (the file that a symbolic link names).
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

bool write_journal(const std::string& path, const std::string& text)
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
    ok = ok && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

std::string read_whole(int fd)
{
    std::string text;
    char block[65536];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    return text;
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
// its staged name, which nothing else removes.
bool step_made(const std::string& folder, const Step& s)
{
    if (s.kind == 'o') return exists(journal_path(folder, s.to));
    if (s.kind == 'n') return !exists(journal_path(folder, s.from));
    return false;
}

// ---------------------------------------------------------------- renames

// The renames of a commit or a recovery, counted, with test hooks read only
// here: KZM_TEST_KILL_AT_RENAME=N ends the process by SIGKILL before the N-th
// rename (as an out-of-memory kill or a power loss would),
// KZM_TEST_TERM_AT_RENAME=N sends it SIGTERM there, and
// KZM_TEST_FAIL_RENAMES=N,M,... makes those renames fail. The sets of a
// folder inside a staging folder (a report that mapmath writes into the
// set of the command that started it) are not counted.
struct Renamer {
    int count = 0;
    long kill_at = 0, term_at = 0;
    std::set<long> fail;
    explicit Renamer(const std::string& folder)
    {
        if (Q_set_place(folder) != folder) return;
        if (const char* text = getenv("KZM_TEST_KILL_AT_RENAME")) kill_at = strtol(text, nullptr, 10);
        if (const char* text = getenv("KZM_TEST_TERM_AT_RENAME")) term_at = strtol(text, nullptr, 10);
        if (const char* text = getenv("KZM_TEST_FAIL_RENAMES"))
            for (char* end = const_cast<char*>(text); *end;) {
                fail.insert(strtol(end, &end, 10));
                if (*end != ',') break;
                end++;
            }
    }
    bool operator()(const std::string& from, const std::string& to)
    {
        ++count;
        if (count == kill_at) raise(SIGKILL);
        if (count == term_at) raise(SIGTERM);
        if (fail.count(count)) return false;
        return rename(from.c_str(), to.c_str()) == 0;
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

// Syncs the folders that the steps changed.
void sync_folders(const std::string& folder, const std::vector<Step>& steps)
{
    std::set<std::string> folders;
    for (const Step& s : steps)
        if (s.kind != 'd') {
            folders.insert(folder_of(journal_path(folder, s.from)));
            folders.insert(folder_of(journal_path(folder, s.to)));
        }
    for (const std::string& f : folders) sync_path(f);
}

// Recovers one staging folder that an ended process left (staging ends in
// "/"): 1 when moves were undone, 0 when there was nothing in place, -1 when
// a file could not be put back (the folder then stays).
int recover_staging(const std::string& folder, const std::string& staging)
{
    const std::string journal = staging + JOURNAL_NAME;
    const int fd = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Q_remove_tree(staging.c_str());
        return 0;
    }
    // Another process that recovers the same folder holds the lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 0;
    }
    std::vector<Step> steps;
    const bool whole = parse_journal(read_whole(fd), &steps);
    int put_back = 0;
    bool ok = true;
    if (whole) {
        Renamer move(folder);
        ok = undo_steps(folder, steps, move, &put_back);
        sync_folders(folder, steps);
    }
    const std::string shown = folder.empty() ? "." : folder.substr(0, folder.size() - 1);
    if (!ok) {
        close(fd);
        kzm1_print_text('w',
                        "An unfinished set of results in '%s' could not be put back whole: the earlier files "
                        "are kept in '%s'",
                        shown.c_str(), staging.c_str());
        return -1;
    }
    if (unlink(journal.c_str()) == 0) sync_path(staging);
    close(fd);
    Q_remove_tree(staging.c_str());
    if (put_back == 0) return 0;
    kzm1_print_text('i',
                    "A run that ended while it put its results in place in '%s' was undone: the earlier results "
                    "are in place (%d moves undone)",
                    shown.c_str(), put_back);
    return 1;
}

int recover_in(const std::string& prefix)
{
    DIR* d = opendir(prefix.empty() ? "." : prefix.c_str());
    if (!d) return 0;
    std::vector<std::string> stale;
    std::string name;
    while (const dirent* e = readdir(d))
        if (Q_is_stale_temporary(e->d_name, &name) && name == STAGING_NAME) stale.push_back(e->d_name);
    closedir(d);
    std::sort(stale.begin(), stale.end());
    int undone = 0;
    for (const std::string& entry : stale)
        if (recover_staging(prefix, prefix + entry + "/") > 0) undone++;
    return undone;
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

// Ends a set; its staging folder goes with it unless kept.
void end_set(Q_output_set* set, bool keep_staging = false)
{
    if (!keep_staging) Q_remove_tree(set->staging.c_str());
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

// The steps of a commit: every staged file (members first, then the
// families' files found in their staging folders), each after the move of
// the file it replaces; then the files of the families that the new set
// lacks; the folders that new files need are made first. False, with
// nothing changed, when a staged file is missing or a target cannot be
// replaced.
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
    std::vector<Step> moves;
    std::set<std::string> needed;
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
        for (size_t slash = member.find('/'); slash != std::string::npos; slash = member.find('/', slash + 1))
            needed.insert(member.substr(0, slash));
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
    for (const std::string& sub : folders)
        if (!exists(set->folder + sub)) steps->push_back({'d', set->folder + sub, ""});
    steps->insert(steps->end(), moves.begin(), moves.end());
    return true;
}

// Syncs the staged files and their folders, so the journal never names a
// file whose content a power loss could take.
bool sync_staged(const std::vector<Step>& steps, const std::string& staging)
{
    std::set<std::string> folders = {staging};
    for (const Step& s : steps)
        if (s.kind == 'n') {
            if (!sync_path(s.from)) return false;
            folders.insert(folder_of(s.from));
        }
    for (const std::string& f : folders)
        if (!sync_path(f)) return false;
    return true;
}

}  // namespace

int Q_recover_sets(const char* folder) { return recover_in(folder_prefix(folder)); }

Q_output_set* Q_set_begin(const char* folder)
{
    Q_output_set* set = new Q_output_set;
    set->folder = folder_prefix(folder);
    set->pid = getpid();
    recover_in(set->folder);
    set->staging = set->folder + STAGING_NAME + "." + std::to_string(static_cast<long>(set->pid)) + "." +
                   std::to_string(sets_started++) + ".tmp/";
    {
        std::lock_guard<std::mutex> lock(sets_mutex);
        if (!open_sets) {
            open_sets = new std::vector<Q_output_set*>;
            atexit(remove_unfinished_sets);
        }
        open_sets->push_back(set);
    }
    // The slot is taken before the folder exists, so no signal can leave it.
    set->signal_slot = Q_signal_claim_temporary(set->staging.substr(0, set->staging.size() - 1), true);
    if (mkdir(set->staging.c_str(), 0755) != 0) {
        end_set(set);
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

int Q_set_commit(Q_output_set* set, std::string* kept)
{
    Q_hold_ending_signals();
    // Nothing moves unless every new file is complete, synced, and every file
    // it replaces may be replaced, and the journal of the moves is on disk.
    std::vector<Step> steps;
    const std::string journal = set->staging + JOURNAL_NAME;
    bool ok = plan_commit(set, &steps) && mkdir((set->staging + EARLIER_NAME).c_str(), 0755) == 0 &&
              sync_staged(steps, set->staging);
    if (ok) {
        std::vector<Step> recorded;
        for (const Step& s : steps)
            recorded.push_back({s.kind, journal_name(set->folder, s.from), journal_name(set->folder, s.to)});
        ok = write_journal(journal, journal_text(recorded)) && sync_path(set->staging);
        // The folders that new files need, once the journal names them.
        for (const Step& s : steps)
            if (ok && s.kind == 'd') mkdir(s.from.c_str(), 0755);
    }
    Renamer move(set->folder);
    for (size_t i = 0; ok && i < steps.size(); i++)
        if (steps[i].kind != 'd') ok = move(steps[i].from, steps[i].to);
    bool earlier_kept = false;
    if (ok) {
        // The moves are on disk before the journal goes: its removal is the
        // commit.
        sync_folders("", steps);
        ok = unlink(journal.c_str()) == 0;
        sync_path(set->staging);
    }
    if (!ok) {
        // What was moved goes back, as a recovery would put it (the steps
        // not made are told apart by their files).
        int put_back = 0;
        earlier_kept = !undo_steps("", steps, move, &put_back);
        if (earlier_kept && kept) *kept = set->staging;
    }
    end_set(set, earlier_kept);
    Q_release_ending_signals(ok);
    return ok ? Q_COMMITTED : earlier_kept ? Q_EARLIER_KEPT : Q_NOT_COMMITTED;
}

void Q_set_abandon(Q_output_set* set)
{
    if (set) end_set(set);
}

std::string Q_set_place(const std::string& path)
{
    std::string place;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = path.substr(start, slash - start);
        std::string name;
        long pid = 0;
        if (!Q_temporary_parts(part, &name, &pid) || name != STAGING_NAME) place += part + "/";
    }
    return place + path.substr(start);
}
