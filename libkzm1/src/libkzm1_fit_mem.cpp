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
#include "libkzm1_maplists.h"
#include "libkzm1_perm_mem.h"
#include "libkzm1_pp_dijkstra.h"
#include "libkzm1_pp_inputs.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

#include <algorithm>
#include <memory>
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

// The synthetic kernels that the imputations make and keep, by kernel and
// extents, as the mask's voxels meet them: their taps and bookkeeping, small
// blocks of the heap. The example's 2 mm imputations keep 7825 kernels of
// 726040 taps for 135199 mask voxels, 13.4 MB of heap: about 100 bytes a
// voxel.
const i64 KERNEL_CACHE_BYTES_PER_VOXEL = 128;
i64 kernel_cache(const kzm1_fit_mem_inputs& in) { return KERNEL_CACHE_BYTES_PER_VOXEL * in.V; }

// The imputations: the kernels of the template (their extents and weights,
// the largest file while it is read) and the synthetic kernels made from
// them, the fitted model (coefficient and tau2 maps), a dozen per-voxel
// arrays of the study mask, the imputed values and variances of a study, the
// random fields of its kernels (at most the whole grid), and two studies'
// maps: the one imputed and the next, read meanwhile.
i64 mi_bytes(const kzm1_fit_mem_inputs& in)
{
    const i64 stride = (in.M + 7) / 8 * 8;
    const i64 kernels = in.kernels * KZM1_GRF_BYTES_PER_VOXEL * in.L + in.kernelFileBytes + kernel_cache(in);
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

namespace {

// The inputs of a step's estimate for the model's settings (its moderators,
// filter and template), `imputations` imputations (the model's own count
// when 0), `maskVoxels` voxels of the study mask (its grid when 0) and
// `threads` threads. False when the study mask cannot be read.
bool step_inputs(kzm1_fit_step step, RuvoKzmModelConf* mc, int imputations, i64 maskVoxels, int threads,
                 kzm1_fit_mem_inputs* in)
{
    in->L = grid_voxels("kzm_mask.nii.gz");
    if (in->L == 0) return false;
    in->V = maskVoxels > 0 ? maskVoxels : in->L;
    // The study table, for the steps that read every study (mle) or the
    // included ones (meta).
    char** table = get_kzm_table();
    if (table != nullptr && step == KZM1_FIT_MLE) in->studies = std::max(0, Q_table_ncol(table) - 1);
    if (table != nullptr && step == KZM1_FIT_META) {
        std::vector<int> included((size_t)std::max(1, Q_table_ncol(table)));
        in->n = kzm1_get_included(included.data(), mc->GetVar1(), mc->GetVar2(), mc->GetVar3(), mc->GetVar4(),
                                  mc->GetFilter());
    }
    for (const char* var : {mc->GetVar1(), mc->GetVar2(), mc->GetVar3(), mc->GetVar4()})
        if (var[0] != '\0') in->c++;
    in->M = imputations > 0 ? imputations : mc->GetNImputs();
    in->T = std::max(1, threads);
    if (step == KZM1_FIT_MI) in->kernels = kzm1_grf_kernel_files(mc->GetCorTemplate(), &in->kernelFileBytes);
    return true;
}

// The worker threads that a step starts besides the calling one: mi reads
// the next study's maps in a thread of its own meanwhile.
int step_workers(kzm1_fit_step step, const kzm1_fit_mem_inputs& in)
{
    return (int)in.T + (step == KZM1_FIT_MI ? 1 : 0);
}

// "Imputing model 'M' with 20 imputations on 8 threads".
std::string step_run(kzm1_fit_step step, const char* model, const kzm1_fit_mem_inputs& in)
{
    const Step& s = STEPS[step];
    char s_what[64];
    Q_format(s_what, sizeof s_what, "%s", s.what);
    if (step == KZM1_FIT_MI) Q_format(s_what, sizeof s_what, " with %d imputations", (int)in.M);
    char s_run[Q_BUFFER];
    Q_format(s_run, sizeof s_run, "%s model '%s'%s on %d threads", s.verb, model, s_what, (int)in.T);
    return s_run;
}

// The model road under way in this process (kzm1_fit_road_start to
// kzm1_fit_road_end): a later step that is refused says how to finish the
// fit from there.
struct Road {
    std::string model;
    int imputations = 0;
    std::string folder;  // the data folder, absolute
};
std::unique_ptr<Road> s_road;

// A word of a command line as a shell reads it back: quoted when it holds
// anything but letters, digits and "/._-+,=".
std::string shell_word(const std::string& word)
{
    if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                "0123456789/._-+,=") == std::string::npos)
        return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The advice of a step of the road whose steps before it are done: the
// commands that finish the fit from this step on.
std::string finish_advice(kzm1_fit_step step, const char* advice)
{
    static const char* const WORDS[] = {"mle", "mi", "meta", "pool"};
    std::string text = std::string(advice) + "; the fit's steps before it are done, and these commands finish it:";
    const std::string folder = " -d " + shell_word(s_road->folder);
    for (int later = step; later < KZM1_FIT_STEPS; later++) {
        std::string fields = s_road->model;
        if (later == KZM1_FIT_MI) fields += "," + std::to_string(s_road->imputations);
        text += std::string(later == step ? " " : later + 1 == KZM1_FIT_STEPS ? " and " : ", ") + "kzm_engine " +
                WORDS[later] + " " + shell_word(fields) + folder;
    }
    return text;
}

}  // namespace

bool kzm1_fit_mem_fits(kzm1_fit_step step, const char* model, RuvoKzmModelConf* mc, int imputations, int threads)
{
    const i64 maskVoxels = step == KZM1_FIT_MI ? std::max(1, kzm1_load_studymask()) : mc->GetVoxelsMask();
    kzm1_fit_mem_inputs in;
    if (!step_inputs(step, mc, step == KZM1_FIT_MI ? imputations : 0, maskVoxels, threads, &in)) return true;
    const bool later_in_road = s_road != nullptr && s_road->model == model && step != KZM1_FIT_MLE;
    const std::string own = kzm1_memory_advice(STEPS[step].fewer, (int)in.T, model);
    const std::string advice = later_in_road ? finish_advice(step, own.c_str()) : own;
    return kzm1_mem_fits(step_run(step, model, in).c_str(), kzm1_fit_mem_needed(step, in), step_workers(step, in),
                         advice.c_str());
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

namespace {

// What the steps of the road up to this one leave in use for the steps
// after it, once the road has given back what they no longer need
// (kzm1_fit_road_between_steps), with `workers` threads started so far: the
// study mask of the library's state; the pages that each thread's arena
// keeps of its work set (they are not given back to the system, only
// reused); and from mi on the pages of the heap that its synthetic kernels
// took, which blocks of the heap that are still in use keep from going back.
// The threads' stacks and arenas themselves are counted with the threads.
i64 kept_after(kzm1_fit_step step, const kzm1_fit_mem_inputs& in, int workers)
{
    return 4 * in.L + workers * WORKER_BYTES + (step >= KZM1_FIT_MI ? kernel_cache(in) : 0);
}

}  // namespace

int kzm1_fit_road_start(const char* model, const char* var1, const char* var2, const char* var3, const char* var4,
                        const char* filter, int imputations)
{
    // The model's settings as its mle makes them: those of its earlier fit,
    // or the configuration's defaults for a new model, with the road's
    // moderators and filter. A configuration, a study table or a study mask
    // that the mle refuses is left to it and its words.
    RuvoKzmConf conf;
    if (conf.LoadConf() != KZM_CONF_OK || !kzm1_model_cells_problem(var1, var2, var3, var4, filter).empty() ||
        grid_voxels("kzm_mask.nii.gz") == 0)
        return 0;
    if (conf.GetModelConf(model) == nullptr && conf.AddNewModel(model) != 0) return 0;
    RuvoKzmModelConf* mc = conf.GetModelConf(model);
    mc->SetVar1(var1);
    mc->SetVar2(var2);
    mc->SetVar3(var3);
    mc->SetVar4(var4);
    mc->SetFilter(filter);
    const int threads = kzm1_model_threads(conf, mc);
    const i64 maskVoxels = std::max(1, kzm1_load_studymask());

    // Every step with what the steps before it leave in use, and with as
    // many threads as the road has started by then: their stacks and arenas
    // stay with the process, and later threads take them again. The refusal
    // names the largest step that has no room.
    struct Need {
        kzm1_fit_step step;
        kzm1_fit_mem_inputs in;
        i64 kept, estimate;
        int workers;
        Q_memory_need need;
    };
    std::vector<Need> refused;
    i64 kept = 0;
    int workers = 0;
    for (int s = KZM1_FIT_MLE; s < KZM1_FIT_STEPS; s++) {
        Need n;
        n.step = (kzm1_fit_step)s;
        if (!step_inputs(n.step, mc, imputations, maskVoxels, threads, &n.in)) return 0;
        workers = std::max(workers, step_workers(n.step, n.in));
        n.kept = kept;
        n.estimate = kzm1_fit_mem_needed(n.step, n.in) + kept;
        n.workers = workers;
        if (!Q_memory_fits(n.estimate + n.estimate * Q_MEMORY_MARGIN_PERCENT / 100, workers, &n.need))
            refused.push_back(n);
        kept = kept_after(n.step, n.in, workers);
    }
    if (!refused.empty()) {
        const Need& largest = *std::max_element(refused.begin(), refused.end(), [](const Need& a, const Need& b) {
            return a.need.asked < b.need.asked;
        });
        char s_kept[16];
        Q_format_bytes(s_kept, largest.kept);
        std::string run = step_run(largest.step, model, largest.in) +
                          ", the largest step of its fit (mle, mi, meta and pool in one process";
        if (largest.kept > 0) run += std::string(", with ") + s_kept + " that the steps before it keep in use";
        run += "),";
        // (Room that came meanwhile lets the road start.)
        const std::string advice = kzm1_memory_advice(STEPS[largest.step].fewer, (int)largest.in.T, model);
        if (!kzm1_mem_fits(run.c_str(), largest.estimate, largest.workers, advice.c_str())) return 1;
    }
    char s_folder[Q_BUFFER];
    Q_getdir(s_folder);
    s_road.reset(new Road{model, imputations, s_folder});
    Q_memory_blocks_apart();
    return 0;
}

void kzm1_fit_road_between_steps()
{
    kzm1_unload_global_maps();
    kzm1_grf_unload();
    Q_memory_give_back();
}

void kzm1_fit_road_end() { s_road.reset(); }
