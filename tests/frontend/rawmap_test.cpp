// Compressed raw float maps of the front-end build: one zlib stream of the
// map's floats.
#include "Q_rawmap.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>
#include <zlib.h>

using kzm_test::CaptureStdout;
using kzm_test::TempDir;

namespace {

// A smooth map that compresses well, with a NaN and an infinity in it.
std::vector<float> smooth_map(int n)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; i++) v[i] = std::floor(10.0f * std::sin(i * 0.01f)) / 8.0f;
    v[7] = NAN;
    v[11] = -INFINITY;
    return v;
}

// Floats whose bytes are random, so that deflate cannot shrink them.
std::vector<float> random_map(int n)
{
    std::mt19937 bits(7);
    std::vector<float> v(n);
    for (float& f : v) {
        uint32_t u = bits();
        memcpy(&f, &u, sizeof f);
    }
    return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Loads with room for n floats; returns the result, the values and what the
// reader printed.
struct Loaded {
    int result;
    std::vector<float> values;
    std::string out;
};
Loaded load(const std::string& path, int n)
{
    Loaded l{0, std::vector<float>(n > 0 ? n : 1, -1.0f), ""};
    float* buffer = l.values.data();
    CaptureStdout cap;
    l.result = Q_load_binary_Z(&buffer, n, "%s", path.c_str());
    l.out = cap.stop();
    return l;
}

TEST(CompressedRawMap, RoundTripsAnyMapAsOneZlibStream)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<float> values;
    };
    const Case cases[] = {
        {"compressible", smooth_map(5000)},
        // Larger compressed than raw: needs the writer's worst-case buffer.
        {"incompressible", random_map(5000)},
        {"one value", {3.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = (int)c.values.size();
        const std::string path = dir.file("map.kzmimage.bin.z");
        const int size = Q_save_binary_Z(c.values.data(), n, "%s", path.c_str());
        const std::string file = kzm_test::read_file(path);
        ASSERT_EQ(size, (int)file.size());

        // The file is exactly one zlib stream of the floats.
        std::vector<float> inflated(n);
        uLongf produced = (uLongf)(n * sizeof(float));
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &produced,
                             reinterpret_cast<const Bytef*>(file.data()), file.size()),
                  Z_OK);
        EXPECT_EQ(produced, n * sizeof(float));
        EXPECT_TRUE(same_bits(inflated, c.values));

        const Loaded same = load(path, n);
        EXPECT_EQ(same.result, n);
        EXPECT_TRUE(same_bits(same.values, c.values));
        EXPECT_EQ(same.out, "loadLength " + std::to_string(size) + "\n");

        // With room for more, the stored count comes back and the rest of the
        // caller's buffer is untouched.
        const Loaded larger = load(path, n + 10);
        EXPECT_EQ(larger.result, n);
        EXPECT_TRUE(same_bits(std::vector<float>(larger.values.begin(), larger.values.begin() + n),
                              c.values));
        EXPECT_EQ(larger.values[n], -1.0f);
    }
}

TEST(CompressedRawMap, FailuresHaveTheirResults)
{
    TempDir dir;
    const std::vector<float> values = smooth_map(1000);
    const std::string path = dir.file("m.z");
    Q_save_binary_Z(values.data(), 1000, "%s", path.c_str());
    kzm_test::write_file(dir.file("garbage.z"), std::string(200, 'x'));

    EXPECT_EQ(Q_save_binary_Z(values.data(), 1000, "%s/no/such/folder/m.z", dir.path().c_str()), -1);

    struct Case {
        const char* name;
        std::string path;
        int n;
        bool null_out;
        int result;
        const char* line;  // the last line printed, "" for none
    };
    const Case cases[] = {
        {"missing file", dir.file("none.z"), 1000, false, -1, ""},
        {"no buffer", path, 1000, true, -3, ""},
        {"room for fewer floats than stored", path, 999, false, -4, "Z_BUF_ERROR\n"},
        {"not a zlib stream", dir.file("garbage.z"), 1000, false, -4, "Z_DATA_ERROR\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> room(c.n);
        float* buffer = room.data();
        CaptureStdout cap;
        EXPECT_EQ(Q_load_binary_Z(c.null_out ? nullptr : &buffer, c.n, "%s", c.path.c_str()),
                  c.result);
        const std::string out = cap.stop();
        if (*c.line) {
            EXPECT_EQ(out.substr(out.size() - strlen(c.line)), c.line) << out;
        }
        if (c.result == -1) {
            EXPECT_EQ(out, "");
        }
    }
}

// A write that fails is fatal, names the error, and leaves no partial file
// behind.
TEST(CompressedRawMap, AFailedWriteIsFatalAndLeavesNoFile)
{
    TempDir dir;
    const std::vector<float> values = random_map(1000);
    const std::string path = dir.file("m.z");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            // Room for the message in the captured output, not for the map.
            limit.rlim_cur = limit.rlim_max = 1024;
            setrlimit(RLIMIT_FSIZE, &limit);
            Q_save_binary_Z(values.data(), 1000, "%s", path.c_str());
        },
        ::testing::ExitedWithCode(1), "File '.*m.z' not writable: File too large");
    EXPECT_FALSE(kzm_test::file_exists(path));
}

}  // namespace
