// Per-user settings file kzm.conf and the install root.
#include "libkzm.h"

#include "Q_files.h"
#include "Q_outputs.h"
#include "Q_status.h"
#include "Q_strings.h"

#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

// Keeps the per-user settings in fixed static buffers, reads them as "key = value" lines from
// ~/.libkzm/kzm.conf or a given path, and writes them back in the order of SETTINGS. Each load
// first resets the brain viewer to its default and clears the data folder, but leaves the working
// directory and viewer executable as they were when the file lacks them. A missing or unopenable
// file counts as empty and loads with status 0. The getters hand out the buffers themselves, so
// callers see every later load. The install root is derived once from the running executable's
// path and then cached.
static char kzm_s_user_dir[Q_BUFFER];
static char kzm_s_brain_viewer[Q_BUFFER];
static char kzm_s_brain_viewer_exe[Q_BUFFER];
static char kzm_s_data_dir[Q_BUFFER];
static char kzm_s_dir[Q_BUFFER];
// Set after get_kzm_s_dir's first successful lookup, so /proc/self/exe is read at most once per
// process.
static bool kzm_s_dir_set = false;
static char kzm_conf_file_path[Q_BUFFER];

static const char* const DEFAULT_BRAIN_VIEWER = "mricron";

// The keys of kzm.conf, in the order the file is written, with their buffers.
struct Setting {
    const char* key;
    char* buffer;
};
// Keys must match exactly after trimming, unknown keys are ignored, and when a key repeats, the
// last line wins.
static const Setting SETTINGS[] = {
    {"working directory", kzm_s_user_dir},
    {"brain viewer", kzm_s_brain_viewer},
    {"brain viewer executable", kzm_s_brain_viewer_exe},
};

int getConfFilePath(char* p_buffer)
{
    // Without a home folder the path is left empty and -1 is returned. Every successful call
    // prints the path to stdout.
    const struct passwd* p_user = getpwuid(getuid());
    if (p_user == NULL || p_user->pw_dir == NULL || p_user->pw_dir[0] == '\0') {
        p_buffer[0] = '\0';
        return -1;
    }
    if (!Q_dir_exists("%s/.libkzm", p_user->pw_dir))
        Q_mkdir("%s/.libkzm", p_user->pw_dir);
    Q_format(p_buffer, Q_BUFFER, "%s/.libkzm/kzm.conf", p_user->pw_dir);
    printf("Home dir %s\n", p_buffer);
    return 0;
}

FILE* open_conf_file()
{
    if (getConfFilePath(kzm_conf_file_path) != 0)
        return NULL;
    // NULL, whether from no home folder or a file that cannot be opened, reaches read_settings,
    // which treats it as an empty file.
    return fopen(kzm_conf_file_path, "r");
}

// One line "key = value": the key is the text before the first "=", the value
// everything after it; both trimmed. Lines without key or value are skipped.
static void read_setting_line(char* s_line)
{
    Q_trim(s_line);
    // Only the first "=" splits, so "a = b=c" gives key "a" and value "b=c".
    char* p_equal = strchr(s_line, '=');
    if (p_equal == NULL)
        return;
    *p_equal = '\0';
    char* s_key = s_line;
    char* s_value = p_equal + 1;
    Q_trim(s_key);
    Q_trim(s_value);
    if (s_key[0] == '\0' || s_value[0] == '\0')
        return;
    for (const Setting& setting : SETTINGS)
        if (strcmp(s_key, setting.key) == 0)
            Q_format(setting.buffer, Q_BUFFER, "%s", s_value);
}

static void reset_settings()
{
    // Only the viewer and data folder are reset; the other settings keep their earlier values
    // across loads.
    Q_format(kzm_s_brain_viewer, Q_BUFFER, "%s", DEFAULT_BRAIN_VIEWER);
    kzm_s_data_dir[0] = '\0';
}

static int read_settings(FILE* p_file)
{
    if (p_file == NULL)
        return 0;
    static char s_line[Q_BUFFER];
    int c;
    // The line that comes back together with EOF is still parsed, so a last line without a newline
    // is not lost.
    do {
        c = Q_scan(p_file, s_line);
        read_setting_line(s_line);
    } while (c != EOF);
    return fclose(p_file);
}

int kzm_load_kzm_ini()
{
    reset_settings();
    return read_settings(open_conf_file());
}

int kzm_load_kzm_ini(const char* s_path)
{
    reset_settings();
    return read_settings(fopen(s_path, "r"));
}

int kzm_save_kzm_ini(const char* s_path)
{
    FILE* p_file = Q_openw_or_die("%s", s_path);
    bool ok = true;
    // The write comes before "&& ok", so every line is attempted even after a failure; the
    // combined result goes to Q_closew_or_die.
    for (const Setting& setting : SETTINGS)
        ok = fprintf(p_file, "%s = %s\n", setting.key, setting.buffer) >= 0 && ok;
    ok = fputc('\n', p_file) != EOF && ok;
    Q_closew_or_die(p_file, ok);
    return 0;
}

int kzm_save_kzm_ini()
{
    if (getConfFilePath(kzm_conf_file_path) != 0)
        Q_error("File '%s' not writable: the user has no home folder", "~/.libkzm/kzm.conf");
    return kzm_save_kzm_ini(kzm_conf_file_path);
}

void kzm_set_data_dir(const char* s_dir)
{
    Q_format(kzm_s_data_dir, Q_BUFFER, "%s", s_dir);
}

char* get_kzm_s_user_dir() { return kzm_s_user_dir; }
char* get_kzm_s_brain_viewer() { return kzm_s_brain_viewer; }
char* get_kzm_s_brain_viewer_exe() { return kzm_s_brain_viewer_exe; }

char* get_kzm_s_dir()
{
    if (kzm_s_dir_set)
        return kzm_s_dir;
    static char s_exe[Q_BUFFER];
    // readlink does not terminate the text, and a result filling the buffer may be truncated, so
    // both cases are refused before the NUL is placed.
    const ssize_t n = readlink("/proc/self/exe", s_exe, sizeof s_exe - 1);
    if (n < 0 || n >= (ssize_t)sizeof s_exe - 1)
        Q_error("The program's own file cannot be read from '%s'", "/proc/self/exe");
    s_exe[n] = '\0';
    char* p_slash = strrchr(s_exe, '/');
    if (p_slash != NULL)
        *p_slash = '\0';
    // Two levels above the executable's folder: /opt/kzm/bin/linux/kzm gives
    // "/opt/kzm/bin/linux/../../".
    Q_format(kzm_s_dir, Q_BUFFER, "%s/../../", s_exe);
    kzm_s_dir_set = true;
    return kzm_s_dir;
}
