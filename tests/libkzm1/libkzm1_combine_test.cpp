// The combination of maps with the real mapmath on a small grid.
#include "libkzm1_combine.h"

#include <string>
#include <unistd.h>
#include <vector>

#include "pipeline_kit.h"

using kzm_test::CaptureStdout;
using kzm_test::PipelineTest;
using kzm_test::status_lines;
using Lines = std::vector<std::string>;

namespace {

class Combine : public PipelineTest {
protected:
    // Input map i holds the value i + 1 + v / 10 at voxel v.
    void write_inputs(int m)
    {
        for (int i = 0; i < m; i++) {
            std::vector<float> v(VOXELS);
            for (int j = 0; j < VOXELS; j++) v[j] = i + 1 + j / 10.0f;
            write_map("in" + std::to_string(i), v);
        }
    }

    // The field table of kzm_engine: output name, correlation, input maps.
    int combine(const std::string& name, float r, const std::vector<std::string>& inputs, std::string* out)
    {
        std::vector<std::string> words = {name, std::to_string(r)};
        words.insert(words.end(), inputs.begin(), inputs.end());
        std::vector<char*> fields;
        for (std::string& w : words) fields.push_back(&w[0]);
        CaptureStdout cap;
        const int status = kzm1_combine(name.c_str(), r, static_cast<float>(fields.size()), fields.data());
        *out = cap.stop();
        return status;
    }

    static std::vector<std::string> inputs(int m)
    {
        std::vector<std::string> names;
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
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.m) + " maps");
        write_inputs(t.m);
        std::string out;
        ASSERT_EQ(combine(t.name, t.r, inputs(t.m), &out), 0) << out;
        const std::vector<float> mean = read_map("study");
        for (int v = 0; v < VOXELS; v++) EXPECT_NEAR(mean[v], (t.m + 1) / 2.0f + v / 10.0f, 1e-5f) << v;
        EXPECT_EQ(kzm_test::read_file("study.var_reduction.txt"), t.factor);
        Lines want;
        for (int run = 0; run < t.m; run++) want.insert(want.end(), {"a(mapmath)", "o"});
        want.insert(want.end(), {"aCreating variance reduction text file to later correctly estimate the variance",
                                 "o", "d"});
        EXPECT_EQ(status_lines(out), want);
    }
}

// A refused or failed combination leaves an earlier map and factor as they were.
TEST_F(Combine, RefusalsKeepTheEarlierResult)
{
    write_inputs(2);
    write_map("other_grid", std::vector<float>(VOXELS / 2, 1.0f), NX / 2);
    const struct {
        const char* name;
        std::string map;
        std::vector<std::string> inputs;
        std::string warning;
        float r = 0.5f;
    } cases[] = {
        {"one map", "study", {"in0"}, "wThe combination 'study' needs at least two maps"},
        {"no map", "study", {}, "wThe combination 'study' needs at least two maps"},
        {"no name", "", {"in0", "in1"}, "wThe combination needs a name for its map"},
        {"missing map", "study", {"in0", "in1", "absent"}, "wMap 'absent' not found"},
        {"a correlation that leaves no variance", "study", {"in0", "in1", "in0"},
         "wThe correlation of the combined maps must lie above -0.500000 and at most 1 for 3 maps", -0.5f},
        {"maps on other grids", "study", {"in0", "other_grid"},
         "wThe mapmath step 'in0 -add other_grid foosum_" + std::to_string(getpid()) +
             "' failed (exit status 1)"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        write_map("study", std::vector<float>(VOXELS, 9.0f));
        kzm_test::write_file("study.var_reduction.txt", "0.500000");
        std::string out;
        EXPECT_EQ(combine(t.map, t.r, t.inputs, &out), 1);
        const Lines lines = status_lines(out);
        ASSERT_GE(lines.size(), 2u) << out;
        EXPECT_EQ(lines[lines.size() - 2], t.warning);
        EXPECT_EQ(lines.back(), "c");
        EXPECT_EQ(read_map("study"), std::vector<float>(VOXELS, 9.0f));
        EXPECT_EQ(kzm_test::read_file("study.var_reduction.txt"), "0.500000");
        EXPECT_FALSE(kzm_test::file_exists(".var_reduction.txt"));
    }
}

}  // namespace
