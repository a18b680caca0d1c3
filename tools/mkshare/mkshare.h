// mkshare: builds the read-only share folder (template, grey-matter masks,
// atlases, correlation templates, neighbour indexes and imputation kernels)
// from the 1 mm reference brain data of Debian's mricron-data package.
//
// The computations work on plain float arrays on two kinds of grid: the 1 mm
// grids of the reference images and the MNI analysis grids of 2, 4, 6 and 8 mm.
#ifndef KZM_MKSHARE_H
#define KZM_MKSHARE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Spatial model of the correlation templates and kernels: a Gaussian field of
// this FWHM in the space (x, y, z, kappa * I), I the template intensity
// normalised to white matter.
constexpr double MKS_FWHM_MM = 20.0;
constexpr double MKS_KAPPA_MM = 30.0;
constexpr int MKS_NEIGHBOURS = 13;

// A 1 mm reference image: voxel (i, j, k) lies at millimetre
// (x0 + sx * i, y0 + j, z0 + k); values outside the image read 0.
struct mks_source {
    std::vector<float> v;
    int nx = 0, ny = 0, nz = 0;
    int x0 = 0, y0 = 0, z0 = 0;
    int sx = 1;
};

// Value at an integer millimetre point (0 outside the image).
inline float mks_sample(const mks_source& src, int x, int y, int z)
{
    const int i = (x - src.x0) * src.sx;
    const int j = y - src.y0;
    const int k = z - src.z0;
    if (i < 0 || j < 0 || k < 0 || i >= src.nx || j >= src.ny || k >= src.nz) return 0.0f;
    return src.v[(size_t)i + (size_t)src.nx * ((size_t)j + (size_t)src.ny * (size_t)k)];
}

// An MNI analysis grid of s mm voxels: voxel (i, j, k) lies at millimetre
// (90 - s i, -126 + s j, -72 + s k), covering x in [-90, 90], y in [-126, 90]
// and z in [-72, 108].
struct mks_grid {
    int s = 2;
    int nx = 0, ny = 0, nz = 0;
    size_t length() const { return (size_t)nx * (size_t)ny * (size_t)nz; }
    size_t index(int i, int j, int k) const
    {
        return (size_t)i + (size_t)nx * ((size_t)j + (size_t)ny * (size_t)k);
    }
    int x_mm(int i) const { return 90 - s * i; }
    int y_mm(int j) const { return -126 + s * j; }
    int z_mm(int k) const { return -72 + s * k; }
};

mks_grid mks_make_grid(int voxel_mm);

// Runs fn(begin, end) on contiguous parts of [0, n) in parallel threads.
void mks_parallel_for(size_t n, const std::function<void(size_t, size_t)>& fn);

// ---- Reference data (reference.cpp) ----

// The four reference images, checked and placed in MNI millimetres.
struct mks_reference {
    mks_source brain;     // Colin27 brain, intensities 0 outside the brain
    mks_source aal;       // AAL labels 1-116
    mks_source brodmann;  // Brodmann areas
    mks_source tracts;    // JHU labels turned into tract codes 117-179
};

// Loads and checks the reference images of the folder (the templates folder
// of mricron-data); ends the program with a clear message when one is missing
// or differs in size or transform from what this builder knows.
void mks_load_reference(const std::string& folder, mks_reference* ref);

// Tract code (117-179, 0 for none) of a JHU white-matter label at a point whose
// x coordinate (mm) decides the side of the midline tracts.
int mks_tract_code(int jhu_label, int x_mm);

// Three-class Gaussian mixture of the brain intensities (values above 0): the
// class means (ascending: CSF, grey, white) and the grey-matter posterior of
// every integer intensity 0-255 (0 at intensity 0).
struct mks_tissue_model {
    double mean[3] = {0, 0, 0};
    double sd[3] = {0, 0, 0};
    double weight[3] = {0, 0, 0};
    float p_grey[256] = {};
};
void mks_fit_tissue_model(const mks_source& brain, mks_tissue_model* model);

// AAL labels of the deep grey nuclei (caudate, putamen, pallidum, thalamus).
bool mks_is_deep_grey(int aal_label);

// ---- Resampling onto an analysis grid (resample.cpp) ----

// Per-voxel results of averaging over each voxel's footprint (the s^3 box
// around its centre, sampled at 1 mm with half weights on the box faces).
struct mks_resampled {
    std::vector<float> intensity;  // mean template intensity (0 counted)
    std::vector<float> brain;      // mean template intensity of brain samples, 0 if none
    std::vector<float> brain_fraction;
    std::vector<float> grey;       // mean grey-matter probability (deep nuclei count 1)
    std::vector<float> atlas;      // region code R + BA / 100
    std::vector<uint8_t> aal;      // weighted mode of the AAL labels
};
void mks_resample(const mks_reference& ref, const mks_tissue_model& model, const mks_grid& grid,
                  mks_resampled* out);

// Binary grey-matter mask: grey probability at least 0.5 within AAL's brain.
std::vector<float> mks_grey_mask(const mks_resampled& res);

// ---- Correlation template and neighbour indexes (correlation.cpp) ----

// Intensity normalised to white matter (brain voxels: brain fraction at least
// 0.5), filled smoothly outside the brain from the nearest brain voxels.
std::vector<float> mks_normalised_intensity(const mks_resampled& res, const mks_grid& grid,
                                            double white_mean);

// Neighbour offsets o_k in millimetre direction, k = 0 .. 12.
extern const int MKS_OFFSETS[MKS_NEIGHBOURS][3];

// Correlation of two points of the field at squared distance l2 (mm^2) and
// normalised intensity difference di.
double mks_correlation(double l2, double di);

// Volume k at voxel v: the correlation between v and v + o_k (13 volumes).
std::vector<std::vector<float>> mks_correlation_volumes(const std::vector<float>& norm,
                                                        const mks_grid& grid);

// Per grid voxel three (neighbour index, correlation volume) pairs: the mask
// voxels i-1, j-1, k-1 with volumes 4, 10, 12, -1 after the last.
std::vector<int32_t> mks_neighbour_indexes(const std::vector<float>& mask, const mks_grid& grid);

// ---- Imputation kernels (kernels.cpp) ----

// One kernel of the family: a box per mask voxel that follows the tissue up
// to a reach in mm, or an isotropic box of a fixed half width in voxels.
struct mks_kernel_kind {
    std::string suffix;    // file name suffix, ascending in byte order
    float reach_mm;        // stored as the kernel's FWHM
    int iso_voxels;        // 0: tissue-following; else the isotropic half width
};
std::vector<mks_kernel_kind> mks_kernel_family(int voxel_mm);

// Per grid voxel six extents (x-, x+, y-, y+, z-, z+) and a weight; voxels
// outside the mask get zero extents and weight 0.
struct mks_kernel {
    float fwhm = 0;
    std::vector<uint8_t> extents;  // 6 per voxel
    std::vector<float> weights;
};
void mks_build_kernel(const mks_kernel_kind& kind, const std::vector<float>& norm,
                      const std::vector<float>& mask, const mks_grid& grid, mks_kernel* out);

// Sum of squared weights of the imputation's synthetic kernel of these extents
// and FWHM, in the float steps that the imputation takes.
float mks_synthetic_kernel_sum_squares(const uint8_t extents[6], float fwhm);

// ---- Region codes (regions.cpp) ----

// Prints the Markdown table of the region codes 1-179 of a built share folder:
// the name the reports give each code, the reference label it comes from, its
// voxels in the 2 mm atlas and inside the grey-matter mask at 2, 4, 6 and 8 mm.
void mks_print_region_table(const std::string& share);

#endif
