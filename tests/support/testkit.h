// Helpers shared by the tests: temporary folders, file contents, capture of
// standard output, and running a program as a child process.
#ifndef KZM_TESTKIT_H
#define KZM_TESTKIT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kzm_test {

// A fresh folder under /tmp (or under base), removed with everything in it
// when the object dies.
class TempDir {
public:
    explicit TempDir(const std::string& base = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A folder under which a TempDir lies on another file system than /tmp's
// (/dev/shm where it is one), or "" when there is none.
std::string other_file_system();

std::string read_file(const std::string& path);
// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
void write_file(const std::string& path, const std::string& contents);
bool file_exists(const std::string& path);
// The names in a folder (without "." and "..", and without the lock files,
// Q_LOCK_FILE of a data folder and Q_MODEL_LOCK_FILE of an analysis folder,
// which any command there may make), sorted.
std::vector<std::string> list_folder(const std::string& path);
// Everything below a folder: each path relative to it (folders end in "/")
// with the file's content ("" for a folder), sorted. Two snapshots are equal
// when no file was added, removed or changed.
std::vector<std::pair<std::string, std::string>> folder_snapshot(const std::string& path);

// In a test's child process: writes to regular files beyond `bytes` fail with
// EFBIG instead of ending the process with SIGXFSZ.
void limit_file_size(unsigned long bytes);

// In a test's child process: Q_error and Q_exit go to an exit handler that
// writes "exit handler <status>" to standard error and ends the child with
// status 3, so that a death test sees the library end through its handler
// (KZM_EXPECT_EXIT_HANDLER).
void report_exit_through_handler();

// The absolute path of an existing file or folder, links resolved.
std::string absolute_path(const std::string& path);
// The working folder, its links resolved ("" when it cannot be had).
std::string working_folder();
// A regular expression that matches the text literally (the message that a
// death test expects).
std::string literal_pattern(const std::string& text);

// fork() for a child whose standard output goes to the file out (made
// anew): stdio is flushed first, so that nothing the parent holds is
// printed twice. Returns as fork() does.
pid_t fork_printing_to(const std::string& out);

// Redirects file descriptor 1 into a temporary file until stop() (or the
// destructor); stop() returns what was written, flushing stdio first.
class CaptureStdout {
public:
    CaptureStdout();
    ~CaptureStdout();
    std::string stop();

private:
    int saved_fd_ = -1;
    std::string path_;
    bool active_ = false;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs command() in a child process that may not create files in `folder`
// while the other folders under `tree` stay writable (modes 0555 and 0777;
// root, whom modes do not bind, becomes the user nobody). Returns the low
// byte of its result (-1 gives 255) and its standard output; the folder has
// mode 0755 afterwards.
RunResult run_without_writes(const std::string& tree, const std::string& folder,
                             const std::function<int()>& command);

// Runs argv[0] (a path) with the given arguments in folder cwd (the current
// folder when empty), with standard input from stdin_text, and waits for it.
// extra_env entries ("NAME=value") are added to the environment; an entry
// "NAME" alone removes that variable.
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                      const std::string& stdin_text = "",
                      const std::vector<std::string>& extra_env = {});

// A program started as run_program starts it, which runs on beside the test
// until wait(); one still running when the object dies is killed.
class Started {
public:
    Started(const std::vector<std::string>& argv, const std::string& cwd = "", const std::string& stdin_text = "",
            const std::vector<std::string>& extra_env = {});
    ~Started();
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    pid_t pid() const { return pid_; }
    // Its standard output so far, and whether text appears in it within the time.
    std::string out_so_far() const;
    bool wait_for_output(const std::string& text, int seconds) const;
    // Whether it ends within the time (a stop that hangs does not); wait()
    // then gives its result.
    bool ends_within(int seconds);
    RunResult wait();

private:
    TempDir io_;
    std::string out_path_, err_path_;
    pid_t pid_ = 0;
    bool reaped_ = false;
    int status_ = 0;
};

// A point where the test build of a program holds it (Q_hooks.h), such as
// "rename:1" or "mapmath-step:5": env() is what a program needs to stop
// there, reached() waits until it has, release() lets it go on.
class Pause {
public:
    explicit Pause(const std::string& point);
    std::vector<std::string> env() const;
    bool reached(int seconds = 60) const;
    void release() const;

private:
    TempDir dir_;
    std::string point_, file_;
};

// A test fixture whose tests run inside a fresh temporary folder (the data
// folder of the analysis commands), returning to the old folder afterwards.
class InTempFolder : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    TempDir dir_;

private:
    std::string old_dir_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_old_ = false;
};

// True once the file exists; false when it does not appear within the time.
bool wait_for_file(const std::string& path, int seconds);
// After kill(pid, signal_number): true once a thread of the process has
// taken the signal (it is no longer pending there), or the process has
// ended; false when it is still pending after the time.
bool signal_taken(pid_t pid, int signal_number, int seconds = 120);
// True once the signal is pending in the process (it holds it back); false
// when it is not within the time.
bool signal_held(pid_t pid, int signal_number, int seconds = 120);

// Begins the writes of a report and of a gzip map, as a command in their
// middle has them: each under its temporary, half written, left open.
void begin_half_written_outputs(const std::string& report, const std::string& map);

// What tests/helpers/argv_recorder wrote to a record: its argument words.
std::vector<std::string> recorded_args(const std::string& record);
// The records that argv_recorder runs started as program wrote into folder
// (KZM_RECORD_DIR), once count of them are complete or the seconds have
// passed: their argument vectors, sorted.
std::vector<std::vector<std::string>> wait_for_records(const std::string& folder,
                                                       const std::string& program, size_t count,
                                                       int seconds = 20);

// A temporary install root: bin/linux/ with copies of the named programs
// (their test builds where there are some, hooked_program, else the staged
// ones; copies, not links, so that each finds this root from its own file)
// and an empty share/.
class TempInstallRoot {
public:
    explicit TempInstallRoot(const std::vector<std::string>& programs);
    const std::string& path() const { return dir_.path(); }
    std::string bin() const { return dir_.path() + "/bin/linux"; }
    std::string program(const std::string& name) const { return bin() + "/" + name; }
    std::string share(const std::string& file) const { return dir_.path() + "/share/" + file; }

private:
    TempDir dir_;
};

// True in the sanitizer build: its programs reserve terabytes of address
// space for the sanitizer's shadow memory, so a limit of a process's memory
// (prlimit) does not bind them as it binds the plain build.
bool address_sanitizer();

// Staged program path: stage/bin/linux/<name>.
std::string staged_program(const std::string& name);
// The test build of a program whose commits the tests can hold, kill or fail
// (Q_hooks.h): kzm_shell, kzm_engine and mapmath. A temporary install root
// takes these in place of the staged ones.
std::string hooked_program(const std::string& name);
// A helper program built from tests/helpers/<name>.cpp.
std::string test_helper(const std::string& name);

}  // namespace kzm_test

// Runs a fatal path (exit status 1) in a child whose standard output goes to
// standard error, so that the warning block can be matched against message.
#define KZM_EXPECT_FATAL(statement, message) \
    EXPECT_EXIT(                             \
        {                                    \
            dup2(2, 1);                      \
            statement;                       \
        },                                   \
        ::testing::ExitedWithCode(1), message)

// Runs a statement that ends the program, in a child with the reporting exit
// handler installed: it must end through the handler with that status.
#define KZM_EXPECT_EXIT_HANDLER(statement, status)           \
    EXPECT_EXIT(                                             \
        {                                                    \
            kzm_test::report_exit_through_handler();         \
            statement;                                       \
        },                                                   \
        ::testing::ExitedWithCode(3), "exit handler " #status "\n")

#endif
