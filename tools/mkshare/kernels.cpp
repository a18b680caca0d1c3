// Imputation kernels: per mask voxel a box that follows the tissue (each half
// axis grows while the summed steps sqrt(s^2 + kappa^2 dI^2) stay within the
// kernel's reach), weighted by the sum S of the squared weights of the
// imputation's synthetic kernel of that box. S bounds from above the least
// dispersion the kernel can produce, (S - c^2) / (1 - 2c + S) with c its centre
// weight, so a wanted dispersion above S always has a real mixing weight.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Q_status.h"
#include "libkzm1_grf.h"
#include "mkshare.h"

namespace {

// Tissue-following kernels reach this many voxel sizes (plus half a voxel, so
// that the small intensity changes inside one tissue do not cut a step);
// the isotropic kernel, last, spans this many voxels on every half axis.
const int TISSUE_REACHES[] = {1, 2, 3, 5};
const int ISOTROPIC_VOXELS = 8;

uint64_t pack_extents(const uint8_t* e)
{
    uint64_t key = 0;
    for (int a = 0; a < 6; a++) key |= (uint64_t)e[a] << (8 * a);
    return key;
}

void unpack_extents(uint64_t key, uint8_t* e)
{
    for (int a = 0; a < 6; a++) e[a] = (uint8_t)(key >> (8 * a));
}

// Voxels available beyond (i, j, k) in each of the six half-axis directions.
void room(const mks_grid& g, int i, int j, int k, int* out)
{
    out[0] = i;
    out[1] = g.nx - 1 - i;
    out[2] = j;
    out[3] = g.ny - 1 - j;
    out[4] = k;
    out[5] = g.nz - 1 - k;
}

const int AXIS_STEP[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};

// Steps along one half axis while the summed tissue distance stays within reach.
int tissue_extent(const std::vector<float>& norm, const mks_grid& g, int i, int j, int k, int axis,
                  int available, double reach)
{
    const double s2 = (double)g.s * g.s;
    const double kappa2 = MKS_KAPPA_MM * MKS_KAPPA_MM;
    double walked = 0;
    int steps = 0;
    size_t cur = g.index(i, j, k);
    while (steps < available && steps < 255) {
        i += AXIS_STEP[axis][0];
        j += AXIS_STEP[axis][1];
        k += AXIS_STEP[axis][2];
        const size_t next = g.index(i, j, k);
        const double di = (double)norm[next] - (double)norm[cur];
        walked += std::sqrt(s2 + kappa2 * di * di);
        if (walked > reach) break;
        steps++;
        cur = next;
    }
    return steps;
}

}  // namespace

std::vector<mks_kernel_kind> mks_kernel_family(int voxel_mm)
{
    // Reaches are whole millimetres: voxel sizes are even.
    std::vector<mks_kernel_kind> family;
    int number = 1;
    for (int m : TISSUE_REACHES) {
        const int reach = (2 * m + 1) * voxel_mm / 2;
        family.push_back({"k" + std::to_string(number++) + "_tissue_" + std::to_string(reach) + "mm",
                          (float)reach, 0});
    }
    const int width = ISOTROPIC_VOXELS * voxel_mm;
    family.push_back({"k" + std::to_string(number) + "_isotropic_" + std::to_string(width) + "mm",
                      (float)width, ISOTROPIC_VOXELS});
    return family;
}

float mks_synthetic_kernel_sum_squares(const uint8_t extents[6], float fwhm)
{
    const size_t n = (size_t)(extents[0] + extents[1] + 1) * (extents[2] + extents[3] + 1) *
                     (extents[4] + extents[5] + 1);
    float* kernel = kzm1_grf_genSynthKernel(extents[0], extents[1], extents[2], extents[3], extents[4],
                                            extents[5], fwhm);
    float squares = 0;
    for (size_t i = 0; i < n; i++) squares += kernel[i] * kernel[i];
    free(kernel);
    return squares;
}

void mks_build_kernel(const mks_kernel_kind& kind, const std::vector<float>& norm,
                      const std::vector<float>& mask, const mks_grid& grid, mks_kernel* out)
{
    const size_t n = grid.length();
    out->fwhm = kind.reach_mm;
    out->extents.assign(n * 6, 0);
    out->weights.assign(n, 0.0f);

    // Extents of every mask voxel, in parallel over z slices.
    mks_parallel_for((size_t)grid.nz, [&](size_t k0, size_t k1) {
        for (int k = (int)k0; k < (int)k1; k++)
            for (int j = 0; j < grid.ny; j++)
                for (int i = 0; i < grid.nx; i++) {
                    const size_t v = grid.index(i, j, k);
                    if (mask[v] == 0) continue;
                    int available[6];
                    room(grid, i, j, k, available);
                    for (int a = 0; a < 6; a++) {
                        int e = kind.iso_voxels > 0
                                    ? kind.iso_voxels
                                    : tissue_extent(norm, grid, i, j, k, a, available[a],
                                                    kind.reach_mm);
                        e = std::min(std::max(e, 1), std::min(available[a], 255));
                        out->extents[v * 6 + a] = (uint8_t)e;
                    }
                }
    });

    // The weight depends on the extents only: compute it once per distinct box.
    std::vector<uint64_t> keys;
    for (size_t v = 0; v < n; v++)
        if (mask[v] != 0) keys.push_back(pack_extents(&out->extents[v * 6]));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<float> key_weight(keys.size());
    mks_parallel_for(keys.size(), [&](size_t b, size_t e) {
        for (size_t t = b; t < e; t++) {
            uint8_t ext[6];
            unpack_extents(keys[t], ext);
            key_weight[t] = mks_synthetic_kernel_sum_squares(ext, kind.reach_mm);
        }
    });
    for (size_t v = 0; v < n; v++) {
        if (mask[v] == 0) continue;
        const uint64_t key = pack_extents(&out->extents[v * 6]);
        const size_t t = (size_t)(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
        out->weights[v] = key_weight[t];
    }
}
