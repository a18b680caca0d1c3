// The main of a harness in ordinary builds: runs every file named on the
// command line, and every file of every folder named there (in name order),
// through the harness once. A crash or a sanitizer report ends the program
// as it would end a fuzzing run; otherwise it prints how many inputs it ran.
// What the library prints while it reads goes to /dev/null.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The files of a path, absolute: the harnesses change the working folder.
std::vector<std::string> inputs_of(const std::string& name)
{
    const std::string path = std::filesystem::absolute(name).string();
    std::vector<std::string> files;
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file()) files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(path);
    }
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (!std::filesystem::exists(argv[i])) {
            fprintf(stderr, "%s: '%s' not found\n", argv[0], argv[i]);
            return 2;
        }
        const std::vector<std::string> more = inputs_of(argv[i]);
        files.insert(files.end(), more.begin(), more.end());
    }
    fflush(stdout);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        close(null_fd);
    }
    for (const std::string& file : files) {
        fprintf(stderr, "%s\n", file.c_str());
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            fprintf(stderr, "'%s' cannot be read\n", file.c_str());
            return 2;
        }
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    fprintf(stderr, "%zu inputs ran without a fault\n", files.size());
    return files.empty() ? 2 : 0;
}
