// A small data folder for the permutation test: a grid of 2 mm voxels with a
// study mask, and a share folder with a correlation template and a neighbour
// index file laid out as the share builder lays them out.
#ifndef KZM_PERM_FIXTURE_H
#define KZM_PERM_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kzm_test {

struct PermGrid {
    int nx = 0, ny = 0, nz = 0;
    std::vector<double> mask;  // grid order, x fastest: 1 inside, 0 outside

    // A grid whose mask holds the voxels at least `border` voxels inside
    // every face.
    static PermGrid box(int nx, int ny, int nz, int border);
    int voxels() const { return nx * ny * nz; }
    int index(int x, int y, int z) const { return x + nx * (y + ny * z); }
    int inside() const;
};

// Writes folder/kzm_mask.nii.gz: the grid's mask on 2 mm voxels.
void write_perm_mask(const std::string& folder, const PermGrid& grid);

// Neighbour records of the grid, six int32 per voxel: for every mask voxel
// its face neighbours x-1, y-1, z-1 that are in the mask with the
// correlation volumes 4, 10 and 12, -1 after the last pair.
std::vector<int32_t> face_neighbour_records(const PermGrid& grid);

// Writes root/share/indexes_<name>.bin (the records, little-endian) and
// root/share/cor_<name>.nii.gz (volume c holds cor[c] at every voxel).
void write_perm_share(const std::string& root, const std::string& name, const PermGrid& grid,
                      const std::vector<int32_t>& records, const std::vector<float>& cor);

// The correlation volumes of write_perm_share with the face correlations
// rx, ry and rz in volumes 4, 10 and 12 and 0 elsewhere (13 volumes).
std::vector<float> face_correlations(float rx, float ry, float rz);

// Writes a map of the grid (values in grid order) to path, with an intent
// code (0: none).
void write_perm_map(const std::string& path, const PermGrid& grid, const std::vector<float>& values,
                    short intent_code = 0);
// Writes root/share/atlas_aal_wmt_2mm.nii.gz on the grid: two regions, split
// at x = nx / 2, so that the grid's maps can be thresholded.
void write_perm_atlas(const std::string& root, const PermGrid& grid);

// Two imputation kernels of template "tpl" in root/share/kernels/: extents
// `reach` (1 and 2) on every side, clipped to the grid, at the mask voxels,
// weighted by their synthetic kernel's sum of squares.
void write_perm_kernels(const std::string& root, const PermGrid& grid);

// A model "M" for the permutation test in folder: kzm_mask.nii.gz of the
// grid, the study table of PERM_TABLE with the map list of its
// preprocessing and the peak studies' bound maps in pp/, kzmqov_params.xml
// with the model, its imputation files (smooth effects that differ by study
// and imputation, variances k1 + k2 g^2 as the imputation writes them) and
// the coefficient and tau2 maps of its fit, and two imputation kernels of its
// template "tpl" in folder/share/kernels/.
struct PermModel {
    int imputations = 3;
    const char* var1 = "";  // moderator: "" or "age"
    float hyp[5] = {1, 0, 0, 0, 0};
    int threads = 2;
    int accurate = 0;  // REML when not 0
    // Not 1: study s2 is an image study combined from several maps, with
    // "s2.var_reduction.txt" holding this factor of its k1.
    float imageFactor = 1;
};
// Five studies, one- and two-sample, with the moderator age.
extern const char* const PERM_TABLE;
void write_perm_model(const std::string& folder, const PermGrid& grid, const PermModel& model);

}  // namespace kzm_test

#endif
