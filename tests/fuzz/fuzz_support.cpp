// Shared pieces of the fuzzing harnesses.
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Q_launch.h"
#include "Q_outset.h"
#include "Q_signals.h"
#include "Q_status.h"

namespace fuzz {

namespace {

// What a refusal of the library throws to run_in_folder.
struct Refused {
    int status;
};

// KZM_FUZZ_VERBOSE in the environment prints every refusal's message, to see
// which inputs of a corpus a reader accepts.
[[noreturn]] void refuse(int status, const char* s_message)
{
    static const bool verbose = getenv("KZM_FUZZ_VERBOSE") != nullptr;
    if (verbose) fprintf(stderr, "refused (status %d): %s\n", status, s_message);
    throw Refused{status};
}

// Nothing is started: the program counts as started and finished well.
int stand_in_launcher(char, const char* const*) { return 0; }

// The lowest free file descriptor: it rises when one is left open.
int lowest_free_descriptor()
{
    const int fd = dup(0);
    if (fd >= 0) close(fd);
    return fd;
}

struct Process {
    std::string folder;
    std::string input_folder;

    Process()
    {
        Q_set_exit_handler(refuse);
        Q_set_launcher(stand_in_launcher);
        // The ending thread of the library keeps a pipe for the life of the
        // process (Q_signals.h): it is made before any input, so that the
        // descriptors an input leaves open are the input's own.
        Q_set_stop_lines(false);
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kzm_fuzz.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            perror("mkdtemp");
            abort();
        }
        folder = name.data();
        input_folder = folder + "/input";
    }
    ~Process()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Process& process()
{
    static Process p;
    return p;
}

}  // namespace

const std::string& process_folder() { return process().folder; }

bool run_in_folder(const std::function<void()>& body)
{
    Process& p = process();
    const int free_descriptor = lowest_free_descriptor();
    std::error_code error;
    std::filesystem::remove_all(p.input_folder, error);
    if (mkdir(p.input_folder.c_str(), 0700) != 0 || chdir(p.input_folder.c_str()) != 0) {
        perror(p.input_folder.c_str());
        abort();
    }
    bool accepted = true;
    try {
        body();
    } catch (const Refused&) {
        // What the exit would have ended: the sets the refused input began.
        Q_set_abandon_unfinished();
        accepted = false;
    }
    fflush(stdout);
    char here[4096];
    if (!getcwd(here, sizeof here) || p.input_folder != here) {
        fprintf(stderr, "fuzz: the input left the working folder changed (%s)\n", here);
        abort();
    }
    if (chdir(p.folder.c_str()) != 0) abort();
    std::filesystem::remove_all(p.input_folder, error);
    if (lowest_free_descriptor() != free_descriptor) {
        char link[64], target[4096] = "?";
        snprintf(link, sizeof link, "/proc/self/fd/%d", free_descriptor);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) target[n] = '\0';
        fprintf(stderr, "fuzz: the input left file descriptor %d open (%s)\n", free_descriptor, target);
        abort();
    }
    return accepted;
}

void write_file(const std::string& name, const uint8_t* data, size_t size)
{
    FILE* f = fopen(name.c_str(), "wb");
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        perror(name.c_str());
        abort();
    }
}

void write_file(const std::string& name, const std::string& text)
{
    write_file(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string text_of(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

void split_first_line(const uint8_t* data, size_t size, std::string* line, std::string* rest)
{
    const std::string text = text_of(data, size);
    const size_t end = text.find('\n');
    *line = text.substr(0, end);
    *rest = end == std::string::npos ? std::string() : text.substr(end + 1);
}

std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        start = text.find_first_not_of(" \t\r\n", start);
        if (start == std::string::npos) break;
        const size_t end = text.find_first_of(" \t\r\n", start);
        words.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end;
    }
    return words;
}

Argv::Argv(const std::string& program, const std::vector<std::string>& words)
{
    m_words.push_back(program);
    m_words.insert(m_words.end(), words.begin(), words.end());
    for (std::string& w : m_words) m_pointers.push_back(&w[0]);
    m_pointers.push_back(nullptr);
}

}  // namespace fuzz
