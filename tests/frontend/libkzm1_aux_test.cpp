// The structured progress report of the front-end build.
#include "libkzm1_aux.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using kzm_test::CaptureStdout;

namespace {

// The percentages of the progress lines, in order.
std::vector<int> percentages(const std::string& out)
{
    std::vector<int> p;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Each line must begin with '%'; atoi starts just after it and stops at the first
        // non-digit, so only the percentage number is read.
        EXPECT_EQ(line[0], '%') << line;
        p.push_back(atoi(line.c_str() + 1));
        EXPECT_NE(line.find("% Estimated remaining time(s): "), std::string::npos) << line;
    }
    return p;
}

TEST(ProgressStruct, EveryPercentageIsPrintedOnceInOrder)
{
    reportProgressStruct* progress = initReportProgress(200, 100);
    EXPECT_EQ(progress->done, 0);
    EXPECT_EQ(progress->lastReported, 0);
    CaptureStdout cap;
    int last = 0;
    // 200 steps of one on this setup should yield one line for each percent from 1 to 100, in
    // order and with none repeated, and the last call returns 100.
    for (int i = 1; i <= 200; i++) last = reportProgress(progress, 1);
    const std::string out = cap.stop();
    EXPECT_EQ(last, 100);
    EXPECT_EQ(progress->done, 200);
    EXPECT_EQ(progress->lastReported, 100);
    std::vector<int> expected;
    for (int p = 1; p <= 100; p++) expected.push_back(p);
    EXPECT_EQ(percentages(out), expected);
    free(progress);
}

TEST(ProgressStruct, AnEmptyLoopReportsNothing)
{
    reportProgressStruct* progress = initReportProgress(0, 100);
    CaptureStdout cap;
    // With a total of zero, each of the five calls must return 0 and no line may be printed.
    for (int i = 0; i < 5; i++) EXPECT_EQ(reportProgress(progress, 1), 0);
    EXPECT_EQ(cap.stop(), "");
    free(progress);
}

}  // namespace
