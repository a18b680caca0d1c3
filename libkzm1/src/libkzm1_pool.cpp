// Pooling of the per-imputation meta-analyses of a model by Rubin's rules.
#include "libkzm1_pool.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Q_distributions.h"
#include "Q_nifti.h"
#include "Q_rawmap.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_fit.h"
#include "libkzm1_fit_mem.h"
#include "libkzm1_maplists.h"
#include "libkzm1_state.h"

// The output maps in the order they are written: file and registered names
// are "<model><suffix>.nii.gz".
enum { POOL_G, POOL_VAR, POOL_Z, POOL_TAU2, POOL_H2, POOL_I2, POOL_Q, POOL_DF1, POOL_Q_Z, POOL_MAPS };
// Mask voxels that a worker pools at a time.
enum { POOL_BLOCK = 2048 };
static const char* const POOL_SUFFIX[POOL_MAPS] = {"_g",    "_var",  "_z",      "_tau2",  "_h_h2",
                                                   "_h_i2", "_h_Q",  "_h_df1", "_h_Q_z"};

// The maps of every imputation that pool_voxel reads, by kind and imputation.
enum { IN_G, IN_V, IN_I2, IN_QH, IN_TAU2, IN_MAPS };
static const char* const IN_SUFFIX[IN_MAPS] = {"", "_var", "_I2", "_QH", "_tau2"};
struct PoolInputs {
    int m;
    std::vector<float*> maps[IN_MAPS];
};

// The compact raw maps of every imputation, read a block of voxels at a time
// by the workers. Each file is checked and opened once; when the process may
// not hold that many open files, a block read opens its file by name.
struct RawInputs {
    int m, voxelsMask;
    std::vector<std::string> paths;  // kind * m + i
    std::vector<int> fds;            // -1: opened by name at each read
    ~RawInputs()
    {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

// Checks that every raw map of the m imputations exists and holds the mask's
// voxelsMask values, naming the first one that does not; opens them while
// the open-file limit leaves room.
static void open_raw_inputs(const char* folder, int m, int voxelsMask, RawInputs* in)
{
    struct rlimit limit = {};
    const rlim_t room = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 64 ? limit.rlim_cur - 64 : 0;
    const bool keepOpen = (rlim_t)IN_MAPS * (rlim_t)m <= room;
    in->m = m;
    in->voxelsMask = voxelsMask;
    char path[Q_BUFFER];
    for (int kind = 0; kind < IN_MAPS; kind++)
        for (int i = 0; i < m; i++) {
            Q_format(path, Q_BUFFER, "%s/mi/i%05d/meta_I%05d%s.kzmimage.bin", folder, i, i, IN_SUFFIX[kind]);
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) Q_error("Error while loading file %s: not found", path);
            struct stat st;
            const long held = fstat(fd, &st) == 0 ? (long)(st.st_size / (off_t)sizeof(float)) : 0;
            if (held < voxelsMask) {
                close(fd);
                Q_error("Error while loading file %s: it holds %ld values; the study mask has %d", path, held,
                        voxelsMask);
            }
            in->paths.push_back(path);
            in->fds.push_back(keepOpen ? fd : -1);
            if (!keepOpen) close(fd);
        }
}

// Values first .. first + count - 1 of every raw map into the rows of `rows`.
static void read_raw_block(const RawInputs& in, int first, int count, const PoolInputs& rows)
{
    for (int kind = 0; kind < IN_MAPS; kind++)
        for (int i = 0; i < in.m; i++) {
            const size_t f = (size_t)kind * in.m + i;
            float* row = rows.maps[kind][(size_t)i];
            const int read = in.fds[f] >= 0 ? Q_read_binary_fd(in.fds[f], row, first, count)
                                            : Q_read_binary(row, first, count, "%s", in.paths[f].c_str());
            if (read != count) Q_error("Error while loading file %s", in.paths[f].c_str());
        }
}

// The five full-grid NIfTI maps of imputation i into new arrays of in.
static void load_grid_imputation(const char* folder, int i, PoolInputs* in)
{
    char name[Q_BUFFER];
    for (int kind = 0; kind < IN_MAPS; kind++) {
        Q_format(name, Q_BUFFER, "%s/mi/i%05d/meta_I%05d%s", folder, i, i, IN_SUFFIX[kind]);
        kzm1_load_grid_map_or_die(&in->maps[kind][(size_t)i], name);
    }
}

// Rubin's rules and the D2 heterogeneity test at position j; writes the nine
// output values. k is the residual degrees of freedom, powk = k^(3/m).
static void pool_voxel(const PoolInputs& in, int j, float k, float powk, float* out)
{
    const int m = in.m;
    const float fm = (float)m;
    float sum_g = 0, sum_rI = 0, sum_Q = 0, sum_rQ = 0, sum_rt = 0;
    for (int i = 0; i < m; i++) {
        sum_g += in.maps[IN_G][i][j];
        sum_rI = (float)(sum_rI + std::sqrt((double)in.maps[IN_I2][i][j]));
        sum_Q += in.maps[IN_QH][i][j];
        sum_rQ = (float)(sum_rQ + std::sqrt((double)in.maps[IN_QH][i][j]));
        sum_rt = (float)(sum_rt + std::sqrt((double)in.maps[IN_TAU2][i][j]));
    }
    const float g = sum_g / fm, a = sum_rt / fm, b = sum_rI / fm, Qbar = sum_Q / fm, s = sum_rQ / fm;

    // Within- and between-imputation variance; a single imputation has no
    // between part.
    float sum_v = 0, sum_d2 = 0;
    for (int i = 0; i < m; i++) {
        sum_v += in.maps[IN_V][i][j];
        const float d = in.maps[IN_G][i][j] - g;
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
    kzm1_model_hold fitting;
    if (kzm1_fit_step_begin(model, KZM1_FIT_POOL, &fitting) != 0) return -1;
    RuvoKzmConf conf;
    RuvoKzmModelConf* mc = kzm1_load_model_or_stop(conf, model, "MLE,MI and META");
    if (mc == nullptr) return -1;
    if (kzm1_check_kzm_maps() != 0) return -1;
    const int m = mc->GetNImputs();
    if (m < 1) Q_error("Model '%s' has no imputations to pool (%d)", model, m);
    if (!kzm1_fit_mem_fits(KZM1_FIT_POOL, model, mc, m, kzm1_model_threads(conf, mc))) return -1;
    printf("aPool\n");

    static char folder[Q_BUFFER];
    Q_format(folder, Q_BUFFER, "analysis_%s", model);
    const int voxelsMask = mc->GetVoxelsMask();
    const int maskVoxels = kzm1_load_studymask();
    if (voxelsMask != 0 && voxelsMask != maskVoxels)
        Q_error("The study mask has %d voxels but the imputations of model '%s' hold %d", maskVoxels,
                model, voxelsMask);

    const int threads = kzm1_model_threads(conf, mc);
    const int length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    std::vector<int> maskVoxel;
    for (int v = 0; v < length; v++)
        if (mask[v] != 0) maskVoxel.push_back(v);
    const int voxels = (int)maskVoxel.size();
    std::vector<float*> out(POOL_MAPS);
    for (float*& map : out) map = Q_calloc_float((size_t)length);
    const float k = mc->GetDF();
    const float powk = powf(k, 3.0f / (float)m);

    // Compact raw maps are read a block of voxels at a time: each worker reads
    // the block's values of every imputation into its own rows, which stay in
    // the processor's cache for the pooling. Full-grid NIfTI maps are loaded
    // whole by worker threads first. Each voxel depends on its own values only.
    const bool raw = voxelsMask != 0;
    RawInputs files;
    if (raw) open_raw_inputs(folder, m, voxelsMask, &files);
    // Per worker (raw maps) or shared (NIfTI maps): the rows pool_voxel reads.
    // A worker's rows are first written by its own reads.
    std::vector<PoolInputs> inputs(raw ? (size_t)threads : 1);
    std::vector<std::unique_ptr<float[]>> rows(raw ? (size_t)threads : 0);
    for (size_t w = 0; w < inputs.size(); w++) {
        inputs[w].m = m;
        for (int kind = 0; kind < IN_MAPS; kind++) inputs[w].maps[kind].assign((size_t)m, nullptr);
        if (!raw) continue;
        rows[w].reset(new float[(size_t)IN_MAPS * m * POOL_BLOCK]);
        for (int kind = 0; kind < IN_MAPS; kind++)
            for (int i = 0; i < m; i++)
                inputs[w].maps[kind][(size_t)i] = rows[w].get() + ((size_t)kind * m + i) * POOL_BLOCK;
    }
    if (!raw)
        kzm1_run_blocks(
            m, threads, 1, m, [&](int i, int, int, int) { load_grid_imputation(folder, i, &inputs[0]); },
            [](int, int, int) {});

    const time_t start = time(nullptr);
    int last = 0;
    kzm1_run_blocks(
        voxels, threads, POOL_BLOCK, voxels,
        [&](int first, int end, int worker, int) {
            const PoolInputs& in = inputs[raw ? (size_t)worker : 0];
            if (raw) read_raw_block(files, first, end - first + 1, in);
            float values[POOL_MAPS];
            for (int j = first; j <= end; j++) {
                const int v = maskVoxel[(size_t)j];
                pool_voxel(in, raw ? j - first : v, k, powk, values);
                for (int o = 0; o < POOL_MAPS; o++) out[o][v] = values[o];
            }
        },
        [&](int, int end, int) { last = reportProgress(start, voxelsMask, end + 1, last, 100); });
    if (!raw)
        for (std::vector<float*>& kind : inputs[0].maps)
            for (float* map : kind) free(map);

    // The maps are compressed and written by the workers and registered in
    // their order; they carry the identity of this fit.
    kzm1_fit_step_writes(model, KZM1_FIT_POOL);
    nifti_1_header hdr = *get_kzm1_hdr();
    kzm1_fit_stamp(&hdr, kzm1_fit_identity_under_way(model));
    kzm1_run_blocks(
        POOL_MAPS, threads, 1, POOL_MAPS,
        [&](int o, int, int, int) {
            Q_save_nifti(hdr, Q_INTENT_ESTIMATE, 0, 1, length, &out[o], "%s/%s%s.nii.gz", folder,
                         model, POOL_SUFFIX[o]);
        },
        [&](int o, int, int) {
            char name[Q_BUFFER];
            Q_format(name, Q_BUFFER, "%s%s.nii.gz", model, POOL_SUFFIX[o]);
            mc->AddMap(name, 0);
        });
    if (kzm1_conf_save_model(conf, model) != KZM_CONF_OK)
        Q_error("Couldn't save the model configuration of '%s': %s", model, kzm1_conf_failure().c_str());
    for (float* map : out) free(map);
    kzm1_fit_step_done(model, KZM1_FIT_POOL);
    // The fit is complete: what earlier fits left is set aside, and the
    // marker of the fit under way goes with it.
    if (kzm1_fit_set_aside_derived(model, std::vector<std::string>(POOL_SUFFIX, POOL_SUFFIX + POOL_MAPS)) != 0)
        return 1;
    printf("dPool\n");
    return 0;
}
