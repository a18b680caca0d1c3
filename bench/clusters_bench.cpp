// Labelling and local peaks on a 2 mm template grid (91 x 109 x 91) holding
// many small clusters: scattered voxels (5% of the brain box, below the
// percolation threshold of the 26-neighbourhood) plus a lattice of 3 x 3 x 3
// blobs. Both steps should grow linearly with the voxel count.
#include "Q_clusters.h"
#include "Q_report.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

short g_dim[3] = {91, 109, 91};
const int LENGTH = 91 * 109 * 91;

std::vector<float> make_map(double density)
{
    std::vector<float> v(LENGTH, 0.0f);
    std::mt19937 gen(2024);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int z = 2; z < 89; ++z)
        for (int y = 2; y < 107; ++y)
            for (int x = 2; x < 89; ++x) {
                const int i = x + 91 * (y + 109 * z);
                const bool lattice = x % 6 < 3 && y % 6 < 3 && z % 6 < 3 && (x / 6 + y / 6 + z / 6) % 2 == 0;
                if (lattice || u(gen) < density)
                    v[(size_t)i] = 0.1f + 5.0f * u(gen);
            }
    return v;
}

void BM_Labeling(benchmark::State& state)
{
    std::vector<float> map = make_map(state.range(0) / 100.0);
    std::vector<float> blobs(LENGTH);
    std::vector<int> sizes(LENGTH);
    std::vector<float> masses(LENGTH);
    int clusters = 0;
    for (auto _ : state) {
        std::fill(blobs.begin(), blobs.end(), 0.0f);
        clusters = Q_connected_components_labeling(LENGTH, 0, map.data(), blobs.data(), sizes.data(),
                                                   masses.data(), g_dim);
        benchmark::DoNotOptimize(clusters);
    }
    state.counters["clusters"] = clusters;
    state.SetItemsProcessed(state.iterations() * LENGTH);
}
BENCHMARK(BM_Labeling)->Arg(2)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond);

// Every cluster's peaks: one grouping pass, then each cluster's own voxels.
void BM_PeaksOfAllClusters(benchmark::State& state)
{
    std::vector<float> map = make_map(state.range(0) / 100.0);
    std::vector<float> blobs(LENGTH, 0.0f);
    std::vector<int> sizes(LENGTH);
    std::vector<float> masses(LENGTH);
    const int clusters = Q_connected_components_labeling(LENGTH, 0, map.data(), blobs.data(),
                                                         sizes.data(), masses.data(), g_dim);
    std::vector<int> first((size_t)clusters + 1), voxels(LENGTH), peaks(LENGTH);
    std::vector<float> values(LENGTH);
    long total = 0;
    for (auto _ : state) {
        Q_cluster_voxel_lists(LENGTH, blobs.data(), clusters, first.data(), voxels.data());
        total = 0;
        for (int c = 0; c < clusters; ++c)
            total += Q_find_local_peaks_of_voxels(peaks.data() + first[c], values.data() + first[c],
                                                  first[c + 1] - first[c], voxels.data() + first[c],
                                                  LENGTH, map.data(), g_dim);
        benchmark::DoNotOptimize(total);
    }
    state.counters["clusters"] = clusters;
    state.counters["peaks"] = (double)total;
    state.SetItemsProcessed(state.iterations() * LENGTH);
}
BENCHMARK(BM_PeaksOfAllClusters)->Arg(2)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond);

// The peaks of one cluster found by a scan of the whole map, for comparison:
// repeated for every cluster this costs clusters x voxels.
void BM_PeaksOfOneClusterByScan(benchmark::State& state)
{
    std::vector<float> map = make_map(0.05);
    std::vector<float> blobs(LENGTH, 0.0f);
    std::vector<int> sizes(LENGTH), peaks(LENGTH);
    std::vector<float> masses(LENGTH), values(LENGTH);
    Q_connected_components_labeling(LENGTH, 0, map.data(), blobs.data(), sizes.data(),
                                    masses.data(), g_dim);
    for (auto _ : state)
        benchmark::DoNotOptimize(Q_threshold_find_local_peaks(peaks.data(), values.data(), LENGTH,
                                                              blobs.data(), map.data(), 1, g_dim));
}
BENCHMARK(BM_PeaksOfOneClusterByScan)->Unit(benchmark::kMillisecond);

// The whole cluster report with atlas regions, written to /dev/null.
void BM_ClusterReport(benchmark::State& state)
{
    std::vector<float> map = make_map(0.05);
    std::vector<float> blobs(LENGTH), atlas(LENGTH);
    std::vector<int> peaks(LENGTH);
    for (int i = 0; i < LENGTH; ++i)
        atlas[(size_t)i] = (float)(1 + (i / 97) % 179);
    float diag[3] = {-2, 2, 2}, origin[3] = {90, -126, -72};
    FILE* p_file = fopen("/dev/null", "w");
    for (auto _ : state) {
        std::fill(blobs.begin(), blobs.end(), 0.0f);
        benchmark::DoNotOptimize(Q_connected_components_labeling_report(
            LENGTH, map.data(), nullptr, blobs.data(), peaks.data(), atlas.data(), g_dim, diag,
            origin, p_file, "bench", 1));
    }
    fclose(p_file);
}
BENCHMARK(BM_ClusterReport)->Unit(benchmark::kMillisecond);

}  // namespace
