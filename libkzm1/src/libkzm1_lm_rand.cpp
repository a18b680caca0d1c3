// Random step of the older randomisation scheme for linear models: one
// randomisation file is fitted voxel by voxel, and the z maps of the
// contrasts of the single-location meta-regression table are added to their
// null distributions (histograms of the values in steps of 0.001 up to 5).
#include "libkzm1_lm_rand.h"

#include "Q_distributions.h"
#include "Q_matrix.h"
#include "Q_outputs.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "libkzm1_common.h"
#include "libkzm1_lm_execute.h"
#include "libkzm1_lm_start.h"
#include "libkzm1_maplists.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool given(const char* name) { return name != nullptr && name[0] != '\0'; }

// One row of the meta-regression table: its label over the four moderators
// (cut to the label length), the moderator that must be given for it, and
// its contrast over (b0, ..., b4).
struct ContrastRow {
    const char* label;
    int needs;
    float c[5];
};

const ContrastRow kRows[] = {
    {"0000", 0, {1, 0, 0, 0, 0}},      {"1000m0000", 1, {0, 1, 0, 0, 0}},
    {"1000", 1, {1, 1, 0, 0, 0}},      {"0100m0000", 2, {0, 0, 1, 0, 0}},
    {"0100", 2, {1, 0, 1, 0, 0}},      {"1100", 2, {1, 1, 1, 0, 0}},
    {"1000m0100", 2, {0, 1, -1, 0, 0}}, {"0010m0000", 3, {0, 0, 0, 1, 0}},
    {"0010", 3, {1, 0, 0, 1, 0}},      {"1010", 3, {1, 1, 0, 1, 0}},
    {"0110", 3, {1, 0, 1, 1, 0}},      {"1110", 3, {1, 1, 1, 1, 0}},
    {"0001m0000", 4, {0, 0, 0, 0, 1}},
};
// The row after which the omnibus map of the first two moderators comes.
const char* const kQ2After = "1000m0100";

// Label length: the position of the last given moderator, 0 for none.
int label_length(const char* var1, const char* var2, const char* var3, const char* var4)
{
    const char* vars[4] = {var1, var2, var3, var4};
    int L = 0;
    for (int j = 0; j < 4; j++)
        if (given(vars[j]))
            L = j + 1;
    return L;
}

// The label cut to L digits on each side of the "m".
std::string cut_label(const char* label, int L)
{
    const char* m = strchr(label, 'm');
    if (m == nullptr)
        return std::string(label, L);
    return std::string(label, L) + "m" + std::string(m + 1, L);
}

// The rows present for label length L, with the map name of each.
struct PresentRow {
    const ContrastRow* row;
    std::string map;
};

std::vector<PresentRow> present_rows(const char* name, int L)
{
    std::vector<PresentRow> rows;
    for (const ContrastRow& r : kRows) {
        if (r.needs > L)
            continue;
        if (L == 0)
            rows.push_back({&r, std::string(name) + "_z"});
        else
            rows.push_back({&r, std::string(name) + "_" + cut_label(r.label, L) + "_z"});
    }
    return rows;
}

void write_or_die(FILE* f, const char* text)
{
    Q_closew_or_die(f, fputs(text, f) >= 0);
}

// The contrast z maps of the rows and the omnibus z map of the first two
// moderators, from one fit per voxel of the full grid (the per-study
// pointers of the included studies).
void contrast_maps(const char* name, gsl_matrix* X, int k, const int* studies,
                   temporal_lm_matrices* T, int L)
{
    const int p = T->p;
    const std::vector<PresentRow> rows = present_rows(name, L);
    std::vector<float*> out;
    for (const PresentRow& r : rows)
        out.push_back(kzm1_lm_add_map(r.map.c_str(), "", 0));
    float* q2 = L >= 2 ? kzm1_lm_add_map(name, "_z_Q2", 0) : nullptr;
    std::vector<float*> y(k), v(k);
    const int length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    float** vp = get_kzm1_vp_pointers();
    float** vpv = get_kzm1_vp_pointers_var();
    for (int voxel = 0; voxel < length; voxel++) {
        if (mask[voxel] == 0)
            continue;
        for (int i = 0; i < k; i++) {
            y[i] = vp[studies[i]] + voxel;
            v[i] = vpv[studies[i]] + voxel;
        }
        float Q, tau2;
        kzm1_lm_mat(X, k, y.data(), v.data(), &Q, T, nullptr, &tau2);
        const double* b = T->beta->data;
        const gsl_matrix* C = T->covariance;
        for (size_t r = 0; r < rows.size(); r++) {
            const float* c = rows[r].row->c;
            double est = 0, var = 0;
            for (int a = 0; a < p; a++) {
                est += c[a] * b[a * T->beta->tda];
                for (int l = 0; l < p; l++)
                    var += c[a] * gsl_matrix_get(C, a, l) * c[l];
            }
            out[r][voxel] = (float)(est / std::sqrt(var));
        }
        if (q2 != nullptr) {
            // (b1, b2) S^-1 (b1, b2)' with S the covariance block of b1, b2.
            const double s11 = gsl_matrix_get(C, 1, 1), s12 = gsl_matrix_get(C, 1, 2);
            const double s22 = gsl_matrix_get(C, 2, 2);
            const double b1 = gsl_matrix_get(T->beta, 1, 0), b2 = gsl_matrix_get(T->beta, 2, 0);
            const double stat = (s22 * b1 * b1 - 2 * s12 * b1 * b2 + s11 * b2 * b2) /
                                (s11 * s22 - s12 * s12);
            q2[voxel] = (float)Q_chisq2z(stat, 2);
        }
    }
}

// Frees the data of every global map and null distribution (names stay),
// and unbinds the studies from the freed maps.
void release_lists()
{
    for (int s = 0; s < KZM1_MAX_STUDIES; s++)
        get_kzm1_vp_pointers()[s] = get_kzm1_vp_pointers_var()[s] = nullptr;
    float** maps = get_kzm1_vpv_maps();
    for (int m = 0; m < *get_kzm_maps(); m++) {
        free(maps[m]);
        maps[m] = nullptr;
    }
    float** nds = get_kzm1_vpv_nds();
    for (int m = 0; m < *get_kzm_nds(); m++) {
        free(nds[m]);
        nds[m] = nullptr;
    }
}

}  // namespace

std::vector<std::string> kzm1_lm_contrast_maps(const char* name, const char* var1,
                                               const char* var2, const char* var3,
                                               const char* var4)
{
    const int L = label_length(var1, var2, var3, var4);
    std::vector<std::string> maps;
    for (const PresentRow& r : present_rows(name, L)) {
        maps.push_back(r.map);
        if (strcmp(r.row->label, kQ2After) == 0)
            maps.push_back(std::string(name) + "_z_Q2");
    }
    maps.push_back(std::string(name) + "_z_QH");
    return maps;
}

void kzm1_lm_add_to_nd(int i, const char* p_template, ...)
{
    char map[Q_BUFFER];
    va_list args;
    va_start(args, p_template);
    Q_vformat(map, sizeof map, p_template, args);
    va_end(args);

    const float* values =
        get_kzm1_vpv_maps()[Q_get_string_pos_or_die(*get_kzm_maps(), get_kzm_vs_maps(), "%s", map)];
    std::vector<double> positive(KZM1_ND_VALUES, 0), negative(KZM1_ND_VALUES, 0);
    const int top = KZM1_ND_VALUES - 1;
    const int length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    for (int voxel = 0; voxel < length; voxel++) {
        if (mask[voxel] == 0)
            continue;
        // Values beyond +-5 count in the top bin; the cast happens after the
        // bound, so no value indexes past the histogram.
        const double scaled = values[voxel] * 1000.0;
        const int c = std::isnan(scaled) ? 0 : (int)std::fmax(-top, std::fmin(top, scaled));
        if (c > 0) {
            positive[c]++;
            negative[0]++;
        } else {
            positive[0]++;
            negative[-c]++;
        }
    }
    float* P = get_kzm1_vpv_nds()[Q_get_string_pos_or_die(*get_kzm_nds(), get_kzm_vs_nds(), "%s", map)];
    float* N = get_kzm1_vpv_nds()[Q_get_string_pos_or_die(*get_kzm_nds(), get_kzm_vs_nds(), "%s_n", map)];
    double above_p = 0, above_n = 0;
    for (int j = top; j >= 0; j--) {
        above_p += positive[j];
        above_n += negative[j];
        P[j] += (float)above_p;
        N[j] += (float)above_n;
    }
    const float tp = kzm1_get_threshold(0.005f, 'p', map);
    const float tn = kzm1_get_threshold(0.005f, 'n', map);
    char line[256];
    snprintf(line, sizeof line, "%i\t%.3f\t%.3f\n", i, tp, tn);
    write_or_die(Q_opena_or_die("%s.txt", map), line);
    snprintf(line, sizeof line, "<tr><td>%i</td><td>%.3f</td><td>%.3f</td></tr>", i, tp, tn);
    write_or_die(Q_opena_or_die("%s.htm", map), line);
}

void kzm1_lm_add_to_nd_batch(int i, const char* name, const char* var1, const char* var2,
                             const char* var3, const char* var4)
{
    for (const std::string& map : kzm1_lm_contrast_maps(name, var1, var2, var3, var4))
        kzm1_lm_add_to_nd(i, "%s", map.c_str());
}

void kzm1_lm_rand(int, int i, const char* name, const char* var1, const char* var2,
                  const char* var3, const char* var4, const char* filter)
{
    kzm1_load_studymask();
    kzm1_load_kzm_rand(i);
    kzm1_attach_studies();
    std::vector<int> studies(KZM1_MAX_STUDIES);
    const int k = kzm1_get_included(studies.data(), var1, var2, var3, var4, filter);
    // The design is the same at every voxel: one that cannot be fitted stops
    // the step before anything is fitted.
    gsl_matrix* X = kzm1_lm_design(name, k, studies.data(), var1, var2, var3, var4);
    if (X == nullptr) {
        kzm1_print('c');
        return;
    }
    kzm1_mat_x_scale(X);
    kzm1_print_text('a', "Calculating '%s' on permutation %i", name, i);
    temporal_lm_matrices* T = kzm1_lm_init_temporal_matrices(k, studies.data(), var1, var2, var3, var4);
    Q_matrix_set(T->contrastRow, 0, 0, 1);
    Q_matrix_set(T->contrastCol, 0, 0, 1);
    kzm1_lm_execute(name, X, k, studies.data(), var1, var2, var3, var4, 0, T, nullptr, nullptr,
                    nullptr, nullptr, 0);
    const int L = label_length(var1, var2, var3, var4);
    if (L > 0)
        contrast_maps(name, X, k, studies.data(), T, L);
    kzm1_load_nd();
    kzm1_lm_add_to_nd_batch(i, name, var1, var2, var3, var4);
    kzm1_save_nd();
    kzm1_lm_free_temporal_matrices(T);
    free(T);
    Q_free_matrix(X);
    release_lists();
    kzm1_print('o');
}
