// Worker threads that start all together or not at all.
#include "Q_outputs.h"
#include "Q_outset.h"
#include "Q_status.h"
#include "Q_threads.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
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

// What the workers compute with: a static object whose destructor takes its
// time, as one that frees a large table would, and marks it gone.
struct SharedTable {
    std::atomic<bool> alive{true};
    ~SharedTable()
    {
        alive = false;
        usleep(200000);
    }
};
SharedTable shared_table;

// A fatal error in one worker (injected as the second begins its work,
// Q_hooks.h) while the others compute ends the process with status 1 and
// the error's `w` and `c` lines, the outputs and staging folders that it
// had not finished removed. No static destructor runs under the workers
// that compute: one that did would free what they use, and they would end
// the process by a crash (here they raise SIGSEGV once the table is gone).
TEST(Threads, AFatalErrorInAWorkerEndsTheProcessWithItsStatusWhileOthersCompute)
{
    kzm_test::TempDir dir;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_set_fatal_status_lines(true);
            setenv("KZM_TEST_ERROR_AT", "worker:2", 1);
            FILE* f = Q_openw_or_die("%s", dir.file("report.txt").c_str());
            fputs("half of a report", f);
            fflush(f);
            Q_output_set* set = Q_set_begin(dir.path().c_str());
            kzm_test::write_file(Q_set_stage(set, "table.txt"), "a new table");
            Q_threads group;
            Q_threads_start(&group, 4, [](int) {
                for (;;)
                    if (!shared_table.alive) raise(SIGSEGV);
            });
            Q_threads_join(&group);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "^wA fault was injected at worker\nc\n$");
    EXPECT_EQ(kzm_test::list_folder(dir.path()), std::vector<std::string>());
}

}  // namespace
