// Progress lines, work splitting, study input kinds and text helpers.
#include "libkzm1_aux.h"

#include "Q_outputs.h"
#include "Q_status.h"
#include "Q_threads.h"
#include "libkzm1_pp_inputs.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

// ---------------------------------------------------------------------------
// Stopping a command

int kzm1_cancel(const char* p_template, ...)
{
    // Provides stop messages, progress lines, splitting of work over threads, study input kind
    // codes, text helpers and debug dumps. The progress functions return the last reported value,
    // which the caller passes back as `last`, so a line is printed only when the integer
    // percentage changes or the float one has grown by `step`. kzm1_run_blocks cuts the items into
    // fixed blocks that worker threads process in any order, while the calling thread runs `after`
    // on each block strictly in block order. At most `window` blocks are ever between hand-out and
    // consumption, so a buffer indexed by the slot b % window can be reused safely.
    static char s_reason[Q_BUFFER];
    va_list args;
    va_start(args, p_template);
    Q_vformat(s_reason, Q_BUFFER, p_template, args);
    va_end(args);
    // Always returns -1, so a command can return this call directly after its w and c lines.
    kzm1_print_text('w', "%s", s_reason);
    kzm1_print('c');
    return -1;
}

// ---------------------------------------------------------------------------
// Progress

// A progress line, printed whole (a stop's lines never come in the middle
// of it): the percentage as text, the remaining seconds and the moment the
// loop is expected to end, given its estimated total duration.
static void print_progress(const char* percent, time_t start, time_t elapsed, long long estimate)
{
    char s_eta[32];
    // The ETA is the start plus the estimated total duration; the remaining time is that estimate
    // minus the elapsed seconds.
    timeToString(start + (time_t)estimate, s_eta);
    kzm1_print_text('%', "%s%% Estimated remaining time(s): %d (ETA %s)", percent, (int)(estimate - elapsed), s_eta);
}

int reportProgress(time_t start, long long total, long long done, int last, int scale)
{
    if (total == 0) return 0;
    // With scale 100, total 200 and done 50, p is 25. After 40 s the estimate is 100*40/25 = 160
    // s, which leaves 120 s. The value is returned even when unchanged, but a line is printed only
    // on a change.
    long long p = done * scale / total;
    if (p <= 0) return 0;
    if (p != last) {
        time_t elapsed = time(nullptr) - start;
        print_progress(std::to_string((int)p).c_str(), start, elapsed, (long long)scale * elapsed / p);
    }
    return (int)p;
}

float reportProgress(time_t start, long long total, long long done, float last, float scale,
                     float step)
{
    if (total == 0) return 0;
    // done is clamped to total, so p never exceeds scale. Below `step` the old `last` is returned,
    // so growth is measured from the last printed value.
    float p = (float)std::min(done, total) * scale / (float)total;
    if (p <= 0 || p - last < step) return last;
    char percent[64];
    snprintf(percent, sizeof percent, "%f", p);
    time_t elapsed = time(nullptr) - start;
    print_progress(percent, start, elapsed, (long long)(scale * (float)elapsed / p));
    return p;
}

#ifdef KZM_FRONTEND
reportProgressStruct* initReportProgress(int total, int scale)
{
    auto* progress = static_cast<reportProgressStruct*>(innerQ_malloc(1, sizeof(reportProgressStruct)));
    *progress = {time(nullptr), total, 0, 0, scale};
    return progress;
}

int reportProgress(reportProgressStruct* progress, int increment)
{
    progress->done += increment;
    progress->lastReported = reportProgress(progress->startTime, progress->total, progress->done,
                                            progress->lastReported, progress->scale);
    return progress->lastReported;
}
#endif

// ---------------------------------------------------------------------------
// Work splitting

int getNumberOfAvailableThreads() { return (int)std::thread::hardware_concurrency(); }

int kzm1_announce_threads(int threads)
{
    // A non-positive request means 1 thread. hardware_concurrency may return 0, in which case the
    // warning always shows.
    const int t = threads > 0 ? threads : 1;
    const int hardware = getNumberOfAvailableThreads();
    if (t < hardware)
        printf("Using %d threads\n", t);
    else
        printf("WARNING: Using %d threads while %d concurrent threads are available on this "
               "hardware. Performance may be affected. Please consider reducing the number of "
               "threads to be used.\n",
               t, hardware);
    return t;
}

int divideInThreads(int n, int t, int* counts)
{
    if (t < 1) return 0;
    // The first n % t threads get one extra item: n 10 and t 4 give 3, 3, 2, 2. When t < 1, counts
    // is left untouched and 0 is returned.
    for (int i = 0; i < t; i++) counts[i] = n / t + (i < n % t ? 1 : 0);
    return n;
}

std::vector<kzm1_range> kzm1_thread_ranges(int n, int t)
{
    std::vector<kzm1_range> ranges;
    if (n < 1 || t < 1) return ranges;
    // Capping at n leaves no empty range. Ranges are contiguous and half-open: 10 over 4 gives
    // [0,3), [3,6), [6,8), [8,10).
    int threads = std::min(n, t);
    std::vector<int> counts(threads);
    divideInThreads(n, threads, counts.data());
    int begin = 0;
    for (int count : counts) {
        ranges.push_back({begin, begin + count});
        begin += count;
    }
    return ranges;
}

void kzm1_run_blocks(int nItems, int nThreads, int block, int window,
                     const std::function<void(int, int, int, int)>& work,
                     const std::function<void(int, int, int)>& after)
{
    if (nItems < 1) return;
    if (block < 1) block = 1;
    if (window < 1) window = 1;
    // Blocks are rounded up and last_of is inclusive: 10 items in blocks of 4 give [0,3], [4,7],
    // [8,9].
    const int blocks = (nItems + block - 1) / block;
    auto first_of = [block](int b) { return b * block; };
    auto last_of = [block, nItems](int b) { return std::min(nItems, (b + 1) * block) - 1; };
    const int threads = std::max(1, std::min(nThreads, blocks));
    // With one thread, work and after alternate on the calling thread with worker index 0.
    if (threads == 1) {
        for (int b = 0; b < blocks; b++) {
            work(first_of(b), last_of(b), 0, b % window);
            after(first_of(b), last_of(b), b % window);
        }
        return;
    }
    // Blocks are handed out in order under the lock; `consumed` blocks have
    // had their `after`, which frees their slots.
    std::mutex mutex;
    std::condition_variable changed;
    int next = 0, consumed = 0;
    std::vector<char> worked((size_t)blocks, 0);
    auto run = [&](int worker) {
        for (;;) {
            int b;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // A block is handed out only while next < consumed + window. With window 2, block
                // 2 waits until block 0's after has run, so slot 0 is never shared by two live
                // blocks.
                changed.wait(lock, [&] { return next >= blocks || next < consumed + window; });
                if (next >= blocks) return;
                b = next++;
            }
            work(first_of(b), last_of(b), worker, b % window);
            {
                std::lock_guard<std::mutex> lock(mutex);
                worked[(size_t)b] = 1;
            }
            changed.notify_all();
        }
    };
    Q_threads pool;
    Q_threads_start(&pool, threads, run);
    // The caller consumes blocks in order, waiting for block b even when later blocks have already
    // finished.
    for (int b = 0; b < blocks; b++) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return worked[(size_t)b] != 0; });
        }
        after(first_of(b), last_of(b), b % window);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // consumed is raised only after `after` returns, which frees that block's slot for the
            // workers.
            consumed = b + 1;
        }
        changed.notify_all();
    }
    Q_threads_join(&pool);
}

// ---------------------------------------------------------------------------
// Study input files

// The code of an input kind is its place in preprocessing's order + 1, so an
// image wins over peak files.
int studySourceModality(const char* study)
{
    // Code 0 means no input; any other code is the kind's place in the order plus 1.
    const int input = kzm1_pp_study_input(study, nullptr);
    return input == KZM1_PP_INPUT_NONE ? 0 : input + 1;
}

// ---------------------------------------------------------------------------
// Text helpers

void timeToString(time_t time, char* buffer)
{
    struct tm local;
    localtime_r(&time, &local);
    // The buffer needs 20 bytes: "YYYY-MM-DD HH:MM:SS" is 19 characters plus the NUL.
    strftime(buffer, 20, "%Y-%m-%d %H:%M:%S", &local);
}

bool endsWith(const char* s, const char* suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    // An empty suffix always matches.
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

bool beginsWith(const char* s, const char* prefix)
{
    size_t n = strlen(s), m = strlen(prefix);
    return n >= m && memcmp(s, prefix, m) == 0;
}

const char* filename(const char* path)
{
    const char* name = path;
    // Both '/' and '\\' count as separators; a trailing separator yields an empty name.
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// ---------------------------------------------------------------------------
// Debug dumps

void writeFloat2file(const char* path, const float* values, int n)
{
    FILE* out = Q_openw_or_die("%s", path);
    bool written = true;
    // Writing stops at the first failed fprintf, and that status is passed to the close.
    for (int i = 0; i < n && written; i++) written = fprintf(out, "%g", static_cast<double>(values[i])) >= 0;
    Q_closew_or_die(out, written);
}

void writeVpv2file(float* const* arrays, int n)
{
    // Writes 13 files, vpv0.asc to vpv12.asc, in the working folder, so `arrays` needs at least 13
    // entries of n floats each.
    for (int i = 0; i <= 12; i++) {
        char s_path[32];
        snprintf(s_path, sizeof s_path, "vpv%d.asc", i);
        writeFloat2file(s_path, arrays[i], n);
    }
}
