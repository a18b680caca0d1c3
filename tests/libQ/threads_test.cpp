// Worker threads that start all together or not at all.
#include "Q_status.h"
#include "Q_threads.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(Threads, EachRunsItsWorkOnce)
{
    for (const int count : {0, 1, 7}) {
        std::vector<std::atomic<int>> runs(8);
        Q_threads group;
        Q_threads_start(&group, count, [&](int i) { runs[(size_t)i]++; });
        Q_threads_join(&group);
        for (int i = 0; i < 8; i++) EXPECT_EQ(runs[(size_t)i].load(), i < count ? 1 : 0) << count << " " << i;
        EXPECT_TRUE(group.threads.empty());
    }
}

// Limits the address space to what is in use (VmSize) and `room` bytes more.
void limit_address_space(rlim_t room)
{
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        long long kb = 0;
        if (key == "VmSize:" && status >> kb) {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = (rlim_t)kb * 1024 + room;
            setrlimit(RLIMIT_AS, &limit);
        }
    }
}

// Under an address-space limit that leaves room for a few stacks only, a
// start of many threads ends the command with the `w` line of what failed
// and the limit, and the `c` line, status 1; no thread has run its work
// (which would end the process with status 7).
TEST(Threads, AThreadThatCannotBeMadeEndsTheCommandBeforeAnyWork)
{
    if (kzm_test::address_sanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory is beyond any such limit";
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_set_fatal_status_lines(true);
            limit_address_space(24 << 20);
            Q_threads group;
            Q_threads_start(&group, 64, [](int) { _exit(7); });
            _exit(0);
        },
        ::testing::ExitedWithCode(1),
        "^wWorker thread [0-9]+ of 64 could not be started \\([^)]+\\); address space limited to [0-9.]+ MB by "
        "RLIMIT_AS \\([0-9.]+ MB in use\\)\nc\n$");
}

}  // namespace
