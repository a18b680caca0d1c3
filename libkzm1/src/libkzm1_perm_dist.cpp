// Null distributions of the permutation test in worker threads.
#include "libkzm1_perm_dist.h"

#include "Q_matrix.h"
#include "Q_smooth.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "Q_threads.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_grf.h"
#include "libkzm1_lm_execute.h"
#include "libkzm1_lm_fit.h"
#include "libkzm1_mle.h"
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
    Q_threads pool;
    Q_threads_start(&pool, count - 1, [&](int w) { body(w + 1); });
    body(0);
    Q_threads_join(&pool);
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
                                               //   values and variances, less the parts that
                                               //   differ between permutations (with peak
                                               //   studies a peak study's standardised place
                                               //   in its draw)
    std::vector<unsigned char> removed;        // the studies a fold left out
    std::vector<float> drawMean, drawScale;    // [voxel of the block][b][position]: the mean
                                               //   of the draw of the peak study there and the
                                               //   scale of its deviations (0 and 1 for an
                                               //   image study)
    std::vector<float> means;                  // per study: the mean its data are taken at
    std::vector<float> fitted;                 // the studies' nuisance fit
    std::vector<float> grid;                   // a grid map: one side of a Z map for the
                                               //   TFCE, or the flipped studies' fitted means
    std::vector<float> scratch;                // a grid map of work: the TFCE's enhanced
                                               //   values, or a fit's smoothing
    std::vector<float> drawY, drawV;  // linear-model mode with peak studies, [voxel of the
                                      //   block][b][imputation][study]: the studies' values
                                      //   and variances, the peak studies' imputed again
    std::vector<float> smoothed;      // the smoothed fields of one draw, per imputation
    std::vector<float> blockMeans;    // linear-model mode with peak studies, [voxel of the
    std::vector<float> blockTau2;     //   block][b]([study]): the permuted fit's fitted means
                                      //   and its tau2
};

}  // namespace

struct PermDist {
    PermParams* params;
    int mode, k, m, N, q, length, threads;
    int p;                         // coefficients of the model's design
    const float* mask;
    const HeterogeneityParams* het;
    bool peakStudies;              // peak studies are included: their draws follow the
                                   //   permuted fit
    std::vector<int> maskVoxels;   // the grid index of every compact voxel
    // Per voxel: the change of tau2 that the fit's tau2 stage makes for the
    // unpermuted studies (kzm1_perm_tau2_base), and minus the change of its
    // slope per change of tau2.
    std::vector<float> baseTau2Change, tau2Information;
    // Linear-model mode with peak studies, [voxel][study]: the fitted means of
    // the model's own design as the permuted fits are made.
    std::vector<float> baseFitted;
    // [voxel][study]: the moments of a peak study's draw around the fit of
    // the unpermuted studies.
    std::vector<float> baseDrawMean, baseDrawSd;
    // [study]: the change of a value's variance per square of the value (0
    // for an image study in mean mode, whose flipped value keeps its square).
    std::vector<float> valueK2;
    gsl_matrix* design;          // k x p, centred
    gsl_matrix* nuisanceDesign;  // k x q, centred (linear-model mode)
    std::vector<float> nuisanceX;  // the same, row by row, as floats
    std::vector<float> nuisance;  // [imputation][voxel][coefficient] of the nuisance fits
    // Linear-model mode with peak studies, [b * p + coefficient]: the permuted
    // fits' coefficients at the support voxels of a batch, 0 elsewhere.
    std::vector<std::vector<float>> coefGrids;
    std::vector<float*> coefPointers;
    std::vector<Worker> workers;
};

namespace {

int blocks_of(int N) { return (N + VOXEL_BLOCK - 1) / VOXEL_BLOCK; }

// The permutations of one batch; in mean mode their signs as floats,
// [b][study].
struct Batch {
    int first = 0, count = 0;
    std::vector<float> signs;
    std::vector<gsl_matrix*> designs;  // linear-model mode with peak studies: [b] the permuted
    std::vector<float> rows;           //   design, and its rows as floats [b][study][coefficient]
    std::vector<float> fits;   // with peak studies, the permuted studies' fit: in mean
                               //   mode [b][voxel] the flipped studies' fitted mean, in
                               //   linear-model mode [b][voxel][coefficient] the
                               //   coefficients of the permuted design
    std::vector<float*> z;     // [b] compact Z maps

    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { free_designs(); }
    void free_designs()
    {
        for (gsl_matrix* X : designs)
            Q_free_matrix(X);
        designs.clear();
    }
};

void prepare_batch(const PermDist& d, int first, int count, Batch* batch)
{
    batch->first = first;
    batch->count = count;
    if (d.mode != 0) {
        if (!d.peakStudies)
            return;
        batch->free_designs();
        batch->rows.resize((size_t)count * d.k * d.p);
        for (int b = 0; b < count; b++) {
            batch->designs.push_back(kzm1_perm_permuted_design(d.params, d.params->permOrders[first + b]));
            kzm1_perm_design_rows(batch->designs.back(), &batch->rows[(size_t)b * d.k * d.p]);
        }
        return;
    }
    batch->signs.resize((size_t)count * d.k);
    for (int b = 0; b < count; b++)
        for (int j = 0; j < d.k; j++)
            batch->signs[(size_t)b * d.k + j] = (float)d.params->permSigns[first + b][j];
}

void store_fit(const PermDist& d, gsl_matrix* design, Worker* w, int b, int i, int imputation)
{
    kzm1_lm_voxel_fit fit;
    kzm1_lm_fit_voxel(design, d.k, w->y.data(), w->v.data(), w->fit, d.het, &fit);
    const size_t at = ((size_t)b * VOXEL_BLOCK + i) * d.m + imputation;
    w->estimates[at] = fit.estimate;
    w->variances[at] = fit.variance;
}

// The support voxels of one task of the permuted fits.
enum { SUPPORT_CHUNK = 2048 };

// With peak studies: the fit of the permuted studies of every permutation
// of the batch at every compact voxel: the fitted mean of the flipped studies
// (mean mode, one task per permutation) or the coefficients of the reordered
// ones (linear-model mode: tasks of SUPPORT_CHUNK support voxels of one
// permutation, then one task per permutation and coefficient for the
// smoothing, so that the work spreads evenly over the threads).
void batch_fits(PermDist* d, Batch* batch)
{
    if (!d->peakStudies)
        return;
    const int width = d->mode == 0 ? 1 : d->p;
    batch->fits.resize((size_t)batch->count * d->N * width);
    if (d->mode == 0) {
        run_tasks(d->threads, batch->count, [d, batch](int worker, int b) {
            Worker* w = &d->workers[(size_t)worker];
            float* out = &batch->fits[(size_t)b * d->N];
            kzm1_perm_flipped_mean_map(d->params, &batch->signs[(size_t)b * d->k], w->grid.data(),
                                       w->scratch.data(), w->removed.data());
            for (int v = 0; v < d->N; v++)
                out[v] = w->grid[(size_t)d->maskVoxels[(size_t)v]];
        });
        return;
    }
    const int p = d->p, support = d->params->nSupport;
    const int chunks = (support + SUPPORT_CHUNK - 1) / SUPPORT_CHUNK;
    run_tasks(d->threads, batch->count * chunks, [d, batch, p, support, chunks](int worker, int task) {
        const int b = task / chunks;
        const int s0 = (task % chunks) * SUPPORT_CHUNK;
        kzm1_perm_design_coefficient_range(d->params, &batch->rows[(size_t)b * d->k * p], s0,
                                           std::min(support, s0 + SUPPORT_CHUNK),
                                           &d->coefPointers[(size_t)b * p],
                                           d->workers[(size_t)worker].removed.data());
    });
    run_tasks(d->threads, batch->count * p, [d, batch, p](int worker, int task) {
        const int b = task / p, c = task % p;
        const float* map = kzm1_perm_smoothed_as_the_fit(d->params, d->coefPointers[(size_t)task],
                                                          d->workers[(size_t)worker].scratch.data());
        float* out = &batch->fits[(size_t)b * d->N * p];
        for (int v = 0; v < d->N; v++)
            out[(size_t)v * p + c] = map[d->maskVoxels[(size_t)v]];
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
    if (d.peakStudies)
        for (int i = 0; i < len; i++)
            for (int b = 0; b < B; b++) {
                const float* sign = &batch.signs[(size_t)b * k];
                const float mean = batch.fits[(size_t)b * d.N + v0 + i];
                for (int j = 0; j < k; j++)
                    w->means[(size_t)j] = sign[j] * mean;
                const float tau2 = kzm1_perm_tau2_step(params, v0 + i, w->means.data(),
                                                       d.baseTau2Change[(size_t)(v0 + i)],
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
                if (d.peakStudies && params->studyLower[j] != nullptr) {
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
                if (d.peakStudies) {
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
                store_fit(d, d.design, w, b, i, imputation);
            }
        }
    }
}

// Linear-model mode (Freedman-Lane): position j takes the residual of study
// order[j] of the imputation's nuisance fit, y* = r[order[j]] + fitted[j],
// with that study's variance, k1 + k2 y*^2 less the part that followed its
// own value.
void fit_block_lm(const PermDist& d, const Batch& batch, int v0, int len, Worker* w)
{
    const PermParams* params = d.params;
    const int k = d.k, q = d.q, B = batch.count;
    const float* k2 = d.valueK2.data();
    for (int imputation = 0; imputation < d.m; imputation++) {
        for (int j = 0; j < k; j++) {
            const float* effects = params->imputEffects[imputation][j] + v0;
            const float* variances = params->imputVariances[imputation][j] + v0;
            for (int i = 0; i < len; i++) {
                const size_t at = (size_t)i * k + j;
                w->blockY[at] = effects[i];
                w->blockV[at] = variances[i] - effects[i] * effects[i] * k2[j];
            }
        }
        for (int i = 0; i < len; i++) {
            const int v = v0 + i;
            const float* nb = &d.nuisance[((size_t)imputation * d.N + v) * q];
            for (int j = 0; j < k; j++) {
                float f = 0;
                for (int c = 0; c < q; c++)
                    f += d.nuisanceX[(size_t)j * q + c] * nb[c];
                w->fitted[j] = f;
            }
            const float* place = &w->blockY[(size_t)i * k];
            const float* rest = &w->blockV[(size_t)i * k];
            for (int b = 0; b < B; b++) {
                const int* order = params->permOrders[batch.first + b];
                for (int j = 0; j < k; j++) {
                    const int source = order[j];
                    const float y = (place[source] - w->fitted[source]) + w->fitted[j];
                    w->y[j] = y;
                    w->v[j] = rest[source] + y * y * k2[source];
                }
#ifdef KZM_FRONTEND
                for (int j = 0; j < k; j++)
                    name_permuted_variance_nan(j, v, w->v[j], place[order[j]] - w->fitted[order[j]],
                                               w->fitted[j], w->y[j], params->studyK1[order[j]],
                                               k2[order[j]]);
#endif
                store_fit(d, d.design, w, b, i, imputation);
            }
        }
    }
}

// Linear-model mode with peak studies: the permuted design's fit gives every
// study a fitted mean; a peak study's imputations are made again by the
// imputation's own draw around the fitted mean that the imputation used,
// moved by the change that the permutation makes to the fit's (the means of
// the permuted design's fit less those of the model's own design, made
// alike), with the tau2 of the permuted fit; an image study's data stay. Then
// every imputation is fitted on the permuted design.
void fit_block_redraw(const PermDist& d, const Batch& batch, int v0, int len, Worker* w)
{
    const PermParams* params = d.params;
    const int k = d.k, p = d.p, m = d.m, B = batch.count;
    // The fitted means and tau2 of every voxel and permutation first; then
    // the draws study by study, so that a peak study's fields around the
    // block are read by all its draws in a row.
    for (int i = 0; i < len; i++) {
        const int v = v0 + i;
        for (int b = 0; b < B; b++) {
            const float* rows = &batch.rows[(size_t)b * k * p];
            const float* beta = &batch.fits[((size_t)b * d.N + v) * p];
            float* means = &w->blockMeans[((size_t)i * B + b) * k];
            for (int j = 0; j < k; j++) {
                float mu = 0;
                for (int c = 0; c < p; c++)
                    mu += rows[(size_t)j * p + c] * beta[c];
                means[j] = mu;
            }
            w->blockTau2[(size_t)i * B + b] = kzm1_perm_tau2_step(params, v, means,
                                                                 d.baseTau2Change[(size_t)v],
                                                                 d.tau2Information[(size_t)v]);
        }
    }
    for (int j = 0; j < k; j++)
        for (int i = 0; i < len; i++) {
            const int v = v0 + i;
            const int grid = d.maskVoxels[(size_t)v];
            for (int b = 0; b < B; b++) {
                float* Y = &w->drawY[((size_t)i * B + b) * m * k];
                float* V = &w->drawV[((size_t)i * B + b) * m * k];
                if (params->studyLower[j] == nullptr) {
                    for (int imputation = 0; imputation < m; imputation++) {
                        Y[(size_t)imputation * k + j] = params->imputEffects[imputation][j][v];
                        V[(size_t)imputation * k + j] = params->imputVariances[imputation][j][v];
                    }
                    continue;
                }
                const float mu = params->imputedMean[j][v] +
                                 (w->blockMeans[((size_t)i * B + b) * k + j] - d.baseFitted[(size_t)v * k + j]);
                kzm1_perm_redraw_voxel(params, j, v, grid, mu, w->blockTau2[(size_t)i * B + b],
                                       w->smoothed.data(), Y + j, V + j, (size_t)k);
            }
        }
    for (int imputation = 0; imputation < m; imputation++)
        for (int i = 0; i < len; i++)
            for (int b = 0; b < B; b++) {
                const size_t at = (((size_t)i * B + b) * m + imputation) * k;
                std::copy(&w->drawY[at], &w->drawY[at] + k, w->y.begin());
                std::copy(&w->drawV[at], &w->drawV[at] + k, w->v.begin());
                store_fit(d, batch.designs[(size_t)b], w, b, i, imputation);
            }
}

void z_block(const PermDist& d, const Batch& batch, int block, Worker* w)
{
    const int v0 = block * VOXEL_BLOCK;
    const int len = std::min((int)VOXEL_BLOCK, d.N - v0);
    if (d.mode == 0)
        fit_block_mean(d, batch, v0, len, w);
    else if (d.peakStudies)
        fit_block_redraw(d, batch, v0, len, w);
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
                         w->scratch.data(), maxZ, maxTFCE);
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

// With peak studies: the workers' maps of the permuted fits, and per voxel
// the unpermuted fit's tau2 slope and the moments of every peak study's draw
// around the unpermuted fit (the identity's flipped mean, or the fitted means
// of the identity's coefficients).
void prepare_imputation_model(PermDist* d)
{
    const PermParams* params = d->params;
    const int k = d->k, N = d->N;
    for (int v = 0; v < d->length; v++)
        if (d->mask[v] != 0)
            d->maskVoxels.push_back(v);
    for (Worker& w : d->workers) {
        w.grid.assign((size_t)d->length, 0.0f);
        w.scratch.assign((size_t)d->length, 0.0f);
        w.means.assign((size_t)k, 0.0f);
    }
    if (d->mode == 1) {
        d->coefGrids.assign((size_t)kzm1_perm_batch_size(d->threads, params->nPerms) * d->p,
                            std::vector<float>((size_t)d->length, 0.0f));
        for (std::vector<float>& g : d->coefGrids)
            d->coefPointers.push_back(g.data());
    }
    // The fitted mean of every study at every compact voxel, unpermuted.
    std::vector<float> baseMeans((size_t)N * k);
    Worker& w = d->workers[0];
    if (d->mode == 0) {
        const std::vector<float> plus((size_t)k, 1.0f);
        kzm1_perm_flipped_mean_map(params, plus.data(), w.grid.data(), w.scratch.data(),
                                   w.removed.data());
        for (int v = 0; v < N; v++)
            std::fill_n(&baseMeans[(size_t)v * k], k, w.grid[(size_t)d->maskVoxels[(size_t)v]]);
    } else {
        // As the permuted fits make them (fit_block_redraw), from the model's
        // own design rows.
        std::vector<std::vector<float>> grids((size_t)d->p, std::vector<float>((size_t)d->length));
        std::vector<float*> coef;
        for (std::vector<float>& g : grids)
            coef.push_back(g.data());
        kzm1_perm_design_coefficient_maps(params, params->modelDesign, coef.data(), w.scratch.data(),
                                          w.removed.data());
        const float* X = params->modelDesign;
        for (int v = 0; v < N; v++)
            for (int j = 0; j < k; j++) {
                float mu = 0;
                for (int c = 0; c < d->p; c++)
                    mu += X[(size_t)j * d->p + c] * coef[(size_t)c][d->maskVoxels[(size_t)v]];
                baseMeans[(size_t)v * k + j] = mu;
            }
        d->baseFitted = baseMeans;
    }
    d->baseTau2Change.resize((size_t)N);
    d->tau2Information.resize((size_t)N);
    for (int v = 0; v < N; v++)
        kzm1_perm_tau2_base(params, v, &baseMeans[(size_t)v * k], &d->baseTau2Change[(size_t)v],
                            &d->tau2Information[(size_t)v]);
    if (d->mode != 0)
        return;
    d->baseDrawMean.assign((size_t)N * k, 0.0f);
    d->baseDrawSd.assign((size_t)N * k, 0.0f);
    for (int v = 0; v < N; v++)
        for (int j = 0; j < k; j++)
            if (params->studyLower[j] != nullptr)
                kzm1_perm_imputed_moments(params, j, v, baseMeans[(size_t)v * k + j], params->fitTau2[v],
                                          &d->baseDrawMean[(size_t)v * k + j],
                                          &d->baseDrawSd[(size_t)v * k + j]);
}

}  // namespace

int kzm1_perm_batch_size(int threads, int perms)
{
    const int size = std::max(8, threads / 2 + threads % 2);
    return perms > 0 ? std::min(size, perms) : size;
}

int kzm1_perm_worker_count(int threads, int voxels, int perms, int imputations, int mode)
{
    const long long blocks = blocks_of(std::max(voxels, 0));
    long long tasks = blocks + 2LL * kzm1_perm_batch_size(threads, perms);
    if (mode == 1)
        tasks = std::max(tasks, blocks * std::max(imputations, 1));
    return (int)std::max(1LL, std::min((long long)threads, tasks));
}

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
    d->threads = kzm1_perm_worker_count(std::max(1, params->threadCount), d->N, params->nPerms,
                                        d->m, d->mode);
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
    const int batch = kzm1_perm_batch_size(d->threads, d->params->nPerms);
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
        if (params->studyLower != nullptr && d->mode == 0) {
            w.drawMean.assign((size_t)VOXEL_BLOCK * batch * d->k, 0.0f);
            w.drawScale.assign((size_t)VOXEL_BLOCK * batch * d->k, 1.0f);
        }
        if (params->studyLower != nullptr && d->mode == 1) {
            w.drawY.assign((size_t)VOXEL_BLOCK * batch * d->m * d->k, 0.0f);
            w.drawV.assign((size_t)VOXEL_BLOCK * batch * d->m * d->k, 0.0f);
            w.smoothed.assign((size_t)kzm1_grf_fieldStride(d->m), 0.0f);
            w.blockMeans.assign((size_t)VOXEL_BLOCK * batch * d->k, 0.0f);
            w.blockTau2.assign((size_t)VOXEL_BLOCK * batch, 0.0f);
        }
        w.removed.assign((size_t)d->k, 0);
        w.fitted.assign((size_t)d->k, 0.0f);
    }
    d->peakStudies = params->studyLower != nullptr;
    if (d->mode == 1 && !d->peakStudies)
        fit_nuisance(d);
    d->p = d->mode == 1 && d->peakStudies ? params->nCoefficients : 1;
    // A flipped value keeps its square, a moved one does not.
    d->valueK2.assign((size_t)d->k, 0.0f);
    for (int j = 0; j < d->k; j++)
        if (d->mode == 1 || (d->peakStudies && params->studyLower[j] != nullptr))
            d->valueK2[(size_t)j] = params->studyK2[j];
    if (d->peakStudies)
        prepare_imputation_model(d);
    return d;
}

void kzm1_perm_dist_z_maps(PermDist* d, int first, int count, float** z)
{
    const int blocks = blocks_of(d->N);
    const int size = kzm1_perm_batch_size(d->threads, d->params->nPerms);
    Batch batch;
    for (int done = 0; done < count; done += size) {
        prepare_batch(*d, first + done, std::min(size, count - done), &batch);
        batch_fits(d, &batch);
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
    // A moderator test names its permutation on the step that prepares it.
    // Freedman-Lane: the nuisance-only fit of every imputation, whose
    // residuals are permuted. With peak studies (Smith): the fit of the
    // model's own design, from which every permuted design (its tested
    // columns less their fit on the nuisance columns, reordered) is refitted.
    const char* step = nullptr;
    if (params->permMode == 1)
        step = params->studyLower == nullptr ? "Regression against nuissance only model (Freedman and Lane)"
                                             : "Fit of the model's design for its permutations (Smith)";
    if (step != nullptr)
        kzm1_print_text('a', "%s", step);
    PermDist* d = kzm1_perm_dist_prepare(params);
    if (step != nullptr)
        kzm1_print_text('o', "%s", step);

    kzm1_print_text('a', "Getting Null distributions with %d threads", d->threads);
    for (Worker& w : d->workers) {
        w.grid.assign((size_t)d->length, 0.0f);
        w.scratch.assign((size_t)d->length, 0.0f);
    }
    const int blocks = blocks_of(d->N);
    const int size = kzm1_perm_batch_size(d->threads, d->params->nPerms);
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
        // The fits of this batch are made before the TFCE of the previous
        // one, which takes the same work maps.
        if (batch != nullptr)
            batch_fits(d, batch);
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

// x = A^-1 b for a p x p system (p <= 5, A row by row; both are changed), by
// Gaussian elimination with partial pivoting; false when a pivot vanishes
// against the size of the system's diagonal, or is not a number.
bool solve_small(int p, double* A, double* b, double* x)
{
    double scale = 0;
    for (int i = 0; i < p; i++)
        scale = std::max(scale, std::fabs(A[i * p + i]));
    if (!(scale > 0))
        return false;
    for (int c = 0; c < p; c++) {
        int pivot = c;
        for (int r = c + 1; r < p; r++)
            if (std::fabs(A[r * p + c]) > std::fabs(A[pivot * p + c]))
                pivot = r;
        if (!(std::fabs(A[pivot * p + c]) > 1e-10 * scale))
            return false;
        if (pivot != c) {
            for (int e = 0; e < p; e++)
                std::swap(A[c * p + e], A[pivot * p + e]);
            std::swap(b[c], b[pivot]);
        }
        for (int r = c + 1; r < p; r++) {
            const double f = A[r * p + c] / A[c * p + c];
            for (int e = c; e < p; e++)
                A[r * p + e] -= f * A[c * p + e];
            b[r] -= f * b[c];
        }
    }
    for (int c = p - 1; c >= 0; c--) {
        double sum = b[c];
        for (int e = c + 1; e < p; e++)
            sum -= A[c * p + e] * x[e];
        x[c] = sum / A[c * p + c];
    }
    return true;
}

// The normal equations of a weighted least squares over p coefficients:
// sign +1 adds a row (design row x, weight w, weighted response g), -1 takes
// it out.
void add_row(int p, const float* x, double w, double g, double sign, double* A, double* b)
{
    for (int r = 0; r < p; r++) {
        b[r] += sign * g * x[r];
        for (int c = 0; c < p; c++)
            A[r * p + c] += sign * w * x[r] * x[c];
    }
}

// The coefficients of the normal equations, all 0 when they cannot be solved.
void solve_or_zero(int p, const double* A, const double* b, double* beta)
{
    double a[KZM1_PERM_MAX_COEFFICIENTS * KZM1_PERM_MAX_COEFFICIENTS], r[KZM1_PERM_MAX_COEFFICIENTS];
    std::copy(A, A + p * p, a);
    std::copy(b, b + p, r);
    if (!solve_small(p, a, r, beta))
        std::fill(beta, beta + p, 0.0);
}

}  // namespace

namespace {

// Newton steps on the censored likelihood of the studies that the folds kept
// (removed[j] 0) from the coefficients fit: every peak study with bounds over
// the support takes the quadratic of its log-likelihood at its fitted mean
// under fit; the others keep theirs. A step whose system cannot be solved
// leaves fit as it is.
void newton_steps(const PermParams* params, int s, const float* rows, const unsigned char* removed,
                  double* fit)
{
    if (params->supportLower == nullptr)
        return;
    const int k = params->nIncluded, p = params->nCoefficients;
    for (int step = 0; step < KZM1_PERM_NEWTON_STEPS; step++) {
        double A[KZM1_PERM_MAX_COEFFICIENTS * KZM1_PERM_MAX_COEFFICIENTS] = {0};
        double b[KZM1_PERM_MAX_COEFFICIENTS] = {0}, next[KZM1_PERM_MAX_COEFFICIENTS];
        for (int j = 0; j < k; j++) {
            if (removed[j])
                continue;
            const float* x = &rows[(size_t)j * p];
            double w = params->studyInformation[j][s], g = params->studyScore[j][s];
            if (params->supportLower[j] != nullptr) {
                const double L = params->supportLower[j][s], U = params->supportUpper[j][s];
                if (std::fabs(U - L) >= KZM1_MLE_EXACT_WIDTH) {
                    const double k1 = params->studyK1[j], k2 = params->studyK2[j];
                    double mu = 0;
                    for (int c = 0; c < p; c++)
                        mu += x[c] * fit[c];
                    float slope = 0, information = 0;
                    kzm1_perm_censored_score(L, U, std::sqrt(k2 * L * L + k1),
                                             std::sqrt(k2 * U * U + k1), mu, &slope, &information);
                    w = information;
                    g = slope + (double)information * mu;
                }
            }
            add_row(p, x, w, g, 1, A, b);
        }
        if (!solve_small(p, A, b, next))
            return;
        std::copy(next, next + p, fit);
    }
}

}  // namespace

void kzm1_perm_design_coefficients(const PermParams* params, int s, const float* rows,
                                   float* beta, unsigned char* removed)
{
    const int k = params->nIncluded, p = params->nCoefficients;
    const float* hyp = params->permHyp;
    auto weight = [&](int j) { return (double)params->studyInformation[j][s]; };
    auto response = [&](int j) { return (double)params->studyScore[j][s]; };
    double A[KZM1_PERM_MAX_COEFFICIENTS * KZM1_PERM_MAX_COEFFICIENTS] = {0}, b[KZM1_PERM_MAX_COEFFICIENTS] = {0};
    double fit[KZM1_PERM_MAX_COEFFICIENTS], trial[KZM1_PERM_MAX_COEFFICIENTS * KZM1_PERM_MAX_COEFFICIENTS + KZM1_PERM_MAX_COEFFICIENTS];
    for (int j = 0; j < k; j++) {
        removed[j] = 0;
        add_row(p, &rows[(size_t)j * p], weight(j), response(j), 1, A, b);
    }
    for (int fold = 0; fold < params->nLeaveOneOut; fold++) {
        int drop = -1;
        double smallest = DBL_MAX;
        for (int j = 0; j < k; j++) {
            if (removed[j])
                continue;
            if (drop < 0)
                drop = j;
            double* At = trial;
            double* bt = trial + p * p;
            std::copy(A, A + p * p, At);
            std::copy(b, b + p, bt);
            add_row(p, &rows[(size_t)j * p], weight(j), response(j), -1, At, bt);
            if (!solve_small(p, At, bt, fit))
                continue;
            double contrast = 0;
            for (int c = 0; c < p; c++)
                contrast += hyp[c] * fit[c];
            if (std::fabs(contrast) < smallest) {
                smallest = std::fabs(contrast);
                drop = j;
            }
        }
        if (drop < 0)
            break;
        removed[drop] = 1;
        add_row(p, &rows[(size_t)drop * p], weight(drop), response(drop), -1, A, b);
    }
    solve_or_zero(p, A, b, fit);
    newton_steps(params, s, rows, removed, fit);
    for (int c = 0; c < p; c++)
        beta[c] = (float)fit[c];
}

namespace {

// A grid map smoothed in place as the fit smooths its coefficient maps.
void smooth_as_the_fit(const PermParams* params, float* grid, float* work)
{
    const float* smoothed = kzm1_perm_smoothed_as_the_fit(params, grid, work);
    if (smoothed != grid)
        std::copy(smoothed, smoothed + *get_kzm1_length(), grid);
}

}  // namespace

const float* kzm1_perm_smoothed_as_the_fit(const PermParams* params, float* grid, float* work)
{
    if (!(params->coefSmooth > 0))
        return grid;
    nifti_1_header* hdr = get_kzm1_hdr();
    short dims[3] = {hdr->dim[1], hdr->dim[2], hdr->dim[3]};
    float sizes[3] = {hdr->srow_x[0], hdr->srow_y[1], hdr->srow_z[2]};
    Q_smooth3d(grid, work, params->coefSmooth, dims, sizes);
    return work;
}

void kzm1_perm_flipped_mean_map(const PermParams* params, const float* signs, float* grid,
                                float* work, unsigned char* removed)
{
    const int length = *get_kzm1_length();
    std::fill(grid, grid + length, 0.0f);
    for (int s = 0; s < params->nSupport; s++)
        grid[params->supportVoxels[s]] = kzm1_perm_flipped_mean(params, s, signs, removed);
    smooth_as_the_fit(params, grid, work);
}

void kzm1_perm_design_coefficient_range(const PermParams* params, const float* rows, int s0, int s1,
                                        float* const* grids, unsigned char* removed)
{
    const int p = params->nCoefficients;
    float beta[KZM1_PERM_MAX_COEFFICIENTS];
    for (int s = s0; s < s1; s++) {
        kzm1_perm_design_coefficients(params, s, rows, beta, removed);
        for (int c = 0; c < p; c++)
            grids[c][params->supportVoxels[s]] = beta[c];
    }
}

void kzm1_perm_design_coefficient_maps(const PermParams* params, const float* rows,
                                       float** grids, float* work, unsigned char* removed)
{
    const int length = *get_kzm1_length(), p = params->nCoefficients;
    for (int c = 0; c < p; c++)
        std::fill(grids[c], grids[c] + length, 0.0f);
    kzm1_perm_design_coefficient_range(params, rows, 0, params->nSupport, grids, removed);
    for (int c = 0; c < p; c++)
        smooth_as_the_fit(params, grids[c], work);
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

namespace {

// The change of tau2 that one Newton step of the fit's tau2 stage makes from
// the fit's tau2 for the studies' data taken at the means: the slope over the
// information. Where the fit's tau2 is 0 (its constrained maximum, where the
// slope need not vanish) it moves only when the slope turns positive.
float tau2_change(const PermParams* params, int v, const float* means, float information)
{
    if (!(information > 0))
        return 0;
    const double tau2 = params->fitTau2[v];
    double s = 0;
    for (int j = 0; j < params->nIncluded; j++)
        s += tau2_slope(params, j, v, means[j], tau2);
    return (float)(tau2 > 0 ? s / information : std::max(0.0, s / information));
}

}  // namespace

void kzm1_perm_tau2_base(const PermParams* params, int v, const float* means, float* change,
                         float* information)
{
    const double tau2 = params->fitTau2[v], h = 1e-4 + 1e-3 * tau2;
    double up = 0, down = 0;
    for (int j = 0; j < params->nIncluded; j++) {
        up += tau2_slope(params, j, v, means[j], tau2 + h);
        down += tau2_slope(params, j, v, means[j], std::max(0.0, tau2 - h));
    }
    *information = (float)(-(up - down) / (tau2 + h - std::max(0.0, tau2 - h)));
    *change = tau2_change(params, v, means, *information);
}

float kzm1_perm_tau2_step(const PermParams* params, int v, const float* means, float baseChange,
                          float information)
{
    // The same arithmetic as the base's, so that the unpermuted studies give
    // the fit's tau2 to the bit.
    const float change = tau2_change(params, v, means, information);
    return std::max(0.0f, params->fitTau2[v] + (change - baseChange));
}

void kzm1_perm_imputed_moments(const PermParams* params, int j, int v, float mu, float tau2,
                               float* mean, float* sd)
{
    const double k1 = params->studyK1[j], k2 = params->studyK2[j];
    const double sigma = std::sqrt(k1 + tau2 + (double)mu * mu * k2);
    kzm1_perm_truncated_moments(mu, sigma, params->studyLower[j][v], params->studyUpper[j][v], mean,
                                sd);
}

namespace {

// A peak study's imputed value y, drawn with the moments baseMean and baseSd,
// at the same standardised place of a draw with the moments drawMean and
// drawSd (its distance from the mean where the first draw had no spread).
float redrawn(float y, float baseMean, float baseSd, float drawMean, float drawSd)
{
    const float deviation = baseSd > 0 ? (y - baseMean) / baseSd * drawSd : y - baseMean;
    return drawMean + deviation;
}

}  // namespace

void kzm1_perm_flipped_value(const PermParams* params, int j, float sign, float y, float variance,
                             float baseMean, float baseSd, float drawMean, float drawSd,
                             float* yOut, float* varianceOut)
{
    if (params->studyLower[j] == nullptr) {
        *yOut = sign * y;
        *varianceOut = variance;
        return;
    }
    const float flipped = sign * redrawn(y, baseMean, baseSd, drawMean, drawSd);
    *yOut = flipped;
    *varianceOut = variance + (flipped * flipped - y * y) * params->studyK2[j];
}

void kzm1_perm_moved_value(const PermParams* params, int i, float y, float variance, float shift,
                           float* yOut, float* varianceOut)
{
    const float moved = y + shift;
    *yOut = moved;
    *varianceOut = variance + (moved * moved - y * y) * params->studyK2[i];
}

int kzm1_perm_sign_flip(const PermParams* params, int imputation, const int* signs,
                        float** effects, float** variances)
{
    const int k = params->nIncluded, length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    const bool peakStudies = params->studyLower != nullptr;
    std::vector<float> sign((size_t)k), plus((size_t)k, 1.0f);
    for (int j = 0; j < k; j++)
        sign[(size_t)j] = (float)signs[j];
    std::vector<float> base, mean, work((size_t)length), means((size_t)k);
    std::vector<unsigned char> removed((size_t)k);
    if (peakStudies) {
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
        if (peakStudies) {
            float change = 0, information = 0;
            std::fill(means.begin(), means.end(), base[(size_t)g]);
            kzm1_perm_tau2_base(params, v, means.data(), &change, &information);
            for (int j = 0; j < k; j++)
                means[(size_t)j] = sign[(size_t)j] * mean[(size_t)g];
            tau2 = kzm1_perm_tau2_step(params, v, means.data(), change, information);
        }
        for (int j = 0; j < k; j++) {
            const float y = params->imputEffects[imputation][j][v];
            const float variance = params->imputVariances[imputation][j][v];
            if (peakStudies) {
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
    const int k = params->nIncluded, N = params->nMaskVoxels;
    for (int v = 0; v < N; v++) {
        const float* fit = params->nuisanceFits[imputation][v];
        for (int j = 0; j < k; j++) {
            const int i = order[j];
            const float y = params->imputEffects[imputation][i][v];
            const float variance = params->imputVariances[imputation][i][v];
            kzm1_perm_moved_value(params, i, y, variance, fit[j] - fit[i], &effects[j][v],
                                  &variances[j][v]);
#ifdef KZM_FRONTEND
            name_permuted_variance_nan(j, v, variances[j][v], y - fit[i], fit[j], effects[j][v],
                                       params->studyK1[i], params->studyK2[i]);
#endif
        }
    }
    return 0;
}

gsl_matrix* kzm1_perm_permuted_design(const PermParams* params, const int* order)
{
    gsl_matrix* X = centred_design(params);
    const int k = (int)X->size1, p = (int)X->size2;
    bool identity = true;
    for (int j = 0; j < k; j++)
        identity = identity && order[j] == j;
    if (identity)
        return X;
    // The tested columns less their least-squares fit on the nuisance
    // columns (those whose hypothesis weight is 0), by the normal equations.
    std::vector<int> nuisance, tested;
    for (int c = 0; c < p; c++)
        (params->permHyp[c] == 0 ? nuisance : tested).push_back(c);
    const int q = (int)nuisance.size();
    std::vector<double> residual((size_t)k * p, 0.0);
    for (int t : tested) {
        double A[KZM1_PERM_MAX_COEFFICIENTS * KZM1_PERM_MAX_COEFFICIENTS] = {0};
        double b[KZM1_PERM_MAX_COEFFICIENTS] = {0}, g[KZM1_PERM_MAX_COEFFICIENTS] = {0};
        for (int j = 0; j < k; j++)
            for (int r = 0; r < q; r++) {
                b[r] += gsl_matrix_get(X, j, nuisance[(size_t)r]) * gsl_matrix_get(X, j, t);
                for (int c = 0; c < q; c++)
                    A[r * q + c] += gsl_matrix_get(X, j, nuisance[(size_t)r]) *
                                    gsl_matrix_get(X, j, nuisance[(size_t)c]);
            }
        if (q == 0 || !solve_small(q, A, b, g))
            std::fill(g, g + KZM1_PERM_MAX_COEFFICIENTS, 0.0);
        for (int j = 0; j < k; j++) {
            double fitted = 0;
            for (int r = 0; r < q; r++)
                fitted += gsl_matrix_get(X, j, nuisance[(size_t)r]) * g[r];
            residual[(size_t)j * p + t] = gsl_matrix_get(X, j, t) - fitted;
        }
    }
    // Study order[j] takes the residuals of row j.
    for (int j = 0; j < k; j++)
        for (int t : tested)
            gsl_matrix_set(X, order[j], t, residual[(size_t)j * p + t]);
    return X;
}

void kzm1_perm_design_rows(const gsl_matrix* X, float* rows)
{
    for (size_t j = 0; j < X->size1; j++)
        for (size_t c = 0; c < X->size2; c++)
            rows[j * X->size2 + c] = (float)gsl_matrix_get(X, j, c);
}

void kzm1_perm_redraw_voxel(const PermParams* params, int j, int v, int grid, float mu, float tau2,
                            float* a, float* effect, float* variance, size_t stride)
{
    const float L = params->studyLower[j][v], U = params->studyUpper[j][v];
    const float k1 = params->studyK1[j], k2 = params->studyK2[j];
    const int m = params->imputCount;
    float P = 0, r = 0, weight = 0, mix = 0;
    int mode = KZM1_MI_MIDPOINT;
    const int kernel = kzm1_mi_choose_kernel(grid, L, U, mu, tau2, k1, k2, &P, &r, &weight);
    if (kernel >= 0) {
        const kzm1_mi_kernel* K =
            &params->kernels->list[(size_t)params->voxelKernels[(size_t)kernel * params->nMaskVoxels + v]];
        int diagnostic;
        mode = kzm1_mi_smoothing(K, params->borderVoxels[v] != 0, r, &mix, &diagnostic);
        if (mode == KZM1_MI_SMOOTH)
            kzm1_grf_applyKernelTaps(grid, K->taps, P, mix, params->studyFields[j], params->fieldSlot, m,
                                     kzm1_grf_fieldStride(m), &get_kzm1_hdr()->dim[1], a);
    }
    kzm1_mi_values(mode, L, U, k1, k2, a, m, effect, variance, stride);
}

int kzm1_perm_redrawn_maps(const PermParams* params, const int* order, float*** effects,
                           float*** variances)
{
    const int k = params->nIncluded, p = params->nCoefficients, m = params->imputCount;
    const int length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    gsl_matrix* X = kzm1_perm_permuted_design(params, order);
    std::vector<float> rows((size_t)k * p);
    kzm1_perm_design_rows(X, rows.data());
    Q_free_matrix(X);
    // The fit of the permuted design and of the model's own, as grid maps.
    std::vector<std::vector<float>> grids((size_t)2 * p, std::vector<float>((size_t)length));
    std::vector<float*> pointers;
    for (std::vector<float>& g : grids)
        pointers.push_back(g.data());
    std::vector<float> work((size_t)length), a((size_t)m), base((size_t)k), means((size_t)k);
    std::vector<float> e((size_t)m), w((size_t)m);
    std::vector<unsigned char> removed((size_t)k);
    kzm1_perm_design_coefficient_maps(params, rows.data(), pointers.data(), work.data(), removed.data());
    kzm1_perm_design_coefficient_maps(params, params->modelDesign, pointers.data() + p, work.data(),
                                      removed.data());
    for (int g = 0, v = 0; g < length; g++) {
        if (mask[g] == 0)
            continue;
        for (int j = 0; j < k; j++) {
            float mu = 0, mu0 = 0;
            for (int c = 0; c < p; c++) {
                mu += rows[(size_t)j * p + c] * grids[(size_t)c][(size_t)g];
                mu0 += params->modelDesign[(size_t)j * p + c] * grids[(size_t)(p + c)][(size_t)g];
            }
            means[(size_t)j] = mu;
            base[(size_t)j] = mu0;
        }
        float change = 0, information = 0;
        kzm1_perm_tau2_base(params, v, base.data(), &change, &information);
        const float tau2 = kzm1_perm_tau2_step(params, v, means.data(), change, information);
        for (int j = 0; j < k; j++) {
            if (params->studyLower[j] == nullptr) {
                for (int i = 0; i < m; i++) {
                    effects[i][j][v] = params->imputEffects[i][j][v];
                    variances[i][j][v] = params->imputVariances[i][j][v];
                }
                continue;
            }
            const float mu = params->imputedMean[j][v] + (means[(size_t)j] - base[(size_t)j]);
            kzm1_perm_redraw_voxel(params, j, v, g, mu, tau2, a.data(), e.data(), w.data(), 1);
            for (int i = 0; i < m; i++) {
                effects[i][j][v] = e[(size_t)i];
                variances[i][j][v] = w[(size_t)i];
            }
        }
        v++;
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

namespace {

// Linear-model mode with peak studies: every imputation of the studies
// imputed again for an order (kzm1_perm_redrawn_maps) and its meta-analysis
// on the permuted design.
void redrawn_meta(const PermParams* params, const int* order,
                  std::vector<std::vector<float>>* estimates,
                  std::vector<std::vector<float>>* variances)
{
    const int k = params->nIncluded, m = params->imputCount, N = params->nMaskVoxels;
    std::vector<std::vector<float>> maps((size_t)2 * m * k, std::vector<float>((size_t)N));
    std::vector<float*> pointers;
    for (std::vector<float>& map : maps)
        pointers.push_back(map.data());
    std::vector<float**> effects, variancesOf;
    for (int i = 0; i < m; i++) {
        effects.push_back(&pointers[(size_t)i * k]);
        variancesOf.push_back(&pointers[(size_t)(m + i) * k]);
    }
    kzm1_perm_redrawn_maps(params, order, effects.data(), variancesOf.data());
    gsl_matrix* X = kzm1_perm_permuted_design(params, order);
    temporal_lm_matrices* T = contrast_work_set(params);
    for (int i = 0; i < m; i++)
        kzm1_lm_execute_meta("", X, k, params->includedStudies, params->permVar1, params->permVar2,
                             params->permVar3, params->permVar4, (*estimates)[(size_t)i].data(),
                             (*variances)[(size_t)i].data(), 1, T, effects[(size_t)i],
                             variancesOf[(size_t)i], nullptr, params->hetParams, N);
    free_work_set(T);
    Q_free_matrix(X);
}

}  // namespace

void kzm1_perm_z_map_literal(PermParams* params, int p, float* z)
{
    const int m = params->imputCount, N = params->nMaskVoxels;
    const bool redrawn = params->permMode == 1 && params->studyLower != nullptr;
    if (params->permMode == 1 && !redrawn)
        for (int i = 0; i < m; i++)
            if (params->nuisanceFits == nullptr || params->nuisanceFits[i] == nullptr)
                kzm1_perm_regress_nuissanceonly_model(params, i);
    std::vector<std::vector<float>> estimates((size_t)m, std::vector<float>((size_t)N));
    std::vector<std::vector<float>> variances((size_t)m, std::vector<float>((size_t)N));
    if (redrawn)
        redrawn_meta(params, params->permOrders[p], &estimates, &variances);
    else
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
