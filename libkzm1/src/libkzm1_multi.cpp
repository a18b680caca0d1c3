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

    // Each analysis's sides as positive 1-p maps, kept where they show an effect.
    Steps sides;
    for (const std::string x : {name1, name2}) {
        const std::string pos = x + "_pos_p", neg = x + "_neg_p";
        sides.insert(sides.end(), {{x + "_p", "-mul", "1", pos},
                                   {x + "_p", "-mul", "-1", neg},
                                   {pos, "-thr", tolerable, pos},
                                   {neg, "-thr", tolerable, neg}});
    }
    if (int status = kzm1_mapmath_steps(sides)) return status;

    static const char* const SIGNS[2] = {"pos", "neg"};
    for (int pair = 0; pair < 4; pair++) {
        const std::string s1 = SIGNS[pair / 2], s2 = SIGNS[pair % 2];
        const std::string a = std::string(name1) + "_" + s1 + "_p", b = std::string(name2) + "_" + s2 + "_p";
        const std::string pair_name = std::string(name1) + "_" + s1 + "_" + name2 + "_" + s2;
        const std::string conjunction = pair_name + "_p", result = pair_name + suffix;
        kzm1_temp_maps temps;
        const std::string voxels = temps.add("foovox"), peaks = temps.add("foopeak");
        Steps steps = {{a, errorP ? "-mul" : "-min", b, conjunction}, {conjunction, "-thr", "0.5", conjunction}};
        if (reduceFnr) {
            // False-negative-rate correction of the conjunction value q: q - q ln q.
            const std::string t1 = temps.add("temp1"), t2 = temps.add("temp2");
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
        if (int status = kzm1_mapmath_steps(steps)) return status;
        temps.remove_all();
        kzm1_show_report(result + ".htm");
        kzm1_show_maps({result});
    }
    kzm1_print('d');
    return 0;
}
