// Preprocessing of 30 peak studies with 20 peaks each on the 2 mm share data
// (gray_matter mask and correlation template, anisotropy 1, FWHM 20 mm): the
// whole command, and the bound maps alone on the distance volumes.
//
// The share folder is the staged one (stage/share beside the build folder) or
// the folder named by KZM_STAGE.
#include "bench_folder.h"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Q_nifti.h"
#include "libkzm.h"
#include "libkzm1_pp_dijkstra.h"
#include "libkzm1_pp_end.h"
#include "libkzm1_pp_start.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

namespace {

const int STUDIES = 30;
const int PEAKS = 20;

std::string stage_root()
{
    static const std::string root =
        getenv("KZM_STAGE") ? getenv("KZM_STAGE") : std::string(get_kzm_s_dir()) + "stage";
    return root;
}

// A data folder with the study table and one peak file per study; peaks lie
// within the brain's bounding box, half of the studies also report a
// sign-only peak.
std::string make_data_folder()
{
    const std::string dir = bench_temp_folder("kzm_pp_bench_");
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> x(-60, 60), y(-90, 60), z(-40, 70);
    std::uniform_real_distribution<float> t(3.2f, 7.0f);
    FILE* table = fopen((dir + "/kzm_table.txt").c_str(), "w");
    fprintf(table, "study\tn1\tt_thr\n");
    for (int s = 0; s < STUDIES; s++) {
        fprintf(table, "s%02d\t%d\t3.1\n", s, 15 + s);
        FILE* f = fopen((dir + "/s" + (s < 10 ? "0" : "") + std::to_string(s) + ".other_mni.txt").c_str(), "w");
        for (int p = 0; p < PEAKS; p++) {
            if (p == 0 && s % 2) fprintf(f, "%d %d %d p\n", x(gen), y(gen), z(gen));
            else fprintf(f, "%d %d %d %.2f\n", x(gen), y(gen), z(gen), (p % 3 ? 1 : -1) * t(gen));
        }
        fclose(f);
    }
    fclose(table);
    return dir;
}

void PreprocessingCommand(benchmark::State& state)
{
    const std::string root = stage_root();
    Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", root.c_str());
    const std::string dir = make_data_folder();
    char old[4096];
    if (!getcwd(old, sizeof old) || chdir(dir.c_str()) != 0) state.SkipWithError("no data folder");
    kzmtable_load("kzm_table.txt");
    char tpl[] = "gray_matter", mask[] = "gray_matter";
    // Keep the status lines out of the timing output.
    fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        dup2(null, 1);
        kzm1_pp_start(0, tpl, 1, 20, mask, 2);
        fflush(stdout);
        dup2(saved, 1);
    }
    close(null);
    close(saved);
    if (chdir(old) != 0) state.SkipWithError("cannot return");
    std::filesystem::remove_all(dir);
}
BENCHMARK(PreprocessingCommand)->Unit(benchmark::kMillisecond)->Iterations(1);

// The bound maps of the 30 studies on the distance volumes, without I/O.
void BoundMaps(benchmark::State& state)
{
    const std::string root = stage_root();
    nifti_1_header hdr;
    int length = 0;
    float* mask = nullptr;
    Q_load_nifti_one_or_die(&hdr, &length, &mask, "%s/share/mask_gray_matter_2mm.nii.gz", root.c_str());
    free(mask);
    short imgdim[3] = {hdr.dim[1], hdr.dim[2], hdr.dim[3]};
    float size[3] = {hdr.srow_x[0], hdr.srow_y[1], hdr.srow_z[2]};
    float origin[3] = {hdr.srow_x[3], hdr.srow_y[3], hdr.srow_z[3]};
    float* volumes[KZM1_PP_STEPS];
    int count = 0;
    Q_load_nifti(&hdr, &count, &length, volumes, "%s/share/cor_gray_matter_2mm.nii.gz", root.c_str());
    kzm1_pp_deform_volumes(volumes, length, 1, 20, size, false);
    kzm1_pp_steps steps;
    kzm1_pp_steps_from_volumes(&steps, volumes, length);
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> x(-60, 60), y(-90, 60), z(-40, 70);
    std::uniform_real_distribution<float> e(0.5f, 1.5f);
    std::vector<voxel> peaks(STUDIES * PEAKS);
    std::vector<float> values(STUDIES * PEAKS);
    for (size_t i = 0; i < peaks.size(); i++) {
        peaks[i] = {(int16_t)x(gen), (int16_t)y(gen), (int16_t)z(gen)};
        values[i] = e(gen);
    }
    std::vector<float> lower((size_t)length), upper((size_t)length);
    for (auto _ : state)
        for (int s = 0; s < STUDIES; s++)
            kzm1_pp_bounds(&steps, 20, 0.8f, PEAKS, &peaks[(size_t)s * PEAKS],
                           &values[(size_t)s * PEAKS], imgdim, size, origin, lower.data(),
                           upper.data());
    for (float* v : volumes) free(v);
}
BENCHMARK(BoundMaps)->Unit(benchmark::kMillisecond);

}  // namespace
