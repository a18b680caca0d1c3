// Map-list files (kzm_maps.txt, kzm_nd.txt) and the loaders of the analysis state.
#include "libkzm1_maplists.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using kzm_test::CaptureStdout;
using kzm_test::NiftiFixture;
using kzm_test::TempDir;

namespace {

// Each test runs in a fresh data folder with a study mask of 2 x 2 x 2 voxels
// (5 inside) and a study table of two studies.
class DataFolder : public kzm_test::InTempFolder {
protected:
    // Every test starts from the same state: the mask is written before kzm1_load_studymask reads
    // it, and the study table is loaded right after it is written.
    void SetUp() override
    {
        InTempFolder::SetUp();
        // Of the eight voxels, five are inside the mask: 1, 1, 0, 1, 0, 1, 0, 1.
        kzm_test::write_nifti("kzm_mask.nii.gz", map({1, 1, 0, 1, 0, 1, 0, 1}));
        kzm1_load_studymask();
        // Two studies, so the study maps come in four names (effect and variance per study); s2
        // has n2 of 0.
        kzm_test::write_file("kzm_table.txt", "study n1 n2\ns1 20 20\ns2 15 0\n");
        // The capture lasts to the end of SetUp, so whatever kzmtable_load prints stays out of the
        // test output.
        CaptureStdout cap;
        kzmtable_load("kzm_table.txt");
    }

    static NiftiFixture map(std::vector<double> values)
    {
        NiftiFixture f;
        f.values = std::move(values);
        return f;
    }
    // A full-grid map whose voxel i holds base + i.
    static void write_map(const std::string& name, double base)
    {
        std::vector<double> v;
        // With base 10, voxel 7 holds 17; the loaders' tests check exactly such values, e.g. 10 *
        // (i + 1) + 7.
        for (int i = 0; i < 8; i++) v.push_back(base + i);
        kzm_test::write_nifti(name + ".nii.gz", map(v));
    }
    static void write_raw(const std::string& path, std::vector<float> values)
    {
        // Floats are written as bare 4-byte values in host order, with no header, as the compact
        // .kzmimage.bin files expect.
        kzm_test::write_file(path, std::string((const char*)values.data(), values.size() * 4));
    }
    // Empties the global map list through the loader, which frees its entries.
    static void empty_global_maps()
    {
        kzm_test::write_file("kzm_maps.txt", "");
        kzm_load_kzm_maps_txt();
    }
    static std::vector<std::string> names()
    {
        // Copies the global name array, using the global map count as its length.
        return std::vector<std::string>(get_kzm_vs_maps(), get_kzm_vs_maps() + *get_kzm_maps());
    }

};

// A death test that passes only on exit code 1 with `message` (a regex) in the child's standard
// error; dup2 sends the child's standard output there too, so messages printed on stdout are
// matched as well.
void expect_fatal_message(void (*action)(), const char* message)
{
    EXPECT_EXIT(
        {
            dup2(2, 1);
            action();
        },
        ::testing::ExitedWithCode(1), message);
}

TEST_F(DataFolder, MapNamesRoundTrip)
{
    empty_global_maps();
    int* count = get_kzm_maps();
    // Names go through "%s" so that text in a name is never read as a format; each map has one
    // value.
    for (const char* name : {"pp/s1", "pp/s1_var", "pp/a name with blanks"})
        kzm1_add_map(count, get_kzm_vs_maps(), 1, get_kzm1_vpv_maps(), "%s", name);
    EXPECT_EQ(kzm1_save_kzm_maps_txt(), 0);
    EXPECT_EQ(kzm_test::read_file("kzm_maps.txt"), "pp/s1\npp/s1_var\npp/a name with blanks\n");

    // Blank lines, surrounding blanks, a CR before the newline and a missing final newline are all
    // tolerated; the expected list also shows the double blank inside the last name read back as
    // one.
    kzm_test::write_file("kzm_maps.txt", "\n  pp/s1 \n\n\npp/s1_var\r\n\t\npp/a  name with blanks");
    EXPECT_EQ(kzm_load_kzm_maps_txt(), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"pp/s1", "pp/s1_var", "pp/a name with blanks"}));
    // The slots of the names read carry no data from earlier maps.
    for (int i = 0; i < 3; i++) EXPECT_EQ(get_kzm1_vpv_maps()[i], nullptr);
}

TEST_F(DataFolder, ReloadingKeepsArraysThatStudiesBorrow)
{
    mkdir("pp", 0755);
    kzm_test::write_file("kzm_maps.txt", "s1\ns1_var\ns2\ns2_var\n");
    for (const char* name : {"s1", "s1_var", "s2", "s2_var"}) write_map(name, 5);
    // The flag 0 loads only the study maps; kzm1_attach_studies then points each study at its
    // slots, so study 1's effect is slot 2 ("s2").
    kzm1_load_kzm_maps(0);
    kzm1_attach_studies();
    float* borrowed = get_kzm1_vp_pointers()[1];
    ASSERT_EQ(borrowed, get_kzm1_vpv_maps()[2]);
    // Reloading the name list clears the slot to null without freeing the array the study still
    // points at; its voxel 7 holds 5 + 7 = 12.
    kzm_load_kzm_maps_txt();
    // Still readable (a freed array would be caught by the address sanitizer).
    EXPECT_EQ(borrowed[7], 12.0f);
    EXPECT_EQ(get_kzm1_vpv_maps()[2], nullptr);
    // The borrowed arrays are the studies' now; release them.
    kzm1_unload_kzm_maps_one_imputation();
}

TEST_F(DataFolder, MissingMapListIsFatal)
{
    // Both loaders exit with code 1 when their list file is absent.
    expect_fatal_message([] { kzm_load_kzm_maps_txt(); }, "File 'kzm_maps.txt' not found");
    expect_fatal_message([] { kzm1_load_nd(); }, "File 'kzm_nd.txt' not found");
}

TEST_F(DataFolder, NullDistributionsRoundTrip)
{
    *get_kzm_nds() = 0;
    EXPECT_EQ(kzm1_save_nd(), 0);
    const std::string empty = kzm_test::read_file("kzm_nd.txt");
    EXPECT_EQ(empty.substr(0, 19), "z 0.000 0.001 0.002");
    EXPECT_EQ(empty.substr(empty.size() - 12), "4.999 5.000\n");
    EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 1);
    EXPECT_EQ(kzm1_load_nd(), 0);
    EXPECT_EQ(*get_kzm_nds(), 0);

    int* count = get_kzm_nds();
    for (const char* name : {"meta_z", "meta_z_QH"}) {
        float* nd = kzm1_add_map(count, get_kzm_vs_nds(), KZM1_ND_VALUES, get_kzm1_vpv_nds(), "%s",
                                 name);
        // The counts are not whole: entry 4000 is 1000000 - 600000 + 0.4; after the round trip it
        // reads 400000, and 2.6 reads 3, so the file holds rounded counts.
        for (int i = 0; i < KZM1_ND_VALUES; i++) nd[i] = 1000000.0f - 150.0f * i + 0.4f;
    }
    get_kzm1_vpv_nds()[1][5000] = 2.6f;
    kzm1_save_nd();
    kzm1_load_nd();
    ASSERT_EQ(*get_kzm_nds(), 2);
    EXPECT_STREQ(get_kzm_vs_nds()[0], "meta_z");
    EXPECT_STREQ(get_kzm_vs_nds()[1], "meta_z_QH");
    EXPECT_EQ(get_kzm1_vpv_nds()[0][0], 1000000.0f);
    EXPECT_EQ(get_kzm1_vpv_nds()[0][4000], 400000.0f);
    EXPECT_EQ(get_kzm1_vpv_nds()[1][5000], 3.0f);
}

TEST_F(DataFolder, ShortNullDistributionLinesAreFilledWithZeros)
{
    std::string header = "z";
    // A header of non-numbers is accepted, since the first non-empty line is not parsed as counts.
    for (int i = 0; i <= 5000; i++) header += " x";
    // Blank lines are skipped; "short" gives entries 0..2 and the rest are zero; leading and
    // repeated blanks around "spaced" are allowed.
    kzm_test::write_file("kzm_nd.txt", "\n" + header + "\n\nshort 7 8 9\n  spaced   1   2\n");
    kzm1_load_nd();
    ASSERT_EQ(*get_kzm_nds(), 2);
    const float* nd = get_kzm1_vpv_nds()[0];
    EXPECT_EQ(nd[0], 7.0f);
    EXPECT_EQ(nd[2], 9.0f);
    for (int i = 3; i < KZM1_ND_VALUES; i++) ASSERT_EQ(nd[i], 0.0f);
    EXPECT_STREQ(get_kzm_vs_nds()[1], "spaced");
    EXPECT_EQ(get_kzm1_vpv_nds()[1][1], 2.0f);
}

// A count of a null distribution is read whole and must be finite.
TEST_F(DataFolder, NullDistributionCellsThatAreNoNumberAreFatal)
{
    // A trailing letter, not-a-number, infinity, an overflowing exponent and a missing-value token
    // are all refused; the column counts the name as column 1, so the second count is column 3.
    for (const char* cell : {"old", "3O", "nan", "inf", "1e999", "NA"}) {
        SCOPED_TRACE(cell);
        // CRLF line ends are used so that the CR is not taken as part of the bad cell.
        kzm_test::write_file("kzm_nd.txt", std::string("z 0.000 0.001\r\nmeta_z 7 ") + cell + "\r\n");
        const std::string message = std::string("File 'kzm_nd.txt', line 2, column 3: '") + cell + "' is not a finite number";
        expect_fatal_message([] { kzm1_load_nd(); }, message.c_str());
    }
}

TEST_F(DataFolder, LoadsStudyMapsAndOptionallyTheRest)
{
    mkdir("pp", 0755);
    // The blank line in the list is skipped; the first four names are the study maps of the two
    // studies, and "pp/extra" is a further map.
    kzm_test::write_file("kzm_maps.txt", "pp/s1\npp/s1_var\n\npp/s2_lower\npp/s2_upper\npp/extra\n");
    write_map("pp/s1", 10);
    write_map("pp/s1_var", 20);
    write_map("pp/s2_lower", 30);
    write_map("pp/s2_upper", 40);
    write_map("pp/extra", 50);

    // With 0 only the study maps are read, 10 + 7, 20 + 7, ...; the fifth slot stays null until
    // the call with 1.
    kzm1_load_kzm_maps(0);
    ASSERT_EQ(*get_kzm_maps(), 5);
    float** maps = get_kzm1_vpv_maps();
    for (int i = 0; i < 4; i++) EXPECT_EQ(maps[i][7], 10.0f * (i + 1) + 7);
    EXPECT_EQ(maps[4], nullptr);

    kzm1_load_kzm_maps(1);
    // Map "extra" has base 50, so voxel 3 is 53.
    EXPECT_EQ(maps[4][3], 53.0f);
    EXPECT_EQ(kzm1_load_kzm_maps_mle(), 8);
    EXPECT_EQ(maps[0][0], 10.0f);
}

TEST_F(DataFolder, StudyMapsOfTheWrongSizeOrMissingAreFatal)
{
    mkdir("pp", 0755);
    kzm_test::write_file("kzm_maps.txt", "pp/s1\npp/s1_var\npp/s2\npp/s2_var\n");
    write_map("pp/s1", 0);
    write_map("pp/s1_var", 0);
    write_map("pp/s2", 0);
    NiftiFixture big;
    // A first dimension of 3 gives 12 voxels against the mask's 8; the regex escapes the dots and
    // parentheses of the message.
    big.dim[1] = 3;
    big.values.assign(12, 1.0);
    kzm_test::write_nifti("pp/s2_var.nii.gz", big);
    expect_fatal_message([] { kzm1_load_kzm_maps(0); },
                         "NIfTI file 'pp/s2_var\\.nii\\.gz' have a wrong size \\(12 voxels; the "
                         "study mask has 8\\)");
    // With the file gone, the maximum-likelihood loader also exits, naming the missing file.
    remove("pp/s2_var.nii.gz");
    expect_fatal_message([] { kzm1_load_kzm_maps_mle(); }, "pp/s2_var\\.nii\\.gz");

    // Three names for two studies that need four: fatal even when the further maps are asked for.
    kzm_test::write_file("kzm_maps.txt", "pp/s1\npp/s1_var\npp/s2\n");
    expect_fatal_message([] { kzm1_load_kzm_maps(1); },
                         "File 'kzm_maps\\.txt' lists 3 maps, but the 2 studies of the study "
                         "table need 4");
}

// The files live in <folder>/mi/i<5 digits>/<study>_I<5 digits>[_var].kzmimage.bin; the last
// argument is the number of values each must hold.
TEST_F(DataFolder, LoadsAndUnloadsCompactImputationMaps)
{
    mkdir("an", 0755);
    mkdir("an/mi", 0755);
    mkdir("an/mi/i00003", 0755);
    write_raw("an/mi/i00003/s1_I00003.kzmimage.bin", {1, 2, 3, 4, 5});
    write_raw("an/mi/i00003/s1_I00003_var.kzmimage.bin", {6, 7, 8, 9, 10});
    // s2's effect file holds one value too many and still loads; only the short variance file at
    // 412 is fatal.
    write_raw("an/mi/i00003/s2_I00003.kzmimage.bin", {11, 12, 13, 14, 15, 99});
    write_raw("an/mi/i00003/s2_I00003_var.kzmimage.bin", {16, 17, 18, 19, 20});
    EXPECT_EQ(kzm1_load_kzm_maps_imputations(3, "an", 5), 2);
    float** effect = get_kzm1_vp_pointers();
    float** variance = get_kzm1_vp_pointers_var();
    EXPECT_EQ(effect[0][4], 5.0f);
    EXPECT_EQ(variance[0][0], 6.0f);
    EXPECT_EQ(effect[1][4], 15.0f);
    EXPECT_EQ(variance[1][4], 20.0f);
    // The unload is expected to return 3, the number passed to the load, and to null every study
    // pointer.
    EXPECT_EQ(kzm1_unload_kzm_maps_one_imputation(), 3);
    for (int j = 0; j < 2; j++) {
        EXPECT_EQ(effect[j], nullptr);
        EXPECT_EQ(variance[j], nullptr);
    }

    write_raw("an/mi/i00003/s2_I00003_var.kzmimage.bin", {16, 17, 18, 19});
    expect_fatal_message([] { kzm1_load_kzm_maps_imputations(3, "an", 5); },
                         "Raw map file 'an/mi/i00003/s2_I00003_var\\.kzmimage\\.bin' holds 4 "
                         "values; the study mask has 5");
    remove("an/mi/i00003/s2_I00003_var.kzmimage.bin");
    expect_fatal_message([] { kzm1_load_kzm_maps_imputations(3, "an", 5); },
                         "File 'an/mi/i00003/s2_I00003_var\\.kzmimage\\.bin' not found");
}

TEST_F(DataFolder, LoadsFullGridImputationMaps)
{
    mkdir("an", 0755);
    mkdir("an/mi", 0755);
    mkdir("an/mi/i00000", 0755);
    for (const char* s : {"s1", "s2"}) {
        write_map(std::string("an/mi/i00000/") + s + "_I00000", 100);
        write_map(std::string("an/mi/i00000/") + s + "_I00000_var", 200);
    }
    // A value count of 0 switches to full-grid NIfTI maps, and the map length becomes the grid's 8
    // voxels.
    EXPECT_EQ(kzm1_load_kzm_maps_imputations(0, "an", 0), 2);
    EXPECT_EQ(get_kzm1_vp_pointers()[1][7], 107.0f);
    EXPECT_EQ(get_kzm1_vp_pointers_var()[1][7], 207.0f);
    EXPECT_EQ(*get_kzm1_length(), 8);
    kzm1_unload_kzm_maps_one_imputation();
}

TEST_F(DataFolder, LoadsPoolingMapsByImputation)
{
    for (const char* d : {"an", "an/mi", "an/mi/i00000", "an/mi/i00001"}) mkdir(d, 0755);
    write_raw("an/mi/i00000/meta_I00000.kzmimage.bin", {1, 1, 1, 1, 1});
    write_raw("an/mi/i00000/meta_I00000_var.kzmimage.bin", {2, 2, 2, 2, 2});
    write_raw("an/mi/i00001/meta_I00001.kzmimage.bin", {3, 3, 3, 3, 3});
    write_raw("an/mi/i00001/meta_I00001_var.kzmimage.bin", {4, 4, 4, 4, 4});
    // Two imputations give four names, effect then variance for each, in imputation order.
    EXPECT_EQ(kzm1_load_kzm_maps_pool("an/mi", 2, 5), 4);
    EXPECT_EQ(names(), (std::vector<std::string>{"an/mi/i00000/meta_I00000",
                                                 "an/mi/i00000/meta_I00000_var",
                                                 "an/mi/i00001/meta_I00001",
                                                 "an/mi/i00001/meta_I00001_var"}));
    EXPECT_EQ(get_kzm1_vpv_maps()[3][4], 4.0f);

    write_map("an/mi/i00000/meta_I00000", 1);
    write_map("an/mi/i00000/meta_I00000_var", 2);
    // With count 0 the NIfTI maps are read instead; the variance map with base 2 has 9 at voxel 7.
    EXPECT_EQ(kzm1_load_kzm_maps_pool("an/mi", 1, 0), 2);
    EXPECT_EQ(get_kzm1_vpv_maps()[1][7], 9.0f);

    write_raw("an/mi/i00001/meta_I00001_var.kzmimage.bin", {4, 4});
    expect_fatal_message([] { kzm1_load_kzm_maps_pool("an/mi", 2, 5); },
                         "'an/mi/i00001/meta_I00001_var\\.kzmimage\\.bin' holds 2 values; the "
                         "study mask has 5");
}

// Writes a randomisation file: the map count, then `maps` full-grid maps, cut
// to `bytes` bytes of content when that is not negative.
void write_rand_file(const std::string& path, int32_t count, int maps, long bytes = -1)
{
    // The count goes first as 4 host-order bytes; map m holds 100 * m + i at voxel i, so map 2 has
    // 207 at voxel 7.
    std::string content((const char*)&count, 4);
    for (int m = 0; m < maps; m++)
        for (int i = 0; i < 8; i++) {
            const float v = 100.0f * m + i;
            content.append((const char*)&v, 4);
        }
    // A non-negative `bytes` cuts the content to make short files; 0 leaves an empty gzip stream.
    if (bytes >= 0) content.resize(bytes);
    gzFile gz = gzopen(path.c_str(), "wb9");
    ASSERT_NE(gz, nullptr);
    if (!content.empty()) {
        ASSERT_EQ(gzwrite(gz, content.data(), content.size()), (int)content.size());
    }
    ASSERT_EQ(gzclose(gz), Z_OK);
}

TEST_F(DataFolder, RandomisationFilesHaveOneLocation)
{
    // Files are counted from 1 upwards; with 1, 2 and 4 present the count is 2, since 3 is
    // missing.
    EXPECT_EQ(kzm1_rand_file_path(3), "pp/kzm_r3.bin");
    EXPECT_EQ(kzm1_count_rand_files(), 0);
    mkdir("pp", 0755);
    for (int i : {1, 2, 4}) kzm_test::write_file(kzm1_rand_file_path(i), "");
    EXPECT_EQ(kzm1_count_rand_files(), 2);
}

TEST_F(DataFolder, LoadsARandomisationFileWhole)
{
    mkdir("pp", 0755);
    kzm_test::write_file("kzm_maps.txt", "pp/s1\npp/s1_var\npp/s2\npp/s2_var\n");
    // The file holds three maps while four names are listed; the first three names are taken.
    write_rand_file("pp/kzm_r2.bin", 3, 3);
    EXPECT_EQ(kzm1_load_kzm_rand(2), Z_OK);
    ASSERT_EQ(*get_kzm_maps(), 3);
    EXPECT_EQ(names(), (std::vector<std::string>{"pp/s1", "pp/s1_var", "pp/s2"}));
    EXPECT_EQ(get_kzm1_vpv_maps()[2][7], 207.0f);
    EXPECT_EQ(get_kzm1_vpv_maps()[0][1], 1.0f);
}

struct RandFault {
    const char* name;
    int32_t count;
    int maps;
    long bytes;
    const char* message;
};

// The third case keeps the count (4 bytes), the first map (8 floats, 32 bytes) and 12 bytes of the
// second map.
const RandFault RAND_FAULTS[] = {
    {"empty", 2, 0, 0,
     "Unexpected end of randomization file 'pp/kzm_r1\\.bin' when reading block 0 \\(0\\)"},
    {"cut inside the count", 2, 0, 3, "when reading block 0 \\(0\\)"},
    {"cut inside the second map", 2, 2, 4 + 32 + 12,
     "Unexpected end of randomization file 'pp/kzm_r1\\.bin' when reading block 2 \\(3\\)"},
    {"more maps than names", 5, 5, -1,
     "Randomization file 'pp/kzm_r1\\.bin' holds 5 maps, but 'kzm_maps\\.txt' lists 4"},
    {"negative count", -1, 0, -1, "holds -1 maps"},
};

TEST_F(DataFolder, ShortOrMissingRandomisationFilesAreFatal)
{
    mkdir("pp", 0755);
    kzm_test::write_file("kzm_maps.txt", "pp/s1\npp/s1_var\npp/s2\npp/s2_var\n");
    expect_fatal_message([] { kzm1_load_kzm_rand(1); }, "'pp/kzm_r1\\.bin' not found");
    // Every case rewrites pp/kzm_r1.bin before the death test reads it.
    for (const RandFault& f : RAND_FAULTS) {
        SCOPED_TRACE(f.name);
        write_rand_file("pp/kzm_r1.bin", f.count, f.maps, f.bytes);
        expect_fatal_message([] { kzm1_load_kzm_rand(1); }, f.message);
    }
}

}  // namespace
