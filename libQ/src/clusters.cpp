// Connected components (26-connected clusters of positive voxels) and local peaks.
#include "Q_clusters.h"

#include "Q_strings.h"

#include <cstdlib>

namespace {

// A neighbour: its step along each axis.
struct Step {
    int dx, dy, dz;
};

// The 13 neighbours that precede a voxel in index order, in labelling order;
// the other 13 are their opposites.
const Step PRECEDING[13] = {
    {-1, 0, 0},  {+1, -1, 0},  {0, -1, 0},  {-1, -1, 0}, {+1, +1, -1}, {0, +1, -1}, {-1, +1, -1},
    {+1, 0, -1}, {0, 0, -1},   {-1, 0, -1}, {+1, -1, -1}, {0, -1, -1}, {-1, -1, -1},
};

// The grid with its 26 neighbour offsets: entries 0-12 precede a voxel
// (table order of PRECEDING), entries 13-25 are their opposites.
struct Grid {
    int nx, ny, length;
    int offset[26];
    Step step[26];
};

bool make_grid(Grid* g, int length, const short* imgdim)
{
    g->nx = imgdim[0];
    g->ny = imgdim[1];
    g->length = length;
    if (length <= 0 || g->nx <= 0 || g->ny <= 0)
        return false;
    const int s = g->nx * g->ny;
    for (int k = 0; k < 13; ++k) {
        const Step d = PRECEDING[k];
        g->step[k] = d;
        g->step[k + 13] = {-d.dx, -d.dy, -d.dz};
        g->offset[k] = d.dx + g->nx * d.dy + s * d.dz;
        g->offset[k + 13] = -g->offset[k];
    }
    return true;
}

// True when neighbour k of voxel i at (x, y) lies inside the grid and the map.
inline bool neighbour_inside(const Grid& g, int i, int x, int y, int k)
{
    const int nxx = x + g.step[k].dx;
    const int nyy = y + g.step[k].dy;
    const int n = i + g.offset[k];
    return nxx >= 0 && nxx < g.nx && nyy >= 0 && nyy < g.ny && n >= 0 && n < g.length;
}

// A voxel is a local peak when no neighbour in the grid has a greater value;
// ties and NaN neighbours do not disqualify it.
bool is_local_peak(const Grid& g, const float* v_raw, int i)
{
    const int x = i % g.nx;
    const int y = (i / g.nx) % g.ny;
    const float w = v_raw[i];
    const int reach = g.offset[12] < 0 ? -g.offset[12] : g.offset[12];  // |-nx-s-1|
    const bool interior = x > 0 && x < g.nx - 1 && y > 0 && y < g.ny - 1 && i - reach >= 0 &&
                          i + reach < g.length;
    for (int k = 0; k < 26; ++k) {
        if (!interior && !neighbour_inside(g, i, x, y, k))
            continue;
        if (v_raw[i + g.offset[k]] > w)
            return false;
    }
    return true;
}

// Union-find over provisional cluster numbers (1-based). The root of a set is
// the number its voxels carry at that point of the raster pass.
inline int find_root(int* parent, int c)
{
    while (parent[c] != c) {
        parent[c] = parent[parent[c]];
        c = parent[c];
    }
    return c;
}

void sort_peaks(int peaks, int* v_indexs, float* v_values)
{
    if (peaks > 1)
        innerQ_sort_float_desc_and_order_one_int(v_values, v_values + peaks - 1, v_indexs,
                                                 v_indexs + peaks - 1);
}

}  // namespace

void Q_set_img_neighbours(int* nifti_neighbours, short* imgdim)
{
    const int nx = imgdim[0];
    const int s = nx * imgdim[1];
    for (int k = 0; k < 13; ++k)
        nifti_neighbours[k] = PRECEDING[k].dx + nx * PRECEDING[k].dy + s * PRECEDING[k].dz;
}

int Q_connected_components_labeling(int length, int /*mask_length*/, float* v_raw,
                                    float* v_blobs_img, int* v_sizes, float* v_masses_float,
                                    short* imgdim)
{
    Grid g;
    if (!make_grid(&g, length, imgdim))
        return 0;

    int positives = 0;
    for (int i = 0; i < length; ++i)
        positives += v_raw[i] > 0;
    if (positives == 0)
        return 0;

    // One raster pass. A voxel joins the cluster of its first labelled
    // preceding neighbour (in table order); the clusters of its other labelled
    // neighbours are merged into that one, their sizes and masses added to it
    // and set to 0, exactly as if their voxels had been renumbered.
    int* labels = Q_calloc_int((size_t)length);
    int* parent = Q_malloc_int((size_t)positives + 1);
    int blobs = 0;
    const int nx = g.nx, ny = g.ny;
    int i = 0;
    for (int z = 0; i < length; ++z) {
        for (int y = 0; y < ny && i < length; ++y) {
            for (int x = 0; x < nx && i < length; ++x, ++i) {
                const float w = v_raw[i];
                if (!(w > 0))
                    continue;
                const bool interior = x > 0 && x < nx - 1 && y > 0 && y < ny - 1 && z > 0;
                int blob = 0;
                for (int k = 0; k < 13; ++k) {
                    if (!interior && !neighbour_inside(g, i, x, y, k))
                        continue;
                    const int label = labels[i + g.offset[k]];
                    if (label == 0)
                        continue;
                    const int c = find_root(parent, label);
                    if (blob == 0) {
                        blob = c;
                    } else if (c != blob) {
                        parent[c] = blob;
                        v_sizes[blob - 1] += v_sizes[c - 1];
                        v_masses_float[blob - 1] += v_masses_float[c - 1];
                        v_sizes[c - 1] = 0;
                        v_masses_float[c - 1] = 0;
                    }
                }
                if (blob == 0) {
                    blob = ++blobs;
                    parent[blob] = blob;
                    v_sizes[blob - 1] = 1;
                    v_masses_float[blob - 1] = w;
                } else {
                    v_sizes[blob - 1] += 1;
                    v_masses_float[blob - 1] += w;
                }
                labels[i] = blob;
            }
        }
    }

    // Number by mass, largest first. Emptied clusters (mass 0) take part in
    // the sort, so equal masses end in the order this quicksort leaves them.
    int* order = Q_malloc_int((size_t)blobs);
    for (int c = 0; c < blobs; ++c)
        order[c] = c;
    if (blobs > 1)
        innerQ_sort_float_desc_and_order_two_int(v_masses_float, v_masses_float + blobs - 1,
                                                 v_sizes, v_sizes + blobs - 1, order,
                                                 order + blobs - 1);
    int* position = Q_malloc_int((size_t)blobs);
    for (int c = 0; c < blobs; ++c)
        position[order[c]] = c;
    // Final number of every provisional number, through its root.
    int* number = order;
    for (int c = 1; c <= blobs; ++c)
        number[c - 1] = position[find_root(parent, c) - 1] + 1;
    for (int j = 0; j < length; ++j)
        if (labels[j] != 0)
            v_blobs_img[j] = (float)number[labels[j] - 1];

    free(labels);
    free(parent);
    free(order);
    free(position);
    int clusters = blobs;
    while (clusters > 0 && v_sizes[clusters - 1] == 0)
        --clusters;
    return clusters;
}

int Q_threshold_find_local_peaks(int* v_local_peaks_indexs, float* v_local_peaks_values, int length,
                                 float* v_blobs_img, float* v_raw, int blob, short* imgdim)
{
    Grid g;
    if (!make_grid(&g, length, imgdim))
        return 0;
    const float number = (float)blob;
    int peaks = 0;
    for (int i = 0; i < length; ++i) {
        if (v_blobs_img[i] != number || !is_local_peak(g, v_raw, i))
            continue;
        v_local_peaks_indexs[peaks] = i;
        v_local_peaks_values[peaks] = v_raw[i];
        ++peaks;
    }
    sort_peaks(peaks, v_local_peaks_indexs, v_local_peaks_values);
    return peaks;
}

void Q_cluster_voxel_lists(int length, const float* v_blobs_img, int clusters, int* v_first,
                           int* v_indexs)
{
    // Counting sort by cluster number: counts, then starts, then one fill pass.
    for (int c = 0; c <= clusters; ++c)
        v_first[c] = 0;
    for (int i = 0; i < length; ++i) {
        const float v = v_blobs_img[i];
        if (v >= 1 && v <= (float)clusters && v == (float)(int)v)
            ++v_first[(int)v];
    }
    for (int c = 1; c <= clusters; ++c)
        v_first[c] += v_first[c - 1];
    // v_first[c] is now the end of cluster c; fill each cluster from its start.
    int* next = Q_malloc_int((size_t)clusters + 1);
    for (int c = 1; c <= clusters; ++c)
        next[c] = v_first[c - 1];
    for (int i = 0; i < length; ++i) {
        const float v = v_blobs_img[i];
        if (v >= 1 && v <= (float)clusters && v == (float)(int)v)
            v_indexs[next[(int)v]++] = i;
    }
    free(next);
}

int Q_find_local_peaks_of_voxels(int* v_local_peaks_indexs, float* v_local_peaks_values,
                                 int voxels, const int* v_indexs, int length, const float* v_raw,
                                 const short* imgdim)
{
    Grid g;
    if (!make_grid(&g, length, imgdim))
        return 0;
    int peaks = 0;
    for (int v = 0; v < voxels; ++v) {
        const int i = v_indexs[v];
        if (!is_local_peak(g, v_raw, i))
            continue;
        v_local_peaks_indexs[peaks] = i;
        v_local_peaks_values[peaks] = v_raw[i];
        ++peaks;
    }
    sort_peaks(peaks, v_local_peaks_indexs, v_local_peaks_values);
    return peaks;
}
