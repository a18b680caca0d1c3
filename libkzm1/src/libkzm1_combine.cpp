// Combination of maps: the mean by mapmath runs, then the variance-reduction
// file.
#include "libkzm1_combine.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Q_files.h"
#include "Q_nifti.h"
#include "Q_outputs.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "libkzm1_common.h"

// Stops the command unfinished with the reason.
static int combine_refused(const std::string& reason)
{
    kzm1_print_text('w', "%s", reason.c_str());
    kzm1_print('c');
    return 1;
}

// Writes the factor; the library's output replaces the file only when the
// write is complete, so the file is either the old one or the new one.
static void write_var_reduction(const std::string& path, float factor)
{
    FILE* file = Q_openw_or_die("%s", path.c_str());
    Q_closew_or_die(file, fprintf(file, "%f", factor) >= 0);
}

// True when both paths name one existing file (links and "./" prefixes
// included).
static bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The input map that the output file would replace, or nullptr. A map named
// without its ending is read from "<name>.nii.gz" when that file exists.
static const char* replaced_input(const std::string& target, int m, char** inputs)
{
    for (int i = 0; i < m; i++)
        if (same_file(inputs[i], target) || same_file(std::string(inputs[i]) + ".nii.gz", target))
            return inputs[i];
    return nullptr;
}

// The statistic a map holds, as its header marks it: the intent code and,
// for a t map, the degrees of freedom.
struct MapKind {
    short intent;
    float df;
    bool operator==(const MapKind& o) const { return intent == o.intent && df == o.df; }
};

// False when the map has no readable NIfTI-1 header (only the header is read:
// mapmath reads the values).
static bool kind_of(const char* map, MapKind* kind)
{
    nifti_1_header hdr;
    if (!Q_read_nifti_header(&hdr, "%s", map)) return false;
    *kind = {hdr.intent_code, hdr.intent_code == Q_INTENT_TTEST ? hdr.intent_p1 : 0.0f};
    return true;
}

// A number as a word that mapmath reads back to the same float.
static std::string exact_number(float x)
{
    char text[64];
    snprintf(text, sizeof text, "%.9g", x);
    return text;
}

static std::string described(const MapKind& k)
{
    static const struct {
        short intent;
        const char* text;
    } KINDS[] = {{Q_INTENT_NONE, "no statistic"},      {Q_INTENT_ZSCORE, "z scores"},
                 {Q_INTENT_PVAL, "1-p values"},        {Q_INTENT_LOG10PVAL, "-log10(p) values"},
                 {Q_INTENT_ESTIMATE, "estimates"}};
    if (k.intent == Q_INTENT_TTEST) return "t statistics with " + exact_number(k.df) + " degrees of freedom";
    for (const auto& kind : KINDS)
        if (kind.intent == k.intent) return kind.text;
    return "intent code " + std::to_string(k.intent);
}

int kzm1_combine(const char* name, float r, float n, char** fields)
{
    const int m = static_cast<int>(n) - 2;
    if (name[0] == '\0') return combine_refused("The combination needs a name for its map");
    if (m < 2) return combine_refused("The combination '" + std::string(name) + "' needs at least two maps");
    // The factor is a variance ratio: r must make it positive and at most 1.
    if (!(r <= 1.0f && r > -1.0f / static_cast<float>(m - 1)))
        return combine_refused("The correlation of the combined maps must lie above " +
                               std::to_string(-1.0 / (m - 1)) + " and at most 1 for " +
                               std::to_string(m) + " maps");
    char** inputs = fields + 2;
    for (int i = 0; i < m; i++)
        if (!Q_nifti_exists("%s", inputs[i]))
            return combine_refused("Map '" + std::string(inputs[i]) + "' not found");
    // The study's name without the extension names both files, as the
    // preprocessing and the fit look them up.
    std::string study = name;
    if (Q_endsWith(name, ".nii.gz")) study.resize(study.size() - 7);
    const std::string target = study + ".nii.gz";
    if (const char* input = replaced_input(target, m, inputs))
        return combine_refused("The combination '" + study + "' would replace its input map '" + input +
                               "': give it another name");
    // The mean is a map of the inputs' kind only when they share it: t maps
    // keep the t intent and their degrees of freedom, so that preprocessing
    // reads the mean as the study's t map.
    std::vector<MapKind> kinds((size_t)m);
    for (int i = 0; i < m; i++)
        if (!kind_of(inputs[i], &kinds[(size_t)i]))
            return combine_refused("Map '" + std::string(inputs[i]) + "' has no NIfTI-1 header");
    const MapKind kind = kinds[0];
    for (int i = 1; i < m; i++) {
        const MapKind other = kinds[(size_t)i];
        if (!(other == kind))
            return combine_refused("Maps '" + std::string(inputs[0]) + "' (" + described(kind) + ") and '" +
                                   inputs[i] + "' (" + described(other) +
                                   ") differ: the combined maps must hold one kind of statistic");
    }

    // The sum accumulates in a temporary map and the mean replaces the output
    // only when it is complete.
    kzm1_temp_maps temps;
    const std::string sum = temps.add("foosum"), mean = temps.add("foomean");
    std::vector<std::vector<std::string>> steps = {{inputs[0], "-add", inputs[1], sum}};
    for (int i = 2; i < m; i++) steps.push_back({sum, "-add", inputs[i], sum});
    steps.push_back({sum, "-div", std::to_string(m), mean});
    if (kind.intent == Q_INTENT_TTEST) steps.push_back({mean, "-set_t", exact_number(kind.df)});
    if (int status = kzm1_mapmath_steps(steps)) return status;
    if (Q_mv((mean + ".nii.gz").c_str(), target.c_str()) != 0) {
        const Q_output_failure failure = Q_last_output_failure();
        temps.remove_all();
        Q_error("%s", Q_output_error_text(target, failure).c_str());
    }

    kzm1_print_text('a', "Creating variance reduction text file to later correctly estimate the variance");
    write_var_reduction(study + ".var_reduction.txt", (static_cast<float>(m - 1) * r + 1.0f) / m);
    kzm1_print('o');
    kzm1_print('d');
    return 0;
}
