// Correlation templates and neighbour indexes. The correlation between two
// points is that of a Gaussian random field of FWHM MKS_FWHM_MM in the space
// (x, y, z, kappa * I), I the template intensity normalised to white matter:
// in uniform tissue it is the ordinary isotropic field, and a step across a
// tissue boundary counts as a longer step.
#include <cmath>

#include "Q_status.h"
#include "mkshare.h"

const int MKS_OFFSETS[MKS_NEIGHBOURS][3] = {
    {-1, -1, -1}, {-1, -1, 0}, {-1, -1, 1}, {-1, 0, -1}, {-1, 0, 0}, {-1, 0, 1}, {-1, 1, -1},
    {-1, 1, 0},   {-1, 1, 1},  {0, -1, -1}, {0, -1, 0},  {0, -1, 1}, {0, 0, -1},
};

double mks_correlation(double l2, double di)
{
    const double alpha = 4.0 * std::log(2.0) / (MKS_FWHM_MM * MKS_FWHM_MM);
    return std::exp(-alpha * (l2 + MKS_KAPPA_MM * MKS_KAPPA_MM * di * di));
}

std::vector<float> mks_normalised_intensity(const mks_resampled& res, const mks_grid& grid,
                                            double white_mean)
{
    const size_t n = grid.length();
    std::vector<float> norm(n, 0.0f);
    std::vector<char> filled(n, 0);
    size_t brain_voxels = 0;
    for (size_t v = 0; v < n; v++) {
        if (res.brain_fraction[v] >= 0.5f) {
            norm[v] = (float)(res.brain[v] / white_mean);
            filled[v] = 1;
            brain_voxels++;
        }
    }
    if (brain_voxels == 0) Q_error("The template holds no brain voxel on the %i mm grid", grid.s);

    // Fill outward layer by layer: each voxel next to the filled region takes
    // the mean of its filled 26-neighbours, so the brain's values extend
    // smoothly and no artificial edge appears at the brain's surface.
    auto for_neighbours = [&grid](size_t v, auto&& fn) {
        const int i = (int)(v % grid.nx), j = (int)((v / grid.nx) % grid.ny),
                  k = (int)(v / grid.nx / grid.ny);
        for (int dk = -1; dk <= 1; dk++)
            for (int dj = -1; dj <= 1; dj++)
                for (int di = -1; di <= 1; di++) {
                    const int a = i + di, b = j + dj, c = k + dk;
                    if ((di | dj | dk) == 0 || a < 0 || b < 0 || c < 0 || a >= grid.nx ||
                        b >= grid.ny || c >= grid.nz)
                        continue;
                    fn(grid.index(a, b, c));
                }
    };
    std::vector<char> queued(filled);
    std::vector<size_t> layer, next;
    std::vector<float> values;
    for (size_t v = 0; v < n; v++) {
        if (!filled[v]) continue;
        for_neighbours(v, [&](size_t w) {
            if (!queued[w]) {
                queued[w] = 1;
                layer.push_back(w);
            }
        });
    }
    while (!layer.empty()) {
        values.assign(layer.size(), 0.0f);
        for (size_t t = 0; t < layer.size(); t++) {
            double sum = 0;
            int count = 0;
            for_neighbours(layer[t], [&](size_t w) {
                if (filled[w]) {
                    sum += norm[w];
                    count++;
                }
            });
            values[t] = (float)(sum / count);
        }
        next.clear();
        for (size_t t = 0; t < layer.size(); t++) {
            norm[layer[t]] = values[t];
            filled[layer[t]] = 1;
        }
        for (size_t v : layer)
            for_neighbours(v, [&](size_t w) {
                if (!queued[w]) {
                    queued[w] = 1;
                    next.push_back(w);
                }
            });
        layer.swap(next);
    }
    return norm;
}

std::vector<std::vector<float>> mks_correlation_volumes(const std::vector<float>& norm,
                                                        const mks_grid& grid)
{
    std::vector<std::vector<float>> cor(MKS_NEIGHBOURS, std::vector<float>(grid.length()));
    const double s2 = (double)grid.s * grid.s;
    mks_parallel_for((size_t)grid.nz, [&](size_t k0, size_t k1) {
        for (int o = 0; o < MKS_NEIGHBOURS; o++) {
            const int dx = MKS_OFFSETS[o][0], dy = MKS_OFFSETS[o][1], dz = MKS_OFFSETS[o][2];
            const double l2 = s2 * (double)(dx * dx + dy * dy + dz * dz);
            float* out = cor[o].data();
            for (int k = (int)k0; k < (int)k1; k++)
                for (int j = 0; j < grid.ny; j++)
                    for (int i = 0; i < grid.nx; i++) {
                        // +1 mm in x is the voxel before (x decreases with i).
                        const int a = i - dx, b = j + dy, c = k + dz;
                        const size_t v = grid.index(i, j, k);
                        double di = 0;
                        if (a >= 0 && b >= 0 && c >= 0 && a < grid.nx && b < grid.ny && c < grid.nz)
                            di = (double)norm[v] - (double)norm[grid.index(a, b, c)];
                        out[v] = (float)mks_correlation(l2, di);
                    }
        }
    });
    return cor;
}

std::vector<int32_t> mks_neighbour_indexes(const std::vector<float>& mask, const mks_grid& grid)
{
    // The earlier face neighbours along x, y and z with the correlation
    // volume of the axis (its offset of -1 mm in x, y or z).
    struct earlier { int di, dj, dk, volume; };
    const earlier EARLIER[3] = {{-1, 0, 0, 4}, {0, -1, 0, 10}, {0, 0, -1, 12}};
    std::vector<int32_t> table(grid.length() * 6, -1);
    for (int k = 0; k < grid.nz; k++)
        for (int j = 0; j < grid.ny; j++)
            for (int i = 0; i < grid.nx; i++) {
                const size_t v = grid.index(i, j, k);
                if (mask[v] == 0) continue;
                int pairs = 0;
                for (const earlier& e : EARLIER) {
                    const int a = i + e.di, b = j + e.dj, c = k + e.dk;
                    if (a < 0 || b < 0 || c < 0) continue;
                    const size_t w = grid.index(a, b, c);
                    if (mask[w] == 0) continue;
                    table[v * 6 + 2 * pairs] = (int32_t)w;
                    table[v * 6 + 2 * pairs + 1] = e.volume;
                    pairs++;
                }
            }
    return table;
}
