// The memory a process can still have: the system's, its cgroups' and its
// resource limits' room, the smallest of them.
#include "Q_memory.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>

namespace {

// The value of a "<key>: <n> kB" line of a /proc file, in bytes; -1 when absent.
long long proc_kb(const char* file, const char* key)
{
    FILE* f = fopen(file, "r");
    if (f == nullptr) return -1;
    char line[256];
    long long kb = -1;
    const size_t n = strlen(key);
    while (kb < 0 && fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, key, n) == 0 && line[n] == ':' && sscanf(line + n + 1, "%lld", &kb) != 1) kb = -1;
    fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

// A file that holds one number; -1 when it cannot be read or holds "max".
long long file_number(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    long long value = -1;
    if (fscanf(f, "%lld", &value) != 1) value = -1;
    fclose(f);
    return value;
}

// The room under one cgroup's limit (limit less usage); -1 without a limit.
long long cgroup_room(const std::string& folder, const char* limit_file, const char* usage_file)
{
    const long long limit = file_number(folder + "/" + limit_file);
    const long long usage = file_number(folder + "/" + usage_file);
    // v1 reports "no limit" as a number near the largest 64-bit value.
    if (limit < 0 || usage < 0 || limit >= (1LL << 60)) return -1;
    return limit > usage ? limit - usage : 0;
}

// The smallest room under the limits of the cgroup of the process and those
// above it, for v2 ("0::<path>") and the v1 memory controller
// ("<n>:...memory...:<path>"); -1 without a limit.
long long cgroup_memory_room()
{
    FILE* f = fopen("/proc/self/cgroup", "r");
    if (f == nullptr) return -1;
    long long room = -1;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        char* first = strchr(line, ':');
        char* second = first ? strchr(first + 1, ':') : nullptr;
        if (!second) continue;
        const std::string controllers(first + 1, second);
        std::string path = second + 1, base;
        const char *limit_file, *usage_file;
        if (controllers.empty()) {
            base = "/sys/fs/cgroup";
            limit_file = "memory.max";
            usage_file = "memory.current";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            base = "/sys/fs/cgroup/memory";
            limit_file = "memory.limit_in_bytes";
            usage_file = "memory.usage_in_bytes";
        } else {
            continue;
        }
        for (;;) {
            const long long r = cgroup_room(base + path, limit_file, usage_file);
            if (r >= 0 && (room < 0 || r < room)) room = r;
            if (path.empty() || path == "/") break;
            path.resize(path.rfind('/'));
        }
    }
    fclose(f);
    return room;
}

// The room under a resource limit, given what the process uses of it; -1
// without a limit.
long long rlimit_room(int resource, const char* status_key)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    const long long used = proc_kb("/proc/self/status", status_key);
    const long long cap = (long long)limit.rlim_cur;
    return used < 0 ? cap : cap > used ? cap - used : 0;
}

}  // namespace

long long Q_available_memory(const char** bound)
{
    const struct {
        const char* name;
        long long room;
    } rooms[] = {
        {"MemAvailable", proc_kb("/proc/meminfo", "MemAvailable")},
        {"cgroup", cgroup_memory_room()},
        {"RLIMIT_AS", rlimit_room(RLIMIT_AS, "VmSize")},
        {"RLIMIT_DATA", rlimit_room(RLIMIT_DATA, "VmData")},
    };
    long long smallest = -1;
    for (const auto& r : rooms)
        if (r.room >= 0 && (smallest < 0 || r.room < smallest)) {
            smallest = r.room;
            if (bound) *bound = r.name;
        }
    return smallest;
}
