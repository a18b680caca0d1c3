// Voxel loops of the per-voxel random-effects meta-regression, and the
// lookup and saving of its result maps.
#include "libkzm1_lm_execute.h"

#include "Q_distributions.h"
#include "Q_matrix.h"
#include "Q_nifti.h"
#include "Q_outputs.h"
#include "Q_rawmap.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "Q_table.h"
#include "libkzm1_common.h"
#include "libkzm1_lm_start.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Defined at namespace scope so that it can be shared; add_result_maps locks whatever mutex it is
// given, and only around the list changes.
std::mutex lm_maps_mutex;

namespace {

// Suffixes of the result maps, in the order in which they are added.
const char* const kMapSuffixes[] = {"", "_var", "_z", "_QH", "_z_QH", "_I2"};
// Indexed by coefficient, so at most five coefficient maps can be named.
const char* const kBetaSuffixes[] = {"_beta0", "_beta1", "_beta2", "_beta3", "_beta4"};

// Adds the loop's result maps to the global map list, holding the mutex
// (when given) only while the list changes.
kzm1_lm_outputs add_result_maps(const char* prefix, int p, bool betas, std::mutex* mutex,
                                int voxelsMask)
{
    kzm1_lm_outputs out = {};
    if (mutex != nullptr)
        mutex->lock();
    // These pointers let one loop bind the six suffixes, whose order matches kMapSuffixes: "" is
    // the estimate and "_I2" is I2.
    float** first[] = {&out.estimate, &out.variance, &out.z, &out.Q, &out.zQ, &out.I2};
    for (int m = 0; m < 6; m++)
        *first[m] = kzm1_lm_add_map(prefix, kMapSuffixes[m], voxelsMask);
    // Without betas, tau2 and beta stay null from the zero initialisation, and the range loop then
    // skips them.
    if (betas) {
        out.tau2 = kzm1_lm_add_map(prefix, "_tau2", voxelsMask);
        for (int j = 0; j < p; j++)
            out.beta[j] = kzm1_lm_add_map(prefix, kBetaSuffixes[j], voxelsMask);
    }
    if (mutex != nullptr)
        mutex->unlock();
    return out;
}

// The k input maps of the included studies: the caller's arrays (indexed
// by table position, or by inclusion order for the estimate-only loop) when
// both are given, else the analysis state's per-study pointers.
void input_maps(int k, const int* studies, float** ymaps, float** vmaps, bool byInclusion,
                std::vector<float*>* ys, std::vector<float*>* vs)
{
    const bool caller = ymaps != nullptr && vmaps != nullptr;
    float** yall = caller ? ymaps : get_kzm1_vp_pointers();
    float** vall = caller ? vmaps : get_kzm1_vp_pointers_var();
    ys->resize(k);
    vs->resize(k);
    for (int i = 0; i < k; i++) {
        // Example: with studies = {3, 7}, the state arrays are read at 3 and 7, but caller arrays
        // with byInclusion are read at 0 and 1.
        const int s = caller && byInclusion ? i : studies[i];
        (*ys)[i] = yall[s];
        (*vs)[i] = vall[s];
    }
}

// Both public loops share this; betas only decides whether tau2 and coefficient maps are created.
// The whole volume, from voxel 0 to the stored length, is fitted in one call.
int run_loop(bool betas, const char* prefix, gsl_matrix* X, int k, int* studies,
             temporal_lm_matrices* T, float** ymaps, float** vmaps, std::mutex* mutex,
             HeterogeneityParams* het, int voxelsMask)
{
    std::vector<float*> ys, vs;
    input_maps(k, studies, ymaps, vmaps, false, &ys, &vs);
    const kzm1_lm_outputs out = add_result_maps(prefix, T->p, betas, mutex, voxelsMask);
    kzm1_lm_execute_range(X, k, ys.data(), vs.data(), T, het, voxelsMask, 0, *get_kzm1_length(), &out);
    return 0;
}

}  // namespace

// The four name arguments and the int are unused here.
int kzm1_lm_execute(const char* prefix, gsl_matrix* X, int k, int* studies, const char*,
                    const char*, const char*, const char*, int, temporal_lm_matrices* T,
                    float** ymaps, float** vmaps, std::mutex* mutex, HeterogeneityParams* het,
                    int voxelsMask)
{
    return run_loop(false, prefix, X, k, studies, T, ymaps, vmaps, mutex, het, voxelsMask);
}

int kzm1_lm_execute_save_betas(const char* prefix, gsl_matrix* X, int k, int* studies,
                               const char*, const char*, const char*, const char*, int,
                               temporal_lm_matrices* T, float** ymaps, float** vmaps,
                               std::mutex* mutex, HeterogeneityParams* het, int voxelsMask)
{
    return run_loop(true, prefix, X, k, studies, T, ymaps, vmaps, mutex, het, voxelsMask);
}

// Only the estimate and variance go into the caller's arrays; the other outputs stay null, so the
// range loop skips them. The prefix and mutex are ignored.
int kzm1_lm_execute_meta(const char*, gsl_matrix* X, int k, int* studies, const char*,
                         const char*, const char*, const char*, float* estimate, float* variance,
                         int, temporal_lm_matrices* T, float** ymaps, float** vmaps, std::mutex*,
                         HeterogeneityParams* het, int voxelsMask)
{
    std::vector<float*> ys, vs;
    input_maps(k, studies, ymaps, vmaps, true, &ys, &vs);
    kzm1_lm_outputs out = {};
    out.estimate = estimate;
    out.variance = variance;
    kzm1_lm_execute_range(X, k, ys.data(), vs.data(), T, het, voxelsMask, 0, *get_kzm1_length(), &out);
    return 0;
}

// Fits the voxels in [firstVoxel, endVoxel) that lie inside the study mask. j indexes both the
// input and the result maps: with voxelsMask 0 they are full volumes and j advances at every
// voxel, otherwise they hold only in-mask voxels and j advances only after a fit.
int kzm1_lm_execute_range(gsl_matrix* X, int k, float* const* ymaps, float* const* vmaps,
                          temporal_lm_matrices* T, const HeterogeneityParams* het, int voxelsMask,
                          int firstVoxel, int endVoxel, const kzm1_lm_outputs* out)
{
    const int p = T->p;
    const float df = (float)(k - p);
    // The 0.5 point of the chi-square with k - p degrees of freedom, computed once and only when
    // zQ is written.
    const double qMedian = out->zQ != nullptr ? Q_qchisq(0.5, k - p, 0) : 0;
    const float* mask = get_kzm1_v_studymask();
    // y and v share the work set's 2k scratch floats: the first k hold effects and the next k hold
    // variances, refilled at each voxel.
    float* y = T->valueScratch;
    float* v = T->valueScratch + k;
    kzm1_lm_voxel_fit fit;
    long j = 0;
    for (int voxel = firstVoxel; voxel < endVoxel; voxel++) {
        if (mask[voxel] == 0) {  // NaN counts as inside
            if (voxelsMask == 0)
                j++;
            continue;
        }
        for (int i = 0; i < k; i++) {
            y[i] = ymaps[i][j];
            v[i] = vmaps[i][j];
        }
        kzm1_lm_fit_voxel(X, k, y, v, T, het, &fit);
        out->estimate[j] = fit.estimate;
        out->variance[j] = fit.variance;
        if (out->z != nullptr)
            out->z[j] = (float)(fit.estimate / std::sqrt((double)fit.variance));
        if (out->Q != nullptr)
            out->Q[j] = fit.Q;
        if (out->zQ != nullptr)
            out->zQ[j] = fit.Q > qMedian ? (float)Q_chisq2z(fit.Q, k - p) : 0;
        if (out->I2 != nullptr)
            out->I2[j] = fit.Q > df ? 100 * (1 - df / fit.Q) : 0;
        if (out->tau2 != nullptr)
            out->tau2[j] = fit.tau2;
        for (int b = 0; b < p; b++)
            if (out->beta[b] != nullptr)
                out->beta[b][j] = fit.beta[b];
        j++;
    }
    return 0;
}

// The design has p = 1 plus the number of non-empty moderators. Each refusal prints a warning and
// returns null; on success the caller owns X and frees it with Q_free_matrix.
gsl_matrix* kzm1_lm_design(const char* model, int k, const int* studies, const char* var1,
                           const char* var2, const char* var3, const char* var4)
{
    const char* vars[4] = {var1, var2, var3, var4};
    int p = 1;
    for (const char* var : vars)
        if (var != nullptr && var[0] != '\0')
            p++;
    if (k < p) {
        kzm1_print_text('w', "Model '%s' cannot be fitted: %s", model,
                        "there are fewer included studies than coefficients");
        return nullptr;
    }
    // A cell that is no number, and a moderator without spread, are refused
    // here, before the design is built, so that the command stops rather
    // than the process.
    const std::string cells = kzm1_moderator_cell_problem(k, studies, vars);
    if (!cells.empty()) {
        kzm1_print_text('w', "Model '%s' cannot be fitted: %s", model, cells.c_str());
        return nullptr;
    }
    char** table = get_kzm_table();
    for (const char* var : vars) {
        if (var == nullptr || var[0] == '\0')
            continue;
        const int row = Q_get_table_row_pos_or_die(table, var);
        float first = 0, value = 0;
        // The +1 skips the table's first column when moving from study index to table column.
        Q_cell_float(TABLE(table, row, studies[0] + 1), &first);
        bool constant = true;
        // Stops at the first value that differs; for example, values 1, 1, 2 end the check at i =
        // 2.
        for (int i = 1; i < k && constant; i++) {
            Q_cell_float(TABLE(table, row, studies[i] + 1), &value);
            constant = value == first;
        }
        if (constant) {
            kzm1_print_text('w', "Model '%s' cannot be fitted: moderator '%s' has the same value "
                                 "in all %d included studies", model, var, k);
            return nullptr;
        }
    }
    gsl_matrix* X = kzm1_mat_x(k, studies, var1, var2, var3, var4);
    // The rank check of the built matrix can still refuse it, for example when moderators are
    // collinear; X is freed in that case.
    if (const char* problem = kzm1_lm_design_problem(X, k)) {
        kzm1_print_text('w', "Model '%s' cannot be fitted: %s", model, problem);
        Q_free_matrix(X);
        return nullptr;
    }
    return X;
}

// Linear search for the full name prefix + suffix, in which the first match wins and null entries
// are skipped; returns null when the name is absent.
float* kzm1_lm_get_map(const char* prefix, const char* suffix)
{
    const std::string name = std::string(prefix) + suffix;
    const int count = *get_kzm_maps();
    char** names = get_kzm_vs_maps();
    for (int m = 0; m < count; m++)
        if (names[m] != nullptr && name == names[m])
            return get_kzm1_vpv_maps()[m];
    return nullptr;
}

int kzm1_lm_save_map_if_required(const char* prefix, const char* suffix, int voxelsMask)
{
    float* data = kzm1_lm_get_map(prefix, suffix);
    // With no such map, nothing is written and -1 tells the caller.
    if (data == nullptr)
        return -1;
    kzm1_lm_save_map(data, prefix, suffix, voxelsMask);
    return 0;
}

void kzm1_lm_save_map(float* data, const char* prefix, const char* suffix, int voxelsMask)
{
    // A non-zero voxelsMask is the number of stored in-mask voxels, saved as raw binary; otherwise
    // the whole volume is saved as NIfTI with the analysis header.
    if (voxelsMask != 0) {
        if (Q_save_binary(data, voxelsMask, "%s%s.kzmimage.bin", prefix, suffix) < 0)
            Q_output_error("%s%s.kzmimage.bin", prefix, suffix);
    } else {
        float* volumes[1] = {data};
        Q_save_nifti(*get_kzm1_hdr(), 1001, 0, 1, *get_kzm1_length(), volumes, "%s%s.nii.gz",
                     prefix, suffix);
    }
}
