// The launcher: starts of other programs.
#include "Q_launch.h"
#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "path_buffer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static void move_to_dev_null()
{
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
}

// In the started child: exec the program (with the environment given, else
// the caller's); on failure report errno through the close-on-exec pipe
// (which closes unread when exec succeeds).
[[noreturn]] static void exec_or_report(const char* const* argv, char* const* environment, int report_fd)
{
    if (environment)
        execvpe(argv[0], const_cast<char* const*>(argv), environment);
    else
        execvp(argv[0], const_cast<char* const*>(argv));
    const int error = errno;
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// In the started child, before its exec: the ending signals get the action
// that an exec gives them (the default, unless ignored), and the program
// starts with them unblocked, also when the caller held them; a program that
// speaks for the command starts with them held (held), and takes them once
// it can print its stop lines (Q_signals.h).
static void restore_ending_signals(const sigset_t* mask, bool held)
{
    sigset_t start = *mask;
    for (const int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction action;
        if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            action = {};
            action.sa_handler = SIG_DFL;
            sigaction(signal_number, &action, nullptr);
        }
        if (held)
            sigaddset(&start, signal_number);
        else
            sigdelset(&start, signal_number);
    }
    pthread_sigmask(SIG_SETMASK, &start, nullptr);
}

// In the started child of a caller that waits for it: the child does the
// caller's work, and must not go on once the caller has ended without
// ending it (killed outright, or crashed), nor change a data folder after
// the command it works for has ended. The kernel sends it SIGKILL when the
// thread that forked it ends; this thread waits for the child until it
// ends (Q_execute), so that is when the caller ends. SIGKILL, not SIGTERM: a
// program that SIGTERM reaches in the middle of putting a set of results in
// place finishes the set first (Q_signals.h), and would put them in place
// for a command that no longer runs; killed, it leaves the set half in
// place, and the next command in the folder undoes it (Q_journal.h). A
// caller that ended before the request was made (the child's parent is no
// longer the caller) ends the child at once.
static void end_with_the_caller(pid_t caller)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != caller) _exit(127);
}

static std::atomic<Q_launcher> s_launcher{nullptr};

void Q_set_launcher(Q_launcher launcher) { s_launcher = launcher; }

// The caller's environment with the entry that names the write end of a
// stop-line marker.
static std::vector<std::string> environment_with_marker(int marker)
{
    const std::string prefix = std::string(Q_STOP_LINES_MARKER_VARIABLE) + "=";
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; entry++)
        if (strncmp(*entry, prefix.c_str(), prefix.size()) != 0) entries.push_back(*entry);
    entries.push_back(prefix + std::to_string(marker));
    return entries;
}

// In the started child, after the fork: the program ends with its caller
// (when waited for) or is detached, gets the ending signals an exec gives
// (held for one that speaks for the command, whose marker's write end goes
// through the exec), and is executed with the environment given (the
// caller's when nullptr).
[[noreturn]] static void start_in_child(char wait, pid_t caller, const sigset_t* before, bool speaker,
                                        const int report[2], int marker, char* const* environment,
                                        const char* const* argv)
{
    close(report[0]);
    if (wait) end_with_the_caller(caller);
    restore_ending_signals(before, speaker);
    if (!wait) {
        // Detach: a new session, and a grandchild that init adopts, so the
        // program outlives the caller and is never its zombie; no pipe of the
        // caller reaches it.
        setsid();
        const pid_t grandchild = fork();
        if (grandchild < 0) {
            const int error = errno;
            ssize_t ignored = write(report[1], &error, sizeof error);
            (void)ignored;
            _exit(127);
        }
        if (grandchild > 0) _exit(0);
        move_to_dev_null();
    }
    if (marker >= 0) fcntl(marker, F_SETFD, 0);
    Q_hook_pause("exec");
    exec_or_report(argv, environment, report[1]);
}

// The result of a program waited for, from its status (ending_signal: the
// signal that ended it).
static int result_of(int status, int* ending_signal)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (!WIFSIGNALED(status)) return -1;
    *ending_signal = WTERMSIG(status);
    return 128 + WTERMSIG(status);
}

static int execute(char wait, const char* const* argv, int* ending_signal, bool speaker,
                   bool* printed_stop_lines)
{
    *ending_signal = 0;
    if (printed_stop_lines) *printed_stop_lines = false;
    if (!argv || !argv[0]) return -1;
    if (const Q_launcher launcher = s_launcher) return launcher(wait, argv);
    fflush(stdout);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    // A program that speaks for the command writes a byte into its marker
    // once it printed its stop lines; the environment names the write end,
    // which it keeps across its exec.
    int marker[2] = {-1, -1};
    std::vector<std::string> entries;
    std::vector<char*> environment;
    if (speaker) {
        if (pipe2(marker, O_CLOEXEC | O_NONBLOCK) != 0) {
            close(report[0]);
            close(report[1]);
            return -1;
        }
        entries = environment_with_marker(marker[1]);
        for (std::string& entry : entries) environment.push_back(&entry[0]);
        environment.push_back(nullptr);
    }
    // SIGINT and SIGTERM wait across the start: one that came between the
    // fork and the claim of the child would end the caller and leave the
    // program running on its own. The parent takes them once the child is
    // claimed, the child before its exec. The fork and the claim are one
    // change (Q_signals.h): an end by a signal either waits for them and
    // passes the signal on to the program, or comes first, and then no
    // program starts.
    sigset_t before;
    Q_block_ending_signals(&before);
    const pid_t caller = getpid();
    pid_t pid;
    int slot = -1;
    {
        const Q_temporary_change change;
        pid = fork();
        if (pid == 0)
            start_in_child(wait, caller, &before, speaker, report, marker[1], speaker ? environment.data() : nullptr,
                           argv);
        // A program waited for receives the signal that ends the caller.
        if (pid > 0 && wait) slot = Q_signal_claim_child(pid, marker[0]);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(report[1]);
    if (marker[1] >= 0) close(marker[1]);
    int error = 0;
    ssize_t got = 0;
    while (pid > 0 && (got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    int status = 0;
    bool printed = false;
    const pid_t waited = pid > 0 ? Q_signal_wait_child(slot, pid, &status, &printed) : -1;
    if (marker[0] >= 0) close(marker[0]);
    if (printed_stop_lines) *printed_stop_lines = printed;
    if (waited < 0 || got > 0) return -1;
    return wait ? result_of(status, ending_signal) : 0;
}

int Q_execute(char wait, const char* const* argv)
{
    int ending_signal;
    return execute(wait, argv, &ending_signal, false, nullptr);
}

int Q_execute_wait(const char* const* argv, int* ending_signal)
{
    return execute(1, argv, ending_signal, false, nullptr);
}

int Q_execute_speaker(const char* const* argv, int* ending_signal, bool* printed_stop_lines)
{
    return execute(1, argv, ending_signal, true, printed_stop_lines);
}

std::string Q_ended_by_signal_text(const char* program, int signal_number)
{
    const char* slash = strrchr(program, '/');
    const char* abbreviation = sigabbrev_np(signal_number);
    const std::string signal_name =
        abbreviation ? std::string("SIG") + abbreviation : "number " + std::to_string(signal_number);
    return std::string("The program '") + (slash ? slash + 1 : program) + "' was ended by signal " + signal_name;
}

int Q_execute_l(char wait, const char* program, ...)
{
    std::vector<const char*> argv{program};
    va_list args;
    va_start(args, program);
    while (const char* word = va_arg(args, const char*)) argv.push_back(word);
    va_end(args);
    argv.push_back(nullptr);
    return Q_execute(wait, argv.data());
}

int Q_execute_r(const char* bin, int nargs, ...)
{
    std::vector<const char*> argv{bin};
    va_list args;
    va_start(args, nargs);
    for (int i = 0; i < nargs; i++) argv.push_back(va_arg(args, const char*));
    va_end(args);
    argv.push_back(nullptr);
    int ending_signal = 0;
    const int status = Q_execute_wait(argv.data(), &ending_signal);
    if (status == 0) return 0;
    if (ending_signal != 0) Q_error("%s", Q_ended_by_signal_text(bin, ending_signal).c_str());
    fflush(stdout);
    if (status < 0)
        fprintf(stderr, "Failed to launch %s. Aborting...\n", bin);
    else
        fprintf(stderr, "%s exection failed. Aborting...\n", bin);
    Q_exit(-1);
}

int Q_open_browser(const char* p_template, ...)
{
    FORMAT_PATH(address, p_template);
    return Q_execute_l(0, "xdg-open", address.c_str(), static_cast<const char*>(nullptr));
}

int Q_open_browser_local(const char* p_template, ...)
{
    FORMAT_PATH(name, p_template);
    Q_path_buffer dir;
    Q_getdir(dir.data());
    return Q_open_browser("file://%s/%s", dir.c_str(), name.c_str());
}

bool Q_program_exists(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return Q_file_exists("%s", path.c_str());
}
