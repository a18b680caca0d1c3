/*
 * Tests the libkzm1 auxiliary helpers. It covers splitting work among threads as counts, as
 * half-open ranges and as windowed blocks, announcing the thread count, printing progress lines,
 * small text and time helpers, the float dump, and finding a study's input kind from the files
 * beside its path. Printed output is caught with the kit's CaptureStdout, and parse_progress
 * splits a progress line into its parts. Files are made in TempDir folders, so each case starts
 * from an empty folder.
 */
#include "libkzm1_aux.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <regex>
#include <string>
#include <sys/stat.h>

using kzm_test::CaptureStdout;

namespace {

TEST(DivideInThreads, CountsSumToNAndTheLargerComeFirst)
{
    // Each case gives n items, t threads and the count each thread should get. For 10 in 4, 10 / 4
    // = 2 with remainder 2, so the first two threads take 3. For 902629 in 8, 902629 / 8 = 112828
    // with remainder 5, so five threads take 112829.
    struct Case {
        int n, t;
        std::vector<int> counts;
    } cases[] = {
        {10, 4, {3, 3, 2, 2}},
        {3, 8, {1, 1, 1, 0, 0, 0, 0, 0}},
        {8, 8, {1, 1, 1, 1, 1, 1, 1, 1}},
        {7, 1, {7}},
        {0, 3, {0, 0, 0}},
        {902629, 8, {112829, 112829, 112829, 112829, 112829, 112828, 112828, 112828}},
    };
    for (const Case& c : cases) {
        // Filled with -1 so that any thread slot the call leaves unwritten shows up as a mismatch.
        std::vector<int> counts(c.t, -1);
        // The return value is the total handed out, which must equal n, also for 0 items over 3
        // threads.
        EXPECT_EQ(divideInThreads(c.n, c.t, counts.data()), c.n);
        EXPECT_EQ(counts, c.counts) << c.n << " in " << c.t;
    }
    // With zero threads the call returns 0 and must not write through the pointer.
    int untouched = -1;
    EXPECT_EQ(divideInThreads(5, 0, &untouched), 0);
    EXPECT_EQ(untouched, -1);
}

TEST(ThreadRanges, HalfOpenContiguousAndNoIdleThreads)
{
    // Ranges are [begin, end) pairs. 10 in 4 follows the counts 3, 3, 2, 2 of the test above. With
    // more threads than items, only as many ranges as items come back, and zero items or zero
    // threads give none.
    struct Case {
        int n, t;
        std::vector<std::pair<int, int>> ranges;
    } cases[] = {
        {10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
        {3, 8, {{0, 1}, {1, 2}, {2, 3}}},
        {5, 1, {{0, 5}}},
        {0, 4, {}},
        {4, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, int>> got;
        for (const kzm1_range& r : kzm1_thread_ranges(c.n, c.t)) got.push_back({r.begin, r.end});
        EXPECT_EQ(got, c.ranges) << c.n << " in " << c.t;
    }
}

// The block runner: every item is worked once, in blocks of the given size;
// `after` sees the blocks in order, each with the slot its work used, and no
// block is worked while `window` blocks before it still wait for `after`.
TEST(RunBlocks, EveryItemOnceAfterInBlockOrderWithinTheWindow)
{
    // window is the most blocks that may be worked before their after call. The case with 0 items
    // checks that the run ends with neither callback needed.
    struct Case {
        int items, threads, block, window;
    } cases[] = {{1000, 4, 7, 3}, {5, 8, 2, 1}, {64, 1, 16, 2}, {0, 3, 4, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.items) + " items, " + std::to_string(c.threads) + " threads");
        // One counter per item, atomic because the work callback runs on several workers at once.
        std::vector<std::atomic<int>> seen((size_t)c.items);
        // One record per slot holding the block last worked in it, so after can check that its
        // slot still holds that very block.
        std::vector<std::pair<int, int>> slots((size_t)c.window);
        // Counts blocks worked but not yet handed to after; its peak must not exceed the window.
        std::atomic<int> ahead(0);
        int worstAhead = 0, nextFirst = 0;
        std::mutex m;
        kzm1_run_blocks(
            c.items, c.threads, c.block, c.window,
            [&](int first, int last, int worker, int slot) {
                EXPECT_GE(worker, 0);
                EXPECT_LT(worker, c.threads);
                // Incremented before the work so the count includes this block; the mutex only
                // guards the running maximum.
                const int now = ++ahead;
                {
                    std::lock_guard<std::mutex> lock(m);
                    worstAhead = std::max(worstAhead, now);
                }
                for (int i = first; i <= last; i++) seen[(size_t)i]++;
                slots[(size_t)slot] = {first, last};
            },
            [&](int first, int last, int slot) {
                // Blocks reach after in order. 5 items in blocks of 2 give [0,1], [2,3] and [4,4],
                // the last cut at min(5, 4 + 2) - 1 = 4.
                EXPECT_EQ(first, nextFirst);
                EXPECT_EQ(last, std::min(c.items, first + c.block) - 1);
                EXPECT_EQ(slots[(size_t)slot], std::make_pair(first, last));
                // nextFirst is changed here without the mutex, so the test relies on after calls
                // not overlapping.
                nextFirst = last + 1;
                --ahead;
            });
        // The last block must end at items - 1, leaving nextFirst equal to the item count; with 0
        // items it stays 0.
        EXPECT_EQ(nextFirst, c.items);
        EXPECT_LE(worstAhead, c.window);
        for (int i = 0; i < c.items; i++) EXPECT_EQ(seen[(size_t)i].load(), 1) << i;
    }
}

// Splits a progress line into its percentage, remaining seconds and ETA.
struct ProgressLine {
    std::string percent;
    // -1 marks a line that did not match; percent and eta then stay empty, so a malformed line
    // fails every comparison.
    long remaining = -1;
    std::string eta;
};

ProgressLine parse_progress(const std::string& out)
{
    // The line starts with a literal '%', then the percentage, the remaining seconds (possibly
    // negative) and a date-time in parentheses, and ends with exactly one newline. The regex is
    // static, so it is built once.
    static const std::regex line(
        "^%([0-9.]+)% Estimated remaining time\\(s\\): (-?[0-9]+) \\(ETA "
        "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\\)\n$");
    std::smatch m;
    ProgressLine p;
    if (std::regex_match(out, m, line)) {
        p.percent = m[1];
        p.remaining = std::stol(m[2]);
        p.eta = m[3];
    }
    return p;
}

TEST(AnnounceThreads, AtLeastOneAndAWarningFromTheHardwareCountOn)
{
    // The expected warning is built from the hardware count, because asking for that many threads
    // already warns.
    const int hardware = getNumberOfAvailableThreads();
    const std::string warning = "WARNING: Using " + std::to_string(hardware) + " threads while " +
                                std::to_string(hardware) +
                                " concurrent threads are available on this hardware. Performance may "
                                "be affected. Please consider reducing the number of threads to be used.\n";
    struct Case {
        int asked, used;
        std::string line;
    };
    // Zero or negative requests fall back to one thread.
    const Case cases[] = {{0, 1, "Using 1 threads\n"}, {-3, 1, "Using 1 threads\n"}, {hardware, hardware, warning}};
    for (const Case& c : cases) {
        if (hardware <= 1 && c.asked <= 0)
            continue;  // one hardware thread: 1 already warns
        kzm_test::CaptureStdout out;
        EXPECT_EQ(kzm1_announce_threads(c.asked), c.used);
        EXPECT_EQ(out.stop(), c.line) << "asked " << c.asked;
    }
}

TEST(ReportProgress, PrintsOnlyWhenThePercentageChanges)
{
    // The start lies 100 seconds back, so the elapsed time and hence the estimate are known.
    time_t start = time(nullptr) - 100;
    {
        CaptureStdout cap;
        // 74 of 200 done is 74 * 100 / 200 = 37 percent. It differs from the last printed 36, so a
        // line is printed and 37 returned.
        EXPECT_EQ(reportProgress(start, 200, 74, 36, 100), 37);
        ProgressLine p = parse_progress(cap.stop());
        EXPECT_EQ(p.percent, "37");
        // Estimated total 100 * elapsed / 37 seconds (integer arithmetic);
        // the clock may tick once during the call.
        bool matched = false;
        for (long elapsed : {100L, 101L}) {
            // For elapsed 100: 100 * 100 / 37 = 270 seconds in all, so 170 remain and the ETA is
            // start + 270.
            long total = 100 * elapsed / 37;
            char eta[32];
            timeToString(start + total, eta);
            matched = matched || (p.remaining == total - elapsed && p.eta == eta);
        }
        EXPECT_TRUE(matched) << p.remaining << " " << p.eta;
    }
    struct Case {
        long long total, done;
        int last, expected;
    } silent[] = {
        {200, 74, 37, 37},  // unchanged
        {200, 0, 0, 0},     // nothing done yet
        {0, 5, 12, 0},      // no work at all
        {1000, 9, 0, 0},    // below one percent
    };
    for (const Case& c : silent) {
        CaptureStdout cap;
        // 9 of 1000 is 0.9 percent, which truncates to the last value 0. With a total of 0 the
        // result is 0 rather than the last value 12.
        EXPECT_EQ(reportProgress(start, c.total, c.done, c.last, 100), c.expected);
        EXPECT_EQ(cap.stop(), "") << c.total << " " << c.done;
    }
}

TEST(ReportProgress, FloatFormPrintsAfterAStep)
{
    time_t start = time(nullptr);
    CaptureStdout cap;
    // 1 of 8 is 12.5 percent, 2.5 above the last value 10. That meets the step, so a line is
    // printed with the percentage in six decimals.
    EXPECT_FLOAT_EQ(reportProgress(start, 8, 1, 10.0f, 100.0f, 2.5f), 12.5f);
    std::string out = cap.stop();
    EXPECT_EQ(parse_progress(out).percent, "12.500000") << out;
    CaptureStdout quiet;
    // The same 2.5 rise is below a step of 3, so the last value 10 comes back and nothing prints.
    EXPECT_FLOAT_EQ(reportProgress(start, 8, 1, 10.0f, 100.0f, 3.0f), 10.0f);
    // 20 done of 8 counts as 100 percent, only 1 above 99 and below the step of 2.
    EXPECT_FLOAT_EQ(reportProgress(start, 8, 20, 99.0f, 100.0f, 2.0f), 99.0f);  // done capped
    EXPECT_FLOAT_EQ(reportProgress(start, 0, 1, 4.0f, 100.0f, 1.0f), 0.0f);
    EXPECT_EQ(quiet.stop(), "");
}

TEST(TextHelpers, PrefixSuffixAndFileName)
{
    // The suffix check is case-sensitive, an empty suffix matches, and a suffix longer than the
    // text does not.
    EXPECT_TRUE(endsWith("map.nii.gz", ".nii.gz"));
    EXPECT_TRUE(endsWith("nii", "nii"));
    EXPECT_TRUE(endsWith("abc", ""));
    EXPECT_FALSE(endsWith("ii", "nii"));
    EXPECT_FALSE(endsWith("map.NII", "nii"));
    EXPECT_TRUE(beginsWith("analysis_m", "analysis_"));
    EXPECT_TRUE(beginsWith("x", "x"));
    EXPECT_FALSE(beginsWith("ana", "analysis"));
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"a/b/c.nii", "c.nii"}, {"a\\b", "b"}, {"a\\b/c", "c"}, {"a/b\\c", "c"},
                 {"c", "c"},           {"dir/", ""},   {"", ""}};
    // The name is what follows the last '/' or '\\', whichever comes later; a trailing separator
    // or an empty path gives an empty name.
    for (const Case& c : cases) EXPECT_STREQ(filename(c.path), c.name) << c.path;
}

TEST(TextHelpers, TimeToStringIsLocalTime)
{
    // TZ is saved, set to UTC so the expected text is fixed, then restored or removed; each tzset
    // makes the change take effect in the C library.
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    char s[32];
    timeToString(1700000000, s);
    EXPECT_STREQ(s, "2023-11-14 22:13:20");
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST(DebugDump, ValuesFollowEachOtherInDefaultFormat)
{
    kzm_test::TempDir dir;
    const float values[] = {1.5f, -2.0f, 0.1f};
    // Values are written one after another with no separator, each in its shortest form, so 1.5,
    // -2 and 0.1 run together.
    writeFloat2file(dir.file("d.asc").c_str(), values, 3);
    EXPECT_EQ(kzm_test::read_file(dir.file("d.asc")), "1.5-20.1");
}

}  // namespace

namespace {

TEST(StudySource, FirstExistingInputKindWins)
{
    kzm_test::TempDir dir;
    struct Case {
        std::vector<std::string> files;
        // The cases show the order: .nii.gz wins over spm_mni, other_brett over spm_tal, and
        // other_tal over no_peaks. Wrong letter case or a plain .nii gives 0.
        int code;
    } cases[] = {
        {{}, 0},
        {{"s.nii.gz"}, 1},
        {{"s.spm_mni.txt", "s.nii.gz"}, 1},
        {{"s.fsl_mni.txt"}, 3},
        {{"s.other_brett.txt", "s.spm_tal.txt"}, 7},
        {{"s.fsl_tal.txt"}, 9},
        {{"s.other_tal.txt", "s.no_peaks.txt"}, 10},
        {{"s.no_peaks.txt"}, 11},
        {{"s.NII.GZ", "S.spm_mni.txt", "s.nii"}, 0},  // names are exact
    };
    int k = 0;
    for (const Case& c : cases) {
        // Each case in its own folder, named through the study's path.
        std::string folder = dir.file("case" + std::to_string(k++));
        // ASSERT ends the test if the folder cannot be made, since the following checks would look
        // in the wrong place.
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        for (const std::string& f : c.files) kzm_test::write_file(folder + "/" + f, "");
        EXPECT_EQ(studySourceModality((folder + "/s").c_str()), c.code) << folder;
    }
    // A path inside a folder that does not exist also gives 0.
    EXPECT_EQ(studySourceModality(dir.file("no/such/s").c_str()), 0);
}

}  // namespace
