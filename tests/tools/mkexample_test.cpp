// mkexample, run as a process on the staged share folder: the example data
// folder is deterministic, its study table and inputs are in the formats that
// preprocessing reads, and the reported peaks, brought back to MNI space by
// the conversions that preprocessing applies, lie on the ground truth.
#include <dirent.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Q_grid.h"
#include "nifti_writer.h"
#include "testkit.h"

namespace {

using kzm_test::TempDir;

std::string tool() { return std::string(KZM_TEST_BIN_DIR) + "/../tools/mkexample/mkexample"; }

// Returns the names of all entries not starting with '.', in readdir order and unsorted; a folder
// that cannot be opened gives an empty list.
std::vector<std::string> list_folder(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Each separator character starts a new field, so adjacent separators give an empty field. For
// example, "1\t2 3" with "\t " gives {"1","2","3"}, but "1, 2" with "\t ," gives {"1","","2"}. A
// peak line therefore passes the four-field check only with exactly one separator between values.
std::vector<std::string> split(const std::string& line, const std::string& separators)
{
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (separators.find(c) != std::string::npos) fields.emplace_back();
        else fields.back() += c;
    }
    return fields;
}

// Forward conversions of the peak files' spaces, as preprocessing applies them.
void to_mni(const std::string& space, voxel* v)
{
    // "spm_tal" splits into package "spm" and frame "tal". Without a '_', find returns npos, and
    // npos + 1 wraps to 0, so both package and frame are the whole name.
    const std::string package = space.substr(0, space.find('_'));
    const std::string frame = space.substr(space.find('_') + 1);
    // The frame conversion runs before the package conversion, so a Talairach or brett coordinate
    // is first brought to its package's MNI and only then to the common MNI.
    if (frame == "brett") Q_brett2mni(v);
    if (frame == "tal") Q_otherTal2otherMni(v);
    if (package == "spm") Q_spmMni2otherMni(v);
    if (package == "fsl") Q_fslMni2otherMni(v);
}

// Constructing one runs mkexample into its own fresh temporary folder and keeps the exit status
// and output with it.
struct Generated {
    TempDir dir;
    kzm_test::RunResult run;
    Generated() { run = kzm_test::run_program({tool(), std::string(KZM_STAGE_DIR) + "/share", dir.path()}); }
};

class MkExample : public ::testing::Test {
protected:
    // This is built once in SetUpTestSuite, so all three tests check the same generated folder.
    static Generated* first;
    static void SetUpTestSuite() { first = new Generated; }
    static void TearDownTestSuite() { delete first; }
};
Generated* MkExample::first = nullptr;

TEST_F(MkExample, SameFolderOnEveryRun)
{
    ASSERT_EQ(first->run.status, 0) << first->run.out << first->run.err;
    // A second run into another folder must give byte-identical files for the run to count as
    // deterministic.
    Generated second;
    ASSERT_EQ(second.run.status, 0);
    const std::vector<std::string> names = list_folder(first->dir.path());
    EXPECT_EQ(names.size(), list_folder(second.dir.path()).size());
    for (const std::string& name : names) {
        // "truth" is a folder, so read_file cannot compare it; only its effect map is compared,
        // below.
        if (name == "truth") continue;
        EXPECT_EQ(kzm_test::read_file(first->dir.file(name)), kzm_test::read_file(second.dir.file(name))) << name;
    }
    EXPECT_EQ(kzm_test::read_file(first->dir.file("truth/effect_g.nii.gz")),
              kzm_test::read_file(second.dir.file("truth/effect_g.nii.gz")));
}

TEST_F(MkExample, TableAndInputsInTheirFormats)
{
    ASSERT_EQ(first->run.status, 0);
    std::istringstream table(kzm_test::read_file(first->dir.file("kzm_table.txt")));
    std::string line;
    std::getline(table, line);
    EXPECT_EQ(line, "study\tn1\tn2\tt_thr\tage");
    const std::vector<std::string> names = list_folder(first->dir.path());
    int studies = 0, images = 0, peak_studies = 0, na_thresholds = 0, two_sample = 0;
    std::set<std::string> spaces;
    while (std::getline(table, line)) {
        const std::vector<std::string> f = split(line, "\t");
        ASSERT_EQ(f.size(), 5u) << line;
        studies++;
        // An n2 of "NA" marks a one-sample study and counts as 0.
        const int n1 = atoi(f[1].c_str()), n2 = f[2] == "NA" ? 0 : atoi(f[2].c_str());
        EXPECT_GT(n1, 1);
        two_sample += n2 > 0;
        std::vector<std::string> inputs;  // the study's input files
        for (const std::string& name : names)
            if (name.compare(0, f[0].size() + 1, f[0] + ".") == 0) inputs.push_back(name);
        ASSERT_EQ(inputs.size(), 1u) << f[0];
        const std::string suffix = inputs[0].substr(f[0].size() + 1);
        if (suffix == "nii.gz") {
            images++;
            kzm_test::NiftiImage im;
            ASSERT_TRUE(kzm_test::read_nifti(first->dir.file(inputs[0]), &im));
            EXPECT_EQ(im.intent_code, 3);
            // The degrees of freedom are n1 + n2 - 2 for a two-sample study and n1 - 1 for a
            // one-sample one; n1 = 20 with no n2 gives 19.
            EXPECT_EQ(im.intent_p1, n2 ? n1 + n2 - 2 : n1 - 1);
            EXPECT_EQ(im.sform_code, 4);
            continue;
        }
        peak_studies++;
        if (f[3] == "NA") {
            na_thresholds++;
            EXPECT_EQ(n2, 0) << "the NA threshold belongs to a one-sample study";
        }
        if (suffix == "no_peaks.txt") continue;
        // This drops ".txt" to leave the space name, such as "spm_mni", which feeds to_mni's
        // split.
        const std::string space = suffix.substr(0, suffix.size() - 4);
        spaces.insert(space);
        // Peaks of an NA-threshold study are held to a bound of 3.
        const float thr = f[3] == "NA" ? 3.0f : (float)atof(f[3].c_str());
        std::istringstream peaks(kzm_test::read_file(first->dir.file(inputs[0])));
        std::string peak;
        while (std::getline(peaks, peak)) {
            const std::vector<std::string> p = split(peak, "\t ,");
            ASSERT_EQ(p.size(), 4u) << inputs[0] << ": " << peak;
            // t is written with two decimals
            EXPECT_GE(fabs(atof(p[3].c_str())), thr - 0.005) << inputs[0] << ": " << peak;
        }
    }
    // The 25 studies split into 5 t maps and 20 peak studies, some of which have no peaks.
    EXPECT_EQ(studies, 25);
    EXPECT_EQ(images, 5);
    EXPECT_EQ(peak_studies, 20);
    EXPECT_EQ(na_thresholds, 1);
    EXPECT_GT(two_sample, 0);
    EXPECT_LT(two_sample, 25);
    EXPECT_GE(spaces.size(), 6u);
}

// Every region of the truth (regions.txt) holds its g at its centre in the
// truth map; the reported peaks, converted to MNI, mostly lie within 12 mm of
// a region whose sign they share.
TEST_F(MkExample, PeaksLieOnTheTruth)
{
    ASSERT_EQ(first->run.status, 0);
    struct Region {
        int x, y, z;
        float g;
    };
    std::vector<Region> regions;
    std::istringstream text(kzm_test::read_file(first->dir.file("truth/regions.txt")));
    std::string line;
    while (std::getline(text, line)) {
        Region r;
        // Lines that do not parse as four numbers, such as a header, are skipped.
        if (sscanf(line.c_str(), "%d\t%d\t%d\t%f", &r.x, &r.y, &r.z, &r.g) == 4) regions.push_back(r);
    }
    ASSERT_GE(regions.size(), 3u);
    kzm_test::NiftiImage truth;
    ASSERT_TRUE(kzm_test::read_nifti(first->dir.file("truth/effect_g.nii.gz"), &truth));
    ASSERT_EQ(truth.intent_code, 1001);
    for (const Region& r : regions) {
        // The mm coordinate is turned into a voxel index by inverting the sform's diagonal and
        // offset, which ignores any rotation. For example, x = -30 with srow_x[0] = -2 and
        // srow_x[3] = 90 gives (-30 - 90) / -2 = 60.
        const int i = (int)lroundf((r.x - truth.srow_x[3]) / truth.srow_x[0]);
        const int j = (int)lroundf((r.y - truth.srow_y[3]) / truth.srow_y[1]);
        const int k = (int)lroundf((r.z - truth.srow_z[3]) / truth.srow_z[2]);
        // The value is read with x varying fastest, then y, then z.
        const float g = truth.values[i + truth.dim[1] * (j + truth.dim[2] * k)];
        EXPECT_NEAR(g, r.g, 0.02) << r.x << "," << r.y << "," << r.z;
    }

    int total = 0, on_truth = 0;
    for (const std::string& name : list_folder(first->dir.path())) {
        // The space is read from the text after the first dot, so a study name containing a dot
        // would break this.
        const size_t dot = name.find('.');
        const std::string suffix = name.substr(dot + 1);
        // This skips t maps, empty peak lists, the table and the truth folder, leaving only peak
        // files.
        if (suffix == "nii.gz" || suffix == "no_peaks.txt" || name == "kzm_table.txt" || name == "truth")
            continue;
        const std::string space = suffix.substr(0, suffix.size() - 4);
        std::istringstream peaks(kzm_test::read_file(first->dir.file(name)));
        std::string peak;
        while (std::getline(peaks, peak)) {
            const std::vector<std::string> p = split(peak, "\t ,");
            voxel v;
            v.x = (short)atoi(p[0].c_str());
            v.y = (short)atoi(p[1].c_str());
            v.z = (short)atoi(p[2].c_str());
            to_mni(space, &v);
            const float t = (float)atof(p[3].c_str());
            total++;
            for (const Region& r : regions) {
                // The distance is measured in mm after conversion; 144 is 12 squared. t * g > 0
                // requires the peak and the region to share a sign.
                const float d2 = (float)((v.x - r.x) * (v.x - r.x) + (v.y - r.y) * (v.y - r.y) +
                                         (v.z - r.z) * (v.z - r.z));
                if (d2 <= 144.0f && t * r.g > 0) {
                    on_truth++;
                    break;
                }
            }
        }
    }
    EXPECT_GE(total, 30);
    // Integer division rounds the bound down, so 33 peaks need at least 23 on the truth.
    EXPECT_GE(on_truth, total * 7 / 10) << on_truth << " of " << total;
}

}  // namespace
