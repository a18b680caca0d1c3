// Memory estimates of preprocessing and of the steps of a model's fit, and
// their check before the step loads anything.
#include "libkzm1_fit_mem.h"

#include "Q_files.h"
#include "Q_memory.h"
#include "Q_nifti.h"
#include "Q_strings.h"
#include "Q_table.h"
#include "libkzm.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_grf.h"
#include "libkzm1_perm_mem.h"
#include "libkzm1_pp_dijkstra.h"
#include "libkzm1_pp_inputs.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

#include <algorithm>
#include <string>
#include <vector>

typedef long long i64;

namespace {

const i64 PROGRAM_BYTES = Q_MEMORY_PROGRAM_BYTES;
const i64 GZ_READ_BYTES = Q_MEMORY_GZ_READ_BYTES;
const i64 GZ_WRITE_BYTES = Q_MEMORY_GZ_WRITE_BYTES;
// A worker thread's own work set besides the maps it reads (the fit's
// matrices of a few studies, its vectors, its block of values).
const i64 WORKER_BYTES = 2LL << 20;

// A compressed map of `voxels` voxels while it is read, besides the map
// itself: the buffer its samples arrive in, and zlib's.
i64 map_read(i64 voxels) { return 4 * voxels + GZ_READ_BYTES; }

// The maximum-likelihood fit: every study's two maps of the whole grid (the
// map list holds them all), read by the threads at once; the coefficient
// maps, the tau2 map, a map of the smoothing and the map being written.
i64 mle_bytes(const kzm1_fit_mem_inputs& in)
{
    const i64 maps = 2 * 4 * in.L * in.studies;
    const i64 reading = std::min(in.T, std::max<i64>(1, 2 * in.studies)) * map_read(in.L);
    const i64 fit = 4 * in.c * in.L + 4 * in.L + 4 * in.L + GZ_WRITE_BYTES + in.T * WORKER_BYTES;
    return maps + reading + fit;
}

// The imputations: the kernels of the template (their extents and weights,
// the largest file while it is read), the fitted model (coefficient and tau2
// maps), a dozen per-voxel arrays of the study mask, the imputed values and
// variances of a study, the random fields of its kernels (at most the whole
// grid), and two studies' maps: the one imputed and the next, read meanwhile.
i64 mi_bytes(const kzm1_fit_mem_inputs& in)
{
    const i64 stride = (in.M + 7) / 8 * 8;
    const i64 kernels = in.kernels * KZM1_GRF_BYTES_PER_VOXEL * in.L + in.kernelFileBytes;
    const i64 model = 4 * in.c * in.L + 4 * in.L + map_read(in.L);
    const i64 voxels = 4 * in.L + 4 * in.L + 12 * 4 * in.V;
    const i64 imputed = 2 * 4 * in.M * in.V;
    const i64 fields = 4 * in.L * stride;
    const i64 reading = 4 * in.L + map_read(in.L);
    return kernels + model + voxels + imputed + fields + reading + in.T * WORKER_BYTES;
}

// The meta-analyses: the result maps (seven saved and the coefficients) of
// the imputations that the workers fit at once, one more being saved, the
// coefficient sums, and each worker's block of every study's values.
i64 meta_bytes(const kzm1_fit_mem_inputs& in)
{
    const i64 positions = in.V;
    const i64 results = (in.T + 2) * (7 + in.c) * 4 * positions;
    const i64 sums = in.c * 4 * positions;
    const i64 block = 2 * in.n * std::max<i64>(1024, 131072 / std::max<i64>(1, 2 * in.n)) * 4;
    return 4 * in.L + results + sums + in.T * (block + WORKER_BYTES);
}

// The pooling: its nine result maps of the grid, the study mask's voxel list,
// each worker's rows of the five maps of every imputation over a block, and
// the maps written at once.
i64 pool_bytes(const kzm1_fit_mem_inputs& in)
{
    const i64 rows = 5 * in.M * 2048 * 4;
    return 4 * in.L + 9 * 4 * in.L + 4 * in.V + in.T * (rows + GZ_WRITE_BYTES + WORKER_BYTES);
}

typedef i64 (*Estimator)(const kzm1_fit_mem_inputs&);
// Each step with its estimate and the words of its refusal: "<verb> model
// 'M'<what> on 8 threads needs about ...: ask for fewer <fewer> or threads
// (...)" (kzm1_memory_advice).
struct Step {
    Estimator bytes;
    const char* verb;
    const char* what;   // after the model's name ("" for mi: its imputation count)
    const char* fewer;  // what else the advice asks fewer of, or null
};
const Step STEPS[] = {
    {mle_bytes, "Fitting", " by maximum likelihood", nullptr},
    {mi_bytes, "Imputing", "", "imputations"},
    {meta_bytes, "Meta-analysing the imputations of", "", nullptr},
    {pool_bytes, "Pooling the imputations of", "", "imputations"},
};

// The voxels of the grid of a NIfTI file, from its header; 0 when it cannot
// be read.
i64 grid_voxels(const char* path)
{
    nifti_1_header hdr;
    if (!kzm1_pp_peek_nifti(path, &hdr)) return 0;
    i64 voxels = 1;
    for (int d = 1; d <= 3; d++) voxels *= hdr.dim[d] > 0 ? hdr.dim[d] : 1;
    return voxels;
}

}  // namespace

long long kzm1_fit_mem_needed(kzm1_fit_step step, const kzm1_fit_mem_inputs& in)
{
    return PROGRAM_BYTES + STEPS[step].bytes(in);
}

long long kzm1_pp_mem_needed(const kzm1_fit_mem_inputs& in)
{
    // Throughout: the peak store (a voxel and a value per slot), the study
    // mask and the atlas. First the template's distance volumes and the step
    // lengths made from them; then the step lengths, every study's two maps,
    // and per thread that makes a study's maps its spreading work set over
    // the grid (distances, positions, the heap and the voxels reached), the
    // weights of a study, a t map while it is read, and a map written.
    const i64 peaks = (i64)KZM1_PP_MAX_PEAKS * (6 + 4) * std::max<i64>(1, in.studies);
    const i64 held = peaks + 4 * in.L + 4 * in.L;
    const i64 steps = (i64)KZM1_PP_STEPS * 4 * in.L;
    const i64 deforming = 2 * steps + map_read(in.L);
    const i64 workers = std::min(in.T, std::max<i64>(1, in.studies));
    const i64 worker = 4 * 4 * in.L + 4 * in.L + 4 * in.imageVoxels + map_read(in.imageVoxels) + GZ_WRITE_BYTES +
                       WORKER_BYTES;
    const i64 studies = steps + 2 * 4 * in.L * in.studies + workers * worker;
    return PROGRAM_BYTES + held + std::max(deforming, studies);
}

bool kzm1_fit_mem_fits(kzm1_fit_step step, const char* model, RuvoKzmModelConf* mc, int imputations, int threads)
{
    kzm1_fit_mem_inputs in;
    in.L = grid_voxels("kzm_mask.nii.gz");
    if (in.L == 0) return true;
    in.V = mc->GetVoxelsMask() > 0 ? mc->GetVoxelsMask() : in.L;
    if (step == KZM1_FIT_MI) in.V = std::max(1, kzm1_load_studymask());
    // The study table, for the steps that read every study (mle) or the
    // included ones (meta).
    char** table = get_kzm_table();
    if (table != nullptr && step == KZM1_FIT_MLE) in.studies = std::max(0, Q_table_ncol(table) - 1);
    if (table != nullptr && step == KZM1_FIT_META) {
        std::vector<int> included((size_t)std::max(1, Q_table_ncol(table)));
        in.n = kzm1_get_included(included.data(), mc->GetVar1(), mc->GetVar2(), mc->GetVar3(), mc->GetVar4(),
                                 mc->GetFilter());
    }
    for (const char* var : {mc->GetVar1(), mc->GetVar2(), mc->GetVar3(), mc->GetVar4()})
        if (var[0] != '\0') in.c++;
    in.M = step == KZM1_FIT_MI ? imputations : mc->GetNImputs();
    in.T = std::max(1, threads);
    if (step == KZM1_FIT_MI) in.kernels = kzm1_grf_kernel_files(mc->GetCorTemplate(), &in.kernelFileBytes);

    const Step& s = STEPS[step];
    char s_what[64];
    Q_format(s_what, sizeof s_what, "%s", s.what);
    if (step == KZM1_FIT_MI) Q_format(s_what, sizeof s_what, " with %d imputations", imputations);
    char s_run[Q_BUFFER];
    Q_format(s_run, sizeof s_run, "%s model '%s'%s on %d threads", s.verb, model, s_what, (int)in.T);
    // mi reads the next study's maps in a thread of its own meanwhile.
    const int workers = (int)in.T + (step == KZM1_FIT_MI ? 1 : 0);
    return kzm1_mem_fits(s_run, kzm1_fit_mem_needed(step, in), workers,
                         kzm1_memory_advice(s.fewer, (int)in.T, model).c_str());
}

bool kzm1_pp_mem_fits(const char* s_mask_path, int voxelMM, int threads, const char* s_advice)
{
    kzm1_fit_mem_inputs in;
    in.L = grid_voxels(s_mask_path);
    if (in.L == 0) return true;
    char** table = get_kzm_table();
    if (table == nullptr) return true;
    const int row = Q_get_table_row_pos(table, "study");
    in.studies = std::max(0, Q_table_ncol(table) - 1);
    for (int column = 1; row >= 0 && column <= in.studies; column++) {
        char path[Q_BUFFER];
        Q_format(path, sizeof path, "%s.nii.gz", TABLE(table, row, column));
        if (Q_file_exists("%s", path)) in.imageVoxels = std::max(in.imageVoxels, grid_voxels(path));
    }
    in.T = std::max(1, threads);
    char s_run[Q_BUFFER];
    Q_format(s_run, sizeof s_run, "Preprocessing %d studies at %d mm on %d threads", (int)in.studies, voxelMM,
             (int)in.T);
    return kzm1_mem_fits(s_run, kzm1_pp_mem_needed(in), (int)in.T, s_advice);
}
