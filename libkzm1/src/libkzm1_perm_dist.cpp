// Null distributions of the permutation test in worker threads.
#include "libkzm1_perm_dist.h"

#include "Q_matrix.h"
#include "Q_smooth.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_lm_execute.h"
#include "libkzm1_lm_fit.h"
#include "libkzm1_mle.h"
#include "libkzm1_perm_recreate.h"
#include "libkzm1_state.h"
#include "libkzm1_tfce.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

float kzm1_perm_pooled_z(int m, const float* e, const float* w)
{
    const float fm = (float)m;
    float sumE = 0, sumW = 0;
    for (int i = 0; i < m; i++) {
        sumE += e[i];
        sumW += w[i];
    }
    const float mean = sumE / fm;
    const float W = sumW / fm;
    float B = 0;
    if (m > 1) {
        float sum = 0;
        for (int i = 0; i < m; i++) {
            const float d = e[i] - mean;
            sum += d * d;
        }
        B = sum / (float)(m - 1);
    }
    const float V = (float)((double)B * (1.0 + 1.0 / m) + W);
    return (float)(mean / std::sqrt((double)V));
}

namespace {

enum { VOXEL_BLOCK = KZM1_PERM_VOXEL_BLOCK };  // the short name within this file

bool given(const char* name) { return name != nullptr && name[0] != '\0'; }

#ifdef KZM_FRONTEND
// Diagnostics of the front-end build, printed by the workers as they meet
// them (their lines may interleave). The nuisance-only fit of one voxel: a
// between-study variance that is not a number, and every fitted value that is
// not a number, with the study's variance.
void name_nuisance_nan(int k, const float* fitted, const float* variances, float tau2)
{
    if (std::isnan(tau2))
        printf("IEEEPPAAAAAA, vart %f\n", tau2);
    for (int j = 0; j < k; j++)
        if (std::isnan(fitted[j]))
            printf("WARNING!!!!! predY is Nan %f var[%d] %f vart %f\n", fitted[j], j,
                   variances[j], tau2);
}

// Freedman-Lane: a permuted variance y*^2 k2 + k1 of study j at voxel v that
// is not a number, with the residual taken, the fitted value and y*.
void name_permuted_variance_nan(int j, int v, float variance, float residual, float fitted,
                                float y, float k1, float k2)
{
    if (std::isnan(variance))
        printf("WARNING!!!! imput->varMaps[%d][%d] is NaN\n Residuals was %f, predY %f, mean %f, "
               "k1 %f and k2%f\n",
               j, v, residual, fitted, y, k1, k2);
}
#endif

// Runs task(worker, t) for t = 0 ... tasks-1 on up to `threads` threads, each
// taking the next task as it finishes one.
template <typename Task>
void run_tasks(int threads, int tasks, Task task)
{
    std::atomic<int> next(0);
    auto body = [&](int worker) {
        for (int t = next++; t < tasks; t = next++)
            task(worker, t);
    };
    const int count = std::max(1, std::min(threads, tasks));
    std::vector<std::thread> pool;
    for (int w = 1; w < count; w++)
        pool.emplace_back(body, w);
    body(0);
    for (std::thread& t : pool)
        t.join();
}

// The design of the included studies with centred moderators, and the work
// set of one fit with the contrast of the hypothesis weights by coefficient
// position (the given moderators are var1 ... varN without gaps).
gsl_matrix* centred_design(const PermParams* params)
{
    gsl_matrix* X = kzm1_mat_x(params->nIncluded, params->includedStudies, params->permVar1,
                               params->permVar2, params->permVar3, params->permVar4);
    kzm1_mat_x_center(X);
    return X;
}

temporal_lm_matrices* contrast_work_set(const PermParams* params)
{
    temporal_lm_matrices* T =
        kzm1_lm_init_temporal_matrices(params->nIncluded, params->includedStudies, params->permVar1,
                                       params->permVar2, params->permVar3, params->permVar4);
    for (int c = 0; c < T->p; c++) {
        Q_matrix_set(T->contrastRow, 0, c, params->permHyp[c]);
        Q_matrix_set(T->contrastCol, c, 0, params->permHyp[c]);
    }
    return T;
}

void free_work_set(temporal_lm_matrices* T)
{
    if (T == nullptr)
        return;
    kzm1_lm_free_temporal_matrices(T);
    free(T);
}

// The nuisance-only design of the linear-model mode: the intercept and the
// moderators whose hypothesis weight is 0, centred; their names (empty for
// the rest) describe its work set.
gsl_matrix* nuisance_design(const PermParams* params, const char* names[4])
{
    gsl_matrix* X = kzm1_mat_x(params->nIncluded, params->includedStudies, params->permVar1,
                               params->permVar2, params->permVar3, params->permVar4);
    const char* vars[4] = {params->permVar1, params->permVar2, params->permVar3, params->permVar4};
    std::vector<int> columns;
    if (params->permHyp[0] == 0)
        columns.push_back(0);
    int named = 0;
    for (int c = 1; c <= 4; c++) {
        names[c - 1] = "";
        if (params->permHyp[c] == 0 && given(vars[c - 1])) {
            columns.push_back(c);
            names[named++] = vars[c - 1];
        }
    }
    const int k = params->nIncluded;
    gsl_matrix* Xn = Q_calloc_matrix(k, (int)columns.size());
    for (int j = 0; j < k; j++)
        for (size_t c = 0; c < columns.size(); c++)
            gsl_matrix_set(Xn, j, c, gsl_matrix_get(X, j, columns[c]));
    Q_free_matrix(X);
    kzm1_mat_x_center(Xn);
    return Xn;
}

}  // namespace

// ---------------------------------------------------------------------------
// Batched form

namespace {

// The private work of one thread.
struct Worker {
    temporal_lm_matrices* fit = nullptr;       // the model's design
    temporal_lm_matrices* nuisance = nullptr;  // the nuisance-only design
    std::vector<float> estimates, variances;   // [b][voxel of the block][imputation]
    std::vector<float> y, v;                   // the studies' values and variances of one fit
    std::vector<float> blockY, blockV;         // [voxel of the block][study]: one imputation's
                                               //   values (mean mode: the parts of the flipped
                                               //   value that are the same in every permutation)
    std::vector<unsigned char> removed;        // the studies a fold left out
    std::vector<float> drawMean, drawScale;    // [voxel of the block][b][study]: the mean of a
                                               //   peak study's draw and the scale of its
                                               //   deviations (0 and 1 for an image study)
    std::vector<float> fitted, residual;       // the studies' nuisance fit and residuals
    std::vector<float> grid, enhanced;          // grid maps of the TFCE
};

}  // namespace

struct PermDist {
    PermParams* params;
    int mode, k, m, N, q, length, threads;
    const float* mask;
    const HeterogeneityParams* het;
    bool coupled;                  // mean mode with peak studies
    std::vector<int> maskVoxels;   // the grid index of every compact voxel
    // Per voxel: the slope in tau2 of the unflipped studies' log-likelihood at
    // the fit's tau2, and minus its change per change of tau2.
    std::vector<float> baseTau2Slope, tau2Information;
    // [voxel][study]: the moments of a peak study's draw around the fitted
    // mean of the unflipped studies.
    std::vector<float> baseDrawMean, baseDrawSd;
    // [study]: the change of a value's variance per square of the value (a
    // peak study's k2 with peak studies in mean mode, else 0).
    std::vector<float> valueK2;
    gsl_matrix* design;          // k x p, centred
    gsl_matrix* nuisanceDesign;  // k x q, centred (linear-model mode)
    std::vector<float> nuisanceX;  // the same, row by row, as floats
    std::vector<float> nuisance;  // [imputation][voxel][coefficient] of the nuisance fits
    std::vector<Worker> workers;
};

namespace {

int blocks_of(int N) { return (N + VOXEL_BLOCK - 1) / VOXEL_BLOCK; }

// The permutations of one batch; in mean mode their signs as floats,
// [b][study].
struct Batch {
    int first = 0, count = 0;
    std::vector<float> signs;
    std::vector<float> means;  // with peak studies: [b][voxel] the flipped studies' fitted mean
    std::vector<float*> z;     // [b] compact Z maps
};

void prepare_batch(const PermDist& d, int first, int count, Batch* batch)
{
    batch->first = first;
    batch->count = count;
    if (d.mode != 0)
        return;
    batch->signs.resize((size_t)count * d.k);
    for (int b = 0; b < count; b++)
        for (int j = 0; j < d.k; j++)
            batch->signs[(size_t)b * d.k + j] = (float)d.params->permSigns[first + b][j];
}

void store_fit(const PermDist& d, Worker* w, int b, int i, int imputation)
{
    kzm1_lm_voxel_fit fit;
    kzm1_lm_fit_voxel(d.design, d.k, w->y.data(), w->v.data(), w->fit, d.het, &fit);
    const size_t at = ((size_t)b * VOXEL_BLOCK + i) * d.m + imputation;
    w->estimates[at] = fit.estimate;
    w->variances[at] = fit.variance;
}

// With peak studies: the fitted mean of the flipped studies of every
// permutation of the batch at every compact voxel, one task per permutation.
void batch_means(PermDist* d, Batch* batch)
{
    if (!d->coupled)
        return;
    batch->means.resize((size_t)batch->count * d->N);
    run_tasks(d->threads, batch->count, [d, batch](int worker, int b) {
        Worker* w = &d->workers[(size_t)worker];
        kzm1_perm_flipped_mean_map(d->params, &batch->signs[(size_t)b * d->k], w->grid.data(),
                                   w->enhanced.data(), w->removed.data());
        float* out = &batch->means[(size_t)b * d->N];
        for (int v = 0; v < d->N; v++)
            out[v] = w->grid[(size_t)d->maskVoxels[(size_t)v]];
    });
}

// Mean mode: every study's effect maps take the study's sign, its variances
// stay as they are; then one fit per voxel. With peak studies, a peak
// study's imputed values are drawn again, in distribution, around the fitted
// mean of the flipped studies (kzm1_perm_flipped_value): the moments of that
// draw are made once per voxel, permutation and study. The parts of the
// flipped value that do not depend on the permutation (a value's standardised
// deviation from its draw's mean, its variance less the part that follows the
// value) are made once per imputation and voxel; an image study enters the
// same arithmetic with a draw of mean 0 and scale 1, so that the loop over the
// studies has no branch.
void fit_block_mean(const PermDist& d, const Batch& batch, int v0, int len, Worker* w)
{
    const PermParams* params = d.params;
    const int k = d.k, B = batch.count;
    if (d.coupled)
        for (int i = 0; i < len; i++)
            for (int b = 0; b < B; b++) {
                const float* sign = &batch.signs[(size_t)b * k];
                const float mean = batch.means[(size_t)b * d.N + v0 + i];
                const float tau2 = kzm1_perm_flipped_tau2(params, v0 + i, sign, mean,
                                                          d.baseTau2Slope[(size_t)(v0 + i)],
                                                          d.tau2Information[(size_t)(v0 + i)]);
                const size_t at = ((size_t)i * B + b) * k;
                for (int j = 0; j < k; j++) {
                    if (params->studyLower[j] == nullptr)
                        continue;
                    float drawSd = 0;
                    kzm1_perm_imputed_moments(params, j, v0 + i, sign[j] * mean, tau2,
                                              &w->drawMean[at + j], &drawSd);
                    // Where the unflipped draw had no spread (the midpoint), the
                    // value keeps its distance from the draw's mean.
                    w->drawScale[at + j] = d.baseDrawSd[(size_t)(v0 + i) * k + j] > 0 ? drawSd : 1.0f;
                }
            }
    const float* k2 = d.valueK2.data();
    for (int imputation = 0; imputation < d.m; imputation++) {
        // The next imputation's block is asked of memory now, to arrive while
        // this one's fits run: its many short runs, one per study and map,
        // are more than the processor's own prefetching follows.
        if (imputation + 1 < d.m)
            for (int j = 0; j < k; j++)
                for (int i = 0; i < len; i += 16) {
                    __builtin_prefetch(params->imputEffects[imputation + 1][j] + v0 + i);
                    __builtin_prefetch(params->imputVariances[imputation + 1][j] + v0 + i);
                }
        for (int j = 0; j < k; j++) {
            const float* effects = params->imputEffects[imputation][j] + v0;
            const float* variances = params->imputVariances[imputation][j] + v0;
            for (int i = 0; i < len; i++) {
                const size_t at = (size_t)i * k + j;
                float y = effects[i], rest = variances[i];
                if (d.coupled && params->studyLower[j] != nullptr) {
                    const size_t base = (size_t)(v0 + i) * k + j;
                    const float sd = d.baseDrawSd[base];
                    rest -= y * y * k2[j];
                    y = sd > 0 ? (y - d.baseDrawMean[base]) / sd : y - d.baseDrawMean[base];
                }
                w->blockY[at] = y;
                w->blockV[at] = rest;
            }
        }
        for (int i = 0; i < len; i++) {
            const float* deviation = &w->blockY[(size_t)i * k];
            const float* rest = &w->blockV[(size_t)i * k];
            for (int b = 0; b < B; b++) {
                const float* sign = &batch.signs[(size_t)b * k];
                if (d.coupled) {
                    const size_t at = ((size_t)i * B + b) * k;
                    const float* drawMean = &w->drawMean[at];
                    const float* drawScale = &w->drawScale[at];
                    for (int j = 0; j < k; j++) {
                        const float y = sign[j] * (drawMean[j] + deviation[j] * drawScale[j]);
                        w->y[j] = y;
                        w->v[j] = rest[j] + y * y * k2[j];
                    }
                } else {
                    for (int j = 0; j < k; j++) {
                        w->y[j] = sign[j] * deviation[j];
                        w->v[j] = rest[j];
                    }
                }
                store_fit(d, w, b, i, imputation);
            }
        }
    }
}

// Linear-model mode (Freedman-Lane): y* = r[order] + fitted with the
// residuals r = y - fitted of the imputation's nuisance fit.
void fit_block_lm(const PermDist& d, const Batch& batch, int v0, int len, Worker* w)
{
    const int k = d.k, q = d.q;
    const float* k1 = d.params->studyK1;
    const float* k2 = d.params->studyK2;
    for (int imputation = 0; imputation < d.m; imputation++) {
        float* const* effects = d.params->imputEffects[imputation];
        for (int i = 0; i < len; i++) {
            const int v = v0 + i;
            const float* b = &d.nuisance[((size_t)imputation * d.N + v) * q];
            for (int j = 0; j < k; j++) {
                float f = 0;
                for (int c = 0; c < q; c++)
                    f += d.nuisanceX[(size_t)j * q + c] * b[c];
                w->fitted[j] = f;
                w->residual[j] = effects[j][v] - f;
            }
            for (int p = 0; p < batch.count; p++) {
                const int* order = d.params->permOrders[batch.first + p];
                for (int j = 0; j < k; j++) {
                    const float y = w->residual[order[j]] + w->fitted[j];
                    w->y[j] = y;
                    w->v[j] = y * y * k2[j] + k1[j];
#ifdef KZM_FRONTEND
                    name_permuted_variance_nan(j, v, w->v[j], w->residual[order[j]],
                                               w->fitted[j], y, k1[j], k2[j]);
#endif
                }
                store_fit(d, w, p, i, imputation);
            }
        }
    }
}

void z_block(const PermDist& d, const Batch& batch, int block, Worker* w)
{
    const int v0 = block * VOXEL_BLOCK;
    const int len = std::min((int)VOXEL_BLOCK, d.N - v0);
    if (d.mode == 0)
        fit_block_mean(d, batch, v0, len, w);
    else
        fit_block_lm(d, batch, v0, len, w);
    for (int b = 0; b < batch.count; b++)
        for (int i = 0; i < len; i++) {
            const size_t at = ((size_t)b * VOXEL_BLOCK + i) * d.m;
            batch.z[(size_t)b][v0 + i] =
                kzm1_perm_pooled_z(d.m, &w->estimates[at], &w->variances[at]);
        }
}

// One side of one permutation: sign * Z on the grid (0 outside the study
// mask) and its two maxima.
void side_maxima(const PermDist& d, const float* z, float sign, Worker* w, float* maxZ,
                 float* maxTFCE)
{
    for (int v = 0, j = 0; v < d.length; v++)
        w->grid[(size_t)v] = d.mask[v] == 0 ? 0.0f : sign * z[j++];
    kzm1_perm_map_maxima(w->grid.data(), d.mask, d.length, d.params->neighbours6,
                         w->enhanced.data(), maxZ, maxTFCE);
}

void tfce_task(const PermDist& d, const Batch& batch, int task, Worker* w, ZMetrics* metrics)
{
    const int b = task / 2;
    const int p = batch.first + b;
    if (task % 2 == 0)
        side_maxima(d, batch.z[(size_t)b], 1.0f, w, &metrics->maxZ[p], &metrics->maxTFCE[p]);
    else
        side_maxima(d, batch.z[(size_t)b], -1.0f, w, &metrics->maxNegZ[p], &metrics->maxNegTFCE[p]);
}

// The nuisance-only fit of every imputation: its coefficients at every voxel.
void fit_nuisance(PermDist* d)
{
    const int blocks = blocks_of(d->N);
    d->nuisance.assign((size_t)d->m * d->N * d->q, 0.0f);
    run_tasks(d->threads, d->m * blocks, [d, blocks](int worker, int task) {
        Worker* w = &d->workers[(size_t)worker];
        const int imputation = task / blocks;
        const int v0 = (task % blocks) * VOXEL_BLOCK;
        const int v1 = std::min(d->N, v0 + VOXEL_BLOCK);
        float* const* effects = d->params->imputEffects[imputation];
        float* const* variances = d->params->imputVariances[imputation];
        kzm1_lm_voxel_fit fit;
        for (int v = v0; v < v1; v++) {
            for (int j = 0; j < d->k; j++) {
                w->y[j] = effects[j][v];
                w->v[j] = variances[j][v];
            }
            kzm1_lm_fit_voxel(d->nuisanceDesign, d->k, w->y.data(), w->v.data(), w->nuisance,
                              d->het, &fit);
            float* b = &d->nuisance[((size_t)imputation * d->N + v) * d->q];
            for (int c = 0; c < d->q; c++)
                b[c] = fit.beta[c];
#ifdef KZM_FRONTEND
            for (int j = 0; j < d->k; j++) {
                w->fitted[j] = 0;
                for (int c = 0; c < d->q; c++)
                    w->fitted[j] += d->nuisanceX[(size_t)j * d->q + c] * b[c];
            }
            name_nuisance_nan(d->k, w->fitted.data(), w->v.data(), fit.tau2);
#endif
        }
    });
}

}  // namespace

int kzm1_perm_batch_size(int threads) { return std::max(8, (threads + 1) / 2); }

PermDist* kzm1_perm_dist_prepare(PermParams* params)
{
    PermDist* d = new PermDist();
    d->params = params;
    d->mode = params->permMode;
    d->k = params->nIncluded;
    d->m = params->imputCount;
    d->N = params->nMaskVoxels;
    d->length = *get_kzm1_length();
    d->mask = get_kzm1_v_studymask();
    d->threads = std::max(1, params->threadCount);
    d->het = params->hetParams;
    d->design = centred_design(params);
    d->nuisanceDesign = nullptr;
    d->q = 0;
    const char* names[4] = {"", "", "", ""};
    if (d->mode == 1) {
        d->nuisanceDesign = nuisance_design(params, names);
        d->q = (int)d->nuisanceDesign->size2;
        for (int j = 0; j < d->k; j++)
            for (int c = 0; c < d->q; c++)
                d->nuisanceX.push_back((float)gsl_matrix_get(d->nuisanceDesign, j, c));
    }
    const int batch = kzm1_perm_batch_size(d->threads);
    d->workers.resize((size_t)d->threads);
    for (Worker& w : d->workers) {
        w.fit = contrast_work_set(params);
        if (d->mode == 1)
            w.nuisance = kzm1_lm_init_temporal_matrices(d->k, params->includedStudies, names[0],
                                                        names[1], names[2], names[3]);
        w.estimates.assign((size_t)batch * VOXEL_BLOCK * d->m, 0.0f);
        w.variances.assign((size_t)batch * VOXEL_BLOCK * d->m, 0.0f);
        w.y.assign((size_t)d->k, 0.0f);
        w.v.assign((size_t)d->k, 0.0f);
        w.blockY.assign((size_t)d->k * VOXEL_BLOCK, 0.0f);
        w.blockV.assign((size_t)d->k * VOXEL_BLOCK, 0.0f);
        if (params->studyLower != nullptr) {
            w.drawMean.assign((size_t)VOXEL_BLOCK * batch * d->k, 0.0f);
            w.drawScale.assign((size_t)VOXEL_BLOCK * batch * d->k, 1.0f);
        }
        w.removed.assign((size_t)d->k, 0);
        w.fitted.assign((size_t)d->k, 0.0f);
        w.residual.assign((size_t)d->k, 0.0f);
    }
    if (d->mode == 1)
        fit_nuisance(d);
    d->coupled = d->mode == 0 && params->studyLower != nullptr;
    d->valueK2.assign((size_t)d->k, 0.0f);
    if (d->coupled) {
        for (int j = 0; j < d->k; j++)
            if (params->studyLower[j] != nullptr)
                d->valueK2[(size_t)j] = params->studyK2[j];
        for (int v = 0; v < d->length; v++)
            if (d->mask[v] != 0)
                d->maskVoxels.push_back(v);
        for (Worker& w : d->workers) {
            w.grid.assign((size_t)d->length, 0.0f);
            w.enhanced.assign((size_t)d->length, 0.0f);
        }
        const std::vector<float> plus((size_t)d->k, 1.0f);
        Worker& w = d->workers[0];
        kzm1_perm_flipped_mean_map(params, plus.data(), w.grid.data(), w.enhanced.data(),
                                   w.removed.data());
        d->baseTau2Slope.resize((size_t)d->N);
        d->tau2Information.resize((size_t)d->N);
        for (int v = 0; v < d->N; v++)
            kzm1_perm_tau2_base(params, v, w.grid[(size_t)d->maskVoxels[(size_t)v]],
                                &d->baseTau2Slope[(size_t)v], &d->tau2Information[(size_t)v]);
        d->baseDrawMean.assign((size_t)d->N * d->k, 0.0f);
        d->baseDrawSd.assign((size_t)d->N * d->k, 0.0f);
        for (int v = 0; v < d->N; v++)
            for (int j = 0; j < d->k; j++)
                if (params->studyLower[j] != nullptr)
                    kzm1_perm_imputed_moments(params, j, v, w.grid[(size_t)d->maskVoxels[(size_t)v]],
                                              params->fitTau2[v],
                                              &d->baseDrawMean[(size_t)v * d->k + j],
                                              &d->baseDrawSd[(size_t)v * d->k + j]);
    }
    return d;
}

void kzm1_perm_dist_z_maps(PermDist* d, int first, int count, float** z)
{
    const int blocks = blocks_of(d->N);
    const int size = kzm1_perm_batch_size(d->threads);
    Batch batch;
    for (int done = 0; done < count; done += size) {
        prepare_batch(*d, first + done, std::min(size, count - done), &batch);
        batch_means(d, &batch);
        batch.z.assign(z + done, z + done + batch.count);
        run_tasks(d->threads, blocks, [d, &batch](int worker, int block) {
            z_block(*d, batch, block, &d->workers[(size_t)worker]);
        });
    }
}

void kzm1_perm_dist_free(PermDist* d)
{
    if (d == nullptr)
        return;
    for (Worker& w : d->workers) {
        free_work_set(w.fit);
        free_work_set(w.nuisance);
    }
    Q_free_matrix(d->design);
    if (d->nuisanceDesign != nullptr)
        Q_free_matrix(d->nuisanceDesign);
    delete d;
}

int kzm1_perm_get_Z_dist(PermParams* params, ZMetrics* metrics)
{
    const int P = params->nPerms;
    const char* nuisanceStep = "Regression against nuissance only model (Freedman and Lane)";
    if (params->permMode == 1)
        kzm1_print_text('a', "%s", nuisanceStep);
    PermDist* d = kzm1_perm_dist_prepare(params);
    if (params->permSigns == nullptr && params->permOrders == nullptr)
        kzm1_perm_draw_permutations(params);
    if (params->permMode == 1)
        kzm1_print_text('o', "%s", nuisanceStep);

    kzm1_print_text('a', "Getting Null distributions with %d threads", d->threads);
    for (Worker& w : d->workers) {
        w.grid.assign((size_t)d->length, 0.0f);
        w.enhanced.assign((size_t)d->length, 0.0f);
    }
    const int blocks = blocks_of(d->N);
    const int size = kzm1_perm_batch_size(d->threads);
    // Two batches in flight: the TFCE tasks of the previous batch run beside
    // the voxel blocks of the current one.
    std::vector<float> zmaps((size_t)2 * size * d->N);
    Batch batches[2];
    for (int s = 0; s < 2; s++)
        for (int b = 0; b < size; b++)
            batches[s].z.push_back(&zmaps[((size_t)s * size + b) * d->N]);
    const time_t start = time(nullptr);
    int last = 0;
    int current = 0;
    Batch* previous = nullptr;
    for (int first = 0; first < P || previous != nullptr; first += size) {
        Batch* batch = nullptr;
        if (first < P) {
            batch = &batches[current];
            prepare_batch(*d, first, std::min(size, P - first), batch);
        }
        // The means of this batch are made before the TFCE of the previous
        // one, which takes the same work maps.
        if (batch != nullptr)
            batch_means(d, batch);
        const int tfceTasks = previous != nullptr ? 2 * previous->count : 0;
        const int blockTasks = batch != nullptr ? blocks : 0;
        run_tasks(d->threads, tfceTasks + blockTasks, [&](int worker, int task) {
            Worker* w = &d->workers[(size_t)worker];
            if (task < tfceTasks)
                tfce_task(*d, *previous, task, w, metrics);
            else
                z_block(*d, *batch, task - tfceTasks, w);
        });
        if (previous != nullptr)
            last = reportProgress(start, P, previous->first + previous->count, last, 100);
        previous = batch;
        current = 1 - current;
    }
    kzm1_perm_dist_free(d);
    kzm1_print_text('o', "Getting Null distributions");
    return P;
}

// ---------------------------------------------------------------------------
// Straightforward form

float kzm1_perm_flipped_mean(const PermParams* params, int v, const float* signs,
                             unsigned char* removed)
{
    const int k = params->nIncluded;
    double A = 0, B = 0;
    for (int j = 0; j < k; j++) {
        removed[j] = 0;
        A += (double)signs[j] * params->studyScore[j][v];
        B += params->studyInformation[j][v];
    }
    // Each fold leaves out the study whose exclusion brings the mean closest
    // to 0 (the earlier study on a tie; the first when every mean is NaN).
    for (int fold = 0; fold < params->nLeaveOneOut; fold++) {
        int drop = -1;
        double smallest = DBL_MAX;
        for (int j = 0; j < k; j++) {
            if (removed[j])
                continue;
            if (drop < 0)
                drop = j;
            const double mean = (A - (double)signs[j] * params->studyScore[j][v]) /
                                (B - params->studyInformation[j][v]);
            if (std::fabs(mean) < smallest) {
                smallest = std::fabs(mean);
                drop = j;
            }
        }
        if (drop < 0)
            break;
        removed[drop] = 1;
        A -= (double)signs[drop] * params->studyScore[drop][v];
        B -= params->studyInformation[drop][v];
    }
    return B > 0 ? (float)(A / B) : 0.0f;
}

namespace {

// The slope in tau2 of one study's log-likelihood at voxel v for the mean mu
// (a flipped study enters with its mirrored mean), as the fit's tau2 stage
// weighs it: an exact study (an image study, or bounds that coincide) by its
// normal density, a censored one by the mass between its bounds, with the
// variance k1 + k2 b^2 + tau2 at each bound b.
double tau2_slope(const PermParams* params, int j, int v, double mu, double tau2)
{
    double y, var;
    if (params->studyLower[j] == nullptr) {
        y = params->imputEffects[0][j][v];
        var = params->imputVariances[0][j][v];
    } else {
        const double L = params->studyLower[j][v], U = params->studyUpper[j][v];
        const double k1 = params->studyK1[j], k2 = params->studyK2[j];
        if (std::fabs(U - L) >= KZM1_MLE_EXACT_WIDTH) {
            const double vL = tau2 + k1 + k2 * L * L, vU = tau2 + k1 + k2 * U * U;
            const double zL = (L - mu) / std::sqrt(vL), zU = (U - mu) / std::sqrt(vU);
            const double mass = kzm1_perm_interval_mass(zL, zU);
            if (!(mass > 0))
                return 0;
            const double fL = kzm1_perm_normal_density(zL), fU = kzm1_perm_normal_density(zU);
            return (zL * fL / (2 * vL) - zU * fU / (2 * vU)) / mass;
        }
        y = (L + U) * 0.5;
        var = k2 * y * y + params->studyK1[j];
    }
    const double w = var + tau2, r = y - mu;
    return 0.5 * (r * r / (w * w) - 1 / w);
}

}  // namespace

void kzm1_perm_tau2_base(const PermParams* params, int v, float baseMean, float* slope,
                         float* information)
{
    const double tau2 = params->fitTau2[v], h = 1e-4 + 1e-3 * tau2;
    double s = 0, up = 0, down = 0;
    for (int j = 0; j < params->nIncluded; j++) {
        s += tau2_slope(params, j, v, baseMean, tau2);
        up += tau2_slope(params, j, v, baseMean, tau2 + h);
        down += tau2_slope(params, j, v, baseMean, std::max(0.0, tau2 - h));
    }
    *slope = (float)s;
    *information = (float)(-(up - down) / (tau2 + h - std::max(0.0, tau2 - h)));
}

float kzm1_perm_flipped_tau2(const PermParams* params, int v, const float* signs, float mean,
                             float baseSlope, float information)
{
    const double tau2 = params->fitTau2[v];
    if (!(information > 0))
        return (float)tau2;
    double s = 0;
    for (int j = 0; j < params->nIncluded; j++)
        s += tau2_slope(params, j, v, (double)signs[j] * mean, tau2);
    return (float)std::max(0.0, tau2 + (s - baseSlope) / information);
}

void kzm1_perm_imputed_moments(const PermParams* params, int j, int v, float mu, float tau2,
                               float* mean, float* sd)
{
    const double k1 = params->studyK1[j], k2 = params->studyK2[j];
    const double sigma = std::sqrt(k1 + tau2 + (double)mu * mu * k2);
    kzm1_perm_truncated_moments(mu, sigma, params->studyLower[j][v], params->studyUpper[j][v], mean,
                                sd);
}

void kzm1_perm_flipped_value(const PermParams* params, int j, float sign, float y, float variance,
                             float baseMean, float baseSd, float drawMean, float drawSd,
                             float* yOut, float* varianceOut)
{
    if (params->studyLower[j] == nullptr) {
        *yOut = sign * y;
        *varianceOut = variance;
        return;
    }
    // Where the draw had no spread (the midpoint), the value keeps its
    // distance from the draw's mean.
    const float deviation = baseSd > 0 ? (y - baseMean) / baseSd * drawSd : y - baseMean;
    const float flipped = sign * (drawMean + deviation);
    *yOut = flipped;
    *varianceOut = variance + (flipped * flipped - y * y) * params->studyK2[j];
}

void kzm1_perm_flipped_mean_map(const PermParams* params, const float* signs, float* grid,
                                float* work, unsigned char* removed)
{
    const int length = *get_kzm1_length();
    std::fill(grid, grid + length, 0.0f);
    for (int s = 0; s < params->nSupport; s++)
        grid[params->supportVoxels[s]] = kzm1_perm_flipped_mean(params, s, signs, removed);
    if (!(params->coefSmooth > 0))
        return;
    nifti_1_header* hdr = get_kzm1_hdr();
    short dims[3] = {hdr->dim[1], hdr->dim[2], hdr->dim[3]};
    float sizes[3] = {hdr->srow_x[0], hdr->srow_y[1], hdr->srow_z[2]};
    Q_smooth3d(grid, work, params->coefSmooth, dims, sizes);
    std::copy(work, work + length, grid);
}

int kzm1_perm_sign_flip(const PermParams* params, int imputation, const int* signs,
                        float** effects, float** variances)
{
    const int k = params->nIncluded, length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    const bool coupled = params->studyLower != nullptr;
    std::vector<float> sign((size_t)k), plus((size_t)k, 1.0f);
    for (int j = 0; j < k; j++)
        sign[(size_t)j] = (float)signs[j];
    std::vector<float> base, mean, work((size_t)length);
    std::vector<unsigned char> removed((size_t)k);
    if (coupled) {
        base.resize((size_t)length);
        mean.resize((size_t)length);
        kzm1_perm_flipped_mean_map(params, plus.data(), base.data(), work.data(), removed.data());
        kzm1_perm_flipped_mean_map(params, sign.data(), mean.data(), work.data(), removed.data());
    }
    for (int g = 0, v = 0; g < length; g++) {
        if (mask[g] == 0)
            continue;
        // The fit's tau2 for the flipped studies at this voxel.
        float tau2 = 0;
        if (coupled) {
            float slope = 0, information = 0;
            kzm1_perm_tau2_base(params, v, base[(size_t)g], &slope, &information);
            tau2 = kzm1_perm_flipped_tau2(params, v, sign.data(), mean[(size_t)g], slope, information);
        }
        for (int j = 0; j < k; j++) {
            const float y = params->imputEffects[imputation][j][v];
            const float variance = params->imputVariances[imputation][j][v];
            if (coupled) {
                float m1 = 0, s1 = 0, m = 0, sd = 0;
                if (params->studyLower[j] != nullptr) {
                    kzm1_perm_imputed_moments(params, j, v, base[(size_t)g], params->fitTau2[v], &m1, &s1);
                    kzm1_perm_imputed_moments(params, j, v, sign[(size_t)j] * mean[(size_t)g], tau2, &m, &sd);
                }
                kzm1_perm_flipped_value(params, j, sign[(size_t)j], y, variance, m1, s1, m, sd,
                                        &effects[j][v], &variances[j][v]);
            } else {
                effects[j][v] = sign[(size_t)j] * y;
                variances[j][v] = variance;
            }
        }
        v++;
    }
    return 0;
}

int kzm1_perm_regress_nuissanceonly_model(PermParams* params, int imputation)
{
    const int k = params->nIncluded, N = params->nMaskVoxels;
    if (params->nuisanceFits == nullptr)
        params->nuisanceFits = (float***)innerQ_calloc((size_t)params->imputCount, sizeof(float**));
    float** fits = (float**)innerQ_calloc((size_t)N, sizeof(float*));
    params->nuisanceFits[imputation] = fits;
    const char* names[4];
    gsl_matrix* Xn = nuisance_design(params, names);
    temporal_lm_matrices* T =
        kzm1_lm_init_temporal_matrices(k, params->includedStudies, names[0], names[1], names[2], names[3]);
    const HeterogeneityParams none = {0, 0, 0, 0};
    const HeterogeneityParams* het = params->hetParams != nullptr ? params->hetParams : &none;
    gsl_matrix* W = Q_calloc_matrix(k, k);
    gsl_matrix* H = Q_calloc_matrix(k, k);
    std::vector<float> y((size_t)k), s((size_t)k);
    for (int v = 0; v < N; v++) {
        for (int j = 0; j < k; j++) {
            y[(size_t)j] = params->imputEffects[imputation][j][v];
            s[(size_t)j] = params->imputVariances[imputation][j][v];
        }
        float Q;
        const float tau2 = kzm1_lm_get_vart(&Q, Xn, k, y.data(), s.data(), T, het->accurate,
                                            het->maxIterations, het->tolerance, het->learningScale);
        for (int j = 0; j < k; j++)
            Q_matrix_set(W, j, j, 1.0f / (tau2 + s[(size_t)j]));
        gsl_matrix* A = nullptr;
        Q_lm_a(Xn, W, &A);
        Q_matrix_m2(Xn, A, H);
        fits[v] = Q_calloc_float((size_t)k);
        for (int j = 0; j < k; j++) {
            double f = 0;
            for (int l = 0; l < k; l++)
                f += gsl_matrix_get(H, j, l) * y[(size_t)l];
            fits[v][j] = (float)f;
        }
#ifdef KZM_FRONTEND
        name_nuisance_nan(k, fits[v], s.data(), tau2);
#endif
        Q_free_matrix(A);
    }
    Q_free_matrix(W);
    Q_free_matrix(H);
    Q_free_matrix(Xn);
    free_work_set(T);
    return 0;
}

void kzm1_perm_free_nuisance_fits(PermParams* params)
{
    if (params->nuisanceFits == nullptr)
        return;
    for (int i = 0; i < params->imputCount; i++) {
        float** fits = params->nuisanceFits[i];
        if (fits == nullptr)
            continue;
        for (int v = 0; v < params->nMaskVoxels; v++)
            free(fits[v]);
        free(fits);
    }
    free(params->nuisanceFits);
    params->nuisanceFits = nullptr;
}

int kzm1_perm_freedman_lane(const PermParams* params, int imputation, const int* order,
                            float** effects, float** variances)
{
    const int k = params->nIncluded;
    std::vector<float> r((size_t)k);
    for (int v = 0; v < params->nMaskVoxels; v++) {
        const float* fit = params->nuisanceFits[imputation][v];
        for (int j = 0; j < k; j++)
            r[(size_t)j] = params->imputEffects[imputation][j][v] - fit[j];
        for (int j = 0; j < k; j++) {
            const float y = r[(size_t)order[j]] + fit[j];
            effects[j][v] = y;
            variances[j][v] = y * y * params->studyK2[j] + params->studyK1[j];
#ifdef KZM_FRONTEND
            name_permuted_variance_nan(j, v, variances[j][v], r[(size_t)order[j]], fit[j], y,
                                       params->studyK1[j], params->studyK2[j]);
#endif
        }
    }
    return 0;
}

int kzm1_perm_permute_one_imputation(const PermParams* params, int p, int imputation,
                                     float* estimate, float* variance)
{
    const int k = params->nIncluded, N = params->nMaskVoxels;
    std::vector<std::vector<float>> effectMaps((size_t)k, std::vector<float>((size_t)N));
    std::vector<std::vector<float>> varianceMaps((size_t)k, std::vector<float>((size_t)N));
    std::vector<float*> effects, variances;
    for (int j = 0; j < k; j++) {
        effects.push_back(effectMaps[(size_t)j].data());
        variances.push_back(varianceMaps[(size_t)j].data());
    }
    if (params->permMode == 1)
        kzm1_perm_freedman_lane(params, imputation, params->permOrders[p], effects.data(),
                                variances.data());
    else
        kzm1_perm_sign_flip(params, imputation, params->permSigns[p], effects.data(),
                            variances.data());
    gsl_matrix* X = centred_design(params);
    temporal_lm_matrices* T = contrast_work_set(params);
    kzm1_lm_execute_meta("", X, k, params->includedStudies, params->permVar1, params->permVar2,
                         params->permVar3, params->permVar4, estimate, variance, 1, T,
                         effects.data(), variances.data(), nullptr, params->hetParams, N);
    free_work_set(T);
    Q_free_matrix(X);
    return 1;
}

void kzm1_perm_z_map_literal(PermParams* params, int p, float* z)
{
    const int m = params->imputCount, N = params->nMaskVoxels;
    if (params->permMode == 1)
        for (int i = 0; i < m; i++)
            if (params->nuisanceFits == nullptr || params->nuisanceFits[i] == nullptr)
                kzm1_perm_regress_nuissanceonly_model(params, i);
    std::vector<std::vector<float>> estimates((size_t)m, std::vector<float>((size_t)N));
    std::vector<std::vector<float>> variances((size_t)m, std::vector<float>((size_t)N));
    for (int i = 0; i < m; i++)
        kzm1_perm_permute_one_imputation(params, p, i, estimates[(size_t)i].data(),
                                         variances[(size_t)i].data());
    std::vector<float> e((size_t)m), w((size_t)m);
    for (int v = 0; v < N; v++) {
        for (int i = 0; i < m; i++) {
            e[(size_t)i] = estimates[(size_t)i][v];
            w[(size_t)i] = variances[(size_t)i][v];
        }
        z[v] = kzm1_perm_pooled_z(m, e.data(), w.data());
    }
}

int kzm1_perm_permute_design_matrix(const PermParams* params, ImputParams* work, const int* order)
{
    gsl_matrix* raw = work->rawDesign;
    gsl_matrix* permuted = work->centredDesign;
    Q_matrix_cpy(permuted, raw);
    const int columns = std::min((int)raw->size2, 5);
    for (int i = 0; i < (int)raw->size1; i++)
        for (int c = 0; c < columns; c++)
            if (params->permHyp[c] != 0) Q_matrix_set(permuted, i, c, MATRIX(raw, order[i], c));
    return 0;
}
