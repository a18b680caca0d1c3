// Reading, writing and smoothing a map on the 2 mm template grid
// (91 x 109 x 91 floats): the NIfTI paths should be bound by zlib.
#include "Q_nifti.h"
#include "Q_smooth.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

const short DIM[3] = {91, 109, 91};
// 91 * 109 * 91 = 902,629 voxels.
const int LENGTH = 91 * 109 * 91;

nifti_1_header template_header()
{
    nifti_1_header hdr;
    // Zeroing the struct leaves every field not set below at zero.
    memset(&hdr, 0, sizeof hdr);
    hdr.sizeof_hdr = 348;
    hdr.dim[0] = 3;
    for (int a = 0; a < 3; a++) hdr.dim[a + 1] = DIM[a];
    // NIfTI datatype 16 is 32-bit float, which matches bitpix 32.
    hdr.datatype = 16;
    hdr.bitpix = 32;
    hdr.sform_code = 4;
    // The affine flips x and puts the world origin at voxel (45, 63, 36): 90 - 2*45 = 0, -126 +
    // 2*63 = 0 and -72 + 2*36 = 0.
    hdr.srow_x[0] = -2;
    hdr.srow_x[3] = 90;
    hdr.srow_y[1] = 2;
    hdr.srow_y[3] = -126;
    hdr.srow_z[2] = 2;
    hdr.srow_z[3] = -72;
    return hdr;
}

// A smooth blob inside an ellipsoid and zeros outside, like an analysis map.
std::vector<float> brain_like_map()
{
    std::vector<float> map(LENGTH, 0.0f);
    for (int k = 0; k < DIM[2]; k++)
        for (int j = 0; j < DIM[1]; j++)
            for (int i = 0; i < DIM[0]; i++) {
                // The ellipsoid is centred at voxel (45, 60, 40) with radii of 36, 45 and 36
                // voxels; voxels outside it stay zero.
                const double x = (i - 45) / 36.0, y = (j - 60) / 45.0, z = (k - 40) / 36.0;
                if (x * x + y * y + z * z < 1)
                    map[i + 91 * (j + 109 * k)] = static_cast<float>(std::sin(i * 0.3) * std::cos(j * 0.2) + 0.01 * k);
            }
    return map;
}

std::string bench_path()
{
    // Adding the process id to the name keeps concurrent runs from sharing a file; each benchmark
    // reuses one path and unlinks it when done.
    return "/tmp/kzm_nifti_bench_" + std::to_string(getpid()) + ".nii.gz";
}

void BM_SaveNifti(benchmark::State& state)
{
    std::vector<float> map = brain_like_map();
    float* volumes[] = {map.data()};
    const std::string path = bench_path();
    // Each iteration overwrites the same file, and the timed work includes building the header.
    for (auto _ : state) Q_save_nifti(template_header(), 1001, 0.0f, 1, LENGTH, volumes, "%s", path.c_str());
    unlink(path.c_str());
}
BENCHMARK(BM_SaveNifti)->Unit(benchmark::kMillisecond);

void BM_LoadNifti(benchmark::State& state)
{
    std::vector<float> map = brain_like_map();
    float* volumes[] = {map.data()};
    const std::string path = bench_path();
    // The file is written once, outside the timed loop, so only loading is measured.
    Q_save_nifti(template_header(), 1001, 0.0f, 1, LENGTH, volumes, "%s", path.c_str());
    for (auto _ : state) {
        nifti_1_header hdr;
        int length = 0;
        float* data = nullptr;
        Q_load_nifti_one_or_die(&hdr, &length, &data, "%s", path.c_str());
        benchmark::DoNotOptimize(data);
        // The loader allocates the volume, so it is freed on every iteration.
        free(data);
    }
    unlink(path.c_str());
}
BENCHMARK(BM_LoadNifti)->Unit(benchmark::kMillisecond);

// Baselines: zlib alone on the same bytes, to compare the NIfTI paths with.
void BM_GzipReadBaseline(benchmark::State& state)
{
    std::vector<float> map = brain_like_map();
    float* volumes[] = {map.data()};
    const std::string path = bench_path();
    Q_save_nifti(template_header(), 1001, 0.0f, 1, LENGTH, volumes, "%s", path.c_str());
    // The buffer holds a 352-byte header block plus one float volume, so a single gzread can take
    // the whole file.
    std::vector<char> bytes(352 + sizeof(float) * LENGTH);
    for (auto _ : state) {
        gzFile gz = gzopen(path.c_str(), "rb");
        benchmark::DoNotOptimize(gzread(gz, bytes.data(), static_cast<unsigned>(bytes.size())));
        gzclose(gz);
    }
    unlink(path.c_str());
}
BENCHMARK(BM_GzipReadBaseline)->Unit(benchmark::kMillisecond);

void BM_GzipWriteBaseline(benchmark::State& state)
{
    std::vector<float> map = brain_like_map();
    const std::string path = bench_path();
    for (auto _ : state) {
        // In zlib, "9" sets maximum compression and "R" selects the run-length strategy; only the
        // raw floats are written, with no header.
        gzFile gz = gzopen(path.c_str(), "wb9R");
        benchmark::DoNotOptimize(gzwrite(gz, map.data(), static_cast<unsigned>(sizeof(float) * LENGTH)));
        gzclose(gz);
    }
    unlink(path.c_str());
}
BENCHMARK(BM_GzipWriteBaseline)->Unit(benchmark::kMillisecond);

void BM_Smooth3d(benchmark::State& state)
{
    std::vector<float> map = brain_like_map(), out(LENGTH);
    short dim[3] = {DIM[0], DIM[1], DIM[2]};
    // The voxel sizes match the header's affine, including the negative x step.
    float size[3] = {-2, 2, 2};
    const float sigma = static_cast<float>(state.range(0));
    for (auto _ : state) {
        Q_smooth3d(map.data(), out.data(), sigma, dim, size);
        benchmark::DoNotOptimize(out.data());
    }
}
// The smoothing width comes from the argument and is run at 2 and 4.
BENCHMARK(BM_Smooth3d)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
