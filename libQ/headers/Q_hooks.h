// Points where the tests inject faults: the renames of a commit or a
// recovery, which can end the process or fail, and named places where the
// process can be held until the test lets it go on, so that a second process
// meets it exactly there.
//
// The library that the programs are built with does nothing at these points
// and reads no environment. Only the library built for the tests
// (KZM_TEST_HOOKS) reads:
// - KZM_TEST_KILL_AT_RENAME=N: SIGKILL before the N-th rename, as an
//   out-of-memory kill or a power loss would end the process;
// - KZM_TEST_TERM_AT_RENAME=N: SIGTERM there;
// - KZM_TEST_FAIL_RENAMES=N,M,...: those renames fail;
// - KZM_TEST_PAUSE_AT=<point>:<n> with KZM_TEST_PAUSE_FILE=<path>: the n-th
//   time (the first without ":<n>") the process reaches the point, it
//   creates the file and waits until the test removes it. The renames are
//   the point "rename", and the start of a program by the launcher the
//   point "exec", reached in the started program's process just before its
//   exec (counted there). Several points, separated by ",", hold the process
//   at each in turn, through the same file;
// - KZM_TEST_ERROR_AT=<point>:<n>: the n-th time (the first without ":<n>")
//   the process reaches the point, it ends there through Q_error with "A
//   fault was injected at <point>", as a fatal error found there would end
//   it. The point "worker" is reached by every worker thread of Q_threads
//   as it begins its work, the point "rename" before every rename of a
//   commit or a recovery;
// - KZM_TEST_FLOCK_ERROR=<errno name>[:<kind>]: every flock of a lock file
//   of that kind ("folder", "model", "owner", "temporary": the lock of an
//   output's temporary, Q_outputs.h; of every kind without ":") fails with
//   that error (ENOLCK, EBADF, EIO or EINVAL), as on a network disk whose
//   lock service is down;
// - KZM_TEST_SYNC_LOG=<path>: every file and folder that was synced
//   (Q_sync_file and Q_sync_path of Q_outputs.h, which every sync of the
//   library goes through: a durable write's, Q_written_sync's, an output
//   set's) is added to the file as a line "<device>:<inode> <path>", so that
//   a test can tell which writing of a file reached the disk;
// - KZM_TEST_SYNC_ERROR=N: the N-th sync of the process (counted the same
//   way) fails with EIO and syncs nothing, as on a disk that lost a write.
#ifndef Q_HOOKS_H
#define Q_HOOKS_H

// Before the count-th rename of a commit or a recovery: false when the rename
// must fail.
bool Q_hook_rename(int count);
// A place where a test may hold the process.
void Q_hook_pause(const char* point);
// A place where a test may end the process by a fatal error.
void Q_hook_error(const char* point);
// flock(fd, operation) of a lock file of the kind given ("folder", "model",
// "owner", "temporary"), or its injected failure: -1 with errno set. Every
// flock goes through it, by Q_flock (Q_files.h).
int Q_hook_flock(int fd, int operation, const char* kind);
// fsync(fd) of a sync of the library (Q_outputs.h's Q_sync_file), or its
// injected failure: -1 with errno EIO.
int Q_hook_fsync(int fd);
// After a sync of the file or folder open as fd.
void Q_hook_synced(int fd, const char* path);

#endif
