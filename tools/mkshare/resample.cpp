// Resampling of the 1 mm reference images onto an analysis grid: intensity
// and grey-matter probability averaged over each voxel's footprint, labels by
// a weighted mode over it.
#include <algorithm>
#include <cmath>
#include <thread>

#include "mkshare.h"

namespace {

// One 1 mm sample of a footprint: millimetre offset from the voxel centre and
// weight (half on the faces of the box, so that the weights of each axis sum
// to the voxel size).
struct footprint_sample {
    int dx, dy, dz;
    float w;
};

// Half width h = voxel_mm / 2, so each axis takes 2h + 1 samples at 1 mm. At 2 mm, h = 1 gives
// weights 0.5, 1, 0.5, which sum to 2. At 4 mm, h = 2 gives 0.5, 1, 1, 1, 0.5, which sum to 4.
std::vector<footprint_sample> make_footprint(int voxel_mm)
{
    const int h = voxel_mm / 2;
    std::vector<footprint_sample> out;
    for (int dz = -h; dz <= h; dz++)
        for (int dy = -h; dy <= h; dy++)
            for (int dx = -h; dx <= h; dx++) {
                // The sample on each face of the box is shared with the neighbouring voxel's
                // footprint, so it carries half weight on each side.
                const float wx = std::abs(dx) == h ? 0.5f : 1.0f;
                const float wy = std::abs(dy) == h ? 0.5f : 1.0f;
                const float wz = std::abs(dz) == h ? 0.5f : 1.0f;
                out.push_back({dx, dy, dz, wx * wy * wz});
            }
    return out;
}

// Weighted mode of small integer labels, reset cheaply between voxels.
// Ties go to the smaller label, so the background wins an even split.
class label_mode {
public:
    // The label is an index into a 256-entry table, so it must lie in 0-255. A label goes into
    // touched_ only on its first nonzero weight, so it is listed once per voxel.
    void add(int label, float w)
    {
        if (weight_[label] == 0) touched_.push_back(label);
        weight_[label] += w;
    }
    // Only the touched labels are scanned. Each of their weights is zeroed as it is read, and the
    // list is cleared, so the next voxel starts empty without clearing all 256 entries.
    int take()
    {
        int best = -1;
        float best_w = -1;
        for (int label : touched_) {
            const float w = weight_[label];
            if (w > best_w || (w == best_w && label < best)) {
                best = label;
                best_w = w;
            }
            weight_[label] = 0;
        }
        touched_.clear();
        // best stays -1 only when nothing was added since the last take; that case reads as
        // background 0.
        return best < 0 ? 0 : best;
    }

private:
    float weight_[256] = {};
    std::vector<int> touched_;
};

}  // namespace

// At 4 mm this gives nx = 46, ny = 55 and nz = 46. For example, x_mm(45) = 90 - 180 = -90 closes
// the range that starts at 90.
mks_grid mks_make_grid(int voxel_mm)
{
    mks_grid g;
    g.s = voxel_mm;
    g.nx = 180 / voxel_mm + 1;
    g.ny = 216 / voxel_mm + 1;
    g.nz = 180 / voxel_mm + 1;
    return g;
}

// fn is called concurrently on disjoint ranges, so it must only write state owned by its range.
// For n = 46 on 4 threads the ranges are [0,11), [11,23), [23,34) and [34,46).
void mks_parallel_for(size_t n, const std::function<void(size_t, size_t)>& fn)
{
    // hardware_concurrency may return 0, and the outer max keeps at least one thread.
    size_t threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    // Never more threads than items. With n = 0 this leaves a single inline call fn(0, 0).
    threads = std::min(threads, std::max<size_t>(1, n));
    if (threads <= 1) {
        fn(0, n);
        return;
    }
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; t++) {
        const size_t begin = n * t / threads, end = n * (t + 1) / threads;
        // fn is captured by reference; this is valid because every thread is joined before the
        // function returns.
        pool.emplace_back([&fn, begin, end] { fn(begin, end); });
    }
    for (std::thread& th : pool) th.join();
}

void mks_resample(const mks_reference& ref, const mks_tissue_model& model, const mks_grid& grid,
                  mks_resampled* out)
{
    const size_t n = grid.length();
    out->intensity.assign(n, 0.0f);
    out->brain.assign(n, 0.0f);
    out->brain_fraction.assign(n, 0.0f);
    out->grey.assign(n, 0.0f);
    out->atlas.assign(n, 0.0f);
    out->aal.assign(n, 0);
    const std::vector<footprint_sample> fp = make_footprint(grid.s);

    // Work by z slices; each thread has its own mode counters.
    mks_parallel_for((size_t)grid.nz, [&](size_t k0, size_t k1) {
        // label_mode holds mutable counters, so each thread gets its own. Sharing them between
        // slices would mix votes across threads.
        label_mode aal_mode, tract_mode, ba_mode;
        for (int k = (int)k0; k < (int)k1; k++)
            for (int j = 0; j < grid.ny; j++)
                for (int i = 0; i < grid.nx; i++) {
                    const int cx = grid.x_mm(i), cy = grid.y_mm(j), cz = grid.z_mm(k);
                    // The footprint weights multiply per axis, so sum_w always equals s^3 (8 at 2
                    // mm). The divisions below therefore never see zero.
                    double sum_w = 0, sum_i = 0, sum_grey = 0, brain_w = 0, brain_i = 0;
                    for (const footprint_sample& f : fp) {
                        const int x = cx + f.dx, y = cy + f.dy, z = cz + f.dz;
                        const float intensity = mks_sample(ref.brain, x, y, z);
                        const int aal = (int)mks_sample(ref.aal, x, y, z);
                        sum_w += f.w;
                        sum_i += f.w * intensity;
                        // Samples outside the brain (intensity 0) still count in the plain mean.
                        // The brain mean and brain_fraction count only nonzero samples.
                        if (intensity > 0) {
                            brain_w += f.w;
                            brain_i += f.w * intensity;
                        }
                        // p_grey is indexed by the integer intensity, which loading has checked to
                        // lie in 0-255.
                        sum_grey += f.w * (mks_is_deep_grey(aal) ? 1.0f
                                                                 : model.p_grey[(int)intensity]);
                        aal_mode.add(aal, f.w);
                        tract_mode.add((int)mks_sample(ref.tracts, x, y, z), f.w);
                        ba_mode.add((int)mks_sample(ref.brodmann, x, y, z), f.w);
                    }
                    const size_t v = grid.index(i, j, k);
                    out->intensity[v] = (float)(sum_i / sum_w);
                    out->brain[v] = brain_w > 0 ? (float)(brain_i / brain_w) : 0.0f;
                    out->brain_fraction[v] = (float)(brain_w / sum_w);
                    out->grey[v] = (float)(sum_grey / sum_w);
                    const int aal = aal_mode.take();
                    const int tract = tract_mode.take();
                    const int ba = ba_mode.take();
                    out->aal[v] = (uint8_t)aal;
                    // AAL wins wherever its mode is a region; the tract code fills only AAL
                    // background. The Brodmann area becomes the hundredths: AAL 5 with BA 44 gives
                    // 5.44, as float.
                    const int region = aal != 0 ? aal : tract;
                    out->atlas[v] = (float)region + (float)ba / 100.0f;
                }
    });
}

// Both conditions must hold, so grey probability outside AAL's labelled voxels never enters the
// mask.
std::vector<float> mks_grey_mask(const mks_resampled& res)
{
    std::vector<float> mask(res.grey.size(), 0.0f);
    for (size_t v = 0; v < mask.size(); v++)
        mask[v] = (res.grey[v] >= 0.5f && res.aal[v] != 0) ? 1.0f : 0.0f;
    return mask;
}
