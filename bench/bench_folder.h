// A work folder for a benchmark: made under /tmp and removed, with everything
// in it, when the benchmark program exits.
#ifndef KZM_BENCH_FOLDER_H
#define KZM_BENCH_FOLDER_H

#include <cstdlib>
#include <cstdio>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench_folder_detail {
inline std::vector<std::string>& folders()
{
    static std::vector<std::string> made;
    return made;
}
inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
inline void remove_all()
{
    for (const std::string& f : folders()) nftw(f.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace bench_folder_detail

// Returns the new folder's path ("" when it cannot be made).
inline std::string bench_temp_folder(const char* prefix)
{
    std::string templ = std::string("/tmp/") + prefix + "XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) return "";
    if (bench_folder_detail::folders().empty()) atexit(bench_folder_detail::remove_all);
    bench_folder_detail::folders().push_back(templ);
    return templ;
}

// The staged install root: stage/ beside the build folder of the running
// benchmark ("" when its own path cannot be read).
inline std::string bench_stage_root()
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../../stage/";
}

#endif
