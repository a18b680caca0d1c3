#include "Q_status.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

using kzm_test::CaptureStdout;

TEST(StatusLines, KindLetterAndNewline)
{
    CaptureStdout cap;
    kzm1_print('o');
    kzm1_print_text('a', "Creating mask from coordinate [%i,%i,%i]", 1, -2, 3);
    EXPECT_EQ(cap.stop(), "o\naCreating mask from coordinate [1,-2,3]\n");
}

TEST(FatalError, PrintsWarningBlockAndExitsWithOne)
{
    // The block goes to standard output; the child sends it to standard error
    // so that the death test can match it, and nothing after Q_error runs.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_error("File '%s' not found", "a.nii");
            printf("after\n");
        },
        ::testing::ExitedWithCode(1),
        "^\n\nWARNING: File 'a\\.nii' not found\\.\nThe program will close as this problem "
        "could cause fatal errors\\.\n$");
}
