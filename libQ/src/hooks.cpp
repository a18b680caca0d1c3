// Fault injection for the tests (Q_hooks.h). Compiled twice: without
// KZM_TEST_HOOKS for the programs, where every hook does nothing, and with it
// for the tests.
#include "Q_hooks.h"

#ifndef KZM_TEST_HOOKS

#include <sys/file.h>
#include <unistd.h>

bool Q_hook_rename(int) { return true; }
void Q_hook_pause(const char*) {}
void Q_hook_error(const char*) {}
int Q_hook_flock(int fd, int operation, const char*) { return flock(fd, operation); }
int Q_hook_fsync(int fd) { return fsync(fd); }
void Q_hook_synced(int, const char*) {}

#else

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Q_status.h"
#include "Q_table.h"

namespace {

// A variable's whole number, or -1.
int whole(const char* text)
{
    int value = -1;
    return text != nullptr && Q_word_int("", text, 0, INT_MAX, &value).empty() ? value : -1;
}

// The counts of the points reached. A point may be reached in a child made
// by fork (the start of a program, "exec"): the lock is held across every
// fork, so the child never finds it taken by a thread it does not have.
std::mutex counts_mutex;
void lock_counts() { counts_mutex.lock(); }
void unlock_counts() { counts_mutex.unlock(); }
const int counts_kept_across_fork = pthread_atfork(lock_counts, unlock_counts, unlock_counts);

// Whether this is the time, counted per variable and point, that the
// variable names: one or more entries "<point>:<n>" (n 1 when left out)
// separated by ",", so that one process may be held at several points in
// turn. The counts are made on first use: a point may be reached before
// main (the start of a program).
bool reached_nth(const char* variable, const char* point)
{
    (void)counts_kept_across_fork;
    const char* at = getenv(variable);
    if (at == nullptr) return false;
    static std::map<std::string, int>* counts = new std::map<std::string, int>;
    std::lock_guard<std::mutex> guard(counts_mutex);
    const std::string list = std::string(at) + ",";
    bool counted = false, now = false;
    for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
        const std::string wanted = list.substr(start, comma - start);
        const size_t colon = wanted.find(':');
        if (wanted.compare(0, colon, point) != 0) continue;
        const int nth = colon == std::string::npos ? 1 : whole(wanted.c_str() + colon + 1);
        const int count = counted ? (*counts)[std::string(variable) + " " + point]
                                  : ++(*counts)[std::string(variable) + " " + point];
        counted = true;
        now = now || count == nth;
    }
    return now;
}

}  // namespace

void Q_hook_pause(const char* point)
{
    const char* file = getenv("KZM_TEST_PAUSE_FILE");
    if (file == nullptr || !reached_nth("KZM_TEST_PAUSE_AT", point)) return;
    const int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    while (access(file, F_OK) == 0) usleep(5000);
}

void Q_hook_error(const char* point)
{
    if (reached_nth("KZM_TEST_ERROR_AT", point)) Q_error("A fault was injected at %s", point);
}

int Q_hook_fsync(int fd)
{
    // Counted only while the variable is set.
    static std::atomic<int> syncs{0};
    const int failing = whole(getenv("KZM_TEST_SYNC_ERROR"));
    if (failing > 0 && ++syncs == failing) {
        errno = EIO;
        return -1;
    }
    return fsync(fd);
}

void Q_hook_synced(int fd, const char* path)
{
    const char* log = getenv("KZM_TEST_SYNC_LOG");
    struct stat st;
    if (log == nullptr || fstat(fd, &st) != 0) return;
    // One write per line, appended: the lines of several threads never mix.
    const std::string line = std::to_string((unsigned long long)st.st_dev) + ":" +
                             std::to_string((unsigned long long)st.st_ino) + " " + path + "\n";
    const int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return;
    ssize_t written = write(out, line.data(), line.size());
    (void)written;
    close(out);
}

bool Q_hook_rename(int count)
{
    Q_hook_pause("rename");
    Q_hook_error("rename");
    if (count == whole(getenv("KZM_TEST_KILL_AT_RENAME"))) raise(SIGKILL);
    if (count == whole(getenv("KZM_TEST_TERM_AT_RENAME"))) raise(SIGTERM);
    if (const char* text = getenv("KZM_TEST_FAIL_RENAMES")) {
        std::string list = std::string(text) + ",";
        for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1)
            if (whole(list.substr(start, comma - start).c_str()) == count) return false;
    }
    return true;
}

int Q_hook_flock(int fd, int operation, const char* kind)
{
    static const struct {
        const char* name;
        int error;
    } ERRORS[] = {{"ENOLCK", ENOLCK}, {"EBADF", EBADF}, {"EIO", EIO}, {"EINVAL", EINVAL}};
    if (const char* text = getenv("KZM_TEST_FLOCK_ERROR")) {
        const std::string wanted = text;
        const size_t colon = wanted.find(':');
        if (colon == std::string::npos || wanted.compare(colon + 1, std::string::npos, kind) == 0)
            for (const auto& e : ERRORS)
                if (wanted.compare(0, colon, e.name) == 0) {
                    errno = e.error;
                    return -1;
                }
    }
    return flock(fd, operation);
}

#endif
