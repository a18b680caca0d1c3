// The byte counts of the memory estimate as short texts with a unit.
#include "libkzm1_perm_mem.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(PrettyBytes, BinaryUnitsWithOneDecimalWhenNotWhole)
{
    const struct {
        long long bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {24000000, "22.9 MB"},
        {3LL << 30, "3 GB"},
        // A fraction too small for one decimal still takes the decimal form.
        {(5LL << 40) + 1, "5.0 TB"},
        {7LL << 60, "7 EB"},
        {9223372036854775807LL, "8 EB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        char out[16];
        memset(out, 'z', sizeof out);
        EXPECT_EQ(pretty_bytes(out, c.bytes), (int)strlen(c.text));
        EXPECT_STREQ(out, c.text);
    }
}

}  // namespace
