// Files and folders: wrappers over the POSIX interfaces with the library's
// conventions (reading files, existence tests, making, removing, moving and
// copying files and folders, changing folder, listing, the locks of lock
// files), and the program folder. Paths are given printf-style and
// formatted into a buffer of Q_BUFFER characters (a path that does not fit
// is a fatal error); the _or_die forms end the program through Q_error, the
// others report by their result and print nothing. Files written go through
// the outputs (Q_outputs.h), the way to a folder is Q_ways.h's, the starts
// of other programs Q_launch.h's.
#ifndef Q_FILES_H
#define Q_FILES_H

#include "Q_strings.h"

#include <zlib.h>

#include <string>

// Opening files to read; the handle belongs to the caller, who closes it.
FILE* Q_openr(const char* p_template, ...) Q_PRINTF(1, 2);
FILE* Q_openr_or_die(const char* p_template, ...) Q_PRINTF(1, 2);
gzFile Q_openr_gz_or_die(const char* p_template, ...) Q_PRINTF(1, 2);

// Files and folders.
bool Q_file_exists(const char* p_template, ...) Q_PRINTF(1, 2);
// True when the folder of char1 char2 holds an entry of exactly that name.
bool Q_file_exists_2(const char* char1, const char* char2);
// Whether a relative path has no ".." part, so that it names a place inside
// the folder it is relative to.
bool Q_path_stays_inside(const std::string& relative);
bool Q_dir_exists(const char* p_template, ...) Q_PRINTF(1, 2);
bool Q_file_is_writable(const char* p_template, ...) Q_PRINTF(1, 2);
int Q_mkdir(const char* p_template, ...) Q_PRINTF(1, 2);
int Q_chmod_x(const char* p_template, ...) Q_PRINTF(1, 2);
int Q_rm(const char* p_template, ...) Q_PRINTF(1, 2);
// Removes what a failed write left at path, but only a regular file: a write
// that failed on a device or a special file (say /dev/full) must not delete it.
void Q_remove_partial(const char* path);
// Moves a file with rename(2), or by copy and removal across file systems;
// 0 on success, -1 otherwise, with the cause in Q_last_output_failure
// (Q_outputs.h).
int Q_mv(const char* from, const char* to);
// Copies a file through an output (Q_outputs.h): the target is complete or
// as it was. A source that cannot be read ends the program ("Copy: source
// file '%s' not found"), and so does a target that cannot be written
// ("Copy: target file '%s' not writable: <cause>", as Q_output_error).
void Q_cp(const char* s_file1, const char* p_template, ...) Q_PRINTF(2, 3);
int Q_chdir(const char* p_template, ...) Q_PRINTF(1, 2);
int Q_chdir_or_die(const char* p_template, ...) Q_PRINTF(1, 2);
// Current working folder into p_dir (Q_BUFFER characters), its links
// resolved.
void Q_getdir(char* p_dir);

// flock(fd, operation) of a lock file of a kind ("folder", "model", "owner",
// "temporary": the test hooks can make each kind fail, Q_hooks.h), tried
// again when a signal interrupts it. 0, or -1 with errno.
int Q_flock(int fd, int operation, const char* kind);
// s_dir receives the path up to and including its last "/" or "\\", s_file the
// rest; a path without separator gives "." and the whole path.
void Q_explode_path(const char* s_path, char* s_dir, char* s_file);
void Q_convert_path_to_linux(char* s_path);
void Q_convert_path_to_windows(char* s_path);
// Lists the entries of s_dir that begin with s_start_with and end with
// s_end_with, sorted byte-wise; *pvs_file receives a new array of new copies
// (the caller frees the copies and the array). Returns their number, 0 when the
// folder cannot be opened.
int Q_ls(char*** pvs_file, const char* s_dir, const char* s_start_with, const char* s_end_with);

// Program folder (the folder of /proc/self/exe, argv[0] only as a fallback)
// and install root (two folders above it).
void Q_init(const char* v_argv0);
void Q_getprogdir(char* p_dir, const char* vs_argv0);

#endif
