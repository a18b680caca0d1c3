// Outputs and durable writes: every file the library writes is written
// under a temporary name beside its file and renamed over it only when the
// write completed, so that a file is either complete or as it was; the
// failures of an output and their messages; the temporaries that killed
// writers left, and their removal; the syncs of files and folders, and the
// record of the files a run completed, put on the disk before the run
// declares them complete. Paths are given printf-style, as in Q_files.h.
#ifndef Q_OUTPUTS_H
#define Q_OUTPUTS_H

#include "Q_strings.h"

#include <zlib.h>

#include <string>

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
// Writes the content of the file from as an output to `to` (complete or as
// it was, as Q_openw's): 0, or -1 with the cause in Q_last_output_failure
// (a read of from that failed counts as the output's). The copies of
// Q_files.h (Q_cp, and Q_mv across file systems).
int Q_output_copy(const char* from, const char* to);
// Why the last output of the calling thread that failed did not complete
// (one that could not be created, an fclose of the forms above that
// returned EOF, a Q_closew_gz that returned -1, a Q_output_copy or a Q_mv
// that returned -1): the step that failed, the file (its name as given)
// or, for FOLDER_SYNC, its folder, and the error. Until the rename the file
// is as it was; after a FOLDER_SYNC failure of Q_openw_synced the new file
// is in place, but its rename may not be on the disk.
struct Q_output_failure {
    enum Stage { WRITE, SYNC, RENAME, FOLDER_SYNC };
    Stage stage = WRITE;  // WRITE: its making, a write or its close
    std::string path;
    int error = 0;
};
Q_output_failure Q_last_output_failure();
// Notes the failure of a step that another module takes for an output (the
// rename of Q_mv) as the last of the calling thread.
void Q_note_output_failure(Q_output_failure::Stage stage, const std::string& path, int error);
// The failure as words that name the file or folder and the error:
// "'<path>' could not be written (<error>)", "'<path>' (<error>) cannot be
// synced" (the file's or the folder's sync), "'<path>' could not be put in
// place (<error>)".
std::string Q_output_failure_text(const Q_output_failure& failure);
// The one message of an output that failed: "File '<name>' not writable:
// <cause>" (kind: "File", or the caller's own word for what it writes, as
// Q_cp's "Copy: target file"). The file is named by its place (Q_set_place
// of Q_outset.h: a file staged in an output set by the name it will have),
// and the cause names the error: the error alone for a write (or the
// making, or the close) of that file, "it cannot be synced (<error>)", "it
// could not be put in place (<error>)", Q_output_failure_text for another
// file or folder (a folder whose sync failed), or "its folder '<folder>'
// does not exist" for a file that could not be made there.
std::string Q_output_error_text(const std::string& name, const Q_output_failure& failure, const char* kind = "File");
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

#endif
