// Reads one NIfTI map with the memory guard on and a given room of address
// space beyond what the fresh process holds, so that tests can make the read
// fail at each of its allocations in turn:
//   nifti_read_with_room <bytes of room> <map>
// Prints "read" and exits 0 when the map was read; a failure ends the
// program as the library ends it.
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <sys/resource.h>

#include "Q_memory.h"
#include "Q_nifti.h"

int main(int argc, char** argv)
{
    if (argc != 3) return 127;
    Q_memory_guard();
    // Every block of a page or more is mapped on its own and the heap grows
    // by what each allocation asks, so that the room alone decides which
    // allocation is the first that fails.
    mallopt(M_TOP_PAD, 0);
    mallopt(M_MMAP_THRESHOLD, 4096);
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    long long kb = 0;
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "VmSize: %lld", &kb) == 1) break;
    if (status != nullptr) fclose(status);
    struct rlimit limit = {0, 0};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = (rlim_t)(kb * 1024 + strtoll(argv[1], nullptr, 10));
    if (kb == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 127;
    float* data = nullptr;
    nifti_1_header hdr;
    int length = 0;
    Q_load_nifti_one_or_die(&hdr, &length, &data, "%s", argv[2]);
    printf("read\n");
    return 0;
}
