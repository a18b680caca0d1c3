// The memory a process can still have, and what a run with worker threads
// asks of each limit.
#include "Q_memory.h"
#include "Q_status.h"
#include "Q_threads.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using kzm_test::TempDir;

namespace {

// A cgroup's room: its limit less its usage, the file cache not used lately
// (which the kernel reclaims before it refuses memory) counted as room.
TEST(MemoryRoom, CgroupRoomCountsInactiveFileCacheAsRoom)
{
    struct Case {
        const char* what;
        bool v1;
        const char* limit;
        const char* usage;
        const char* stat;  // nullptr: no memory.stat
        long long room;
    } cases[] = {
        {"v2 with cache", false, "1000000\n", "800000\n", "anon 400000\nactive_file 100000\ninactive_file 300000\n",
         500000},
        {"v2 without memory.stat", false, "1000000\n", "800000\n", nullptr, 200000},
        {"v2 cache beyond the usage", false, "1000000\n", "800000\n", "inactive_file 900000\n", 1000000},
        {"v2 over its limit", false, "1000\n", "1500\n", "inactive_file 100\n", 0},
        {"v2 without a limit", false, "max\n", "800000\n", "inactive_file 300000\n", -1},
        // v1's memory.stat holds the cgroup's own counts and the
        // hierarchy's (total_): the hierarchy's, as the usage is.
        {"v1 with cache", true, "1000\n", "900\n", "inactive_file 1\ntotal_inactive_file 400\n", 500},
        {"v1 without a limit", true, "9223372036854771712\n", "900\n", "total_inactive_file 400\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        kzm_test::write_file(d.file(c.v1 ? "memory.limit_in_bytes" : "memory.max"), c.limit);
        kzm_test::write_file(d.file(c.v1 ? "memory.usage_in_bytes" : "memory.current"), c.usage);
        if (c.stat) kzm_test::write_file(d.file("memory.stat"), c.stat);
        EXPECT_EQ(Q_cgroup_room(d.path().c_str(), c.v1), c.room);
    }
}

// The address space or data in use (VmSize, VmData of /proc/self/status).
long long in_use(const char* key)
{
    std::ifstream status("/proc/self/status");
    for (std::string word; status >> word;) {
        long long kb = 0;
        if (word == key && status >> kb) return kb * 1024;
    }
    return -1;
}

void limit(int resource, const char* key, long long room)
{
    struct rlimit l;
    l.rlim_cur = l.rlim_max = (rlim_t)(in_use(key) + room);
    setrlimit(resource, &l);
}

// Under a limit of the address space the threads' stacks and their
// allocator arenas count, under one of the data their stacks: a run that
// fits alone does not fit with the threads.
TEST(MemoryRoom, WorkerThreadsCountAgainstTheAddressSpaceAndDataLimits)
{
    if (kzm_test::address_sanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory is beyond any such limit";
    const long long MB = 1 << 20;
    EXPECT_EXIT(
        {
            limit(RLIMIT_AS, "VmSize:", 100 * MB);
            Q_memory_need need;
            const bool alone = Q_memory_fits(10 * MB, 0, &need);
            const bool with_two = Q_memory_fits(10 * MB, 2, &need);
            fprintf(stderr, "%d %d %s %lld %lld\n", alone, with_two, need.bound,
                    (need.asked - 10 * MB) / 2 / MB, need.room / MB);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^1 0 RLIMIT_AS (7[2-9]|[89][0-9]) (99|100)\n$");
    EXPECT_EXIT(
        {
            limit(RLIMIT_DATA, "VmData:", 20 * MB);
            Q_memory_need need;
            const bool one = Q_memory_fits(MB, 1, &need);
            const bool three = Q_memory_fits(MB, 3, &need);
            fprintf(stderr, "%d %d %s\n", one, three, need.bound);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^1 0 RLIMIT_DATA\n$");
    // The stacks of ended threads that the C library keeps are taken again
    // by new threads: in use already, they count no more.
    EXPECT_EXIT(
        {
            Q_threads group;
            Q_threads_start(&group, 3, [](int) {});
            Q_threads_join(&group);
            const int cached = Q_memory_cached_stacks();
            limit(RLIMIT_DATA, "VmData:", 4 * MB);
            Q_memory_need need;
            const bool reused = Q_memory_fits(MB, cached, &need);
            const bool more = Q_memory_fits(MB, cached + 1, &need);
            fprintf(stderr, "%d %d %d\n", cached > 0, reused, more);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^1 1 0\n$");
}

// Between two steps in one process: once large blocks are mapped apart,
// the maps that worker threads read and free go back to the system (the
// data in use returns to where it was, but for the threads' stacks),
// although a larger block freed before would have raised the allocator's
// threshold above them and kept them in the threads' heaps.
TEST(MemoryGiveBack, BlocksThatThreadsFreeGoBackBetweenSteps)
{
    if (kzm_test::address_sanitizer()) GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
    EXPECT_EXIT(
        {
            Q_memory_blocks_apart();
            free(malloc(16 << 20));
            const long long before = in_use("VmData:");
            Q_threads group;
            Q_threads_start(&group, 4, [](int) {
                std::vector<void*> maps;
                for (int m = 0; m < 8; m++) {
                    maps.push_back(malloc(4 << 20));
                    memset(maps.back(), 1, 4 << 20);
                }
                for (void* map : maps) free(map);
            });
            Q_threads_join(&group);
            Q_memory_give_back();
            const long long stacks = 4LL * 8 << 20;
            fprintf(stderr, "%d\n", in_use("VmData:") - before <= stacks + (4 << 20));
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^1\n$");
}

// An allocation that fails, in the calling thread or in a worker, and an
// exception that a worker's work lets out end the program with status 1 and
// a `w` line that says why (memory named, with the limits) and a `c` line,
// never by std::terminate's abort.
TEST(MemoryGuard, FailuresEndWithAMessageNeverAnAbort)
{
    const struct {
        const char* what;
        std::function<void()> fail;
        const char* message;  // the `w` line's start, a regular expression
    } cases[] = {
        {"a failed new",
         [] {
             void* volatile p = ::operator new(SIZE_MAX / 2);
             (void)p;
         },
         "wNot enough memory to go on \\(an allocation failed\\); "},
        {"bad_alloc in a worker thread",
         [] {
             Q_threads group;
             Q_threads_start(&group, 2, [](int i) {
                 if (i == 1) throw std::bad_alloc();
             });
             Q_threads_join(&group);
         },
         "wNot enough memory to go on \\(an allocation failed\\); "},
        {"another exception in a worker thread",
         [] {
             Q_threads group;
             Q_threads_start(&group, 1, [](int) { throw std::runtime_error("no such thing"); });
             Q_threads_join(&group);
         },
         "wThe program stopped on an unexpected error: no such thing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The sanitizer's allocator reports a size it cannot serve itself.
        if (kzm_test::address_sanitizer() && c.what == cases[0].what) continue;
        EXPECT_EXIT(
            {
                dup2(2, 1);
                Q_set_fatal_status_lines(true);
                Q_memory_guard();
                c.fail();
                _exit(0);
            },
            ::testing::ExitedWithCode(1), std::string("^") + c.message + ".*\nc\n$");
    }
}

}  // namespace
