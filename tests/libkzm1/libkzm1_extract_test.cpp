// Extraction of mean values in region masks: a model's maps (NIfTI and raw)
// and the older form over the data folder's map list.
#include "libkzm1_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libkzmtable.h"
#include "nifti_writer.h"
#include "report_fixtures.h"
#include "testkit.h"

using kzm_test::grid_index;
using kzm_test::GRID_LENGTH;
using kzm_test::ModelMap;

namespace {

// The order of these maps is what the tests index: 0 to 2 are the NIfTI g, variance and z maps, 3
// is the raw beta0 map, and 4 and 5 are the raw estimate and variance of one imputation. The
// number with each map is what model_map_value reads its voxel values from.
const std::vector<ModelMap> MAPS = {
    {"M_g.nii.gz", 1},
    {"M_var.nii.gz", 2},
    {"M_z.nii.gz", 3},
    {"betaMaps/beta0.kzmimage.bin", 4},
    {"mi/i00000/s1_I00000.kzmimage.bin", 5},
    {"mi/i00000/s1_I00000_var.kzmimage.bin", 6},
};

// Rows of an extraction table by label: estimate, variance and z ("NA" as NaN).
std::map<std::string, std::vector<double>> table_rows(const std::string& path)
{
    std::map<std::string, std::vector<double>> rows;
    std::istringstream in(kzm_test::read_file(path));
    std::string line;
    // The first line is the header. It is checked but not stored, so the map keys are only the
    // data labels.
    std::getline(in, line);
    EXPECT_EQ(line, "map\testimate\tvariance\tkzm_z");
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream cell_in(line);
        for (std::string cell; std::getline(cell_in, cell, '\t');) cells.push_back(cell);
        EXPECT_EQ(cells.size(), 4u) << line;
        // A label seen twice appends to the same vector, so a duplicate row shows up as a wrong
        // size in the tests' size checks.
        std::vector<double>& values = rows[cells[0]];
        for (size_t c = 1; c < cells.size(); c++)
            values.push_back(cells[c] == "NA" ? NAN : std::stod(cells[c]));
    }
    return rows;
}

// Each test starts in a fresh temporary folder holding the study mask and the fitted model "M"
// built from MAPS. The masks folder is made here because write_region writes into it.
class Extract : public kzm_test::InTempFolder {
protected:
    void SetUp() override
    {
        InTempFolder::SetUp();
        kzm_test::write_study_mask();
        kzm_test::write_model_folder("M", MAPS, 1, "");
        mkdir("analysis_M/masks", 0755);
    }

    // A region mask of the model with the given values at the given voxels.
    void write_region(const std::string& name, const std::vector<std::pair<int, double>>& voxels)
    {
        // Every voxel not listed stays 0, and 0 is what leaves a voxel out of the region.
        std::vector<double> values(GRID_LENGTH, 0.0);
        for (const auto& v : voxels) values[v.first] = v.second;
        kzm_test::write_grid_map("analysis_M/masks/mask_" + name + ".nii.gz", values);
    }

    // Returns kzm1_extract's status and keeps everything it printed in out_, so a test can check
    // both.
    int run(const char* mask)
    {
        kzm_test::CaptureStdout capture;
        const int status = kzm1_extract("M", mask);
        out_ = capture.stop();
        return status;
    }

    kzm_test::BrowserStub browser_;
    std::string out_;
};

bool ends_with(const std::string& s, const std::string& end)
{
    // The size check comes first so that s.size() - end.size() cannot wrap around as an unsigned
    // value.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

void expect_value(double actual, double expected)
{
    // NaN never compares near anything, so an expected NaN (an "NA" cell) is checked with isnan.
    // Other values may differ by 2e-6, which allows for the table's six printed decimals.
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << actual;
    else
        EXPECT_NEAR(actual, expected, 2e-6);
}

// The mean of a map counts the region's voxels inside the study mask: any
// non-zero region value (2, NaN) marks a voxel, the study mask's NaN voxel
// counts, its hole and the outside do not. Raw maps are spread over the study
// mask first. One voxel and several give the same file names.
TEST_F(Extract, MeansOfOneVoxelAndSeveral)
{
    const int a = grid_index(3, 3, 3), b = grid_index(2, 3, 3), c = grid_index(1, 1, 1);
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> region;
        std::vector<int> counted;
    };
    // In "several", a (region value NaN), b (value 2) and c (value 1) are counted. The voxels
    // (0,3,3) and (4,4,4) are in the region but are not counted, so the mean is taken over three
    // voxels, not five.
    const Case cases[] = {
        {"one", {{a, 1}}, {a}},
        {"several", {{a, NAN}, {b, 2}, {c, 1}, {grid_index(0, 3, 3), 1}, {grid_index(4, 4, 4), 1}}, {a, b, c}},
    };
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        write_region(k.name, k.region);
        // The browser stub's record is removed before each run, so opened() shows only the call
        // made by this case.
        unlink(browser_.record().c_str());
        ASSERT_EQ(run(k.name), 0);
        const std::string base = std::string("analysis_M/extracts/extract_") + k.name;
        EXPECT_EQ(browser_.opened(), std::string("argc=2\nxdg-open\nfile://") + cwd + "/" + base +
                                         ".htm\nstdin=null\nstdout=null\n");
        EXPECT_EQ(out_.substr(0, out_.find('\n')), "aComputing maps means");
        EXPECT_TRUE(ends_with(out_, "oComputing maps means\naGenerating report files\noGenerating report files\nd\n"))
            << out_;
        auto rows = table_rows(base + ".txt");
        // This is a plain average over the counted voxels. For "one" it is the map's value at a;
        // for "several" it is the sum at a, b and c divided by 3.
        auto mean = [&](size_t map) {
            double sum = 0;
            for (int v : k.counted) sum += kzm_test::model_map_value(MAPS[map], v);
            return sum / k.counted.size();
        };
        // Only three labels are expected: "Hedges' g" from the three NIfTI maps, "beta0", and
        // "s1_I00000" from the imputation's two raw maps.
        ASSERT_EQ(rows.size(), 3u);
        const std::vector<double>& g = rows["Hedges' g"];
        ASSERT_EQ(g.size(), 3u);
        for (int col = 0; col < 3; col++) expect_value(g[col], mean(col));
        const std::vector<double>& beta0 = rows["beta0"];
        expect_value(beta0[0], mean(3));
        // beta0 has no variance map here, so its variance cell is NA, read as NaN.
        expect_value(beta0[1], NAN);
        const std::vector<double>& imputation = rows["s1_I00000"];
        expect_value(imputation[0], mean(4));
        expect_value(imputation[1], mean(5));
        expect_value(imputation[2], NAN);
        EXPECT_NE(kzm_test::read_file(base + ".htm").find("<p>Number of voxels: " +
                                                            std::to_string(k.counted.size()) + "</p>"),
                  std::string::npos);
    }
    // Several voxels use the same extract_ name as one voxel; no separate multivoxel file is
    // written.
    EXPECT_FALSE(kzm_test::file_exists("analysis_M/extracts/multivoxel_extract_several.txt"));
}

// A region with no voxel in the study mask has no mean: both forms stop
// before they write anything.
TEST_F(Extract, AnEmptyRegionStopsBeforeAnythingIsWritten)
{
    // Neither voxel is counted, as (4,4,4) was not in the earlier test. The same grid is written
    // again into the data folder for the older form.
    const std::vector<std::pair<int, double>> outside = {{grid_index(0, 0, 0), 1}, {grid_index(4, 4, 4), 1}};
    write_region("none", outside);
    std::vector<double> values(GRID_LENGTH, 0.0);
    for (const auto& v : outside) values[v.first] = v.second;
    kzm_test::write_grid_map("mask_none.nii.gz", values);
    const struct {
        const char* model;
        const char* out;
    } cases[] = {
        {"M", "wRegion mask 'analysis_M/masks/mask_none.nii.gz' holds no voxel of the study mask\nc\n"},
        {nullptr, "aExtracting mean values from masked maps\n"
                  "wRegion mask 'mask_none.nii.gz' holds no voxel of the study mask\nc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model ? "model form" : "older form");
        kzm_test::CaptureStdout capture;
        // A null model picks the one-argument older form; both forms return -1.
        EXPECT_EQ(c.model ? kzm1_extract(c.model, "none") : kzm1_extract("none"), -1);
        EXPECT_EQ(capture.stop(), c.out);
    }
    EXPECT_FALSE(kzm_test::file_exists("analysis_M/extracts"));
    EXPECT_FALSE(kzm_test::file_exists("extract_none.txt"));
    EXPECT_FALSE(kzm_test::file_exists("extract_none.htm"));
}

TEST_F(Extract, RequestsThatCannotBeServed)
{
    // An unknown model is also reported on stderr, so stderr is captured before the call.
    testing::internal::CaptureStderr();
    kzm_test::CaptureStdout capture;
    EXPECT_EQ(kzm1_extract("Other", "one"), -1);
    EXPECT_EQ(capture.stop(), "wCouldn't find configuration for model/test named 'Other': please check that "
                              "you've already run MLE\nc\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Couldn't find configuration for model/test named 'Other'.\n"
              "Please check that you've already run MLE.\nAborting...\n");

    // A mask name containing '/' is refused before any file is looked up.
    EXPECT_EQ(run("a/b"), -1);
    EXPECT_EQ(out_, "wThe mask name 'a/b' cannot be a file name\nc\n");

    kzm_test::NiftiFixture small;
    // Eight values make a grid of the wrong size, which is fatal rather than a -1 return.
    small.values.assign(8, 1);
    kzm_test::write_nifti("analysis_M/masks/mask_small.nii.gz", small);
    KZM_EXPECT_FATAL(kzm1_extract("M", "small"), "NIfTI file 'mask_small.nii.gz' has a wrong size");
    KZM_EXPECT_FATAL(kzm1_extract("M", "absent"), "analysis_M/masks/mask_absent.nii.gz");
}

// A blob mask of a threshold of another fit of the model than its z map's is
// refused before anything is written; one of the model's fit is read.
TEST_F(Extract, ARegionOfAnotherFitIsRefused)
{
    // The z map is rewritten with the same values but with "kzm fit B" in its header. That makes
    // mask_old_blob1 (fit A) mismatch it, while mask_new_blob1 (fit B) matches.
    std::vector<double> z(GRID_LENGTH);
    for (int i = 0; i < GRID_LENGTH; i++) z[i] = kzm_test::model_map_value(MAPS[2], i);
    kzm_test::write_grid_map("analysis_M/M_z.nii.gz", z, "kzm fit B");
    std::vector<double> region(GRID_LENGTH, 0.0);
    region[grid_index(3, 3, 3)] = 1;
    kzm_test::write_grid_map("analysis_M/masks/mask_old_blob1.nii.gz", region, "kzm fit A");
    kzm_test::write_grid_map("analysis_M/masks/mask_new_blob1.nii.gz", region, "kzm fit B");

    EXPECT_EQ(run("old_blob1"), -1);
    EXPECT_EQ(out_, "w'analysis_M/M_z' (kzm fit B) and 'analysis_M/masks/mask_old_blob1.nii.gz' (kzm fit A) "
                    "come from different fits of the model: make the derived maps again from the model's "
                    "last fit\nc\n");
    // The refusal happens before the extracts folder is created.
    EXPECT_FALSE(kzm_test::file_exists("analysis_M/extracts"));
    EXPECT_EQ(run("new_blob1"), 0) << out_;
    EXPECT_TRUE(kzm_test::file_exists("analysis_M/extracts/extract_new_blob1.txt"));
}

// Older form: the maps of kzm_maps.txt inside a mask of the data folder,
// rows labelled by map name.
TEST_F(Extract, OlderFormOverTheDataFoldersMaps)
{
    // In this study table s2 has n2 = 0.
    kzm_test::load_study_table("study\tn1\tn2\ns1\t20\t20\ns2\t15\t0\n");
    const char* names[] = {"pp/s1", "pp/s1_var", "pp/s2_lower", "pp/s2_upper"};
    mkdir("pp", 0755);
    std::string list;
    for (int m = 0; m < 4; m++) {
        std::vector<double> values(GRID_LENGTH);
        // Voxel 170 is even and voxel 171 is odd, so map m averages 10(m+1) + 0.25 over the
        // region. That gives 10.25 for s1, 20.25 for s1_var (which appears as s1's variance, not
        // as a row of its own), 30.25 for s2_lower and 40.25 for s2_upper.
        for (int i = 0; i < GRID_LENGTH; i++) values[i] = 10 * (m + 1) + 0.5 * (i % 2);
        kzm_test::write_grid_map(std::string(names[m]) + ".nii.gz", values);
        list += std::string(names[m]) + "\n";
    }
    kzm_test::write_file("kzm_maps.txt", list);
    std::vector<double> region(GRID_LENGTH, 0.0);
    region[grid_index(2, 3, 3)] = region[grid_index(3, 3, 3)] = 1;  // indexes 170 and 171
    kzm_test::write_grid_map("mask_old.nii.gz", region);

    kzm_test::CaptureStdout capture;
    EXPECT_EQ(kzm1_extract("old"), 0);
    const std::string out = capture.stop();
    // The older form writes its table in the data folder, and z is NA in every row.
    EXPECT_EQ(kzm_test::read_file("extract_old.txt"),
              "map\testimate\tvariance\tkzm_z\n"
              "pp/s1\t10.250000\t20.250000\tNA\n"
              "pp/s2_lower\t30.250000\tNA\tNA\n"
              "pp/s2_upper\t40.250000\tNA\tNA\n");
    EXPECT_EQ(out.substr(0, out.find('\n')), "aExtracting mean values from masked maps");
    EXPECT_TRUE(ends_with(out, "\no\naCalling web browser to display the report\no\nd\n")) << out;
    // The browser is opened on the older form's htm file in the data folder.
    EXPECT_NE(browser_.opened().find("/extract_old.htm\n"), std::string::npos);
}

}  // namespace
