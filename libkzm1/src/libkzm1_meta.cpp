// The meta stage of the imputation command: for every imputation of a model,
// the per-voxel random-effects meta-regression of its imputed study maps;
// then the coefficients averaged over the imputations and the report.
#include "libkzm1_meta.h"

#include "Q_files.h"
#include "Q_matrix.h"
#include "Q_rawmap.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_lm_execute.h"
#include "libkzm1_lm_start.h"
#include "libkzm1_maplists.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Maps of one imputation that are saved, in order; the coefficient maps
// "_beta0" ... are only averaged.
const char* const kSavedSuffixes[] = {"", "_var", "_z", "_QH", "_z_QH", "_I2", "_tau2"};
const char* const kBetaSuffixes[] = {"_beta0", "_beta1", "_beta2", "_beta3", "_beta4"};

}  // namespace

int kzm1_meta_write_report_file(const char* folder, int nImputs, int voxelsMask, int accurate,
                                int maxIterations, float tolerance, float learningScale)
{
    const std::string path = std::string(folder) + "/mi/meta_report.txt";
    FILE* f = Q_openw("%s", path.c_str());
    if (f == nullptr) {
        fprintf(stderr, "Couldn't open file %s\n", path.c_str());
        return -1;
    }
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
    const bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed)
        Q_error("File '%s' not writable", path.c_str());
    return 0;
}

int kzm1_meta(const char* model)
{
    RuvoKzmConf conf;
    RuvoKzmModelConf* m = kzm1_load_model(conf, model, "MLE and MI");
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

    kzm1_load_studymask();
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

    printf("aMeta\n");
    Q_mkdir("%s%s/meta/", "analysis_", model);
    const time_t start = time(nullptr);

    temporal_lm_matrices* T = kzm1_lm_init_temporal_matrices(k, studies.data(), var1, var2, var3, var4);
    const float* hyp = m->GetHyp();
    for (int j = 0; j < p; j++) {
        Q_matrix_set(T->contrastRow, 0, j, hyp[j]);
        Q_matrix_set(T->contrastCol, j, 0, hyp[j]);
    }
    const int length = voxelsMask != 0 ? voxelsMask : *get_kzm1_length();
    std::vector<std::vector<float>> betas(5, std::vector<float>(length, 0.0f));
    std::mutex mutex;
    int progress = 0;
    for (int i = 0; i < nImputs; i++) {
        kzm1_load_kzm_maps_imputations(i, folder.c_str(), voxelsMask);
        char prefix[Q_BUFFER];
        Q_format(prefix, sizeof prefix, "%s/mi/i%05d/meta_I%05d", folder.c_str(), i, i);
        kzm1_lm_execute_save_betas(prefix, X, k, studies.data(), var1, var2, var3, var4, 0, T,
                                   nullptr, nullptr, &mutex, &het, voxelsMask);
        for (const char* suffix : kSavedSuffixes)
            kzm1_lm_save_map_if_required(prefix, suffix, voxelsMask);
        for (int j = 0; j < p; j++) {
            const float* b = kzm1_lm_get_map(prefix, kBetaSuffixes[j]);
            if (b == nullptr)
                continue;
            float* sum = betas[j].data();
            for (int v = 0; v < length; v++)
                sum[v] += b[v];
        }
        // Each imputation's maps leave the global map list once saved and
        // summed, so that any number of imputations fits in it.
        for (const char* suffix : kSavedSuffixes)
            kzm1_lm_discard_map(prefix, suffix);
        for (int j = 0; j < p; j++)
            kzm1_lm_discard_map(prefix, kBetaSuffixes[j]);
        kzm1_unload_kzm_maps_one_imputation();
        progress = reportProgress(start, nImputs, i + 1, progress, 100);
    }
    for (int j = 0; j < p; j++)
        for (float& value : betas[j])
            value /= (float)nImputs;

    Q_mkdir("%s/betaMaps/", folder.c_str());
    if (voxelsMask != 0) {
        for (int j = 0; j < p; j++) {
            if (Q_save_binary(betas[j].data(), voxelsMask, "%s/betaMaps/beta%d.kzmimage.bin",
                              folder.c_str(), j) < 0)
                Q_error("File '%s/betaMaps/beta%d.kzmimage.bin' not writable", folder.c_str(), j);
            char name[64];
            snprintf(name, sizeof name, "betaMaps/beta%d.kzmimage.bin", j);
            m->AddMap(name, 0);
        }
    }
    const int report = kzm1_meta_write_report_file(folder.c_str(), nImputs, voxelsMask, het.accurate,
                                                   het.maxIterations, het.tolerance, het.learningScale);
    if (conf.SaveConf() != KZM_CONF_OK)
        Q_error("File '%s' not writable", "kzmqov_params.xml");
    kzm1_lm_free_temporal_matrices(T);
    free(T);
    Q_free_matrix(X);
    if (report != 0)
        return kzm1_cancel("File '%s/mi/meta_report.txt' not writable", folder.c_str());
    printf("dMeta\n");
    return 0;
}
