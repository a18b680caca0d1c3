// Files and folders, and the program folder.
#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_memory.h"
#include "Q_outputs.h"
#include "Q_status.h"
#include "path_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------- opening files

FILE* Q_openr(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    // Returns null when the file cannot be opened and leaves the decision to the caller;
    // Q_openr_or_die below makes that case fatal instead.
    return fopen(path.c_str(), "r");
}

FILE* Q_openr_or_die(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    FILE* f = fopen(path.c_str(), "r");
    if (!f) Q_error("File '%s' not found", path.c_str());
    return f;
}

gzFile Q_openr_gz_or_die(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    // errno is cleared first so that an ENOMEM seen afterwards can only come from this gzopen,
    // which tells running out of memory apart from a missing file.
    errno = 0;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f && errno == ENOMEM) Q_out_of_memory("to read compressed file '%s'", path.c_str());
    if (!f) Q_error("Compressed file '%s' not found", path.c_str());
    return f;
}

// ---------------------------------------------------------------- files and folders

bool Q_file_exists(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    // F_OK asks only whether the path exists, not whether it can be read or written.
    return access(path.c_str(), F_OK) == 0;
}

bool Q_file_exists_2(const char* char1, const char* char2)
{
    Q_path_buffer joined, dir, file;
    Q_format(joined.data(), Q_BUFFER, "%s%s", char1, char2);
    Q_explode_path(joined.c_str(), dir.data(), file.data());
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    // The file name is compared byte for byte with each entry of the folder, instead of letting
    // the system resolve the joined path.
    while (const dirent* e = readdir(d))
        if (strcmp(e->d_name, file.c_str()) == 0) {
            found = true;
            break;
        }
    closedir(d);
    return found;
}

bool Q_path_stays_inside(const std::string& relative)
{
    // Splits at each '/' and rejects any component that is exactly "..". For example, "a/../b"
    // fails, while "a/..b" and "b.." pass. The bound start <= size also visits an empty last
    // component; after the last component start becomes size + 1, which ends the loop.
    for (size_t start = 0; start <= relative.size();) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end - start == 2 && relative.compare(start, 2, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

bool Q_dir_exists(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    DIR* d = opendir(path.c_str());
    if (d) closedir(d);
    return d != nullptr;
}

// An existing file must be writable; a new one needs a writable folder. The
// probe neither creates nor empties the file.
bool Q_file_is_writable(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    // An existing file is judged by its own write permission alone, whatever its folder allows.
    if (access(path.c_str(), F_OK) == 0) return access(path.c_str(), W_OK) == 0;
    Q_path_buffer dir, file;
    // For a path with no folder part the folder comes back as ".", so the working folder is
    // probed.
    Q_explode_path(path.c_str(), dir.data(), file.data());
    return access(dir.c_str(), W_OK) == 0;
}

int Q_mkdir(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    // The mode 0755 is further reduced by the process umask.
    return mkdir(path.c_str(), 0755);
}

int Q_chmod_x(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    // The owner may read, write and run the file; group and others may read and run it.
    return chmod(path.c_str(), 0755);
}

int Q_rm(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return remove(path.c_str());
}

void Q_remove_partial(const char* path)
{
    struct stat st;
    // lstat does not follow a symbolic link, so only a regular file is removed, never a link, a
    // folder or any other kind of entry.
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) remove(path);
}

// Copies a file through an output of its own (Q_output_copy); false when
// the source cannot be read or the target cannot be written completely
// (*target_failed tells which; the target is then as it was, and the failure
// is noted as an output's).
static bool copy_file(const char* from, const char* to, bool* target_failed)
{
    *target_failed = false;
    FILE* in = fopen(from, "rb");
    // Trying the source first keeps target_failed false when the source cannot be read, so callers
    // can tell the two failures apart.
    if (!in) return false;
    fclose(in);
    *target_failed = Q_output_copy(from, to) != 0;
    return !*target_failed;
}

int Q_mv(const char* from, const char* to)
{
    if (rename(from, to) == 0) return 0;
    // EXDEV means the two paths are on different file systems, where rename cannot work; only in
    // that case is the file copied and the source removed.
    if (errno != EXDEV) {
        Q_note_output_failure(Q_output_failure::RENAME, to, errno);
        return -1;
    }
    bool target_failed;
    if (!copy_file(from, to, &target_failed)) {
        // A failing target has already been noted by the copy, so only a failing source is noted
        // here.
        if (!target_failed) Q_note_output_failure(Q_output_failure::RENAME, to, errno);
        return -1;
    }
    // The source is removed only after a complete copy. If removal fails, the copy stays at the
    // target and the call still returns -1.
    if (remove(from) == 0) return 0;
    Q_note_output_failure(Q_output_failure::RENAME, to, errno);
    return -1;
}

void Q_cp(const char* s_file1, const char* p_template, ...)
{
    FORMAT_PATH(target, p_template);
    bool target_failed;
    if (!copy_file(s_file1, target.c_str(), &target_failed)) {
        if (target_failed)
            Q_error("%s", Q_output_error_text(target.c_str(), Q_last_output_failure(), "Copy: target file").c_str());
        Q_error("Copy: source file '%s' not found", s_file1);
    }
}

int Q_chdir(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    return chdir(path.c_str());
}

int Q_chdir_or_die(const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    const int result = chdir(path.c_str());
    if (result != 0) Q_error("Folder '%s' not found", path.c_str());
    return result;
}

void Q_getdir(char* p_dir)
{
    if (!getcwd(p_dir, Q_BUFFER)) Q_error("Working folder not readable");
}

int Q_flock(int fd, int operation, const char* kind)
{
    int result;
    // A lock wait interrupted by a signal (EINTR) is retried. Any other failure is returned with
    // errno set.
    while ((result = Q_hook_flock(fd, operation, kind)) != 0 && errno == EINTR) {
    }
    return result;
}

void Q_explode_path(const char* s_path, char* s_dir, char* s_file)
{
    const char* slash = strrchr(s_path, '/');
    const char* backslash = strrchr(s_path, '\\');
    // The later of the last '/' and the last '\\' wins, so "a\\b/c.txt" gives the folder "a\\b/"
    // and the file "c.txt".
    const char* cut = slash > backslash ? slash : backslash;
    if (!cut) {
        // A bare name is taken to lie in the working folder.
        strcpy(s_dir, ".");
        strcpy(s_file, s_path);
        return;
    }
    const size_t n = static_cast<size_t>(cut - s_path) + 1;
    memmove(s_dir, s_path, n);
    // The folder keeps its trailing separator, so "a/b.txt" gives "a/" and "b.txt".
    s_dir[n] = '\0';
    strcpy(s_file, cut + 1);
}

void Q_convert_path_to_linux(char* s_path) { Q_replace(s_path, '\\', '/'); }
void Q_convert_path_to_windows(char* s_path) { Q_replace(s_path, '/', '\\'); }

int Q_ls(char*** pvs_file, const char* s_dir, const char* s_start_with, const char* s_end_with)
{
    *pvs_file = nullptr;
    DIR* d = opendir(s_dir);
    // When the folder cannot be opened the count is 0 and *pvs_file stays null.
    if (!d) return 0;
    std::vector<char*> names;
    const size_t prefix = strlen(s_start_with), suffix = strlen(s_end_with);
    while (const dirent* e = readdir(d)) {
        const size_t n = strlen(e->d_name);
        // The n < suffix test keeps e->d_name + n - suffix inside the name. The prefix is matched
        // by strncmp over the prefix's length only.
        if (n < suffix || strncmp(e->d_name, s_start_with, prefix) != 0 ||
            strcmp(e->d_name + n - suffix, s_end_with) != 0)
            continue;
        names.push_back(Q_malloc_string("%s", e->d_name));
    }
    closedir(d);
    Q_sort_string_asc(static_cast<int>(names.size()), names.data());
    // The caller receives both the array and each name allocated here, sorted in ascending order.
    char** vs_file = Q_malloc_pchar(names.size());
    std::copy(names.begin(), names.end(), vs_file);
    *pvs_file = vs_file;
    return static_cast<int>(names.size());
}

// ---------------------------------------------------------------- program folder

// Folder of the running program's file, from /proc/self/exe.
static bool exe_folder(char* s_dir)
{
    std::vector<char> target(Q_BUFFER);
    const ssize_t n = readlink("/proc/self/exe", target.data(), target.size());
    // readlink does not terminate the text it writes. A result that fills the whole buffer may
    // have been cut short, so it is refused.
    if (n <= 0 || n >= static_cast<ssize_t>(target.size())) return false;
    target[n] = '\0';
    char* cut = strrchr(target.data(), '/');
    if (!cut) return false;
    // For "/prog" the cut falls on the first character; keeping that '/' leaves "/" instead of an
    // empty folder.
    if (cut == target.data()) cut++;  // a program in the root folder
    *cut = '\0';
    strcpy(s_dir, target.data());
    return true;
}

// Absolute, resolved form of a folder; a folder that cannot be resolved is fatal.
static void resolve_folder_or_die(const char* s_folder, char* s_resolved)
{
    // With a null buffer, realpath allocates its result, which is freed below after the length
    // check against Q_BUFFER.
    char* resolved = realpath(s_folder, nullptr);
    if (!resolved) Q_error("Folder '%s' not found", s_folder);
    if (strlen(resolved) >= Q_BUFFER) Q_error("Text too long: more than %i characters", Q_BUFFER - 1);
    strcpy(s_resolved, resolved);
    free(resolved);
}

void Q_init(const char* v_argv0)
{
    printf("qinit entry v_argv0 %s\n", v_argv0);
    fflush(stdout);
    char* s_program_dir = get_qs_programdir();
    // The folder of the executable is preferred; argv[0] is used only when /proc/self/exe gives no
    // usable path.
    if (!exe_folder(s_program_dir)) {
        // argv[0] as the fallback: its folder part, or the working folder.
        Q_path_buffer dir, file;
        Q_explode_path(v_argv0, dir.data(), file.data());
        resolve_folder_or_die(dir.c_str(), s_program_dir);
    }
    fflush(stdout);
    // Seeds rand with the current second, so runs started within the same second get the same
    // sequence.
    srand(static_cast<unsigned>(time(nullptr)));
    printf("qinit exit qs_programdir %s\n", s_program_dir);
}

void Q_getprogdir(char* p_dir, const char* vs_argv0)
{
    printf("getprogdir entry argv %s\n", vs_argv0);
    Q_init(vs_argv0);
    Q_path_buffer root;
    // Two levels above the program folder: a program folder of /a/b/c resolves to /a.
    Q_format(root.data(), Q_BUFFER, "%s/../..", get_qs_programdir());
    resolve_folder_or_die(root.c_str(), p_dir);
    printf("getprogdir exit pdir %s\n", p_dir);
}
