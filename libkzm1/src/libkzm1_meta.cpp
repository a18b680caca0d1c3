// The meta stage of the imputation command: for every imputation of a model,
// the per-voxel random-effects meta-regression of its imputed study maps;
// then the coefficients averaged over the imputations and the report.
#include "libkzm1_meta.h"

#include "Q_files.h"
#include "Q_matrix.h"
#include "Q_outputs.h"
#include "Q_rawmap.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "Q_table.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_fit.h"
#include "libkzm1_fit_mem.h"
#include "libkzm1_lm_execute.h"
#include "libkzm1_lm_start.h"
#include "libkzm1_maplists.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Maps of one imputation that are saved, in order; the coefficient maps
// follow them in memory and are only averaged.
const char* const kSavedSuffixes[] = {"", "_var", "_z", "_QH", "_z_QH", "_I2", "_tau2"};
enum { SAVED_MAPS = 7, MAX_COEFFICIENTS = 5 };

// Study values that a worker reads for one block (512 KB): the block's values
// of every study map stay in the processor's cache between the read and the
// fit.
const size_t kBlockValues = 131072;
// Least positions of a voxel block.
const int kMinBlock = 1024;

// The result maps of one imputation while its voxel blocks are fitted.
struct ImputationMaps {
    std::unique_ptr<float[]> maps[SAVED_MAPS + MAX_COEFFICIENTS];  // saved maps, then coefficients
    int blocksLeft;
};

// One meta stage run: every imputation is cut into the same voxel blocks, and
// the workers take (imputation, block) items in order. A worker reads the
// block of every study map, fits it into the imputation's result maps, adds
// its coefficients to the running sums (block by block in imputation order, so
// the sums are those of one thread), and the worker that fits the last block
// of an imputation saves its maps.
struct MetaRun {
    const char* folder;
    gsl_matrix* X;
    int k, p;
    std::vector<const char*> studies;  // names of the included studies
    int voxelsMask;
    int positions;                     // values per map
    HeterogeneityParams het;
    int blocks;
    std::vector<int> blockPosition, blockVoxel;  // block b: [b], [b + 1]
    int maxBlock;
    // Per worker: its fit work set and the study values of one block.
    std::vector<temporal_lm_matrices*> work;
    std::vector<std::unique_ptr<float[]>> inputs;
    // Imputations being fitted, and result sets to reuse.
    std::mutex mutex;
    std::condition_variable added;
    std::map<int, ImputationMaps*> active;
    std::vector<ImputationMaps*> spare;
    std::vector<int> addedThrough;  // per block: imputations whose coefficients are summed
    std::vector<std::vector<float>> betaSums;
};

ImputationMaps* imputation_maps(MetaRun* run, int i)
{
    std::lock_guard<std::mutex> lock(run->mutex);
    const auto found = run->active.find(i);
    if (found != run->active.end())
        return found->second;
    ImputationMaps* maps;
    if (run->spare.empty()) {
        maps = new ImputationMaps;
        for (int m = 0; m < SAVED_MAPS + run->p; m++)
            maps->maps[m].reset(new float[(size_t)run->positions]);
    } else {
        maps = run->spare.back();
        run->spare.pop_back();
    }
    // Full-grid maps keep 0 outside the mask; compact ones are written whole.
    if (run->voxelsMask == 0)
        for (int m = 0; m < SAVED_MAPS + run->p; m++)
            std::fill(maps->maps[m].get(), maps->maps[m].get() + run->positions, 0.0f);
    maps->blocksLeft = run->blocks;
    run->active[i] = maps;
    return maps;
}

void fit_block(MetaRun* run, int i, int b, int worker)
{
    ImputationMaps* maps = imputation_maps(run, i);
    const int first = run->blockPosition[b], count = run->blockPosition[b + 1] - first;
    const int k = run->k;
    float* values = run->inputs[worker].get();
    std::vector<float*> y(k), v(k);
    for (int s = 0; s < k; s++) {
        y[s] = values + (size_t)(2 * s) * run->maxBlock;
        v[s] = values + (size_t)(2 * s + 1) * run->maxBlock;
        kzm1_read_imputation_maps(run->folder, i, run->studies[s], run->voxelsMask, first, count,
                                  y[s], v[s]);
    }
    kzm1_lm_outputs out = {};
    float** targets[SAVED_MAPS] = {&out.estimate, &out.variance, &out.z, &out.Q,
                                   &out.zQ,       &out.I2,       &out.tau2};
    for (int m = 0; m < SAVED_MAPS; m++)
        *targets[m] = maps->maps[m].get() + first;
    for (int c = 0; c < run->p; c++)
        out.beta[c] = maps->maps[SAVED_MAPS + c].get() + first;
    kzm1_lm_execute_range(run->X, k, y.data(), v.data(), run->work[worker], &run->het,
                          run->voxelsMask, run->blockVoxel[b], run->blockVoxel[b + 1], &out);

    // The coefficients join the sums of their block in imputation order.
    {
        std::unique_lock<std::mutex> lock(run->mutex);
        run->added.wait(lock, [&] { return run->addedThrough[(size_t)b] == i; });
    }
    for (int c = 0; c < run->p; c++) {
        float* sum = run->betaSums[(size_t)c].data();
        const float* beta = maps->maps[SAVED_MAPS + c].get();
        for (int j = first; j < first + count; j++)
            sum[j] += beta[j];
    }
    bool last;
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->addedThrough[(size_t)b] = i + 1;
        last = --maps->blocksLeft == 0;
    }
    run->added.notify_all();
    if (!last)
        return;
    char prefix[Q_BUFFER];
    Q_format(prefix, sizeof prefix, "%s/mi/i%05d/meta_I%05d", run->folder, i, i);
    for (int m = 0; m < SAVED_MAPS; m++)
        kzm1_lm_save_map(maps->maps[m].get(), prefix, kSavedSuffixes[m], run->voxelsMask);
    std::lock_guard<std::mutex> lock(run->mutex);
    run->active.erase(i);
    run->spare.push_back(maps);
}

// Cuts the maps into blocks of about equal position counts, each small
// enough for kBlockValues study values. Full-grid maps are read whole, so they
// form one block.
void plan_blocks(MetaRun* run)
{
    const int* length = get_kzm1_length();
    int blocks = 1;
    if (run->voxelsMask != 0) {
        const size_t perBlock = std::max((size_t)kMinBlock, kBlockValues / (size_t)(2 * run->k));
        const int bySize = (int)((run->positions + perBlock - 1) / perBlock);
        blocks = std::max(1, bySize);
    }
    run->blocks = blocks;
    run->blockPosition.assign((size_t)blocks + 1, 0);
    run->blockVoxel.assign((size_t)blocks + 1, 0);
    run->maxBlock = 0;
    for (int b = 0; b <= blocks; b++)
        run->blockPosition[(size_t)b] = (int)((long long)run->positions * b / blocks);
    for (int b = 0; b < blocks; b++)
        run->maxBlock = std::max(run->maxBlock, run->blockPosition[(size_t)b + 1] - run->blockPosition[(size_t)b]);
    run->blockVoxel[(size_t)blocks] = *length;
    if (run->voxelsMask == 0)
        return;
    // The grid voxel where each block's first position lies.
    const float* mask = get_kzm1_v_studymask();
    for (int voxel = 0, j = 0, b = 1; voxel < *length && b < blocks; voxel++) {
        if (mask[voxel] == 0)
            continue;
        while (b < blocks && j == run->blockPosition[(size_t)b])
            run->blockVoxel[(size_t)b++] = voxel;
        j++;
    }
}

}  // namespace

int kzm1_meta_write_report_file(const char* folder, int nImputs, int voxelsMask, int accurate,
                                int maxIterations, float tolerance, float learningScale)
{
    const std::string path = std::string(folder) + "/mi/meta_report.txt";
    FILE* f = Q_openw("%s", path.c_str());
    if (f == nullptr) return -1;
    char date[64];
    timeToString(time(nullptr), date);
    fprintf(f, "====== RUVO KZM META Report ====\n");
    fprintf(f, "Folder: %s\n", folder);
    fprintf(f, "Date finished: %s\n", date);
    fprintf(f, "Number of imputations: %d\n", nImputs);
    fprintf(f, "Voxels in mask %d\n", voxelsMask);
    fprintf(f, "Accurate Heterogeneity: %d\n", accurate);
    fprintf(f, "Max iterations (for acc het): %d\n", maxIterations);
    fprintf(f, "Tol (for acc het): %f\n", tolerance);
    fprintf(f, "Learning scale (for acc het): %f\n", learningScale);
    fprintf(f, "======--------------------======\n");
    Q_closew_or_die(f, ferror(f) == 0);
    Q_written_note(path);
    return 0;
}

int kzm1_meta(const char* model)
{
    kzm1_model_hold fitting;
    if (kzm1_fit_step_begin(model, KZM1_FIT_META, &fitting) != 0) return -1;
    RuvoKzmConf conf;
    RuvoKzmModelConf* m = kzm1_load_model_or_stop(conf, model, "MLE and MI");
    if (m == nullptr) return -1;
    if (kzm1_check_kzm_maps() != 0) return -1;
    const char* var1 = m->GetVar1();
    const char* var2 = m->GetVar2();
    const char* var3 = m->GetVar3();
    const char* var4 = m->GetVar4();
    const char* filter = m->GetFilter();
    printf("iRunning meta for %s with var1 '%s' var2 '%s' var3 '%s' var4'%s'\n", model, var1, var2,
           var3, var4);
    const int nImputs = m->GetNImputs();
    const int voxelsMask = m->GetVoxelsMask();
    HeterogeneityParams het = {m->AccurateHeterogeneity() ? 1 : 0, m->GetVartMaxIters(),
                               m->GetVartTol(), m->GetVartLearningScale()};
    const std::string folder = std::string("analysis_") + model;
    if (!kzm1_fit_mem_fits(KZM1_FIT_META, model, m, nImputs, kzm1_model_threads(conf, m))) return -1;

    const int maskVoxels = kzm1_load_studymask();
    std::vector<int> studies(KZM1_MAX_STUDIES);
    const int k = kzm1_get_included(studies.data(), var1, var2, var3, var4, filter);
    if (nImputs < 1) {
        kzm1_print_text('w', "Model '%s' cannot be fitted: %s", model, "it has no imputations");
        kzm1_print_text('c', "Meta");
        return -1;
    }
    // The design is the same at every voxel: a model that cannot be fitted is
    // refused once, before anything is written.
    gsl_matrix* X = kzm1_lm_design(model, k, studies.data(), var1, var2, var3, var4);
    if (X == nullptr) {
        kzm1_print_text('c', "Meta");
        return -1;
    }
    kzm1_mat_x_center(X);
    const int p = (int)X->size2;

    if (voxelsMask != 0 && voxelsMask != maskVoxels)
        Q_error("The study mask has %d voxels but the imputations of model '%s' hold %d", maskVoxels,
                model, voxelsMask);

    printf("aMeta\n");
    kzm1_fit_step_writes(model, KZM1_FIT_META);
    Q_mkdir("%s%s/meta/", "analysis_", model);
    const time_t start = time(nullptr);

    MetaRun run;
    run.folder = folder.c_str();
    run.X = X;
    run.k = k;
    run.p = p;
    char** table = get_kzm_table();
    const int rowStudy = Q_get_table_row_pos_or_die(table, "study");
    for (int s = 0; s < k; s++)
        run.studies.push_back(TABLE(table, rowStudy, studies[(size_t)s] + 1));
    run.voxelsMask = voxelsMask;
    run.positions = voxelsMask != 0 ? voxelsMask : *get_kzm1_length();
    run.het = het;
    plan_blocks(&run);
    const int items = nImputs * run.blocks;
    const int workers = std::min(kzm1_model_threads(conf, m), items);
    const float* hyp = m->GetHyp();
    for (int w = 0; w < workers; w++) {
        temporal_lm_matrices* T =
            kzm1_lm_init_temporal_matrices(k, studies.data(), var1, var2, var3, var4);
        for (int j = 0; j < p; j++) {
            Q_matrix_set(T->contrastRow, 0, j, hyp[j]);
            Q_matrix_set(T->contrastCol, j, 0, hyp[j]);
        }
        run.work.push_back(T);
        run.inputs.emplace_back(new float[(size_t)2 * k * run.maxBlock]);
    }
    run.addedThrough.assign((size_t)run.blocks, 0);
    run.betaSums.assign((size_t)p, std::vector<float>((size_t)run.positions, 0.0f));
    int progress = 0;
    kzm1_run_blocks(
        items, workers, 1, items,
        [&run](int item, int, int worker, int) {
            fit_block(&run, item / run.blocks, item % run.blocks, worker);
        },
        [&](int item, int, int) {
            if ((item + 1) % run.blocks == 0)
                progress = reportProgress(start, nImputs, (item + 1) / run.blocks, progress, 100);
        });
    for (ImputationMaps* maps : run.spare)
        delete maps;
    for (temporal_lm_matrices* T : run.work) {
        kzm1_lm_free_temporal_matrices(T);
        free(T);
    }
    std::vector<std::vector<float>>& betas = run.betaSums;
    for (int j = 0; j < p; j++)
        for (float& value : betas[j])
            value /= (float)nImputs;

    Q_mkdir("%s/betaMaps/", folder.c_str());
    if (voxelsMask != 0) {
        for (int j = 0; j < p; j++) {
            if (Q_save_binary(betas[j].data(), voxelsMask, "%s/betaMaps/beta%d.kzmimage.bin",
                              folder.c_str(), j) < 0)
                Q_output_error("%s/betaMaps/beta%d.kzmimage.bin", folder.c_str(), j);
            char name[64];
            snprintf(name, sizeof name, "betaMaps/beta%d.kzmimage.bin", j);
            m->AddMap(name, 0);
        }
    }
    const int report = kzm1_meta_write_report_file(folder.c_str(), nImputs, voxelsMask, het.accurate,
                                                   het.maxIterations, het.tolerance, het.learningScale);
    const Q_output_failure failure = Q_last_output_failure();
    const std::string report_failure = report != 0 ? Q_output_error_text(failure.path, failure) : "";
    if (kzm1_conf_save_model(conf, model) != KZM_CONF_OK)
        Q_error("Couldn't save the model configuration of '%s': %s", model, kzm1_conf_failure().c_str());
    Q_free_matrix(X);
    if (report != 0)
        return kzm1_cancel("%s", report_failure.c_str());
    kzm1_fit_step_done(model, KZM1_FIT_META);
    printf("dMeta\n");
    return 0;
}
