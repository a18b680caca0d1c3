// unpackmap as a process: a raw map of the study mask's voxels back on the
// grid, and every refusal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nifti_writer.h"
#include "testkit.h"

using kzm_test::NiftiFixture;
using kzm_test::NiftiImage;
using kzm_test::TempDir;

namespace {

// A 4 x 4 x 4 study mask of 10 inside voxels (any value but 0 counts as inside).
const std::vector<int> INSIDE = {1, 5, 6, 17, 22, 30, 41, 42, 50, 63};

void write_mask(const std::string& path)
{
    NiftiFixture f;
    const float size[3] = {-2, 2, 2}, origin[3] = {6, -4, -4};
    f.set_grid(4, 4, 4, size, origin);
    f.values.assign(64, 0.0);
    // The fourth inside voxel, grid voxel 17, gets 2.0 instead of 1.0, so the program must count
    // any nonzero mask value as inside rather than only 1.
    for (size_t i = 0; i < INSIDE.size(); i++) f.values[INSIDE[i]] = i == 3 ? 2.0 : 1.0;
    kzm_test::write_nifti(path, f);
}

// Writes count raw floats 0.5, 1.5, 2.5 and so on in host byte order, four bytes each with no
// header; count 10 gives 40 bytes ending in 9.5. The half values are distinct and nonzero, so a
// value that lands on the wrong voxel or goes missing shows up.
void write_raw(const std::string& path, int count)
{
    std::vector<float> values;
    for (int i = 0; i < count; i++) values.push_back(0.5f + i);
    kzm_test::write_file(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
}

std::string unpackmap() { return kzm_test::staged_program("unpackmap"); }

TEST(Unpackmap, ValuesGoToTheMaskVoxelsInOrder)
{
    TempDir d;
    write_mask(d.file("kzm_mask.nii.gz"));
    write_raw(d.file("s_I00001.kzmimage.bin"), 10);
    // The stated length 10 equals both the file's value count and the mask's 10 inside voxels.
    // That is the one combination the refusal cases below never reach.
    const kzm_test::RunResult r =
        kzm_test::run_program({unpackmap(), "s_I00001.kzmimage.bin", "out", "10"}, d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The output name "out" is given without a suffix; the image is read back from out.nii.gz.
    EXPECT_EQ(r.out, "File loaded\n...\nFile converted to nifti\nFile saved to out\n");
    EXPECT_EQ(r.err, "");
    NiftiImage img;
    ASSERT_TRUE(kzm_test::read_nifti(d.file("out.nii.gz"), &img));
    EXPECT_EQ(img.intent_code, 1001);
    // The mask's origin x of 6 must reach the output's affine.
    EXPECT_EQ(img.srow_x[3], 6.0f);
    ASSERT_EQ(img.values.size(), 64u);
    std::vector<float> expected(64, 0.0f);
    // The i-th raw value goes to the i-th inside voxel in ascending grid order. For example, 3.5
    // (i = 3) goes to grid voxel 17. Every outside voxel stays 0.
    for (size_t i = 0; i < INSIDE.size(); i++) expected[INSIDE[i]] = 0.5f + i;
    EXPECT_EQ(img.values, expected);
}

TEST(Unpackmap, RefusalsAndTheirExitStatuses)
{
    TempDir d, no_mask;
    write_mask(d.file("kzm_mask.nii.gz"));
    write_raw(d.file("ten.bin"), 10);
    write_raw(d.file("nine.bin"), 9);
    write_raw(d.file("eleven.bin"), 11);
    // This file is 38 bytes: nine whole floats plus two stray bytes. The expected error code is
    // the same 9 as for nine.bin.
    kzm_test::write_file(d.file("partial.bin"), std::string(10 * 4 - 2, '\0'));
    // This folder holds a valid raw file but no kzm_mask.nii.gz.
    write_raw(no_mask.file("ten.bin"), 10);
    const std::string usage =
        "Error. Usage: " + unpackmap() + " input.kzmimage.bin output.nii.gz length_of_kzmimage\n";
    // Builds the whole standard output expected when the length word is refused, including the
    // leading "w" and the trailing "c" line.
    const auto refused = [](const char* word) {
        return "wlength_of_kzmimage '" + std::string(word) + "' is not a whole number from 1 to 2147483647\nc\n";
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;  // standard error exactly
        // For status 1, an out text that begins with "w" is still compared whole. Any other out
        // text (missing mask, missing output folder) need only appear somewhere in the output.
        std::string out;  // standard output exactly, or (status 1) a text that it holds
        bool without_mask;
    };
    const Case cases[] = {
        {"two arguments", {"ten.bin", "out"}, 255, usage, "", false},
        {"four arguments", {"ten.bin", "out", "10", "x"}, 255, usage, "", false},
        // The length is read whole, before anything is read.
        {"a length of 0", {"ten.bin", "out", "0"}, 1, "", refused("0"), false},
        {"a negative length", {"ten.bin", "out", "-10"}, 1, "", refused("-10"), false},
        {"a length that is no number", {"ten.bin", "out", "ten"}, 1, "", refused("ten"), false},
        {"a length with a letter after it", {"ten.bin", "out", "10x"}, 1, "", refused("10x"), false},
        {"a length in another form", {"ten.bin", "out", "1e1"}, 1, "", refused("1e1"), false},
        {"a length beyond the mask's voxel count", {"eleven.bin", "out", "11"}, 254,
         "Error. The stated length 11 differs from the 10 voxels of the study mask kzm_mask.nii.gz\n", "", false},
        {"a length below it", {"nine.bin", "out", "9"}, 254,
         "Error. The stated length 9 differs from the 10 voxels of the study mask kzm_mask.nii.gz\n", "", false},
        {"a file shorter than the length", {"nine.bin", "out", "10"}, 254,
         "Error while loading file nine.bin. Error code: 9\n", "", false},
        {"a last value cut short", {"partial.bin", "out", "10"}, 254,
         "Error while loading file partial.bin. Error code: 9\n", "", false},
        {"a missing file", {"none.bin", "out", "10"}, 254, "Error while loading file none.bin. Error code: -1\n", "",
         false},
        {"a file longer than the length", {"eleven.bin", "out", "10"}, 254,
         "Error while loading file eleven.bin. It holds more than 10 values\n", "", false},
        {"no study mask", {"ten.bin", "out", "10"}, 1, "", "kzm_mask.nii.gz", true},
        {"an output folder that does not exist", {"ten.bin", "no/out", "10"}, 1, "", "no/out.nii.gz", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {unpackmap()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Only the no-mask case runs in the second folder.
        const kzm_test::RunResult r = kzm_test::run_program(argv, c.without_mask ? no_mask.path() : d.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // rfind with position 0 tests whether c.out starts with "w".
        if (c.status == 1 && c.out.rfind("w", 0) != 0)
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, c.out);
        // Checked in the data folder after every case, so a refusal that still wrote out.nii.gz
        // would fail here. The success test uses its own folder.
        EXPECT_FALSE(kzm_test::file_exists(d.file("out.nii.gz")));
    }
}

}  // namespace
