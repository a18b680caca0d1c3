// The ways to a folder.
#include "Q_ways.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Gives "." when get_current_dir_name returns null; Q_enter_folder reads that "." as the sign to
// skip the by-name route.
std::string Q_working_folder_as_reached()
{
    // get_current_dir_name gives PWD when it names the working folder.
    char* named = get_current_dir_name();
    const std::string folder = named != nullptr ? named : ".";
    free(named);
    return folder;
}

// Builds an absolute path one step at a time, dropping empty and "." steps. For example,
// "/a/./b/../c" gives "/a/c". A result with no steps gives "/".
std::string Q_absolute_path_by_steps(const std::string& path, bool by_name)
{
    std::vector<std::string> steps;
    std::string out;  // the steps kept, joined
    for (size_t start = 0; start < path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string step = path.substr(start, slash - start);
        start = slash + 1;
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            struct stat st;
            // Without by_name, ".." removes the last step only if lstat finds a real folder there.
            // A symbolic link fails S_ISDIR under lstat, so the ".." is kept and later resolution
            // follows the link. Once a ".." is kept, later ".." steps stack on it.
            if (!steps.empty() && steps.back() != ".." &&
                (by_name || (lstat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))) {
                steps.pop_back();
                // rfind always finds the slash that was added with the popped step.
                out.resize(out.rfind('/'));
                continue;
            }
            // By name, ".." at the top stays there.
            if (by_name) continue;
        }
        steps.push_back(step);
        out += "/" + step;
    }
    return out.empty() ? "/" : out;
}

int Q_enter_folder(const std::string& folder)
{
    // The folder must exist as named, every step of the way (as a shell's
    // cd refuses "missing/..").
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    // An absolute folder gets an empty base, and the doubled slash this makes is dropped as an
    // empty step.
    const std::string base = folder[0] == '/' ? std::string() : Q_working_folder_as_reached();
    if (base != ".") {
        const std::string named = Q_absolute_path_by_steps(base + "/" + folder, true);
        if (chdir(named.c_str()) == 0) return setenv("PWD", named.c_str(), 1);
    }
    // Fallback when the named path was not reached: enter the folder as given, and take PWD from
    // getcwd, or unset PWD if getcwd fails.
    if (chdir(folder.c_str()) != 0) return -1;
    char* resolved = getcwd(nullptr, 0);
    const int result = resolved != nullptr ? setenv("PWD", resolved, 1) : unsetenv("PWD");
    free(resolved);
    return result;
}

std::string Q_folder_of(const std::string& path)
{
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == "/") return text;
    const size_t slash = text.rfind('/');
    const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    // A last step of "." or ".." cannot be cut off, so "/.." is appended: ".." gives "../..", "a/"
    // gives ".".
    if (text.empty() || last == "." || last == "..") return (text.empty() ? "." : text) + "/..";
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : text.substr(0, slash);
}

std::string Q_folder_shown(const std::string& folder)
{
    if (folder.empty() || folder == "./") return ".";
    if (folder.size() > 1 && folder.back() == '/') return folder.substr(0, folder.size() - 1);
    return folder;
}

std::string Q_folder_named_from_here(const std::string& folder)
{
    char resolved[PATH_MAX];
    // The named working folder is tried before the resolved one, and a relative or empty entry is
    // skipped.
    const std::string ways[] = {Q_working_folder_as_reached(), getcwd(resolved, sizeof resolved) ? resolved : ""};
    for (std::string here : ways) {
        if (here.empty() || here[0] != '/') continue;
        if (folder == here) return ".";
        if (here != "/") here += "/";
        if (folder.compare(0, here.size(), here) == 0) return folder.substr(here.size());
    }
    return folder;
}
