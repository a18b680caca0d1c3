// TFCE of one Z map on the 2 mm grid (91 x 109 x 91): smooth Gaussian noise of
// unit spread with two blobs of signal, one positive and one negative, inside
// the share folder's grey-matter mask (0 outside), H 2, E 0.5, one thread.
// The union-find form (the library's) against the breadth-first form, with
// 6 and 26 neighbours; the neighbour table is built once, as the permutation
// test does. Goal: union-find at least 5 times faster, below 100 ms per map.
#include "libkzm.h"
#include "libkzm1_tfce.h"
#include "Q_nifti.h"
#include "Q_smooth.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Fixture {
    bool ready = false;
    nifti_1_header hdr;
    int n = 0;
    std::vector<float> z;
    std::vector<int> table6, table26;
    int inside = 0;
};

const Fixture& fixture()
{
    static Fixture f;
    if (f.ready) return f;
    // The install root of a program in build/bench is the source folder.
    const std::string path = std::string(get_kzm_s_dir()) + "stage/share/mask_gray_matter_2mm.nii.gz";
    if (access(path.c_str(), R_OK) != 0) return f;
    float* mask = nullptr;
    Q_load_nifti_one_or_die(&f.hdr, &f.n, &mask, "%s", path.c_str());

    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> raw(f.n);
    for (float& v : raw) v = noise(rng);
    short imgdim[3] = {f.hdr.dim[1], f.hdr.dim[2], f.hdr.dim[3]};
    float sizes[3] = {f.hdr.srow_x[0], f.hdr.srow_y[1], f.hdr.srow_z[2]};
    f.z.resize(f.n);
    Q_smooth3d(raw.data(), f.z.data(), 5.0f, imgdim, sizes);
    double sum2 = 0;
    for (const float v : f.z) sum2 += double(v) * v;
    const float scale = static_cast<float>(1.0 / std::sqrt(sum2 / f.n));
    const int nx = imgdim[0], ny = imgdim[1];
    for (int v = 0; v < f.n; v++) {
        const int x = v % nx, y = (v / nx) % ny, k = v / (nx * ny);
        const double a = ((x - 30) * (x - 30) + (y - 60) * (y - 60) + (k - 45) * (k - 45)) / 32.0;
        const double b = ((x - 60) * (x - 60) + (y - 50) * (y - 50) + (k - 40) * (k - 40)) / 50.0;
        const float signal = static_cast<float>(4.0 * std::exp(-a) - 3.5 * std::exp(-b));
        f.z[v] = mask[v] != 0.0f ? f.z[v] * scale + signal : 0.0f;
        f.inside += mask[v] != 0.0f;
    }
    free(mask);
    f.table6.resize(static_cast<size_t>(f.n) * 6);
    f.table26.resize(static_cast<size_t>(f.n) * 26);
    kzm1_tfce_gen_neighbors(f.n, 6, &f.hdr, f.table6.data());
    kzm1_tfce_gen_neighbors(f.n, 26, &f.hdr, f.table26.data());
    f.ready = true;
    return f;
}

typedef int (*TfceForm)(const float*, int, float, float, int, float*, const int*);

void run(benchmark::State& state, TfceForm form)
{
    const Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("share data not staged; run make first");
        return;
    }
    const int k = static_cast<int>(state.range(0));
    const int* table = k == 6 ? f.table6.data() : f.table26.data();
    std::vector<float> out(f.n);
    for (auto _ : state) {
        form(f.z.data(), f.n, 2.0f, 0.5f, k, out.data(), table);
        benchmark::DoNotOptimize(out.data());
    }
    int enhanced = 0;
    for (const float v : out) enhanced += v > 0;
    state.counters["mask_voxels"] = f.inside;
    state.counters["enhanced"] = enhanced;
}

void BM_TfceUnionFind(benchmark::State& state) { run(state, kzm1_tfce); }
void BM_TfceBreadthFirst(benchmark::State& state) { run(state, kzm1_tfce_literal); }

BENCHMARK(BM_TfceUnionFind)->Arg(6)->Arg(26)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TfceBreadthFirst)->Arg(6)->Arg(26)->Unit(benchmark::kMillisecond);

}  // namespace
