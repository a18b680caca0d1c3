// Small shared services of the analysis library: progress lines with their
// time estimate, the split of work among threads, the kind of a study's
// input file, and text helpers.
#ifndef LIBKZM1_AUX_H
#define LIBKZM1_AUX_H

#include <ctime>
#include <functional>
#include <vector>

// Progress of a loop that began at start (whole seconds of time()): prints the
// status line "%<p>% Estimated remaining time(s): <s> (ETA <date>)" when the
// percentage p = done * scale / total differs from last, and returns p (0 when
// total or p is 0). Callers pass the previous result as last.
int reportProgress(time_t start, long long total, long long done, int last, int scale);
// The same in floats: prints when p has grown by at least step since last and
// returns p; otherwise returns last.
float reportProgress(time_t start, long long total, long long done, float last, float scale,
                     float step);

#ifdef KZM_FRONTEND
// The progress state of one loop, made by initReportProgress; its owner
// releases it with free().
struct reportProgressStruct {
    time_t startTime;  // moment the loop began (whole seconds)
    int total;         // steps of the loop
    int done;          // steps done so far
    int lastReported;  // last value the progress printer returned
    int scale;         // full-scale value of the report (100 for percentages)
};
// A new state begun now, with nothing done and nothing reported.
reportProgressStruct* initReportProgress(int total, int scale);
// Adds increment to the steps done and reports them as reportProgress above
// does (a line when the value changes); stores and returns the value.
int reportProgress(reportProgressStruct* progress, int increment);
#endif

// Stops a command unfinished: the status line `w` with the reason, then the
// line `c`. Returns -1, the status the command then returns.
int kzm1_cancel(const char* p_template, ...) __attribute__((format(printf, 1, 2)));

// Hardware threads of the machine (0 when unknown).
int getNumberOfAvailableThreads();
// The thread count of a command: threads, raised to 1 when it is 0 or
// negative. Prints "Using %d threads" when it is below the hardware's count,
// else a warning that suggests fewer threads.
int kzm1_announce_threads(int threads);
// Splits n work items among t threads: counts[0..t-1] = n / t, the first
// n % t of them one more. Returns n; with t < 1 writes nothing and returns 0.
int divideInThreads(int n, int t, int* counts);

// A half-open range [begin, end) of work items.
struct kzm1_range {
    int begin;
    int end;
};
// The contiguous ranges of divideInThreads in order, one per thread that gets
// work: min(t, n) ranges, none when n < 1 or t < 1.
std::vector<kzm1_range> kzm1_thread_ranges(int n, int t);

// Runs work(first, last, worker, slot) over the items 0 .. nItems - 1 in
// blocks of `block` consecutive items (first and last inclusive), handed out
// in order to min(nThreads, blocks) worker threads; worker (0 .. threads - 1)
// names the thread, for its own work set. The calling thread meanwhile runs
// after(first, last, slot) for each block in block order, as soon as that
// block is worked (progress lines, results that must be combined in order).
// A block is handed out only when fewer than `window` blocks before it wait
// for their `after`, so results kept per block between the two calls can live
// in `window` slots: slot = block index % window. With one thread everything
// runs on the calling thread. Returns when every block is done.
void kzm1_run_blocks(int nItems, int nThreads, int block, int window,
                     const std::function<void(int first, int last, int worker, int slot)>& work,
                     const std::function<void(int first, int last, int slot)>& after);

// Kind of input found for a study in the current folder: 1 image
// (".nii.gz"), 2-10 peak files (SPM/FSL/other in MNI, Brett or Talairach
// space), 11 ".no_peaks.txt", 0 none.
int studySourceModality(const char* study);

// Local date and time as "%Y-%m-%d %H:%M:%S" (buffer of at least 20 chars).
void timeToString(time_t time, char* buffer);
bool endsWith(const char* s, const char* suffix);
bool beginsWith(const char* s, const char* prefix);
// The part of path after its last "/" or "\\" (all of it when it has none).
const char* filename(const char* path);

// Debug dumps: the n values one after the other into path; arrays 0 to 12
// into vpv0.asc ... vpv12.asc.
void writeFloat2file(const char* path, const float* values, int n);
void writeVpv2file(float* const* arrays, int n);

#endif
