// Ending signals: the cleanup of temporaries and the programs waited for.
#include "Q_files.h"
#include "Q_outset.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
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

// A process that SIGTERM ends while it waits for a program passes the signal
// on and waits for the program to end before it ends itself: the program
// does not outlive it, and the stop lines come once, from the process that
// speaks for the command.
TEST(Signals, AnEndingSignalReachesTheProgramWaitedFor)
{
    TempDir dir;
    const std::string out = dir.file("out.log");
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        Q_set_stop_lines(true);
        Q_execute_l(1, "sleep", "60", static_cast<const char*>(nullptr));
        _exit(0);
    }
    // The program waited for: the child's child, once it runs.
    pid_t program = 0;
    const std::string children = "/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children";
    for (int i = 0; i < 500 && program == 0; i++) {
        program = static_cast<pid_t>(atoi(read_file(children).c_str()));
        if (program == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(program, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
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
        fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            // As the object of a program's main file does before main.
            if (t.held) Q_ending_signals_held_from_start held;
            kill(getpid(), t.signal_number);
            (void)!write(1, "started\n", 8);
            Q_set_stop_lines(true);
            (void)!write(1, "after\n", 6);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), t.signal_number);
        EXPECT_EQ(read_file(out), t.out);
    }
}

// A handler that ends the process meets no change of the temporaries half
// made: it waits for the thread that has claimed a temporary and not yet
// made it, then removes it. Meanwhile a thread that would begin another
// change waits for the end and makes nothing, and a fatal error in another
// thread (a write that the stop cut short) prints nothing: the process ends
// with the stop lines, by the signal.
TEST(Signals, AStopWaitsForAChangeUnderWayAndOutrunsEveryLaterChangeAndFatalError)
{
    TempDir dir;
    const std::string out = dir.file("out.log"), made = dir.file("made.tmp"), later = dir.file("later.tmp");
    int in_change[2], go[2], fail[2], begin[2];
    ASSERT_EQ(pipe(in_change), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(fail), 0);
    ASSERT_EQ(pipe(begin), 0);
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        Q_set_fatal_status_lines(true);
        Q_set_stop_lines(true);
        const auto wait_for = [](int pipe_end) {
            char byte;
            return read(pipe_end, &byte, 1) == 1;
        };
        std::thread making([&] {
            const Q_temporary_change change;
            Q_signal_claim_temporary(made, false);
            (void)!write(in_change[1], "c", 1);
            if (wait_for(go[0])) write_file(made, "half");
        });
        std::thread failing([&] {
            if (wait_for(fail[0])) Q_error("File '%s' not writable", made.c_str());
        });
        std::thread beginning([&] {
            if (!wait_for(begin[0])) return;
            const Q_temporary_change change;
            Q_signal_claim_temporary(later, false);
            write_file(later, "never");
        });
        for (;;) pause();
    }
    char byte;
    ASSERT_EQ(read(in_change[0], &byte, 1), 1);
    kill(child, SIGTERM);
    usleep(200000);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the handler waits for the change under way";
    (void)!write(fail[1], "f", 1);
    (void)!write(begin[1], "b", 1);
    usleep(200000);
    (void)!write(go[1], "g", 1);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(read_file(out), "wThe command was stopped by SIGTERM\nc\n");
    EXPECT_EQ(kzm_test::list_folder(dir.path()), std::vector<std::string>{"out.log"});
}
