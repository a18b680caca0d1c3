// Recreation of one group of subjects for the permutation test's mean mode on
// the staged 2 mm grey-matter mask, correlation template and neighbour index
// file (the grid and resources of the example data folder). Besides the time
// of one group, it reports the correlation of the recreated subjects between
// every mask voxel and its neighbour one voxel back along x, y and z
// (averaged over the voxels), beside the template's target for those pairs.
#include "bench_folder.h"
#include "libkzm1_perm_recreate.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Q_files.h"
#include "Q_nifti.h"
#include "Q_stats.h"
#include "Q_strings.h"
#include "libkzm.h"
#include "libkzm1_indiv_impute.h"
#include "libkzm1_state.h"

namespace {

void BM_RecreateGroup(benchmark::State& state)
{
    const int n = (int)state.range(0);
    const std::string root = bench_stage_root();
    if (!Q_file_exists("%sshare/mask_gray_matter_2mm.nii.gz", root.c_str())) {
        state.SkipWithError("share data not staged; run make first");
        return;
    }
    Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", root.c_str());
    const std::string folder = bench_temp_folder("kzm_perm_recreate_bench.");
    if (folder.empty() || chdir(folder.c_str()) != 0) {
        state.SkipWithError("no work folder");
        return;
    }
    Q_cp((root + "share/mask_gray_matter_2mm.nii.gz").c_str(), "kzm_mask.nii.gz");
    const int inside = kzm1_load_studymask();
    const int length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    nifti_1_header hdr;
    int volumes = 0, voxels = 0;
    float* cor[64] = {};
    Q_load_nifti_max(&hdr, &volumes, &voxels, cor, 64, "%sshare/cor_gray_matter_2mm.nii.gz", root.c_str());
    std::vector<int> table((size_t)length * KZM1_NEIGHBOUR_RECORD);
    if (voxels != length || kzm1_perm_loadNeighborsIndexes("gray_matter_2mm", table.data(), length) != length) {
        state.SkipWithError("staged resources do not fit the mask");
        return;
    }
    srand(1);
    std::vector<float*> out((size_t)n);
    for (auto _ : state) {
        state.PauseTiming();
        for (float*& map : out) {
            free(map);
            map = nullptr;
        }
        state.ResumeTiming();
        kzm1_perm_recreate_study(n, cor, table.data(), out.data(), inside);
    }
    // Correlations of the last group along the listed neighbours.
    std::vector<int> position((size_t)length, -1);
    for (int v = 0, j = 0; v < length; v++)
        if (mask[v] != 0) position[(size_t)v] = j++;
    double sum[3] = {0, 0, 0}, target[3] = {0, 0, 0};
    int pairs[3] = {0, 0, 0};
    std::vector<float> a((size_t)n), b((size_t)n);
    for (int v = 0; v < length; v++) {
        if (mask[v] == 0) continue;
        int index[3], volume[3];
        const int c = kzm1_perm_get3PrevNeighbors(v, index, volume, table.data());
        for (int j = 0; j < c; j++) {
            if (position[(size_t)index[j]] < 0) continue;
            const int axis = volume[j] == 4 ? 0 : volume[j] == 10 ? 1 : 2;
            for (int s = 0; s < n; s++) {
                a[(size_t)s] = out[(size_t)s][position[(size_t)v]];
                b[(size_t)s] = out[(size_t)s][position[(size_t)index[j]]];
            }
            sum[axis] += Q_cor(n, a.data(), b.data());
            target[axis] += cor[volume[j]][v];
            pairs[axis]++;
        }
    }
    const char* axes[3] = {"x", "y", "z"};
    for (int axis = 0; axis < 3; axis++) {
        state.counters[std::string("r_") + axes[axis]] = sum[axis] / pairs[axis];
        state.counters[std::string("target_") + axes[axis]] = target[axis] / pairs[axis];
    }
    state.counters["voxels"] = inside;
    for (float* map : out) free(map);
    for (int c = 0; c < volumes; c++) free(cor[c]);
}
BENCHMARK(BM_RecreateGroup)->Arg(20)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
