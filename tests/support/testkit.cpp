#include "testkit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kzm_test {

TempDir::TempDir()
{
    char templ[] = "/tmp/kzmtest.XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

TempDir::~TempDir()
{
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void write_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_folder(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void limit_file_size(unsigned long bytes)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

CaptureStdout::CaptureStdout()
{
    fflush(stdout);
    char templ[] = "/tmp/kzmcapture.XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = templ;
    saved_fd_ = dup(1);
    dup2(fd, 1);
    close(fd);
    active_ = true;
}

std::string CaptureStdout::stop()
{
    if (!active_) return "";
    fflush(stdout);
    dup2(saved_fd_, 1);
    close(saved_fd_);
    active_ = false;
    std::string text = read_file(path_);
    unlink(path_.c_str());
    return text;
}

CaptureStdout::~CaptureStdout() { stop(); }


RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& stdin_text, const std::vector<std::string>& extra_env)
{
    TempDir io;
    const std::string in_path = io.file("in"), out_path = io.file("out"), err_path = io.file("err");
    write_file(in_path, stdin_text);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const std::string& e : extra_env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execve(args[0], args.data(), environ);
        _exit(127);
    }
    RunResult result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

void InTempFolder::SetUp()
{
    char old_dir[4096];
    ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
    old_dir_ = old_dir;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

void InTempFolder::TearDown() { ASSERT_EQ(chdir(old_dir_.c_str()), 0); }

std::string staged_program(const std::string& name) { return std::string(KZM_BIN_DIR) + "/" + name; }

std::string test_helper(const std::string& name) { return std::string(KZM_TEST_BIN_DIR) + "/" + name; }

}  // namespace kzm_test
