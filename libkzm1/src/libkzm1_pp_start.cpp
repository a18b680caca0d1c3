// Preprocessing of the studies of the study table into maps on the grid of the
// study mask, and the peak-height meta-analysis of the threshold levels.
#include "libkzm1_pp_start.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Q_atlas.h"
#include "Q_distributions.h"
#include "Q_files.h"
#include "Q_lock.h"
#include "Q_memory.h"
#include "Q_grid.h"
#include "Q_outputs.h"
#include "Q_report.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_table.h"
#include "libkzm.h"
#include "libkzm1_aux.h"
#include "libkzm1_conf.h"
#include "libkzm1_fit_mem.h"
#include "libkzm1_maplists.h"
#include "libkzm1_metareg.h"
#include "libkzm1_pp_dijkstra.h"
#include "libkzm1_pp_inputs.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

namespace {

const char REPORT[] = "pp/pp.htm";
const char STUDY_MASK[] = "kzm_mask.nii.gz";

// Level effect sizes when no study of a level reports t values for a sign,
// for one-sample and two-sample designs.
const float DEFAULT_ONE_SAMPLE = 1.256637f;
const float DEFAULT_TWO_SAMPLE = 1.570796f;

// Writes to the report; a failed write ends the run.
void out(FILE* f, const char* p_template, ...) Q_PRINTF(2, 3);
void out(FILE* f, const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    const int result = vfprintf(f, p_template, args);
    va_end(args);
    if (result < 0) Q_write_error(f);
}

int cell_int(char** t, int row, int col) { return kzmtable_subjects(TABLE(t, row, col)); }

// Hedges' J from the log-gamma values of single-precision arguments, squared
// in single precision.
float hedges_j2(double a, double b)
{
    const float lg = Q_loggamma((float)a) - Q_loggamma((float)b);
    const float J = (float)std::exp((double)lg);
    return J * J;
}

// Sampling variance of a study's mean peak effect size y.
float mean_effect_variance(float y, int n1, int n2, bool twoSample)
{
    if (twoSample) {
        const int N = n1 + n2;
        const float J2 = hedges_j2((N - 3) / 2.0, (N - 2) / 2.0);
        return (float)(1.0 / n1 + 1.0 / n2 + (double)y * y - y * ((N - 4) * (double)J2 * 0.5 * y));
    }
    const float J2 = hedges_j2((n1 - 2) / 2.0, (n1 - 1) / 2.0);
    return (float)((double)y * y + 1.0 / n1 - y * ((n1 - 3) * (double)J2 * 0.5 * y));
}

// One sign of one level: the meta-analysis of the studies' mean effect sizes,
// the value of its only study, or the design's default.
float level_value(FILE* report, int level, int sign, int k, const float* means, const int* levelOf,
                  int n1Row, int n2Row, int studyRow)
{
    char** t = get_kzm_table();
    std::vector<int> studies;
    std::vector<float> y, v;
    for (int i = 0; i < k; i++) {
        if (levelOf[i] != level || !(sign > 0 ? means[i] > 0 : means[i] < 0)) continue;
        const int n1 = cell_int(t, n1Row, i + 1);
        const int n2 = n2Row >= 0 ? cell_int(t, n2Row, i + 1) : 0;
        studies.push_back(i);
        y.push_back(means[i]);
        v.push_back(mean_effect_variance(means[i], n1, n2, n2Row >= 0 && n2 != 0));
    }
    if (studies.size() >= 2) {
        out(report, "%s%s%s", Q_HTML_TABLE_START,
            "<tr><td></td><td class=\"h\"><i>d</i></td><td class=\"h\">SE</td><td class=\"h\"><i>z</i>"
            "</td><td class=\"h\"><i>P</i></td><td class=\"h\"><i>CI</i><sub>low</sub></td>"
            "<td class=\"h\"><i>CI</i><sub>up</sub></td></tr>",
            Q_HTML_SPACER_ROW);
        for (size_t j = 0; j < studies.size(); j++)
            if (kzm1_metaanalysis_add_line(report,
                                           Q_html_escaped(TABLE(t, studyRow, studies[j] + 1)).c_str(),
                                           y[j], v[j]) < 0)
                Q_write_error(report);
        return kzm1_metaanalysis(report, (int)studies.size(), studies.data(), y.data(), v.data(),
                                 "", "", "", "");
    }
    if (studies.size() == 1) {
        out(report, "<p>Only one study reports t values, using this study.</p>");
        return y[0];
    }
    const bool two = n2Row >= 0;
    const float value = (two ? DEFAULT_TWO_SAMPLE : DEFAULT_ONE_SAMPLE) * (float)sign;
    out(report, "<p>No studies report t values, using %s-sample default (%s).</p>",
        two ? "two" : "one", sign > 0 ? (two ? "1.570796" : "1.256637") : (two ? "-1.570796" : "-1.256637"));
    return value;
}

}  // namespace

void kzm1_pp_metaanalyze_thresholds(FILE* report, int nLevels, char** levelNames, float* meanPos,
                                    float* meanNeg, int* levelOf, int n1Row, int n2Row,
                                    int studyRow, int* counts, voxel* voxels, float* values)
{
    char** t = get_kzm_table();
    const int k = Q_table_ncol(t) - 1;
    std::vector<float> pos((size_t)nLevels), neg((size_t)nLevels);
    for (int l = 0; l < nLevels; l++) {
        const std::string L = Q_html_escaped(levelNames[l]);
        out(report, "%s%s%s Peak height meta-analysis for '%s' thesholded studies %s%s%s%s%s",
            Q_HTML_SECTION_START_1, L.c_str(), Q_HTML_SECTION_START_2, L.c_str(),
            Q_HTML_SECTION_START_3, L.c_str(), Q_HTML_SECTION_START_4, L.c_str(),
            Q_HTML_SECTION_BODY_OPEN_HIDDEN);
        out(report, "<p><b>A) Positive peaks</b></p>");
        pos[(size_t)l] = level_value(report, l, +1, k, meanPos, levelOf, n1Row, n2Row, studyRow);
        out(report, "<p><b>B) Negative peaks</b></p>");
        neg[(size_t)l] = level_value(report, l, -1, k, meanNeg, levelOf, n1Row, n2Row, studyRow);
        out(report, "%s", Q_HTML_SECTION_END);
    }
    out(report, "%swarnings%s Warnings %swarnings%swarnings%s", Q_HTML_SECTION_START_1,
        Q_HTML_SECTION_START_2, Q_HTML_SECTION_START_3, Q_HTML_SECTION_START_4,
        Q_HTML_SECTION_BODY_OPEN_HIDDEN);
    for (int i = 0; i < k; i++) {
        const size_t slot = (size_t)KZM1_PP_MAX_PEAKS * (size_t)i;
        const std::string name = Q_html_escaped(TABLE(t, studyRow, i + 1));
        for (int p = 0; p < counts[i]; p++) {
            float& value = values[slot + (size_t)p];
            const voxel v = voxels[slot + (size_t)p];
            const float replacement[2] = {pos[(size_t)levelOf[i]], neg[(size_t)levelOf[i]]};
            const float sign_only[2] = {KZM1_PP_SIGN_POSITIVE, KZM1_PP_SIGN_NEGATIVE};
            for (int s = 0; s < 2; s++)
                if (value == sign_only[s]) {
                    out(report, "<p>No effect size specified in peak %i,%i,%i from \"%s\", using %f</p>",
                        v.x, v.y, v.z, name.c_str(), replacement[s]);
                    value = replacement[s];
                }
        }
    }
    out(report, "%s", Q_HTML_SECTION_END);
}

// ---------------------------------------------------------------- report rows

namespace {

struct Grid {
    short imgdim[3];
    float size[3];
    float origin[3];
};

struct Extreme {
    bool set = false;
    float value = 0;
    int pos = 0;
};

// One extreme's two cells: coordinates and atlas region, or "(none)".
void extreme_cells(FILE* f, const Extreme& e, bool shown, Grid& g)
{
    if (!e.set || !shown) {
        out(f, "<td colspan=\"2\">(none)</td>");
        return;
    }
    const voxel v = Q_voxel_from_index(e.pos, g.imgdim, g.size, g.origin);
    out(f, "<td>%i,%i,%i</td>", v.x, v.y, v.z);
    const int index = Q_index_from_voxel(v, g.imgdim, g.size, g.origin, 1);
    char region[Q_MNI_LABEL_SIZE];
    Q_get_mni_label(region, index == -1 ? -1.0f : get_kzm1_v_atlas()[index]);
    out(f, "<td style=\"text-align:justify\">%s</td>", region);
}

// The one reading of a "t_thr" cell, in the single precision that the
// threshold is used in ("1e39" is not finite there), for the check and for
// the threshold alike.
Q_cell_kind t_thr_cell(const char* cell, float* t) { return Q_cell_float(cell, t); }

// The t threshold of a study: the "t_thr" cell's number, or (*taken set),
// for "NA", the one-tailed t of p = 0.001 for the study's degrees of freedom.
// check_studies has refused every other cell.
float t_threshold(const char* cell, int n1, int n2, bool* taken)
{
    float t = 0;
    *taken = t_thr_cell(cell, &t) != Q_CELL_NUMBER;
    if (!*taken) return t;
    const double df = n2 > 0 ? n1 + n2 - 2 : n1 - 1;
    return (float)std::fabs(Q_qt(0.001, df));
}

// Checks before the data folder is changed: the share files and every study
// input, so that a failed run leaves the folder as it was.
void check_share(const char* s_mask, const char* s_template, int voxelMM)
{
    const char* root = get_kzm_s_dir();
    char path[Q_BUFFER];
    nifti_1_header mask, other;
    Q_format(path, sizeof path, "%s/share/mask_%s.nii.gz", root, s_mask);
    if (!Q_file_exists("%s", path)) Q_error("Copy: source file '%s' not found", path);
    if (!kzm1_pp_peek_nifti(path, &mask)) Q_error("File '%s' is not a NIfTI-1 image", path);
    const long voxels = (long)mask.dim[1] * mask.dim[2] * mask.dim[3];
    Q_format(path, sizeof path, "%s/share/atlas_aal_wmt_%dmm.nii.gz", root, voxelMM);
    if (!kzm1_pp_peek_nifti(path, &other)) Q_error("File '%s' not found", path);
    if ((long)other.dim[1] * other.dim[2] * other.dim[3] != voxels)
        Q_error("Atlas file has a wrong size");
    Q_format(path, sizeof path, "%s/share/cor_%s.nii.gz", root, s_template);
    if (!kzm1_pp_peek_nifti(path, &other)) Q_error("File '%s' not found", path);
    const int volumes = other.dim[0] >= 4 ? other.dim[4] : 1;
    if (volumes != KZM1_PP_STEPS)
        Q_error("NIfTI template '%s' has %i instead of 13 volumes", s_template, volumes);
    if (other.dim[1] != mask.dim[1] || other.dim[2] != mask.dim[2] || other.dim[3] != mask.dim[3])
        Q_error("NIfTI template '%s' is not on the grid of mask '%s'", s_template, s_mask);
}

// The study images, of which all those in an unknown space are named at once.
// A peak study's "t_thr" cell is a number or "NA".
void check_studies(int k, int studyRow, int tRow)
{
    char** t = get_kzm_table();
    std::vector<std::string> unknownSpace;
    for (int i = 0; i < k; i++) {
        const char* name = TABLE(t, studyRow, i + 1);
        float value;
        const Q_cell_kind kind = tRow >= 0 ? t_thr_cell(TABLE(t, tRow, i + 1), &value) : Q_CELL_MISSING;
        if (!Q_file_exists_2(name, ".nii.gz") && (kind == Q_CELL_TEXT || kind == Q_CELL_NOT_FINITE))
            Q_error("%s (study '%s')",
                    Q_cell_refusal(kzmtable_path(), kzmtable_line(i + 1), "'t_thr'", TABLE(t, tRow, i + 1)).c_str(),
                    name);
        if (!Q_file_exists_2(name, ".nii.gz")) continue;
        if (!kzm1_pp_check_image(name)) unknownSpace.push_back(name);
        kzm1_pp_var_factor(name);
    }
    kzm1_pp_refuse_unknown_spaces(unknownSpace);
}

// Preprocessing starts a new state: the global map list is emptied and no
// study points at a map any more.
void clear_maps()
{
    int* p_maps = get_kzm_maps();
    while (*p_maps > 0) {
        const int last = *p_maps - 1;
        kzm1_discard_map(p_maps, get_kzm_vs_maps(), get_kzm1_vpv_maps(), "%s",
                         get_kzm_vs_maps()[last]);
    }
    for (int j = 0; j < KZM1_MAX_STUDIES; j++)
        get_kzm1_vp_pointers()[j] = get_kzm1_vp_pointers_var()[j] = nullptr;
}

// Copies the share mask into the data folder (never left half written: the
// copy replaces the study mask only when complete).
void install_mask(const char* s_mask)
{
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "%s/share/mask_%s.nii.gz", get_kzm_s_dir(), s_mask);
    Q_cp(path, "%s", STUDY_MASK);
}

}  // namespace

void kzm1_pp_log(FILE* f, const char* name, float* U, float* L, float d, short* imgdim,
                 float* srow_diag_pixdim, float* srow_col4_nifti0)
{
    Grid g = {{imgdim[0], imgdim[1], imgdim[2]},
              {srow_diag_pixdim[0], srow_diag_pixdim[1], srow_diag_pixdim[2]},
              {srow_col4_nifti0[0], srow_col4_nifti0[1], srow_col4_nifti0[2]}};
    const int N = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    const bool bounds = L != nullptr;
    float* low = bounds ? L : U;
    Extreme max, min, inMax, inMin;
    max = {true, low[0], 0};
    min = {true, U[0], 0};
    if (!bounds) max.value = min.value = U[0];
    if (mask[0] == 0) {
        U[0] = 0;
        if (bounds) L[0] = 0;
    }
    for (int i = 1; i < N; i++) {
        if (U[i] > max.value) max = {true, U[i], i};
        else if (low[i] < min.value) min = {true, low[i], i};
        if (mask[i] == 0) {
            U[i] = 0;
            if (bounds) L[i] = 0;
        } else if (!inMax.set) {
            inMax = {true, low[i], i};
            inMin = {true, U[i], i};
        } else if (U[i] > inMax.value) {
            inMax = {true, U[i], i};
        } else if (low[i] < inMin.value) {
            inMin = {true, low[i], i};
        }
    }
    auto shown = [&](const Extreme& e, int sign) {
        if (!bounds) return e.value != 0;
        return sign > 0 ? e.value > d : e.value < -d;
    };
    out(f, "<tr><td>%s</td><td>Whole volume</td>", Q_html_escaped(name).c_str());
    extreme_cells(f, max, shown(max, 1), g);
    out(f, "<td></td>");
    extreme_cells(f, min, shown(min, -1), g);
    out(f, "</tr><tr><td></td><td>Mask</td>");
    extreme_cells(f, inMax, shown(inMax, 1), g);
    out(f, "<td></td>");
    extreme_cells(f, inMin, shown(inMin, -1), g);
    out(f, "</tr>%s", Q_HTML_SPACER_ROW);
}

// The advice of a preprocessing refused for want of memory. It runs one
// thread per processor of the machine, which no setting changes: a larger
// voxel size when there is one ("4, 6 or 8 mm" above 2 mm).
static std::string memory_advice(int voxelMM)
{
    std::vector<std::string> larger;
    for (const int mm : KZM1_PP_VOXEL_SIZES)
        if (mm > voxelMM) larger.push_back(std::to_string(mm));
    if (larger.empty()) return Q_MEMORY_FREE_ADVICE;
    std::string sizes;
    for (size_t i = 0; i < larger.size(); i++)
        sizes += (i == 0 ? "" : i + 1 == larger.size() ? " or " : ", ") + larger[i];
    return "ask for a larger voxel size (" + sizes + " mm, the fifth argument of pp), or " + Q_MEMORY_FREE_ADVICE;
}

int kzm1_pp_start(int /*unused*/, char* s_template_in, float anisotropy, float fwhm,
                  char* s_mask_in, int voxelMM)
{
    // 0. Arguments that would give maps of NaN, and a table without studies.
    if (!(std::isfinite(fwhm) && fwhm > 0))
        return kzm1_cancel("The FWHM must be a positive number of millimetres (%f given)", fwhm);
    if (!(std::isfinite(anisotropy) && anisotropy >= 0))
        return kzm1_cancel("The anisotropy must be a number of at least 0 (%f given)", anisotropy);
    if (kzmtable_require_studies() != 0) return -1;

    // 1. The names with their voxel-size suffix (the callers' buffers stay as
    //    they are).
    char s_mask[Q_BUFFER], s_template[Q_BUFFER];
    Q_format(s_mask, sizeof s_mask, "%s_%dmm", s_mask_in, voxelMM);
    Q_format(s_template, sizeof s_template, "%s_%dmm", s_template_in, voxelMM);

    // 2. The table rows, the share files and the study inputs are checked
    //    while the data folder is still untouched.
    char** t = get_kzm_table();
    const int k = Q_table_ncol(t) - 1;
    const int studyRow = Q_get_table_row_pos_or_die(t, "study");
    const int n1Row = Q_get_table_row_pos_or_die(t, "n1");
    // Only peak studies use a t threshold: without the column every one
    // takes the threshold of a "NA" cell.
    const int tRow = Q_get_table_row_pos(t, "t_thr");
    const int n2Row = Q_get_table_row_pos(t, "n2");
    const int thresholdRow = Q_get_table_row_pos(t, "threshold");
    if (2L * k > KZM1_MAX_MAPS)
        Q_error("Cannot add the maps of %d studies: the map list holds %d maps", k,
                (int)KZM1_MAX_MAPS);
    check_share(s_mask, s_template, voxelMM);
    // A run whose memory cannot be had is refused before the peaks are read.
    char s_mask_path[Q_BUFFER];
    Q_format(s_mask_path, sizeof s_mask_path, "%s/share/mask_%s.nii.gz", get_kzm_s_dir(), s_mask);
    if (!kzm1_pp_mem_fits(s_mask_path, voxelMM, std::max(1, RuvoKzmConf().GetNThreads()),
                          memory_advice(voxelMM).c_str()))
        return -1;

    // The peak store: a block of KZM1_PP_MAX_PEAKS slots per study.
    const size_t slots = (size_t)KZM1_PP_MAX_PEAKS * (size_t)(k > 0 ? k : 1);
    voxel* voxels = Q_malloc_voxel(slots);
    float* values = Q_malloc_float(slots);
    std::vector<int> counts((size_t)k + 1), levelOf((size_t)k + 1);
    std::vector<float> meanPos((size_t)k + 1), meanNeg((size_t)k + 1);

    kzm1_print_text('a', "Analyzing coordinates");
    kzm1_pp_read_peaks_from_all(counts.data(), voxels, values, meanPos.data(), meanNeg.data(),
                                n1Row, n2Row, studyRow);
    check_studies(k, studyRow, tRow);
    kzm1_print('.');

    // 3-7. The new state of the data folder: study mask, atlas, configuration,
    //      report head and an empty list of null distributions.
    install_mask(s_mask);
    clear_maps();
    kzm1_load_studymask();
    kzm1_load_atlas(voxelMM);
    nifti_1_header* hdr = get_kzm1_hdr();
    Grid g = {{hdr->dim[1], hdr->dim[2], hdr->dim[3]},
              {hdr->srow_x[0], hdr->srow_y[1], hdr->srow_z[2]},
              {hdr->srow_x[3], hdr->srow_y[3], hdr->srow_z[3]}};
    const int N = *get_kzm1_length();
    RuvoKzmConf conf;
    conf.SetVoxelMM(voxelMM);
    conf.SetCorTemplate(s_template);
    Q_mkdir("pp");
    FILE* report = Q_openw_or_die("%s", REPORT);
    out(report, "%s - Pre-processing%s%sPre-processing%s", Q_HTML_HEAD_START, Q_HTML_HEAD_END,
        Q_HTML_HEADING_LINK, Q_HTML_HEADING_END);
    *get_kzm_nds() = 0;
    kzm1_save_nd();

    // 10-11. Threshold levels and their peak heights.
    std::vector<char*> levelNames((size_t)k + 1, nullptr);
    int nLevels;
    if (thresholdRow >= 0) {
        nLevels = Q_factor(k, Q_table_row(t, thresholdRow) + 1, levelOf.data(), levelNames.data());
    } else {
        nLevels = 1;
        levelNames[0] = Q_malloc_string("%s", "(all)");
        for (int i = 0; i < k; i++) levelOf[(size_t)i] = 0;
    }
    kzm1_pp_metaanalyze_thresholds(report, nLevels, levelNames.data(), meanPos.data(),
                                   meanNeg.data(), levelOf.data(), n1Row, n2Row, studyRow,
                                   counts.data(), voxels, values);
    Q_free_vs_string(nLevels, levelNames.data());
    kzm1_print('o');

    // 12. The distance volumes, shared by all peak studies.
    kzm1_print_text('a', anisotropy == 0 ? "Setting isotropic space" : "Creating anisotropic space");
    const int threads = std::max(1, conf.GetNThreads());
    float* volumes[KZM1_PP_STEPS];
    kzm1_pp_deform(s_template, volumes, anisotropy, fwhm, g.size, threads);
    kzm1_pp_steps steps;
    kzm1_pp_steps_from_volumes(&steps, volumes, N, threads);
    for (int v = 0; v < KZM1_PP_STEPS; v++) free(volumes[v]);
    kzm1_print('o');

    // 13. The summary section.
    kzm1_print_text('a', "Preprocessing studies");
    out(report, "%smain%s Pre-processing summary %smain%smain%s", Q_HTML_SECTION_START_1,
        Q_HTML_SECTION_START_2, Q_HTML_SECTION_START_3, Q_HTML_SECTION_START_4,
        Q_HTML_SECTION_BODY_OPEN);
    out(report,
        "<p>Template: <i>%s</i>. Anisotropy: <i>%.1f</i>. Isotropic FWHM: <i>%.0fmm</i>. Mask: "
        "<i>%s</i>.</p>",
        Q_html_escaped(s_template).c_str(), anisotropy, fwhm, Q_html_escaped(s_mask).c_str());
    out(report, "%s%s%s%s", Q_HTML_TABLE_START,
        "<tr><td></td><td></td><td colspan=\"2\" class=\"h\">Maximum</td><td></td><td colspan=\"2\" "
        "class=\"h\">Minimum</td></tr>",
        "<tr><td></td><td></td><td class=\"h\">MNI</td><td class=\"h\">Region</td><td></td><td "
        "class=\"h\">MNI</td><td class=\"h\">Region</td></tr>",
        Q_HTML_SPACER_ROW);

    // 14. The studies in table order. Their maps enter the global map list in
    //     that order; then worker threads make each study's maps, its report
    //     rows and its files, while this thread writes the rows, warnings and
    //     progress lines in table order.
    struct Study {
        char* name;
        int n1, n2;
        float tThr, factor;
        bool tTaken, image;
        float *first, *second;  // g and variance, or lower and upper bound
    };
    std::vector<Study> studies((size_t)k);
    int* p_maps = get_kzm_maps();
    char** names = get_kzm_vs_maps();
    float** maps = get_kzm1_vpv_maps();
    for (int i = 0; i < k; i++) {
        Study& st = studies[(size_t)i];
        st.name = TABLE(t, studyRow, i + 1);
        st.n1 = cell_int(t, n1Row, i + 1);
        st.n2 = n2Row >= 0 ? cell_int(t, n2Row, i + 1) : 0;
        st.image = Q_file_exists_2(st.name, ".nii.gz");
        st.tThr = 0;
        st.tTaken = false;
        // Only a peak study's bounds use its t threshold, and only its "NA"
        // (or a missing column) is warned of.
        if (!st.image)
            st.tThr = t_threshold(tRow >= 0 ? TABLE(t, tRow, i + 1) : "NA", st.n1, st.n2, &st.tTaken);
        st.factor = st.image ? kzm1_pp_var_factor(st.name) : 1;
        st.first = kzm1_add_map(p_maps, names, N, maps, st.image ? "pp/%s" : "pp/%s_lower", st.name);
        st.second = kzm1_add_map(p_maps, names, N, maps, st.image ? "pp/%s_var" : "pp/%s_upper", st.name);
    }
    kzm1_pp_steps_work_sets(&steps, threads);
    const int window = 2 * threads;
    std::vector<std::string> rows((size_t)window);
    std::vector<int> offGrid((size_t)window), nonFinite((size_t)window);
    const time_t start = time(nullptr);
    int last = 0;
    kzm1_run_blocks(
        k, threads, 1, window,
        [&](int i, int, int worker, int slot) {
            const Study& st = studies[(size_t)i];
            float* one[1];
            char* text = nullptr;
            size_t size = 0;
            FILE* row = open_memstream(&text, &size);
            if (row == nullptr) Q_out_of_memory("for the log of study %s", st.name);
            if (st.image) {
                nonFinite[(size_t)slot] =
                    kzm1_pp_read_image(st.name, st.n1, st.n2, st.factor, g.imgdim, g.size, g.origin);
                kzm1_pp_log(row, st.name, st.first, nullptr, 0, g.imgdim, g.size, g.origin);
                offGrid[(size_t)slot] = 0;
            } else {
                nonFinite[(size_t)slot] = 0;
                const size_t first = (size_t)KZM1_PP_MAX_PEAKS * (size_t)i;
                offGrid[(size_t)slot] =
                    kzm1_pp_map_bounds(&steps, fwhm, st.name, st.n1, st.n2, st.tThr, counts[(size_t)i],
                                       voxels + first, values + first, g.imgdim, g.size, g.origin, worker);
                const float d = st.n2 != 0 ? Q_d_from_t_two(st.tThr, st.n1, st.n2)
                                           : Q_d_from_t_one(st.tThr, st.n1);
                kzm1_pp_log(row, st.name, st.second, st.first, d, g.imgdim, g.size, g.origin);
            }
            if (fclose(row) != 0) Q_out_of_memory("for the log of study %s", st.name);
            rows[(size_t)slot].assign(text, size);
            free(text);
            one[0] = st.first;
            Q_save_nifti(*hdr, Q_INTENT_ESTIMATE, 0, 1, N, one, st.image ? "pp/%s.nii.gz" : "pp/%s_lower.nii.gz",
                         st.name);
            one[0] = st.second;
            Q_save_nifti(*hdr, Q_INTENT_ESTIMATE, 0, 1, N, one,
                         st.image ? "pp/%s_var.nii.gz" : "pp/%s_upper.nii.gz", st.name);
        },
        [&](int i, int, int slot) {
            const Study& st = studies[(size_t)i];
            if (st.tTaken) printf("WARNING: NA t_thr in kzm_table.txt. Used %f threshold \n", st.tThr);
            out(report, "%s", rows[(size_t)slot].c_str());
            kzm1_pp_non_finite_warning(st.name, nonFinite[(size_t)slot]);
            if (offGrid[(size_t)slot] > 0)
                kzm1_print_text('w', "Study '%s': %d of its %d peaks lie outside the grid and are not used",
                                st.name, offGrid[(size_t)slot], counts[(size_t)i]);
            last = reportProgress(start, k + 1, i, last, 100);
        });

    // 15-16. The map list and the configuration with the global parameters only.
    free(voxels);
    free(values);
    for (int m = 0; m < *p_maps; m++) {
        free(maps[m]);
        maps[m] = nullptr;
    }
    kzm1_save_kzm_maps_txt();
    {
        // Preprocessing owns the whole configuration: new study maps make
        // every model of the folder anew.
        Q_folder_lock writing(true);
        if (conf.SaveConf() != KZM_CONF_OK) Q_error("Couldn't save the configuration: %s", kzm1_conf_failure().c_str());
    }

    // 17. The end of the summary.
    out(report, "</table>%s", Q_HTML_SECTION_END);
    Q_closew_or_die(report, ferror(report) == 0);
    kzm1_print('o');
    return 0;
}
