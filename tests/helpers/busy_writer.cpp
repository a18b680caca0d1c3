// A writer that a stop may meet anywhere: worker threads write small files
// through the library's outputs without end (each a temporary renamed over
// its name), while the main thread allocates and frees memory without end,
// so that a signal often lands while it holds the allocator's lock and a
// worker is in the middle of making a temporary:
//   busy_writer <folder> <threads>
// It speaks for a command (its stop lines are on) and prints "started" once
// every thread has written a file.
#include "Q_outputs.h"
#include "Q_signals.h"
#include "Q_threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) return 127;
    const std::string folder = argv[1];
    const int count = atoi(argv[2]);
    Q_set_stop_lines(true);
    std::atomic<int> writing{0};
    Q_threads workers;
    Q_threads_start(&workers, count, [&](int i) {
        for (long n = 0;; n++) {
            FILE* f = Q_openw("%s/w%d_%ld.txt", folder.c_str(), i, n % 4);
            if (f == nullptr) exit(2);
            fputs("some text", f);
            if (fclose(f) != 0) exit(3);
            if (n == 0) writing++;
        }
    });
    while (writing.load() < count) {
    }
    printf("started\n");
    fflush(stdout);
    // Allocations of changing sizes, freed at once: the thread is almost
    // always inside the allocator.
    for (unsigned size = 1;; size = size * 7 % 4093 + 1) {
        void* block = malloc(size);
        if (block == nullptr) return 4;
        free(block);
    }
}
