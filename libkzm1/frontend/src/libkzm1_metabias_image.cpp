// Publication-bias image of a model.
#include "libkzm1_metabias_image.h"

#include "Q_memory.h"
#include "Q_nifti.h"
#include "Q_rawmap.h"
#include "Q_status.h"
#include "Q_table.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_funnelplot.h"
#include "libkzm1_perm.h"
#include "libkzm1_perm_mem.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int kzm1_metabias_image(const char* name, RuvoKzmModelConf* model, float*)
{
    kzmtable_load("kzm_table.txt");

    // The compact maps of the model must be those of this study mask.
    const int maskVoxels = kzm1_load_studymask();
    if (maskVoxels != model->GetVoxelsMask()) {
        kzm1_cancel("The study mask has %d voxels but the imputations of model '%s' hold %d",
                    maskVoxels, name, model->GetVoxelsMask());
        return 1;
    }

    const int m = model->GetNImputs();
    if (m < 1) {
        kzm1_cancel("Model '%s' has no imputations", name);
        return 1;
    }

    // The loader's parameter block: effects and variances of every imputation
    // of the included studies.
    std::string folder = std::string("analysis_") + name;
    std::vector<int> included((size_t)Q_table_ncol(get_kzm_table()));
    PermParams params;
    params.nVoxels = params.nMaskVoxels = model->GetVoxelsMask();
    params.permMode = 1;
    params.permVar1 = model->GetVar1();
    params.permVar2 = model->GetVar2();
    params.permVar3 = model->GetVar3();
    params.permVar4 = model->GetVar4();
    params.permFilter = model->GetFilter();
    for (int h = 0; h < 5; h++) params.permHyp[h] = model->GetHyp()[h];
    params.includedStudies = included.data();
    params.nIncluded = kzm1_get_included(included.data(), params.permVar1, params.permVar2,
                                         params.permVar3, params.permVar4, params.permFilter);
    params.analysisFolder = &folder[0];
    params.imputCount = m;
    // An image whose memory cannot be had is refused before the imputations
    // are loaded: their effects and variances, the bias over the mask, the
    // image over the grid and its writing.
    const long long V = maskVoxels, L = *get_kzm1_length();
    const long long bytes = Q_MEMORY_PROGRAM_BYTES + 2LL * 4 * m * params.nIncluded * V + 4 * V + 4 * L +
                            Q_MEMORY_GZ_WRITE_BYTES;
    const std::string run = std::string("The publication-bias image of model '") + name + "' with " +
                            std::to_string(m) + " imputations";
    if (!kzm1_mem_fits(run.c_str(), bytes, 0, "free memory or raise the limit")) return 1;
    params.imputEffects = (float***)innerQ_calloc((size_t)m, sizeof(float**));
    params.imputVariances = (float***)innerQ_calloc((size_t)m, sizeof(float**));
    printf("Subgroupname %s\n", params.analysisFolder);

    printf("aLoading imputations\n");
    if (kzm1_perm_load_imputations(&params, get_kzm_table()) < 0) {
        kzm1_perm_free_params(&params);  // the loader's `w` line names the file
        kzm1_print('c');
        return 1;
    }
    printf("oLoading imputations\n");

    // Per included study its effects and variances over the imputations at
    // the current voxel.
    const int k = params.nIncluded;
    const int n = params.nVoxels;
    std::vector<float> bias((size_t)n, 0.0f);
    std::vector<float> studyEffects((size_t)k * m), studyVariances((size_t)k * m);
    std::vector<float*> y((size_t)k), v((size_t)k);
    for (int j = 0; j < k; j++) {
        y[j] = &studyEffects[(size_t)j * m];
        v[j] = &studyVariances[(size_t)j * m];
    }
    reportProgressStruct* progress = initReportProgress(n, 100);
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < k; j++) {
            for (int r = 0; r < m; r++) {
                y[j][r] = params.imputEffects[r][j][i];
                v[j][r] = params.imputVariances[r][j][i];
            }
        }
        float z, p;
        kzm1_metabias(k, included.data(), params.permVar1, params.permVar2, params.permVar3,
                      params.permVar4, m, y.data(), v.data(), params.permHyp, &bias[i], &z, &p);
        reportProgress(progress, 1);
    }
    free(progress);
    kzm1_perm_free_params(&params);

    // The compact values over the study mask; 0 outside it.
    const int length = *get_kzm1_length();
    float* full = nullptr;
    Q_binary_to_nifti(bias.data(), &full, get_kzm1_v_studymask(), length);
    Q_save_nifti(*get_kzm1_hdr(), 0, 0, 1, length, &full, "bias.nii.gz");
    free(full);
    return 0;
}
