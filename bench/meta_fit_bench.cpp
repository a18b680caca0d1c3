// One random-effects meta-regression per iteration, as the per-voxel linear
// model runs it: the DerSimonian-Laird fit (weighted least squares, Q, the
// moment estimate of tau2 and the refit) and the REML estimate of tau2, both
// with a preallocated work set, for k studies and p coefficients.
#include "Q_matrix.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Work set of one fit: the matrices of the REML estimate, in the order of the
// preallocated Q_lm_vart's arguments, and those of the DerSimonian-Laird trace
// term.
struct FitSet {
    int k, p;
    gsl_matrix *a, *b, *beta, *betat, *betatbinvbeta, *m12, *m34, *m14, *mp, *mpp, *w, *wx, *wxa,
        *xt, *y, *yt, *ytpp, *ytppy, *ytw, *ytwy, *xtw, *xtwx, *mx;
    gsl_matrix *trace_product, *trace_work2, *trace_work3;
    gsl_permutation* perm;

    FitSet(int k_, int p_) : k(k_), p(p_)
    {
        a = Q_calloc_matrix(p, k);
        b = Q_calloc_matrix(p, p);
        beta = Q_calloc_matrix(p, 1);
        betat = Q_calloc_matrix(1, p);
        betatbinvbeta = Q_calloc_matrix(1, 1);
        m12 = Q_calloc_matrix(1, k);
        m34 = Q_calloc_matrix(k, p);
        m14 = Q_calloc_matrix(1, p);
        mp = Q_calloc_matrix(k, k);
        mpp = Q_calloc_matrix(k, k);
        w = Q_calloc_matrix(k, k);
        wx = Q_calloc_matrix(k, p);
        wxa = Q_calloc_matrix(k, k);
        xt = Q_calloc_matrix(p, k);
        y = Q_calloc_matrix(k, 1);
        yt = Q_calloc_matrix(1, k);
        ytpp = Q_calloc_matrix(1, k);
        ytppy = Q_calloc_matrix(1, 1);
        ytw = Q_calloc_matrix(1, k);
        ytwy = Q_calloc_matrix(1, 1);
        xtw = Q_calloc_matrix(p, k);
        xtwx = Q_calloc_matrix(p, p);
        mx = Q_calloc_matrix(p, p);
        trace_product = Q_calloc_matrix(p, p);
        trace_work2 = Q_calloc_matrix(k, p);
        trace_work3 = Q_calloc_matrix(p, p);
        perm = gsl_permutation_alloc(p);
    }
    ~FitSet()
    {
        for (gsl_matrix* m : {a, b, beta, betat, betatbinvbeta, m12, m34, m14, mp, mpp, w, wx, wxa,
                              xt, y, yt, ytpp, ytppy, ytw, ytwy, xtw, xtwx, mx, trace_product,
                              trace_work2, trace_work3})
            Q_free_matrix(m);
        gsl_permutation_free(perm);
    }
    FitSet(const FitSet&) = delete;
    FitSet& operator=(const FitSet&) = delete;
};

// Simulated studies: effects around a linear trend in p - 1 moderators with
// between-study variance 0.1 and sampling variances from 0.02 to 0.2.
struct Studies {
    gsl_matrix* x;
    std::vector<float> y, v;
    Studies(int k, int p)
    {
        std::mt19937 gen(12345);
        std::normal_distribution<float> normal(0, 1);
        std::uniform_real_distribution<float> uniform(0.02f, 0.2f);
        x = Q_malloc_matrix(k, p);
        for (int i = 0; i < k; i++) {
            float mean = 0.3f;
            Q_matrix_set(x, i, 0, 1);
            for (int c = 1; c < p; c++) {
                const float m = normal(gen);
                Q_matrix_set(x, i, c, m);
                mean += 0.1f * m;
            }
            v.push_back(uniform(gen));
            y.push_back(mean + normal(gen) * std::sqrt(0.1f + v.back()));
        }
    }
    ~Studies() { Q_free_matrix(x); }
};

void set_weights(FitSet& s, const std::vector<float>& v, float tau2)
{
    for (int i = 0; i < s.k; i++)
        Q_matrix_set(s.w, i, i, 1.0f / (tau2 + v[i]));
}

// DerSimonian-Laird: fixed-effect fit and Q, tau2 = (Q - (k - p)) /
// (sum W - tr((X'W)(WX)(X'WX)^-1)) when Q > k - p, then the refit.
float dersimonian_laird(FitSet& s, gsl_matrix* x, const std::vector<float>& y,
                        const std::vector<float>& v)
{
    for (int i = 0; i < s.k; i++) {
        Q_matrix_set(s.y, i, 0, y[i]);
        Q_matrix_set(s.yt, 0, i, y[i]);
    }
    set_weights(s, v, 0);
    Q_lm_b_a(x, s.w, s.b, s.a, s.xt, s.xtw, s.xtwx, s.mx, s.perm);
    Q_matrix_m2(s.a, s.y, s.beta);
    Q_matrix_t(s.beta, s.betat);
    Q_matrix_m3(s.yt, s.w, s.y, s.m12, s.ytwy);
    Q_matrix_m5(s.betat, s.xt, s.w, x, s.beta, s.m12, s.m34, s.m14, s.betatbinvbeta);
    const float q = MATRIX(s.ytwy, 0, 0) - MATRIX(s.betatbinvbeta, 0, 0);
    Q_matrix_m2(s.w, x, s.trace_work2);
    Q_matrix_m3(s.xtw, s.trace_work2, s.b, s.trace_work3, s.trace_product);
    const float df = (float)(s.k - s.p);
    float tau2 = 0;
    if (q > df) {
        tau2 = (q - df) / (Q_sum_matrix(s.w) - Q_matrix_tr(s.trace_product));
        set_weights(s, v, tau2);
    }
    Q_lm_b_a(x, s.w, s.b, s.a, s.xt, s.xtw, s.xtwx, s.mx, s.perm);
    Q_matrix_m2(s.a, s.y, s.beta);
    return tau2;
}

float reml(FitSet& s, gsl_matrix* x, std::vector<float>& y, std::vector<float>& v, float* q)
{
    return Q_lm_vart(q, x, s.k, y.data(), v.data(), s.a, s.b, s.beta, s.betat, s.betatbinvbeta,
                     s.m12, s.m34, s.m14, s.mp, s.mpp, s.w, s.wx, s.wxa, s.xt, s.y, s.yt, s.ytpp,
                     s.ytppy, s.ytw, s.ytwy, s.xtw, s.xtwx, s.mx, s.perm, 10000, 0.000001f, 2.0f);
}

void BM_DerSimonianLaird(benchmark::State& state)
{
    const int k = (int)state.range(0), p = (int)state.range(1);
    Studies studies(k, p);
    FitSet set(k, p);
    for (auto _ : state)
        benchmark::DoNotOptimize(dersimonian_laird(set, studies.x, studies.y, studies.v));
}

void BM_Reml(benchmark::State& state)
{
    const int k = (int)state.range(0), p = (int)state.range(1);
    Studies studies(k, p);
    FitSet set(k, p);
    float q = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(reml(set, studies.x, studies.y, studies.v, &q));
}

}  // namespace

BENCHMARK(BM_DerSimonianLaird)->ArgNames({"k", "p"})->ArgsProduct({{20, 100}, {1, 3}});
BENCHMARK(BM_Reml)->ArgNames({"k", "p"})->ArgsProduct({{20, 100}, {1, 3}});
