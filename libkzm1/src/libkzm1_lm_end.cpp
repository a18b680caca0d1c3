// End step of the older randomisation scheme for linear models: every
// contrast z map becomes a signed "1-p" map through its null distributions,
// and the HTML tables of its thresholds are closed.
#include "libkzm1_lm_end.h"

#include "Q_nifti.h"
#include "Q_outputs.h"
#include "Q_report.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "libkzm1_lm_rand.h"
#include "libkzm1_maplists.h"
#include "libkzm1_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string format(const char* p_template, va_list args) Q_PRINTF(1, 0);
std::string format(const char* p_template, va_list args)
{
    char text[Q_BUFFER];
    Q_vformat(text, sizeof text, p_template, args);
    return text;
}

const float* null_distribution(const std::string& name)
{
    return get_kzm1_vpv_nds()[Q_get_string_pos_or_die(*get_kzm_nds(), get_kzm_vs_nds(), "%s",
                                                      name.c_str())];
}

}  // namespace

// Turns one contrast z map into a signed probability map through its two null distributions: a
// positive z gives 1 - P[j]/total and a negative z gives N[j]/total - 1. kzm1_load_nd must have
// filled the distributions first, which kzm1_lm_end does before the batch.
void kzm1_lm_z2p(const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    const std::string map = format(p_template, args);
    va_end(args);

    nifti_1_header hdr;
    int length = 0;
    float* z = nullptr;
    Q_load_nifti_one_or_die(&hdr, &length, &z, "%s.nii.gz", map.c_str());
    const float* P = null_distribution(map);
    const float* N = null_distribution(map + "_n");
    // Element 0 of the positive distribution holds the number of draws, and the same count also
    // divides the negative distribution's entries.
    const int total = (int)P[0];
    // An empty distribution leaves the map unsaved, with only a warning, and frees the loaded
    // data.
    if (total <= 0) {
        kzm1_print_text('w', "The null distribution of '%s' is empty", map.c_str());
        free(z);
        return;
    }
    // Statistics beyond the last threshold of the null distributions (5) take
    // its top entry.
    const int top = KZM1_ND_VALUES - 1;
    // Worked example: z = 2.3456 gives 2345.6, truncated to j = 2345, so the voxel becomes 1 -
    // P[2345]/total. A z below 0.001 gives j = 0, the count itself, so the voxel becomes 0.
    for (int v = 0; v < length; v++) {
        const float value = z[v];
        // Zero and NaN fail both tests and are written back unchanged.
        if (value > 0) {
            const int j = value * 1000.0f >= top ? top : (int)(value * 1000.0f);
            z[v] = 1 - P[j] / total;
        } else if (value < 0) {
            const int j = -value * 1000.0f >= top ? top : (int)(-value * 1000.0f);
            z[v] = N[j] / total - 1;
        }
    }
    float* volumes[1] = {z};
    Q_save_nifti(hdr, 22, 0, 1, length, volumes, "%s_p.nii.gz", map.c_str());
    free(z);
}

void kzm1_lm_z2p_batch(const char* name, const char* var1, const char* var2, const char* var3,
                       const char* var4)
{
    // Each contrast map of the model, as listed for this name and moderators, gets its own
    // probability map.
    for (const std::string& map : kzm1_lm_contrast_maps(name, var1, var2, var3, var4))
        kzm1_lm_z2p("%s", map.c_str());
}

// Writes the closing table and div tags and the page footer to the map's .htm file; whether
// fprintf succeeded is passed to Q_closew_or_die.
void kzm1_lm_close_web(const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    const std::string map = format(p_template, args);
    va_end(args);

    FILE* f = Q_opena_or_die("%s.htm", map.c_str());
    Q_closew_or_die(f, fprintf(f, "%s%s%s", "</table>", "</div></div>", Q_HTML_FOOTER) >= 0);
}

void kzm1_lm_close_web_batch(const char* name, const char* var1, const char* var2,
                             const char* var3, const char* var4)
{
    for (const std::string& map : kzm1_lm_contrast_maps(name, var1, var2, var3, var4))
        kzm1_lm_close_web("%s", map.c_str());
}

// The distributions are loaded before the probability maps need them. The leading int is unused.
void kzm1_lm_end(int, const char* name, const char* var1, const char* var2, const char* var3,
                 const char* var4)
{
    kzm1_print_text('a', "%s", "Saving probabilities");
    kzm1_load_nd();
    kzm1_lm_close_web_batch(name, var1, var2, var3, var4);
    kzm1_lm_z2p_batch(name, var1, var2, var3, var4);
    kzm1_print('o');
    kzm1_print('d');
}
