#include "Q_launch.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kzm_test::CaptureStdout;
using kzm_test::ScopedEnv;
using kzm_test::recorded_args;
using kzm_test::wait_for_file;
using kzm_test::TempDir;
using kzm_test::file_exists;
using kzm_test::read_file;
using kzm_test::write_file;
using kzm_test::working_folder;

class Launcher : public ::testing::Test {
protected:
    TempDir dir;
    const std::string recorder = kzm_test::test_helper("argv_recorder");
    const std::string record = dir.file("record");
    ScopedEnv record_env{"KZM_RECORD", record};
};

TEST_F(Launcher, WordsArriveLiterallyAndRunNothing)
{
    const std::string touched = dir.file("X");
    const std::string inject = "$(touch " + touched + ")";
    const std::vector<std::string> words = {
        recorder, inject, "a b", "it's \"quoted\"", "; touch " + touched, "`touch " + touched + "`", "$HOME", "", "-x"};
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    EXPECT_EQ(Q_execute(1, argv.data()), 0);
    EXPECT_EQ(recorded_args(record), words);
    EXPECT_FALSE(file_exists(touched));
}

TEST_F(Launcher, ForegroundReturnsTheExitStatusAfterTheProgramEnded)
{
    for (int status : {0, 3, 255}) {
        ScopedEnv exit_env("KZM_EXIT", std::to_string(status));
        ScopedEnv delay_env("KZM_DELAY_MS", "200");
        unlink(record.c_str());
        EXPECT_EQ(Q_execute_l(1, recorder.c_str(), "one", static_cast<const char*>(nullptr)), status);
        EXPECT_TRUE(file_exists(record));  // it had ended
        EXPECT_EQ(recorded_args(record), (std::vector<std::string>{recorder, "one"}));
    }
    const char* missing[] = {"/no/such/program", nullptr};
    EXPECT_EQ(Q_execute(1, missing), -1);
    EXPECT_EQ(Q_execute(0, missing), -1);
    const char* on_path[] = {"kzm-no-such-program-on-path", nullptr};
    EXPECT_EQ(Q_execute(1, on_path), -1);
}

TEST_F(Launcher, StandardOutputIsFlushedBeforeTheStart)
{
    ScopedEnv say("KZM_SAY", "child\n");
    CaptureStdout cap;
    printf("parent ");
    Q_execute_l(1, recorder.c_str(), static_cast<const char*>(nullptr));
    printf("after\n");
    EXPECT_EQ(cap.stop(), "parent child\nafter\n");
}

TEST_F(Launcher, BackgroundReturnsAtOnceAndDetaches)
{
    // The program waits until the test lets it go on: the launcher returned
    // without waiting for it.
    const std::string go = dir.file("go");
    ScopedEnv wait_env("KZM_WAIT_FOR", go);
    EXPECT_EQ(Q_execute_l(0, recorder.c_str(), "bg", static_cast<const char*>(nullptr)), 0);
    EXPECT_FALSE(file_exists(record));
    write_file(go, "");
    ASSERT_TRUE(wait_for_file(record, 120));
    EXPECT_EQ(read_file(record), "argc=2\n" + recorder + "\nbg\nstdin=null\nstdout=null\n");
}

TEST_F(Launcher, BackgroundProgramSurvivesAClosedPipe)
{
    // A starter whose standard output is a pipe starts the program in the
    // background and ends; the pipe is closed; then the program writes a lot to
    // its standard output. It must not be killed by that.
    ScopedEnv delay_env("KZM_DELAY_MS", "300");
    ScopedEnv say("KZM_SAY", std::string(1000, 'y'));
    ScopedEnv times("KZM_SAY_TIMES", "200");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    const pid_t starter = fork();
    if (starter == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        const int rc = Q_execute_l(0, recorder.c_str(), static_cast<const char*>(nullptr));
        _exit(rc == 0 ? 0 : 1);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fds[0]);
    ASSERT_TRUE(wait_for_file(record, 120));
    EXPECT_NE(read_file(record).find("stdout=null"), std::string::npos);
}

namespace {

// Whether a process runs: one that ended and that nobody reaped yet (a
// zombie) does not.
bool runs(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < stat.size() &&
           std::string("ZX").find(stat[end_of_name + 2]) == std::string::npos;
}

// The program that a process started and waits for, once it runs; 0 when
// none comes within a deadline far beyond any load.
pid_t program_of(pid_t caller)
{
    const std::string children =
        "/proc/" + std::to_string(caller) + "/task/" + std::to_string(caller) + "/children";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const pid_t program = static_cast<pid_t>(atoi(read_file(children).c_str()))) return program;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// Whether a process ends within a deadline far beyond any load.
bool ends(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (runs(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !runs(pid);
}

}  // namespace

// A program waited for does its caller's work and ends with it: killed
// outright, the caller takes it along. A program started detached (a
// browser, a viewer) outlives it. Each program waits for a file that the
// test makes only once its caller is gone, so the program still runs when
// the caller is killed, however loaded the machine.
TEST_F(Launcher, AProgramWaitedForEndsWithItsCallerADetachedOneOutlivesIt)
{
    const std::string go = dir.file("go");
    ScopedEnv wait_env("KZM_WAIT_FOR", go);
    for (const char wait : {1, 0}) {
        SCOPED_TRACE(wait ? "waited for" : "detached");
        unlink(record.c_str());
        unlink(go.c_str());
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        fflush(stdout);
        const pid_t caller = fork();
        if (caller == 0) {
            close(started[0]);
            // A detached program is started (its own process made) once
            // the launcher returns.
            Q_execute_l(wait, recorder.c_str(), "one", static_cast<const char*>(nullptr));
            (void)!write(started[1], "s", 1);
            for (;;) pause();
        }
        close(started[1]);
        const pid_t program = wait ? program_of(caller) : 0;
        if (wait) {
            ASSERT_NE(program, 0);
        } else {
            char byte;
            ASSERT_EQ(read(started[0], &byte, 1), 1);
        }
        close(started[0]);
        ASSERT_EQ(kill(caller, SIGKILL), 0);
        ASSERT_EQ(waitpid(caller, nullptr, 0), caller);
        if (wait) {
            EXPECT_TRUE(ends(program)) << "the program runs on without its caller";
        }
        write_file(go, "");
        if (wait) {
            EXPECT_FALSE(file_exists(record));
        } else {
            EXPECT_TRUE(wait_for_file(record, 120));
        }
    }
}

// A program starts with SIGINT and SIGTERM unblocked, also when its caller
// holds them (as a program that speaks for a command does while it starts);
// a program that speaks for the caller's command starts with them held, so
// that no signal ends it before it can print its stop lines.
TEST_F(Launcher, AProgramStartsWithTheEndingSignalsUnblockedOneThatSpeaksWithThemHeld)
{
    sigset_t ending, before;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    for (const bool speaker : {false, true}) {
        SCOPED_TRACE(speaker ? "speaks for the command" : "a program");
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &ending, &before), 0);
        const char* argv[] = {"grep", "^SigBlk:", "/proc/self/status", nullptr};
        int ending_signal = 0;
        bool printed = true;
        CaptureStdout cap;
        const int status =
            speaker ? Q_execute_speaker(argv, &ending_signal, &printed) : Q_execute_wait(argv, &ending_signal);
        const std::string out = cap.stop();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ASSERT_EQ(status, 0);
        if (speaker) {
            EXPECT_FALSE(printed) << "no stop lines came";
        }
        ASSERT_EQ(out.rfind("SigBlk:", 0), 0u) << out;
        const unsigned long long blocked = strtoull(out.c_str() + 7, nullptr, 16);
        const unsigned long long held = speaker ? ~0ULL : 0;
        EXPECT_EQ(blocked & (1ULL << (SIGINT - 1)), held & (1ULL << (SIGINT - 1))) << out;
        EXPECT_EQ(blocked & (1ULL << (SIGTERM - 1)), held & (1ULL << (SIGTERM - 1))) << out;
    }
}

// The caller learns the signal that ended a program it waited for, and
// names it in one text.
TEST_F(Launcher, TheSignalThatEndedAProgramIsReported)
{
    const struct {
        const char* exit_status;
        const char* signal_number;
        int status, ending_signal;
    } cases[] = {
        {"0", nullptr, 0, 0},
        {"3", nullptr, 3, 0},
        {"0", "9", 128 + SIGKILL, SIGKILL},
        {"0", "10", 128 + SIGUSR1, SIGUSR1},
    };
    for (const auto& c : cases) {
        ScopedEnv exit_env("KZM_EXIT", c.exit_status);
        ScopedEnv signal_env("KZM_SIGNAL", c.signal_number ? c.signal_number : "");
        if (!c.signal_number) unsetenv("KZM_SIGNAL");
        const char* argv[] = {recorder.c_str(), nullptr};
        int ending_signal = -1;
        EXPECT_EQ(Q_execute_wait(argv, &ending_signal), c.status);
        EXPECT_EQ(ending_signal, c.ending_signal);
    }
    EXPECT_EQ(Q_ended_by_signal_text(recorder.c_str(), SIGKILL),
              "The program 'argv_recorder' was ended by signal SIGKILL");
    EXPECT_EQ(Q_ended_by_signal_text("mapmath", SIGSEGV), "The program 'mapmath' was ended by signal SIGSEGV");
}

TEST_F(Launcher, DirectStartEndsTheProgramOnFailure)
{
    EXPECT_EQ(Q_execute_r(recorder.c_str(), 2, "a", "b c"), 0);
    EXPECT_EQ(recorded_args(record), (std::vector<std::string>{recorder, "a", "b c"}));
    EXPECT_EXIT(
        {
            setenv("KZM_EXIT", "2", 1);
            Q_execute_r(recorder.c_str(), 0);
        },
        ::testing::ExitedWithCode(255), "exection failed. Aborting...");
    EXPECT_EXIT(Q_execute_r("/no/such/program", 0), ::testing::ExitedWithCode(255),
                "Failed to launch /no/such/program. Aborting...");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            setenv("KZM_SIGNAL", "9", 1);
            Q_execute_r(recorder.c_str(), 0);
        },
        ::testing::ExitedWithCode(1), "The program 'argv_recorder' was ended by signal SIGKILL");
    KZM_EXPECT_EXIT_HANDLER(Q_execute_r("/no/such/program", 0), -1);
}

TEST_F(Launcher, BrowserIsTheDesktopOpenerInTheBackground)
{
    // A stub opener first on PATH records the address it is given.
    const std::string bin = dir.path() + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(recorder.c_str(), (bin + "/xdg-open").c_str()), 0);
    const char* old_path = getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    const int rc = Q_open_browser_local("%s", "pp/pp 1.htm");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(wait_for_file(record, 120));
    EXPECT_EQ(recorded_args(record), (std::vector<std::string>{"xdg-open", "file://" + working_folder() + "/pp/pp 1.htm"}));
}

// A replaced launcher receives every start, the browser's too, and its result
// is the caller's; nothing is started. nullptr restores the launcher.
TEST_F(Launcher, AReplacementReceivesEveryStart)
{
    static std::vector<std::vector<std::string>> started;
    started.clear();
    Q_set_launcher([](char wait, const char* const* argv) {
        std::vector<std::string> words{wait ? "wait" : "detached"};
        for (; *argv; ++argv) words.push_back(*argv);
        started.push_back(words);
        return 7;
    });
    EXPECT_EQ(Q_execute_l(1, recorder.c_str(), "one", static_cast<const char*>(nullptr)), 7);
    EXPECT_EQ(Q_open_browser("%s", "page.htm"), 7);
    Q_set_launcher(nullptr);
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"wait", recorder, "one"},
                                                              {"detached", "xdg-open", "page.htm"}}));
    EXPECT_FALSE(file_exists(record));
    EXPECT_EQ(Q_execute_l(1, recorder.c_str(), "two", static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(recorded_args(record), (std::vector<std::string>{recorder, "two"}));
}
