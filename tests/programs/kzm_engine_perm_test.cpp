// kzm_engine's word "perm" as a process: a copy of the staged program in a
// temporary install root whose share folder fits a small generated model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "perm_fixture.h"
#include "testkit.h"

using kzm_test::PermGrid;

namespace {

bool has_line(const std::string& out, const std::string& line)
{
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

TEST(KzmEnginePerm, RunsTheTestAndReportsAStop)
{
    kzm_test::TempDir root;
    const PermGrid grid = PermGrid::box(10, 10, 10, 2);
    ASSERT_EQ(mkdir(root.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.file("bin/linux").c_str(), 0755), 0);
    const std::string engine = root.file("bin/linux/kzm_engine");
    kzm_test::write_file(engine, kzm_test::read_file(kzm_test::staged_program("kzm_engine")));
    ASSERT_EQ(chmod(engine.c_str(), 0755), 0);
    kzm_test::write_perm_share(root.path(), "tpl", grid, kzm_test::face_neighbour_records(grid),
                               kzm_test::face_correlations(0.8f, 0.7f, 0.6f));
    ASSERT_EQ(mkdir(root.file("data").c_str(), 0755), 0);
    kzm_test::write_perm_model(root.file("data"), grid, kzm_test::PermModel());

    for (const char* step : {"meta", "pool"})
        ASSERT_EQ(kzm_test::run_program({engine, step, "M", "-d", root.file("data")}).status, 0) << step;
    const kzm_test::RunResult done = kzm_test::run_program({engine, "perm", "4,M", "-d", root.file("data")});
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_TRUE(has_line(done.out, "oPerforming P-correction")) << done.out;
    EXPECT_TRUE(has_line(done.out, "Done!")) << done.out;
    EXPECT_EQ(kzm_test::read_file(root.file("data/analysis_M/fwe/maxsMinsZ.asc")).size() > 0, true);
    for (const char* map : {"corrp_voxel", "corrp_voxel_neg", "corrp_tfce", "corrp_tfce_neg"})
        EXPECT_TRUE(kzm_test::file_exists(root.file("data/analysis_M/") + map + ".nii.gz")) << map;

    const kzm_test::RunResult stopped = kzm_test::run_program({engine, "perm", "0,M", "-d", root.file("data")});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_TRUE(has_line(stopped.out, "wThe number of permutations must be at least 1 (0 given)"))
        << stopped.out;
    EXPECT_TRUE(has_line(stopped.out, "c")) << stopped.out;
}

}  // namespace
