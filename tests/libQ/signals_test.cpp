// Ending signals: the cleanup of temporaries and the programs waited for.
#include "Q_launch.h"
#include "Q_outset.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kzm_test::TempDir;
using kzm_test::file_exists;
using kzm_test::read_file;
using kzm_test::write_file;

// A process ended by SIGINT or SIGTERM in the middle of its writes removes
// their temporaries and the staging folder of its output set, prints the stop
// lines of a command when it speaks for one, and still ends by that signal;
// the files keep their earlier content.
TEST(Signals, AnEndingSignalRemovesTheTemporaries)
{
    const struct {
        int signal_number;
        bool stop_lines;
        const char* out;
    } cases[] = {
        {SIGINT, true, "wThe command was stopped by SIGINT\nc\n"},
        {SIGTERM, true, "wThe command was stopped by SIGTERM\nc\n"},
        {SIGTERM, false, ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.signal_number);
        TempDir dir;
        write_file(dir.file("report.txt"), "earlier");
        write_file(dir.file("table.txt"), "earlier table");
        const std::string out = dir.file("out.log");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = kzm_test::fork_printing_to(out);
        if (child == 0) {
            Q_set_stop_lines(t.stop_lines);
            kzm_test::begin_half_written_outputs(dir.file("report.txt"), dir.file("map.nii.gz"));
            Q_output_set* set = Q_set_begin(dir.path().c_str());
            write_file(Q_set_stage(set, "table.txt"), "a new table");
            write_file(Q_set_stage(set, "fwe/more.txt"), "more");
            (void)!write(ready[1], "r", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        EXPECT_EQ(kzm_test::list_folder(dir.path()).size(), 6u) << "two temporaries and a staging folder";
        kill(child, t.signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), t.signal_number);
        EXPECT_EQ(kzm_test::list_folder(dir.path()), (std::vector<std::string>{"out.log", "report.txt", "table.txt"}));
        EXPECT_EQ(read_file(dir.file("report.txt")), "earlier");
        EXPECT_EQ(read_file(dir.file("table.txt")), "earlier table");
        EXPECT_EQ(read_file(out), t.out);
    }
}

namespace {

// Waits for a child process to end, within a deadline far beyond any load:
// false (and the child killed) when it has not ended by then, as a stop
// that hangs.
bool ends_within(pid_t child, int* status, int seconds = 120)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(child, status, WNOHANG) == child) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    waitpid(child, status, 0);
    return false;
}

// The program that a process started and waits for, once it runs (0 when
// none comes within a deadline far beyond any load).
pid_t program_of(pid_t caller)
{
    const std::string children = "/proc/" + std::to_string(caller) + "/task/" + std::to_string(caller) + "/children";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const pid_t program = static_cast<pid_t>(atoi(read_file(children).c_str()))) return program;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// Whether the thread of this process is asleep (in a wait).
bool asleep(pid_t thread)
{
    const std::string stat = read_file("/proc/self/task/" + std::to_string(thread) + "/stat");
    const size_t end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < stat.size() && stat[end_of_name + 2] == 'S';
}

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

// A process that SIGTERM ends while it waits for a program passes the signal
// on and waits for the program to end before it ends itself: the program
// does not outlive it, and the stop lines come once, from the process that
// speaks for the command.
TEST(Signals, AnEndingSignalReachesTheProgramWaitedFor)
{
    TempDir dir;
    const std::string out = dir.file("out.log");
    const pid_t child = kzm_test::fork_printing_to(out);
    if (child == 0) {
        Q_set_stop_lines(true);
        Q_execute_l(1, "sleep", "600", static_cast<const char*>(nullptr));
        _exit(0);
    }
    // The signal may come as soon as the program is forked: its start and
    // its claim are one change, which the end waits for.
    const pid_t program = program_of(child);
    ASSERT_NE(program, 0);
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_TRUE(ends_within(child, &status)) << "the stop waits for the program to end by itself";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(kill(program, 0), -1) << "the program ended and was waited for";
    EXPECT_EQ(read_file(out), "wThe command was stopped by SIGTERM\nc\n");
}

// A program that speaks for a command holds SIGINT and SIGTERM from its
// start until its stop lines are on: a signal that comes meanwhile ends it
// then, with the lines, by that signal. Without the hold the signal ends
// it at once, without a word.
TEST(Signals, ASignalWhileTheProgramStartsWaitsForTheStopLines)
{
    const struct {
        int signal_number;
        bool held;
        const char* out;
    } cases[] = {
        {SIGTERM, true, "started\nwThe command was stopped by SIGTERM\nc\n"},
        {SIGINT, true, "started\nwThe command was stopped by SIGINT\nc\n"},
        {SIGTERM, false, ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.signal_number) + (t.held ? " held" : ""));
        TempDir dir;
        const std::string out = dir.file("out.log");
        const pid_t child = kzm_test::fork_printing_to(out);
        if (child == 0) {
            // As the object of a program's main file does before main.
            if (t.held) Q_ending_signals_held_from_start held;
            kill(getpid(), t.signal_number);
            (void)!write(1, "started\n", 8);
            Q_set_stop_lines(true);
            for (;;) pause();
        }
        int status = 0;
        ASSERT_TRUE(ends_within(child, &status));
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), t.signal_number);
        EXPECT_EQ(read_file(out), t.out);
    }
}

// The stop lines are the last lines, each whole: what the command printed
// before the signal goes out first (what stdio still held), a line that it
// had begun is ended, and a status line that it would print after the
// signal does not come.
TEST(Signals, TheStopLinesComeLastOnLinesOfTheirOwn)
{
    TempDir dir;
    const std::string out = dir.file("out.log");
    const pid_t child = kzm_test::fork_printing_to(out);
    if (child == 0) {
        Q_set_stop_lines(true);
        printf("aA step\n%%50%% ");
        kill(getpid(), SIGTERM);
        kzm1_print('d');
        _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(ends_within(child, &status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(read_file(out), "aA step\n%50% \nwThe command was stopped by SIGTERM\nc\n");
}

// The end by a signal meets no change of the temporaries half made: it
// waits for the thread that is in the middle of one (the temporary it then
// makes is removed too). Meanwhile a thread that would begin another change
// waits for the end and makes nothing, and a fatal error in another thread
// (a write that the stop cut short) prints nothing: the process ends with
// the stop lines, by the signal.
TEST(Signals, AStopWaitsForAChangeUnderWayAndOutrunsEveryLaterChangeAndFatalError)
{
    TempDir dir;
    const std::string out = dir.file("out.log"), made = dir.file("made.tmp"), later = dir.file("later.tmp"),
                      waited = dir.file("waited");
    int in_change[2];
    ASSERT_EQ(pipe(in_change), 0);
    const pid_t child = kzm_test::fork_printing_to(out);
    if (child == 0) {
        Q_set_fatal_status_lines(true);
        Q_set_stop_lines(true);
        std::atomic<bool> end_taken{false};
        std::atomic<pid_t> failer{0}, beginner{0};
        // The threads hold the ending signals, as the library's workers do.
        sigset_t before;
        Q_block_ending_signals(&before);
        std::thread making([&] {
            const Q_temporary_change change;
            (void)!write(in_change[1], "c", 1);
            // The end holds standard output from the moment it is taken, and
            // then waits for this change.
            while (ftrylockfile(stdout) == 0) {
                funlockfile(stdout);
                sched_yield();
            }
            end_taken = true;
            // The two other threads are asleep: in their wait for the end.
            while (failer.load() == 0 || beginner.load() == 0 || !asleep(failer) || !asleep(beginner))
                sched_yield();
            write_file(waited, "the end waited for the change under way");
            Q_temporary half;
            if (Q_temporary_make(made, Q_TEMPORARY_FILE, O_WRONLY | O_CLOEXEC, 0644, &half) == 0)
                (void)!write(half.fd, "half", 4);
        });
        std::thread failing([&] {
            while (!end_taken) sched_yield();
            failer = this_thread_id();
            Q_error("File '%s' not writable", made.c_str());
        });
        std::thread beginning([&] {
            while (!end_taken) sched_yield();
            beginner = this_thread_id();
            Q_temporary never;
            Q_temporary_make(later, Q_TEMPORARY_FILE, O_WRONLY | O_CLOEXEC, 0644, &never);
        });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        for (;;) pause();
    }
    char byte;
    ASSERT_EQ(read(in_change[0], &byte, 1), 1);
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_TRUE(ends_within(child, &status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(read_file(out), "wThe command was stopped by SIGTERM\nc\n");
    EXPECT_EQ(kzm_test::list_folder(dir.path()), (std::vector<std::string>{"out.log", "waited"}));
}

// The end never waits for a thread that the signal interrupted: the signal
// lands while the main thread holds a lock (as a thread inside malloc holds
// the allocator's) that a worker in the middle of a change of the
// temporaries needs before it can finish it. The main thread goes on and
// lets the lock go, the worker finishes its change, and the process ends
// by the signal with the stop lines, without the temporary the worker made.
TEST(Signals, AStopThatLandsWhileTheMainThreadHoldsALockThatAChangeNeedsEnds)
{
    TempDir dir;
    const std::string out = dir.file("out.log"), made = dir.file("made.tmp");
    int in_change[2], go[2];
    ASSERT_EQ(pipe(in_change), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = kzm_test::fork_printing_to(out);
    if (child == 0) {
        Q_set_stop_lines(true);
        std::mutex allocator;
        allocator.lock();
        sigset_t before;
        Q_block_ending_signals(&before);
        std::thread worker([&] {
            const Q_temporary_change change;
            (void)!write(in_change[1], "c", 1);
            std::lock_guard<std::mutex> lock(allocator);
            Q_temporary file;
            if (Q_temporary_make(made, Q_TEMPORARY_FILE, O_WRONLY | O_CLOEXEC, 0644, &file) == 0) close(file.fd);
        });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        // The signal comes while this thread waits here with the lock held:
        // a handler that waited for the worker would never return.
        char byte;
        while (read(go[0], &byte, 1) != 1) {
        }
        allocator.unlock();
        worker.join();
        for (;;) pause();
    }
    char byte;
    ASSERT_EQ(read(in_change[0], &byte, 1), 1);
    kill(child, SIGTERM);
    (void)!write(go[1], "g", 1);
    int status = 0;
    ASSERT_TRUE(ends_within(child, &status)) << "the stop hangs";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(read_file(out), "wThe command was stopped by SIGTERM\nc\n");
    EXPECT_EQ(kzm_test::list_folder(dir.path()), std::vector<std::string>{"out.log"});
}

// A writer of the library stopped at moments of its work with one malloc
// arena, and no per-thread cache, so that every allocation takes the one
// allocator lock (a thread that the signal meets inside malloc holds the
// lock that every other thread needs): each run ends by the signal, with
// the stop lines, within a deadline far beyond any load, and leaves no
// temporary.
TEST(Signals, AStopOfABusyWriterWithOneMallocArenaNeverHangs)
{
    const int MOMENTS_MS[] = {0, 1, 2, 5, 10, 20, 40};
    const int RUNS_EACH = 3;
    for (const int moment : MOMENTS_MS)
        for (int run = 0; run < RUNS_EACH; run++) {
            SCOPED_TRACE("stopped after " + std::to_string(moment) + " ms");
            TempDir dir;
            kzm_test::Started writer({kzm_test::test_helper("busy_writer"), dir.path(), "16"}, "", "",
                                     {"MALLOC_ARENA_MAX=1",
                                      "GLIBC_TUNABLES=glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0"});
            ASSERT_TRUE(writer.wait_for_output("started\n", 120)) << writer.out_so_far();
            std::this_thread::sleep_for(std::chrono::milliseconds(moment));
            ASSERT_EQ(kill(writer.pid(), SIGTERM), 0);
            ASSERT_TRUE(writer.ends_within(120)) << "the stop hangs";
            const kzm_test::RunResult r = writer.wait();
            EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
            EXPECT_EQ(r.out, "started\nwThe command was stopped by SIGTERM\nc\n");
            for (const std::string& entry : kzm_test::list_folder(dir.path()))
                EXPECT_EQ(entry.find(".tmp"), std::string::npos) << entry;
        }
}
