// Threshold pipelines: every image step is one mapmath run; this module only
// names the maps, orders the steps and shows the results.
#include "libkzm1_threshold.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Q_files.h"
#include "Q_launch.h"
#include "Q_nifti.h"
#include "Q_status.h"
#include "libkzm.h"
#include "libkzm1_aux.h"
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
// Map names

// A map's name without its NIfTI ending: "a.nii.gz" and "a" name one map.
static std::string map_stem(const char* name)
{
    std::vector<char> stem(name, name + strlen(name) + 1);
    Q_strip_nifti_ending(stem.data());
    return stem.data();
}

// The part of a path up to its last "/" ("" when it has none), and the rest.
static void split_folder(const std::string& path, std::string* folder, std::string* name)
{
    const size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    *name = path.substr(folder->size());
}

// ---------------------------------------------------------------------------
// The threshold command

int kzm1_threshold(const char* pmap_name, const char* statmap_name, float p, int extent, int noview)
{
    // The result is named by p with 5 decimals: a p that shows as 0.00000
    // there cannot be told from 0 (nor from another such p, whose run would
    // replace its results), and 1 - p comes too near 1 for the single
    // precision of the 1-p maps.
    const std::string p_text = kzm1_decimals(p, 5);
    if (p_text == kzm1_decimals(0, 5)) {
        kzm1_cancel("The threshold p %g shows as %s in the result's name (p with 5 decimals), so it cannot "
                    "be told from 0: give a p of 0.00001 or more",
                    p, p_text.c_str());
        return 1;
    }
    const std::string pmap = map_stem(pmap_name), statmap = map_stem(statmap_name);
    const std::string pmap_neg = pmap + "_neg";
    const std::string result = statmap + "_p_" + p_text + "_" + std::to_string(extent);
    const std::string negative = result + "_neg";
    std::string folder, name;
    split_folder(result, &folder, &name);

    // The result maps, the report and its region masks are one set in the
    // result's folder: staged first, in place only once every step has
    // succeeded, so a run that stops leaves every earlier file as it was.
    kzm1_result_set results(folder);
    if (!results.set) return 1;
    // The two 1-p maps and the statistic are read as one state of the data
    // folder: both sides come from one permutation run. Every map is read,
    // on one grid that an atlas has, and the statistic and its corrected 1-p
    // maps come from one fit, before anything is written.
    if (results.hold_inputs({pmap, pmap_neg, statmap}) != 0) return 1;
    if (kzm1_require_maps_on_atlas_grid({{"p map", pmap},
                                         {"p map of negative effects", pmap_neg},
                                         {"statistic map", statmap}}) != 0)
        return 1;
    if (kzm1_fit_check_same({statmap, pmap, pmap_neg}) != 0) return 1;
    const std::string staged = results.report(name, KZM1_RESULT_MAP_REPORT), staged_neg = results.map(name + "_neg");
    // The report reads copies of the 1-p maps beside the result; they stay
    // in the staging folder.
    const std::string p_copy = staged + "_p", neg_p_copy = staged + "_neg_p";
    // 1 - p with enough decimals for small p values: 0.999500 for p = 0.0005.
    const std::string t = kzm1_decimals(1.0f - p, 6);
    const std::string k = std::to_string(extent);
    const std::string thr = results.work("thr"), bin = results.work("bin");
    const std::string mul = results.work("mul"), mul2 = results.work("mul2");

    kzm1_print_text('a', "Performing mapmath calls");
    // Each side: a copy of its 1-p map beside the result for the report, by
    // magnitude (the voxel-wise corrected map of the negative side holds its
    // values negated); the statistic where that reaches t, made positive on
    // the negative side; the extent threshold.
    const struct {
        std::string p_map, p_copy, result;
        bool negated;
    } sides[2] = {{pmap, p_copy, staged, false}, {pmap_neg, neg_p_copy, staged_neg, true}};
    Steps steps;
    for (const auto& side : sides) {
        steps.insert(steps.end(), {{side.p_map, "-abs", side.p_copy},
                                   {side.p_copy, "-thr", t, thr},
                                   {thr, "-bin", bin},
                                   {bin, "-mul", statmap, mul}});
        if (side.negated) steps.push_back({mul, "-mul", "-1", mul2});
        steps.push_back({side.negated ? mul2 : mul, "-ethr", k, side.result});
    }
    steps.push_back({staged, "-kzm"});
    if (int status = results.run_and_commit(steps, "'" + result + "'")) return status;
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

void kzm1_threshold_execute(kzm1_result_set& results, Steps& steps, std::string& name, const std::string& in,
                            float thr, float peak, int extent)
{
    const std::string h = kzm1_decimals(peak, 3), k = std::to_string(extent);
    const std::string in_p = in + "_p";
    const bool has_p = Q_file_exists("%s.nii.gz", in_p.c_str());
    const std::string tag = thr >= 0 ? "pos" : "neg";
    const std::string voxels = results.work((tag + "vox").c_str()), peaks = results.work((tag + "peak").c_str());
    name += "_" + h + "_" + k + (thr >= 0 ? "" : "_neg");
    const std::string result = results.map(name);
    std::string source = in, source_p = in_p;
    if (thr < 0) {
        source = results.work("neg");
        steps.push_back({in, "-mul", "-1", source});
        if (has_p) {
            source_p = results.work("negp");
            steps.push_back({in_p, "-mul", "-1", source_p});
        }
    }
    steps.insert(steps.end(), {{source, "-thr", kzm1_decimals(std::fabs(thr), 3), voxels},
                               {voxels, "-pthr", h, peaks},
                               {peaks, "-ethr", k, result}});
    if (has_p) steps.push_back({source_p, "-mas", result, results.map(name + "_p")});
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
    std::string folder, base;
    split_folder(name, &folder, &base);
    kzm1_result_set results(folder);
    if (!results.set) return 1;
    // The map and its 1-p map are read as one state of the data folder.
    if (results.hold_inputs({name, std::string(name) + "_p"}) != 0) return 1;
    if (kzm1_require_maps_on_atlas_grid({{"map", name}}) != 0) return 1;
    kzm1_load_nd();
    Steps steps;
    std::vector<std::string> names;
    if (pmode) {
        std::string positive = base + "_p_" + kzm1_decimals(thr, 5), negative = positive;
        kzm1_threshold_execute(results, steps, positive, name, kzm1_get_threshold(thr, 'p', name), peak, extent);
        kzm1_threshold_execute(results, steps, negative, name, kzm1_get_threshold(thr, 'n', name), peak, extent);
        names = {positive, negative};
    } else {
        std::string result = base + "_" + statistic_tag(name) + "_" + kzm1_decimals(thr, 3);
        kzm1_threshold_execute(results, steps, result, name, thr, peak, extent);
        names = {result};
    }
    steps.push_back({results.report(names[0], KZM1_RESULT_MAP_REPORT), "-kzm"});
    std::vector<std::string> shown;
    for (const std::string& n : names) shown.push_back(folder + n);
    if (int status = results.run_and_commit(steps, "'" + shown[0] + "'")) return status;
    if (!noview) {
        kzm1_show_report(shown[0] + ".htm");
        kzm1_show_maps(shown);
    }
    kzm1_print('d');
    return 0;
}
