// Simulated study data on the 2 mm grid of the share folder, shared by the
// data generators of tools/ (mkexample, mknull): a Mersenne-Twister random
// source whose draws do not depend on the standard library, smooth Gaussian
// noise fields of a given full width at half maximum, Gaussian blobs, t maps
// written as study images, and the peaks of a thresholded t map written as a
// peak file in any of the nine software/space conventions that preprocessing
// reads.
//
// A study's t map is its effect over the standard error of Hedges' g plus its
// sampling noise, t(x) = g(x) / se + z(x), z a smooth field of unit variance;
// a peak study reports the local extrema of that map beyond its threshold.
#ifndef SIMDATA_H
#define SIMDATA_H

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Q_grid.h"
#include "Q_nifti.h"

// Uniform and normal draws from the standard 32-bit Mersenne Twister, computed
// here so that a folder is the same with every standard library.
struct sim_rng {
    std::mt19937 engine;
    explicit sim_rng(unsigned seed) : engine(seed) {}
    double uniform() { return (engine() + 0.5) / 4294967296.0; }
    double normal();
    int integer(int lo, int hi) { return lo + (int)(uniform() * (hi - lo + 1)); }
};

// The grid of the maps (that of the first map loaded), x fastest.
struct sim_grid {
    nifti_1_header hdr;
    int nx, ny, nz;
    size_t n;
    float mm(int axis, int i) const
    {
        const float* row = axis == 0 ? hdr.srow_x : axis == 1 ? hdr.srow_y : hdr.srow_z;
        return row[axis] * (float)i + row[3];
    }
    size_t index(int i, int j, int k) const { return (size_t)i + (size_t)nx * ((size_t)j + (size_t)ny * k); }
};

// A local extremum of a t map (grid indices and its t value).
struct sim_peak {
    int i, j, k;
    float t;
};

// The nine peak-file conventions with the conversion that preprocessing
// applies to bring their coordinates to the template's MNI space.
struct sim_space {
    const char* word;
    void (*to_mni)(voxel*);
};
extern const sim_space SIM_SPACES[];
extern const int SIM_N_SPACES;
// The field separators that peak files are written with, in turn.
extern const char SIM_SEPARATORS[3];

// The file named share/file; the first map loaded sets the grid, a later one
// on another grid is fatal.
std::vector<float> sim_load_map(sim_grid* grid, const char* share, const char* file);

// exp(-d^2 / 2 sigma^2) at every voxel, d the distance in mm from (x, y, z).
std::vector<float> sim_blob(const sim_grid& grid, float x, float y, float z, float sigma);

// The width in voxels (sigma) of the Gaussian kernel of a FWHM in mm on the grid.
float sim_sigma_voxels(const sim_grid& grid, float fwhm_mm);

// A Gaussian random field of unit variance: white noise convolved with a
// Gaussian kernel of sigma_voxels and scaled by the kernel's norm. The noise is
// drawn on the grid grown by margin voxels on every side, so that with a
// margin of the kernel's reach (sim_kernel_reach) the variance is 1 up to the
// grid's faces; with margin 0 it falls off within that reach of them.
std::vector<float> sim_noise_field(const sim_grid& grid, sim_rng& rng, float sigma_voxels, int margin);
int sim_kernel_reach(float sigma_voxels);

// The standard error of Hedges' g of a study (n2 = 0: one-sample).
float sim_standard_error(int n1, int n2);

// A study's t map from its noise field: g / se + noise inside the brain
// (brain > 0), 0 outside; g a map of Hedges' g, or empty for none.
void sim_study_t_map(std::vector<float>& noise, const std::vector<float>& brain, const std::vector<float>& g,
                     float se);

// Local maxima of t above thr and local minima below -thr (26 neighbours) in
// 6-connected clusters of at least min_cluster voxels, the strongest first,
// keeping at most max_peaks that lie min_distance mm or more apart; with
// each_sign at most max_peaks of each sign, min_distance apart within a sign.
std::vector<sim_peak> sim_find_peaks(const sim_grid& grid, const std::vector<float>& t, float thr,
                                     int min_cluster, int max_peaks, float min_distance, bool each_sign);

// Writes the peaks as folder/name.<space word>.txt in the convention SIM_SPACES[space]
// with the separator between fields, or, without peaks, the empty
// folder/name.no_peaks.txt.
void sim_write_peaks(const char* folder, const sim_grid& grid, const std::string& name, int space,
                     char separator, const std::vector<sim_peak>& peaks);

// Writes folder/name.nii.gz: the t map with intent t and df degrees of freedom.
void sim_save_t_map(const char* folder, const sim_grid& grid, const std::string& name, float df,
                    const std::vector<float>& t);

// Closes an output of Q_openw_or_die; a failed write is fatal and names the file.
void sim_close_or_die(FILE* f, const std::string& path);

#endif
