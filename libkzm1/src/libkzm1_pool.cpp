// Pooling of the per-imputation meta-analyses of a model by Rubin's rules.
#include "libkzm1_pool.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "Q_distributions.h"
#include "Q_nifti.h"
#include "Q_rawmap.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "libkzm1_aux.h"
#include "libkzm1_conf.h"
#include "libkzm1_maplists.h"
#include "libkzm1_state.h"

// The output maps in the order they are written: file and registered names
// are "<model><suffix>.nii.gz".
enum { POOL_G, POOL_VAR, POOL_Z, POOL_TAU2, POOL_H2, POOL_I2, POOL_Q, POOL_DF1, POOL_Q_Z, POOL_MAPS };
static const char* const POOL_SUFFIX[POOL_MAPS] = {"_g",    "_var",  "_z",      "_tau2",  "_h_h2",
                                                   "_h_i2", "_h_Q",  "_h_df1", "_h_Q_z"};

// Per-imputation heterogeneity maps read from files, in file-suffix order.
enum { HET_I2, HET_QH, HET_TAU2, HET_MAPS };
static const char* const HET_SUFFIX[HET_MAPS] = {"_I2", "_QH", "_tau2"};

// The maps of every imputation at one voxel's position.
struct PoolInputs {
    int m;
    std::vector<float*> g, v, het[HET_MAPS];
};

// Loads one heterogeneity map of imputation i: a compact raw map of exactly
// voxelsMask values, or a full-grid NIfTI map. Anything else is fatal.
static float* load_het_map(const char* folder, int i, const char* suffix, int voxelsMask)
{
    float* map = nullptr;
    if (voxelsMask != 0) {
        const int read =
            Q_load_binary(&map, voxelsMask, "%s/mi/i%05d/meta_I%05d%s.kzmimage.bin", folder, i, i, suffix);
        if (read != voxelsMask)
            Q_error("Error while loading file %s/mi/i%05d/meta_I%05d%s.kzmimage.bin\n", folder, i, i, suffix);
        return map;
    }
    nifti_1_header hdr;
    int length = 0;
    Q_load_nifti_one_or_die(&hdr, &length, &map, "%s/mi/i%05d/meta_I%05d%s.nii.gz", folder, i, i, suffix);
    if (length != *get_kzm1_length())
        Q_error("NIfTI file '%s/mi/i%05d/meta_I%05d%s.nii.gz' have a wrong size", folder, i, i, suffix);
    return map;
}

// Rubin's rules and the D2 heterogeneity test at position j; writes the nine
// output values. k is the residual degrees of freedom, powk = k^(3/m).
static void pool_voxel(const PoolInputs& in, int j, float k, float powk, float* out)
{
    const int m = in.m;
    const float fm = (float)m;
    float sum_g = 0, sum_rI = 0, sum_Q = 0, sum_rQ = 0, sum_rt = 0;
    for (int i = 0; i < m; i++) {
        sum_g += in.g[i][j];
        sum_rI = (float)(sum_rI + std::sqrt((double)in.het[HET_I2][i][j]));
        sum_Q += in.het[HET_QH][i][j];
        sum_rQ = (float)(sum_rQ + std::sqrt((double)in.het[HET_QH][i][j]));
        sum_rt = (float)(sum_rt + std::sqrt((double)in.het[HET_TAU2][i][j]));
    }
    const float g = sum_g / fm, a = sum_rt / fm, b = sum_rI / fm, Qbar = sum_Q / fm, s = sum_rQ / fm;

    // Within- and between-imputation variance; a single imputation has no
    // between part.
    float sum_v = 0, sum_d2 = 0;
    for (int i = 0; i < m; i++) {
        sum_v += in.v[i][j];
        const float d = in.g[i][j] - g;
        sum_d2 += d * d;
    }
    const float W = sum_v / fm;
    const float B = m > 1 ? sum_d2 / (float)(m - 1) : 0.0f;
    const float T = (float)((1.0 + 1.0 / m) * B + W);
    const float z = (float)(g / std::sqrt((double)T));

    // tau2 and I2 pool as the square of the mean root; I2 is in percent.
    const float tau2 = a * a, I2 = b * b;
    const float H2 = 100.0f / (100.0f - I2);

    // D2: r is (1 + 1/m) times the between-imputation variance of the roots of Q.
    float r = 0, df2 = INFINITY;
    if (m > 1) {
        r = (float)((1.0 + 1.0 / m) * ((double)m / (m - 1)) * (double)(Qbar - s * s));
        df2 = (float)(((m - 1.0) / powk) * std::pow(1.0 + 1.0 / r, 2));
    }
    const float D2 = m > 1 ? (float)(((double)(Qbar / k) - ((m + 1.0) / (m - 1.0)) * r) / (1.0 + r))
                           : Qbar / k;
    const double log_p = Q_pf(D2, k, df2, 1);

    out[POOL_G] = g;
    out[POOL_VAR] = T;
    out[POOL_Z] = z;
    out[POOL_TAU2] = tau2;
    out[POOL_H2] = H2;
    out[POOL_I2] = I2;
    out[POOL_Q] = (float)Q_qchisq(log_p, k, 1);
    out[POOL_DF1] = k;
    // Where D2 is negative or its p value is 1 the quantile is -infinity.
    out[POOL_Q_Z] = Q_clamp_statistic((float)Q_qz(Q_pf(D2, k, df2, 0)));
}


int kzm1_pool(const char* model)
{
    RuvoKzmConf conf;
    RuvoKzmModelConf* mc = kzm1_load_model(conf, model, "MLE,MI and META");
    if (mc == nullptr) return -1;
    if (kzm1_check_kzm_maps() != 0) return -1;
    const int m = mc->GetNImputs();
    if (m < 1) Q_error("Model '%s' has no imputations to pool (%d)", model, m);
    printf("aPool\n");

    static char folder[Q_BUFFER], mi_folder[Q_BUFFER];
    Q_format(folder, Q_BUFFER, "analysis_%s", model);
    Q_format(mi_folder, Q_BUFFER, "%s/mi", folder);
    const int voxelsMask = mc->GetVoxelsMask();
    const int maskVoxels = kzm1_load_studymask();
    if (voxelsMask != 0 && voxelsMask != maskVoxels)
        Q_error("The study mask has %d voxels but the imputations of model '%s' hold %d", maskVoxels,
                model, voxelsMask);
    kzm1_load_kzm_maps_pool(mi_folder, m, voxelsMask);

    const int length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    std::vector<float*> out(POOL_MAPS);
    for (float*& map : out) map = Q_calloc_float((size_t)length);

    PoolInputs in;
    in.m = m;
    const int maps = *get_kzm_maps();
    char** names = get_kzm_vs_maps();
    float** arrays = get_kzm1_vpv_maps();
    for (int i = 0; i < m; i++) {
        in.g.push_back(arrays[Q_get_string_pos_or_die(maps, names, "%s/i%05d/meta_I%05d", mi_folder, i, i)]);
        in.v.push_back(arrays[Q_get_string_pos_or_die(maps, names, "%s/i%05d/meta_I%05d_var", mi_folder, i, i)]);
        for (int h = 0; h < HET_MAPS; h++) in.het[h].push_back(load_het_map(folder, i, HET_SUFFIX[h], voxelsMask));
    }

    const float k = mc->GetDF();
    const float powk = powf(k, 3.0f / (float)m);
    const time_t start = time(nullptr);
    int done = 0, last = 0;
    float values[POOL_MAPS];
    for (int v = 0, j = 0; v < length; v++) {
        if (mask[v] == 0) continue;
        pool_voxel(in, voxelsMask != 0 ? j : v, k, powk, values);
        for (int o = 0; o < POOL_MAPS; o++) out[o][v] = values[o];
        j++;
        last = reportProgress(start, voxelsMask, ++done, last, 100);
    }

    static char name[Q_BUFFER];
    for (int o = 0; o < POOL_MAPS; o++) {
        Q_save_nifti(*get_kzm1_hdr(), Q_INTENT_ESTIMATE, 0, 1, length, &out[o], "%s/%s%s.nii.gz", folder, model,
                     POOL_SUFFIX[o]);
        Q_format(name, Q_BUFFER, "%s%s.nii.gz", model, POOL_SUFFIX[o]);
        mc->AddMap(name, 0);
    }
    if (conf.SaveConf() != KZM_CONF_OK) Q_error("File '%s' not writable", "kzmqov_params.xml");
    printf("dPool\n");

    for (float* map : out) free(map);
    for (int h = 0; h < HET_MAPS; h++)
        for (float* map : in.het[h]) free(map);
    return 0;
}
