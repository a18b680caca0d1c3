#include "pipeline_kit.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "Q_status.h"
#include "libkzm.h"
#include "nifti_writer.h"

namespace kzm_test {

void write_grid_map(const std::string& path, const std::vector<float>& values, short nx,
                    const std::string& descrip, short intent_code, float intent_p1)
{
    // Only the last folder of the path is made, so its parent must already exist.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) mkdir(path.substr(0, slash).c_str(), 0755);
    NiftiFixture f;
    const float size[3] = {2, 2, 2}, origin[3] = {-10, -20, -30};
    f.set_grid(nx, PipelineTest::NY, PipelineTest::NZ, size, origin);
    f.values.assign(values.begin(), values.end());
    f.descrip = descrip;
    f.intent_code = intent_code;
    f.intent_p1 = intent_p1;
    write_nifti(path, f);
}

void write_grid_atlas(const TempInstallRoot& root)
{
    std::vector<float> atlas(PipelineTest::VOXELS);
    // i % NX is x, so columns 0 to 3 get 2001 and columns 4 to 7 get 2002; voxel 12 has x = 4 and
    // gets 2002.
    for (int i = 0; i < PipelineTest::VOXELS; i++) atlas[i] = i % PipelineTest::NX < 4 ? 2001.0f : 2002.0f;
    write_grid_map(root.share("atlas_aal_wmt_2mm.nii.gz"), atlas);
}

void PipelineTest::SetUp()
{
    InTempFolder::SetUp();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    data_ = cwd;
    // mapmath from the temporary install root, which is also the root whose
    // share folder the viewers' display template comes from.
    saved_programdir_ = get_qs_programdir();
    saved_root_ = get_kzm_s_dir();
    saved_viewer_ = get_kzm_s_brain_viewer();
    saved_viewer_exe_ = get_kzm_s_brain_viewer_exe();
    // The settings are fixed buffers of Q_BUFFER bytes, and snprintf cuts longer paths to fit.
    snprintf(get_qs_programdir(), Q_BUFFER, "%s", root_.bin().c_str());
    snprintf(get_kzm_s_dir(), Q_BUFFER, "%s", root_.path().c_str());
    write_grid_atlas(root_);
    for (const char* name : {"xdg-open", "mricron", "fslview"})
        ASSERT_EQ(symlink(test_helper("argv_recorder").c_str(), stand_in(name).c_str()), 0);
    const char* path = getenv("PATH");
    path_.reset(new ScopedEnv("PATH", stand_ins_.path() + ":" + (path ? path : "")));
    record_dir_.reset(new ScopedEnv("KZM_RECORD_DIR", records_.path()));
    use_viewer("mricron", stand_in("mricron"));
}

void PipelineTest::TearDown()
{
    // The environment is put back first, then the saved settings are copied back into the same
    // buffers.
    path_.reset();
    record_dir_.reset();
    snprintf(get_qs_programdir(), Q_BUFFER, "%s", saved_programdir_.c_str());
    snprintf(get_kzm_s_dir(), Q_BUFFER, "%s", saved_root_.c_str());
    use_viewer(saved_viewer_, saved_viewer_exe_);
    InTempFolder::TearDown();
}

void PipelineTest::write_map(const std::string& name, const std::vector<float>& values, short nx,
                             const std::string& descrip) const
{
    write_grid_map(name + ".nii.gz", values, nx, descrip);
}

std::vector<float> PipelineTest::read_map(const std::string& name) const
{
    NiftiImage image;
    EXPECT_TRUE(read_nifti(name + ".nii.gz", &image)) << name;
    std::vector<float> values = image.values;
    // A slope of 0 means the values are left unscaled. With slope 2 and intercept 1, a stored 3
    // reads as 7.
    if (image.scl_slope != 0.0f)
        for (float& v : values) v = v * image.scl_slope + image.scl_inter;
    return values;
}

void PipelineTest::use_viewer(const std::string& name, const std::string& exe) const
{
    snprintf(get_kzm_s_brain_viewer(), Q_BUFFER, "%s", name.c_str());
    snprintf(get_kzm_s_brain_viewer_exe(), Q_BUFFER, "%s", exe.c_str());
}

std::vector<std::string> status_lines(const std::string& out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        // Keeps only nonempty lines whose first character is one of a, o, c, d, w, i, '.' or '%'.
        if (line.empty() || std::string("aocdwi.%").find(line[0]) == std::string::npos) continue;
        // rfind at position 0 is a prefix test, so "a(mapmath) threshold ..." becomes
        // "a(mapmath)".
        lines.push_back(line.rfind("a(mapmath) ", 0) == 0 ? "a(mapmath)" : line);
    }
    return lines;
}

}  // namespace kzm_test
