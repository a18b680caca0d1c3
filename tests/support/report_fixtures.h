// Fixtures of the region, extraction, funnel-plot and global-measure tests:
// a small grid with its study mask and atlas, a model folder whose maps have
// known values, the BCG vaccine trials as a study table, and a stand-in for
// the desktop's opener.
#ifndef KZM_REPORT_FIXTURES_H
#define KZM_REPORT_FIXTURES_H

#include <string>
#include <vector>

#include "testkit.h"

namespace kzm_test {

// The grid: 7 x 7 x 7 voxels of 2 mm with x decreasing; voxel (i, j, k) lies
// at MNI (6 - 2i, -6 + 2j, -6 + 2k), so voxel (3, 3, 3) at the origin.
enum { GRID_N = 7, GRID_LENGTH = GRID_N * GRID_N * GRID_N };
int grid_index(int i, int j, int k);

// The study mask: 1 at every voxel whose indexes all lie in 1 ... 5, except
// voxel (1, 1, 1), which holds NaN (inside as well), and the hole (4, 4, 4);
// 0 elsewhere.
std::vector<double> study_mask_values();
bool in_study_mask(int index);
// Writes a one-volume float map of the grid (intent code 0), with descrip in
// its description field.
void write_grid_map(const std::string& path, const std::vector<double>& values,
                    const std::string& descrip = "");
// The study mask as "kzm_mask.nii.gz" of the current folder.
void write_study_mask();

// A map of a model folder: its name in the model's map list and the value
// base + 0.001 * grid index that it holds at every voxel of the study mask
// (raw maps hold these values compactly, NIfTI maps 0 outside the mask).
struct ModelMap {
    std::string name;
    float base;
};
float model_map_value(const ModelMap& map, int index);
// Writes "analysis_<model>/" with every map and the configuration
// kzmqov_params.xml of the current folder with the model, its maps (in the
// given order), m imputations, the moderator var1 and its voxel count.
void write_model_folder(const std::string& model, const std::vector<ModelMap>& maps, int m,
                        const std::string& var1);

// The BCG vaccine trials (metafor's dat.bcg): log risk ratio, its sampling
// variance and the absolute latitude of each of the 13 trials.
struct BcgTrial {
    float y;
    float v;
    int ablat;
};
const std::vector<BcgTrial>& bcg_trials();
// A study table of the trials: studies s0 ... s12 with n1, n2, ablat and the
// filter column keep (1, except 0 for the studies listed).
std::string bcg_study_table(const std::vector<int>& dropped = {});

// Writes kzm_table.txt of the current folder and loads it as the study table.
void load_study_table(const std::string& text);
// A number as the extraction tables write it ("%f").
std::string fixed(double x);

// Puts a stand-in xdg-open (the argument recorder) first on PATH for the
// object's life, recording into record() when KZM_RECORD names it.
class BrowserStub {
public:
    BrowserStub();
    ~BrowserStub();
    std::string record() const { return dir_.file("opened"); }
    // The words of the last recorded start ("" when none was recorded).
    std::string opened() const;

private:
    TempDir dir_;
    std::string old_path_;
};

}  // namespace kzm_test

#endif
