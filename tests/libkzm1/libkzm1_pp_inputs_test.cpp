// Peak files and study images of preprocessing.
#include "libkzm1_pp_inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "Q_grid.h"
#include "Q_stats.h"
#include "Q_table.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "testkit.h"

using kzm_test::TempDir;
using kzm_test::write_file;

namespace {

// Runs the test body inside a fresh temporary folder.
class PpInputs : public kzm_test::InTempFolder {
protected:
    void SetUp() override
    {
        // Each test works in its own temporary folder, so fixed names such as s.other_mni.txt do
        // not collide.
        InTempFolder::SetUp();
    }
};

struct Peaks {
    // Room for 64 peaks per read.
    std::vector<voxel> v = std::vector<voxel>(64);
    std::vector<float> e = std::vector<float>(64);
    // Starts at -1 so a test can tell the reader wrote the value.
    int count = -1;
    float pos = -1, neg = -1;
    void read(const char* name, const char* space, int n1, int n2)
    {
        // Reads name.space.txt, as the tests show. n2 = 0 makes the effects one-sample values, and
        // a nonzero n2 makes them two-sample values.
        kzm1_pp_read_peaks_from_one((char*)name, space, n1, n2, &pos, &neg, &count, v.data(),
                                    e.data());
    }
};

void expect_voxel(voxel v, int x, int y, int z)
{
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.z, z);
}

TEST_F(PpInputs, PeakLinesGiveVoxelsAndEffectSizes)
{
    // Blank lines, tabs, runs of blanks, CR line ends, sign words, and a peak
    // far outside the grid whose coordinates saturate.
    write_file("s.other_mni.txt",
               "10.9 -20.9 30 3.5\r\n"
               "\n"
               "   \t  \n"
               "  1\t2   3  Pos \n"
               "4 5 6 n\n"
               "-1.5 -2 -3 -4.0\n"
               "40000 -99999 1e9 2\n"
               "0 0 0 NEG");
    Peaks p;
    // Six of the eight lines are peaks. Coordinates are truncated toward zero (10.9 → 10, -1.5 →
    // -1) and saturate at the int16 limits (40000 → 32767, 1e9 → 32767).
    p.read("s", "other_mni", 20, 0);
    ASSERT_EQ(p.count, 6);
    const float d35 = Q_d_from_t_one(3.5f, 20), d4 = Q_d_from_t_one(-4.0f, 20),
                d2 = Q_d_from_t_one(2.0f, 20);
    expect_voxel(p.v[0], 10, -20, 30);
    EXPECT_EQ(p.e[0], d35);
    expect_voxel(p.v[1], 1, 2, 3);
    // A sign word in place of t gives ±999: "Pos" gives +999, while "n" and "NEG" give -999.
    EXPECT_EQ(p.e[1], 999.0f);
    expect_voxel(p.v[2], 4, 5, 6);
    EXPECT_EQ(p.e[2], -999.0f);
    expect_voxel(p.v[3], -1, -2, -3);
    EXPECT_EQ(p.e[3], d4);
    expect_voxel(p.v[4], 32767, -32768, 32767);
    EXPECT_EQ(p.e[5], -999.0f);
    // Sign-only peaks take no part in the means.
    EXPECT_FLOAT_EQ(p.pos, (d35 + d2) / 2);
    EXPECT_FLOAT_EQ(p.neg, d4);
}

// The first peak line decides the file's separator, as the header does in
// the study table: the same peaks read alike with tabs, commas or blanks.
TEST_F(PpInputs, EachFileReadByTheSeparatorOfItsFirstLine)
{
    // A leading blank line does not count as the first line. A line of bare commas counts as
    // empty.
    const char* const texts[] = {
        "\n10\t-20\t30\t3.5\n 1 \t 2\t3\tPos\n",
        "10,-20,30,3.5\r\n\n,,\n1, 2, 3, Pos\n",
        "  10  -20 30 3.5\n1\t2\t3 Pos\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        write_file("s.other_mni.txt", text);
        Peaks p;
        p.read("s", "other_mni", 20, 0);
        ASSERT_EQ(p.count, 2);
        expect_voxel(p.v[0], 10, -20, 30);
        EXPECT_EQ(p.e[0], Q_d_from_t_one(3.5f, 20));
        expect_voxel(p.v[1], 1, 2, 3);
        EXPECT_EQ(p.e[1], 999.0f);
    }
}

TEST_F(PpInputs, TwoSampleStudiesAndEmptyFiles)
{
    write_file("s.other_mni.txt", "2 4 6 3\n");
    write_file("e.other_mni.txt", "\n  \n\n");
    Peaks p;
    // A nonzero n2 selects the two-sample conversion.
    p.read("s", "other_mni", 12, 10);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.e[0], Q_d_from_t_two(3, 12, 10));
    // With no negative peak the mean stays 0, not -1.
    EXPECT_EQ(p.neg, 0);
    p.read("e", "other_mni", 12, 10);
    // A file of blank lines gives no peaks and zero means.
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.pos, 0);
    EXPECT_EQ(p.neg, 0);
}

TEST_F(PpInputs, SpaceWordsConvertIntoTemplateMni)
{
    typedef void (*Conv)(voxel*);
    struct Case {
        const char* space;
        Conv first, second;
    } cases[] = {
        {"spm_mni", Q_spmMni2otherMni, nullptr},
        {"fsl_mni", Q_fslMni2otherMni, nullptr},
        {"other_mni", nullptr, nullptr},
        {"spm_brett", Q_brett2mni, Q_spmMni2otherMni},
        {"fsl_brett", Q_brett2mni, Q_fslMni2otherMni},
        {"other_brett", Q_brett2mni, nullptr},
        {"spm_tal", Q_otherTal2otherMni, Q_spmMni2otherMni},
        {"fsl_tal", Q_otherTal2otherMni, Q_fslMni2otherMni},
        {"other_tal", Q_otherTal2otherMni, nullptr},
    };
    for (const Case& c : cases) {
        const std::string file = std::string("s.") + c.space + ".txt";
        // The second peak uses "p" as its sign word, so only coordinates are checked here.
        write_file(file, "40 -60 -20 3\n40 -60 30 p\n");
        Peaks p;
        p.read("s", c.space, 20, 0);
        ASSERT_EQ(p.count, 2) << c.space;
        voxel expected[2] = {{40, -60, -20}, {40, -60, 30}};
        for (int i = 0; i < 2; i++) {
            // The expected voxel goes through the same conversions in the same order as the case
            // lists them.
            if (c.first) c.first(&expected[i]);
            if (c.second) c.second(&expected[i]);
            expect_voxel(p.v[i], expected[i].x, expected[i].y, expected[i].z);
        }
        // Each case uses its own file name, and removing it keeps the folder to that case's file.
        unlink(file.c_str());
    }
}

TEST_F(PpInputs, BadPeakLinesAreFatal)
{
    struct Case {
        // The later line is split by this line's separator, so the pair together decides the
        // outcome.
        const char* first;  // the first peak line, which decides the separator
        const char* line;
        const char* message;
    } cases[] = {
        // Fields are cut as the study table's: an empty one between two tabs
        // counts, and no value moves into its place.
        {"1\t2\t3\t4", "10\t20\t\t30\t3.5",
         "File 's.other_mni.txt' does not appear to have correct coordinates: too many tokens \\(5\\) on line 2"},
        {"1 2 3 4", "10 20 3.5", "too few tokens \\(3\\)"},
        {"1 2 3 4", "10 20 30 abc", "correct coordinates: unsupported t value"},
        {"1 2 3 4", "10 20 30 0", "unsupported t value"},
        // A decimal comma stays in its field of a tab- or blank-separated
        // file, and is no number there; in a comma-separated file it makes a
        // field more.
        {"1\t2\t3\t4", "10\t20\t30\t4,50", "unsupported t value '4,50' on line 2"},
        {"1 2 3 4", "10 20 30 4,50", "unsupported t value '4,50' on line 2"},
        {"1\t2\t3\t4", "10,5\t20\t30\t4", "coordinate '10,5' on line 2 is not a finite number"},
        {"1,2,3,4", "10,20,30,4,50", "too many tokens \\(5\\) on line 2"},
        // Another separator than the first line's does not cut the line.
        {"1\t2\t3\t4", "10 20 30 3.5", "too few tokens \\(1\\) on line 2"},
        {"1,2,3,4", "10\t20\t30\t3.5", "too few tokens \\(1\\) on line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        write_file("s.other_mni.txt", std::string(c.first) + "\n" + c.line + "\n");
        // EXPECT_EXIT runs the block in a child and matches the pattern against stderr. dup2 sends
        // stdout there too, so messages printed to stdout can be matched.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                Peaks p;
                p.read("s", "other_mni", 20, 0);
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(PpInputs, TheFirstInputPresentDecides)
{
    struct Case {
        std::vector<const char*> files;
        int kind;
        const char* space;
    } cases[] = {
        {{"a.nii.gz", "a.spm_mni.txt"}, KZM1_PP_INPUT_IMAGE, nullptr},
        {{"a.other_tal.txt", "a.fsl_mni.txt"}, 2, "fsl_mni"},
        {{"a.no_peaks.txt", "a.spm_brett.txt"}, 4, "spm_brett"},
        {{"a.no_peaks.txt"}, KZM1_PP_INPUT_NO_PEAKS, nullptr},
        {{"A.spm_mni.txt", "a.nii"}, KZM1_PP_INPUT_NONE, nullptr},
    };
    for (const Case& c : cases) {
        TempDir d;
        for (const char* f : c.files) write_file(d.file(f), "");
        ASSERT_EQ(chdir(d.path().c_str()), 0);
        const char* space = nullptr;
        EXPECT_EQ(kzm1_pp_study_input("a", &space), c.kind) << c.files[0];
        if (c.space) {
            EXPECT_STREQ(space, c.space);
        }
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
}

TEST_F(PpInputs, AllStudiesOfTheTableIntoTheStore)
{
    // img has an image, so its peak file is not read. none has a no_peaks file, whose contents are
    // ignored.
    write_file("kzm_table.txt", "study\tn1\tn2\tt_thr\nimg\t20\t0\t3\npk\t10\t10\t3\nnone\t15\t0\t3\n");
    write_file("img.nii.gz", "");
    write_file("img.spm_mni.txt", "1 2 3 4\n");
    write_file("pk.other_mni.txt", "10 20 30 3\n12 22 32 -3\n");
    write_file("none.no_peaks.txt", "1 2 3 4\n");
    kzmtable_load("kzm_table.txt");
    char** t = get_kzm_table();
    const int studyRow = Q_get_table_row_pos(t, "study"), n1Row = Q_get_table_row_pos(t, "n1"),
              n2Row = Q_get_table_row_pos(t, "n2");
    std::vector<voxel> v((size_t)3 * KZM1_PP_MAX_PEAKS);
    std::vector<float> e((size_t)3 * KZM1_PP_MAX_PEAKS);
    int counts[3] = {-1, -1, -1};
    float pos[3] = {-1, -1, -1}, neg[3] = {-1, -1, -1};
    kzm_test::CaptureStdout out;
    // Returns the number of studies. Study s keeps its peaks from s × KZM1_PP_MAX_PEAKS onward,
    // and v[KZM1_PP_MAX_PEAKS + 1] is the second peak of pk.
    EXPECT_EQ(kzm1_pp_read_peaks_from_all(counts, v.data(), e.data(), pos, neg, n1Row, n2Row, studyRow), 3);
    // One dot is printed per study.
    EXPECT_EQ(out.stop(), ".\n.\n.\n");
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 2);
    EXPECT_EQ(counts[2], 0);
    EXPECT_EQ(pos[0], 0);
    EXPECT_EQ(pos[1], Q_d_from_t_two(3, 10, 10));
    EXPECT_EQ(neg[1], Q_d_from_t_two(-3, 10, 10));
    expect_voxel(v[KZM1_PP_MAX_PEAKS + 1], 12, 22, 32);

    write_file("kzm_table.txt", "study\tn1\tt_thr\nlost\t20\t3\n");
    kzmtable_load("kzm_table.txt");
    t = get_kzm_table();
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kzm1_pp_read_peaks_from_all(counts, v.data(), e.data(), pos, neg, 1, -1, 0);
        },
        ::testing::ExitedWithCode(1),
        "File 'lost.nii.gz', 'lost.spm_mni.txt', 'lost.fsl_mni.txt', 'lost.other_mni.txt', "
        "'lost.spm_brett.txt', 'lost.fsl_brett.txt', 'lost.other_brett.txt', 'lost.spm_tal.txt', "
        "'lost.fsl_tal.txt', 'lost.other_tal.txt' or 'lost.no_peaks.txt' not found");
}

TEST_F(PpInputs, VarianceFactorFiles)
{
    // A missing file gives a factor of 1.
    EXPECT_EQ(kzm1_pp_var_factor("s"), 1.0f);
    write_file("s.var_reduction.txt", "0.550000");
    EXPECT_EQ(kzm1_pp_var_factor("s"), 0.55f);
    // An empty file, a non-number, zero and a negative value each end the program with a message
    // naming the file.
    for (const char* bad : {"", "abc", "0", "-0.5\n"}) {
        write_file("s.var_reduction.txt", bad);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                kzm1_pp_var_factor("s");
            },
            ::testing::ExitedWithCode(1), "s.var_reduction.txt") << bad;
    }
}

TEST_F(PpInputs, ImageCoefficients)
{
    // Hedges' J from the gamma function in double precision.
    auto j2 = [](double a, double b) { return std::exp(2 * (std::lgamma(a) - std::lgamma(b))); };
    float k1, k2;
    // One sample gives n1 − 1 = 19 degrees of freedom and k1 = factor/n1. In k2 the factor is (df
    // − 2)/2, here 17/2.
    EXPECT_EQ(kzm1_pp_image_coefficients(20, 0, 1, &k1, &k2), 19);
    EXPECT_FLOAT_EQ(k1, 0.05f);
    EXPECT_NEAR(k2, 1 - 17 / 2.0 * j2(9, 9.5), 1e-5);
    // Two samples give n1 + n2 − 2 = 20 degrees of freedom and k1 = factor (1/n1 + 1/n2).
    EXPECT_EQ(kzm1_pp_image_coefficients(12, 10, 0.5f, &k1, &k2), 20);
    EXPECT_FLOAT_EQ(k1, (1 / 12.0 + 1 / 10.0) * 0.5);
    EXPECT_NEAR(k2, 1 - 18 / 2.0 * j2(9.5, 10), 1e-5);
}

// A 6 x 6 x 6 grid of 2 mm voxels (x towards smaller mm), origin shifted by
// `shift` mm along y, values i + 10 j + 100 k unless given.
kzm_test::NiftiFixture grid_fixture(float shift, short intent, std::vector<double> values = {})
{
    kzm_test::NiftiFixture f;
    // x runs toward smaller mm, and the voxel at index 3 along an axis lies at 0 mm before the
    // shift.
    const float size[3] = {-2, 2, 2}, origin[3] = {6, -6 + shift, -6};
    f.set_grid(6, 6, 6, size, origin);
    f.intent_code = intent;
    if (values.empty())
        for (int k = 0; k < 6; k++)
            for (int j = 0; j < 6; j++)
                for (int i = 0; i < 6; i++) values.push_back(i + 10 * j + 100 * k);
    f.values = values;
    return f;
}

struct GridMaps {
    nifti_1_header hdr;
    int length = 0;
    short imgdim[3];
    float size[3], origin[3];
    std::vector<float> g, var;
    // Only the header is kept. The voxel data is freed at once, and size and origin come from the
    // diagonal and the translation column of the sform.
    void load_grid(const std::string& path)
    {
        float* v = nullptr;
        Q_load_nifti_one_or_die(&hdr, &length, &v, "%s", path.c_str());
        free(v);
        for (int a = 0; a < 3; a++) imgdim[a] = hdr.dim[a + 1];
        size[0] = hdr.srow_x[0], size[1] = hdr.srow_y[1], size[2] = hdr.srow_z[2];
        origin[0] = hdr.srow_x[3], origin[1] = hdr.srow_y[3], origin[2] = hdr.srow_z[3];
        // Filled with -1 so a test can see that every voxel was written.
        g.assign((size_t)length, -1);
        var.assign((size_t)length, -1);
    }
    void run(const char* name, int n1, int n2, float factor)
    {
        kzm1_pp_image_maps(name, n1, n2, factor, &hdr, length, imgdim, size, origin, g.data(),
                           var.data());
    }
};

TEST_F(PpInputs, ImageOnTheGridAndResampled)
{
    ASSERT_EQ(mkdir("pp", 0755), 0);
    kzm_test::write_nifti("mask.nii.gz", grid_fixture(0, 0));
    kzm_test::write_nifti("on.nii.gz", grid_fixture(0, 3));
    kzm_test::write_nifti("off.nii.gz", grid_fixture(2, 3));  // one voxel along y
    GridMaps m;
    m.load_grid("mask.nii.gz");
    float k1, k2;
    // Computed before the run to predict the variance map for n1 = 12, n2 = 10.
    kzm1_pp_image_coefficients(12, 10, 1, &k1, &k2);
    m.run("on", 12, 10, 1);
    for (int i : {0, 7, 215}) {
        // Recovers the fixture's value i + 10 j + 100 k from the flat index.
        const float t = (float)(i % 6 + 10 * (i / 6 % 6) + 100 * (i / 36));
        const float g = Q_d_from_t_two(t, 12, 10);
        EXPECT_EQ(m.g[i], g) << i;
        // The variance is k2 g² + k1.
        EXPECT_EQ(m.var[i], g * (k2 * g) + k1) << i;
    }
    kzm_test::NiftiImage saved;
    ASSERT_TRUE(kzm_test::read_nifti("pp/t_on.nii.gz", &saved));
    EXPECT_EQ(saved.intent_code, 3);
    // intent_p1 holds the degrees of freedom, 12 + 10 − 2.
    EXPECT_EQ(saved.intent_p1, 20);
    // Index 43 = 1 + 6 + 36 is voxel (1, 1, 1), whose value is 111.
    EXPECT_EQ(saved.values[43], 1 + 10 * 1 + 100 * 1);
    // The shifted image: grid row j holds the source's row j - 1; row 0 lies
    // outside the source, where t is 0 and the variance is k1.
    m.run("off", 20, 0, 1);
    // The coefficients are recomputed for the one-sample design of 20 that this run used.
    kzm1_pp_image_coefficients(20, 0, 1, &k1, &k2);
    ASSERT_TRUE(kzm_test::read_nifti("pp/t_off.nii.gz", &saved));
    // Grid voxel (2, 3, 4) holds the source's row 2, so its value is 2 + 20 + 400.
    EXPECT_EQ(saved.values[2 + 6 * 3 + 36 * 4], 2 + 10 * 2 + 100 * 4);
    EXPECT_EQ(saved.values[2 + 6 * 0 + 36 * 4], 0);
    EXPECT_EQ(m.g[2 + 36 * 4], 0);
    EXPECT_EQ(m.var[2 + 36 * 4], k1);
}

TEST_F(PpInputs, NanVoxelsOfAnImageCountAsNoEffect)
{
    ASSERT_EQ(mkdir("pp", 0755), 0);
    kzm_test::write_nifti("mask.nii.gz", grid_fixture(0, 0));
    std::vector<double> t(216, 2.0);
    t[3 + 6 * 3 + 36 * 3] = NAN;
    kzm_test::write_nifti("nan.nii.gz", grid_fixture(0, 3, t));
    GridMaps m;
    m.load_grid("mask.nii.gz");
    m.run("nan", 20, 0, 1);
    for (int i = 0; i < m.length; i++) {
        ASSERT_FALSE(std::isnan(m.g[i])) << i;
        ASSERT_FALSE(std::isnan(m.var[i])) << i;
    }
    // The NaN voxel becomes 0 while its neighbour keeps the converted t of 2.
    EXPECT_EQ(m.g[3 + 6 * 3 + 36 * 3], 0);
    EXPECT_EQ(m.g[4 + 6 * 3 + 36 * 3], Q_d_from_t_one(2, 20));
}

TEST_F(PpInputs, ImagesThatAreNotSingleTMapsAreFatal)
{
    ASSERT_EQ(mkdir("pp", 0755), 0);
    kzm_test::write_nifti("mask.nii.gz", grid_fixture(0, 0));
    kzm_test::write_nifti("z.nii.gz", grid_fixture(0, 5));
    kzm_test::write_nifti("on.nii.gz", grid_fixture(0, 3));
    kzm_test::NiftiFixture two = grid_fixture(0, 3);
    two.set_dims({6, 6, 6, 2});
    two.values.insert(two.values.end(), two.values.begin(), two.values.end());
    kzm_test::write_nifti("two.nii.gz", two);
    GridMaps m;
    m.load_grid("mask.nii.gz");
    const char* not_t =
        "Header of NIfTI file 'z.nii.gz' specifies a statistic other than t. Please convert the image";
    EXPECT_EXIT({ dup2(2, 1); m.run("z", 20, 0, 1); }, ::testing::ExitedWithCode(1), not_t);
    EXPECT_EXIT({ dup2(2, 1); kzm1_pp_check_image("z"); }, ::testing::ExitedWithCode(1), not_t);
    // A second volume makes the image fatal.
    EXPECT_EXIT({ dup2(2, 1); m.run("two", 20, 0, 1); }, ::testing::ExitedWithCode(1), "two.nii.gz");
    EXPECT_EXIT({ dup2(2, 1); kzm1_pp_check_image("two"); }, ::testing::ExitedWithCode(1),
                "two.nii.gz");
    // Four time sizes whose product is beyond int: the count is given as it is.
    kzm_test::NiftiFixture series = grid_fixture(0, 3);
    // 32767³ × 2 = 70362301923326 volumes, a number that does not fit in an int.
    series.set_dims({6, 6, 6, 32767, 32767, 32767, 2});
    kzm_test::write_nifti("series.nii.gz", series);
    EXPECT_EXIT({ dup2(2, 1); kzm1_pp_check_image("series"); }, ::testing::ExitedWithCode(1),
                "'series.nii.gz' has 70362301923326 volumes instead of one");
    // A negative number of degrees of freedom is refused; 0 (not given) is not.
    kzm_test::NiftiFixture negative = grid_fixture(0, 3);
    negative.intent_p1 = -12;
    kzm_test::write_nifti("negative.nii.gz", negative);
    EXPECT_EXIT({ dup2(2, 1); kzm1_pp_check_image("negative"); }, ::testing::ExitedWithCode(1),
                "Header of NIfTI file 'negative.nii.gz' gives the t map -12 degrees of freedom, a "
                "negative number");
    // The space: MNI and Talairach can be resampled, any other is reported.
    struct Space {
        short sform_code;
        bool known;
    };
    // sform codes 4 and 3 are accepted. Codes 2, 1 and 0 return false instead of exiting.
    for (const Space& sp : {Space{4, true}, Space{3, true}, Space{2, false}, Space{1, false}, Space{0, false}}) {
        kzm_test::NiftiFixture f = grid_fixture(0, 3);
        f.sform_code = sp.sform_code;
        kzm_test::write_nifti("space.nii.gz", f);
        EXPECT_EQ(kzm1_pp_check_image("space"), sp.known) << sp.sform_code;
    }
}

// Every image in an unknown space is named in one message, with the mapmath
// command that marks its space.
TEST(PpInputsSpaces, UnknownSpacesAreNamedAllAtOnce)
{
    // An empty list returns without exiting.
    kzm1_pp_refuse_unknown_spaces({});
    EXPECT_EXIT({ dup2(2, 1); kzm1_pp_refuse_unknown_spaces({"a"}); }, ::testing::ExitedWithCode(1),
                "Header of NIfTI file 'a.nii.gz' specifies a space other than MNI or Talairach. Please "
                "mark the space of the image: 'mapmath a.nii.gz -set_mni' for a map in MNI space "
                "\\(-set_tal for Talairach\\)\\.");
    EXPECT_EXIT({ dup2(2, 1); kzm1_pp_refuse_unknown_spaces({"a", "b", "c"}); }, ::testing::ExitedWithCode(1),
                "Headers of NIfTI files 'a.nii.gz', 'b.nii.gz' and 'c.nii.gz' specify a space other than "
                "MNI or Talairach. Please mark the space of each image: 'mapmath a.nii.gz -set_mni', "
                "'mapmath b.nii.gz -set_mni' and 'mapmath c.nii.gz -set_mni' for maps in MNI space "
                "\\(-set_tal for Talairach\\)\\.");
}

}  // namespace
