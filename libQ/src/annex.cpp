// The annexes of output sets whose files lie on several file systems or
// mounts (Q_outset.h).
#include "Q_signals.h"
#include "Q_ways.h"
#include "outset_parts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace outset_parts {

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
static const char ANNEX_NAME[] = ".annex";
static const char ANNEXES_NAME[] = ".annexes";

// The annexes that a staging folder's list names, as paths relative to the
// set's folder (records ended by '\0'; an unended last one was being written
// when the process ended, before its annex was made).
static std::vector<std::string> listed_annexes(const std::string& staging)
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
static bool nearest_folder(const std::string& path, std::string* folder)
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
static bool rename_reaches(const std::string& from, const std::string& to)
{
    const std::string from_dot = (from.empty() ? "." : from) + "/.", to_dot = (to.empty() ? "." : to) + "/.";
    return rename(from_dot.c_str(), to_dot.c_str()) == 0 || errno != EXDEV;
}

// Copies a file whole, with its mode, and syncs it; false (nothing left)
// when it cannot be, with *failure naming the file and the error unless a
// sync failed (syncs names that).
static bool copy_synced(const std::string& from, const std::string& to, Syncs& syncs, std::string* failure)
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

// The annex of the mount of a folder for a set (made, and named in the
// staging folder's list, at its first use): the annex already made that a
// rename from the folder reaches, or a new one in the highest folder of the
// folder's mount on the way from the set's folder to it (so that it lies in
// no folder that the set moves: the analysis folder that is a link or a
// mount, not its "fwe/"). "" when it cannot be made (*failure names why,
// unless a sync failed).
static std::string annex_of(const std::string& set_folder, const std::string& set_staging,
                            std::vector<std::string>* annexes, std::string folder, Syncs& syncs, std::string* failure)
{
    for (const std::string& annex : *annexes)
        if (rename_reaches(annex, folder)) return annex;
    // (A file that a link of the set's folder names, elsewhere, keeps its
    // own folder.)
    const bool inside = folder.compare(0, set_folder.size(), set_folder) == 0 &&
                        (folder[0] != '/' || (!set_folder.empty() && set_folder[0] == '/'));
    if (inside)
        while (folder != "." && folder != "/") {
            const std::string up = Q_folder_of(folder);
            if (!rename_reaches(up, folder)) break;
            folder = up;
        }
    // ".staging.<n>.<n>.tmp/": the annex takes its numbers.
    const std::string staging = without_slash(set_staging);
    const std::string numbers = staging.substr(staging.rfind(STAGING_NAME) + strlen(STAGING_NAME));
    const std::string annex = (folder == "." ? std::string() : folder + "/") + ANNEX_NAME + numbers + "/";
    const std::string record = journal_name(set_folder, annex) + '\0';
    const std::string list = set_staging + ANNEXES_NAME;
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
bool route_across_file_systems(const std::string& set_folder, const std::string& set_staging,
                               std::vector<Step>* steps, Syncs& syncs, std::string* failure)
{
    std::vector<std::string> annexes;
    for (size_t i = 0; i < steps->size(); i++) {
        Step& s = (*steps)[i];
        if (s.kind == 'd') continue;
        const bool staged = s.kind == 'n' && s.from.compare(0, set_staging.size(), set_staging) == 0;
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
        if (rename_reaches(set_staging, folder)) continue;
        const std::string annex = annex_of(set_folder, set_staging, &annexes, folder, syncs, failure);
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

}  // namespace outset_parts
