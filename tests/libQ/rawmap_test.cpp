#include "Q_rawmap.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kzm_test::TempDir;

namespace {

// The file's values, read independently of the library.
std::vector<float> floats_of(const std::string& path)
{
    const std::string bytes = kzm_test::read_file(path);
    std::vector<float> v(bytes.size() / sizeof(float));
    memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

void write_floats(const std::string& path, const std::vector<float>& v)
{
    kzm_test::write_file(path, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
}

}  // namespace

TEST(RawMap, SaveWithMaskKeepsVoxelsWhoseMaskIsNotZero)
{
    TempDir dir;
    const float data[] = {1.5f, 2.5f, 3.5f, 4.5f, 5.5f};
    const float mask[] = {1.0f, 0.0f, NAN, 1.0f, -0.0f};  // NaN inside, -0.0 outside
    EXPECT_EQ(Q_save_binary(data, mask, 5, "%s/m.kzmimage.bin", dir.path().c_str()), 3);
    EXPECT_EQ(floats_of(dir.file("m.kzmimage.bin")), (std::vector<float>{1.5f, 3.5f, 4.5f}));

    EXPECT_EQ(Q_save_binary(data, 4, "%s/w.kzmimage.bin", dir.path().c_str()), 4);
    EXPECT_EQ(floats_of(dir.file("w.kzmimage.bin")), (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
    EXPECT_EQ(Q_save_binary(data, -3, "%s/e.kzmimage.bin", dir.path().c_str()), 0);
    EXPECT_EQ(kzm_test::read_file(dir.file("e.kzmimage.bin")), "");

    EXPECT_EQ(Q_save_binary(data, mask, 5, "%s/no/m.bin", dir.path().c_str()), -1);
    EXPECT_EQ(Q_save_binary(data, 5, "%s/no/m.bin", dir.path().c_str()), -1);
    // A device that takes no byte, reached through a link: the failure is fatal,
    // and what the output name pointed at is not removed (only a partial
    // regular file would be).
    struct stat st;
    if (stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) {
        const std::string full = dir.file("full");
        ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
        EXPECT_EXIT({ dup2(2, 1); Q_save_binary(data, 5, "%s", full.c_str()); }, ::testing::ExitedWithCode(1),
                    "File '.*/full' not writable: No space left on device\\.");
        EXPECT_EQ(lstat(full.c_str(), &st), 0);
    }
    // A write cut short (here by the file-size limit) ends the program with
    // the error, and leaves no partial map behind.
    const std::string cut = dir.file("cut.kzmimage.bin");
    const std::vector<float> many(10000, 1.5f);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm_test::limit_file_size(4096);
            Q_save_binary(many.data(), 10000, "%s", cut.c_str());
        },
        ::testing::ExitedWithCode(1), "File '.*/cut.kzmimage.bin' not writable: File too large\\.");
    EXPECT_FALSE(kzm_test::file_exists(cut));
}

TEST(RawMap, LoadWholeShortEmptyAndMissingFiles)
{
    TempDir dir;
    write_floats(dir.file("v"), {1, 2, 3, 4});
    write_floats(dir.file("e"), {});
    struct Case {
        const char* name;
        int length, result;
        std::vector<float> values;
    } cases[] = {
        {"v", 4, 4, {1, 2, 3, 4}},
        {"v", 3, 3, {1, 2, 3}},        // values beyond length are not read
        {"v", 5, 4, {1, 2, 3, 4, 0}},  // short file: the rest stays 0.0
        {"e", 2, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        float* data = nullptr;
        EXPECT_EQ(Q_load_binary(&data, c.length, "%s/%s", dir.path().c_str(), c.name), c.result) << c.name;
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::vector<float>(data, data + c.length), c.values) << c.name;
        free(data);
    }
    float* untouched = nullptr;
    EXPECT_EQ(Q_load_binary(&untouched, 4, "%s/missing", dir.path().c_str()), -1);
    EXPECT_EQ(untouched, nullptr);

    // A trailing partial value is not counted, and none of its bytes reach the array.
    const float one = 1.0f;
    kzm_test::write_file(dir.file("p"), std::string(reinterpret_cast<const char*>(&one), sizeof one) +
                                            std::string("\x7f\x7f", 2));
    float* data = nullptr;
    EXPECT_EQ(Q_load_binary(&data, 4, "%s/p", dir.path().c_str()), 1);
    EXPECT_EQ(std::vector<float>(data, data + 4), (std::vector<float>{1, 0, 0, 0}));
    free(data);
}

// Slices into the caller's array: from an offset, past the end (the rest of
// the array as it was), and ending within a partial value (that element 0.0).
TEST(RawMap, ReadSlicesIntoTheCallersArray)
{
    TempDir dir;
    write_floats(dir.file("v"), {1, 2, 3, 4, 5});
    const float one = 1.0f;
    kzm_test::write_file(dir.file("p"), std::string(reinterpret_cast<const char*>(&one), sizeof one) +
                                            std::string("\x7f\x7f", 2));
    struct Case {
        const char* name;
        long first;
        int count, result;
        std::vector<float> values;  // of an array of 3 that starts as 9, 9, 9
    } cases[] = {
        {"v", 0, 3, 3, {1, 2, 3}},
        {"v", 2, 3, 3, {3, 4, 5}},
        {"v", 4, 3, 1, {5, 9, 9}},
        {"v", 7, 2, 0, {9, 9, 9}},
        {"p", 0, 3, 1, {1, 0, 9}},
    };
    for (const Case& c : cases) {
        std::vector<float> data(3, 9.0f);
        EXPECT_EQ(Q_read_binary(data.data(), c.first, c.count, "%s/%s", dir.path().c_str(), c.name), c.result)
            << c.name << " from " << c.first;
        EXPECT_EQ(data, c.values) << c.name << " from " << c.first;
    }
    std::vector<float> untouched(2, 9.0f);
    EXPECT_EQ(Q_read_binary(untouched.data(), 0, 2, "%s/missing", dir.path().c_str()), -1);
    EXPECT_EQ(untouched, std::vector<float>(2, 9.0f));
}

TEST(RawMap, CompactAndFullGridRoundTrip)
{
    const float mask[] = {0, 1, 1, 0, NAN, 0};
    const float compact[] = {7, 8, 9};
    float* full = nullptr;
    EXPECT_EQ(Q_binary_to_nifti(compact, &full, mask, 6), 3);
    EXPECT_EQ(std::vector<float>(full, full + 6), (std::vector<float>{0, 7, 8, 0, 9, 0}));
    float* back = nullptr;
    EXPECT_EQ(Q_nifti_to_binary(&full, 6, mask, &back), 3);
    EXPECT_EQ(std::vector<float>(back, back + 3), (std::vector<float>{7, 8, 9}));
    free(full);
    free(back);
}
