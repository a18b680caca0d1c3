// Per-voxel random-effects meta-analysis of 50 imputations of 25 studies
// over a grey-matter mask of 2 mm voxels (the AAL atlas of the reference
// brain data, every second voxel), as the permutation workers run it: each
// thread owns a work set and a range of imputations, and fits every mask
// voxel of each with the estimate-only voxel loop. The same run measures the
// fast form against the dense reference form of the fit; the counter
// "speedup" is their ratio of time per voxel fit.
#include "Q_matrix.h"
#include "Q_nifti.h"
#include "Q_rawmap.h"
#include "libkzm1_aux.h"
#include "libkzm1_lm_execute.h"
#include "libkzm1_state.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kStudies = 25;
const int kImputs = 50;
// Imputations share a few distinct data sets, which keeps memory small.
const int kDataSets = 3;
const char* const kAtlas = "/usr/share/mricron/templates/aal.nii.gz";

// The mask, moderators and imputed maps of the benchmark, made once.
struct Data {
    int voxels = 0;
    gsl_matrix* X = nullptr;
    // maps[d][i] / vars[d][i]: compact maps of study i in data set d.
    std::vector<std::vector<std::vector<float>>> maps, vars;
};

// Writes kzm_mask.nii.gz in a fresh folder from the atlas at 2 mm (a voxel
// is grey matter when its atlas label is not 0) and loads it as the study
// mask; without the atlas, a 91 x 109 x 91 grid with an ellipsoid of about
// the same size.
int load_grey_matter_mask()
{
    char tmpl[] = "/tmp/lm_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0)
        return 0;
    nifti_1_header hdr;
    int length = 0;
    float* atlas = nullptr;
    const bool haveAtlas = access(kAtlas, R_OK) == 0;
    if (haveAtlas)
        Q_load_nifti_one_or_die(&hdr, &length, &atlas, "%s", kAtlas);
    const int nx = haveAtlas ? (hdr.dim[1] + 1) / 2 : 91;
    const int ny = haveAtlas ? (hdr.dim[2] + 1) / 2 : 109;
    const int nz = haveAtlas ? (hdr.dim[3] + 1) / 2 : 91;
    std::vector<float> mask((size_t)nx * ny * nz, 0.0f);
    for (int z = 0; z < nz; z++)
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++) {
                float inside;
                if (haveAtlas) {
                    inside = atlas[(size_t)2 * x + (size_t)hdr.dim[1] * (2 * y + (size_t)hdr.dim[2] * 2 * z)];
                } else {
                    const double dx = (x - 45) / 33.0, dy = (y - 54) / 42.0, dz = (z - 45) / 30.0;
                    inside = dx * dx + dy * dy + dz * dz < 1 ? 1.0f : 0.0f;
                }
                mask[(size_t)x + (size_t)nx * (y + (size_t)ny * z)] = inside != 0 ? 1.0f : 0.0f;
            }
    nifti_1_header out = {};
    if (haveAtlas)
        out = hdr;
    out.sizeof_hdr = 348;
    out.dim[0] = 3;
    out.dim[1] = (short)nx;
    out.dim[2] = (short)ny;
    out.dim[3] = (short)nz;
    out.dim[4] = 1;
    out.datatype = 16;
    out.bitpix = 32;
    out.pixdim[1] = out.pixdim[2] = out.pixdim[3] = 2;
    out.sform_code = 4;
    out.srow_x[0] = -2;
    out.srow_y[1] = 2;
    out.srow_z[2] = 2;
    out.srow_x[3] = 90;
    out.srow_y[3] = -126;
    out.srow_z[3] = -72;
    float* volumes[1] = {mask.data()};
    Q_save_nifti(out, 0, 0, 1, (int)mask.size(), volumes, "kzm_mask.nii.gz");
    free(atlas);
    return kzm1_load_studymask();
}

const Data& data()
{
    static Data d;
    if (d.voxels > 0)
        return d;
    d.voxels = load_grey_matter_mask();
    std::mt19937 gen(3);
    std::normal_distribution<float> normal(0, 1);
    d.X = Q_calloc_matrix(kStudies, 2);
    std::vector<float> age(kStudies);
    double mean = 0;
    for (int i = 0; i < kStudies; i++) {
        age[i] = 20 + 40 * (float)i / kStudies;
        mean += age[i] / kStudies;
    }
    for (int i = 0; i < kStudies; i++) {
        Q_matrix_set(d.X, i, 0, 1);
        Q_matrix_set(d.X, i, 1, (float)(age[i] - mean));
    }
    d.maps.assign(kDataSets, std::vector<std::vector<float>>(kStudies, std::vector<float>(d.voxels)));
    d.vars = d.maps;
    // Hedges g of groups of about 20 subjects: g around a study effect with
    // between-study spread, variance k1 + k2 g^2.
    for (int s = 0; s < kDataSets; s++)
        for (int i = 0; i < kStudies; i++) {
            const float study = 0.3f * normal(gen);
            for (int v = 0; v < d.voxels; v++) {
                const float g = 0.2f + study + 0.3f * normal(gen);
                d.maps[s][i][v] = g;
                d.vars[s][i][v] = 0.1f + g * g / 80;
            }
        }
    return d;
}

temporal_lm_matrices* work_set(int reference)
{
    temporal_lm_matrices* T = kzm1_lm_init_temporal_matrices(kStudies, nullptr, "age", "", "", "");
    Q_matrix_set(T->contrastRow, 0, 0, 1);
    Q_matrix_set(T->contrastCol, 0, 0, 1);
    T->referenceForm = reference;
    return T;
}

// Fits imputations [begin, end) over the whole mask with one work set.
void fit_imputations(const Data& d, int begin, int end, int reference, HeterogeneityParams* het,
                     std::vector<float>* estimate, std::vector<float>* variance)
{
    temporal_lm_matrices* T = work_set(reference);
    std::vector<float*> y(kStudies), v(kStudies);
    for (int imp = begin; imp < end; imp++) {
        const int s = imp % kDataSets;
        for (int i = 0; i < kStudies; i++) {
            y[i] = const_cast<float*>(d.maps[s][i].data());
            v[i] = const_cast<float*>(d.vars[s][i].data());
        }
        kzm1_lm_execute_meta(nullptr, d.X, kStudies, nullptr, "age", "", "", "", estimate->data(),
                             variance->data(), 0, T, y.data(), v.data(), nullptr, het, d.voxels);
    }
    kzm1_lm_free_temporal_matrices(T);
    free(T);
}

// The meta-analysis of all imputations with the given number of threads.
void run_meta(const Data& d, int threads, int reference, HeterogeneityParams* het)
{
    std::vector<kzm1_range> ranges = kzm1_thread_ranges(kImputs, threads);
    std::vector<std::vector<float>> est(ranges.size(), std::vector<float>(d.voxels));
    std::vector<std::vector<float>> var = est;
    std::vector<std::thread> workers;
    for (size_t t = 0; t < ranges.size(); t++)
        workers.emplace_back(fit_imputations, std::cref(d), ranges[t].begin, ranges[t].end,
                             reference, het, &est[t], &var[t]);
    for (std::thread& w : workers)
        w.join();
    benchmark::DoNotOptimize(est.data());
}

HeterogeneityParams kDefaultsReml = {1, 30, 0.01f, 2.0f};

HeterogeneityParams* settings(int64_t reml) { return reml ? &kDefaultsReml : nullptr; }

// Args: threads, REML (0 DerSimonian-Laird, the model default; 1 REML at the
// model's default settings).
void BM_MetaFast(benchmark::State& state)
{
    const Data& d = data();
    for (auto _ : state)
        run_meta(d, (int)state.range(0), 0, settings(state.range(1)));
    state.counters["voxels"] = d.voxels;
    state.SetItemsProcessed(state.iterations() * (int64_t)kImputs * d.voxels);
}
BENCHMARK(BM_MetaFast)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The dense reference form over the same mask, 8 threads (one iteration is
// long): the figure the fast form is compared with.
void BM_MetaDense(benchmark::State& state)
{
    const Data& d = data();
    for (auto _ : state)
        run_meta(d, (int)state.range(0), 1, settings(state.range(1)));
    state.counters["voxels"] = d.voxels;
    state.SetItemsProcessed(state.iterations() * (int64_t)kImputs * d.voxels);
}
BENCHMARK(BM_MetaDense)
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Ratio of the two forms on one imputation over the whole mask, one thread,
// timed back to back in the same iteration.
void BM_FastOverDense(benchmark::State& state)
{
    const Data& d = data();
    HeterogeneityParams* het = settings(state.range(0));
    std::vector<float> est(d.voxels), var(d.voxels);
    double fast = 0, dense = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        fit_imputations(d, 0, 1, 0, het, &est, &var);
        auto t1 = std::chrono::steady_clock::now();
        fit_imputations(d, 0, 1, 1, het, &est, &var);
        auto t2 = std::chrono::steady_clock::now();
        fast += std::chrono::duration<double>(t1 - t0).count();
        dense += std::chrono::duration<double>(t2 - t1).count();
    }
    const double fits = (double)state.iterations() * d.voxels;
    state.counters["fast_us_per_fit"] = 1e6 * fast / fits;
    state.counters["dense_us_per_fit"] = 1e6 * dense / fits;
    state.counters["speedup"] = dense / fast;
}
BENCHMARK(BM_FastOverDense)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
