// The memory a process can still have: the system's, its cgroups' and its
// resource limits' room, the smallest of them.
#include "Q_memory.h"

#include "Q_status.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The number of a "<key>: <n>" line of a /proc file; -1 when absent.
long long proc_number(const char* file, const char* key)
{
    FILE* f = fopen(file, "r");
    if (f == nullptr) return -1;
    char line[256];
    long long value = -1;
    const size_t n = strlen(key);
    while (value < 0 && fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, key, n) == 0 && line[n] == ':' && sscanf(line + n + 1, "%lld", &value) != 1) value = -1;
    fclose(f);
    return value;
}

// The value of a "<key>: <n> kB" line of a /proc file, in bytes; -1 when absent.
long long proc_kb(const char* file, const char* key)
{
    const long long kb = proc_number(file, key);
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

// The value of a "<key> <n>" line of a cgroup's memory.stat; 0 when absent.
long long stat_value(const std::string& path, const char* key)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    long long value = 0;
    const size_t n = strlen(key);
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, key, n) == 0 && line[n] == ' ' && sscanf(line + n + 1, "%lld", &value) == 1) break;
    fclose(f);
    return value < 0 ? 0 : value;
}

// The files of one cgroup version's memory controller.
struct CgroupFiles {
    const char* limit;
    const char* usage;
    const char* inactive_file;  // the key of the file cache not used lately, in memory.stat
};
const CgroupFiles CGROUP_V2 = {"memory.max", "memory.current", "inactive_file"};
const CgroupFiles CGROUP_V1 = {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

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
        std::string path = second + 1;
        const bool v1 = !controllers.empty();
        if (v1 && ("," + controllers + ",").find(",memory,") == std::string::npos) continue;
        const std::string base = v1 ? "/sys/fs/cgroup/memory" : "/sys/fs/cgroup";
        for (;;) {
            const long long r = Q_cgroup_room((base + path).c_str(), v1);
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

// The stack that a new thread gets and its guard page below it.
struct StackSize {
    size_t stack = 8u << 20, guard = 4096;
};
StackSize new_thread_stack()
{
    StackSize size;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size.stack);
        pthread_attr_getguardsize(&attr, &size.guard);
        pthread_attr_destroy(&attr);
    }
    return size;
}

// The size of a new thread's stack with its guard page.
long long thread_stack_bytes()
{
    const StackSize size = new_thread_stack();
    return (long long)(size.stack + size.guard);
}

// The heap arena that the allocator reserves for a thread of its own (in
// address space; it commits pages as they are used): twice the largest
// mmap threshold, 64 MB on a 64-bit system.
const long long THREAD_ARENA_BYTES = 2LL * 4 * 1024 * 1024 * (long long)sizeof(long);

// The allocator arenas that the process has made for threads of its own
// (the heaps besides the main one that malloc_info lists): the threads of a
// later run take those again before the allocator makes new ones, and their
// address space is in use already.
int thread_arenas()
{
    static char s_info[1 << 16];
    FILE* f = fmemopen(s_info, sizeof s_info - 1, "w");
    if (f == nullptr) return 0;
    const bool listed = malloc_info(0, f) == 0;
    const long written = ftell(f);
    fclose(f);
    if (!listed || written <= 0) return 0;
    s_info[std::min((size_t)written, sizeof s_info - 1)] = '\0';
    int heaps = 0;
    for (const char* p = strstr(s_info, "<heap nr="); p != nullptr; p = strstr(p + 1, "<heap nr=")) heaps++;
    return std::max(0, heaps - 1);
}

// One mapping of /proc/self/maps: its bounds, its protection ("rw-p") and
// whether it is anonymous (no file; a kernel's "[stack:<tid>]" name of a
// thread's stack counts as none).
struct Mapping {
    unsigned long long start, end;
    char protection[5];
    bool anonymous;
};

std::vector<Mapping> mappings()
{
    std::vector<Mapping> list;
    FILE* f = fopen("/proc/self/maps", "r");
    if (f == nullptr) return list;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        Mapping m;
        unsigned long long inode = 0;
        int name = 0;
        if (sscanf(line, "%llx-%llx %4s %*s %*s %llu %n", &m.start, &m.end, m.protection, &inode, &name) < 4)
            continue;
        const char* path = line + name;
        m.anonymous = inode == 0 && (path[0] == '\n' || path[0] == '\0' || strncmp(path, "[stack:", 7) == 0);
        list.push_back(m);
    }
    fclose(f);
    return list;
}

// The threads of the process besides the calling one.
int other_threads() { return (int)std::max(proc_number("/proc/self/status", "Threads") - 1, 0LL); }

// Each limit, its room and what one more worker thread takes of it: the
// memory the system and the cgroups can give holds the pages a thread
// touches (counted in the run's estimate); the data limit also counts the
// thread's whole stack, and the address-space limit its stack and, for each
// thread beyond the arenas made already, its allocator's arena.
struct Limit {
    const char* name;
    long long room;
    long long per_thread;
    long long per_new_arena;
    const char* threads_take;
};

std::vector<Limit> limits()
{
    const long long stack = thread_stack_bytes();
    return {
        {"MemAvailable", proc_kb("/proc/meminfo", "MemAvailable"), 0, 0, ""},
        {"cgroup", cgroup_memory_room(), 0, 0, ""},
        {"RLIMIT_AS", rlimit_room(RLIMIT_AS, "VmSize"), stack, THREAD_ARENA_BYTES, "stacks and allocator arenas"},
        {"RLIMIT_DATA", rlimit_room(RLIMIT_DATA, "VmData"), stack, 0, "stacks"},
    };
}

double megabytes(long long bytes) { return (double)bytes / (1 << 20); }

}  // namespace

long long Q_cgroup_room(const char* s_folder, bool v1)
{
    const CgroupFiles& files = v1 ? CGROUP_V1 : CGROUP_V2;
    const std::string folder = s_folder;
    const long long limit = file_number(folder + "/" + files.limit);
    long long usage = file_number(folder + "/" + files.usage);
    // v1 reports "no limit" as a number near the largest 64-bit value.
    if (limit < 0 || usage < 0 || limit >= (1LL << 60)) return -1;
    usage -= std::min(usage, stat_value(folder + "/memory.stat", files.inactive_file));
    return limit > usage ? limit - usage : 0;
}

long long Q_available_memory(const char** bound)
{
    long long smallest = -1;
    for (const Limit& l : limits())
        if (l.room >= 0 && (smallest < 0 || l.room < smallest)) {
            smallest = l.room;
            if (bound) *bound = l.name;
        }
    return smallest;
}

int Q_memory_cached_stacks()
{
    // A thread's stack is a guard without access followed by the stack,
    // read and write, as two mappings.
    const StackSize size = new_thread_stack();
    const std::vector<Mapping> list = mappings();
    int stacks = 0;
    for (size_t i = 0; i + 1 < list.size(); i++) {
        const Mapping& low = list[i];
        const Mapping& high = list[i + 1];
        if (low.anonymous && high.anonymous && strcmp(low.protection, "---p") == 0 &&
            strcmp(high.protection, "rw-p") == 0 && low.end == high.start && low.end - low.start == size.guard &&
            high.end - high.start == size.stack)
            stacks++;
    }
    return std::max(stacks - other_threads(), 0);
}

void Q_memory_blocks_apart() { mallopt(M_MMAP_THRESHOLD, (int)Q_MEMORY_APART_BYTES); }

void Q_memory_give_back() { malloc_trim(0); }

bool Q_memory_fits(long long data, int threads, Q_memory_need* need)
{
    const int arenas = thread_arenas();
    const int stacks = Q_memory_cached_stacks();
    for (const Limit& l : limits()) {
        const long long asked = data + (long long)std::max(threads - stacks, 0) * l.per_thread +
                                (long long)std::max(threads - arenas, 0) * l.per_new_arena;
        if (l.room >= 0 && asked > l.room) {
            *need = {asked, l.room, l.name, l.threads_take};
            return false;
        }
    }
    return true;
}

std::string Q_memory_refusal(const char* s_run, long long estimate, int threads, const char* s_advice)
{
    const long long needed = estimate + estimate * Q_MEMORY_MARGIN_PERCENT / 100;
    Q_memory_need need;
    if (Q_memory_fits(needed, threads, &need)) return "";
    char s_needed[16], s_threads[16], s_available[16], s_thread_part[256] = "";
    Q_format_bytes(s_needed, needed);
    Q_format_bytes(s_threads, need.asked - needed);
    Q_format_bytes(s_available, need.room);
    if (need.asked > needed)
        snprintf(s_thread_part, sizeof s_thread_part, " and %s for the %s of its %d worker thread(s)", s_threads,
                 need.threads_take, threads);
    char s_amounts[512];
    snprintf(s_amounts, sizeof s_amounts, " needs about %s of memory (a margin of %d %% included)%s, but %s are available (%s): ",
             s_needed, (int)Q_MEMORY_MARGIN_PERCENT, s_thread_part, s_available, need.bound);
    return std::string(s_run) + s_amounts + s_advice;
}

int Q_format_bytes(char* out, long long bytes)
{
    static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    const int last_unit = (int)(sizeof UNITS / sizeof UNITS[0]) - 1;
    double value = (double)bytes;
    int unit = 0;
    while (value >= 1024 && unit < last_unit) {
        value *= 1.0 / 1024;
        unit++;
    }
    if (value == (double)(long long)value) return snprintf(out, 16, "%d %s", (int)value, UNITS[unit]);
    return snprintf(out, 16, "%.1f %s", value, UNITS[unit]);
}

std::string Q_memory_limits()
{
    static const struct {
        int resource;
        const char* name;
        const char* status_key;
        const char* what;
    } RESOURCES[] = {{RLIMIT_AS, "RLIMIT_AS", "VmSize", "address space"}, {RLIMIT_DATA, "RLIMIT_DATA", "VmData", "data"}};
    std::string text;
    for (const auto& r : RESOURCES) {
        struct rlimit limit;
        if (getrlimit(r.resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
        char part[160];
        snprintf(part, sizeof part, "%s%s limited to %.1f MB by %s (%.1f MB in use)", text.empty() ? "" : "; ",
                 r.what, megabytes((long long)limit.rlim_cur), r.name,
                 megabytes(std::max(0LL, proc_kb("/proc/self/status", r.status_key))));
        text += part;
    }
    return text.empty() ? "no address-space or data limit is set" : text;
}

namespace {

// Given back to the allocator when an allocation fails, so that the message
// (its text, the limits read from /proc) can still be made: small enough to
// come from the heap, and so to go back to it.
const size_t RESERVE_BYTES = 64 * 1024;
void* s_reserve = nullptr;
// Set by the first failure: a failure while its message is made ends the
// program with a text that needs no memory.
std::atomic<bool> s_failing{false};

void failed_new() { Q_out_of_memory("to go on (an allocation failed)"); }

}  // namespace

void Q_memory_guard()
{
    if (s_reserve == nullptr) s_reserve = malloc(RESERVE_BYTES);
    std::set_new_handler(failed_new);
}

void Q_out_of_memory(const char* p_what, ...)
{
    if (s_failing.exchange(true)) Q_error("Not enough memory to go on");
    free(s_reserve);
    s_reserve = nullptr;
    static char s_what[1024];
    va_list args;
    va_start(args, p_what);
    vsnprintf(s_what, sizeof s_what, p_what, args);
    va_end(args);
    Q_error("Not enough memory %s; %s", s_what, Q_memory_limits().c_str());
}

void Q_uncaught_exception()
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        Q_out_of_memory("to go on (an allocation failed)");
    } catch (const std::exception& e) {
        Q_error("The program stopped on an unexpected error: %s", e.what());
    } catch (...) {
        Q_error("The program stopped on an unexpected error");
    }
}
