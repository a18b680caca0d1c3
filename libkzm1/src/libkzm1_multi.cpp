// Conjunction pipeline: every image step is one mapmath run.
#include "libkzm1_multi.h"

#include <string>
#include <vector>

#include "Q_status.h"
#include "libkzm1_common.h"
#include "libkzm1_reports.h"
#include "libkzm1_threshold.h"

using Steps = std::vector<std::vector<std::string>>;

int kzm1_multi(const char* name1, const char* name2, float thr, float peakThr, int extent, char errorP,
               char reduceFnr, float tolerableP)
{
    kzm1_print_text('i',
                    "Executing multi with sname1 %s sname2 %s thr_val %f peak_thr %f size_thr %d "
                    "error_pval %d reduce_fnr %d tolerable_p %f",
                    name1, name2, thr, peakThr, extent, errorP, reduceFnr, tolerableP);
    // Thresholds on 1-p values with enough decimals for small p values.
    const std::string tolerable = kzm1_decimals(1.0f - tolerableP, 6);
    const std::string voxel_threshold = kzm1_decimals(1.0f - thr, 6);
    const std::string peak_threshold = kzm1_decimals(1.0f - peakThr, 6);
    const std::string suffix = "_p_" + kzm1_decimals(thr, 5) + "_" + kzm1_decimals(peakThr, 5) + "_" +
                               std::to_string(extent);

    // Every map and report of the command is one set in the working folder:
    // staged first, in place only once every step has succeeded, so a run
    // that stops leaves every earlier file as it was.
    kzm1_result_set results("");
    if (!results.set) return 1;
    // Both signed maps are read as one state of the data folder, on one grid
    // that an atlas has, before anything is written.
    const std::string signed1 = std::string(name1) + "_p", signed2 = std::string(name2) + "_p";
    if (results.hold_inputs({signed1, signed2}) != 0) return 1;
    if (kzm1_require_maps_on_atlas_grid({{"signed p map", signed1}, {"signed p map", signed2}}) != 0) return 1;

    // Each analysis's sides as positive 1-p maps, kept where they show an effect.
    Steps steps;
    for (const std::string x : {name1, name2}) {
        const std::string pos = results.map(x + "_pos_p"), neg = results.map(x + "_neg_p");
        steps.insert(steps.end(), {{x + "_p", "-mul", "1", pos},
                                   {x + "_p", "-mul", "-1", neg},
                                   {pos, "-thr", tolerable, pos},
                                   {neg, "-thr", tolerable, neg}});
    }

    static const char* const SIGNS[2] = {"pos", "neg"};
    const std::string voxels = results.work("vox"), peaks = results.work("peak");
    const std::string t1 = results.work("temp1"), t2 = results.work("temp2");
    std::vector<std::string> shown;
    for (int pair = 0; pair < 4; pair++) {
        const std::string s1 = SIGNS[pair / 2], s2 = SIGNS[pair % 2];
        const std::string a = results.map(std::string(name1) + "_" + s1 + "_p");
        const std::string b = results.map(std::string(name2) + "_" + s2 + "_p");
        const std::string pair_name = std::string(name1) + "_" + s1 + "_" + name2 + "_" + s2;
        const std::string conjunction = results.map(pair_name + "_p");
        const std::string result = results.report(pair_name + suffix, KZM1_BLOB_REPORT);
        shown.push_back(pair_name + suffix);
        steps.insert(steps.end(), {{a, errorP ? "-mul" : "-min", b, conjunction},
                                   {conjunction, "-thr", "0.5", conjunction}});
        if (reduceFnr) {
            // False-negative-rate correction of the conjunction value q: q - q ln q.
            steps.insert(steps.end(), {{conjunction, "-compl", t1},
                                       {conjunction, "-log", t2},
                                       {conjunction, "-mul", t2, t2},
                                       {t1, "-add", t2, t1},
                                       {t1, "-compl", conjunction}});
        }
        steps.insert(steps.end(), {{conjunction, "-thr", voxel_threshold, voxels},
                                   {voxels, "-pthr", peak_threshold, peaks},
                                   {peaks, "-ethr", std::to_string(extent), result},
                                   // The report names the thresholds when no cluster is left.
                                   {result, "-atlas_thr", std::to_string(extent), voxel_threshold,
                                    peak_threshold, result}});
    }
    const std::string what = "of the conjunction of '" + std::string(name1) + "' and '" + name2 + "'";
    if (int status = results.run_and_commit(steps, what)) return status;
    for (const std::string& result : shown) {
        kzm1_show_report(result + ".htm");
        kzm1_show_maps({result});
    }
    kzm1_print('d');
    return 0;
}
