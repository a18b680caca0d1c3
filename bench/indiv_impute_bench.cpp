// Cost of recreating one group's subject values at one voxel, as the
// permutation test's mean mode does for every voxel of the study mask.
#include "libkzm1_indiv_impute.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

// Times the recreation of one voxel's values for n subjects with 0 to 3 neighbour voxels passed in
// as correlated inputs; range(1) picks the neighbour count.
static void BM_IndivImputeWithNeighbours(benchmark::State& state)
{
    const int n = (int)state.range(0);
    const int neighbours = (int)state.range(1);
    srand(1);
    // q1, q2 and q3 serve as the neighbours; each is made from the ones before it, with the given
    // correlations.
    std::vector<float> q1(n), q2(n), q3(n), out(n);
    indiv_impute(n, q1.data());
    indiv_impute_with_1_voxel_cor(n, q2.data(), 0.6f, q1.data());
    indiv_impute_with_2_voxel_cor(n, q3.data(), 0.5f, 0.6f, q1.data(), q2.data());
    for (auto _ : state) {
        // Any count above 2 takes the three-neighbour branch.
        if (neighbours == 0)
            indiv_impute(n, out.data());
        else if (neighbours == 1)
            indiv_impute_with_1_voxel_cor(n, out.data(), 0.7f, q1.data());
        else if (neighbours == 2)
            indiv_impute_with_2_voxel_cor(n, out.data(), 0.6f, 0.5f, q1.data(), q2.data());
        else
            indiv_impute_with_3_voxel_cor(n, out.data(), 0.6f, 0.4f, 0.5f, q1.data(), q2.data(),
                                          q3.data());
        benchmark::DoNotOptimize(out.data());
    }
    // One item is one voxel, so the rate reads as voxels per second.
    state.SetItemsProcessed(state.iterations());
}
// Eight cases: 20 or 100 subjects, each with 0, 1, 2 or 3 neighbours.
BENCHMARK(BM_IndivImputeWithNeighbours)->ArgsProduct({{20, 100}, {0, 1, 2, 3}});

static void BM_PermuteStudies(benchmark::State& state)
{
    const int k = (int)state.range(0);
    std::vector<int> out(k);
    // Seeding generator with 1 makes every run start from the same state.
    generator.seed(1);
    for (auto _ : state) {
        Q_permute_studies(k, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PermuteStudies)->Arg(20)->Arg(200);
