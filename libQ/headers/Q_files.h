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
// the middle of a write) is removed at exit. Its writer holds a lock on the
// temporary (flock, exclusive) from its making until it is renamed or
// removed, which tells the temporary of a running writer from one that a
// writer killed outright left (Q_is_stale_temporary), on any machine that
// shares the folder. A symbolic link keeps pointing at
// its file, which is the one replaced; a target that exists and is no regular
// file (a device, a pipe) is written in place. The file's mode is kept, and a
// file that cannot be written (read-only) is not replaced.
//
// The plain forms return a stream whose fclose completes the output: fclose
// returns EOF, and the target stays as it was, when any write or the rename
// failed (ferror also reports a failed write). The _or_die forms end the
// program when the output cannot be created, as Q_output_error does ("File
// '%s' not writable: <cause>", the cause ": its folder '<folder>' does not
// exist" when that is why; the gzip form likewise, "Compressed file ...").
// The "a" forms start from a copy of the target's content.
FILE* Q_openw(const char* p_template, ...) Q_PRINTF(1, 2);
FILE* Q_openw_or_die(const char* p_template, ...) Q_PRINTF(1, 2);
// As Q_openw, for a file that must survive a power loss whole (the settings
// that describe every result): at its fclose the file is synced before its
// rename and its folder after it, and fclose fails when either cannot be
// (when the folder cannot be, the new file is in place, but its rename may
// not be on the disk): Q_last_output_failure tells which.
FILE* Q_openw_synced(const char* p_template, ...) Q_PRINTF(1, 2);
FILE* Q_opena(const char* p_template, ...) Q_PRINTF(1, 2);
FILE* Q_opena_or_die(const char* p_template, ...) Q_PRINTF(1, 2);
// Closes an output of the forms above without completing it: its target stays
// as it was (a run that stops before the file is whole).
void Q_abandon_output(FILE* f);
// Completes an output of the forms above (its fclose). written tells whether
// every write of the caller succeeded; when not, the output is abandoned.
// 0 when its target holds the new file; otherwise -1, with the cause in
// Q_last_output_failure (the error of the stream's write that failed, EIO
// when the caller's failure never reached the file).
int Q_closew(FILE* f, bool written);
// Q_closew, and a failure ends the program (Q_output_error) naming the
// output as it was opened.
void Q_closew_or_die(FILE* f, bool written);
// Ends the program after a write to the open stream f failed, naming the
// file and the error: an output of the forms above as it was opened, with the
// error of its write that failed (the stream stays open: the end of the
// program removes its temporary); any other stream by the file that its
// descriptor names, with errno (call it right after the failed write).
[[noreturn]] void Q_write_error(FILE* f);
gzFile Q_openr_gz_or_die(const char* p_template, ...) Q_PRINTF(1, 2);
// A gzip output, compression level 9 with zlib's strategy letter `mode` (R:
// run-length encoding). Written by Q_gzwrite_all, which keeps the error of
// a write that failed for the failure of the output; ended by Q_closew_gz,
// never by gzclose alone.
gzFile Q_openw_gz_or_die(char mode, const char* p_template, ...) Q_PRINTF(2, 3);
// Writes bytes to a gzip output (any length: in pieces that gzwrite takes);
// false when a write failed.
bool Q_gzwrite_all(gzFile f, const void* data, size_t bytes);
// Closes a gzip output; when it was written completely (written, and the close
// succeeded) it replaces its target and 0 is returned, otherwise it is removed
// and -1 returned, with the cause in Q_last_output_failure.
int Q_closew_gz(gzFile f, bool written);
// Why the last output of the calling thread that failed did not complete
// (one that could not be created, an fclose of the forms above that
// returned EOF, a Q_closew_gz that returned -1): the step that failed, the
// file (its name as given) or, for FOLDER_SYNC, its folder, and the error.
// Until the rename the file is as it was; after a FOLDER_SYNC failure of
// Q_openw_synced the new file is in place, but its rename may not be on the
// disk.
struct Q_output_failure {
    enum Stage { WRITE, SYNC, RENAME, FOLDER_SYNC };
    Stage stage = WRITE;  // WRITE: its making, a write or its close
    std::string path;
    int error = 0;
};
Q_output_failure Q_last_output_failure();
// The failure as words that name the file or folder and the error:
// "'<path>' could not be written (<error>)", "'<path>' (<error>) cannot be
// synced" (the file's or the folder's sync), "'<path>' could not be put in
// place (<error>)".
std::string Q_output_failure_text(const Q_output_failure& failure);
// The one message of an output that failed: "File '<name>' not writable:
// <cause>". The file is named by its place (Q_set_place of Q_outset.h: a
// file staged in an output set by the name it will have), and the cause
// names the error: the error alone for a write (or the making, or the close)
// of that file, "it cannot be synced (<error>)", "it could not be put in
// place (<error>)", Q_output_failure_text for another file or folder (a
// folder whose sync failed), or "its folder '<folder>' does not exist" for
// a file that could not be made there.
std::string Q_output_error_text(const std::string& name, const Q_output_failure& failure);
// Ends the program (Q_error) with Q_output_error_text for the file named
// and the last output of the calling thread that failed. Every writer ends a
// failed output so; a failure met while SIGINT or SIGTERM ends the process
// prints nothing (Q_error), the command ends as stopped.
[[noreturn]] void Q_output_error(const char* p_template, ...) Q_PRINTF(1, 2);
// The name under which an output stream (FILE* or gzFile) was opened, while it
// is open; nullptr for any other stream.
const char* Q_output_name(const void* handle);

// Temporaries are named "<name>.<pid>.<n>.tmp" (outputs, and the staging
// folders of output sets, Q_outset.h). True when entry has that form; *name
// and *pid receive its parts.
bool Q_temporary_parts(const std::string& entry, std::string* name, long* pid);
// True when the entry of folder is such a temporary, a regular file, whose
// writer ended before it could clean up: its writer's lock can be taken (a
// process number alone says nothing of a writer on another machine that
// shares the folder). A temporary that an earlier version wrote, which took
// no lock, is judged by its lock as well, and stays while a process of its
// number runs on this machine. *name receives the name.
bool Q_is_stale_temporary(const std::string& folder, const std::string& entry, std::string* name);
// Removes every stale temporary of a folder: what processes killed in the
// middle of their writes left there (the logs of a killed fit). Each is
// judged again, under its lock, as it is removed.
void Q_remove_stale_temporaries(const char* folder);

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
// 0 on success, -1 otherwise, with the cause in Q_last_output_failure.
int Q_mv(const char* from, const char* to);
void Q_cp(const char* s_file1, const char* p_template, ...) Q_PRINTF(2, 3);
int Q_chdir(const char* p_template, ...) Q_PRINTF(1, 2);
int Q_chdir_or_die(const char* p_template, ...) Q_PRINTF(1, 2);
// Current working folder into p_dir (Q_BUFFER characters), its links
// resolved.
void Q_getdir(char* p_dir);

// The way a folder was reached. A folder reached through a link (an
// analysis folder kept on another disk, linked back into its data folder)
// lies, for the user, in the folder that holds the link; the process knows
// only the folder the link leads to, unless the way is kept in PWD, as a
// shell's cd keeps it.
//
// The working folder by the way it was reached: PWD when it still names the
// working folder (it differs from the resolved name only when the way led
// through a link), else the resolved name; "." when neither can be had.
std::string Q_working_folder_as_reached();
// Enters a folder by the way it is named, as a shell's cd does: a relative
// name is joined to the working folder as reached, its "." steps dropped and
// its ".." steps taken by the name (each takes the step before it away, not
// the folder above a link's target), and PWD receives that absolute name,
// so that this process and every program it starts know the way. Where that
// name cannot be entered, the folder is entered as named and PWD receives
// its resolved name. 0, or -1 (errno) when it cannot be entered.
int Q_enter_folder(const std::string& folder);
// An absolute path by its steps: without its "." steps, which name the
// folder they stand in, and without each ".." step with the step before it.
// by_name: every such pair goes, as a shell's cd takes them ("/a/b/../c/."
// is "/a/c"; ".." at "/" stays there). Otherwise only where the step before
// is a folder and no link, as the system takes ".." back to the same folder;
// a ".." after a link leads above the link's target, and stays.
std::string Q_absolute_path_by_steps(const std::string& path, bool by_name);

// The folder that holds a path, by its text: "a/b" (and "a/b/") is in "a",
// "a" in ".", "/a" in "/", "/" in itself. A path whose last step is "." or
// ".." (and "") names a folder that lies above that step, not in it: it is
// in "<path>/..". Each step up a path goes through it.
std::string Q_folder_of(const std::string& path);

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

// Syncs a file or a folder to the disk: 0, or the error (errno) that
// stopped it (ENOENT for a path that is not there). Every sync of the
// library goes through these two (the tests' hooks count them, Q_hooks.h).
int Q_sync_path(const std::string& path);
// Syncs the file open as fd (path names it for the hooks): 0 or the error.
int Q_sync_file(int fd, const std::string& path);

// Durable writes. A file written in place (a temporary renamed over its
// name) reaches the disk when the system writes it out, up to half a minute
// later: a power loss before then can leave an empty or an earlier file under
// the new name. A run that is about to declare its files complete (a marker
// that readers trust) records them and puts them on the disk first.
//
// Opens the record (empty). While it is open, the map writers (Q_save_nifti
// of Q_nifti.h, Q_save_binary of Q_rawmap.h) note every file they complete,
// from any thread; the run notes its other outputs (reports, logs) itself.
void Q_written_open();
// Notes a file of the record, and starts writing it out to the disk (the
// run goes on meanwhile); nothing while no record is open.
void Q_written_note(const std::string& path);
// Syncs every file of the record (in the calling thread), then the folders that
// hold them and the folders above those in their paths (their entries, the
// renames, the folders made), and closes the record. A file that went
// meanwhile is passed over. True when all was synced, else false with
// *failed (when given) naming the first file or folder that could not be,
// with the reason.
bool Q_written_sync(std::string* failed = nullptr);

// Program folder (the folder of /proc/self/exe, argv[0] only as a fallback)
// and install root (two folders above it).
void Q_init(const char* v_argv0);
void Q_getprogdir(char* p_dir, const char* vs_argv0);

// The launcher: every start of another program goes through it. No shell is
// involved: argv[0] names the program (a path, or a bare name looked up on
// PATH) and the program receives exactly the words of argv (null-terminated).
// Standard output is flushed first. The program starts with SIGINT and
// SIGTERM unblocked, whatever the caller holds (but see Q_execute_speaker).
//  wait != 0: waits for the program and returns its exit status (128 + the
//             signal number when a signal ended it). The program does the
//             caller's work, and ends with the caller: when the caller (the
//             thread that started it) ends without ending it first, killed
//             outright or crashed, the program receives SIGKILL.
//  wait == 0: starts it detached (own session, not a child of the caller) with
//             standard input, output and error on /dev/null; returns 0. It
//             outlives the caller (a browser, a viewer).
// Returns -1 when the program could not be started. SIGINT or SIGTERM that
// ends the caller while it waits is passed on to the program, and the caller
// waits for it to end before it removes its own temporaries.
int Q_execute(char wait, const char* const* argv);
// As Q_execute(1, argv); *ending_signal receives the signal that ended the
// program, 0 when it exited or could not be started.
int Q_execute_wait(const char* const* argv, int* ending_signal);
// As Q_execute_wait, for a program that speaks for the caller's command
// (kzm_engine started by kzm_shell, Q_signals.h): it starts with SIGINT and
// SIGTERM held, so that no signal ends it before it can print its stop
// lines (it takes them then), and *printed_stop_lines receives whether it
// printed them (it tells through a pipe that its environment names,
// Q_STOP_LINES_MARKER_VARIABLE). Only for programs that hold the signals
// from their start themselves (Q_ending_signals_held_from_start): any other
// would never take them.
int Q_execute_speaker(const char* const* argv, int* ending_signal, bool* printed_stop_lines);
// The one text of a program that a signal ended, for its caller's `w`
// line: "The program 'kzm_engine' was ended by signal SIGKILL" (program is
// a path or a name; its last part is named).
std::string Q_ended_by_signal_text(const char* program, int signal_number);
// A process that must start no program (the fuzzing harnesses of tests/fuzz/)
// replaces the launcher: every call of Q_execute then goes to the replacement,
// which returns what Q_execute would. nullptr restores the launcher.
typedef int (*Q_launcher)(char wait, const char* const* argv);
void Q_set_launcher(Q_launcher launcher);
// The same with the words as arguments, ended by a null pointer.
int Q_execute_l(char wait, const char* program, ...) __attribute__((sentinel));
// Starts bin with nargs string arguments and waits; a failed start or a
// non-zero status ends the program with status -1, a signal that ended bin
// through Q_error with Q_ended_by_signal_text.
int Q_execute_r(const char* bin, int nargs, ...);
// Opens an address (or a file name) with the desktop's opener, in the background.
int Q_open_browser(const char* p_template, ...) Q_PRINTF(1, 2);
// Opens "file://<working folder>/<name>".
int Q_open_browser_local(const char* p_template, ...) Q_PRINTF(1, 2);
bool Q_program_exists(const char* p_template, ...) Q_PRINTF(1, 2);

#endif
