// The memory a process can still have.
#ifndef Q_MEMORY_H
#define Q_MEMORY_H

// The memory, in bytes, that the process can still have without swapping or
// being refused: the smallest of the system's MemAvailable (/proc/meminfo),
// the room under the cgroup limits of the process and of every cgroup above
// it (v2 memory.max less memory.current, v1 memory.limit_in_bytes less
// memory.usage_in_bytes), and the room under RLIMIT_AS (less the address
// space in use, VmSize) and RLIMIT_DATA (less the data in use, VmData). *bound
// (when given) receives what gave the smallest: "MemAvailable", "cgroup",
// "RLIMIT_AS" or "RLIMIT_DATA". -1 when none can be read.
long long Q_available_memory(const char** bound = nullptr);

#endif
