// Files, folders and processes: wrappers over the POSIX interfaces with the
// library's conventions. Paths are given printf-style and formatted into a
// buffer of Q_BUFFER characters (a path that does not fit is a fatal error);
// the _or_die forms end the program through Q_error, the others report by
// their result and print nothing.
#ifndef Q_FILES_H
#define Q_FILES_H

#include "Q_strings.h"

#include <zlib.h>

#include <string>

// Opening files; the handle belongs to the caller, who closes it.
FILE* Q_openr(const char* p_template, ...) Q_PRINTF(1, 2);
FILE* Q_openr_or_die(const char* p_template, ...) Q_PRINTF(1, 2);

// Outputs. Every file written is first written under a temporary name in the
// folder of the file it replaces ("<name>.<pid>.<n>.tmp") and renamed over it
// only when the write completed: a failed write leaves the earlier file
// intact, and an output still open when the program ends (a fatal error in
// the middle of a write) is removed at exit. A symbolic link keeps pointing at
// its file, which is the one replaced; a target that exists and is no regular
// file (a device, a pipe) is written in place. The file's mode is kept, and a
// file that cannot be written (read-only) is not replaced.
//
// The plain forms return a stream whose fclose completes the output: fclose
// returns EOF, and the target stays as it was, when any write or the rename
// failed (ferror also reports a failed write). The _or_die forms end the
// program with "File '%s' not writable" when the output cannot be created.
// The "a" forms start from a copy of the target's content.
FILE* Q_openw(const char* p_template, ...) Q_PRINTF(1, 2);
FILE* Q_openw_or_die(const char* p_template, ...) Q_PRINTF(1, 2);
FILE* Q_opena(const char* p_template, ...) Q_PRINTF(1, 2);
FILE* Q_opena_or_die(const char* p_template, ...) Q_PRINTF(1, 2);
// Closes an output of the forms above without completing it: its target stays
// as it was (a run that stops before the file is whole).
void Q_abandon_output(FILE* f);
gzFile Q_openr_gz_or_die(const char* p_template, ...) Q_PRINTF(1, 2);
// A gzip output, compression level 9 with zlib's strategy letter `mode` (R:
// run-length encoding). Ended by Q_closew_gz, never by gzclose alone.
gzFile Q_openw_gz_or_die(char mode, const char* p_template, ...) Q_PRINTF(2, 3);
// Closes a gzip output; when it was written completely (written, and the close
// succeeded) it replaces its target and 0 is returned, otherwise it is removed
// and -1 returned.
int Q_closew_gz(gzFile f, bool written);
// The name under which an output stream (FILE* or gzFile) was opened, while it
// is open; nullptr for any other stream.
const char* Q_output_name(const void* handle);

// Output sets: the files of one result that belong together (maps, their
// report and region masks, a table of maxima) change together. A set stages
// its files in a staging folder in the set's folder,
// "<folder>/.staging.<pid>.<n>.tmp/", where each keeps its path relative to
// the set's folder, and Q_set_commit puts them all in place once every one is
// complete. A set that is abandoned, or a process that ends before the commit
// (a fatal error, SIGINT, SIGTERM), removes its staging folder with all it
// holds: every earlier file stays as it was. A commit moves each file that
// it replaces (and each file of a family that the new set lacks) into the
// staging folder before it moves the new one in, so a move that fails puts
// every earlier file back; SIGINT and SIGTERM wait for a commit to end. So a
// set is in place whole or not at all. Replaced files keep their mode, and a
// symbolic link keeps pointing at its file, which is the one replaced; a
// target that exists and is no regular file one may write makes the commit
// fail. Staging folders that ended processes left are removed when a set
// begins in their folder.
struct Q_output_set;
// Starts a set in folder ("" or "." for the working folder). nullptr when the
// staging folder cannot be made.
Q_output_set* Q_set_begin(const char* folder);
// The staging folder, ending in "/".
const char* Q_set_staging(const Q_output_set* set);
// Adds a file of the set, a path relative to the set's folder, and returns
// the staged name to write it under (its folders in the staging folder are
// made). The file must be written before the commit.
std::string Q_set_stage(Q_output_set* set, const std::string& member);
// A name in the staging folder for a work file that is no member (it goes
// with the staging folder).
std::string Q_set_scratch(Q_output_set* set, const std::string& name);
// A family of files, in the subfolder sub of the set's folder ("" for the
// folder itself): the names that start with prefix and that is_member(name,
// prefix) accepts. At the commit the family's files in the staging folder's
// sub (added or not) join the set, and the family's files in the target
// folder that the staged ones do not replace are removed.
void Q_set_family(Q_output_set* set, const std::string& sub, const std::string& prefix,
                  bool (*is_member)(const char* name, const char* prefix));
// Puts the set in place and ends it: 0, or -1 when a file could not be put in
// place (a staged member missing, a target that cannot be replaced, a move
// that failed), every earlier file then being as it was.
int Q_set_commit(Q_output_set* set);
// Ends the set without putting anything in place (nullptr: nothing).
void Q_set_abandon(Q_output_set* set);
// The place of a path inside a staging folder: the path without the staging
// folder's part ("a/.staging.12.0.tmp/b" is "a/b"); other paths as they are.
// What a staged file says about itself (a report's title) names its place.
std::string Q_set_place(const std::string& path);

// Files and folders.
bool Q_file_exists(const char* p_template, ...) Q_PRINTF(1, 2);
// True when the folder of char1 char2 holds an entry of exactly that name.
bool Q_file_exists_2(const char* char1, const char* char2);
bool Q_dir_exists(const char* p_template, ...) Q_PRINTF(1, 2);
bool Q_file_is_writable(const char* p_template, ...) Q_PRINTF(1, 2);
int Q_mkdir(const char* p_template, ...) Q_PRINTF(1, 2);
int Q_chmod_x(const char* p_template, ...) Q_PRINTF(1, 2);
int Q_rm(const char* p_template, ...) Q_PRINTF(1, 2);
// Removes what a failed write left at path, but only a regular file: a write
// that failed on a device or a special file (say /dev/full) must not delete it.
void Q_remove_partial(const char* path);
// Moves a file with rename(2), or by copy and removal across file systems;
// 0 on success, -1 otherwise.
int Q_mv(const char* from, const char* to);
void Q_cp(const char* s_file1, const char* p_template, ...) Q_PRINTF(2, 3);
int Q_chdir(const char* p_template, ...) Q_PRINTF(1, 2);
int Q_chdir_or_die(const char* p_template, ...) Q_PRINTF(1, 2);
// Current working folder into p_dir (Q_BUFFER characters).
void Q_getdir(char* p_dir);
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

// The stop lines of a command that a signal ends. Once a process turns them
// on, SIGINT or SIGTERM that ends it prints, after its temporaries are
// removed (and the programs it waits for have ended), the status lines
// "wThe command was stopped by SIGINT" (or SIGTERM) and "c" on standard
// output. For the process that runs a command and speaks for it; a process
// that hands the command to another program that speaks for it turns them
// off meanwhile. Returns whether they were on.
bool Q_set_stop_lines(bool on);

// Program folder (the folder of /proc/self/exe, argv[0] only as a fallback)
// and install root (two folders above it).
void Q_init(const char* v_argv0);
void Q_getprogdir(char* p_dir, const char* vs_argv0);

// The launcher: every start of another program goes through it. No shell is
// involved: argv[0] names the program (a path, or a bare name looked up on
// PATH) and the program receives exactly the words of argv (null-terminated).
// Standard output is flushed first.
//  wait != 0: waits for the program and returns its exit status (128 + the
//             signal number when a signal ended it).
//  wait == 0: starts it detached (own session, not a child of the caller) with
//             standard input, output and error on /dev/null; returns 0.
// Returns -1 when the program could not be started. SIGINT or SIGTERM that
// ends the caller while it waits is passed on to the program, and the caller
// waits for it to end before it removes its own temporaries.
int Q_execute(char wait, const char* const* argv);
// A process that must start no program (the fuzzing harnesses of tests/fuzz/)
// replaces the launcher: every call of Q_execute then goes to the replacement,
// which returns what Q_execute would. nullptr restores the launcher.
typedef int (*Q_launcher)(char wait, const char* const* argv);
void Q_set_launcher(Q_launcher launcher);
// The same with the words as arguments, ended by a null pointer.
int Q_execute_l(char wait, const char* program, ...) __attribute__((sentinel));
// Starts bin with nargs string arguments and waits; a failed start or a
// non-zero status ends the program with status -1.
int Q_execute_r(const char* bin, int nargs, ...);
// Opens an address (or a file name) with the desktop's opener, in the background.
int Q_open_browser(const char* p_template, ...) Q_PRINTF(1, 2);
// Opens "file://<working folder>/<name>".
int Q_open_browser_local(const char* p_template, ...) Q_PRINTF(1, 2);
bool Q_program_exists(const char* p_template, ...) Q_PRINTF(1, 2);

// The memory, in bytes, that the system can give a new program without
// swapping (MemAvailable of /proc/meminfo); -1 when it cannot be read.
long long Q_available_memory();

#endif
