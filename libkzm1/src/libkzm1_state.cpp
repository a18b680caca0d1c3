// The process-wide analysis state: grid, study mask, atlas, the global map list,
// the null distributions and the per-study map pointers.
#include "libkzm1_state.h"

#include "libkzm.h"
#include "libkzmtable.h"
#include "Q_stats.h"
#include "Q_strings.h"
#include "Q_table.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Header of the study mask, filled by kzm1_load_studymask. kzm1_length is the voxel count of that
// mask, and the atlas must match it.
static nifti_1_header kzm1_hdr;
static int kzm1_length = 0;
static float* kzm1_v_studymask = NULL;
static float* kzm1_v_atlas = NULL;
// Parallel lists: name i pairs with array i, and kzm_maps counts the filled slots. The null
// distributions use the same layout with their own count.
static char* kzm_vs_maps[KZM1_MAX_MAPS];
static float* kzm1_vpv_maps[KZM1_MAX_MAPS];
static int kzm_maps = 0;
static char* kzm_vs_nds[KZM1_MAX_MAPS];
static float* kzm1_vpv_nds[KZM1_MAX_MAPS];
static int kzm_nds = 0;
// Slot j belongs to study column j + 1 of the table. These pointers borrow arrays from
// kzm1_vpv_maps and do not own them.
static float* kzm1_vp_pointers[KZM1_MAX_STUDIES];
static float* kzm1_vp_pointers_var[KZM1_MAX_STUDIES];

// The counters and the header are returned by address so callers can update them in place.
nifti_1_header* get_kzm1_hdr() { return &kzm1_hdr; }
int* get_kzm1_length() { return &kzm1_length; }
float* get_kzm1_v_studymask() { return kzm1_v_studymask; }
float* get_kzm1_v_atlas() { return kzm1_v_atlas; }
char** get_kzm_vs_maps() { return kzm_vs_maps; }
float** get_kzm1_vpv_maps() { return kzm1_vpv_maps; }
int* get_kzm_maps() { return &kzm_maps; }
char** get_kzm_vs_nds() { return kzm_vs_nds; }
float** get_kzm1_vpv_nds() { return kzm1_vpv_nds; }
int* get_kzm_nds() { return &kzm_nds; }
float** get_kzm1_vp_pointers() { return kzm1_vp_pointers; }
float** get_kzm1_vp_pointers_var() { return kzm1_vp_pointers_var; }

// All KZM1_MAX_STUDIES slots of both tables are checked, so a map borrowed as any study's effect
// or variance counts.
bool kzm1_map_borrowed_by_a_study(const float* v_map)
{
    if (v_map == NULL) return false;
    const float* const* vp_effect = get_kzm1_vp_pointers();
    const float* const* vp_variance = get_kzm1_vp_pointers_var();
    for (int j = 0; j < KZM1_MAX_STUDIES; j++)
        if (vp_effect[j] == v_map || vp_variance[j] == v_map) return true;
    return false;
}

float* kzm1_add_map(int* p_count, char** vs_names, int length, float** vpv_arrays,
                    const char* p_template, ...)
{
    // Static buffer: a nested call would overwrite it. The name is copied by Q_malloc_string
    // before any reuse.
    static char s_name[Q_BUFFER];
    va_list args;
    va_start(args, p_template);
    Q_vformat(s_name, Q_BUFFER, p_template, args);
    va_end(args);

    // A name already in the list reuses its slot. A new name is appended at the current count.
    int pos = Q_get_string_pos(*p_count, vs_names, "%s", s_name);
    if (pos < 0) {
        if (*p_count >= KZM1_MAX_MAPS)
            Q_error("Cannot add map '%s': the map list already holds %d maps", s_name,
                    (int)KZM1_MAX_MAPS);
        pos = (*p_count)++;
        vs_names[pos] = Q_malloc_string("%s", s_name);
    } else if (!kzm1_map_borrowed_by_a_study(vpv_arrays[pos])) {
        // The array replaced for an existing name is freed unless a study
        // pointer still borrows it.
        free(vpv_arrays[pos]);
    }
    // Zero-filled. A length of 0 or less still yields a one-element array, so the slot never holds
    // NULL after this call.
    vpv_arrays[pos] = Q_calloc_float(length > 0 ? length : 1);
    return vpv_arrays[pos];
}

void kzm1_discard_map(int* p_count, char** vs_names, float** vpv_arrays,
                      const char* p_template, ...)
{
    static char s_name[Q_BUFFER];
    va_list args;
    va_start(args, p_template);
    Q_vformat(s_name, Q_BUFFER, p_template, args);
    va_end(args);

    // After the entry is removed, the later entries shift down one place to keep their order.
    // Example: with 3 maps and pos 0, entries 1 and 2 move to 0 and 1, the count becomes 2, and
    // slot 2 is cleared.
    const int pos = Q_get_string_pos_or_die(*p_count, vs_names, "%s", s_name);
    free(vs_names[pos]);
    free(vpv_arrays[pos]);
    for (int i = pos + 1; i < *p_count; i++) {
        vs_names[i - 1] = vs_names[i];
        vpv_arrays[i - 1] = vpv_arrays[i];
    }
    (*p_count)--;
    vs_names[*p_count] = NULL;
    vpv_arrays[*p_count] = NULL;
}

// Study names sit in the table's "study" row, columns 1 to studies. A map named exactly like a
// study becomes that study's effect pointer, and a map named "<study>_var" becomes its variance
// pointer. The first matching column wins. Slots with no matching map are left as they were. The
// return value is the map count, not the number of matches.
int kzm1_attach_studies()
{
    char** t_table = get_kzm_table();
    const int row = Q_get_table_row_pos_or_die(t_table, "study");
    const int studies = Q_table_ncol(t_table) - 1;
    static char s_var[Q_BUFFER];
    for (int i = 0; i < kzm_maps; i++) {
        for (int j = 1; j <= studies; j++)
            if (strcmp(TABLE(t_table, row, j), kzm_vs_maps[i]) == 0) {
                kzm1_vp_pointers[j - 1] = kzm1_vpv_maps[i];
                break;
            }
        for (int j = 1; j <= studies; j++) {
            const int n = snprintf(s_var, sizeof s_var, "%s_var", TABLE(t_table, row, j));
            // A name truncated by snprintf is never compared.
            if (n >= 0 && n < (int)sizeof s_var && strcmp(s_var, kzm_vs_maps[i]) == 0) {
                kzm1_vp_pointers_var[j - 1] = kzm1_vpv_maps[i];
                break;
            }
        }
    }
    return kzm_maps;
}

int kzm1_load_studymask()
{
    float* v_mask = NULL;
    int length = 0;
    // The mask file is read from the current directory. Its header and length become the grid
    // against which the atlas is checked.
    Q_load_nifti_one_or_die(&kzm1_hdr, &length, &v_mask, "%s", "kzm_mask.nii.gz");
    free(kzm1_v_studymask);
    kzm1_v_studymask = v_mask;
    kzm1_length = length;
    int inside = 0;
    for (int i = 0; i < length; i++)
        if (v_mask[i] != 0.0f)  // NaN compares unequal, so it counts as inside
            inside++;
    // Returns the number of nonzero voxels.
    return inside;
}

int kzm1_load_atlas(int mm)
{
    nifti_1_header hdr;
    float* v_atlas = NULL;
    int length = 0;
    const char* s_root = get_kzm_s_dir();
    Q_load_nifti_one_or_die(&hdr, &length, &v_atlas, "%s/share/atlas_aal_wmt_%dmm.nii.gz",
                            s_root, mm);
    printf("Load atlas %s/share/atlas_aal_wmt_%dmm.nii.gz\n", s_root, mm);
    printf("length %d kzm1_lengt %d\n", length, kzm1_length);
    // The atlas must share the mask's length, so the mask must be loaded first. The atlas header
    // is not kept.
    if (length != kzm1_length)
        Q_error("Atlas file has a wrong size");
    free(kzm1_v_atlas);
    kzm1_v_atlas = v_atlas;
    return length;
}

// The log-gamma values are taken in single precision, their difference
// exponentiated and squared in single precision.
void kzm1_k1_k2_of_study(int n1, int n2, float* p_k1, float* p_k2)
{
    int N;
    double a, b, c;
    // A nonzero n2 selects the two-group case, and zero selects the one-group case. k2 = 1 - c/2 *
    // (Γ(a)/Γ(b))². Example: n1 = 4, n2 = 0 gives a = 1, b = 1.5, c = 1. The ratio 1/0.8862 =
    // 1.1284 squares to 1.2732, so k2 ≈ 0.3634 and k1 = 0.25.
    if (n2 != 0) {
        N = n1 + n2;
        *p_k1 = (float)(1.0 / n1 + 1.0 / n2);
        a = (N - 3) / 2.0;
        b = (N - 2) / 2.0;
        c = N - 4;
    } else {
        N = n1;
        *p_k1 = 1.0f / (float)n1;
        a = (N - 2) / 2.0;
        b = (N - 1) / 2.0;
        c = N - 3;
    }
    const float log_ratio = (float)Q_loggamma((float)a) - (float)Q_loggamma((float)b);
    const float r = (float)exp((double)log_ratio);
    const float r2 = r * r;
    *p_k2 = (float)(1.0 - c * (double)r2 / 2.0);
}

int kzm1_get_k1_k2(int n, const int* studies, float* k1, float* k2)
{
    char** t_table = get_kzm_table();
    const int row_n1 = Q_get_table_row_pos_or_die(t_table, "n1");
    const int row_n2 = Q_get_table_row_pos(t_table, "n2");
    for (int i = 0; i < n; i++) {
        // The studies array is zero-based, and column 0 of the table holds the row labels.
        const int col = studies[i] + 1;
        const int n1 = kzmtable_subjects(TABLE(t_table, row_n1, col));
        // When the table has no "n2" row, every study is treated as one-group.
        const int n2 = row_n2 >= 0 ? kzmtable_subjects(TABLE(t_table, row_n2, col)) : 0;
        kzm1_k1_k2_of_study(n1, n2, &k1[i], &k2[i]);
    }
    return n;
}
