// The pooled Egger test at one voxel, as a publication-bias image calls it
// voxel after voxel: 25 studies in 50 imputations, without moderators and
// with four (six coefficients with the standard-error column). The kept work
// set serves every call; the counter "speedup" compares it with the literal
// form that builds the design and fits each imputation with new matrices.
#include "bench_folder.h"
#include "Q_matrix.h"
#include "libkzm1_common.h"
#include "libkzm1_funnelplot.h"
#include "libkzm1_lm_fit.h"
#include "libkzmtable.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

const int kStudies = 25;
const int kImputs = 50;
const char* const kVars[4] = {"a", "b", "c", "d"};

struct Data {
    std::vector<int> studies;
    std::vector<std::vector<float>> y, v;
    std::vector<float*> yp, vp;
};

const Data& data()
{
    static Data d;
    if (!d.studies.empty()) return d;
    const std::string folder = bench_temp_folder("kzm_egger_bench.");
    if (folder.empty() || chdir(folder.c_str()) != 0) return d;
    std::mt19937 gen(3);
    std::normal_distribution<float> normal(0, 1);
    FILE* f = fopen("kzm_table.txt", "w");
    fprintf(f, "study\tn1\ta\tb\tc\td\n");
    for (int i = 0; i < kStudies; i++)
        fprintf(f, "s%d\t20\t%f\t%f\t%f\t%f\n", i, normal(gen), normal(gen), normal(gen), normal(gen));
    fclose(f);
    kzmtable_load("kzm_table.txt");
    d.y.assign(kStudies, std::vector<float>(kImputs));
    d.v = d.y;
    for (int i = 0; i < kStudies; i++) {
        d.studies.push_back(i);
        for (int j = 0; j < kImputs; j++) {
            d.y[i][j] = 0.3f + 0.3f * normal(gen);
            d.v[i][j] = 0.1f + d.y[i][j] * d.y[i][j] / 80;
        }
        d.yp.push_back(d.y[i].data());
        d.vp.push_back(d.v[i].data());
    }
    return d;
}

// The literal form: the design and every imputation's fit with new matrices.
float literal(const Data& d, int moderators)
{
    const char* v[4] = {"", "", "", ""};
    for (int j = 0; j < moderators; j++) v[j] = kVars[j];
    gsl_matrix* X = kzm1_mat_x(kStudies, d.studies.data(), v[0], v[1], v[2], v[3]);
    const int p = Q_matrix_ncol(X);
    float sum = 0;
    for (int j = 0; j < kImputs; j++) {
        gsl_matrix* X2 = Q_calloc_matrix(kStudies, p + 1);
        std::vector<float*> yp(kStudies), vp(kStudies);
        for (int i = 0; i < kStudies; i++) {
            for (int c = 0; c < p; c++) gsl_matrix_set(X2, i, c, gsl_matrix_get(X, i, c));
            Q_matrix_set(X2, i, p, std::sqrt(d.v[i][j]));
            yp[i] = d.yp[i] + j;
            vp[i] = d.vp[i] + j;
        }
        gsl_matrix *cov = nullptr, *beta = nullptr;
        float Q;
        kzm1_lm_mat(X2, &cov, &beta, kStudies, yp.data(), vp.data(), &Q, nullptr);
        sum += MATRIX(beta, p, 0);
        for (gsl_matrix* m : {X2, cov, beta}) Q_free_matrix(m);
    }
    Q_free_matrix(X);
    return sum;
}

void BM_PooledEgger(benchmark::State& state)
{
    const Data& d = data();
    const int moderators = (int)state.range(0);
    const char* v[4] = {"", "", "", ""};
    for (int j = 0; j < moderators; j++) v[j] = kVars[j];
    float bias = 0, z = 0, p = 0;
    for (auto _ : state) {
        kzm1_metabias(kStudies, const_cast<int*>(d.studies.data()), v[0], v[1], v[2], v[3], kImputs,
                      const_cast<float**>(d.yp.data()), const_cast<float**>(d.vp.data()), nullptr,
                      &bias, &z, &p);
        benchmark::DoNotOptimize(z);
    }
    // The literal form, timed over a few calls.
    const int calls = 20;
    const auto start = std::chrono::steady_clock::now();
    float sink = 0;
    for (int c = 0; c < calls; c++) sink += literal(d, moderators);
    benchmark::DoNotOptimize(sink);
    const double literal_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
    state.counters["speedup"] = benchmark::Counter(literal_s * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PooledEgger)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace
