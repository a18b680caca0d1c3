// Region-of-interest masks of a model, by coordinate or by atlas label.
#include "libkzm1_create_mask.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Q_atlas.h"
#include "Q_files.h"
#include "Q_grid.h"
#include "Q_nifti.h"
#include "Q_status.h"
#include "libkzm1_aux.h"
#include "libkzm1_conf.h"
#include "libkzm1_fit.h"
#include "libkzm1_state.h"

namespace {

bool fits_in_short(int value) { return value >= SHRT_MIN && value <= SHRT_MAX; }

bool inside(float mask_value) { return mask_value != 0.0f; }  // NaN counts as inside

// Where a millimetre point falls: on a voxel of the study mask, outside the
// grid (or within two voxels of its faces), or on the grid but outside the
// study mask.
enum CoordinatePlace { IN_STUDY_MASK, OUTSIDE_TEMPLATE, OUTSIDE_STUDY_MASK };
const char* const OUTSIDE_MESSAGES[] = {
    "",
    "The template does not contain the specified coordinate",
    "The study mask does not contain the specified coordinate",
};

// Marks the one voxel at the millimetre point when it lies in the study mask.
CoordinatePlace mark_coordinate(std::vector<float>& mask, int x, int y, int z)
{
    const nifti_1_header* hdr = get_kzm1_hdr();
    short dims[3] = {hdr->dim[1], hdr->dim[2], hdr->dim[3]};
    float sizes[3] = {hdr->srow_x[0], hdr->srow_y[1], hdr->srow_z[2]};
    float origin[3] = {hdr->srow_x[3], hdr->srow_y[3], hdr->srow_z[3]};
    if (!fits_in_short(x) || !fits_in_short(y) || !fits_in_short(z)) return OUTSIDE_TEMPLATE;
    const voxel v = {(short)x, (short)y, (short)z};
    const int index = Q_index_from_voxel(v, dims, sizes, origin, 1);
    if (index < 0) return OUTSIDE_TEMPLATE;
    if (!inside(get_kzm1_v_studymask()[index])) return OUTSIDE_STUDY_MASK;
    mask[index] = 1;
    return IN_STUDY_MASK;
}

// The study-mask voxels of atlas label `label` (every study-mask voxel for
// 0); the atlas code's integer part is the region. Returns the voxel count.
int mark_label(std::vector<float>& mask, int label)
{
    const float* studymask = get_kzm1_v_studymask();
    const float* atlas = get_kzm1_v_atlas();
    int marked = 0;
    for (size_t i = 0; i < mask.size(); i++) {
        if (!inside(studymask[i])) continue;
        const bool in_region =
            label == 0 || (std::isfinite(atlas[i]) && std::trunc(atlas[i]) == (float)label);
        if (in_region) {
            mask[i] = 1;
            marked++;
        }
    }
    return marked;
}

// Writes the mask (an existing mask of the name is replaced only by a
// complete one).
void save_mask(std::vector<float>& mask, const char* model, const char* name)
{
    Q_mkdir("%s%s", "analysis_", model);
    Q_mkdir("%s%s/masks/", "analysis_", model);
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "%s%s/masks/mask_%s.nii.gz", "analysis_", model, name);
    printf("here %s\n", path);
    float* volume = mask.data();
    Q_save_nifti(*get_kzm1_hdr(), Q_INTENT_NONE, 0, 1, (int)mask.size(), &volume, "%s", path);
    printf("and here\n");
}

}  // namespace

int kzm1_create_roimask(const char* model, const char* name, int byCoordinate, int xOrLabel, int y,
                        int z, int /*ignored*/)
{
    // The mask goes into the model's analysis folder, beside the fit it reads.
    const kzm1_model_hold model_reading = kzm1_model_lock(model, false);
    if (kzm1_fit_refuse_interrupted(model) != 0) return -1;
    RuvoKzmConf conf;
    RuvoKzmModelConf* m = kzm1_load_model_or_stop(conf, model, "MLE and MI");
    if (m == nullptr) return -1;
    if (!kzm_name_is_file_component(name)) {
        kzm1_print_text('w', "The mask name '%s' cannot be a file name", name);
        kzm1_print('c');
        return -1;
    }
    kzm1_load_studymask();

    std::vector<float> mask((size_t)*get_kzm1_length(), 0.0f);
    if (byCoordinate != 0) {
        kzm1_print_text('a', "Creating mask from coordinate [%i,%i,%i]", xOrLabel, y, z);
        const CoordinatePlace place = mark_coordinate(mask, xOrLabel, y, z);
        if (place != IN_STUDY_MASK) return kzm1_cancel("%s", OUTSIDE_MESSAGES[place]);
    } else {
        if (m->GetVoxelMM() == 0)
            return kzm1_cancel("No voxel size configured yet. Did you run preprocessing already?");
        kzm1_load_atlas(m->GetVoxelMM());
        char region[Q_MNI_LABEL_SIZE];
        Q_get_mni_label(region, (float)xOrLabel);
        kzm1_print_text('a', "Creating mask from label [%s].", region);
        if (mark_label(mask, xOrLabel) == 0)
            return kzm1_cancel("The template does not contain the specified label");
    }
    save_mask(mask, model, name);
    kzm1_print('o');
    kzm1_print('d');
    return 0;
}
