// The maximum-likelihood fit of 20 peak studies and 5 image studies on the
// 2 mm grid (91 x 109 x 91): the leave-one-out coefficient stage (two folds
// for 25 studies) and the tau2 stage, with 1 and 8 threads. The study mask is
// the share folder's 2 mm grey-matter mask when it has been built (stage/share),
// else an ellipsoid of about the same voxel count; the study maps are made up
// in memory (bounds of varying width inside the mask, zero outside).
#include "libkzm1_mle.h"

#include "libkzm.h"
#include "Q_matrix.h"
#include "Q_nifti.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double process_cpu_seconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

const int NX = 91, NY = 109, NZ = 91, NV = NX * NY * NZ;
const int PEAKS = 20, IMAGES = 5, N = PEAKS + IMAGES;

// Where the mask came from, for the benchmark's label.
std::string mask_source = "ellipsoid mask";

std::vector<float> study_mask()
{
    const std::string path = std::string(get_kzm_s_dir()) + "stage/share/mask_gray_matter_2mm.nii.gz";
    if (FILE* f = fopen(path.c_str(), "rb")) {
        fclose(f);
        nifti_1_header hdr;
        int length = 0;
        float* data = nullptr;
        Q_load_nifti_one_or_die(&hdr, &length, &data, "%s", path.c_str());
        if (length == NV) {
            std::vector<float> mask(data, data + NV);
            free(data);
            mask_source = "share 2 mm grey-matter mask";
            return mask;
        }
        free(data);
    }
    std::vector<float> mask(NV);
    for (int z = 0; z < NZ; z++)
        for (int y = 0; y < NY; y++)
            for (int x = 0; x < NX; x++) {
                const double dx = (x - 45) / 30.0, dy = (y - 54) / 37.0, dz = (z - 40) / 29.0;
                mask[(z * NY + y) * NX + x] = dx * dx + dy * dy + dz * dz <= 1 ? 1.0f : 0.0f;
            }
    return mask;
}

struct Data {
    std::vector<float> mask;
    std::vector<std::vector<float>> effect, variance, lower, upper, coef;
    std::vector<float*> pe, pv, pl, pu, pc;
    std::vector<unsigned char> isImage;
    std::vector<float> k1, k2, tau2;
    gsl_matrix* X;

    Data() : mask(study_mask()), coef(1, std::vector<float>(NV)), isImage(N), k1(N), k2(N), tau2(NV)
    {
        X = Q_calloc_matrix(N, 1);
        for (int i = 0; i < N; i++) {
            Q_matrix_set(X, i, 0, 1);
            isImage[i] = i >= PEAKS;
            k1[i] = 2.0f / (20 + i);
            k2[i] = 0.04f;
            std::vector<float> a(NV), b(NV);
            for (int v = 0; v < NV; v++) {
                if (mask[v] == 0)
                    continue;
                const int x = v % NX, y = (v / NX) % NY, z = v / (NX * NY);
                const float e = 0.3f * std::sin(0.21f * x + i) * std::cos(0.17f * y - 0.5f * i) +
                                0.1f * std::sin(0.13f * z + 0.7f * i);
                if (isImage[i]) {
                    a[v] = e;
                    b[v] = k1[i] + k2[i] * e * e;
                } else {
                    const float w = 0.05f + 0.4f * (0.5f + 0.5f * std::sin(0.11f * (x + y + z) + i));
                    a[v] = e - w;
                    b[v] = e + w;
                }
            }
            if (isImage[i]) {
                for (int v = 0; v < NV; v++)
                    if (mask[v] == 0)
                        b[v] = k1[i];
                effect.push_back(a), variance.push_back(b), lower.emplace_back(), upper.emplace_back();
            } else {
                lower.push_back(a), upper.push_back(b), effect.emplace_back(), variance.emplace_back();
            }
        }
        auto ptrs = [](std::vector<std::vector<float>>& maps, std::vector<float*>& p) {
            for (auto& m : maps)
                p.push_back(m.empty() ? nullptr : m.data());
        };
        ptrs(effect, pe), ptrs(variance, pv), ptrs(lower, pl), ptrs(upper, pu), ptrs(coef, pc);
    }

    Mle_set set()
    {
        Mle_set s;
        s.ncoef = 1;
        s.nvoxels = NV;
        s.nslots = N;
        s.isImage = isImage.data();
        s.k1 = k1.data();
        s.k2 = k2.data();
        s.coef = pc.data();
        s.upper = pu.data();
        s.lower = pl.data();
        s.effect = pe.data();
        s.variance = pv.data();
        s.slotStudy = nullptr;
        s.hyp[0] = 1;
        for (int j = 1; j < 5; j++)
            s.hyp[j] = 0;
        s.X = X;
        return s;
    }
};

Data& data()
{
    static Data d;
    return d;
}

void BM_MleFit(benchmark::State& state)
{
    Data& d = data();
    const int threads = (int)state.range(0);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        Mle_set s = d.set();
        const double cpu0 = process_cpu_seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        // The progress lines go to standard output; keep the benchmark table readable.
        fflush(stdout);
        const int saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
        kzm1_mle_coef_stage(&s, kzm1_mle_nLoo(N), threads);
        kzm1_mle_tau2_stage(&s, 1.0f, threads, d.tau2.data());
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        cpu += process_cpu_seconds() - cpu0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        benchmark::DoNotOptimize(d.tau2.data());
    }
    // Processor time of all threads and the cores it kept busy on average: on
    // a shared machine the second shows how many cores the run actually got.
    state.SetLabel(mask_source);
    state.counters["cpu_s"] = cpu;
    state.counters["busy_cores"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(BM_MleFit)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
