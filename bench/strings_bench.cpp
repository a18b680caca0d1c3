// Descending quicksort with a parallel array, as the peak and cluster ordering
// uses it: random keys with many ties, and keys that are all equal.
#include "Q_strings.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

static void sort_keys(benchmark::State& state, int distinct)
{
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(1);
    std::vector<float> keys(n);
    for (float& k : keys) k = static_cast<float>(rng() % distinct);
    std::vector<float> work(n);
    std::vector<int> order(n);
    for (auto _ : state) {
        work = keys;
        for (int i = 0; i < n; i++) order[i] = i;
        innerQ_sort_float_desc_and_order_one_int(work.data(), work.data() + n - 1, order.data(),
                                                 order.data() + n - 1);
        benchmark::DoNotOptimize(order.data());
    }
}

static void BM_QuicksortRandomTies(benchmark::State& state) { sort_keys(state, 1000); }
static void BM_QuicksortAllEqual(benchmark::State& state) { sort_keys(state, 1); }
BENCHMARK(BM_QuicksortRandomTies)->Arg(200000);
BENCHMARK(BM_QuicksortAllEqual)->Arg(200000);
