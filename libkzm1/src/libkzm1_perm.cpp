// The permutation test: its records, the per-study sample sizes and variance
// coefficients, the table of permutation maxima and the corrected maps.
#include "libkzm1_perm.h"

#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_fit.h"
#include "libkzm1_lm_execute.h"
#include "libkzm1_grf.h"
#include "libkzm1_mi.h"
#include "libkzm1_mle.h"
#include "libkzm1_perm_dist.h"
#include "libkzm1_perm_draw.h"
#include "libkzm1_perm_mem.h"
#include "libkzm1_indiv_impute.h"
#include "libkzm1_pp_inputs.h"
#include "libkzm1_state.h"
#include "libkzm1_tfce.h"
#include "libkzmtable.h"
#include "Q_launch.h"
#include "Q_matrix.h"
#include "Q_outputs.h"
#include "Q_status.h"
#include "Q_clusters.h"
#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_lock.h"
#include "Q_memory.h"
#include "Q_outset.h"
#include "Q_nifti.h"
#include "Q_rawmap.h"
#include "Q_smooth.h"
#include "Q_stats.h"
#include "Q_strings.h"
#include "Q_table.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

int kzm1_perm_init_metrics(ZMetrics* metrics, int nPerms)
{
    const size_t n = nPerms > 0 ? static_cast<size_t>(nPerms) : 0;
    metrics->maxZ = Q_calloc_float(n);
    metrics->maxNegZ = Q_calloc_float(n);
    metrics->maxTFCE = Q_calloc_float(n);
    metrics->maxNegTFCE = Q_calloc_float(n);
    return 0;
}

void kzm1_perm_free_metrics(ZMetrics* metrics)
{
    free(metrics->maxZ);
    free(metrics->maxNegZ);
    free(metrics->maxTFCE);
    free(metrics->maxNegTFCE);
    *metrics = ZMetrics();
}

// ---------------------------------------------------------------- study sizes

void kzm1_perm_fill_ns_ks(PermParams* params, char** table)
{
    Q_get_table_row_pos_or_die(table, "study");
    const int row_n1 = Q_get_table_row_pos_or_die(table, "n1");
    const int row_n2 = Q_get_table_row_pos(table, "n2");
    const int k = params->nIncluded > 0 ? params->nIncluded : 0;
    int* n1s = Q_malloc_int(static_cast<size_t>(k));
    int* n2s = Q_malloc_int(static_cast<size_t>(k));
    int* pairs = Q_malloc_int(2 * static_cast<size_t>(k));
    float* k1s = Q_malloc_float(static_cast<size_t>(k));
    float* k2s = Q_malloc_float(static_cast<size_t>(k));
    for (int i = 0; i < k; i++) {
        const int col = params->includedStudies[i] + 1;
        const char* cell_n1 = TABLE(table, row_n1, col);
        const char* cell_n2 = row_n2 >= 0 ? TABLE(table, row_n2, col) : nullptr;
        // "NA" and an empty cell read as 0: a one-sample study.
        n1s[i] = kzmtable_subjects(cell_n1);
        n2s[i] = kzmtable_subjects(cell_n2);
        pairs[2 * i] = n1s[i];
        pairs[2 * i + 1] = n2s[i];
        kzm1_k1_k2_of_study(n1s[i], n2s[i], &k1s[i], &k2s[i]);
    }
    params->studyN1 = n1s;
    params->studyN2 = n2s;
    params->studyNs = pairs;
    params->studyK1 = k1s;
    params->studyK2 = k2s;
}

// ---------------------------------------------------------------- table of maxima

static const char* const MAXIMA_TABLE = "%s/fwe/maxsMinsZ.asc";
// The table's path in the analysis folder, and the corrected maps.
static const char* const MAXIMA_TABLE_FILE = "fwe/maxsMinsZ.asc";
static const char* const CORRECTED_MAPS[] = {"corrp_voxel", "corrp_voxel_neg", "corrp_tfce", "corrp_tfce_neg"};

// Writes the table of nPerm lines to path; false when it cannot be created
// (the cause in Q_last_output_failure). The output replaces an earlier table
// only once it is complete; a failed write is fatal, and names the table by
// its place.
static bool write_maxima_table(const char* path, int nPerm, const ZMetrics* metrics)
{
    FILE* out = Q_openw("%s", path);
    if (!out) return false;
    for (int p = 0; p < nPerm; p++) {
        fprintf(out, "%f %f ", metrics->maxZ[p], metrics->maxNegZ[p]);
        fprintf(out, "%f %f ", metrics->maxTFCE[p], metrics->maxNegTFCE[p]);
        fprintf(out, "\n");
    }
    Q_closew_or_die(out, ferror(out) == 0);
    return true;
}

int kzm1_perm_save_Z(int nPerm, ZMetrics* metrics, const char* folder)
{
    Q_mkdir("%s/fwe/", folder);
    char path[Q_BUFFER];
    Q_format(path, sizeof path, MAXIMA_TABLE, folder);
    printf("Path to save %s\n", path);
    return write_maxima_table(path, nPerm, metrics) ? 0 : -1;
}

// The first `needed` fields of a line, cut by the table's separator
// (Q_table_fields), as numbers; false when the line ends before them or one
// of them is not a finite number in full ("nan", "1e999", "3x" and an empty
// field are none), with the column, the field and whether the line ended in
// *fault.
static bool parse_row(char* line, Q_separator* separator, int needed, std::vector<float>* row,
                      std::vector<char*>* fields, kzm1_table_fault* fault)
{
    row->clear();
    Q_table_fields(line, separator, fields);
    while (static_cast<int>(row->size()) < needed) {
        const size_t column = row->size();
        fault->column = static_cast<int>(column) + 1;
        fault->ended = column >= fields->size();
        fault->word = fault->ended ? "" : (*fields)[column];
        float value;
        if (fault->ended || Q_cell_float((*fields)[column], &value) != Q_CELL_NUMBER) return false;
        row->push_back(value);
    }
    return true;
}

int kzm1_perm_read_table(const char* path, int count, const int* columns,
                         std::vector<float>* values, kzm1_table_fault* fault)
{
    std::ifstream in(path);
    if (!in) return -1;
    int needed = 0;
    for (int c = 0; c < count; c++) needed = std::max(needed, columns[c]);
    std::string line;
    std::vector<float> row;
    std::vector<char*> fields;
    Q_separator separator = Q_SEPARATOR_UNDECIDED;
    int rows = 0;
    for (int number = 1; std::getline(in, line); number++) {
        if (!parse_row(&line[0], &separator, needed, &row, &fields, fault)) {
            // A line without fields is skipped.
            if (fields.empty()) continue;
            fault->line = number;
            return -2;
        }
        for (int c = 0; c < count; c++) values->push_back(row[columns[c] - 1]);
        rows++;
    }
    return rows;
}

int kzm1_perm_load_Z(int nPerm, ZMetrics* metrics, const char* folder)
{
    char path[Q_BUFFER];
    Q_format(path, sizeof path, MAXIMA_TABLE, folder);
    const int columns[4] = {1, 2, 3, 4};
    std::vector<float> values;
    kzm1_table_fault fault;
    const int rows = kzm1_perm_read_table(path, 4, columns, &values, &fault);
    if (rows == -1) return -1;
    const int kept = std::min(nPerm, static_cast<int>(values.size() / 4));
    for (int p = 0; p < kept; p++) {
        metrics->maxZ[p] = values[4 * p];
        metrics->maxNegZ[p] = values[4 * p + 1];
        metrics->maxTFCE[p] = values[4 * p + 2];
        metrics->maxNegTFCE[p] = values[4 * p + 3];
    }
    return kept < nPerm ? -2 : 0;
}

// ---------------------------------------------------------------- corrected maps

int kzm1_perm_z2p(int n, int nPerm, float* maxima, const float* stat, float* out)
{
    if (nPerm < 1) return -1;
    Q_sort_float_asc(nPerm, maxima);
    Q_t_or_z_to_p2(n, const_cast<float*>(stat), nPerm, maxima, out);
    return 0;
}

void kzm1_perm_map_maxima(const float* grid, const float* mask, int n, const int* neighbours,
                          float* work, float* maxValue, float* maxTFCE)
{
    float top = -FLT_MAX;
    for (int v = 0; v < n; v++)
        if (mask[v] != 0 && grid[v] > top) top = grid[v];
    *maxValue = top;
    *maxTFCE = peak_tfce(grid, n, work, KZM1_PERM_TFCE_H, KZM1_PERM_TFCE_E,
                         KZM1_PERM_TFCE_NEIGHBOURS, neighbours);
}

namespace {

// The model's pooled Z map as saved, and the TFCE of Z and of -Z.
struct ObservedZ {
    nifti_1_header hdr;
    int n = 0;
    std::vector<float> z, tfce, negTfce;
};

// The model's pooled z map, which the test corrects.
std::string observed_map(const char* folder, const char* model)
{
    return std::string(folder) + "/" + model + "_z.nii.gz";
}

void load_observed(const char* folder, const char* model, ObservedZ* observed)
{
    float* z = nullptr;
    Q_load_nifti_one_or_die(&observed->hdr, &observed->n, &z, "%s", observed_map(folder, model).c_str());
    const size_t n = static_cast<size_t>(observed->n);
    observed->z.assign(z, z + n);
    free(z);
    std::vector<int> neighbours(n * KZM1_PERM_TFCE_NEIGHBOURS);
    kzm1_tfce_gen_neighbors(observed->n, KZM1_PERM_TFCE_NEIGHBOURS, &observed->hdr,
                            neighbours.data());
    std::vector<float> negZ(n);
    for (size_t v = 0; v < n; v++) negZ[v] = -observed->z[v];
    observed->tfce.resize(n);
    observed->negTfce.resize(n);
    kzm1_tfce(observed->z.data(), observed->n, KZM1_PERM_TFCE_H, KZM1_PERM_TFCE_E,
              KZM1_PERM_TFCE_NEIGHBOURS, observed->tfce.data(), neighbours.data());
    kzm1_tfce(negZ.data(), observed->n, KZM1_PERM_TFCE_H, KZM1_PERM_TFCE_E,
              KZM1_PERM_TFCE_NEIGHBOURS, observed->negTfce.data(), neighbours.data());
}

// Permutation 0 is the unpermuted data: its maxima are taken from the Z map
// as it was saved, over the study mask (mask: one value per voxel of the
// map), so that the observed map is never corrected against a recomputation
// of itself that rounds differently.
void observed_maxima(const ObservedZ& observed, const float* mask, ZMetrics* metrics)
{
    float top = -FLT_MAX, bottom = FLT_MAX, peak = 0, negPeak = 0;
    for (int v = 0; v < observed.n; v++) {
        if (mask[v] == 0) continue;
        top = std::max(top, observed.z[v]);  // NaN passed over
        if (observed.z[v] < bottom) bottom = observed.z[v];
        peak = std::max(peak, observed.tfce[v]);
        negPeak = std::max(negPeak, observed.negTfce[v]);
    }
    metrics->maxZ[0] = top;
    metrics->maxNegZ[0] = -bottom;
    metrics->maxTFCE[0] = peak;
    metrics->maxNegTFCE[0] = negPeak;
}

// The TFCE map corrected against the maxima, saved as name.
void save_corrected_tfce(const ObservedZ& observed, const std::vector<float>& tfce, int nPerm,
                         float* maxima, const char* name)
{
    float* corrected = Q_calloc_float(static_cast<size_t>(observed.n));
    kzm1_perm_z2p(observed.n, nPerm, maxima, tfce.data(), corrected);
    Q_save_nifti(observed.hdr, Q_INTENT_PVAL, 0.0f, 1, observed.n, &corrected, "%s", name);
    free(corrected);
}

// The four corrected maps, written under their staged names in the set; sub
// is their folder in the set's folder ("" or ending in "/").
void save_corrected_maps(ObservedZ& observed, int nPerm, ZMetrics* metrics, Q_output_set* set,
                         const std::string& sub)
{
    std::vector<std::string> staged;
    for (const char* map : CORRECTED_MAPS) staged.push_back(Q_set_stage(set, sub + map + ".nii.gz"));
    Q_sort_float_asc(nPerm, metrics->maxZ);
    Q_sort_float_asc(nPerm, metrics->maxNegZ);
    // The voxel statistic's two sides: "<name>" and "<name>_neg".
    std::vector<char> voxel(staged[0].begin(), staged[0].end() - 7);
    voxel.push_back('\0');
    Q_t_or_z_to_p(observed.n, observed.z.data(), nPerm, metrics->maxZ, metrics->maxNegZ, observed.hdr,
                  voxel.data());
    save_corrected_tfce(observed, observed.tfce, nPerm, metrics->maxTFCE, staged[2].c_str());
    save_corrected_tfce(observed, observed.negTfce, nPerm, metrics->maxNegTFCE, staged[3].c_str());
}

// What stage_settings returns when the folder's settings no longer hold the
// model.
const int MODEL_GONE = 1;

// The settings of the test's model as the data folder has them now, with the
// permutations run (and, in the front-end build, the corrected maps
// registered), written to the staged path.
int stage_settings(const char* model, int nPerm, const std::string& staged)
{
    return kzm1_conf_change(
        [&](RuvoKzmConf& fresh) -> int {
            RuvoKzmModelConf* mc = fresh.GetModelConf(model);
            if (mc == nullptr) return MODEL_GONE;
            mc->SetNPermutations(nPerm);
#ifdef KZM_FRONTEND
            // An entry registered already keeps its place.
            for (const char* map : CORRECTED_MAPS) mc->AddMap((std::string(map) + ".nii.gz").c_str(), 0);
#endif
            return KZM_CONF_OK;
        },
        staged.c_str());
}

// The table of maxima, the four corrected maps and the settings that record
// the permutations run are one output set of the data folder: written under
// staged names and put in place together, so a run that stops on the way (a
// failure, SIGINT, SIGTERM, a kill) leaves the earlier table, maps and
// settings, never a table of one run beside maps or settings of another. The
// set goes in place under the folder's exclusive lock, with the settings as
// they are then: a model registered or tested by another command meanwhile
// keeps its entry. A test whose model was fitted again meanwhile (its z map
// is not the one read, observedSignature) puts nothing in place.
int save_results(ObservedZ& observed, int nPerm, ZMetrics* metrics, const char* folder, const char* model,
                 const std::string& observedSignature)
{
    // No fit of the model lands while the results go in place.
    const kzm1_model_hold model_writing = kzm1_model_lock(model, false);
    if (kzm1_fit_refuse_interrupted(model) != 0) return -1;
    Q_output_set* set = kzm1_begin_results(".");
    if (!set) return -1;
    const std::string sub = std::string(folder) + "/";
    printf("Path to save %s/%s\n", folder, MAXIMA_TABLE_FILE);
    fflush(stdout);
    const std::string table = Q_set_stage(set, sub + MAXIMA_TABLE_FILE);
    if (!write_maxima_table(table.c_str(), nPerm, metrics)) {
        const std::string failed = Q_output_error_text(table, Q_last_output_failure());
        Q_set_abandon(set);
        kzm1_cancel("%s; the earlier results are kept", failed.c_str());
        return -1;
    }
    kzm1_print_text('a', "Performing P-correction");
    save_corrected_maps(observed, nPerm, metrics, set, sub);
    Q_folder_lock writing(true);
    if (Q_map_signature("%s", observed_map(folder, model).c_str()) != observedSignature) {
        Q_set_abandon(set);
        kzm1_cancel("Model '%s' was fitted again while its permutation test ran: the test's results are not put "
                    "in place, and the earlier ones are kept",
                    model);
        return -1;
    }
    const std::string settings = RuvoKzmConf().GetConfPath();
    const int staged = stage_settings(model, nPerm, Q_set_stage(set, settings));
    if (staged != KZM_CONF_OK) {
        Q_set_abandon(set);
        if (staged == MODEL_GONE)
            kzm1_cancel("Model '%s' is no longer in '%s': the results of its permutation test are not put in "
                        "place",
                        model, settings.c_str());
        else
            kzm1_cancel("Couldn't stage the settings '%s' (%s): the earlier results are kept", settings.c_str(),
                        kzm1_conf_failure().c_str());
        return -1;
    }
    if (kzm1_commit_results(set, "of the permutation test in '" + std::string(folder) + "'") != 0) return -1;
    kzm1_print_text('o', "Performing P-correction");
    return 0;
}

}  // namespace

int kzm1_perm_z2p(int nPerm, ZMetrics* metrics, const char* folder, const char* model)
{
    if (nPerm < 1) return -1;
    ObservedZ observed;
    load_observed(folder, model, &observed);
    Q_output_set* set = kzm1_begin_results(folder);
    if (!set) return -1;
    save_corrected_maps(observed, nPerm, metrics, set, "");
    return kzm1_commit_results(set, "of the permutation test in '" + std::string(folder) + "'") == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- cluster statistics

int kzm1_perm_cluster_map(int n, const float* map, float* out, const short* imgdim, bool masses)
{
    const size_t length = n > 0 ? static_cast<size_t>(n) : 0;
    std::vector<float> blobs(length, 0.0f), cluster_masses(length + 1);
    std::vector<int> sizes(length + 1);
    short dims[3] = {imgdim[0], imgdim[1], imgdim[2]};
    const int clusters = Q_connected_components_labeling(n, n, const_cast<float*>(map), blobs.data(),
                                                         sizes.data(), cluster_masses.data(), dims);
    for (size_t v = 0; v < length; v++) {
        const int c = static_cast<int>(blobs[v]);
        out[v] = c < 1 ? 0.0f : masses ? cluster_masses[c - 1] : static_cast<float>(sizes[c - 1]);
    }
    return clusters;
}

// The largest cluster statistic of the voxels at or above threshold.
static float largest_cluster(int n, const float* map, float threshold, bool masses)
{
    const size_t length = n > 0 ? static_cast<size_t>(n) : 0;
    std::vector<float> kept(length), statistic(length);
    for (size_t v = 0; v < length; v++) kept[v] = map[v] >= threshold ? map[v] : 0.0f;
    const nifti_1_header* hdr = get_kzm1_hdr();
    const short imgdim[3] = {hdr->dim[1], hdr->dim[2], hdr->dim[3]};
    kzm1_perm_cluster_map(n, kept.data(), statistic.data(), imgdim, masses);
    float largest = 0.0f;
    for (const float s : statistic) largest = std::max(largest, s);
    return largest;
}

int max_blob_clustere(int n, int /*maxClusters*/, const float* map, float threshold)
{
    return static_cast<int>(largest_cluster(n, map, threshold, false));
}

float max_blob_clusterm(int n, int /*maxClusters*/, const float* map, float threshold)
{
    return largest_cluster(n, map, threshold, true);
}

// ---------------------------------------------------------------- TFCE maxima

float peak_tfce(const float* map, int n, float* work, float H, float E, int nNeighbours,
                const int* neighbours)
{
    kzm1_tfce(map, n, H, E, nNeighbours, work, neighbours);
    float peak = 0;
    for (int v = 0; v < n; v++)
        if (work[v] > peak) peak = work[v];
    return peak;
}

// ---------------------------------------------------------------- external TFCE

float peak_tfce(const float* map, const char* tool_folder, int n, float H, float E,
                float connectivity)
{
    Q_runif_int(999999);
    const int r = Q_runif_int(999999);
    const int grid_length = *get_kzm1_length();
    float* grid = nullptr;
    if (n != grid_length)
        Q_binary_to_nifti(map, &grid, get_kzm1_v_studymask(), grid_length);
    else {
        grid = Q_malloc_float(static_cast<size_t>(grid_length));
        std::copy(map, map + grid_length, grid);
    }
    char input[Q_BUFFER], tool[Q_BUFFER], h[64], e[64], c[64];
    Q_format(input, sizeof input, "temp%06ii_%f_%f_%f.nii.gz", r, H, E, connectivity);
    Q_save_nifti(*get_kzm1_hdr(), Q_INTENT_NONE, 0.0f, 1, grid_length, &grid, "%s", input);
    free(grid);
    Q_format(tool, sizeof tool, "%s/fslmaths", tool_folder);
    Q_format(h, sizeof h, "%f", H);
    Q_format(e, sizeof e, "%f", E);
    Q_format(c, sizeof c, "%f", connectivity);
    Q_execute_r(tool, 6, input, "-tfce", h, e, c, "outpath");

    nifti_1_header hdr;
    int length = 0;
    float* result = nullptr;
    Q_load_nifti_one_or_die(&hdr, &length, &result, "outpath.nii.gz");
    Q_rm("%s", input);
    float largest = 0.0f;
    for (int v = 0; v < length; v++) largest = std::max(largest, result[v]);
    free(result);
    return largest;
}

// ---------------------------------------------------------------- the command

namespace {

// A test that stops after its reason was printed: the `c` line.
int stop_test()
{
    kzm1_print('c');
    return 1;
}

// Image studies combined from several maps carry a variance-reduction factor
// on k1, as in preprocessing and the fit, so that permutation 0 reproduces
// the observed analysis.
void apply_variance_reduction(PermParams* params, char** table)
{
    const int rowStudy = Q_get_table_row_pos_or_die(table, "study");
    for (int i = 0; i < params->nIncluded; i++) {
        const char* study = TABLE(table, rowStudy, params->includedStudies[i] + 1);
        if (studySourceModality(study) != 1)
            continue;
        params->studyK1[i] = (float)((double)params->studyK1[i] * kzm1_pp_var_factor(study));
    }
}

// One imputation map "<folder>/mi/i%05d/<study>_I%05d<suffix>.kzmimage.bin"
// of N values into *map; false after the `w` line that names it (kind: ""
// for the effect, " var" for the variance).
bool load_imputation_map(float** map, int N, const char* folder, int i, const char* study,
                         const char* suffix, const char* kind)
{
    const int read = Q_load_binary(map, N, "%s/mi/i%05d/%s_I%05d%s.kzmimage.bin", folder, i, study,
                                   i, suffix);
    if (read == N)
        return true;
    kzm1_print_text('w',
                    "ERROR: couldn't load imputation%s file %s/mi/i%05d/%s_I%05d%s.kzmimage.bin. "
                    "Error code: %d",
                    kind, folder, i, study, i, suffix, read);
    return false;
}

void free_maps(float*** maps, int m, int k)
{
    if (maps == nullptr)
        return;
    for (int i = 0; i < m; i++) {
        if (maps[i] == nullptr)
            continue;
        for (int j = 0; j < k; j++)
            free(maps[i][j]);
        free(maps[i]);
    }
    free(maps);
}

}  // namespace

const char KZM1_PERM_NO_MODE[] = "Error. Neither mean or LM selected on hypothesis values";

// Mean mode tests the overall mean; linear-model mode a contrast of
// moderators.
int kzm1_perm_test_mode(const float* hyp)
{
    const bool moderator = hyp[1] != 0 || hyp[2] != 0 || hyp[3] != 0 || hyp[4] != 0;
    if (hyp[0] == 1 && !moderator)
        return 0;
    if (hyp[0] == 0 && moderator)
        return 1;
    return -1;
}

std::string kzm1_perm_hypothesis_refusal(RuvoKzmModelConf* model)
{
    const float* hyp = model->GetHyp();
    if (kzm1_perm_test_mode(hyp) < 0) return KZM1_PERM_NO_MODE;
    const char* vars[4] = {model->GetVar1(), model->GetVar2(), model->GetVar3(), model->GetVar4()};
    for (int c = 0; c < 4; c++)
        if (hyp[c + 1] != 0 && vars[c][0] == '\0')
            return "Model '" + std::string(model->GetName()) + "' weighs moderator " + std::to_string(c + 1) +
                   " in its hypothesis but names no variable for it";
    return "";
}

void kzm1_perm_free_params(PermParams* params)
{
    free_maps(params->imputEffects, params->imputCount, params->nIncluded);
    free_maps(params->imputVariances, params->imputCount, params->nIncluded);
    params->imputEffects = params->imputVariances = nullptr;
    kzm1_perm_free_permutations(params);
    kzm1_perm_free_nuisance_fits(params);
    for (int* a : {params->studyN1, params->studyN2, params->studyNs})
        free(a);
    free(params->studyK1);
    free(params->studyK2);
    params->studyN1 = params->studyN2 = params->studyNs = nullptr;
    params->studyK1 = params->studyK2 = nullptr;
    free(params->supportVoxels);
    params->supportVoxels = nullptr;
    free(params->fitTau2);
    params->fitTau2 = nullptr;
    free(params->modelDesign);
    params->modelDesign = nullptr;
    for (int** a : {&params->fieldSlot, &params->voxelKernels}) {
        free(*a);
        *a = nullptr;
    }
    free(params->borderVoxels);
    params->borderVoxels = nullptr;
    delete params->kernels;
    params->kernels = nullptr;
    for (float*** maps : {&params->studyScore, &params->studyInformation, &params->studyLower,
                          &params->studyUpper, &params->imputedMean, &params->studyFields,
                          &params->supportLower, &params->supportUpper}) {
        if (*maps == nullptr) continue;
        for (int j = 0; j < params->nIncluded; j++) free((*maps)[j]);
        free(*maps);
        *maps = nullptr;
    }
}

int kzm1_perm_load_imputations(PermParams* params, char** table)
{
    const int rowStudy = Q_get_table_row_pos_or_die(table, "study");
    const int m = params->imputCount, k = params->nIncluded, N = params->nMaskVoxels;
    const char* folder = params->analysisFolder;
    const time_t start = time(nullptr);
    int last = 0;
    for (int i = 0; i < m; i++) {
        params->imputEffects[i] = (float**)innerQ_calloc((size_t)k, sizeof(float*));
        params->imputVariances[i] = (float**)innerQ_calloc((size_t)k, sizeof(float*));
        for (int j = 0; j < k; j++) {
            const char* study = TABLE(table, rowStudy, params->includedStudies[j] + 1);
            if (!load_imputation_map(&params->imputEffects[i][j], N, folder, i, study, "", ""))
                return -1;
            if (!load_imputation_map(&params->imputVariances[i][j], N, folder, i, study, "_var",
                                     " var"))
                return -1;
        }
        last = reportProgress(start, m, i + 1, last, 100);
    }
    return m;
}

// ---------------------------------------------------------------- the imputation model

namespace {

double upper_tail(double z) { return 0.5 * std::erfc(z * M_SQRT1_2); }

}  // namespace

double kzm1_perm_normal_density(double z) { return 0.3989422804014327 * std::exp(-0.5 * z * z); }

double kzm1_perm_interval_mass(double lo, double hi)
{
    if (lo > 0) return upper_tail(lo) - upper_tail(hi);
    if (hi < 0) return upper_tail(-hi) - upper_tail(-lo);
    return 1 - upper_tail(hi) - upper_tail(-lo);
}

void kzm1_perm_censored_score(double L, double U, double sL, double sU, double at, float* score,
                              float* information)
{
    const double zL = (L - at) / sL, zU = (U - at) / sU;
    const double mass = kzm1_perm_interval_mass(zL, zU);
    if (!(mass > 0)) {
        *score = *information = 0;
        return;
    }
    const double fL = kzm1_perm_normal_density(zL), fU = kzm1_perm_normal_density(zU);
    const double slope = (fL / sL - fU / sU) / mass;
    const double bend = (zL * fL / (sL * sL) - zU * fU / (sU * sU)) / mass - slope * slope;
    *score = static_cast<float>(slope);
    *information = static_cast<float>(-bend);
}

void kzm1_perm_truncated_moments(double mu, double sigma, double L, double U, float* mean,
                                 float* sd)
{
    *mean = static_cast<float>((L + U) * 0.5);
    *sd = 0;
    if (U - L < KZM1_MI_MIDPOINT_GAP) return;
    const double za = (L - mu) / sigma, zb = (U - mu) / sigma;
    const double mass = kzm1_perm_interval_mass(za, zb);
    if (!(mass >= 1e-5)) return;
    const double fa = kzm1_perm_normal_density(za), fb = kzm1_perm_normal_density(zb);
    const double r = (fa - fb) / mass;
    *mean = static_cast<float>(mu + sigma * r);
    *sd = static_cast<float>(sigma * std::sqrt(std::max(0.0, 1 + (za * fa - zb * fb) / mass - r * r)));
}

namespace {

// A grid map of the analysis (a new array of the grid's voxel count); false
// after a `w` line when the file is missing or of another grid.
bool load_grid(float** grid, const char* path)
{
    if (!Q_file_exists("%s", path)) {
        kzm1_print_text('w', "The permutation test needs the map %s", path);
        return false;
    }
    nifti_1_header hdr;
    int length = 0;
    Q_load_nifti_one_or_die(&hdr, &length, grid, "%s", path);
    const int grid_length = *get_kzm1_length();
    if (length == grid_length) return true;
    free(*grid);
    *grid = nullptr;
    kzm1_print_text('w', "The map %s has %d voxels but the study mask %d", path, length, grid_length);
    return false;
}

// The study-mask voxels' values of a grid map: a new compact map of n values.
float* compact_of(const float* grid, int n)
{
    float* compact = Q_malloc_float(static_cast<size_t>(n));
    const float* mask = get_kzm1_v_studymask();
    for (int v = 0, x = 0; x < n; v++)
        if (mask[v] != 0) compact[x++] = grid[v];
    return compact;
}

// The study-mask voxels and every voxel within the reach of a smoothing of
// sigma mm of them (the reach of the library's smoothing kernel along each
// axis), in ascending grid order.
std::vector<int> support_of(float sigma)
{
    const nifti_1_header* hdr = get_kzm1_hdr();
    const int n[3] = {hdr->dim[1], hdr->dim[2], hdr->dim[3]};
    const float size[3] = {hdr->srow_x[0], hdr->srow_y[1], hdr->srow_z[2]};
    const int length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    std::vector<unsigned char> inside(static_cast<size_t>(length));
    for (int v = 0; v < length; v++) inside[static_cast<size_t>(v)] = mask[v] != 0;
    const int stride[3] = {1, n[0], n[0] * n[1]};
    for (int axis = 0; sigma > 0 && axis < 3; axis++) {
        const int reach =
            std::min(n[axis] - 1, static_cast<int>(std::ceil(4.0f * sigma / std::fabs(size[axis]))));
        // Dilation along one axis: a voxel joins when a member lies within
        // reach on its line.
        std::vector<unsigned char> grown(inside);
        for (int v = 0; v < length; v++) {
            if (!inside[static_cast<size_t>(v)]) continue;
            const int at = (v / stride[axis]) % n[axis];
            for (int d = -reach; d <= reach; d++)
                if (at + d >= 0 && at + d < n[axis]) grown[static_cast<size_t>(v + d * stride[axis])] = 1;
        }
        inside.swap(grown);
    }
    std::vector<int> support;
    for (int v = 0; v < length; v++)
        if (inside[static_cast<size_t>(v)]) support.push_back(v);
    return support;
}

// One study's log-likelihood of its mean at every support voxel, as the fit
// takes it (an image study's effect and variance, or a peak study's bounds,
// exact where they coincide), as a quadratic expanded at the mean
// expansion[s] (0 everywhere when null): the quadratic's slope at 0 and minus
// its curvature. An exact study's quadratic is its likelihood itself.
void study_score(const PermParams* params, int j, const float* first, const float* second,
                 bool image, const float* expansion)
{
    const double k1 = params->studyK1[j], k2 = params->studyK2[j];
    for (int s = 0; s < params->nSupport; s++) {
        const int v = params->supportVoxels[s];
        float* score = &params->studyScore[j][s];
        float* information = &params->studyInformation[j][s];
        const double L = first[v], U = second[v];
        if (image || std::fabs(U - L) < KZM1_MLE_EXACT_WIDTH) {
            const double y = image ? L : (L + U) * 0.5, var = image ? U : k2 * y * y + k1;
            *score = static_cast<float>(y / var);
            *information = static_cast<float>(1 / var);
            continue;
        }
        const double at = expansion != nullptr ? expansion[s] : 0.0;
        float slope = 0;
        kzm1_perm_censored_score(L, U, std::sqrt(k2 * L * L + k1), std::sqrt(k2 * U * U + k1), at,
                                 &slope, information);
        *score = static_cast<float>(slope + (double)*information * at);
    }
}

// Linear-model mode: the fit's coefficient grid maps, as many as the
// design's columns (the caller frees them). False after a `w` line when the
// maps are missing, of another grid or of another number of coefficients.
bool coefficients_of_the_fit(const PermParams* params, std::vector<float*>* coef)
{
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "%s/mi/coeff.nii.gz", params->analysisFolder);
    if (!Q_file_exists("%s", path)) {
        kzm1_print_text('w', "The permutation test needs the map %s", path);
        return false;
    }
    gsl_matrix* X = kzm1_mat_x(params->nIncluded, params->includedStudies, params->permVar1,
                               params->permVar2, params->permVar3, params->permVar4);
    const int p = (int)X->size2;
    Q_free_matrix(X);
    coef->assign(KZM1_PERM_MAX_COEFFICIENTS, nullptr);
    nifti_1_header hdr;
    int volumes = 0, length = 0;
    Q_load_nifti_max(&hdr, &volumes, &length, coef->data(), KZM1_PERM_MAX_COEFFICIENTS, "%s", path);
    const bool fits = volumes == p && length == *get_kzm1_length();
    if (!fits)
        kzm1_print_text('w', "The map %s holds %d coefficient maps of %d voxels, but the model has %d "
                             "coefficients and the study mask %d voxels",
                        path, volumes, length, p, *get_kzm1_length());
    return fits;
}

// The fitted mean of every study at every support voxel ([study][support
// voxel]) from the coefficient maps of the fit and the rows of its design
// (kzm1_mat_x).
std::vector<float> fitted_means_of_the_fit(const PermParams* params, float* const* coef)
{
    gsl_matrix* X = kzm1_mat_x(params->nIncluded, params->includedStudies, params->permVar1,
                               params->permVar2, params->permVar3, params->permVar4);
    const int p = (int)X->size2, k = params->nIncluded, S = params->nSupport;
    std::vector<float> means((size_t)k * S, 0.0f);
    for (int j = 0; j < k; j++)
        for (int s = 0; s < S; s++) {
            double mu = 0;
            for (int c = 0; c < p; c++)
                mu += gsl_matrix_get(X, j, c) * coef[c][params->supportVoxels[s]];
            means[(size_t)j * S + s] = (float)mu;
        }
    Q_free_matrix(X);
    return means;
}

// The imputation kernels at every compact voxel (voxelKernels), the border
// voxels, and the field slots (kzm1_perm_redraw_extent). Returns the number
// of slots.
int kernels_of_the_voxels(PermParams* params, const std::vector<int>& voxels)
{
    const int N = params->nMaskVoxels, K = kzm1_grf_nGrfs;
    kzm1_mi_grid g = kzm1_mi_grid_of(get_kzm1_hdr());
    params->kernels = new kzm1_mi_kernels();
    params->voxelKernels = Q_malloc_int((size_t)K * N);
    params->borderVoxels = Q_malloc_unsigned_char((size_t)N);
    for (int v = 0; v < N; v++) {
        const int x = voxels[(size_t)v];
        params->borderVoxels[v] = kzm1_grf_isBorderVoxel(x, g.dim, g.size, g.origin) ? 1 : 0;
        for (int kernel = 0; kernel < K; kernel++)
            params->voxelKernels[(size_t)kernel * N + v] = kzm1_mi_cached_kernel(params->kernels, x, kernel, g.dim);
    }
    params->fieldSlot = Q_malloc_int((size_t)*get_kzm1_length());
    return kzm1_perm_redraw_extent(params->fieldSlot, nullptr);
}

}  // namespace

int kzm1_perm_support_size(float sigma) { return static_cast<int>(support_of(sigma).size()); }

int kzm1_perm_redraw_extent(int* slot, unsigned long long* kernelTaps)
{
    const int length = *get_kzm1_length(), K = kzm1_grf_nGrfs;
    const float* mask = get_kzm1_v_studymask();
    std::vector<int> voxels;
    std::vector<unsigned char> extents;
    std::unordered_set<uint64_t> kernels;
    unsigned long long taps = 0;
    for (int x = 0; x < length; x++) {
        if (mask[x] == 0) continue;
        unsigned char box[6] = {0, 0, 0, 0, 0, 0};
        for (int kernel = 0; kernel < K; kernel++) {
            const unsigned char* e = kzm1_grf_grfs[kernel] + (size_t)x * 6;
            uint64_t key = (uint64_t)kernel << 48;
            for (int a = 0; a < 6; a++) {
                box[a] = std::max(box[a], e[a]);
                key |= (uint64_t)e[a] << (8 * a);
            }
            if (kernelTaps != nullptr && kernels.insert(key).second)
                taps += (unsigned long long)kzm1_grf_kernelTapCount(e, kzm1_grf_fwhms[kernel]);
        }
        voxels.push_back(x);
        extents.insert(extents.end(), box, box + 6);
    }
    if (kernelTaps != nullptr) *kernelTaps = taps;
    std::vector<int> own;
    if (slot == nullptr) {
        own.resize((size_t)length);
        slot = own.data();
    }
    return kzm1_mi_field_slots(kzm1_mi_grid_of(get_kzm1_hdr()).dim, (int)voxels.size(), voxels.data(), extents.data(), slot);
}

int kzm1_perm_prepare_redraw(PermParams* params, float* const* coef)
{
    const int k = params->nIncluded, N = params->nMaskVoxels, length = *get_kzm1_length();
    gsl_matrix* X = kzm1_mat_x(k, params->includedStudies, params->permVar1, params->permVar2,
                               params->permVar3, params->permVar4);
    const int p = (int)X->size2;
    gsl_matrix* centred = Q_calloc_matrix(k, p);
    Q_matrix_cpy(centred, X);
    kzm1_mat_x_center(centred);
    params->nCoefficients = p;
    params->modelDesign = Q_malloc_float((size_t)k * p);
    for (int j = 0; j < k; j++)
        for (int c = 0; c < p; c++)
            params->modelDesign[(size_t)j * p + c] = (float)gsl_matrix_get(centred, j, c);
    Q_free_matrix(centred);
    const float* mask = get_kzm1_v_studymask();
    std::vector<int> voxels;
    for (int x = 0; x < length; x++)
        if (mask[x] != 0) voxels.push_back(x);
    params->imputedMean = static_cast<float**>(innerQ_calloc((size_t)k, sizeof(float*)));
    for (int j = 0; j < k; j++) {
        params->imputedMean[j] = Q_malloc_float((size_t)N);
        for (int v = 0; v < N; v++)
            params->imputedMean[j][v] = kzm1_mi_fitted_mean(X, j, coef, voxels[(size_t)v]);
    }
    Q_free_matrix(X);
    if (kzm1_grf_loadAvailableGrfs(length, params->corTemplate) < 1) {
        kzm1_print_text('w', "The permutation test needs the imputation kernels of template %s, as the "
                             "imputation used them, but none could be loaded",
                        params->corTemplate);
        return -1;
    }
    const size_t slots = (size_t)kernels_of_the_voxels(params, voxels);
    // Each peak study's fields, made again from its place among the peak
    // studies as the imputation drew them.
    const int m = params->imputCount, stride = kzm1_grf_fieldStride(m);
    params->studyFields = static_cast<float**>(innerQ_calloc((size_t)k, sizeof(float*)));
    for (int j = 0, before = 0; j < k; j++) {
        if (params->studyLower[j] == nullptr) continue;
        params->studyFields[j] = Q_malloc_float(std::max(slots, (size_t)1) * stride);
        kzm1_mi_draw_fields(kzm1_mi_fields_state(before++, m, length), length, params->fieldSlot, m,
                            std::max(1, params->threadCount), params->studyFields[j]);
    }
    return 0;
}

int kzm1_perm_load_imputation_model(PermParams* params, char** table, float coefSmooth)
{
    const int rowStudy = Q_get_table_row_pos_or_die(table, "study");
    const int k = params->nIncluded;
    std::vector<const char*> names(static_cast<size_t>(k));
    bool peaks = false;
    for (int j = 0; j < k; j++) {
        names[static_cast<size_t>(j)] = TABLE(table, rowStudy, params->includedStudies[j] + 1);
        peaks = peaks || studySourceModality(names[static_cast<size_t>(j)]) != 1;
    }
    if (!peaks) return 0;

    char path[Q_BUFFER], second[Q_BUFFER];
    Q_format(path, sizeof path, "%s/mi/tau2.nii.gz", params->analysisFolder);
    float* tau2 = nullptr;
    if (!load_grid(&tau2, path)) return -1;
    params->fitTau2 = compact_of(tau2, params->nMaskVoxels);
    free(tau2);

    params->nLeaveOneOut = kzm1_mle_nLoo(k);
    params->coefSmooth = coefSmooth > 0 ? coefSmooth : 0;
    const std::vector<int> support = support_of(params->coefSmooth);
    params->nSupport = static_cast<int>(support.size());
    params->supportVoxels = Q_malloc_int(support.size());
    std::copy(support.begin(), support.end(), params->supportVoxels);
    const size_t K = static_cast<size_t>(k), S = support.size();
    // A moderator's fit is followed from each study's fitted mean.
    std::vector<float*> coef;
    std::vector<float> expansion;
    if (params->permMode == 1) {
        const bool fits = coefficients_of_the_fit(params, &coef);
        if (fits) expansion = fitted_means_of_the_fit(params, coef.data());
        if (!fits) {
            for (float* map : coef) free(map);
            return -1;
        }
    }
    params->studyScore = static_cast<float**>(innerQ_calloc(K, sizeof(float*)));
    params->studyInformation = static_cast<float**>(innerQ_calloc(K, sizeof(float*)));
    params->studyLower = static_cast<float**>(innerQ_calloc(K, sizeof(float*)));
    params->studyUpper = static_cast<float**>(innerQ_calloc(K, sizeof(float*)));
    if (params->permMode == 1) {
        params->supportLower = static_cast<float**>(innerQ_calloc(K, sizeof(float*)));
        params->supportUpper = static_cast<float**>(innerQ_calloc(K, sizeof(float*)));
    }
    bool loaded = true;
    for (int j = 0; j < k && loaded; j++) {
        params->studyScore[j] = Q_calloc_float(S);
        params->studyInformation[j] = Q_calloc_float(S);
        const char* study = names[static_cast<size_t>(j)];
        const bool image = studySourceModality(study) == 1;
        // An image study's effect and variance, or a peak study's bounds.
        Q_format(path, sizeof path, image ? "pp/%s.nii.gz" : "pp/%s_lower.nii.gz", study);
        Q_format(second, sizeof second, image ? "pp/%s_var.nii.gz" : "pp/%s_upper.nii.gz", study);
        float *a = nullptr, *b = nullptr;
        loaded = load_grid(&a, path) && load_grid(&b, second);
        if (loaded)
            study_score(params, j, a, b, image, expansion.empty() ? nullptr : &expansion[(size_t)j * S]);
        if (loaded && !image) {
            params->studyLower[j] = compact_of(a, params->nMaskVoxels);
            params->studyUpper[j] = compact_of(b, params->nMaskVoxels);
        }
        if (loaded && !image && params->permMode == 1) {
            params->supportLower[j] = Q_malloc_float(S);
            params->supportUpper[j] = Q_malloc_float(S);
            for (size_t x = 0; x < S; x++) {
                params->supportLower[j][x] = a[support[x]];
                params->supportUpper[j][x] = b[support[x]];
            }
        }
        free(a);
        free(b);
    }
    if (loaded && params->permMode == 1)
        loaded = kzm1_perm_prepare_redraw(params, coef.data()) == 0;
    for (float* map : coef) free(map);
    return loaded ? 0 : -1;
}

// The test of kzm1_perm. The front-end build's form takes its thread count as
// an argument (threadsGiven) instead of the model's, prints the model's
// variables and hypothesis and the number of included studies, and registers
// the corrected maps among the model's maps.
static int run_perm(int nPerm, const char* model, bool threadsGiven, int threads)
{
    // The test reads its model's settings, maps and imputations as one state
    // of the data folder and of the model's fit, under their shared locks,
    // and computes without them.
    kzm1_model_hold model_reading = kzm1_model_lock(model, false);
    if (kzm1_fit_refuse_interrupted(model) != 0) return 1;
    Q_folder_lock reading(false);
    RuvoKzmConf conf;
    int status = 0;
    RuvoKzmModelConf* mc = kzm1_load_model_or_stop(conf, model, "MLE and MI", &status);
    if (mc == nullptr)
        return status;
    if (nPerm < 1) {
        kzm1_cancel("The number of permutations must be at least 1 (%d given)", nPerm);
        return 1;
    }
    // Nothing is computed that could not be written.
    const std::string folder = std::string("analysis_") + model;
    if (kzm1_require_writable_folders({".", folder, folder + "/fwe"}) != 0)
        return 1;

    PermParams params;
    HeterogeneityParams het = {mc->AccurateHeterogeneity() ? 1 : 0, mc->GetVartMaxIters(),
                               mc->GetVartTol(), mc->GetVartLearningScale()};
    params.hetParams = &het;
    params.useAccurateHet = het.accurate;
    params.permVar1 = mc->GetVar1();
    params.permVar2 = mc->GetVar2();
    params.permVar3 = mc->GetVar3();
    params.permVar4 = mc->GetVar4();
    params.permFilter = mc->GetFilter();
    params.corTemplate = mc->GetCorTemplate();
    std::copy(mc->GetHyp(), mc->GetHyp() + 5, params.permHyp);
#ifdef KZM_FRONTEND
    const float* h = params.permHyp;
    printf("Executing Perm for %s with vars %s,%s,%s,%s and hyp[%f,%f,%f,%f,%f]\n", model,
           params.permVar1, params.permVar2, params.permVar3, params.permVar4, h[0], h[1], h[2],
           h[3], h[4]);
#endif
    const int inside = kzm1_load_studymask();
    params.nVoxels = params.nMaskVoxels = mc->GetVoxelsMask();
    params.imputCount = mc->GetNImputs();
    std::vector<int> included(KZM1_MAX_STUDIES);
    params.includedStudies = included.data();
    params.nIncluded = kzm1_get_included(included.data(), params.permVar1, params.permVar2,
                                         params.permVar3, params.permVar4, params.permFilter);
#ifdef KZM_FRONTEND
    printf("%d studies included\n", params.nIncluded);
#endif

    const std::string refusal = kzm1_perm_hypothesis_refusal(mc);
    if (!refusal.empty()) {
        kzm1_cancel("%s", refusal.c_str());
        return 1;
    }
    params.permMode = kzm1_perm_test_mode(params.permHyp);
    const char* vars[4] = {params.permVar1, params.permVar2, params.permVar3, params.permVar4};
    if (params.imputCount < 1) {
        kzm1_cancel("Model '%s' cannot be tested: it has no imputations", model);
        return 1;
    }
    if (params.nMaskVoxels != inside) {
        kzm1_cancel("The study mask has %d voxels but the imputations of model '%s' hold %d",
                    inside, model, params.nMaskVoxels);
        return 1;
    }
    // The design is the same at every voxel: a model that cannot be fitted is
    // refused before anything runs. Its rows tell which orders of the
    // studies differ.
    gsl_matrix* X = kzm1_lm_design(model, params.nIncluded, included.data(), vars[0], vars[1],
                                   vars[2], vars[3]);
    if (X == nullptr)
        return stop_test();
    std::vector<int> classes((size_t)params.nIncluded);
    kzm1_perm_design_classes(X, classes.data());
    Q_free_matrix(X);
    params.analysisFolder = const_cast<char*>(folder.c_str());
    if (!Q_file_exists("%s/%s_z.nii.gz", folder.c_str(), model)) {
        kzm1_cancel("Model '%s' has no pooled map %s/%s_z.nii.gz to correct: pool it first",
                    model, folder.c_str(), model);
        return 1;
    }

    const int length = *get_kzm1_length();
    std::vector<int> neighbours6((size_t)length * KZM1_PERM_TFCE_NEIGHBOURS);
    kzm1_tfce_gen_neighbors(length, KZM1_PERM_TFCE_NEIGHBOURS, get_kzm1_hdr(), neighbours6.data());
    params.neighbours6 = neighbours6.data();
    params.threadCount = kzm1_announce_threads(threadsGiven ? threads : kzm1_model_threads(conf, mc));

    // Every distinct pattern once when there are no more than asked.
    params.nPerms = kzm1_perm_run_count(
        nPerm, kzm1_perm_pattern_count(params.permMode, params.nIncluded, classes.data()));
    // A test whose memory cannot be had is refused before anything is loaded:
    // its estimate, and the stacks and allocator arenas of the worker threads
    // that it starts besides this one.
    const long long estimate = kzm1_perm_mem_needed(mc, (unsigned)nPerm, (unsigned)params.threadCount);
    const int workers = kzm1_perm_worker_count(params.threadCount, params.nMaskVoxels, params.nPerms,
                                               params.imputCount, params.permMode);
    char s_run[Q_BUFFER];
    Q_format(s_run, sizeof s_run, "The permutation test of model '%s' with %d permutations on %d threads", model,
             params.nPerms, params.threadCount);
    if (!kzm1_mem_fits(s_run, estimate, workers - 1,
                       kzm1_memory_advice("permutations", workers, threadsGiven ? nullptr : model).c_str()))
        return 1;

    // The observed map is read first: the test stops on a map of another grid
    // before any work.
    ObservedZ observed;
    const std::string observedSignature = Q_map_signature("%s", observed_map(folder.c_str(), model).c_str());
    load_observed(folder.c_str(), model, &observed);
    if (observed.n != length) {
        kzm1_cancel("The pooled map %s/%s_z.nii.gz has %d voxels but the study mask %d", folder.c_str(),
                    model, observed.n, length);
        return 1;
    }
    kzm1_perm_draw_permutations(&params, classes.data(), generator);

    const int P = params.nPerms;
    ZMetrics metrics;
    kzm1_perm_init_metrics(&metrics, P);
    char** table = get_kzm_table();
    kzm1_perm_fill_ns_ks(&params, table);
    apply_variance_reduction(&params, table);

    const size_t m = (size_t)params.imputCount;
    params.imputEffects = (float***)innerQ_calloc(m, sizeof(float**));
    params.imputVariances = (float***)innerQ_calloc(m, sizeof(float**));
    kzm1_print_text('a', "Loading imputations");
    if (kzm1_perm_load_imputations(&params, table) < 0) {
        kzm1_perm_free_params(&params);
        kzm1_perm_free_metrics(&metrics);
        return stop_test();
    }
    if (kzm1_perm_load_imputation_model(&params, table, mc->GetMleCoefSmooth()) != 0) {
        kzm1_perm_free_params(&params);
        kzm1_perm_free_metrics(&metrics);
        return stop_test();
    }
    kzm1_print_text('o', "Loading imputations");
    reading.release();
    Q_hook_pause("perm-model-held");
    model_reading.reset();
    Q_hook_pause("perm-inputs-read");

    kzm1_perm_get_Z_dist(&params, &metrics);
    observed_maxima(observed, get_kzm1_v_studymask(), &metrics);
    if (save_results(observed, P, &metrics, folder.c_str(), model, observedSignature) != 0) {
        kzm1_perm_free_params(&params);
        kzm1_perm_free_metrics(&metrics);
        return 1;
    }
    printf("Done!\n");
    kzm1_print('d');
    kzm1_perm_free_params(&params);
    kzm1_perm_free_metrics(&metrics);
    return 0;
}

int kzm1_perm(int nPerm, const char* model) { return run_perm(nPerm, model, false, 0); }

#ifdef KZM_FRONTEND
int kzm1_perm(int nPerm, const char* model, int threads)
{
    return run_perm(nPerm, model, true, threads);
}
#endif
