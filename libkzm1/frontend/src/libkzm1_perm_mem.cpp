// Memory estimate of the permutation test: what the test allocates, stage by
// stage, and the largest set of it alive at once.
#include "libkzm1_perm_mem.h"

#include "Q_files.h"
#include "Q_nifti.h"
#include "Q_strings.h"
#include "Q_table.h"
#include "libkzm.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_perm_dist.h"
#include "libkzm1_pp_inputs.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

#include <algorithm>
#include <cstdio>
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
    u64 P = 0;  // permutations
    u64 T = 1;  // worker threads
    int mode = 0;
    u64 L = 0;  // voxels of the grid
    u64 q = 0;  // coefficients of the nuisance-only fit (linear-model mode)
    u64 p = 0;  // peak studies among the included ones (mean mode)
    u64 W = 0;  // support voxels of the fitted mean (mean mode with peak studies)
};

// A sample-size cell as an integer; "NA", texts that are no number and
// negative sizes (a one-sample study's second group) count 0.
u64 subjects_in(const char* cell)
{
    long n = strtol(cell, nullptr, 10);
    return n > 0 ? (u64)n : 0;
}

// Linear-model mode: an intercept weight of 0 with a moderator weight not 0.
int test_mode(const float* hyp)
{
    if (hyp[0] != 0.0f) return 0;
    for (int i = 1; i < 5; i++)
        if (hyp[i] != 0.0f) return 1;
    return 0;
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

// The imputed effect maps and their variance maps; in mean mode with peak
// studies also the imputation model: per study the fit's weights over the
// support (two maps), per peak study its bounds, the tau2 map and the support
// list; while it is read, two grid maps of a study beside the tau2 map.
u64 imputation_bytes(const PermMemInputs& in)
{
    const u64 imputations = 2 * 4 * in.M * in.V * in.n;
    if (in.p == 0) return imputations;
    return imputations + 8 * in.W * in.n + 8 * in.V * in.p + 4 * in.V + 4 * in.W + 12 * in.L;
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
    const u64 B = (u64)kzm1_perm_batch_size((int)std::min(in.T, (u64)1 << 30));
    const u64 block = KZM1_PERM_VOXEL_BLOCK;
    const bool mean = in.mode != 1;
    const u64 vectors = in.P * (4 * in.n + 8);
    const u64 drawn = in.P * (DRAWN_VECTOR_OVERHEAD + 4 * in.n);
    const u64 nuisance = mean ? 0 : 4 * in.M * in.V * in.q;
    // A worker's estimates and variances of a batch over a block, one
    // imputation's block of every study's values and variances, one fit's
    // values and variances, the nuisance fit and residuals (4 floats per
    // study) and the studies a fold left out (a byte each).
    const u64 worker_blocks = 4 * block * 2 * B * in.M + 4 * block * 2 * in.n + 16 * in.n + in.n;
    const u64 batch_signs = mean ? 2 * 4 * B * in.n : 0;
    // With peak studies: the moments of every peak study's unflipped draw, the
    // slope and information of the fit's tau2, the fitted means of two
    // batches and each worker's moments of a batch over a block.
    const u64 coupled = in.p == 0 ? 0 : 12 * in.V + 8 * in.V * in.n + 2 * 4 * B * in.V;
    const u64 coupled_worker = in.p == 0 ? 0 : 4 * block * 2 * B * in.n;
    const u64 tfce = 24 * in.V;
    const u64 grid_neighbours = 4 * KZM1_PERM_TFCE_NEIGHBOURS * in.L;

    const u64 drawing = nuisance + in.T * worker_blocks + drawn;
    const u64 permuting = nuisance + in.T * (worker_blocks + coupled_worker + 8 * in.L + tfce) +
                          2 * B * 4 * in.V + batch_signs + coupled;
    const u64 correcting = 12 * in.L + grid_neighbours + tfce;
    return held_bytes(in) + vectors + std::max({drawing, permuting, correcting});
}

}  // namespace

long long kzm1_perm_mem_required(RuvoKzmModelConf* model, unsigned int perms, unsigned int threads)
{
    PermMemInputs in;
    in.V = (u64)model->GetVoxelsMask();
    in.M = (u64)model->GetNImputs();
    in.mode = test_mode(model->GetHyp());
    // The test runs at least one worker.
    in.T = threads != 0 ? threads : (u64)std::max(1, model->GetNThreads());
    in.P = perms;
    in.q = nuisance_coefficients(model);
    in.L = grid_of_template(model->GetCorTemplate());

    char** table = get_kzm_table();
    std::vector<int> included((size_t)Q_table_ncol(table));
    in.n = (u64)kzm1_get_included(included.data(), model->GetVar1(), model->GetVar2(),
                                  model->GetVar3(), model->GetVar4(), model->GetFilter());
    const int n1_row = Q_get_table_row_pos_or_die(table, "n1");
    const int n2_row = Q_get_table_row_pos(table, "n2");
    const int study_row = Q_get_table_row_pos(table, "study");
    for (u64 i = 0; i < in.n; i++) {
        const int column = included[i] + 1;
        in.S += subjects_in(TABLE(table, n1_row, column));
        in.S += n2_row >= 0 ? subjects_in(TABLE(table, n2_row, column)) : 0;
        if (in.mode == 0 && study_row >= 0 && studySourceModality(TABLE(table, study_row, column)) != 1)
            in.p++;
    }
    // The support of the fitted mean, from the study mask when the data
    // folder has one; else the study mask alone.
    in.W = in.V;
    if (in.p > 0 && Q_file_exists("kzm_mask.nii.gz") && kzm1_load_studymask() > 0)
        in.W = (u64)kzm1_perm_support_size(model->GetMleCoefSmooth() > 0 ? model->GetMleCoefSmooth() : 0);

    // Nothing is recreated: the studies' own maps are permuted.
    const u64 recreate = 0;
    const u64 imputations = imputation_bytes(in);
    const u64 z_dist = z_dist_bytes(in);
    const u64 total = imputations + z_dist;

    printf("Subjects %llu Imputs %llu Voxels %llu Incl %llu Perms %u Threads %llu Mode %d\n", in.S,
           in.M, in.V, in.n, perms, in.T, in.mode);
    char s_recreate[16], s_imputations[16], s_z_dist[16];
    pretty_bytes(s_recreate, (long long)recreate);
    pretty_bytes(s_imputations, (long long)imputations);
    pretty_bytes(s_z_dist, (long long)z_dist);
    printf("Recreate %llu (%s) load_imputations %llu (%s) z_dist %llu (%s)\n", recreate, s_recreate,
           imputations, s_imputations, z_dist, s_z_dist);
    return (long long)total;
}

int kzm1_perm_mem_required(int, int, int, int, char** table)
{
    const int n1_row = Q_get_table_row_pos_or_die(table, "n1");
    Q_get_table_row_pos(table, "n2");
    for (int column = 1; column < Q_table_ncol(table); column++)
        subjects_in(TABLE(table, n1_row, column));
    return 0;
}

int pretty_bytes(char* out, long long bytes)
{
    static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    const int last_unit = (int)(sizeof UNITS / sizeof UNITS[0]) - 1;
    double value = (double)bytes;
    int unit = 0;
    while (value >= 1024 && unit < last_unit) {
        value *= 1.0 / 1024;
        unit++;
    }
    if (value == (double)(long long)value)
        return snprintf(out, 16, "%d %s", (int)value, UNITS[unit]);
    return snprintf(out, 16, "%.1f %s", value, UNITS[unit]);
}
