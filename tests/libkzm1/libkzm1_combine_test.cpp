// The combination of maps with the real mapmath on a small grid.
#include "libkzm1_combine.h"

#include <string>
#include <unistd.h>
#include <vector>

#include "nifti_writer.h"
#include "pipeline_kit.h"

using kzm_test::CaptureStdout;
using kzm_test::PipelineTest;
using kzm_test::status_lines;
using Lines = std::vector<std::string>;

namespace {

// Fixture built on PipelineTest, whose grid size VOXELS and NX and helpers write_map, read_map and
// data() the tests use unqualified.
class Combine : public PipelineTest {
protected:
    // Input map i holds the value i + 1 + v / 10 at voxel v, with the given
    // intent code and first intent parameter (the degrees of freedom of a t map).
    void write_inputs(int m, short intent = 0, float df = 0)
    {
        for (int i = 0; i < m; i++) write_input("in" + std::to_string(i), i, intent, df);
    }
    void write_input(const std::string& name, int i, short intent, float df)
    {
        std::vector<float> v(VOXELS);
        // Map i at voxel j holds i + 1 + j / 10. Map 0 at voxel 5 is 1.5, and the mean of m maps
        // at voxel v is (m + 1) / 2 + v / 10.
        for (int j = 0; j < VOXELS; j++) v[j] = i + 1 + j / 10.0f;
        kzm_test::write_grid_map(name + ".nii.gz", v, NX, "", intent, df);
    }

    // The field table of kzm_engine: output name, correlation, input maps.
    int combine(const std::string& name, float r, const std::vector<std::string>& inputs, std::string* out)
    {
        // Field 0 is the name and field 1 the correlation as text, followed by the input names.
        std::vector<std::string> words = {name, std::to_string(r)};
        words.insert(words.end(), inputs.begin(), inputs.end());
        std::vector<char*> fields;
        // The pointers point into words, which lives until after kzm1_combine returns, so they
        // stay valid while it reads them.
        for (std::string& w : words) fields.push_back(&w[0]);
        CaptureStdout cap;
        // The field count goes in as a float. Stdout is captured so the caller can check the
        // status lines.
        const int status = kzm1_combine(name.c_str(), r, static_cast<float>(fields.size()), fields.data());
        *out = cap.stop();
        return status;
    }

    static std::vector<std::string> inputs(int m)
    {
        std::vector<std::string> names;
        // Names in0 to in(m-1), matching the files write_inputs makes.
        for (int i = 0; i < m; i++) names.push_back("in" + std::to_string(i));
        return names;
    }
};

TEST_F(Combine, WritesTheMeanThenTheVarianceReductionFactor)
{
    // The name may carry the map's extension; the factor's file is named by
    // the study either way.
    const struct {
        int m;
        float r;
        const char* name;
        const char* factor;
    } cases[] = {{2, 0.5f, "study", "0.750000"},
                 {3, 0.0f, "study.nii.gz", "0.333333"},
                 {4, 1.0f, "study", "1.000000"},
                 {3, -0.4f, "study", "0.066667"}};
    // The listed factors equal (1 + (m - 1) r) / m. For m = 2, r = 0.5 that is 1.5 / 2 = 0.75, and
    // for m = 3, r = -0.4 it is 0.2 / 3 = 0.066667, written with six decimals.
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.m) + " maps");
        write_inputs(t.m);
        std::string out;
        ASSERT_EQ(combine(t.name, t.r, inputs(t.m), &out), 0) << out;
        const std::vector<float> mean = read_map("study");
        for (int v = 0; v < VOXELS; v++) EXPECT_NEAR(mean[v], (t.m + 1) / 2.0f + v / 10.0f, 1e-5f) << v;
        EXPECT_EQ(kzm_test::read_file("study.var_reduction.txt"), t.factor);
        Lines want;
        // Each input map adds one mapmath action line with its "o" line. The factor file then gets
        // its own action, and "d" closes the run.
        for (int run = 0; run < t.m; run++) want.insert(want.end(), {"a(mapmath)", "o"});
        want.insert(want.end(), {"aCreating variance reduction text file to later correctly estimate the variance",
                                 "o", "d"});
        EXPECT_EQ(status_lines(out), want);
    }
}

// A refused or failed combination leaves an earlier map and factor as they were.
TEST_F(Combine, RefusalsKeepTheEarlierResult)
{
    // other_grid has half the voxels on a grid half as wide. t20, t20b and t30 are intent-3 maps
    // with 20, 20 and 30 degrees of freedom, z has intent 5, and text.nii.gz holds plain text.
    write_inputs(2);
    write_map("other_grid", std::vector<float>(VOXELS / 2, 1.0f), NX / 2);
    write_input("t20", 0, 3, 20);
    write_input("t20b", 1, 3, 20);
    write_input("t30", 1, 3, 30);
    write_input("z", 0, 5, 0);
    write_input("code7", 0, 7, 0);
    kzm_test::write_file("text.nii.gz", "no map");
    const struct {
        const char* name;
        std::string map;
        std::vector<std::string> inputs;
        std::string warning;
        // Every case uses r = 0.5 except the correlation case. There, for 3 maps, -0.5 is where 1
        // + (m - 1) r reaches 0.
        float r = 0.5f;
    } cases[] = {
        {"one map", "study", {"in0"}, "wThe combination 'study' needs at least two maps"},
        {"no map", "study", {}, "wThe combination 'study' needs at least two maps"},
        {"no name", "", {"in0", "in1"}, "wThe combination needs a name for its map"},
        {"missing map", "study", {"in0", "in1", "absent"}, "wMap 'absent' not found"},
        {"a file that is no map", "study", {"in0", "text"}, "wMap 'text' has no NIfTI-1 header"},
        {"a correlation that leaves no variance", "study", {"in0", "in1", "in0"},
         "wThe correlation of the combined maps must lie above -0.500000 and at most 1 for 3 maps", -0.5f},
        {"maps on other grids", "study", {"in0", "other_grid"},
         "wThe mapmath step 'in0 -add other_grid foosum_" + std::to_string(getpid()) +
             "' failed (exit status 1)"},
        {"t maps of other degrees of freedom", "study", {"t20", "t20b", "t30"},
         "wMaps 't20' (t statistics with 20 degrees of freedom) and 't30' (t statistics with 30 degrees "
         "of freedom) differ: the combined maps must hold one kind of statistic"},
        {"a t map and a map without statistic", "study", {"t20", "in0"},
         "wMaps 't20' (t statistics with 20 degrees of freedom) and 'in0' (no statistic) differ: the "
         "combined maps must hold one kind of statistic"},
        {"a z map and a map of another code", "study", {"z", "code7"},
         "wMaps 'z' (z scores) and 'code7' (intent code 7) differ: the combined maps must hold one kind "
         "of statistic"},
    };
    // The mapmath failure names a temporary map carrying this process's id, so its expected text
    // is built with getpid().
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // Each case starts from a known earlier result: a map of 9 everywhere and the factor
        // 0.500000.
        write_map("study", std::vector<float>(VOXELS, 9.0f));
        kzm_test::write_file("study.var_reduction.txt", "0.500000");
        std::string out;
        EXPECT_EQ(combine(t.map, t.r, t.inputs, &out), 1);
        const Lines lines = status_lines(out);
        ASSERT_GE(lines.size(), 2u) << out;
        // The warning is the second-to-last status line and "c" the last; earlier lines may come
        // from steps that already ran.
        EXPECT_EQ(lines[lines.size() - 2], t.warning);
        EXPECT_EQ(lines.back(), "c");
        EXPECT_EQ(read_map("study"), std::vector<float>(VOXELS, 9.0f));
        EXPECT_EQ(kzm_test::read_file("study.var_reduction.txt"), "0.500000");
        // With an empty name, no factor file named by the extension alone may appear.
        EXPECT_FALSE(kzm_test::file_exists(".var_reduction.txt"));
    }
}

// The mean of t maps is a t map of their degrees of freedom, as
// preprocessing reads a study's image; the mean of other maps holds no
// statistic.
TEST_F(Combine, TheMeanOfTMapsIsATMap)
{
    const struct {
        const char* what;
        short intent;
        float df;
        short mean_intent;
        float mean_df;
    } cases[] = {{"t maps", 3, 20, 3, 20},
                 {"t maps of fractional degrees of freedom", 3, 23.37f, 3, 23.37f},
                 {"maps without statistic", 0, 0, 0, 0},
                 {"z maps", 5, 0, 0, 0}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        // Three maps of the case's intent; the mean of i + 1 for i = 0, 1, 2 is 2.
        write_inputs(3, t.intent, t.df);
        std::string out;
        ASSERT_EQ(combine("study", 0.5f, inputs(3), &out), 0) << out;
        kzm_test::NiftiImage mean;
        ASSERT_TRUE(kzm_test::read_nifti("study.nii.gz", &mean));
        // t maps keep intent 3 and their degrees of freedom, compared exactly even when
        // fractional; z maps and maps without statistic give intent 0 and parameter 0.
        EXPECT_EQ(mean.intent_code, t.mean_intent);
        EXPECT_EQ(mean.intent_p1, t.mean_df);
        const std::vector<float> values = read_map("study");
        for (int v = 0; v < VOXELS; v++) EXPECT_NEAR(values[v], 2 + v / 10.0f, 1e-5f) << v;
    }
}

// A result name that stands for one of the input files is refused before
// anything is written, however either is spelt.
TEST_F(Combine, AResultThatWouldReplaceAnInputIsRefused)
{
    write_inputs(3);
    // link.nii.gz points at in2.nii.gz, so the result "link" would overwrite in2 through the link.
    symlink("in2.nii.gz", "link.nii.gz");
    const struct {
        const char* name;
        std::vector<std::string> inputs;
        const char* input;
    } cases[] = {
        {"in0", {"in0", "in1"}, "in0"},
        {"in0", {"in1", "in0.nii.gz"}, "in0.nii.gz"},
        {"in1.nii.gz", {"in0", "./in1"}, "./in1"},
        {"in0", {"in1", data() + "/in0.nii.gz"}, nullptr},
        {"link", {"in0", "in2"}, "in2"},
    };
    for (const auto& t : cases) {
        // With no input given, the expected message names the second input as written: here the
        // absolute path to in0.nii.gz.
        const std::string input = t.input ? t.input : t.inputs[1];
        SCOPED_TRACE(std::string(t.name) + " from " + input);
        const std::vector<float> before = read_map("in0"), before1 = read_map("in1"), before2 = read_map("in2");
        std::string out;
        EXPECT_EQ(combine(t.name, 0.5f, t.inputs, &out), 1);
        std::string study = t.name;
        // The message names the study without its .nii.gz ending, so "in1.nii.gz" becomes "in1".
        if (study.size() > 7 && study.compare(study.size() - 7, 7, ".nii.gz") == 0) study.resize(study.size() - 7);
        EXPECT_EQ(status_lines(out), (Lines{"wThe combination '" + study + "' would replace its input map '" +
                                                input + "': give it another name",
                                            "c"}));
        // All three inputs must keep their values, and no factor file may be written for the
        // refused name.
        EXPECT_EQ(read_map("in0"), before);
        EXPECT_EQ(read_map("in1"), before1);
        EXPECT_EQ(read_map("in2"), before2);
        EXPECT_FALSE(kzm_test::file_exists(study + ".var_reduction.txt"));
    }
}

}  // namespace
