// Anisotropic distances and bound maps of peak studies.
//
// Distances run along the voxel grid: a step from a voxel to one of its 26
// neighbours has a length taken from the correlation template, mixed with the
// Euclidean step length by the anisotropy. A peak's distance map is the
// single-precision shortest-path length from the peak up to a cut-off of
// 1.5 x FWHM; the spreading is a Dijkstra search, which reaches the same
// lengths as relaxing the neighbours recursively in any order, because adding
// a non-negative step to a float is monotone.
#include "libkzm1_pp_dijkstra.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "Q_grid.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_threads.h"
#include "libkzm.h"
#include "libkzm1_aux.h"
#include "libkzm1_state.h"

const int KZM1_PP_OFFSETS[KZM1_PP_STEPS][3] = {
    {-1, -1, -1}, {-1, -1, 0}, {-1, -1, 1}, {-1, 0, -1}, {-1, 0, 0}, {-1, 0, 1}, {-1, 1, -1},
    {-1, 1, 0},   {-1, 1, 1},  {0, -1, -1}, {0, -1, 0},  {0, -1, 1}, {0, 0, -1},
};

static float unreached_value()
{
    float f;
    const unsigned char bytes[4] = {0x7F, 0x7F, 0x7F, 0x7F};
    memcpy(&f, bytes, sizeof f);
    return f;
}
const float KZM1_PP_UNREACHED = unreached_value();

// Steps whose length is at or below this correlation carry no spreading.
static const double MIN_CORRELATION = 1e-99;
static const float BLOCKED_STEP = 999.0f;
// Voxels within this path distance of a peak take its effect without kernel.
static const float PEAK_CORE_MM = 1.75f;
static const float PEAK_CORE_WEIGHT = 1e9f;

void kzm1_pp_step_offsets(const float* srow_diag_pixdim, int* dx, int* dy, int* dz)
{
    int size[3];
    for (int a = 0; a < 3; a++) size[a] = (int)std::fabs(srow_diag_pixdim[a]);
    for (int k = 0; k < KZM1_PP_STEPS; k++) {
        dx[k] = KZM1_PP_OFFSETS[k][0] * size[0];
        dy[k] = KZM1_PP_OFFSETS[k][1] * size[1];
        dz[k] = KZM1_PP_OFFSETS[k][2] * size[2];
    }
}

// ---------------------------------------------------------------- distances

void kzm1_pp_deform_volumes(float** volumes, int length, float anisotropy, float fwhm,
                            const float* srow_diag_pixdim, bool ticks, int threads)
{
    const float a = anisotropy;
    const float c = (float)((double)(a * fwhm * fwhm * 0.25f) / std::log(2.0));
    float size2[3];
    for (int ax = 0; ax < 3; ax++) size2[ax] = srow_diag_pixdim[ax] * srow_diag_pixdim[ax];
    // The volumes are converted by worker threads; the ticks come in volume order.
    kzm1_run_blocks(
        KZM1_PP_STEPS, threads, 1, KZM1_PP_STEPS,
        [&](int k, int, int, int) {
            float length2 = 0;
            for (int ax = 0; ax < 3; ax++)
                if (KZM1_PP_OFFSETS[k][ax] != 0) length2 += size2[ax];
            const float base = (1 - a) * length2;
            float* v = volumes[k];
            for (int i = 0; i < length; i++) {
                const double r = v[i];
                v[i] = r > MIN_CORRELATION ? (float)std::sqrt(base - std::log(r) * c) : BLOCKED_STEP;
            }
        },
        [&](int, int, int) {
            if (ticks) kzm1_print('.');
        });
}

void kzm1_pp_deform(char* s_template, float** volumes, float anisotropy, float fwhm,
                    float* srow_diag_pixdim, int threads)
{
    const char* root = get_kzm_s_dir();
    printf("kzm_s_dir got %s\n", root);
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "%s/share/cor_%s.nii.gz", root, s_template);
    printf("Path for cor template %s\n", path);
    // Room for any volume count of a NIfTI header, so that a wrong count is
    // reported with its value.
    std::vector<float*> loaded(32768, nullptr);
    nifti_1_header hdr;
    int count = 0, length = 0;
    Q_load_nifti(&hdr, &count, &length, loaded.data(), "%s", path);
    if (count != KZM1_PP_STEPS) {
        for (int k = 0; k < count; k++) free(loaded[k]);
        Q_error("NIfTI template '%s' has %i instead of 13 volumes", s_template, count);
    }
    for (int k = 0; k < KZM1_PP_STEPS; k++) volumes[k] = loaded[k];
    kzm1_pp_deform_volumes(volumes, length, anisotropy, fwhm, srow_diag_pixdim, true, threads);
}

// ---------------------------------------------------------------- spreading

void kzm1_pp_steps_from_volumes(kzm1_pp_steps* steps, float* const* volumes, int length, int threads)
{
    steps->length = length;
    steps->d.resize((size_t)length * KZM1_PP_STEPS);
    float* d = steps->d.data();
    kzm1_run_blocks(
        length, threads, 65536, length,
        [&](int first, int last, int, int) {
            for (int i = first; i <= last; i++)
                for (int k = 0; k < KZM1_PP_STEPS; k++) d[(size_t)i * KZM1_PP_STEPS + k] = volumes[k][i];
        },
        [](int, int, int) {});
}

void kzm1_pp_spread_init(kzm1_pp_spread_work* work, int length)
{
    work->distances.assign((size_t)length, KZM1_PP_UNREACHED);
    work->reached.clear();
    work->heap.clear();
    work->position.assign((size_t)length, -1);
}

void kzm1_pp_spread_reset(kzm1_pp_spread_work* work)
{
    for (int i : work->reached) work->distances[(size_t)i] = KZM1_PP_UNREACHED;
    work->reached.clear();
}

namespace {

// Index steps of the 13 offsets and the inner-grid test. A millimetre step of
// trunc(|s|) along an axis moves one voxel, in the direction of the sign of
// the sform diagonal.
struct GridSteps {
    int nx, ny, nz;
    int di[KZM1_PP_STEPS], dj[KZM1_PP_STEPS], dk[KZM1_PP_STEPS];
    long delta[KZM1_PP_STEPS];
};

GridSteps grid_steps(const short* imgdim, const float* srow_diag_pixdim)
{
    GridSteps g;
    g.nx = imgdim[0];
    g.ny = imgdim[1];
    g.nz = imgdim[2];
    const int sign[3] = {srow_diag_pixdim[0] < 0 ? -1 : 1, srow_diag_pixdim[1] < 0 ? -1 : 1,
                         srow_diag_pixdim[2] < 0 ? -1 : 1};
    for (int k = 0; k < KZM1_PP_STEPS; k++) {
        g.di[k] = KZM1_PP_OFFSETS[k][0] * sign[0];
        g.dj[k] = KZM1_PP_OFFSETS[k][1] * sign[1];
        g.dk[k] = KZM1_PP_OFFSETS[k][2] * sign[2];
        g.delta[k] = g.di[k] + (long)g.nx * (g.dj[k] + (long)g.ny * g.dk[k]);
    }
    return g;
}

inline bool inner(int i, int n) { return i >= 2 && i <= n - 3; }

// The heap of the search: voxels ordered by their tentative distance.
struct Heap {
    std::vector<int>& node;
    int* pos;
    const float* key;

    void place(size_t at, int v)
    {
        node[at] = v;
        pos[v] = (int)at;
    }
    void up(size_t at)
    {
        const int v = node[at];
        while (at > 0) {
            const size_t parent = (at - 1) / 2;
            if (!(key[v] < key[node[parent]])) break;
            place(at, node[parent]);
            at = parent;
        }
        place(at, v);
    }
    void down(size_t at)
    {
        const int v = node[at];
        const size_t n = node.size();
        for (;;) {
            size_t child = 2 * at + 1;
            if (child >= n) break;
            if (child + 1 < n && key[node[child + 1]] < key[node[child]]) child++;
            if (!(key[node[child]] < key[v])) break;
            place(at, node[child]);
            at = child;
        }
        place(at, v);
    }
    // Queues v, or moves it up after its distance has dropped.
    void update(int v)
    {
        if (pos[v] < 0) {
            node.push_back(v);
            up(node.size() - 1);
        } else {
            up((size_t)pos[v]);
        }
    }
    int pop()
    {
        const int top = node[0];
        pos[top] = -1;
        const int last = node.back();
        node.pop_back();
        if (!node.empty()) {
            node[0] = last;
            down(0);
        }
        return top;
    }
};

}  // namespace

void kzm1_pp_spread(kzm1_pp_spread_work* work, const kzm1_pp_steps* steps, float fwhm, int index,
                    float current, const short* imgdim, const float* srow_diag_pixdim)
{
    const double cutoff = 1.5 * (double)fwhm;
    const GridSteps g = grid_steps(imgdim, srow_diag_pixdim);
    float* dist = work->distances.data();
    const float* D = steps->d.data();
    work->heap.clear();
    Heap heap = {work->heap, work->position.data(), dist};
    // A voxel takes a shorter path's length; values beyond the cut-off (and
    // NaN) spread nowhere.
    auto relax = [&](float value, int j) {
        if (!(value <= cutoff) || !(value < dist[j])) return;
        if (dist[j] == KZM1_PP_UNREACHED) work->reached.push_back(j);
        dist[j] = value;
        heap.update(j);
    };
    relax(current, index);
    while (!heap.node.empty()) {
        const int v = heap.pop();
        const float here = dist[v];
        const int i = v % g.nx, j = (v / g.nx) % g.ny, k = v / g.nx / g.ny;
        const float* forward = D + (size_t)v * KZM1_PP_STEPS;
        for (int s = 0; s < KZM1_PP_STEPS; s++) {
            if (inner(i + g.di[s], g.nx) && inner(j + g.dj[s], g.ny) && inner(k + g.dk[s], g.nz))
                relax(here + forward[s], (int)(v + g.delta[s]));
            if (inner(i - g.di[s], g.nx) && inner(j - g.dj[s], g.ny) && inner(k - g.dk[s], g.nz)) {
                const int w = (int)(v - g.delta[s]);
                relax(here + D[(size_t)w * KZM1_PP_STEPS + s], w);
            }
        }
    }
}
void kzm1_pp_map_dijkstra(float** volumes, float fwhm, float* distances, int* /*dx*/,
                          int* /*dy*/, int* /*dz*/, voxel /*v*/, int index, float current,
                          short* imgdim, float* srow_diag_pixdim, float* /*srow_col4_nifti0*/)
{
    const int length = imgdim[0] * imgdim[1] * imgdim[2];
    kzm1_pp_steps steps;
    kzm1_pp_steps_from_volumes(&steps, volumes, length);
    kzm1_pp_spread_work work;
    kzm1_pp_spread_init(&work, length);
    work.distances.assign(distances, distances + length);
    kzm1_pp_spread(&work, &steps, fwhm, index, current, imgdim, srow_diag_pixdim);
    std::copy(work.distances.begin(), work.distances.end(), distances);
}

// ---------------------------------------------------------------- bound maps

// The seeds of a peak coordinate: the even coordinates within 1 mm (those
// beyond the 16-bit range are left out rather than wrapped).
static int seed_coordinates(short x, short* out)
{
    int n = 0;
    for (int X = 2 * (int)std::floor(x / 2.0); X <= x + 1; X += 2)
        if (X <= INT16_MAX) out[n++] = (short)X;
    return n;
}

// The distance map of one peak: the reached voxels with their path lengths.
// False when no seed of the peak lies on the grid (the peak is not used).
static bool peak_distances(kzm1_pp_spread_work* work, const kzm1_pp_steps* steps, float fwhm, voxel peak,
                           short* imgdim, float* srow_diag_pixdim, float* srow_col4_nifti0,
                           std::vector<std::pair<int, float>>* out)
{
    short xs[2], ys[2], zs[2];
    bool seeded = false;
    const int nx = seed_coordinates(peak.x, xs), ny = seed_coordinates(peak.y, ys),
              nz = seed_coordinates(peak.z, zs);
    for (int a = 0; a < nx; a++)
        for (int b = 0; b < ny; b++)
            for (int c = 0; c < nz; c++) {
                const voxel seed = {xs[a], ys[b], zs[c]};
                const int index =
                    Q_index_from_voxel(seed, imgdim, srow_diag_pixdim, srow_col4_nifti0, 1);
                if (index == -1) continue;
                seeded = true;
                const float ddx = (float)(seed.x - peak.x), ddy = (float)(seed.y - peak.y),
                            ddz = (float)(seed.z - peak.z);
                const float start = std::sqrt(ddx * ddx + ddy * ddy + ddz * ddz);
                kzm1_pp_spread(work, steps, fwhm, index, start, imgdim, srow_diag_pixdim);
            }
    out->clear();
    for (int i : work->reached) out->emplace_back(i, work->distances[(size_t)i]);
    kzm1_pp_spread_reset(work);
    return seeded;
}

void kzm1_pp_steps_work_sets(const kzm1_pp_steps* steps, int count)
{
    while ((int)steps->work_sets.size() < count)
        steps->work_sets.emplace_back(new kzm1_pp_spread_work);
}

int kzm1_pp_bounds(const kzm1_pp_steps* steps, float fwhm, float d, int nPeaks, const voxel* peaks,
                   const float* values, short* imgdim, float* srow_diag_pixdim,
                   float* srow_col4_nifti0, float* lower, float* upper, int workSet)
{
    const int length = imgdim[0] * imgdim[1] * imgdim[2];
    const double cutoff = 1.5 * (double)fwhm;
    const float alpha = (float)(2.772588722239781 / fwhm / fwhm);
    std::vector<float> weight((size_t)length, 0.0f);
    std::fill(lower, lower + length, 0.0f);
    std::fill(upper, upper + length, 0.0f);

    // The peaks' distance maps are independent: worker threads spread them
    // (each with its own work set); the sums then run in peak order, so the
    // maps do not depend on the number of threads.
    std::vector<std::vector<std::pair<int, float>>> reached((size_t)std::max(nPeaks, 0));
    std::vector<char> onGrid((size_t)std::max(nPeaks, 0));
    const int threads =
        workSet >= 0 ? 1
                     : std::max(1, std::min(nPeaks, (int)std::max(1u, std::thread::hardware_concurrency())));
    // Work sets are kept with the step lengths: each is left unreached after
    // every peak, so the next study can use it as it is.
    if (workSet < 0)
        kzm1_pp_steps_work_sets(steps, threads);
    auto worker = [&](int first) {
        kzm1_pp_spread_work* work = steps->work_sets[(size_t)(workSet >= 0 ? workSet : first)].get();
        if (work->distances.empty())  // a new set, made ready by the thread that uses it
            kzm1_pp_spread_init(work, length);
        for (int p = first; p < nPeaks; p += threads)
            onGrid[(size_t)p] = peak_distances(work, steps, fwhm, peaks[p], imgdim,
                                               srow_diag_pixdim, srow_col4_nifti0, &reached[(size_t)p]);
    };
    Q_threads pool;
    Q_threads_start(&pool, threads - 1, [&](int t) { worker(t + 1); });
    worker(0);
    Q_threads_join(&pool);

    for (int p = 0; p < nPeaks; p++) {
        const float e = values[p];
        for (const std::pair<int, float>& r : reached[(size_t)p]) {
            const int i = r.first;
            const float J = r.second;
            if (!((double)J <= cutoff)) continue;
            if (J > PEAK_CORE_MM) {
                const float w = (1.0f / J) / J;
                const double g = std::exp(-(double)alpha * J * J);
                lower[i] = (float)(lower[i] + g * (float)((e + d) * w));
                upper[i] = (float)(upper[i] + g * (float)((e - d) * w));
                weight[(size_t)i] += w;
            } else {
                lower[i] += (e + d) * PEAK_CORE_WEIGHT;
                upper[i] += (e - d) * PEAK_CORE_WEIGHT;
                weight[(size_t)i] += PEAK_CORE_WEIGHT;
            }
        }
        std::vector<std::pair<int, float>>().swap(reached[(size_t)p]);
    }
    for (int i = 0; i < length; i++) {
        const float W = weight[(size_t)i];
        if (W != 0) {
            lower[i] = lower[i] / W - d;
            upper[i] = upper[i] / W + d;
        } else {
            lower[i] = -d;
            upper[i] = d;
        }
    }
    return (int)std::count(onGrid.begin(), onGrid.end(), 0);
}

// A map of the global map list by its name ("ID '%s' not found" otherwise).
static float* global_map(const char* suffix, const char* name)
{
    const int pos = Q_get_string_pos_or_die(*get_kzm_maps(), get_kzm_vs_maps(), "pp/%s%s", name,
                                            suffix);
    return get_kzm1_vpv_maps()[pos];
}

int kzm1_pp_map_bounds(float** volumes, float fwhm, char* name, int n1, int n2, float t,
                       int nPeaks, voxel* peaks, float* values, short* imgdim,
                       float* srow_diag_pixdim, float* srow_col4_nifti0)
{
    kzm1_pp_steps steps;
    kzm1_pp_steps_from_volumes(&steps, volumes, *get_kzm1_length());
    return kzm1_pp_map_bounds(&steps, fwhm, name, n1, n2, t, nPeaks, peaks, values, imgdim,
                       srow_diag_pixdim, srow_col4_nifti0);
}

int kzm1_pp_map_bounds(const kzm1_pp_steps* steps, float fwhm, char* name, int n1, int n2,
                       float t, int nPeaks, voxel* peaks, float* values, short* imgdim,
                       float* srow_diag_pixdim, float* srow_col4_nifti0, int workSet)
{
    const float d = n2 != 0 ? Q_d_from_t_two(t, n1, n2) : Q_d_from_t_one(t, n1);
    float* lower = global_map("_lower", name);
    float* upper = global_map("_upper", name);
    const int offGrid = kzm1_pp_bounds(steps, fwhm, d, nPeaks, peaks, values, imgdim,
                                       srow_diag_pixdim, srow_col4_nifti0, lower, upper, workSet);
    // t maps of both bounds inside the study mask, one after the other in one
    // buffer whose every voxel is written.
    const int length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    const float df = n2 != 0 ? (float)(n1 + n2 - 2) : (float)(n1 - 1);
    float* tmap = Q_malloc_float((size_t)length);
    const float* bounds[2] = {lower, upper};
    const char* suffixes[2] = {"lower", "upper"};
    for (int b = 0; b < 2; b++) {
        const float* bound = bounds[b];
        for (int i = 0; i < length; i++)
            tmap[i] = mask[i] == 0 ? 0.0f
                      : n2 != 0    ? Q_t_from_d_two(bound[i], n1, n2)
                                   : Q_t_from_d_one(bound[i], n1);
        Q_save_nifti(*get_kzm1_hdr(), Q_INTENT_TTEST, df, 1, length, &tmap, "pp/t_%s_%s.nii.gz",
                     name, suffixes[b]);
    }
    free(tmap);
    return offGrid;
}
