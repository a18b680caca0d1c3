// Fault injection for the tests (Q_hooks.h). Compiled twice: without
// KZM_TEST_HOOKS for the programs, where every hook does nothing, and with it
// for the tests.
#include "Q_hooks.h"

#ifndef KZM_TEST_HOOKS

bool Q_hook_rename(int) { return true; }
void Q_hook_pause(const char*) {}
void Q_hook_synced(int, const char*) {}

#else

#include <climits>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Q_table.h"

namespace {

// A variable's whole number, or -1.
int whole(const char* text)
{
    int value = -1;
    return text != nullptr && Q_word_int("", text, 0, INT_MAX, &value).empty() ? value : -1;
}

std::mutex pauses_mutex;
std::map<std::string, int> reached;

}  // namespace

void Q_hook_pause(const char* point)
{
    const char* at = getenv("KZM_TEST_PAUSE_AT");
    const char* file = getenv("KZM_TEST_PAUSE_FILE");
    if (at == nullptr || file == nullptr) return;
    const std::string wanted = at;
    const size_t colon = wanted.find(':');
    const int nth = colon == std::string::npos ? 1 : whole(wanted.c_str() + colon + 1);
    if (wanted.compare(0, colon, point) != 0) return;
    {
        std::lock_guard<std::mutex> guard(pauses_mutex);
        if (++reached[point] != nth) return;
    }
    const int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    while (access(file, F_OK) == 0) usleep(5000);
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
    if (count == whole(getenv("KZM_TEST_KILL_AT_RENAME"))) raise(SIGKILL);
    if (count == whole(getenv("KZM_TEST_TERM_AT_RENAME"))) raise(SIGTERM);
    if (const char* text = getenv("KZM_TEST_FAIL_RENAMES")) {
        std::string list = std::string(text) + ",";
        for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1)
            if (whole(list.substr(start, comma - start).c_str()) == count) return false;
    }
    return true;
}

#endif
