// The preprocessing command on a generated data folder and share folder.
#include "libkzm1_pp_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Q_distributions.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_table.h"
#include "libkzm.h"
#include "libkzm1_conf.h"
#include "libkzm1_pp_end.h"
#include "libkzm1_pp_inputs.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "testkit.h"

using kzm_test::read_file;
using kzm_test::TempDir;
using kzm_test::write_file;

namespace {

// The grid of the generated share folder: 14 x 14 x 14 voxels of 2 mm, x
// towards smaller mm, voxel (7, 7, 7) at the origin. The mask covers the
// voxels 3 to 10 of every axis.
const int NX = 14;
// 2744 voxels in all, stored with i fastest, then j, then k.
const int LENGTH = NX * NX * NX;

// Gives the flat offset of voxel (i, j, k) in that order. For example, (7, 7, 7) gives 7 + 14 * (7
// + 14 * 7) = 1477.
int index_of(int i, int j, int k) { return i + NX * (j + NX * k); }
// Selects 8 of the 14 positions on each axis, so the mask holds 8 * 8 * 8 = 512 voxels.
bool in_mask(int i, int j, int k) { return i >= 3 && i <= 10 && j >= 3 && j <= 10 && k >= 3 && k <= 10; }

// With a size of -2 mm and an origin of 14 mm on x, voxel i lies at x = 14 - 2i. Voxel 0 is
// therefore at 14,-14,-14, voxel 3 at 8,-8,-8 and voxel 7 at 0,0,0, which are the coordinates the
// report checks expect. A count above one makes the image four-dimensional.
kzm_test::NiftiFixture grid(short intent, int volumes = 1)
{
    kzm_test::NiftiFixture f;
    const float size[3] = {-2, 2, 2}, origin[3] = {14, -14, -14};
    f.set_grid(NX, NX, NX, size, origin);
    if (volumes > 1) f.set_dims({NX, NX, NX, (short)volumes});
    f.intent_code = intent;
    return f;
}

// Builds the share folder that preprocessing reads: the grey-matter mask, a two-region atlas and a
// correlation template of `corVolumes` volumes. The failed-run test passes 12 to make the template
// unusable.
void write_share(const std::string& root, int corVolumes = 13)
{
    ASSERT_EQ(mkdir((root + "/share").c_str(), 0755), 0);
    kzm_test::NiftiFixture mask = grid(0), atlas = grid(0), cor = grid(0, corVolumes);
    for (int k = 0; k < NX; k++)
        for (int j = 0; j < NX; j++)
            for (int i = 0; i < NX; i++) {
                mask.values.push_back(in_mask(i, j, k) ? 1 : 0);
                // Gives region 1 to i below 7 and region 2 from the origin column on, so the peak
                // at 0,0,0 falls in region 2.
                atlas.values.push_back(i < 7 ? 1 : 2);
            }
    // Every template volume is filled with the constant 0.5, so its size is LENGTH times the
    // volume count.
    cor.values.assign((size_t)LENGTH * corVolumes, 0.5);
    kzm_test::write_nifti(root + "/share/mask_gm_2mm.nii.gz", mask);
    kzm_test::write_nifti(root + "/share/atlas_aal_wmt_2mm.nii.gz", atlas);
    kzm_test::write_nifti(root + "/share/cor_tpl_2mm.nii.gz", cor);
}

// The status lines of the protocol, without the plain diagnostic lines.
std::vector<std::string> status_lines(const std::string& out)
{
    // Keeps only lines that begin with a protocol letter, a dot or a percent sign. A percent line
    // is cut down to "%" so that progress lines compare equal whatever their numbers.
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && std::string("aocdw.%").find(line[0]) != std::string::npos)
            lines.push_back(line[0] == '%' ? "%" : line);
    return lines;
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // Searching again from p + 1 counts overlapping matches as well.
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
    return n;
}

std::vector<float> map_values(const std::string& path, short* intent = nullptr)
{
    // On a read failure the EXPECT fails, and the values of the unread image are returned.
    kzm_test::NiftiImage image;
    EXPECT_TRUE(kzm_test::read_nifti(path, &image)) << path;
    if (intent) *intent = image.intent_code;
    return image.values;
}

// SetUp saves the working directory before anything else, because TearDown goes back to it. It
// then writes the share folder into root_, points the library's share folder at root_, and ends
// inside data_. Every test therefore runs in an empty data folder.
class PpStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
        write_share(root_.path());
        Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", root_.path().c_str());
        ASSERT_EQ(chdir(data_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(old_), 0); }

    // An image study, a peak study with a sign-only peak and a no-peaks study.
    void write_studies(const std::string& table)
    {
        write_file("kzm_table.txt", table);
        // The image study is a t map (intent 3) of a constant 2.0.
        kzm_test::NiftiFixture img = grid(3);
        img.values.assign(LENGTH, 2.0);
        kzm_test::write_nifti("img.nii.gz", img);
        // The peak file has one peak per line as x y z t. The "p" line gives only a sign, and the
        // -3.5 line is a negative peak.
        write_file("pk.other_mni.txt", "0 0 0 4\n6 -6 4 p\n-4 2 2 -3.5\n");
        // An empty no_peaks file makes np a study without peaks.
        write_file("np.no_peaks.txt", "");
        // The table has to be loaded again after it is rewritten, because kzm1_pp_start reads the
        // loaded table.
        kzmtable_load("kzm_table.txt");
    }

    std::string run(float anisotropy = 0)
    {
        char tpl[] = "tpl", mask[] = "gm";
        kzm_test::CaptureStdout out;
        // The arguments are the anisotropy, a 6 mm FWHM, the mask name and 2 mm voxels. The report
        // and the configuration later show the names "tpl_2mm" and "gm_2mm".
        kzm1_pp_start(0, tpl, anisotropy, 6, mask, 2);
        EXPECT_STREQ(tpl, "tpl");  // the callers' names stay as they were
        return out.stop();
    }

    // root_ holds the share folder and data_ is the data folder the tests run in.
    TempDir root_, data_;
    char old_[4096];
};

TEST_F(PpStart, WritesMapsListsConfigurationAndReport)
{
    // The NA of pk and the empty cell of np each lead to one warning. img needs no threshold,
    // since it is a t map.
    write_studies("study\tn1\tn2\tt_thr\nimg\t20\t0\t3\npk\t10\t10\tNA\nnp\t15\t0\t\n");
    // An earlier configuration with a model, which preprocessing drops.
    {
        // A model is saved first, so that the check of zero models after the run shows the
        // configuration was written anew.
        RuvoKzmConf old;
        ASSERT_EQ(old.AddNewModel("m1"), 0);
        ASSERT_EQ(old.SaveConf(), 0);
    }
    const std::string out = run();

    // The four lines after "aAnalyzing coordinates" and the thirteen after "aSetting isotropic
    // space" are progress dots. The two "%" lines are collapsed progress percentages.
    std::vector<std::string> expected = {"aAnalyzing coordinates", ".", ".", ".", ".", "o",
                                         "aSetting isotropic space"};
    for (int i = 0; i < 13; i++) expected.push_back(".");
    for (const char* s : {"o", "aPreprocessing studies", "%", "%", "o"}) expected.push_back(s);
    EXPECT_EQ(status_lines(out), expected) << out;
    // The t thresholds of "NA" and of an empty cell.
    EXPECT_NE(out.find("WARNING: NA t_thr in kzm_table.txt. Used " +
                       std::to_string(std::fabs(-3.610215)).substr(0, 5)),
              std::string::npos)
        << out;
    // Only the NA of pk and the empty cell of np warn, so the count is exactly two.
    EXPECT_EQ(count(out, "WARNING: NA t_thr"), 2u);

    for (const char* f : {"kzm_mask.nii.gz", "pp/img.nii.gz", "pp/img_var.nii.gz", "pp/t_img.nii.gz",
                          "pp/pk_lower.nii.gz", "pp/pk_upper.nii.gz", "pp/t_pk_lower.nii.gz",
                          "pp/t_pk_upper.nii.gz", "pp/np_lower.nii.gz", "pp/t_np_upper.nii.gz"})
        EXPECT_TRUE(kzm_test::file_exists(f)) << f;
    // The list follows table order. Each image study gives an effect map and its variance, and
    // each peak study (including np) gives a lower and an upper bound.
    EXPECT_EQ(read_file("kzm_maps.txt"),
              "pp/img\npp/img_var\npp/pk_lower\npp/pk_upper\npp/np_lower\npp/np_upper\n");
    // One line plus its line feed means kzm_nd.txt ends in exactly one newline.
    EXPECT_EQ(count(read_file("kzm_nd.txt"), "\n"), 1u);
    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), KZM_CONF_OK);
    EXPECT_EQ(conf.GetNModels(), 0);
    EXPECT_EQ(conf.GetVoxelMM(), 2);
    EXPECT_STREQ(conf.GetCorTemplate(), "tpl_2mm");

    // Maps: g is 0 outside the mask, its variance is not; the bounds keep
    // their order and meet at the peak.
    short intent = 0;
    const std::vector<float> g = map_values("pp/img.nii.gz", &intent);
    const std::vector<float> var = map_values("pp/img_var.nii.gz");
    // The effect map is stored with intent 1001; the t maps checked below carry intent 3.
    EXPECT_EQ(intent, 1001);
    EXPECT_EQ(g[index_of(0, 0, 0)], 0);
    // Voxel (5, 5, 5) is inside the mask, so it keeps the one-sample d of t = 2 with n = 20. Voxel
    // (0, 0, 0) is outside and is 0.
    EXPECT_EQ(g[index_of(5, 5, 5)], Q_d_from_t_one(2, 20));
    float k1, k2;
    kzm1_pp_image_coefficients(20, 0, 1, &k1, &k2);
    EXPECT_NE(var[index_of(0, 0, 0)], 0);
    const std::vector<float> lo = map_values("pp/pk_lower.nii.gz"), up = map_values("pp/pk_upper.nii.gz");
    // The lower bound may not exceed the upper bound at any voxel, inside the mask or out.
    for (int i = 0; i < LENGTH; i++) ASSERT_LE(lo[i], up[i]) << i;
    // At the peak voxel (7, 7, 7) both bounds equal the two-sample d of t = 4 with n1 = n2 = 10.
    EXPECT_FLOAT_EQ(lo[index_of(7, 7, 7)], Q_d_from_t_two(4, 10, 10));
    EXPECT_FLOAT_EQ(up[index_of(7, 7, 7)], Q_d_from_t_two(4, 10, 10));
    // Voxel (1, 7, 7) lies outside the mask, so the bound there is exactly 0.
    EXPECT_EQ(lo[index_of(1, 7, 7)], 0);  // outside the mask
    const float dNp = Q_d_from_t_one(3.787472f, 15);  // |qt(0.001, 14)| from a t table
    // The tolerance leaves room for a table-derived t instead of an exact quantile.
    EXPECT_NEAR(map_values("pp/np_upper.nii.gz")[index_of(5, 5, 5)], dNp, 2e-3);
    std::vector<float> tUp = map_values("pp/t_pk_upper.nii.gz", &intent);
    EXPECT_EQ(intent, 3);
    EXPECT_EQ(tUp[index_of(0, 0, 0)], 0);

    const std::string html = read_file("pp/pp.htm");
    // Without a "threshold" column all studies fall into one level, '(all)', so this heading
    // appears once.
    EXPECT_EQ(count(html, "Peak height meta-analysis for '(all)' thesholded studies"), 1u);
    EXPECT_NE(html.find("<p>Only one study reports t values, using this study.</p>"), std::string::npos);
    // The sign-only peak is reported with the two-sample d of t = 4. std::to_string prints it with
    // six decimals, matching the report.
    EXPECT_NE(html.find("<p>No effect size specified in peak 6,-6,4 from \"pk\", using " +
                        std::to_string(Q_d_from_t_two(4, 10, 10)) + "</p>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("Template: <i>tpl_2mm</i>. Anisotropy: <i>0.0</i>. Isotropic FWHM: "
                        "<i>6mm</i>. Mask: <i>gm_2mm</i>."),
              std::string::npos);
    EXPECT_NE(html.find("<table border=\"0\" cellspacing=\"0\" width=\"100%%\"><tr><td></td><td></td>"
                        "<td colspan=\"2\" class=\"h\">Maximum</td>"),
              std::string::npos);
    // The image study's g is the same everywhere: the whole-volume extremes
    // stay at voxel 0 (in the border: no region), the in-mask ones at the first
    // in-mask voxel (region 1).
    EXPECT_NE(html.find("<tr><td>img</td><td>Whole volume</td><td>14,-14,-14</td><td style=\"text-align:"
                        "justify\">(undefined)</td><td></td><td>14,-14,-14</td>"),
              std::string::npos);
    // The first in-mask voxel is (3, 3, 3), at 14 - 6 = 8 and -14 + 6 = -8, which lies in region
    // 1.
    EXPECT_NE(html.find("<tr><td></td><td>Mask</td><td>8,-8,-8</td><td style=\"text-align:justify\">"
                        "Left precentral gyrus</td>"),
              std::string::npos);
    // The peak study's maximum is its peak, in region 2; its minimum lies
    // within -d and is not shown.
    EXPECT_NE(html.find("<tr><td>pk</td><td>Whole volume</td><td>0,0,0</td><td style=\"text-align:"
                        "justify\">Right precentral gyrus</td><td></td><td colspan=\"2\">(none)</td>"),
              std::string::npos);
    // The no-peaks study has neither a maximum nor a minimum to show.
    EXPECT_NE(html.find("<tr><td>np</td><td>Whole volume</td><td colspan=\"2\">(none)</td><td></td>"
                        "<td colspan=\"2\">(none)</td></tr><tr><td></td><td>Mask</td>"),
              std::string::npos);
    // The report ends after the last table, without the HTML footer. The end test shows
    // kzm1_pp_end adds the footer.
    EXPECT_EQ(html.substr(html.size() - 20), "</table></div></div>");
}

TEST_F(PpStart, ThresholdLevelsAndDefaults)
{
    // Level A holds img and np and level B holds only pk. That gives two level meta-analyses, and
    // a 0.5 anisotropy selects the anisotropic path.
    write_studies("study\tn1\tt_thr\tthreshold\nimg\t20\t3\tA\npk\t10\t3\tB\nnp\t15\t3\tA\n");
    const std::string out = run(0.5f);
    EXPECT_NE(out.find("aCreating anisotropic space\n"), std::string::npos);
    const std::string html = read_file("pp/pp.htm");
    EXPECT_EQ(count(html, "thesholded studies"), 2u);
    EXPECT_NE(html.find("Peak height meta-analysis for 'A' thesholded studies"), std::string::npos);
    // Level A has no peak study: one-sample defaults for both signs.
    EXPECT_NE(html.find("<p>No studies report t values, using one-sample default (1.256637).</p>"
                        "<p><b>B) Negative peaks</b></p><p>No studies report t values, using "
                        "one-sample default (-1.256637).</p>"),
              std::string::npos);
    // In level B the one peak study serves both the positive and the negative peaks, hence two
    // messages.
    EXPECT_EQ(count(html, "Only one study reports t values"), 2u);
}

// Refused before the data folder changes: nothing to preprocess, and kernel
// widths or anisotropies that would give maps of NaN.
TEST_F(PpStart, RefusesAnEmptyTableAndUnusableKernelSettings)
{
    // Each case rewrites the studies first. This restores a valid table and t map after the
    // previous case has changed or removed them.
    const char* studies = "study\tn1\tt_thr\nimg\t20\t3\n";
    struct Case {
        const char* name;
        const char* table;  // nullptr: no kzm_table.txt
        float anisotropy, fwhm;
        std::string warning;
    } cases[] = {
        {"no study", "study\tn1\tt_thr\n", 0, 6, "wNo studies found. Please edit the KZM table and try again."},
        {"no table", nullptr, 0, 6,
         "wFile 'kzm_table.txt' not found in the data folder '" + data_.path() +
             "'. Please write the study table there and try again."},
        {"FWHM 0", studies, 0, 0, "wThe FWHM must be a positive number of millimetres (0.000000 given)"},
        {"FWHM negative", studies, 0, -6, "wThe FWHM must be a positive number of millimetres (-6.000000 given)"},
        {"FWHM not a number", studies, 0, NAN, "wThe FWHM must be a positive number of millimetres (nan given)"},
        {"FWHM infinite", studies, 0, INFINITY, "wThe FWHM must be a positive number of millimetres (inf given)"},
        {"anisotropy negative", studies, -1, 6, "wThe anisotropy must be a number of at least 0 (-1.000000 given)"},
        {"anisotropy not a number", studies, NAN, 6, "wThe anisotropy must be a number of at least 0 (nan given)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_studies(studies);
        if (c.table)
            write_file("kzm_table.txt", c.table);
        else
            unlink("kzm_table.txt");
        // Loading a missing table still returns, and kzm1_pp_start then refuses with the not-found
        // message.
        kzmtable_load("kzm_table.txt");
        char tpl[] = "tpl", mask[] = "gm";
        kzm_test::CaptureStdout capture;
        // A refusal returns -1 instead of exiting. It prints exactly one w line and then "c", and
        // it leaves neither the mask nor the pp folder.
        EXPECT_EQ(kzm1_pp_start(0, tpl, c.anisotropy, c.fwhm, mask, 2), -1);
        EXPECT_EQ(status_lines(capture.stop()), (std::vector<std::string>{c.warning, "c"}));
        EXPECT_FALSE(kzm_test::file_exists("kzm_mask.nii.gz"));
        EXPECT_FALSE(kzm_test::file_exists("pp"));
    }
}

TEST_F(PpStart, PeaksOutsideTheGridAreCountedInOneWarningPerStudy)
{
    write_studies("study\tn1\tt_thr\npk\t20\t3\nimg\t20\t3\n");
    // The x of 900 and the z of -900 place two of the three peaks far outside the 14-voxel grid.
    write_file("pk.other_mni.txt", "0 0 0 4\n900 0 0 3.5\n-4 2 -900 p\n");
    const std::string out = run();
    const std::vector<std::string> lines = status_lines(out);
    // Both peaks outside the grid are reported in one w line, not one line per peak.
    EXPECT_EQ(count(out, "\nw"), 1u) << out;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "wStudy 'pk': 2 of its 3 peaks lie outside the grid and are not used"),
              lines.end())
        << out;
}

// NaN and infinite voxels of a t map are no observed effect: they are taken
// as outside the image (t 0, as beyond its edges) with one `w` line naming
// the file and their count, and never spread into their neighbours. An
// empty peak file is said on an `i` line.
TEST_F(PpStart, NonFiniteVoxelsOfATMapAreTakenAsOutsideItWithAWarning)
{
    write_studies("study\tn1\tt_thr\nimg\t20\t3\npk\t10\t3\n");
    kzm_test::NiftiFixture img = grid(3);
    img.values.assign(LENGTH, 2.0);
    // The 3 x 3 x 3 NaN block plus the two infinite voxels makes the 29 voxels named in the
    // warning.
    for (int k = 4; k <= 6; k++)
        for (int j = 4; j <= 6; j++)
            for (int i = 4; i <= 6; i++) img.values[(size_t)index_of(i, j, k)] = NAN;
    img.values[(size_t)index_of(9, 9, 9)] = INFINITY;
    img.values[(size_t)index_of(3, 9, 9)] = -INFINITY;
    kzm_test::write_nifti("img.nii.gz", img);
    // A peak file holding only a line feed counts as holding no peaks, and the study is kept.
    write_file("pk.other_mni.txt", "\n");
    const std::string out = run();
    EXPECT_EQ(count(out, "\nwFile 'img.nii.gz': 29 voxels are NaN or infinite; the study has no data there and "
                         "they are taken as outside its image (t 0, as beyond its edges)\n"),
              1u)
        << out;
    EXPECT_EQ(count(out, "\niFile 'pk.other_mni.txt' holds no peaks: study 'pk' enters as a study without peaks "
                         "(a 'pk.no_peaks.txt' file says that on purpose)\n"),
              1u)
        << out;
    EXPECT_EQ(status_lines(out).back(), "o") << out;
    const std::vector<float> g = map_values("pp/img.nii.gz"), var = map_values("pp/img_var.nii.gz");
    float k1, k2;
    kzm1_pp_image_coefficients(20, 0, 1, &k1, &k2);
    for (int i = 0; i < LENGTH; i++) ASSERT_TRUE(std::isfinite(g[i]) && std::isfinite(var[i])) << i;
    EXPECT_EQ(g[index_of(5, 5, 5)], 0);
    // Where the t map is taken as outside, g is 0 and the variance equals k1 from the image
    // coefficients for n1 = 20, n2 = 0.
    EXPECT_EQ(var[index_of(5, 5, 5)], k1);
    EXPECT_EQ(g[index_of(9, 9, 9)], 0);
    EXPECT_EQ(g[index_of(3, 9, 9)], 0);
    // Voxel (8, 8, 8) is diagonally next to the infinite voxel and two voxels from the NaN block.
    // It still keeps the g of t = 2, so the non-finite values did not spread.
    EXPECT_EQ(g[index_of(8, 8, 8)], Q_d_from_t_one(2, 20));
}

TEST_F(PpStart, AFailedRunLeavesTheDataFolderAsItWas)
{
    const char* table = "study\tn1\tt_thr\nimg\t20\t3\npk\t10\t3\n";
    struct Case {
        const char* table;
        const char* peaks;
        int corVolumes;
        const char* mask;
        const char* message;
    } cases[] = {
        {table, "1 2 3 abc\n", 13, "gm", "unsupported t value"},
        {table, "1 2 3 4\n", 12, "gm", "NIfTI template 'tpl_2mm' has 12 instead of 13 volumes"},
        {table, "1 2 3 4\n", 13, "wm", "Copy: source file '.*/share/mask_wm_2mm.nii.gz' not found"},
        // Peak lines name their file and line (blank lines and a carriage
        // return before a line feed count as in an editor).
        {table, "1 2 3 inf\n", 13, "gm", "File 'pk.other_mni.txt' .*unsupported t value 'inf' on line 1\\."},
        {table, "1 2 3 nan\n", 13, "gm", "unsupported t value 'nan' on line 1\\."},
        {table, "1 2 3 4\r\n\r\n1 2 3 1e40\r\n", 13, "gm", "unsupported t value '1e40' on line 3\\."},
        {table, "1 2 3 3.5x\n", 13, "gm", "unsupported t value '3.5x' on line 1\\."},
        {table, "1 2 3 4\n1 2 1e40 4\n", 13, "gm", "coordinate '1e40' on line 2 is not a finite number"},
        {table, "1 2x 3 4\n", 13, "gm", "coordinate '2x' on line 1 is not a finite number"},
        {table, "-inf 2 3 4\n", 13, "gm", "coordinate '-inf' on line 1 is not a finite number"},
        {table, nullptr, 13, "gm", "Study input 'pk.other_mni.txt' is a folder, not a file"},
        {table, "1 2 3 3O\n", 13, "gm", "unsupported t value '3O' on line 1\\."},
        {table, "1 NA 3 4\n", 13, "gm", "coordinate 'NA' on line 1 is not a finite number"},
        // A peak study's t threshold is a number or NA ("na" is a word).
        {"study\tn1\tt_thr\nimg\t20\t3\npk\t10\tna\n", "1 2 3 4\n", 13, "gm",
         "File 'kzm_table.txt', line 3, column 't_thr': 'na' is not a finite number \\(study 'pk'\\)"},
        {"study\tn1\tt_thr\nimg\t20\t3\npk\t10\t3O\n", "1 2 3 4\n", 13, "gm", "column 't_thr': '3O' is not a finite"},
        {"study\tn1\tt_thr\nimg\t20\t3\npk\t10\tnan\n", "1 2 3 4\n", 13, "gm", "column 't_thr': 'nan' is not a finite"},
        {"study\tn1\tt_thr\nimg\t20\t3\npk\t10\tinf\n", "1 2 3 4\n", 13, "gm", "column 't_thr': 'inf' is not a finite"},
        {"study\tn1\tt_thr\nimg\t20\t3\npk\t10\t1e999\n", "1 2 3 4\n", 13, "gm",
         "column 't_thr': '1e999' is not a finite"},
        // The threshold is single precision: a number that is finite only as
        // a double is none.
        {"study\tn1\tt_thr\nimg\t20\t3\npk\t10\t1e39\n", "1 2 3 4\n", 13, "gm",
         "File 'kzm_table.txt', line 3, column 't_thr': '1e39' is not a finite number \\(study 'pk'\\)"},
    };
    // Each case gets its own share folder, so a template with 12 volumes affects only its own
    // case.
    for (const Case& c : cases) {
        TempDir root;
        write_share(root.path(), c.corVolumes);
        Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", root.path().c_str());
        write_studies(c.table);
        if (c.peaks) {
            write_file("pk.other_mni.txt", c.peaks);
        } else {
            unlink("pk.other_mni.txt");
            // A folder put in the place of the peak file triggers the "is a folder" error. It is
            // removed at the end of the case so that the next case can write the file again.
            ASSERT_EQ(mkdir("pk.other_mni.txt", 0755), 0);
        }
        // These old files stand in for the earlier preprocessing that a failed run must leave
        // alone.
        write_file("kzm_mask.nii.gz", "old mask");
        write_file("kzm_maps.txt", "old maps\n");
        write_file("kzmqov_params.xml", "old conf");
        EXPECT_EXIT(
            {
                dup2(2, 1);
                char tpl[] = "tpl";
                char mask[16];
                snprintf(mask, sizeof mask, "%s", c.mask);
                kzm1_pp_start(0, tpl, 0, 6, mask, 2);
            },
            ::testing::ExitedWithCode(1), c.message);
        EXPECT_EQ(read_file("kzm_mask.nii.gz"), "old mask");
        EXPECT_EQ(read_file("kzm_maps.txt"), "old maps\n");
        EXPECT_EQ(read_file("kzmqov_params.xml"), "old conf");
        EXPECT_FALSE(kzm_test::file_exists("pp"));
        // The checks above run after the child has exited, on the folder as the failed run left
        // it.
        if (!c.peaks) rmdir("pk.other_mni.txt");
    }
}

// Only peak studies use a t threshold: a table of image studies needs no
// "t_thr" column, and a peak study without one, or with "NA", takes the
// threshold of p = 0.001 with a warning; a t-map study's "NA" warns of nothing.
TEST_F(PpStart, TheThresholdIsUsedAndWarnedOfForPeakStudiesOnly)
{
    const struct {
        const char* table;
        size_t warnings;
    } cases[] = {
        {"study\tn1\nimg\t20\n", 0},
        {"study\tn1\nimg\t20\nnp\t15\n", 1},
        {"study\tn1\tt_thr\nimg\t20\tNA\n", 0},
        {"study\tn1\tt_thr\nimg\t20\tNA\nnp\t15\tNA\n", 1},
    };
    // The default threshold is the p = 0.001 quantile with 14 degrees of freedom, one less than
    // the n1 of 15 for np. It is printed by std::to_string with six decimals.
    const float t = (float)std::fabs(Q_qt(0.001, 14));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        write_studies(c.table);
        const std::string out = run();
        EXPECT_EQ(status_lines(out).back(), "o") << out;
        EXPECT_EQ(count(out, "WARNING: NA t_thr"), c.warnings) << out;
        // This count also checks that the warning names the value it used, not just that it warns.
        EXPECT_EQ(count(out, "WARNING: NA t_thr in kzm_table.txt. Used " + std::to_string(t)), c.warnings) << out;
        EXPECT_TRUE(kzm_test::file_exists("pp/img.nii.gz"));
        if (c.warnings > 0) {
            EXPECT_NEAR(map_values("pp/np_upper.nii.gz")[index_of(5, 5, 5)], Q_d_from_t_one(t, 15), 2e-3);
        }
    }
}

// Every t map in a space other than MNI or Talairach is named at once, before
// the data folder changes; a Talairach map is resampled like an MNI one.
TEST_F(PpStart, TMapsInAnUnknownSpaceAreNamedTogether)
{
    write_studies("study\tn1\nimg\t20\nspm\t20\ntal\t20\nscanner\t20\npk\t10\n");
    // These are sform codes 2, 3 and 1. The test expects Talairach (3) to be accepted and the
    // other two to be refused, named together in one message.
    for (const auto& image : {std::make_pair("spm", 2), std::make_pair("tal", 3), std::make_pair("scanner", 1)}) {
        kzm_test::NiftiFixture f = grid(3);
        f.values.assign(LENGTH, 2.0);
        f.sform_code = (short)image.second;
        kzm_test::write_nifti(std::string(image.first) + ".nii.gz", f);
    }
    EXPECT_EXIT(
        {
            dup2(2, 1);
            char tpl[] = "tpl";
            char mask[] = "gm";
            kzm1_pp_start(0, tpl, 0, 6, mask, 2);
        },
        ::testing::ExitedWithCode(1),
        "Headers of NIfTI files 'spm.nii.gz' and 'scanner.nii.gz' specify a space other than MNI or "
        "Talairach. Please mark the space of each image: 'mapmath spm.nii.gz -set_mni' and 'mapmath "
        "scanner.nii.gz -set_mni' for maps in MNI space");
    // The check of every map's space runs before any output, so neither pp nor the mask appears.
    EXPECT_FALSE(kzm_test::file_exists("pp"));
    EXPECT_FALSE(kzm_test::file_exists("kzm_mask.nii.gz"));
}

TEST_F(PpStart, EndAppendsTheFooterAndOpensTheReport)
{
    write_studies("study\tn1\tt_thr\nimg\t20\t3\n");
    run();
    TempDir bin;
    // The recorder, linked under the name xdg-open in a private PATH folder, takes the place of
    // the browser. record.txt is then expected to hold the address that was opened.
    ASSERT_EQ(symlink(kzm_test::test_helper("argv_recorder").c_str(), bin.file("xdg-open").c_str()), 0);
    const std::string record = bin.file("record.txt");
    const std::string oldPath = getenv("PATH");
    setenv("PATH", bin.path().c_str(), 1);
    setenv("KZM_RECORD", record.c_str(), 1);
    kzm_test::CaptureStdout cap;
    kzm1_pp_end(0, nullptr);
    const std::string out = cap.stop();
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("KZM_RECORD");
    // kzm1_pp_end prints one "a" line, then "o" and "d".
    EXPECT_EQ(out, "aCalling web browser to display the report\no\nd\n");
    const std::string html = read_file("pp/pp.htm");
    EXPECT_EQ(html.substr(html.size() - 7), "</html>");
    EXPECT_NE(html.find("</table></div></div><p class=\"f\">"), std::string::npos);
    // The browser is started without waiting for it, so the record file is polled for up to 200 *
    // 20 ms = 4 s.
    for (int i = 0; i < 200 && !kzm_test::file_exists(record); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(read_file(record).find("file://" + data_.path() + "/pp/pp.htm"), std::string::npos);

    // A second run leaves one valid report.
    setenv("PATH", bin.path().c_str(), 1);
    {
        kzm_test::CaptureStdout again;
        EXPECT_EQ(kzm1_pp_end(0, nullptr), 0);
    }
    setenv("PATH", oldPath.c_str(), 1);
    // The second call returns 0 and leaves the report byte for byte as before, so the footer is
    // not appended twice.
    EXPECT_EQ(read_file("pp/pp.htm"), html);
}

}  // namespace
