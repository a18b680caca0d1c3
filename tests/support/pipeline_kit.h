// The setting of the tests of the mapmath pipelines (threshold, conjunction,
// combination), run in the test's own process: a temporary data folder as the
// working folder; mapmath a copy of the staged program in a temporary install
// root whose share folder holds a small atlas on the fixture grid; stand-ins
// for the browser ("xdg-open") and the brain viewers ("mricron", "fslview")
// first on PATH, each recording its argument vector into a folder of records.
#ifndef KZM_PIPELINE_KIT_H
#define KZM_PIPELINE_KIT_H

#include <memory>
#include <string>
#include <vector>

#include "testkit.h"

namespace kzm_test {

class PipelineTest : public InTempFolder {
public:
    // The fixture grid: NX x NY x NZ voxels of 2 mm in MNI space.
    enum { NX = 8, NY = 4, NZ = 4, VOXELS = NX * NY * NZ };

protected:
    static int voxel(int x, int y, int z) { return x + NX * (y + NY * z); }

    void SetUp() override;
    void TearDown() override;

    // Writes "<name>.nii.gz" in the data folder (write_grid_map).
    void write_map(const std::string& name, const std::vector<float>& values, short nx = NX,
                   const std::string& descrip = "") const;
    // The values of "<name>.nii.gz" as a reader sees them (scaling applied).
    std::vector<float> read_map(const std::string& name) const;

    // The brain viewer settings of the process.
    void use_viewer(const std::string& name, const std::string& exe) const;
    // The path of a stand-in on PATH ("xdg-open", "mricron", "fslview").
    std::string stand_in(const std::string& name) const { return stand_ins_.file(name); }
    // The argument vectors of the runs of a stand-in, once count of them have
    // recorded (or the time is out), sorted.
    std::vector<std::vector<std::string>> runs_of(const std::string& name, size_t count) const
    {
        return wait_for_records(records_.path(), name, count);
    }
    // The working folder's absolute path.
    std::string data() const { return data_; }

    TempInstallRoot root_{{"mapmath"}};
    TempDir stand_ins_;
    TempDir records_;

private:
    std::string data_, saved_programdir_, saved_root_, saved_viewer_, saved_viewer_exe_;
    std::unique_ptr<ScopedEnv> path_, record_dir_;
};

// Writes a map on the fixture grid (or on a grid of nx x NY x NZ voxels) to
// path, with descrip in its description field and the intent code with its
// first parameter; a folder in the path is made.
void write_grid_map(const std::string& path, const std::vector<float>& values,
                    short nx = PipelineTest::NX, const std::string& descrip = "",
                    short intent_code = 0, float intent_p1 = 0);
// The atlas of the install root's share folder on the fixture grid (its 2 mm
// atlas): two regions, split at x = 4.
void write_grid_atlas(const TempInstallRoot& root);

// The status lines of an output (those whose first character is a status
// kind), with the lines of mapmath's own runs shortened to "a(mapmath)".
std::vector<std::string> status_lines(const std::string& out);

}  // namespace kzm_test

#endif
