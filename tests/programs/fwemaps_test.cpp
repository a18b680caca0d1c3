// fwemaps as a process: corrected maps of a small Z map in its three modes,
// the statistic map kept beside the positive output, and every refusal.
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "libkzm1_tfce.h"
#include "nifti_writer.h"
#include "testkit.h"

using kzm_test::NiftiFixture;
using kzm_test::NiftiImage;
using kzm_test::TempDir;

namespace {

// A 9 x 9 x 9 grid of 2 mm: a positive blob of two voxels at 4 with an edge
// neighbour at 1.8, a single positive voxel at 1.5, a negative voxel at -4
// and one at -1.
const int BLOB_A = 4 + 9 * (4 + 9 * 4), BLOB_B = BLOB_A + 1;
const int EDGE = 5 + 9 * (5 + 9 * 5);
const int SMALL = 2 + 9 * (2 + 9 * 6);
const int NEG = 2 + 9 * (6 + 9 * 2), NEG_SMALL = 6 + 9 * (6 + 9 * 6);
const int ZERO = 3 + 9 * (3 + 9 * 3);
const float SIZE[3] = {-2, 2, 2}, ORIGIN[3] = {8, -8, -8};

std::vector<float> z_values()
{
    std::vector<float> z(729, 0.0f);
    z[BLOB_A] = z[BLOB_B] = 4.0f;
    z[EDGE] = 1.8f;
    z[SMALL] = 1.5f;
    z[NEG] = -4.0f;
    z[NEG_SMALL] = -1.0f;
    return z;
}

void write_z(const std::string& path)
{
    NiftiFixture f;
    f.set_grid(9, 9, 9, SIZE, ORIGIN);
    f.intent_code = 5;
    for (const float v : z_values()) f.values.push_back(v);
    kzm_test::write_nifti(path, f);
}

// TFCE of the Z map (or of -Z) as the program must compute it.
std::vector<float> tfce_of(float sign, float H, float E, int C)
{
    nifti_1_header hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.dim[1] = hdr.dim[2] = hdr.dim[3] = 9;
    hdr.srow_x[0] = SIZE[0], hdr.srow_y[1] = SIZE[1], hdr.srow_z[2] = SIZE[2];
    hdr.srow_x[3] = ORIGIN[0], hdr.srow_y[3] = ORIGIN[1], hdr.srow_z[3] = ORIGIN[2];
    std::vector<int> table(729 * static_cast<size_t>(C));
    kzm1_tfce_gen_neighbors(729, C, &hdr, table.data());
    std::vector<float> z = z_values(), out(729);
    for (float& v : z) v *= sign;
    kzm1_tfce(z.data(), 729, H, E, C, out.data(), table.data());
    return out;
}

NiftiImage read_image(const std::string& path)
{
    NiftiImage img;
    EXPECT_TRUE(kzm_test::read_nifti(path, &img)) << path;
    if (img.values.size() != 729) img.values.assign(729, -99.0f);
    return img;
}

std::string fwemaps() { return kzm_test::staged_program("fwemaps"); }

// ---------------------------------------------------------------- good runs

TEST(Fwemaps, TfceWithTheTestsParametersAndColumns)
{
    TempDir d;
    write_z(d.file("z.nii.gz"));
    mkdir(d.file("out").c_str(), 0755);
    struct Case {
        float H, E;
        int C;
    };
    // The edge neighbour joins the blob with 26 neighbours only.
    EXPECT_NE(tfce_of(1, 2, 0.5f, 6)[BLOB_A], tfce_of(1, 2, 0.5f, 26)[BLOB_A]);
    for (const Case& c : {Case{2, 0.5f, 6}, Case{2, 0.5f, 26}, Case{1, 1, 6}}) {
        SCOPED_TRACE(c.C);
        const std::vector<float> t = tfce_of(1, c.H, c.E, c.C), s = tfce_of(-1, c.H, c.E, c.C);
        const float tb = t[BLOB_A], tn = s[NEG];
        // Columns 3 and 4 of a table shaped as the permutation test writes it:
        // against the blob's TFCE, one maximum below it and two above;
        // against the negative voxel's, every maximum below it.
        const std::string table = std::to_string(4.0) + " 4 " + std::to_string(1.5 * tb) + " " +
                                  std::to_string(0.5 * tn) + " \n" + "1 1 " +
                                  std::to_string(0.5 * tb) + " " + std::to_string(0.25 * tn) +
                                  " \n" + "2 2 " + std::to_string(2 * tb) + " " +
                                  std::to_string(0.75 * tn) + " \n";
        kzm_test::write_file(d.file("maxs.asc"), table);
        const kzm_test::RunResult r = kzm_test::run_program(
            {fwemaps(), "z.nii.gz", "maxs.asc", "3", "4", "out/pos", "out/neg.nii.gz", "1",
             std::to_string(c.H), std::to_string(c.E), std::to_string(c.C)},
            d.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, 31), "hereLoaded 3 maxs and mins from");
        EXPECT_NE(r.out.find(" maxs.asc\nFirst,last max: "), std::string::npos) << r.out;

        const NiftiImage pos = read_image(d.file("out/pos.nii.gz"));
        const NiftiImage neg = read_image(d.file("out/neg.nii.gz"));
        EXPECT_EQ(pos.intent_code, 22);
        EXPECT_EQ(neg.intent_code, 22);
        EXPECT_EQ(pos.srow_x[3], ORIGIN[0]);
        EXPECT_NEAR(pos.values[BLOB_A], 1.0 / 3, 1e-6);
        EXPECT_NEAR(pos.values[BLOB_B], 1.0 / 3, 1e-6);
        EXPECT_EQ(pos.values[NEG], 0.0f);
        EXPECT_EQ(neg.values[NEG], 1.0f);
        EXPECT_EQ(neg.values[BLOB_A], 0.0f);
        EXPECT_EQ(pos.values[ZERO], 0.0f);
        EXPECT_EQ(neg.values[ZERO], 0.0f);
        // The statistic map stays beside the positive output.
        const NiftiImage kept = read_image(d.file("out/tfce.nii.gz"));
        EXPECT_EQ(kept.intent_code, 0);
        EXPECT_EQ(kept.values, t);
    }
}

TEST(Fwemaps, ClusterMassAndSizeAboveTheThreshold)
{
    TempDir d;
    write_z(d.file("z.nii.gz"));
    struct Case {
        const char* mode;
        const char* table;   // columns 1 (maxima) and 2 (minima)
        const char* kept;    // the statistic map beside the positive output
        float blob_statistic;
        float pos, neg;      // corrected values at the blob and at the negative voxel
    };
    const Case cases[] = {
        // Blob mass 8 and size 2; the negative side is the voxel at -4 alone
        // (mass 4, size 1); 1.5 and -1 lie below the threshold 2.
        {"2", "7 3\n9 5\n", "clustermasses.nii.gz", 8, 0.5f, 0.5f},
        {"3", "1 0.5\n1.5 0.25\n", "clustersizes.nii.gz", 2, 1, 1},
        {"3", "2 1\n5 2\n", "clustersizes.nii.gz", 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        kzm_test::write_file(d.file("maxs.asc"), c.table);
        const kzm_test::RunResult r = kzm_test::run_program(
            {fwemaps(), "z.nii.gz", "maxs.asc", "1", "2", "pos", "neg", c.mode, "2", "unused"},
            d.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const NiftiImage pos = read_image(d.file("pos.nii.gz"));
        const NiftiImage neg = read_image(d.file("neg.nii.gz"));
        EXPECT_EQ(pos.values[BLOB_A], c.pos);
        EXPECT_EQ(pos.values[BLOB_B], c.pos);
        EXPECT_EQ(pos.values[SMALL], 0.0f);
        EXPECT_EQ(pos.values[EDGE], 0.0f);
        EXPECT_EQ(neg.values[NEG], c.neg);
        EXPECT_EQ(neg.values[NEG_SMALL], 0.0f);
        EXPECT_EQ(neg.values[BLOB_A], 0.0f);
        const NiftiImage kept = read_image(d.file(c.kept));
        EXPECT_EQ(kept.values[BLOB_A], c.blob_statistic);
        EXPECT_EQ(kept.values[BLOB_B], c.blob_statistic);
        EXPECT_EQ(kept.values[SMALL], 0.0f);
    }
}

TEST(Fwemaps, ReportsTheFirstAndLastMaximaAndMinimaOfALongTable)
{
    TempDir d;
    write_z(d.file("z.nii.gz"));
    // 5000 permutations: more rows than a fixed table of 1000 would hold.
    std::string table;
    for (int p = 0; p < 5000; p++) table += std::to_string(p + 1) + " -" + std::to_string(p) + ".5\n";
    kzm_test::write_file(d.file("maxs.asc"), table);
    const kzm_test::RunResult r = kzm_test::run_program(
        {fwemaps(), "z.nii.gz", "maxs.asc", "1", "2", "pos", "neg", "3", "2", "x"}, d.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "hereLoaded 5000 maxs and mins from maxs.asc\n"
              "First,last max: 1,5000; First,last min: -0.5,-4999.5;\n");
    // Size 2 exceeds the single maximum 1 only: 1 / 5000.
    EXPECT_FLOAT_EQ(read_image(d.file("pos.nii.gz")).values[BLOB_A], 1.0f / 5000);
}

// ---------------------------------------------------------------- refusals

TEST(Fwemaps, RefusalsAndTheirExitStatuses)
{
    TempDir d;
    write_z(d.file("z.nii.gz"));
    kzm_test::write_file(d.file("maxs.asc"), "1 2 3 4 \n5 6 7 8 \n");
    kzm_test::write_file(d.file("empty.asc"), "\n  \n");
    kzm_test::write_file(d.file("short.asc"), "1 2 3 4\n5 6\n");
    kzm_test::write_file(d.file("word.asc"), "1 2 3 4\n\n5 6 abc 8\n");
    const std::string usage =
        "Error. Usage: " + fwemaps() +
        " Z.nii.gz maxs.asc posPos posNeg out_corrected.nii.gz out_corrected_neg.nii.gz mode "
        "[H E C](tfce) [threshold](cluster mass/size)\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string text;  // standard error exactly for usage, standard output exactly for a `w`
                           // line, else a part of standard output
    };
    const auto whole = [](const char* name, const char* word, const char* range) {
        return "w" + std::string(name) + " '" + word + "' is not a whole number from " + range + "\nc\n";
    };
    const auto finite = [](const char* name, const char* word) {
        return "w" + std::string(name) + " '" + word + "' is not a finite number\nc\n";
    };
    const std::vector<std::string> base = {"z.nii.gz", "maxs.asc", "3", "4", "pos", "neg"};
    auto line = [&](std::vector<std::string> tail, std::vector<std::string> head = {}) {
        std::vector<std::string> words = head.empty() ? base : head;
        words.insert(words.end(), tail.begin(), tail.end());
        return words;
    };
    const Case cases[] = {
        {"eight arguments", line({"3", "2"}), 255, usage},
        {"tfce without its neighbour count", line({"1", "2", "0.5"}), 255, usage},
        // Every number word is read whole and within its range, before
        // anything is read or written.
        {"mode 0", line({"0", "2", "x"}), 1, whole("mode", "0", "1 to 3")},
        {"mode 4", line({"4", "2", "x"}), 1, whole("mode", "4", "1 to 3")},
        {"a mode that is no number", line({"tfce", "2", "0.5", "6"}), 1, whole("mode", "tfce", "1 to 3")},
        {"18 neighbours", line({"1", "2", "0.5", "18"}), 1, "wC '18' is not 6 or 26\nc\n"},
        {"27 neighbours", line({"1", "2", "0.5", "27"}), 1, "wC '27' is not 6 or 26\nc\n"},
        {"6 neighbours and more", line({"1", "2", "0.5", "6x"}), 1, "wC '6x' is not 6 or 26\nc\n"},
        {"column 0", line({"3", "2", "x"}, {"z.nii.gz", "maxs.asc", "0", "4", "pos", "neg"}), 1,
         whole("posPos", "0", "1 to 2147483647")},
        {"a negative column", line({"3", "2", "x"}, {"z.nii.gz", "maxs.asc", "3", "-1", "pos", "neg"}), 1,
         whole("posNeg", "-1", "1 to 2147483647")},
        {"a column with a letter after it", line({"3", "2", "x"}, {"z.nii.gz", "maxs.asc", "1x", "4", "pos", "neg"}),
         1, whole("posPos", "1x", "1 to 2147483647")},
        {"H not a number", line({"1", "nan", "0.5", "6"}), 1, finite("H", "nan")},
        {"E with a letter after it", line({"1", "2", "0.5x", "6"}), 1, finite("E", "0.5x")},
        {"a threshold not a number", line({"2", "nan", "x"}), 1, finite("threshold", "nan")},
        {"a threshold beyond a float", line({"3", "1e39", "x"}), 1, finite("threshold", "1e39")},
        {"a missing table", line({"3", "2", "x"}, {"z.nii.gz", "none.asc", "3", "4", "pos", "neg"}), 1,
         "WARNING: Table of maxima 'none.asc' cannot be opened."},
        {"a table without rows", line({"3", "2", "x"}, {"z.nii.gz", "empty.asc", "3", "4", "pos", "neg"}),
         1, "WARNING: Table of maxima 'empty.asc' holds no rows."},
        {"a row without the columns", line({"3", "2", "x"}, {"z.nii.gz", "short.asc", "3", "4", "pos", "neg"}),
         1,
         "WARNING: Table of maxima 'short.asc', line 2, column 3: no value (the line ends before it; columns "
         "up to 4 are read)."},
        {"a cell that is no number", line({"3", "2", "x"}, {"z.nii.gz", "word.asc", "3", "4", "pos", "neg"}), 1,
         "WARNING: Table of maxima: File 'word.asc', line 3, column 3: 'abc' is not a finite number."},
        {"a missing Z map", line({"3", "2", "x"}, {"nothing.nii.gz", "maxs.asc", "3", "4", "pos", "neg"}), 1,
         "nothing.nii.gz"},
        {"an output folder that does not exist",
         line({"3", "2", "x"}, {"z.nii.gz", "maxs.asc", "3", "4", "no/pos", "neg"}), 1, "no/clustersizes.nii.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {fwemaps()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const kzm_test::RunResult r = kzm_test::run_program(argv, d.path());
        EXPECT_EQ(r.status, c.status);
        if (c.status == 255) {
            EXPECT_EQ(r.err, c.text);
            EXPECT_EQ(r.out, "");
        } else if (c.text[0] == 'w') {
            EXPECT_EQ(r.out, c.text);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        }
        EXPECT_FALSE(kzm_test::file_exists(d.file("pos.nii.gz")));
        EXPECT_FALSE(kzm_test::file_exists(d.file("neg.nii.gz")));
    }
}

// A cell of a column that the correction uses is read whole and must be a
// finite number: a "nan" maximum would count as below every statistic. The
// first line decides the table's separator, as the study table's header
// does: a decimal comma stays in its cell of a tab- or blank-separated
// table, and an empty cell between two tabs or commas is no number.
TEST(Fwemaps, RefusesCellsOfUsedColumnsThatAreNoFiniteNumber)
{
    TempDir d;
    write_z(d.file("z.nii.gz"));
    const struct {
        std::string text;
        const char* cell;
    } cases[] = {
        {"1 2 3 4\n5 6 old 8\n", "old"},     {"1 2 3 4\n5 6 3O 8\n", "3O"},
        {"1 2 3 4\n5 6 nan 8\n", "nan"},     {"1 2 3 4\n5 6 inf 8\n", "inf"},
        {"1 2 3 4\n5 6 1e999 8\n", "1e999"}, {"1 2 3 4\n5 6 NA 8\n", "NA"},
        {"1\t2\t3\t4\n5\t6\t4,5\t8\n", "4,5"}, {"1 2 3 4\n5 6 4,5 8\n", "4,5"},
        {"1\t2\t3\t4\n5\t6\t\t8\n", ""},     {"1,2,3,4\n5,6,,8\n", ""},
        {"1\t2\t3\t4\n5\t6\t7 8\n", "7 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kzm_test::write_file(d.file("maxs.asc"), c.text);
        const kzm_test::RunResult r = kzm_test::run_program(
            {fwemaps(), "z.nii.gz", "maxs.asc", "3", "4", "pos", "neg", "3", "2", "x"}, d.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(std::string("Table of maxima: File 'maxs.asc', line 2, column 3: '") + c.cell +
                             "' is not a finite number."),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(kzm_test::file_exists(d.file("pos.nii.gz")));
        EXPECT_FALSE(kzm_test::file_exists(d.file("neg.nii.gz")));
    }
}

// One table of maxima written with tabs, commas or blanks gives the same maps.
TEST(Fwemaps, ReadsTheTableByTheSeparatorOfItsFirstLine)
{
    TempDir d;
    write_z(d.file("z.nii.gz"));
    const char* const tables[] = {
        "0 0 1 1 \n0 0 3 0.5 \n\n0 0 2 3 \n",
        "0\t0\t1\t1\n0\t0\t3\t0.5\n\t\n0 \t0\t2\t 3\r\n",
        "0,0,1,1\n0, 0, 3, 0.5\n,,\n0,0,2,3\n",
    };
    std::string first;
    for (const char* table : tables) {
        SCOPED_TRACE(table);
        kzm_test::write_file(d.file("maxs.asc"), table);
        const kzm_test::RunResult r = kzm_test::run_program(
            {fwemaps(), "z.nii.gz", "maxs.asc", "3", "4", "pos", "neg", "3", "1", "x"}, d.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Loaded 3 maxs and mins from maxs.asc"), std::string::npos) << r.out;
        const NiftiImage pos = read_image(d.file("pos.nii.gz")), neg = read_image(d.file("neg.nii.gz"));
        // Clusters above 1: the blob with its edge neighbour (3 voxels)
        // against the maxima 1, 3, 2 of column 3, the negative voxel (1)
        // against 1, 0.5, 3 of column 4.
        EXPECT_NEAR(pos.values[BLOB_A], 2.0 / 3, 1e-6);
        EXPECT_NEAR(neg.values[NEG], 1.0 / 3, 1e-6);
        const std::string maps = kzm_test::read_file(d.file("pos.nii.gz")) + kzm_test::read_file(d.file("neg.nii.gz"));
        if (first.empty()) first = maps;
        EXPECT_EQ(maps, first);
    }
}

}  // namespace
