// Per-voxel random-effects meta-analysis of 50 imputations of 25 studies
// over a grey-matter mask of 2 mm voxels (the AAL atlas of the reference
// brain data, every second voxel), as the permutation workers run it: each
// thread owns a work set and a range of imputations, and fits every mask
// voxel of each with the estimate-only voxel loop. The same run measures the
// fast form against the dense reference form of the fit; the counter
// "speedup" is their ratio of time per voxel fit. For REML that reference
// form calls the matrix module's REML, whose steps need no k x k matrix, so
// the same run also measures the fast form against the literal dense fit
// below, which forms every k x k product (W, the REML projection P and P P at
// each iteration) with the matrix module's general products;
// "speedup_literal" is that ratio.
#include "bench_folder.h"
#include "Q_matrix.h"
#include "Q_nifti.h"
#include "Q_rawmap.h"
#include "Q_stats.h"
#include "Q_strings.h"
#include "libkzm1_aux.h"
#include "libkzm1_lm_execute.h"
#include "libkzm1_lm_fit.h"
#include "libkzm1_state.h"

#include <benchmark/benchmark.h>
#include <gsl/gsl_matrix.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    gsl_matrix* X = nullptr;   // intercept and centred age
    gsl_matrix* X1 = nullptr;  // intercept only
    // maps[d][i] / vars[d][i]: compact maps of study i in data set d.
    std::vector<std::vector<std::vector<float>>> maps, vars;
};

// Writes kzm_mask.nii.gz in a fresh folder from the atlas at 2 mm (a voxel
// is grey matter when its atlas label is not 0) and loads it as the study
// mask; without the atlas, a 91 x 109 x 91 grid with an ellipsoid of about
// the same size.
int load_grey_matter_mask()
{
    const std::string folder = bench_temp_folder("lm_bench_");
    if (folder.empty() || chdir(folder.c_str()) != 0)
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
    d.X1 = Q_calloc_matrix(kStudies, 1);
    std::vector<float> age(kStudies);
    double mean = 0;
    for (int i = 0; i < kStudies; i++) {
        age[i] = 20 + 40 * (float)i / kStudies;
        mean += age[i] / kStudies;
    }
    for (int i = 0; i < kStudies; i++) {
        Q_matrix_set(d.X, i, 0, 1);
        Q_matrix_set(d.X1, i, 0, 1);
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

gsl_matrix* design(const Data& d, int p) { return p == 1 ? d.X1 : d.X; }

// A work set for p = 1 (intercept) or 2 (intercept and age), contrast 1 on
// the intercept.
temporal_lm_matrices* work_set(int reference, int p = 2)
{
    temporal_lm_matrices* T =
        kzm1_lm_init_temporal_matrices(kStudies, nullptr, p == 2 ? "age" : "", "", "", "");
    Q_matrix_set(T->contrastRow, 0, 0, 1);
    Q_matrix_set(T->contrastCol, 0, 0, 1);
    T->referenceForm = reference;
    return T;
}

// Fits imputations [begin, end) over the whole mask with one work set.
void fit_imputations(const Data& d, int p, int begin, int end, int reference,
                     HeterogeneityParams* het, std::vector<float>* estimate,
                     std::vector<float>* variance)
{
    temporal_lm_matrices* T = work_set(reference, p);
    std::vector<float*> y(kStudies), v(kStudies);
    for (int imp = begin; imp < end; imp++) {
        const int s = imp % kDataSets;
        for (int i = 0; i < kStudies; i++) {
            y[i] = const_cast<float*>(d.maps[s][i].data());
            v[i] = const_cast<float*>(d.vars[s][i].data());
        }
        kzm1_lm_execute_meta(nullptr, design(d, p), kStudies, nullptr, p == 2 ? "age" : "", "",
                             "", "", estimate->data(), variance->data(), 0, T, y.data(),
                             v.data(), nullptr, het, d.voxels);
    }
    kzm1_lm_free_temporal_matrices(T);
    free(T);
}

// ---------------------------------------------------------------------------
// The literal dense fit: every step a product of whole matrices through the
// matrix module's general product (GSL dgemm), with the k x k diagonal weight
// matrix W used as a full matrix; REML forms the k x k projection
// P = W - WX(X'WX)^-1X'W and P P at every iteration and takes the traces as
// float sums. Only the benchmark uses it, as the slow end of the comparison.


// B = (X'WX)^-1 and A = B X'W with X'W a full product.
void literal_b_a(gsl_matrix* X, gsl_matrix* W, temporal_lm_matrices* T)
{
    Q_matrix_t(X, T->designT);
    Q_matrix_m2(T->designT, W, T->designTW);
    Q_matrix_m2(T->designTW, X, T->designTWX);
    Q_matrix_inv(T->designTWX, T->lu, T->permutation, T->covariance);
    Q_matrix_m2(T->covariance, T->designTW, T->projection);
}

void literal_weights(gsl_matrix* W, const float* v, int k, float tau2)
{
    for (int i = 0; i < k; i++)
        Q_matrix_set(W, i, i, 1.0f / (tau2 + v[i]));
}

// Q = y'Wy - b'X'WXb of the weighted fit with the weights in T->weights;
// leaves the fit in T->covariance, T->projection, T->beta.
float literal_q(gsl_matrix* X, temporal_lm_matrices* T)
{
    literal_b_a(X, T->weights, T);
    Q_matrix_m2(T->projection, T->effectCol, T->beta);
    Q_matrix_t(T->beta, T->betaRow);
    Q_matrix_m3(T->effectRow, T->weights, T->effectCol, T->rowWork, T->weightedQuad);
    Q_matrix_m5(T->betaRow, T->designT, T->weights, X, T->beta, T->rowWork, T->quadWork,
                T->rowWorkP, T->fittedQuad);
    return MATRIX(T->weightedQuad, 0, 0) - MATRIX(T->fittedQuad, 0, 0);
}

// REML by Fisher scoring: step (y'PPy - tr(P)) / tr(PP).
float literal_reml(gsl_matrix* X, int k, const float* y, const float* v,
                   temporal_lm_matrices* T, const HeterogeneityParams* het, float* Q)
{
    float tau2 = Q_var(k, const_cast<float*>(y)) - Q_mean(k, const_cast<float*>(v));
    if (tau2 < 0)
        tau2 = 0;
    for (int iter = 0; het->tolerance < 1 && iter < het->maxIterations; iter++) {
        literal_weights(T->weights, v, k, tau2);
        literal_b_a(X, T->weights, T);
        Q_matrix_m2(T->weights, X, T->remlWorkKP);
        Q_matrix_m2(T->remlWorkKP, T->projection, T->remlWork);
        Q_matrix_diff(T->weights, T->remlWork, T->remlP);
        Q_matrix_m2(T->remlP, T->remlP, T->remlPP);
        Q_matrix_m3(T->effectRow, T->remlPP, T->effectCol, T->remlRow1, T->remlQuad);
        float step = (MATRIX(T->remlQuad, 0, 0) - Q_matrix_tr(T->remlP)) / Q_matrix_tr(T->remlPP);
        if (!std::isfinite(step)) {
            tau2 = NAN;
            break;
        }
        step = Q_reml_bounded_step(tau2, step, het->learningScale);
        tau2 = tau2 + step;
        if (std::fabs(step) <= het->tolerance)
            break;
    }
    literal_weights(T->weights, v, k, 0.0f);
    *Q = literal_q(X, T);
    return std::isnan(*Q) ? NAN : tau2;
}

// One voxel: tau2 by REML (het given) or DerSimonian-Laird, then the
// random-effects fit and the contrast.
void literal_fit(gsl_matrix* X, int k, const float* yv, const float* vv, temporal_lm_matrices* T,
                 const HeterogeneityParams* het, kzm1_lm_voxel_fit* out)
{
    const int p = T->p;
    for (int i = 0; i < k; i++) {
        Q_matrix_set(T->effectCol, i, 0, yv[i]);
        Q_matrix_set(T->effectRow, 0, i, yv[i]);
    }
    float tau2 = 0;
    if (het != nullptr && het->accurate) {
        // The estimate works on copies of the voxel's values.
        float* y = Q_malloc_float((size_t)k);
        float* v = Q_malloc_float((size_t)k);
        memcpy(y, yv, sizeof(float) * k);
        memcpy(v, vv, sizeof(float) * k);
        tau2 = literal_reml(X, k, y, v, T, het, &out->Q);
        free(y);
        free(v);
    } else {
        literal_weights(T->weights, vv, k, 0.0f);
        out->Q = literal_q(X, T);
        Q_matrix_m2(T->designT, T->weights, T->traceWork1);
        Q_matrix_m2(T->weights, X, T->traceWork2);
        Q_matrix_m2(T->traceWork1, T->traceWork2, T->traceWork3);
        Q_matrix_m2(T->traceWork3, T->covariance, T->traceProduct);
        const float df = (float)(k - p);
        if (out->Q > df)
            tau2 = (out->Q - df) / (Q_sum_matrix(T->weights) - Q_matrix_tr(T->traceProduct));
    }
    literal_weights(T->weights, vv, k, tau2);
    literal_b_a(X, T->weights, T);
    Q_matrix_m2(T->projection, T->effectCol, T->beta);
    Q_matrix_m2(T->contrastRow, T->beta, T->contrastValue);
    out->estimate = MATRIX(T->contrastValue, 0, 0);
    Q_matrix_m2(T->contrastRow, T->covariance, T->rowWorkP);
    Q_matrix_m2(T->rowWorkP, T->contrastCol, T->contrastValue);
    out->variance = MATRIX(T->contrastValue, 0, 0);
    out->tau2 = tau2;
    for (int a = 0; a < p; a++)
        out->beta[a] = MATRIX(T->beta, a, 0);
}

// The literal fit of imputation 0 over the whole mask (compact voxels).
void literal_imputation(const Data& d, int p, HeterogeneityParams* het,
                        std::vector<float>* estimate, std::vector<float>* variance)
{
    temporal_lm_matrices* T = work_set(0, p);
    float y[kStudies], v[kStudies];
    kzm1_lm_voxel_fit fit;
    for (int x = 0; x < d.voxels; x++) {
        for (int i = 0; i < kStudies; i++) {
            y[i] = d.maps[0][i][x];
            v[i] = d.vars[0][i][x];
        }
        literal_fit(design(d, p), kStudies, y, v, T, het, &fit);
        (*estimate)[x] = fit.estimate;
        (*variance)[x] = fit.variance;
    }
    kzm1_lm_free_temporal_matrices(T);
    free(T);
}

// Compares the fast and the literal fit over the mask of imputation 0: the
// largest difference relative to the scale of each quantity (its own size, or
// its natural unit when larger: Q against its degrees of freedom, tau2 against
// the mean sampling variance, the estimate against its standard error), and
// the number of voxels where that exceeds 1e-5.
struct Disagreement {
    double worst = 0;
    int voxels = 0;
};

Disagreement literal_disagreement(const Data& d, int p, const HeterogeneityParams* het)
{
    temporal_lm_matrices* fast = work_set(0, p);
    temporal_lm_matrices* lit = work_set(0, p);
    float y[kStudies], v[kStudies];
    Disagreement out;
    for (int x = 0; x < d.voxels; x++) {
        double meanV = 0;
        for (int i = 0; i < kStudies; i++) {
            y[i] = d.maps[0][i][x];
            v[i] = d.vars[0][i][x];
            meanV += v[i] / kStudies;
        }
        kzm1_lm_voxel_fit a, b;
        kzm1_lm_fit_voxel(design(d, p), kStudies, y, v, fast, het, &a);
        literal_fit(design(d, p), kStudies, y, v, lit, het, &b);
        double worst = 0;
        auto diff = [&worst](double u, double w, double unit) {
            const double scale = std::fmax(std::fmax(std::fabs(u), std::fabs(w)), unit);
            worst = std::fmax(worst, std::isnan(u) != std::isnan(w) ? INFINITY
                                     : std::isnan(u)               ? 0
                                                                   : std::fabs(u - w) / scale);
        };
        diff(a.Q, b.Q, kStudies - p);
        diff(a.tau2, b.tau2, meanV);
        diff(a.estimate, b.estimate, std::sqrt(b.variance));
        diff(a.variance, b.variance, 0);
        out.worst = std::fmax(out.worst, worst);
        out.voxels += worst > 1e-5;
    }
    for (temporal_lm_matrices* T : {fast, lit}) {
        kzm1_lm_free_temporal_matrices(T);
        free(T);
    }
    return out;
}

// The meta-analysis of all imputations with the given number of threads.
void run_meta(const Data& d, int threads, int reference, HeterogeneityParams* het)
{
    std::vector<kzm1_range> ranges = kzm1_thread_ranges(kImputs, threads);
    std::vector<std::vector<float>> est(ranges.size(), std::vector<float>(d.voxels));
    std::vector<std::vector<float>> var = est;
    std::vector<std::thread> workers;
    for (size_t t = 0; t < ranges.size(); t++)
        workers.emplace_back(fit_imputations, std::cref(d), 2, ranges[t].begin, ranges[t].end,
                             reference, het, &est[t], &var[t]);
    for (std::thread& w : workers)
        w.join();
    benchmark::DoNotOptimize(est.data());
}

HeterogeneityParams kDefaultsReml = {1, 30, 0.01f, 2.0f};

HeterogeneityParams kConvergedReml = {1, 10000, 0.000001f, 2.0f};

HeterogeneityParams* settings(int64_t reml)
{
    return reml == 0 ? nullptr : reml == 1 ? &kDefaultsReml : &kConvergedReml;
}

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

// Ratio of the fast form to the dense reference form and to the literal
// dense fit on one imputation over the whole mask, one thread, timed back to
// back in the same iteration. Args: heterogeneity (0 DerSimonian-Laird, 1
// REML at the model's default settings, 2 REML iterated to convergence:
// tolerance 1e-6, at most 10000 steps), coefficients (1 intercept, 2
// intercept and age).
//
// Before timing, the literal fit is checked against the fast form on every
// voxel, with REML at convergence: the largest relative difference
// ("literal_max_rel_diff") must not exceed 1e-5. At the model's loose default
// tolerance (0.01) a step whose size lies within rounding of the tolerance
// stops one form an iteration before the other; "literal_stop_differs" counts
// the voxels where the timed settings differ by more than 1e-5 for that reason.
void BM_FastOverDense(benchmark::State& state)
{
    const Data& d = data();
    HeterogeneityParams* het = settings(state.range(0));
    const int p = (int)state.range(1);
    const Disagreement check = literal_disagreement(d, p, het ? &kConvergedReml : nullptr);
    const Disagreement timed =
        het == &kDefaultsReml ? literal_disagreement(d, p, het) : Disagreement();
    state.counters["literal_max_rel_diff"] = check.worst;
    state.counters["literal_stop_differs"] = timed.voxels;
    if (!(check.worst <= 1e-5)) {
        state.SkipWithError("the literal dense fit disagrees with the fast form");
        for (auto _ : state) {
        }
        return;
    }
    std::vector<float> est(d.voxels), var(d.voxels);
    double fast = 0, dense = 0, literal = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        fit_imputations(d, p, 0, 1, 0, het, &est, &var);
        auto t1 = std::chrono::steady_clock::now();
        fit_imputations(d, p, 0, 1, 1, het, &est, &var);
        auto t2 = std::chrono::steady_clock::now();
        literal_imputation(d, p, het, &est, &var);
        auto t3 = std::chrono::steady_clock::now();
        fast += std::chrono::duration<double>(t1 - t0).count();
        dense += std::chrono::duration<double>(t2 - t1).count();
        literal += std::chrono::duration<double>(t3 - t2).count();
    }
    const double fits = (double)state.iterations() * d.voxels;
    state.counters["fast_us_per_fit"] = 1e6 * fast / fits;
    state.counters["dense_us_per_fit"] = 1e6 * dense / fits;
    state.counters["literal_us_per_fit"] = 1e6 * literal / fits;
    state.counters["speedup"] = dense / fast;
    state.counters["speedup_literal"] = literal / fast;
}
BENCHMARK(BM_FastOverDense)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
