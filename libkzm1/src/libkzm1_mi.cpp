// Multiple imputation of study maps. For every peak study and imputation a
// map inside the study's bounds: at each voxel the fitted model (prediction,
// tau2 and the study's variance formula) gives a normal truncated to the
// bounds, turned into a mean fraction P and a wanted dispersion r; the voxel's
// kernel smooths a field of uniform draws into a value in [0, 1] with that
// mean and dispersion, which places the imputed effect between the bounds.
//
// Working maps hold the study-mask voxels only. The random fields are kept
// only at voxels that some kernel box reads; the draws of the other voxels are
// skipped by jumping the generator ahead, so the sequence of draws is that of
// drawing every grid voxel. The kernel smoothing runs in worker threads over
// contiguous voxel ranges; the output does not depend on their number. The
// draw at a voxel and the fields are libkzm1_mi_draw's, which the permutation
// test shares.
#include "libkzm1_mi.h"

#include <gsl/gsl_matrix.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_nifti.h"
#include "Q_outputs.h"
#include "Q_rawmap.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "Q_table.h"
#include "Q_threads.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_fit.h"
#include "libkzm1_fit_mem.h"
#include "libkzm1_grf.h"
#include "libkzm1_maplists.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

static const char* const LOG_KERNELS = "log/logKernelsSelected";
static const char* const LOG_IMPUTATIONS = "log/logImputations";

// Most coefficient maps a model has: the intercept and four moderators.
enum { MI_MAX_COEFFICIENTS = 5 };

// Voxels per step of the kernel smoothing; after each step the main thread
// prints the step's diagnostics and progress in voxel order.
enum { MI_CHUNK = 4096 };

// ---------------------------------------------------------------- run state

struct MiRun {
    const char* folder;
    int m;
    int threads;
    // Grid and study mask: the mask voxels in ascending order.
    int length;
    short dim[3];
    float voxelSize[3], origin[3];
    std::vector<int> maskVoxel;
    // Fitted model.
    gsl_matrix* X;
    int ncoef;
    float* coef[MI_MAX_COEFFICIENTS];
    float* tau2;
    // Per mask voxel, kept from study to study: mean fraction, wanted
    // dispersion and kernel number (-1 none).
    std::vector<float> P, r;
    std::vector<int> kernel;
    // Per mask voxel of the current study.
    std::vector<float> L, U, mix;
    std::vector<unsigned char> mode, diagnostic;
    std::vector<int> kernelIndex;
    // Imputed effect and variance maps, imputation i at [i * masked + j].
    std::vector<float> effect, variance;
    // Random fields at the voxels that kernel boxes read: voxel x, imputation
    // i at fields[slot[x] * stride + i], the stride of kzm1_grf_fieldStride;
    // the values beyond m of a slot are 0.
    std::vector<int> slot;
    float* fields;  // not cleared: every slot is drawn
    size_t fieldsCapacity;
    uint32_t state;
    // Kernels by number and extents.
    kzm1_mi_kernels kernels;
    FILE* log;
    // Progress.
    time_t start;
    long long total, done;
    int last;
    long long unusable;  // voxels whose dispersion or mixing weight is NaN
};

static void progress(MiRun* run, long long count)
{
    run->last = reportProgress(run->start, run->total, count, run->last, 100);
}

static int masked(const MiRun& run) { return (int)run.maskVoxel.size(); }

// ---------------------------------------------------------------- inputs

// A full-grid map of the grid's size, or the fatal error naming its file.
static float* load_grid_map(const char* path)
{
    nifti_1_header hdr;
    int length = 0;
    float* map = nullptr;
    Q_load_nifti_one_or_die(&hdr, &length, &map, "%s", path);
    if (length != *get_kzm1_length()) Q_error("NIfTI file '%s' have a wrong size", path);
    return map;
}

// The two preprocessed maps "pp/<study><first>.nii.gz" and
// "pp/<study><second>.nii.gz" at the voxels of the study mask (value not 0).
static void load_study_maps(const char* study, const char* first, const char* second, const float* mask,
                            std::vector<float>* a, std::vector<float>* b)
{
    const int length = *get_kzm1_length();
    const char* suffix[2] = {first, second};
    std::vector<float>* out[2] = {a, b};
    for (int s = 0; s < 2; s++) {
        char path[Q_BUFFER];
        Q_format(path, Q_BUFFER, "pp/%s%s.nii.gz", study, suffix[s]);
        float* map = load_grid_map(path);
        out[s]->clear();
        for (int v = 0; v < length; v++)
            if (mask[v] != 0) out[s]->push_back(map[v]);
        free(map);
    }
}

// Hedges g variance coefficients of a study from its sample sizes: Var(g) =
// k1 + k2 g^2 (one sample when n2 is 0).
static void study_k1_k2(int n1, int n2, float* k1, float* k2)
{
    double a, b, c;
    if (n2 == 0) {
        *k1 = (float)(1.0 / n1);
        a = (n1 - 2) / 2.0;
        b = (n1 - 1) / 2.0;
        c = (n1 - 3) / 2.0;
    } else {
        const int N = n1 + n2;
        *k1 = (float)(1.0 / n1 + 1.0 / n2);
        a = (N - 3) / 2.0;
        b = (N - 2) / 2.0;
        c = (N - 4) / 2.0;
    }
    const float R = (float)std::exp((double)(Q_loggamma((float)a) - Q_loggamma((float)b)));
    *k2 = (float)(1.0 - c * (double)(R * R));
}

static int table_int(char** table, int row, int col)
{
    if (row < 0) return 0;
    const char* cell = TABLE(table, row, col);
    return kzmtable_subjects(cell);
}

// ---------------------------------------------------------------- files

// Completes an output of the step (a report, a log), which joins the record
// of its writes that are synced before the step is done.
static void close_or_die(FILE* f, const char* path)
{
    Q_closew_or_die(f, ferror(f) == 0);
    Q_written_note(path);
}

// Creates the folder of imputation i; a folder that cannot be made is fatal.
static void make_imputation_folder(const char* folder, int i)
{
    Q_mkdir("%s/mi/i%05d", folder, i);
    if (!Q_dir_exists("%s/mi/i%05d", folder, i)) Q_error("Folder '%s/mi/i%05d' cannot be created", folder, i);
}

// True for an imputation folder name "i" followed by five digits.
static bool imputation_folder_number(const char* name, int* number)
{
    if (name[0] != 'i' || strlen(name) != 6) return false;
    for (int c = 1; c < 6; c++)
        if (name[c] < '0' || name[c] > '9') return false;
    *number = atoi(name + 1);
    return true;
}

// Removes the imputation folders of an earlier run with more imputations, so
// that no later stage reads an imputation of that run.
static void remove_stale_imputations(const char* folder, int m)
{
    static char mi[Q_BUFFER], sub[Q_BUFFER];
    Q_format(mi, Q_BUFFER, "%s/mi", folder);
    char** names = nullptr;
    const int n = Q_ls(&names, mi, "i", "");
    for (int f = 0; f < n; f++) {
        int number;
        if (!imputation_folder_number(names[f], &number) || number < m) continue;
        Q_format(sub, Q_BUFFER, "%s/%s", mi, names[f]);
        char** files = nullptr;
        const int count = Q_ls(&files, sub, "", "");
        for (int e = 0; e < count; e++) {
            if (strcmp(files[e], ".") == 0 || strcmp(files[e], "..") == 0) continue;
            if (Q_rm("%s/%s", sub, files[e]) != 0) Q_error("File '%s/%s' cannot be removed", sub, files[e]);
        }
        Q_free_vs_string(count, files);
        free(files);
        if (Q_rm("%s", sub) != 0) Q_error("Folder '%s' cannot be removed", sub);
    }
    Q_free_vs_string(n, names);
    free(names);
}

// Unregisters the maps of those imputation folders ("mi/iNNNNN/..." with
// NNNNN >= m), so that the model lists only the imputations of this run.
static void unregister_stale_imputations(RuvoKzmModelConf* mc, int m)
{
    static char folder_name[7];
    for (const std::string& name : mc->GetMaps()) {
        if (name.compare(0, 3, "mi/") != 0 || name.size() < 10 || name[9] != '/') continue;
        memcpy(folder_name, name.c_str() + 3, 6);
        folder_name[6] = '\0';
        int number;
        if (imputation_folder_number(folder_name, &number) && number >= m) mc->RemoveMap(name.c_str());
    }
}

// Writes imputation i's effect and variance maps of a study for every i in
// worker threads: the compact maps effect + i * stride and variance + i *
// stride (stride 0: the same maps for every imputation). registered(i) runs on
// the calling thread in imputation order once imputation i is written.
static void write_imputations(const char* folder, const char* study, int m, int threads, int n,
                              const float* effect, const float* variance, size_t stride,
                              const std::function<void(int)>& registered)
{
    kzm1_run_blocks(
        m, threads, 1, m,
        [&](int i, int, int, int) {
            make_imputation_folder(folder, i);
            const float* maps[2] = {effect + stride * i, variance + stride * i};
            const char* suffix[2] = {"", "_var"};
            for (int s = 0; s < 2; s++) {
                if (Q_save_binary(maps[s], n, "%s/mi/i%05d/%s_I%05d%s.kzmimage.bin", folder, i, study, i,
                                  suffix[s]) >= 0)
                    continue;
                Q_output_error("%s/mi/i%05d/%s_I%05d%s.kzmimage.bin", folder, i, study, i, suffix[s]);
            }
        },
        [&](int i, int, int) { registered(i); });
}

int kzm1_mi_use_spm_as_imputation(const char* study, int nImputs, const char* analysisFolder,
                                  const float* studyMask)
{
    if (nImputs <= 0) return 0;
    std::vector<float> effect, variance;
    load_study_maps(study, "", "_var", studyMask, &effect, &variance);
    write_imputations(analysisFolder, study, nImputs, 1, (int)effect.size(), effect.data(), variance.data(), 0,
                      [](int) {});
    return 0;
}

int kzm1_mi_write_report_file(const char* analysisFolder, int nImputs, int voxelMM, const char* corTemplate,
                              int voxelsMask)
{
    static char path[Q_BUFFER];
    Q_format(path, Q_BUFFER, "%s/mi/mi_report.txt", analysisFolder);
    FILE* f = Q_openw("%s", path);
    if (!f) return -1;
    char now[32];
    timeToString(time(nullptr), now);
    fprintf(f, "====== RUVO KZM MI Report ======\n");
    fprintf(f, "Folder: %s\n", analysisFolder);
    fprintf(f, "Date finished: %s\n", now);
    fprintf(f, "Number of imputations: %d\n", nImputs);
    fprintf(f, "Voxel size %d\n", voxelMM);
    fprintf(f, "Correlation template %s\n", corTemplate);
    fprintf(f, "Voxels in mask %d\n", voxelsMask);
    fprintf(f, "======--------------------======\n");
    close_or_die(f, path);
    return 0;
}

// ---------------------------------------------------------------- a peak study

// One line of the kernel log.
static void log_kernel(std::string* lines, int v, float weight, int kernel, float kernelWeight)
{
    char line[128];
    const int n = snprintf(line, sizeof line, "%d %f %d %f \n", v, weight, kernel, kernelWeight);
    lines->append(line, (size_t)std::min(n, (int)sizeof line - 1));
}

// Pass 1 for the mask voxels first ... last: the truncated normal of the
// fitted model and the kernel that gives its dispersion. Writes the voxels'
// log lines to `lines`; returns the voxels whose dispersion is NaN.
static long long choose_kernels(MiRun* run, int p, float k1, float k2, int first, int last, std::string* lines)
{
    long long unusable = 0;
    lines->clear();
    for (int j = first; j <= last; j++) {
        const int v = run->maskVoxel[j];
        const float L = run->L[j], U = run->U[j];
        run->kernel[j] = -1;
        const float mu = kzm1_mi_fitted_mean(run->X, p, run->coef, v);
        float kernelWeight = 0;
        const int kernel = kzm1_mi_choose_kernel(v, L, U, mu, run->tau2[v], k1, k2, &run->P[j], &run->r[j],
                                                 &kernelWeight);
        if (kernel == KZM1_MI_NO_DRAW) {
            log_kernel(lines, v, run->r[j], -1, 0);
            continue;
        }
        if (std::isnan(run->r[j])) unusable++;
        run->kernel[j] = kernel;
        log_kernel(lines, v, run->r[j], run->kernel[j], kernelWeight);
    }
    return unusable;
}

// Pass 1 over every mask voxel in worker threads; the log lines and progress
// follow in voxel order.
static void choose_all_kernels(MiRun* run, int p, float k1, float k2)
{
    run->done += 1;
    const int window = 4 * run->threads;
    std::vector<std::string> lines((size_t)window);
    std::vector<long long> unusable((size_t)window);
    kzm1_run_blocks(
        masked(*run), run->threads, MI_CHUNK, window,
        [&](int first, int last, int, int slot) {
            unusable[(size_t)slot] = choose_kernels(run, p, k1, k2, first, last, &lines[(size_t)slot]);
        },
        [&](int, int last, int slot) {
            const std::string& text = lines[(size_t)slot];
            if (fwrite(text.data(), 1, text.size(), run->log) != text.size()) Q_write_error(run->log);
            run->unusable += unusable[(size_t)slot];
            progress(run, run->done + run->maskVoxel[last]);
        });
}

// How pass 2 treats each mask voxel, with the kernel and mixing weight of
// the smoothed ones; a NaN mixing weight counts as no kernel.
static void plan_smoothing(MiRun* run)
{
    for (int j = 0; j < masked(*run); j++) {
        const int v = run->maskVoxel[j];
        const kzm1_mi_kernel* kernel = nullptr;
        bool border = false;
        if (run->kernel[j] >= 0) {
            run->kernelIndex[j] = kzm1_mi_cached_kernel(&run->kernels, v, run->kernel[j], run->dim);
            kernel = &run->kernels.list[(size_t)run->kernelIndex[j]];
            border = kzm1_grf_isBorderVoxel(v, run->dim, run->voxelSize, run->origin);
        }
        int diagnostic;
        run->mode[j] = (unsigned char)kzm1_mi_smoothing(kernel, border, run->r[j], &run->mix[j], &diagnostic);
        run->diagnostic[j] = (unsigned char)diagnostic;
        if (kernel != nullptr && !border && run->mode[j] == KZM1_MI_MIDPOINT) run->unusable++;
    }
}

// Field slots for the voxels that the boxes of the smoothed voxels read.
static int assign_field_slots(MiRun* run)
{
    std::vector<int> voxels;
    std::vector<unsigned char> extents;
    for (int j = 0; j < masked(*run); j++) {
        if (run->mode[j] != KZM1_MI_SMOOTH) continue;
        voxels.push_back(run->maskVoxel[j]);
        const unsigned char* e = run->kernels.list[(size_t)run->kernelIndex[j]].extents;
        extents.insert(extents.end(), e, e + 6);
    }
    return kzm1_mi_field_slots(run->dim, (int)voxels.size(), voxels.data(), extents.data(), run->slot.data());
}

// Pass 2 for mask voxels [begin, end): the imputed effect and variance of
// every imputation.
static void impute_range(MiRun* run, int begin, int end, float k1, float k2)
{
    const int m = run->m;
    const size_t n = run->maskVoxel.size();
    std::vector<float> a((size_t)m);
    for (int j = begin; j < end; j++) {
        if (run->mode[j] == KZM1_MI_SMOOTH) {
            const kzm1_mi_kernel& kernel = run->kernels.list[(size_t)run->kernelIndex[j]];
            kzm1_grf_applyKernelTaps(run->maskVoxel[j], kernel.taps, run->P[j], run->mix[j], run->fields,
                                     run->slot.data(), m, kzm1_grf_fieldStride(m), run->dim, a.data());
        }
        kzm1_mi_values(run->mode[j], run->L[j], run->U[j], k1, k2, a.data(), m, &run->effect[j], &run->variance[j], n);
    }
}

static void smooth_and_impute(MiRun* run, float k1, float k2)
{
    const long long base = run->done + run->length;
    kzm1_run_blocks(
        masked(*run), run->threads, MI_CHUNK, masked(*run),
        [&](int first, int last, int, int) { impute_range(run, first, last + 1, k1, k2); },
        [&](int first, int last, int) {
            // Every imputation's smoothing of a voxel reports the same diagnostics.
            for (int j = first; j <= last; j++) {
                if (run->kernel[j] < 0 || run->diagnostic[j] == KZM1_GRF_MIX_OK) continue;
                const float s = run->kernels.list[(size_t)run->kernelIndex[j]].squares;
                for (int i = 0; i < run->m; i++)
                    kzm1_grf_printMixingDiagnostic(run->diagnostic[j], run->r[j], s, run->mix[j]);
            }
            progress(run, base + run->maskVoxel[last]);
        });
    run->done = base + run->length - 1;
}

static void save_imputations(MiRun* run, RuvoKzmModelConf* mc, const char* study)
{
    const int n = masked(*run);
    write_imputations(run->folder, study, run->m, run->threads, n, run->effect.data(), run->variance.data(),
                      (size_t)n, [&](int i) {
                          char name[Q_BUFFER];
                          Q_format(name, Q_BUFFER, "mi/i%05d/%s_I%05d.kzmimage.bin", i, study, i);
                          mc->AddMap(name, 1);
                          Q_format(name, Q_BUFFER, "mi/i%05d/%s_I%05d_var.kzmimage.bin", i, study, i);
                          mc->AddMap(name, 1);
                      });
}

static void impute_peak_study(MiRun* run, RuvoKzmModelConf* mc, const char* study, int p, int n1, int n2)
{
    float k1, k2;
    study_k1_k2(n1, n2, &k1, &k2);
    choose_all_kernels(run, p, k1, k2);
    plan_smoothing(run);
    const size_t needed = (size_t)assign_field_slots(run) * (size_t)kzm1_grf_fieldStride(run->m);
    if (needed > run->fieldsCapacity) {
        free(run->fields);
        run->fields = Q_malloc_float(needed);
        run->fieldsCapacity = needed;
    }
    run->state = kzm1_mi_draw_fields(run->state, run->length, run->slot.data(), run->m, run->threads, run->fields);
    smooth_and_impute(run, k1, k2);
    save_imputations(run, mc, study);
}

// ---------------------------------------------------------------- the command

int kzm1_mi(const char* model, int nImputs)
{
    if (nImputs < 1) return kzm1_cancel("The number of imputations must be at least 1 (%d given)", nImputs);
    // Checked now rather than by the pooling, hours later.
    if (nImputs > KZM1_MAX_IMPUTATIONS)
        return kzm1_cancel("The number of imputations must be at most %d, as many as the pooling can load "
                           "(%d given)",
                           (int)KZM1_MAX_IMPUTATIONS, nImputs);
    kzm1_model_hold fitting;
    if (kzm1_fit_step_begin(model, KZM1_FIT_MI, &fitting) != 0) return -1;
    RuvoKzmConf conf;
    RuvoKzmModelConf* mc = kzm1_load_model_or_stop(conf, model, "MLE");
    if (mc == nullptr) return -1;
    if (kzm1_check_kzm_maps() != 0) return -1;
    const std::string analysis = std::string("analysis_") + model;
    if (kzm1_require_writable_folders({".", analysis, analysis + "/mi"}) != 0) return -1;
    if (!kzm1_fit_mem_fits(KZM1_FIT_MI, model, mc, nImputs, kzm1_model_threads(conf, mc))) return -1;
    const std::string var1 = mc->GetVar1(), var2 = mc->GetVar2(), var3 = mc->GetVar3(), var4 = mc->GetVar4(),
                      filter = mc->GetFilter();
    mc->SetNImputs(nImputs);
    printf("iExecuting MI for %s s_name with %d imputs and filter '%s'\n", model, nImputs, filter.c_str());

    static char folder[Q_BUFFER], path[Q_BUFFER];
    Q_format(folder, Q_BUFFER, "analysis_%s", model);
    MiRun run;
    run.folder = folder;
    run.m = nImputs;
    run.threads = kzm1_model_threads(conf, mc);
    run.unusable = 0;
    run.fields = nullptr;
    run.fieldsCapacity = 0;

    // Grid and study mask; a voxel whose mask value is not 0 is inside.
    mc->SetVoxelsMask(kzm1_load_studymask());
    run.length = *get_kzm1_length();
    const nifti_1_header* hdr = get_kzm1_hdr();
    const float* mask = get_kzm1_v_studymask();
    const kzm1_mi_grid grid = kzm1_mi_grid_of(hdr);
    std::copy(grid.dim, grid.dim + 3, run.dim);
    std::copy(grid.size, grid.size + 3, run.voxelSize);
    std::copy(grid.origin, grid.origin + 3, run.origin);
    for (int v = 0; v < run.length; v++)
        if (mask[v] != 0) run.maskVoxel.push_back(v);
    const int n = masked(run);
    char** table = get_kzm_table();
    const int rowStudy = Q_get_table_row_pos_or_die(table, "study");
    const int rowN1 = Q_get_table_row_pos_or_die(table, "n1");
    const int rowN2 = Q_get_table_row_pos(table, "n2");

    // The imputation kernels of the template, before any log is begun.
    if (kzm1_grf_loadAvailableGrfs(run.length, mc->GetCorTemplate()) < 1)
        return kzm1_cancel("Couldn't load any GRF kernel for template %s", mc->GetCorTemplate());

    printf("aStarting MI... with nImputs %d\n", nImputs);
    run.P.assign(n, 0.0f);
    run.r.assign(n, 0.0f);
    run.kernel.assign(n, -1);
    run.mix.assign(n, 0.0f);
    run.mode.assign(n, KZM1_MI_MIDPOINT);
    run.diagnostic.assign(n, KZM1_GRF_MIX_OK);
    run.kernelIndex.assign(n, -1);
    run.effect.assign((size_t)n * nImputs, 0.0f);
    run.variance.assign((size_t)n * nImputs, 0.0f);
    run.slot.assign(run.length, -1);

    // The fitted model.
    nifti_1_header coefHdr;
    int volumes = 0, coefLength = 0;
    Q_format(path, Q_BUFFER, "%s/mi/coeff.nii.gz", folder);
    for (float*& c : run.coef) c = nullptr;
    Q_load_nifti_max(&coefHdr, &volumes, &coefLength, run.coef, MI_MAX_COEFFICIENTS, "%s", path);
    if (volumes < 1) Q_error("Coudln't load coff.nii.gz\n");
    if (coefLength != run.length) Q_error("NIfTI file '%s' have a wrong size", path);
    run.ncoef = volumes;
    Q_format(path, Q_BUFFER, "%s/mi/tau2.nii.gz", folder);
    run.tau2 = load_grid_map(path);

    std::vector<int> included(Q_table_ncol(table) > 0 ? Q_table_ncol(table) : 1);
    const int nIncluded =
        kzm1_get_included(included.data(), var1.c_str(), var2.c_str(), var3.c_str(), var4.c_str(), filter.c_str());
    run.X = kzm1_mat_x(nIncluded, included.data(), var1.c_str(), var2.c_str(), var3.c_str(), var4.c_str());
    if ((int)run.X->size2 != run.ncoef)
        Q_error("File '%s/mi/coeff.nii.gz' holds %d coefficient maps, but the model has %d", folder, run.ncoef,
                (int)run.X->size2);
    // The logs begin once the kernels and the fitted model have been read.
    kzm1_fit_step_writes(model, KZM1_FIT_MI);
    Q_mkdir("log");
    run.log = Q_openw_or_die("%s", LOG_KERNELS);
    FILE* logImputations = Q_openw_or_die("%s", LOG_IMPUTATIONS);
    Q_mkdir("%s/mi/", folder);
    unregister_stale_imputations(mc, nImputs);
    run.start = time(nullptr);
    run.total = 2LL * run.length * nIncluded;
    run.done = 0;
    run.last = 0;
    run.state = 1;

    // The two maps of each study (effect and variance of an image study, the
    // bounds of a peak study) are read in the background while the study
    // before is imputed.
    std::vector<int> kinds((size_t)nIncluded);
    for (int p = 0; p < nIncluded; p++) kinds[(size_t)p] = studySourceModality(TABLE(table, rowStudy, included[p] + 1));
    auto load_inputs = [&](int p, std::vector<float>* a, std::vector<float>* b) {
        const char* study = TABLE(table, rowStudy, included[p] + 1);
        if (kinds[(size_t)p] == 1)
            load_study_maps(study, "", "_var", mask, a, b);
        else if (kinds[(size_t)p] > 1)
            load_study_maps(study, "_lower", "_upper", mask, a, b);
    };
    std::vector<float> nextA, nextB;
    if (nIncluded > 0) load_inputs(0, &run.L, &run.U);
    for (int p = 0; p < nIncluded; p++) {
        Q_threads loader;
        if (p + 1 < nIncluded) Q_threads_start(&loader, 1, [&](int) { load_inputs(p + 1, &nextA, &nextB); });
        const int col = included[p] + 1;
        const char* study = TABLE(table, rowStudy, col);
        if (kinds[(size_t)p] == 1) {
            write_imputations(folder, study, nImputs, run.threads, n, run.L.data(), run.U.data(), 0, [&](int i) {
                char name[Q_BUFFER];
                Q_format(name, Q_BUFFER, "mi/i%05d/%s_I%05d.kzmimage.bin", i, study, i);
                mc->AddMap(name, 0);
                Q_format(name, Q_BUFFER, "mi/i%05d/%s_I%05d_var.kzmimage.bin", i, study, i);
                mc->AddMap(name, 0);
            });
        } else if (kinds[(size_t)p] > 1) {
            impute_peak_study(&run, mc, study, p, table_int(table, rowN1, col), table_int(table, rowN2, col));
        }
        if (kinds[(size_t)p] <= 1) {
            run.done += 2LL * run.length;
            progress(&run, run.done);
        }
        Q_threads_join(&loader);
        Q_hook_pause("mi-study");
        run.L.swap(nextA);
        run.U.swap(nextB);
    }

    close_or_die(run.log, LOG_KERNELS);
    close_or_die(logImputations, LOG_IMPUTATIONS);
    if (run.unusable > 0)
        printf("w%lld voxels had no usable imputation kernel (not-a-number dispersion or mixing weight); "
               "their imputations take the midpoint of the bounds\n",
               run.unusable);
    mc->SetNImputs(nImputs);
    if (kzm1_conf_save_model(conf, model) != KZM_CONF_OK)
        Q_error("Couldn't save the model configuration of '%s': %s", model, kzm1_conf_failure().c_str());
    const int report =
        kzm1_mi_write_report_file(folder, nImputs, mc->GetVoxelMM(), mc->GetCorTemplate(), mc->GetVoxelsMask());
    const Q_output_failure failure = Q_last_output_failure();
    const std::string report_failure = report != 0 ? Q_output_error_text(failure.path, failure) : "";
    // Only now, with the new imputations complete and registered, do the
    // surplus folders of an earlier run with more imputations go: a run that
    // stops before leaves the earlier imputations usable.
    remove_stale_imputations(folder, nImputs);

    gsl_matrix_free(run.X);
    for (int c = 0; c < run.ncoef; c++) free(run.coef[c]);
    free(run.tau2);
    free(run.fields);
    if (report != 0) return kzm1_cancel("%s", report_failure.c_str());
    kzm1_fit_step_done(model, KZM1_FIT_MI);
    printf("dMI\n");
    return 0;
}
