/*
 * Helpers for tests: temporary folders that delete themselves, file and folder reading, capture of
 * standard output, and child processes whose standard streams go to files that the parent reads
 * back after waitpid. run_without_writes, fork_printing_to and Started each flush stdout before
 * fork(), so buffered parent output is not printed again by the child. The waiting helpers
 * (wait_for_file, signal_taken, signal_held, wait_for_records, Started::wait_for_output) poll in
 * short sleeps until their condition holds or a deadline passes. A Started process is reaped once,
 * by wait() or its destructor, after which its pid is 0.
 */
#include "testkit.h"

#include "Q_lock.h"
#include "Q_outputs.h"
#include "Q_status.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kzm_test {

TempDir::TempDir(const std::string& base)
{
    std::string templ = base + "/kzmtest.XXXXXX";
    // mkdtemp replaces the six X's in place, so templ already holds the new folder's name when it
    // succeeds.
    if (!mkdtemp(&templ[0])) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

std::string other_file_system()
{
    struct stat tmp, shm;
    // Different st_dev values mean different file systems; a missing /dev/shm, a shared device or
    // a /dev/shm without write access each give "".
    if (stat("/tmp", &tmp) != 0 || stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev ||
        access("/dev/shm", W_OK) != 0)
        return "";
    return "/dev/shm";
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits a folder's entries before the folder itself, so remove() only meets emptied
    // folders; FTW_PHYS removes symbolic links themselves instead of following them. Errors are
    // ignored.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened inserts nothing, so it reads as "".
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n', and a final newline adds no empty line: "a\nb\n" gives {"a", "b"},
    // as does "a\nb".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void write_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary);
    out << contents;
    // The stream state is checked after writing, so both a failed open and a failed write throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The lock file of a data folder and that of a model in its analysis folder.
static bool is_lock_file(const std::string& name) { return name == Q_LOCK_FILE || name == Q_MODEL_LOCK_FILE; }

std::vector<std::string> list_folder(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && !is_lock_file(e->d_name))
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns names in no set order; sorting makes lists and snapshots comparable between
    // runs.
    std::sort(names.begin(), names.end());
    return names;
}

// relative is "" or ends in "/". Each folder is listed before its contents, and names are sorted
// within each folder, so equal trees give equal vectors.
static void add_snapshot(const std::string& root, const std::string& relative,
                         std::vector<std::pair<std::string, std::string>>* files)
{
    for (const std::string& name : list_folder(root + "/" + relative)) {
        const std::string path = relative + name;
        struct stat st;
        // An entry removed between the listing and lstat is skipped.
        if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            files->push_back({path + "/", ""});
            add_snapshot(root, path + "/", files);
        } else {
            files->push_back({path, read_file(root + "/" + path)});
        }
    }
}

std::vector<std::pair<std::string, std::string>> folder_snapshot(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> files;
    add_snapshot(path, "", &files);
    return files;
}

void limit_file_size(unsigned long bytes)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = bytes;
    // Soft and hard limits are both set, so an unprivileged process cannot raise the limit again.
    setrlimit(RLIMIT_FSIZE, &limit);
}

static void report_exit_status(int status, const char*)
{
    // _exit skips stdio's flushing, so standard output is flushed here or its buffered text would
    // be lost.
    fflush(stdout);
    fprintf(stderr, "exit handler %d\n", status);
    _exit(3);
}

void report_exit_through_handler() { Q_set_exit_handler(report_exit_status); }

// Global because nftw passes its callback no user data.
static std::string g_denied;

static int open_folder(const char* path, const struct stat* st, int type, struct FTW*)
{
    if (type == FTW_D || type == FTW_DP)
        chmod(path, path == g_denied ? 0555 : 0777);
    else if (S_ISREG(st->st_mode))
        chmod(path, 0666);
    return 0;
}

// In the child of run_without_writes.
static void deny_writes(const std::string& tree, const std::string& folder)
{
    g_denied = absolute_path(folder);
    nftw(absolute_path(tree).c_str(), open_folder, 16, FTW_PHYS);
    // setgid must come before setuid, since after dropping root the process can no longer change
    // its group; failing either ends the child with 125.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
}

std::string absolute_path(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    // Falls back to the path as given when realpath fails, for example for a missing file.
    const std::string absolute = resolved ? resolved : path;
    free(resolved);
    return absolute;
}

std::string working_folder()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

std::string literal_pattern(const std::string& text)
{
    std::string re;
    for (char c : text) {
        // Each regular-expression metacharacter gets a backslash: "a.b(1)" becomes "a\.b\(1\)".
        if (strchr("\\^$.|?*+()[]{}", c)) re += '\\';
        re += c;
    }
    return re;
}

RunResult run_without_writes(const std::string& tree, const std::string& folder,
                             const std::function<int()>& command)
{
    char out_path[] = "/tmp/kzmwrites.XXXXXX";
    const int out = mkstemp(out_path);
    if (out < 0) throw std::runtime_error("mkstemp failed");
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out, 1);
        deny_writes(tree, folder);
        const int result = command();
        fflush(stdout);
        _exit(result & 0xff);
    }
    // Modes set by the child stay on disk after it ends; only the denied folder is reset below,
    // because a 0555 folder would stop its TempDir from removing the files in it.
    close(out);
    int status = 0;
    waitpid(child, &status, 0);
    chmod(folder.c_str(), 0755);
    RunResult r;
    // A child killed by a signal reports 128 plus its number: SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    unlink(out_path);
    return r;
}

pid_t fork_printing_to(const std::string& out)
{
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
        // fd 1 now refers to the file, so the original descriptor is not needed.
        close(fd);
    }
    return child;
}

CaptureStdout::CaptureStdout()
{
    fflush(stdout);
    char templ[] = "/tmp/kzmcapture.XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = templ;
    // saved_fd_ keeps the real standard output so stop() can restore it.
    saved_fd_ = dup(1);
    dup2(fd, 1);
    close(fd);
    active_ = true;
}

std::string CaptureStdout::stop()
{
    // A second stop(), including the destructor's after an explicit stop(), does nothing and
    // returns "".
    if (!active_) return "";
    // Flushes stdio's buffer into the file before fd 1 is switched back.
    fflush(stdout);
    dup2(saved_fd_, 1);
    close(saved_fd_);
    active_ = false;
    std::string text = read_file(path_);
    unlink(path_.c_str());
    return text;
}

CaptureStdout::~CaptureStdout() { stop(); }


Started::Started(const std::vector<std::string>& argv, const std::string& cwd, const std::string& stdin_text,
                 const std::vector<std::string>& extra_env)
    : out_path_(io_.file("out")), err_path_(io_.file("err"))
{
    const std::string in_path = io_.file("in");
    write_file(in_path, stdin_text);
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // putenv keeps the pointer it is given, so each entry is copied; the changes affect only
        // the child, whose environ execve passes on.
        for (const std::string& e : extra_env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execve does not search PATH, so argv[0] must be a path; a failed exec ends the child
        // with 127, a failed chdir with 126.
        execve(args[0], args.data(), environ);
        _exit(127);
    }
}

Started::~Started()
{
    if (pid_ <= 0) return;
    // Only a child that has not been reaped is killed; wait() then reaps it so no zombie remains.
    if (!reaped_) kill(pid_, SIGKILL);
    wait();
}

std::string Started::out_so_far() const { return read_file(out_path_); }

bool Started::wait_for_output(const std::string& text, int seconds) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Rereads the whole output file every 5 ms.
    while (out_so_far().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool Started::ends_within(int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!reaped_ && pid_ > 0) {
        // WNOHANG only checks; the status is kept in status_ and reaped_ stops wait() from calling
        // waitpid a second time.
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

RunResult Started::wait()
{
    RunResult result;
    if (pid_ <= 0) return result;
    int status = status_;
    // Uses the status that ends_within stored when it already reaped the child; otherwise it
    // blocks, retrying when a signal interrupts waitpid.
    if (!reaped_)
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    reaped_ = false;
    // With pid_ reset, a later wait() returns a default RunResult with status -1 and the
    // destructor does nothing.
    pid_ = 0;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    return result;
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& stdin_text, const std::vector<std::string>& extra_env)
{
    return Started(argv, cwd, stdin_text, extra_env).wait();
}

Pause::Pause(const std::string& point) : point_(point), file_(dir_.file("paused")) {}

std::vector<std::string> Pause::env() const
{
    return {"KZM_TEST_PAUSE_AT=" + point_, "KZM_TEST_PAUSE_FILE=" + file_};
}

// The file marks the pause: reached() waits for it to appear and release() deletes it.
bool Pause::reached(int seconds) const { return wait_for_file(file_, seconds); }

void Pause::release() const { unlink(file_.c_str()); }

void InTempFolder::SetUp()
{
    char old_dir[4096];
    // A failed ASSERT in SetUp ends it early and fails the test.
    ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
    old_dir_ = old_dir;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

// TearDown runs before dir_ is destroyed, so the folder is left before it is removed.
void InTempFolder::TearDown() { ASSERT_EQ(chdir(old_dir_.c_str()), 0); }

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name)
{
    // Remembers whether the variable existed, so the destructor can tell an empty value from an
    // unset one and either restore or remove it.
    if (const char* old = getenv(name)) {
        old_ = old;
        had_old_ = true;
    }
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (had_old_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

void begin_half_written_outputs(const std::string& report, const std::string& map)
{
    FILE* f = Q_openw_or_die("%s", report.c_str());
    fputs("half of a report", f);
    // Flushing puts the partial text on disk while the stream stays open; Z_SYNC_FLUSH writes the
    // compressed data so far without ending the gzip stream.
    fflush(f);
    gzFile gz = Q_openw_gz_or_die('R', "%s", map.c_str());
    gzputs(gz, "half of a map");
    gzflush(gz, Z_SYNC_FLUSH);
}

namespace {

// The signals pending in a status file of /proc: the mask of the line that
// starts with field ("ShdPnd:", "SigPnd:"); 0 when the file cannot be read.
unsigned long long pending_in(const std::string& status_file, const std::string& field)
{
    std::ifstream status(status_file);
    for (std::string word; status >> word;)
        if (word == field) {
            std::string mask;
            status >> mask;
            // The mask is hexadecimal: "SigPnd: 0000000000000100" gives 0x100.
            return std::stoull(mask, nullptr, 16);
        }
    return 0;
}

bool signal_pending(pid_t pid, int signal_number)
{
    // Signal n is bit n - 1 of the mask, so signal 9 is bit 0x100.
    const unsigned long long bit = 1ull << (signal_number - 1);
    const std::string proc = "/proc/" + std::to_string(pid);
    // ShdPnd holds signals pending for the whole process; each thread's own pending set is then
    // read from its SigPnd line.
    if (pending_in(proc + "/status", "ShdPnd:") & bit) return true;
    DIR* tasks = opendir((proc + "/task").c_str());
    // Once the process has ended its /proc entries are gone, so the signal counts as not pending.
    if (!tasks) return false;
    bool pending = false;
    while (const dirent* e = readdir(tasks))
        if (e->d_name[0] != '.' && (pending_in(proc + "/task/" + e->d_name + "/status", "SigPnd:") & bit))
            pending = true;
    closedir(tasks);
    return pending;
}

}  // namespace

bool signal_taken(pid_t pid, int signal_number, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (signal_pending(pid, signal_number)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool signal_held(pid_t pid, int signal_number, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!signal_pending(pid, signal_number)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool wait_for_file(const std::string& path, int seconds)
{
    // seconds * 50 checks 20 ms apart: 3 seconds gives 150 checks.
    for (int i = 0; i < seconds * 50; i++) {
        if (file_exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> recorded_args(const std::string& record)
{
    std::vector<std::string> lines;
    std::string text = read_file(record), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Text after the last newline is ignored. The first line holds the count after a
    // five-character prefix, and the next count lines are the words.
    if (lines.empty()) return {};
    const int argc = std::stoi(lines[0].substr(5));
    return std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + argc);
}

// The complete records of program in folder ("<program>.<pid>", not ".part").
static std::vector<std::string> record_files(const std::string& folder, const std::string& program)
{
    std::vector<std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return files;
    const std::string prefix = program + ".";
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // "argv_recorder.123" matches; "argv_recorder.123.part" does not, since '.' is not a
        // digit.
        if (name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            files.push_back(folder + "/" + name);
    }
    closedir(dir);
    return files;
}

std::vector<std::vector<std::string>> wait_for_records(const std::string& folder,
                                                       const std::string& program, size_t count,
                                                       int seconds)
{
    // After the deadline the records are read anyway, so fewer than count may be returned.
    for (int i = 0; i < seconds * 50 && record_files(folder, program).size() < count; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::vector<std::string>> records;
    for (const std::string& f : record_files(folder, program)) records.push_back(recorded_args(f));
    std::sort(records.begin(), records.end());
    return records;
}

TempInstallRoot::TempInstallRoot(const std::vector<std::string>& programs)
{
    // Folders are made in this order because /bin/linux needs /bin; an existing one throws.
    for (const char* d : {"/bin", "/bin/linux", "/share"})
        if (mkdir((dir_.path() + d).c_str(), 0755) != 0) throw std::runtime_error("mkdir failed");
    for (const std::string& name : programs) {
        const std::string hooked = hooked_program(name);
        // The bytes are copied into a new file, which gets the executable mode next.
        write_file(program(name), read_file(file_exists(hooked) ? hooked : staged_program(name)));
        if (chmod(program(name).c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
    }
}

std::string staged_program(const std::string& name) { return std::string(KZM_BIN_DIR) + "/" + name; }

std::string hooked_program(const std::string& name) { return std::string(KZM_HOOKED_BIN_DIR) + "/" + name; }

std::string test_helper(const std::string& name) { return std::string(KZM_TEST_BIN_DIR) + "/" + name; }

bool address_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

}  // namespace kzm_test
