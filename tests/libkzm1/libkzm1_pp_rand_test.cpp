#include "libkzm1_maplists.h"
#include "libkzm1_pp_rand.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using kzm_test::CaptureStdout;
using kzm_test::NiftiFixture;
using kzm_test::TempDir;

namespace {

const short NX = 10, NY = 10;
const int NVOX = NX * NY;

// Each preprocessed map holds its offset plus the voxel index, so that every
// value tells where it came from: effect/lower maps offset 1, variance/upper
// maps 10001 (the pair partner of a value is the value plus 10000).
const char* const MAP_NAMES[] = {"pp/imgA", "pp/imgA_var", "pp/peakB_lower", "pp/peakB_upper"};
const float MAP_OFFSETS[] = {1, 10001, 1, 10001};

void write_map(const std::string& path, const std::vector<float>& values)
{
    NiftiFixture fx;
    const float size[3] = {-2, 2, 2};
    const float origin[3] = {90, -126, -72};
    fx.set_grid(NX, NY, 1, size, origin);
    fx.values.assign(values.begin(), values.end());
    kzm_test::write_nifti(path, fx);
}

// A data folder as preprocessing leaves it: study table, study mask (the
// first `inside` voxels of a scattered order are in the mask), the map list
// and the four maps of an image study and a peak study.
std::vector<int> make_data_folder(const TempDir& dir, int inside,
                                  const std::string& table = "study n1 n2\nimgA 20 18\npeakB 15 NA\n")
{
    kzm_test::write_file(dir.file("kzm_table.txt"), table);
    std::vector<float> mask(NVOX, 0);
    std::vector<int> in_mask;
    for (int j = 0; j < inside; ++j)
        mask[(j * 37) % NVOX] = (j == 5) ? NAN : 1;  // NaN counts as inside
    for (int v = 0; v < NVOX; ++v)
        if (mask[v] != 0)
            in_mask.push_back(v);
    write_map(dir.file("kzm_mask.nii.gz"), mask);
    std::string list;
    mkdir(dir.file("pp").c_str(), 0755);
    for (int j = 0; j < 4; ++j) {
        std::vector<float> values(NVOX);
        for (int v = 0; v < NVOX; ++v)
            values[v] = MAP_OFFSETS[j] + v;
        write_map(dir.file(std::string(MAP_NAMES[j]) + ".nii.gz"), values);
        list += std::string(MAP_NAMES[j]) + "\n";
    }
    kzm_test::write_file(dir.file("kzm_maps.txt"), list);
    return in_mask;
}

// Runs the randomisation step in the data folder and returns its standard output.
std::string run_pp_rand(const TempDir& dir, int n, int i)
{
    char s_old[4096];
    EXPECT_NE(getcwd(s_old, sizeof s_old), nullptr);
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
    kzmtable_load("kzm_table.txt");
    CaptureStdout cap;
    kzm1_pp_rand(n, i, nullptr);
    const std::string out = cap.stop();
    EXPECT_EQ(chdir(s_old), 0);
    return out;
}

using kzm_test::lines_of;

}  // namespace

TEST(PpRand, BlockShuffleOfEveryStudyPair)
{
    struct Case {
        int inside;  // voxels in the study mask
        int blocks;  // whole blocks of 20
    };
    // 59 voxels: two blocks and a tail of 19 that stays; below 20 nothing moves.
    const Case cases[] = {{59, 2}, {12, 0}, {100, 5}, {80, 4}};
    int moved_blocks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inside);
        TempDir dir;
        const std::vector<int> in_mask = make_data_folder(dir, c.inside);
        ASSERT_EQ((int)in_mask.size(), c.inside);
        run_pp_rand(dir, 10, 3);

        const std::string raw = kzm_test::read_gz(dir.file("pp/kzm_r3.bin"));
        ASSERT_EQ(raw.size(), 4 + 4u * NVOX * 4);
        int32_t count;
        memcpy(&count, raw.data(), 4);
        ASSERT_EQ(count, 4);
        std::vector<float> maps(4 * NVOX);
        memcpy(maps.data(), raw.data() + 4, maps.size() * 4);

        for (int pair = 0; pair < 2; ++pair) {
            const float* a = &maps[(2 * pair) * NVOX];
            const float* b = &maps[(2 * pair + 1) * NVOX];
            // Outside the mask both maps are 0.
            std::vector<bool> inside(NVOX, false);
            for (int v : in_mask)
                inside[v] = true;
            for (int v = 0; v < NVOX; ++v)
                if (!inside[v]) {
                    ASSERT_EQ(a[v], 0.0f) << v;
                    ASSERT_EQ(b[v], 0.0f) << v;
                }
            // Inside, in compact order: both maps carry the values of one same
            // original voxel, and whole aligned blocks move together.
            std::vector<int> source(in_mask.size());
            for (size_t j = 0; j < in_mask.size(); ++j) {
                const int v = in_mask[j];
                ASSERT_EQ(b[v], a[v] + 10000) << v;
                source[j] = (int)a[v] - 1;
            }
            std::vector<int> original_pos(NVOX, -1);
            for (size_t j = 0; j < in_mask.size(); ++j)
                original_pos[in_mask[j]] = (int)j;
            std::multiset<int> block_sources;
            for (int blk = 0; blk < c.blocks; ++blk) {
                const int first = original_pos[source[blk * KZM1_RAND_BLOCK]];
                ASSERT_EQ(first % KZM1_RAND_BLOCK, 0) << "block " << blk;
                for (int t = 0; t < KZM1_RAND_BLOCK; ++t)
                    ASSERT_EQ(original_pos[source[blk * KZM1_RAND_BLOCK + t]], first + t);
                block_sources.insert(first / KZM1_RAND_BLOCK);
                moved_blocks += first / KZM1_RAND_BLOCK != blk;
            }
            EXPECT_EQ(block_sources.size(), std::set<int>(block_sources.begin(),
                                                          block_sources.end()).size());
            for (size_t j = (size_t)c.blocks * KZM1_RAND_BLOCK; j < in_mask.size(); ++j)
                ASSERT_EQ(source[j], in_mask[j]) << "tail " << j;
        }
    }
    // All six map pairs left in block order: about once in ten million runs.
    EXPECT_GT(moved_blocks, 0);
}

TEST(PpRand, StatusLinesAndFileName)
{
    TempDir dir;
    make_data_folder(dir, 40);
    const std::vector<std::string> lines = lines_of(run_pp_rand(dir, 10, 3));
    ASSERT_FALSE(lines.empty());
    size_t start = 0;
    while (start < lines.size() && lines[start] != "aPreprocessing Monte Carlo permutation 3 of 10")
        ++start;
    ASSERT_LT(start, lines.size());
    int dots = 0;
    for (size_t j = start; j < lines.size(); ++j) {
        dots += lines[j] == ".";
        EXPECT_NE(lines[j], "d");
    }
    EXPECT_EQ(dots, 2);
    EXPECT_EQ(lines.back(), "o");
    EXPECT_TRUE(kzm_test::file_exists(dir.file("pp/kzm_r3.bin")));
    EXPECT_FALSE(kzm_test::file_exists(dir.file("pp/kzm_r10.bin")));
}

TEST(PpRand, GzipLevelNineRunLengthAndReadBack)
{
    TempDir dir;
    make_data_folder(dir, 59);
    run_pp_rand(dir, 2, 1);
    const std::string path = dir.file("pp/kzm_r1.bin");
    const std::string file = kzm_test::read_file(path);
    const std::string content = kzm_test::read_gz(path);
    ASSERT_GT(file.size(), 10u);
    EXPECT_EQ((unsigned char)file[0], 0x1f);
    EXPECT_EQ((unsigned char)file[1], 0x8b);
    EXPECT_EQ((unsigned char)file[8], 2);  // extra flags: maximum compression

    // zlib is deterministic: the same content compressed at level 9 with the
    // run-length strategy gives the same bytes; the default strategy does not.
    auto compress_with = [&](const char* mode) {
        const std::string again = dir.file(std::string("again_") + mode);
        gzFile g = gzopen(again.c_str(), mode);
        EXPECT_NE(g, nullptr);
        EXPECT_EQ(gzwrite(g, content.data(), (unsigned)content.size()), (int)content.size());
        EXPECT_EQ(gzclose(g), Z_OK);
        return kzm_test::read_file(again);
    };
    EXPECT_EQ(file, compress_with("wb9R"));
    EXPECT_NE(file, compress_with("wb9"));

    // The loader of randomisation files reads back what was written.
    char s_old[4096];
    ASSERT_NE(getcwd(s_old, sizeof s_old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    CaptureStdout cap;
    kzm1_load_kzm_rand(1);
    cap.stop();
    ASSERT_EQ(chdir(s_old), 0);
    ASSERT_EQ(*get_kzm_maps(), 4);
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(memcmp(get_kzm1_vpv_maps()[j], content.data() + 4 + 4 * NVOX * j, 4 * NVOX), 0)
            << j;
}

TEST(PpRandDeathTest, StudyWithoutMapsIsFatal)
{
    TempDir dir;
    make_data_folder(dir, 30, "study n1\nimgA 20\nghost 12\n");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            if (chdir(dir.path().c_str()) != 0)
                exit(2);
            kzmtable_load("kzm_table.txt");
            kzm1_pp_rand(1, 1, nullptr);
        },
        ::testing::ExitedWithCode(1), "ID 'pp/ghost' not found");
}
