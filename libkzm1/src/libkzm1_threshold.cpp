// Threshold pipelines: every image step is one mapmath run; this module only
// names the maps, orders the steps and shows the results.
#include "libkzm1_threshold.h"

#include <cstdio>
#include <cstring>

#include "Q_files.h"
#include "Q_nifti.h"
#include "Q_status.h"
#include "libkzm.h"
#include "libkzm1_common.h"
#include "libkzm1_fit.h"
#include "libkzm1_maplists.h"
#include "libkzm1_reports.h"

using Steps = std::vector<std::vector<std::string>>;

// ---------------------------------------------------------------------------
// Display

// The words that put one map, the i-th, on a viewer's command line.
static void fslview_layer(std::vector<std::string>& argv, const std::string& file, size_t i)
{
    static const char* const COLOURS[] = {"Red", "Blue"};
    argv.insert(argv.end(), {file, "-l", COLOURS[i % 2]});
}
static void mricron_overlay(std::vector<std::string>& argv, const std::string& file, size_t)
{
    argv.insert(argv.end(), {"-o", file});
}

struct Viewer {
    const char* setting;  // the brain viewer's name in the settings
    const char* label;    // as the status lines name it
    const char* call;     // the diagnostic line's name of the command line, or nullptr
    void (*add_map)(std::vector<std::string>& argv, const std::string& file, size_t i);
};
static const Viewer VIEWERS[] = {
    {"fslview", "FSLView", nullptr, fslview_layer},
    {"mricron", "MRICron", "Mricron", mricron_overlay},
};

void kzm1_show_maps(const std::vector<std::string>& maps)
{
    const Viewer* viewer = nullptr;
    for (const Viewer& v : VIEWERS)
        if (strcmp(get_kzm_s_brain_viewer(), v.setting) == 0) viewer = &v;
    if (viewer == nullptr) return;
    kzm1_print_text('a', "Calling %s to display 3D results", viewer->label);
    const char* exe = get_kzm_s_brain_viewer_exe();
    if (!Q_program_exists("%s", exe)) {
        kzm1_print_text('w', "%s program not found", viewer->setting);
        return;
    }
    std::vector<std::string> words = {exe, std::string(get_kzm_s_dir()) + "/share/kzm_template.nii.gz"};
    for (size_t i = 0; i < maps.size(); i++) viewer->add_map(words, maps[i] + ".nii.gz", i);
    if (viewer->call != nullptr) printf("%s call: %s\n", viewer->call, kzm1_join_words(words).c_str());
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    if (Q_execute(0, argv.data()) != 0) {
        kzm1_print_text('w', "%s program '%s' could not be started", viewer->setting, exe);
        return;
    }
    kzm1_print('o');
}

// ---------------------------------------------------------------------------
// The threshold command

// A map's name without its NIfTI ending: "a.nii.gz" and "a" name one map.
static std::string map_stem(const char* name)
{
    std::vector<char> stem(name, name + strlen(name) + 1);
    Q_strip_nifti_ending(stem.data());
    return stem.data();
}

int kzm1_threshold(const char* pmap_name, const char* statmap_name, float p, int extent, int noview)
{
    const std::string pmap_stem = map_stem(pmap_name), statmap_stem = map_stem(statmap_name);
    const char* pmap = pmap_stem.c_str();
    const char* statmap = statmap_stem.c_str();
    // The statistic and its corrected 1-p maps must come from one fit.
    if (kzm1_fit_check_same({statmap_stem, pmap_stem, pmap_stem + "_neg"}) != 0) return 1;
    const std::string result = std::string(statmap) + "_p_" + kzm1_decimals(p, 5) + "_" + std::to_string(extent);
    const std::string negative = result + "_neg";
    // The report reads copies of the 1-p maps beside the result; they go with
    // the temporaries.
    const std::string p_copy = result + "_p", neg_p_copy = result + "_neg_p";
    // 1 - p with enough decimals for small p values: 0.999500 for p = 0.0005.
    const std::string t = kzm1_decimals(1.0f - p, 6);
    const std::string k = std::to_string(extent);
    kzm1_temp_maps temps;
    const std::string thr = temps.add("foothr"), bin = temps.add("foobin");
    const std::string mul = temps.add("foomul"), mul2 = temps.add("foomul2");
    temps.track(p_copy);
    temps.track(neg_p_copy);

    kzm1_print_text('a', "Performing mapmath calls");
    // Each side: a copy of its 1-p map beside the result for the report, by
    // magnitude (the voxel-wise corrected map of the negative side holds its
    // values negated); the statistic where that reaches t, made positive on
    // the negative side; the extent threshold.
    const struct {
        std::string p_map, p_copy, result;
        bool negated;
    } sides[2] = {{pmap, p_copy, result, false}, {std::string(pmap) + "_neg", neg_p_copy, negative, true}};
    Steps steps;
    for (const auto& side : sides) {
        steps.insert(steps.end(), {{side.p_map, "-abs", side.p_copy},
                                   {side.p_copy, "-thr", t, thr},
                                   {thr, "-bin", bin},
                                   {bin, "-mul", statmap, mul}});
        if (side.negated) steps.push_back({mul, "-mul", "-1", mul2});
        steps.push_back({side.negated ? mul2 : mul, "-ethr", k, side.result});
    }
    steps.push_back({result, "-kzm"});
    if (int status = kzm1_mapmath_steps(steps)) return status;
    temps.remove_all();
    kzm1_print_text('o', "Performing mapmath calls");

    if (!noview) {
        kzm1_show_report(result + ".htm");
        kzm1_show_maps({result, negative});
    }
    kzm1_print('d');
    return 0;
}

// ---------------------------------------------------------------------------
// Threshold chain and thresholds from null distributions

int kzm1_threshold_execute(std::string& out, const char* in, float thr, float peak, int extent)
{
    const std::string h = kzm1_decimals(peak, 3), k = std::to_string(extent);
    const std::string in_p = std::string(in) + "_p";
    const bool has_p = Q_file_exists("%s.nii.gz", in_p.c_str());
    kzm1_temp_maps temps;
    const std::string voxels = temps.add("foovox"), peaks = temps.add("foopeak");
    Steps steps;
    std::string result = out + "_" + h + "_" + k;
    if (thr >= 0) {
        steps = {{in, "-thr", kzm1_decimals(thr, 3), voxels},
                 {voxels, "-pthr", h, peaks},
                 {peaks, "-ethr", k, result}};
        if (has_p) steps.push_back({in_p, "-mas", result, result + "_p"});
    } else {
        result += "_neg";
        const std::string negated = temps.add("fooneg");
        steps = {{in, "-mul", "-1", negated},
                 {negated, "-thr", kzm1_decimals(-thr, 3), voxels},
                 {voxels, "-pthr", h, peaks},
                 {peaks, "-ethr", k, result}};
        if (has_p) {
            const std::string negated_p = temps.add("foonegp");
            steps.push_back({in_p, "-mul", "-1", negated_p});
            steps.push_back({negated_p, "-mas", result, result + "_p"});
        }
    }
    if (int status = kzm1_mapmath_steps(steps)) return status;
    out = result;
    return 0;
}

// The statistic tag of a map's name, by its ending, in the order tested.
static const char* statistic_tag(const char* name)
{
    static const struct {
        const char* ending;
        const char* tag;
    } TAGS[] = {{"_I2", "i2"}, {"_Q2", "q"}, {"_QH", "q"}, {"_z", "kzm-z"}, {"_var", "var"}};
    for (const auto& t : TAGS)
        if (Q_endsWith(name, t.ending)) return t.tag;
    return "d";
}

int kzm1_threshold(const char* name, int pmode, float thr, float peak, int extent, char noview)
{
    kzm1_load_nd();
    std::vector<std::string> results;
    if (pmode) {
        const std::string base = std::string(name) + "_p_" + kzm1_decimals(thr, 5);
        std::string positive = base, negative = base;
        int status = kzm1_threshold_execute(positive, name, kzm1_get_threshold(thr, 'p', name), peak, extent);
        if (status == 0)
            status = kzm1_threshold_execute(negative, name, kzm1_get_threshold(thr, 'n', name), peak, extent);
        if (status != 0) return status;
        results = {positive, negative};
    } else {
        std::string result = std::string(name) + "_" + statistic_tag(name) + "_" + kzm1_decimals(thr, 3);
        if (int status = kzm1_threshold_execute(result, name, thr, peak, extent)) return status;
        results = {result};
    }
    if (int status = kzm1_mapmath_steps({{results[0], "-kzm"}})) return status;
    if (!noview) {
        kzm1_show_report(results[0] + ".htm");
        kzm1_show_maps(results);
    }
    kzm1_print('d');
    return 0;
}
