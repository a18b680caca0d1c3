// The memory a process can still have.
#ifndef Q_MEMORY_H
#define Q_MEMORY_H

#include <string>

// The memory, in bytes, that the process can still have without swapping or
// being refused: the smallest of the system's MemAvailable (/proc/meminfo),
// the room under the cgroup limits of the process and of every cgroup above
// it (v2 memory.max less memory.current, v1 memory.limit_in_bytes less
// memory.usage_in_bytes, the file cache not used lately - inactive_file, v1
// total_inactive_file, of memory.stat - counted as room, since the kernel
// reclaims it before it refuses memory), and the room under RLIMIT_AS (less
// the address space in use, VmSize) and RLIMIT_DATA (less the data in use,
// VmData). *bound (when given) receives what gave the smallest:
// "MemAvailable", "cgroup", "RLIMIT_AS" or "RLIMIT_DATA". -1 when none can
// be read.
long long Q_available_memory(const char** bound = nullptr);

// The room under the memory limit of one cgroup whose controller files are
// in the folder (v2: memory.max, memory.current; v1: memory.limit_in_bytes,
// memory.usage_in_bytes): the limit less the usage, with the file cache not
// used lately (inactive_file of memory.stat, v1 total_inactive_file)
// counted as room. -1 without a limit ("max", or v1's largest number).
long long Q_cgroup_room(const char* s_folder, bool v1);

// What a run asks of one limit, the room under it, the limit's name and
// what of the threads it counts ("", "stacks" or "stacks and allocator
// arenas").
struct Q_memory_need {
    long long asked, room;
    const char* bound;
    const char* threads_take;
};
// Whether a run that allocates `data` bytes and starts `threads` worker
// threads besides the calling one has room under every limit that can be
// read: the data against MemAvailable and the cgroups; the data and each
// thread's stack (the size new threads get, with its guard page) against
// RLIMIT_DATA; the data, each stack and each thread's allocator arena (the
// 64 MB of address space that the allocator reserves for a thread's own
// heap on a 64-bit system; an arena that earlier threads of the process made
// is taken again, and counts no more) against RLIMIT_AS. A stack that the C
// library keeps from an ended thread of the process (it keeps up to 40 MB
// of them, in use as data and address space) is taken again by a new thread
// too, and counts no more either. False, with the first limit without room
// in *need, when one has none.
bool Q_memory_fits(long long data, int threads, Q_memory_need* need);

// The stacks of ended threads that the C library keeps for new threads of the
// process (stack-sized mappings with their guard page that no running thread
// uses), from /proc/self/maps.
int Q_memory_cached_stacks();

// Steps that run one after another in one process give back between them
// what the step before no longer holds:
// - Q_memory_blocks_apart, called before the first step: every block of at
//   least Q_MEMORY_APART_BYTES is mapped apart from the allocator's heaps from
//   then on, so that freeing it gives its pages back at once. Without it the
//   allocator raises that threshold to the largest block freed so far, and the
//   maps that a step's threads read stay in their arenas, counted as data in
//   use, after the step freed them.
// - Q_memory_give_back, after each step: the free pages at the top of the
//   main heap go back to the system, and those inside every arena are
//   released (malloc_trim).
const long long Q_MEMORY_APART_BYTES = 128LL << 10;
void Q_memory_blocks_apart();
void Q_memory_give_back();

// Parts of every estimate of a run: the program besides its maps (its code's
// data, the tables and configuration it reads, standard output, the
// libraries' own buffers), a compressed map while zlib reads it (its input
// and output buffers, the inflate state and window), and a map that zlib
// writes at the best compression (the deflate state, window, hash tables
// and buffers).
const long long Q_MEMORY_PROGRAM_BYTES = 8LL << 20;
const long long Q_MEMORY_GZ_READ_BYTES = 1LL << 20;
const long long Q_MEMORY_GZ_WRITE_BYTES = 2LL << 20;

// The margin that a run asks beyond its estimate, for what an estimate
// leaves out (allocator overhead, the libraries' own buffers).
enum { Q_MEMORY_MARGIN_PERCENT = 10 };
// The refusal of a run whose estimate (without the margin) is `estimate`
// bytes and that starts `threads` worker threads besides the calling one:
// "" when the estimate with the margin fits (Q_memory_fits), else the one
// text of every such refusal: "<run> needs about 1.2 GB of memory (a margin
// of 10 % included)[ and 72.0 MB for the stacks and allocator arenas of its
// 1 worker thread(s)], but 600.0 MB are available (RLIMIT_AS): <advice>".
std::string Q_memory_refusal(const char* s_run, long long estimate, int threads, const char* s_advice);
// The advice of a refusal when the run has nothing to ask less of.
const char Q_MEMORY_FREE_ADVICE[] = "free memory or raise the limit";
// The exit status of a program that refuses a run for want of memory
// (Q_error_status), so that a pipeline that started it can say so.
enum { Q_EXIT_NO_MEMORY = 3 };
// Writes the byte count with a binary unit (B, KB, MB, ... EB) into out (at
// least 16 characters): "1 KB", "1.5 KB", "22.9 MB". Returns the number of
// characters written.
int Q_format_bytes(char* out, long long bytes);

// The limits that bind the start of a thread, for messages: "address space
// limited to 60.0 MB by RLIMIT_AS (52.3 MB in use)" and the same for the
// data (RLIMIT_DATA, VmData), or "no address-space or data limit is set".
std::string Q_memory_limits();

// An allocation that fails ends the program through Q_error (a `w` and a `c`
// line where the program speaks the status-line protocol, status 1) with a
// message that names memory and the limits of the process, instead of an
// exception that nothing catches: Q_memory_guard, called first in main,
// installs the handler of a failed `new` and keeps a small reserve that is
// given back before the message is made. The files and output sets that the
// program had not finished are removed as at every fatal error, and what
// earlier commands wrote stays as it was.
void Q_memory_guard();
// Ends the program after an allocation failed: "Not enough memory <what>;
// address space limited to ...", what being for example "to read NIfTI file
// 'x.nii.gz'".
[[noreturn]] void Q_out_of_memory(const char* p_what, ...) __attribute__((format(printf, 1, 2)));
// Ends the program after an exception that the code did not catch (the
// handler of main's and of a worker thread's last resort): memory for
// std::bad_alloc, the exception's text otherwise.
[[noreturn]] void Q_uncaught_exception();

#endif
