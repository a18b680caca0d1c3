// Memory estimate of the permutation test: what the test allocates, stage by
// stage, and the largest set of it alive at once.
#include "libkzm1_perm_mem.h"

#include "Q_files.h"
#include "Q_memory.h"
#include "Q_nifti.h"
#include "Q_strings.h"
#include "Q_table.h"
#include "libkzm.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_grf.h"
#include "libkzm1_perm.h"
#include "libkzm1_perm_dist.h"
#include "libkzm1_perm_draw.h"
#include "libkzm1_pp_inputs.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <vector>

typedef unsigned long long u64;

namespace {

// The program itself: code, libraries, the study table and the model
// configuration (about 5 MB resident before the test allocates anything).
const u64 PROGRAM_BYTES = 6ULL << 20;
// The grid when the correlation template cannot be read: the 2 mm MNI grid,
// the finest of the share folder, with the template's 13 volumes.
const u64 BOUND_GRID_VOXELS = 91ULL * 109 * 91;
// Bytes of one vector kept in the set of vectors drawn so far besides its
// ints: the set's node, the key's heap block and a bucket.
const u64 DRAWN_VECTOR_OVERHEAD = 96;

// What the estimate is computed from.
struct PermMemInputs {
    u64 V = 0;  // study-mask voxels
    u64 M = 0;  // imputations
    u64 n = 0;  // included studies
    u64 S = 0;  // their subjects
    u64 P = 0;  // permutations run (every pattern once when there are no more)
    u64 T = 1;  // threads asked
    u64 workers = 1;  // the workers that the test starts for them
    int mode = 0;
    u64 L = 0;  // voxels of the grid
    u64 q = 0;  // coefficients of the nuisance-only fit (linear-model mode)
    u64 c = 1;  // coefficients of the model
    u64 p = 0;  // peak studies among the included ones
    u64 W = 0;  // support voxels of the fit (with peak studies)
    // Linear-model mode with peak studies: the imputation kernels loaded, the
    // grid voxels whose random fields are kept, and the taps of the
    // distinct synthetic kernels.
    u64 K = 0, F = 0, kernelTaps = 0;
};

// A sample-size cell as an integer; "NA", texts that are no number and
// negative sizes (a one-sample study's second group) count 0.
u64 subjects_in(const char* cell)
{
    const int n = kzmtable_subjects(cell);
    return n > 0 ? (u64)n : 0;
}

// The intercept and every named moderator whose hypothesis weight is 0.
u64 nuisance_coefficients(RuvoKzmModelConf* model)
{
    const char* vars[4] = {model->GetVar1(), model->GetVar2(), model->GetVar3(), model->GetVar4()};
    u64 q = 1;
    for (int c = 0; c < 4; c++)
        if (model->GetHyp()[c + 1] == 0.0f && vars[c][0] != '\0') q++;
    return q;
}

// The intercept and every named moderator.
u64 model_coefficients(RuvoKzmModelConf* model)
{
    u64 c = 1;
    for (const char* var : {model->GetVar1(), model->GetVar2(), model->GetVar3(), model->GetVar4()})
        if (var[0] != '\0') c++;
    return c;
}

// The distinct permutations of the included studies: 2^n sign patterns, or
// the orders counted over equal design rows (every order distinct when a
// moderator is not in the table).
double pattern_count(RuvoKzmModelConf* model, int mode, const std::vector<int>& included, int n)
{
    if (mode != 1 || n < 1) return kzm1_perm_pattern_count(0, n, nullptr);
    char** table = get_kzm_table();
    const char* vars[4] = {model->GetVar1(), model->GetVar2(), model->GetVar3(), model->GetVar4()};
    int m = 0;
    for (const char* var : vars) {
        if (var[0] == '\0') break;
        if (Q_get_table_row_pos(table, var) < 0) return INFINITY;
        m++;
    }
    gsl_matrix* X = gsl_matrix_calloc((size_t)n, (size_t)(1 + m));
    kzm1_mat_x_fill(X, n, included.data(), vars[0], vars[1], vars[2], vars[3]);
    std::vector<int> classes((size_t)n);
    kzm1_perm_design_classes(X, classes.data());
    gsl_matrix_free(X);
    return kzm1_perm_pattern_count(1, n, classes.data());
}

// The grid's voxel count from the header of the model's correlation template
// in the share folder (no map is read); the bound of the 2 mm grid when the
// header cannot be read.
u64 grid_of_template(const char* name)
{
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "%s/share/cor_%s.nii.gz", get_kzm_s_dir(), name);
    nifti_1_header hdr;
    if (name[0] != '\0' && kzm1_pp_peek_nifti(path, &hdr) && hdr.dim[1] > 0 && hdr.dim[2] > 0 &&
        hdr.dim[3] > 0) {
        return (u64)hdr.dim[1] * (u64)hdr.dim[2] * (u64)hdr.dim[3];
    }
    return BOUND_GRID_VOXELS;
}

// ---------------------------------------------------------------- the stages

// Held from the start of the test to its end: the program, the study mask,
// the TFCE neighbour table of the grid and the table of maxima.
u64 held_bytes(const PermMemInputs& in)
{
    return PROGRAM_BYTES + 4 * in.L + 4 * KZM1_PERM_TFCE_NEIGHBOURS * in.L + 16 * in.P;
}

// The imputed effect maps and their variance maps; with peak studies also
// the imputation model: per study the fit's weights over the support (two
// maps), per peak study its bounds, the tau2 map and the support list; while
// it is read, two grid maps of a study beside the tau2 map. In linear-model
// mode also every study's fitted mean over the support from the coefficient
// maps (read whole), and with nuisance moderators every study's nuisance-only
// mean over the support.
u64 imputation_bytes(const PermMemInputs& in)
{
    const u64 imputations = 2 * 4 * in.M * in.V * in.n;
    if (in.p == 0) return imputations;
    u64 model = 8 * in.W * in.n + 8 * in.V * in.p + 4 * in.V + 4 * in.W + 12 * in.L;
    if (in.mode == 1) {
        // Every study's fitted mean over the support and the coefficient maps
        // while the model is read; the peak studies' bounds over the support;
        // the fitted means of the imputation, the
        // kernels (their files' extents and weights, the synthetic kernels,
        // each voxel's kernel of every number and whether it lies in the
        // border), the field slots and every peak study's fields.
        const u64 stride = (in.M + 7) / 8 * 8;
        model += 4 * in.W * in.n + 4 * in.c * in.L + 8 * in.W * in.p + 4 * in.V * in.n + 10 * in.K * in.L +
                 12 * in.kernelTaps + 4 * in.K * in.V + in.V + 4 * in.L + 4 * in.p * in.F * stride;
    }
    return imputations + model;
}

// The null distributions and the corrected maps, with what the test holds
// throughout: the permutation vectors, then the largest of three moments.
// While the vectors are drawn: the nuisance coefficients, the workers'
// block sets and the sets of vectors drawn. While the permutations run: the
// nuisance coefficients, per worker its block set, two grid maps and the
// TFCE's tables (at most 24 bytes per mask voxel), and the Z maps of two
// batches. While the maps are corrected: three grid maps, a second TFCE
// neighbour table and the TFCE's tables.
u64 z_dist_bytes(const PermMemInputs& in)
{
    const u64 B = (u64)kzm1_perm_batch_size((int)in.workers, (int)std::min(in.P, (u64)INT_MAX));
    const u64 block = KZM1_PERM_VOXEL_BLOCK;
    const bool mean = in.mode != 1;
    const u64 vectors = in.P * (4 * in.n + 8);
    const u64 drawn = in.P * (DRAWN_VECTOR_OVERHEAD + 4 * in.n);
    // Linear-model mode with peak studies permutes the design and imputes the
    // peak studies again: no nuisance fit.
    const bool redraw = !mean && in.p > 0;
    const u64 nuisance = mean || redraw ? 0 : 4 * in.M * in.V * in.q;
    // A worker's estimates and variances of a batch over a block, one
    // imputation's block of every study's values and variances, one fit's
    // values and variances, the nuisance fit and residuals (4 floats per
    // study) and the studies a fold left out (a byte each).
    const u64 worker_blocks = 4 * block * 2 * B * in.M + 4 * block * 2 * in.n + 16 * in.n + in.n;
    const u64 batch_signs = mean ? 2 * 4 * B * in.n : 0;
    // With peak studies: the moments of every peak study's unpermuted draw,
    // the slope and information of the fit's tau2, the fits of two batches
    // (a mean, or the model's coefficients, per voxel) and each worker's
    // moments of a batch over a block and its means of the studies.
    // In linear-model mode instead of the moments the fitted means of the
    // model's own design and the coefficient maps of a batch, and per worker
    // the values and variances of every imputation of a batch over a block
    // and the permuted fits' means and tau2 over a block.
    const u64 width = mean ? 1 : in.c;
    const u64 peak_studies = in.p == 0 ? 0
                                       : 12 * in.V + (mean ? 8 : 4) * in.V * in.n + 2 * 4 * B * in.V * width +
                                             (mean ? 0 : 4 * in.V + 4 * in.c * in.L * B);
    const u64 peak_studies_worker =
        in.p == 0 ? 0
                  : (mean ? 4 * block * 2 * B * in.n
                          : 4 * block * 2 * B * in.M * in.n + 4 * block * B * (in.n + 1)) +
                        4 * in.n;
    const u64 tfce = 24 * in.V;
    const u64 grid_neighbours = 4 * KZM1_PERM_TFCE_NEIGHBOURS * in.L;

    const u64 drawing = nuisance + in.workers * worker_blocks + drawn;
    const u64 permuting = nuisance + in.workers * (worker_blocks + peak_studies_worker + 8 * in.L + tfce) +
                          2 * B * 4 * in.V + batch_signs + peak_studies;
    const u64 correcting = 12 * in.L + grid_neighbours + tfce;
    return held_bytes(in) + vectors + std::max({drawing, permuting, correcting});
}

// The inputs of the estimate of the test of model with perms permutations
// asked on threads threads (0: the model's count).
PermMemInputs inputs_of(RuvoKzmModelConf* model, unsigned int perms, unsigned int threads)
{
    PermMemInputs in;
    in.V = (u64)model->GetVoxelsMask();
    in.M = (u64)model->GetNImputs();
    in.mode = kzm1_perm_test_mode(model->GetHyp());
    // The test runs at least one worker.
    in.T = threads != 0 ? threads : (u64)std::max(1, model->GetNThreads());
    in.q = nuisance_coefficients(model);
    in.c = model_coefficients(model);
    in.L = grid_of_template(model->GetCorTemplate());

    char** table = get_kzm_table();
    std::vector<int> included((size_t)Q_table_ncol(table));
    const int n = kzm1_get_included(included.data(), model->GetVar1(), model->GetVar2(),
                                    model->GetVar3(), model->GetVar4(), model->GetFilter());
    in.n = (u64)n;
    in.P = (u64)kzm1_perm_run_count((int)std::min(perms, (unsigned int)INT_MAX),
                                    pattern_count(model, in.mode, included, n));
    in.workers = (u64)kzm1_perm_worker_count((int)std::min(in.T, (u64)INT_MAX),
                                             (int)std::min(in.V, (u64)INT_MAX), (int)in.P,
                                             (int)std::min(in.M, (u64)INT_MAX), in.mode);
    const int n1_row = Q_get_table_row_pos_or_die(table, "n1");
    const int n2_row = Q_get_table_row_pos(table, "n2");
    const int study_row = Q_get_table_row_pos(table, "study");
    for (u64 i = 0; i < in.n; i++) {
        const int column = included[i] + 1;
        in.S += subjects_in(TABLE(table, n1_row, column));
        in.S += n2_row >= 0 ? subjects_in(TABLE(table, n2_row, column)) : 0;
        if (study_row >= 0 && studySourceModality(TABLE(table, study_row, column)) != 1)
            in.p++;
    }
    // The support of the fit, from the study mask when the data folder has
    // one; else the study mask alone.
    in.W = in.V;
    const bool masked = in.p > 0 && Q_file_exists("kzm_mask.nii.gz") && kzm1_load_studymask() > 0;
    if (masked)
        in.W = (u64)kzm1_perm_support_size(model->GetMleCoefSmooth() > 0 ? model->GetMleCoefSmooth() : 0);
    // The fields kept: those that the kernels of the model's template read
    // around the study mask; at most the grid.
    in.F = in.L;
    if (in.p > 0 && in.mode == 1 && masked &&
        kzm1_grf_loadAvailableGrfs(*get_kzm1_length(), model->GetCorTemplate()) > 0) {
        in.K = (u64)kzm1_grf_nGrfs;
        in.F = (u64)kzm1_perm_redraw_extent(nullptr, &in.kernelTaps);
    }
    return in;
}

}  // namespace

long long kzm1_perm_mem_needed(RuvoKzmModelConf* model, unsigned int perms, unsigned int threads)
{
    const PermMemInputs in = inputs_of(model, perms, threads);
    return (long long)(imputation_bytes(in) + z_dist_bytes(in));
}

long long kzm1_perm_mem_required(RuvoKzmModelConf* model, unsigned int perms, unsigned int threads)
{
    const PermMemInputs in = inputs_of(model, perms, threads);
    // Nothing is recreated: the studies' own maps are permuted.
    const u64 recreate = 0;
    const u64 imputations = imputation_bytes(in);
    const u64 z_dist = z_dist_bytes(in);
    const u64 total = imputations + z_dist;

    // The estimate is for the threads that the test starts: no more than its
    // work has parts (voxel blocks and permutation batches).
    if (in.workers < in.T)
        printf("Using %llu threads instead of the %llu asked: the test's work has no more parts (its voxel "
               "blocks and permutation batches)\n",
               in.workers, in.T);
    printf("Subjects %llu Imputs %llu Voxels %llu Incl %llu Perms %llu Threads %llu Mode %d\n", in.S,
           in.M, in.V, in.n, in.P, in.workers, in.mode);
    char s_recreate[16], s_imputations[16], s_z_dist[16];
    pretty_bytes(s_recreate, (long long)recreate);
    pretty_bytes(s_imputations, (long long)imputations);
    pretty_bytes(s_z_dist, (long long)z_dist);
    printf("Recreate %llu (%s) load_imputations %llu (%s) z_dist %llu (%s)\n", recreate, s_recreate,
           imputations, s_imputations, z_dist, s_z_dist);
    return (long long)total;
}

long long kzm1_perm_mem_with_margin(long long estimate)
{
    return estimate + estimate * KZM1_PERM_MEM_MARGIN_PERCENT / 100;
}

bool kzm1_mem_fits(const char* s_run, long long estimate, int threads, const char* s_advice)
{
    const std::string refusal = Q_memory_refusal(s_run, estimate, threads, s_advice);
    if (refusal.empty()) return true;
    kzm1_cancel("%s", refusal.c_str());
    return false;
}

int kzm1_perm_mem_required(int, int, int, int, char** table)
{
    const int n1_row = Q_get_table_row_pos_or_die(table, "n1");
    Q_get_table_row_pos(table, "n2");
    for (int column = 1; column < Q_table_ncol(table); column++)
        subjects_in(TABLE(table, n1_row, column));
    return 0;
}

int pretty_bytes(char* out, long long bytes) { return Q_format_bytes(out, bytes); }
