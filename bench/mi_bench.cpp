// The multiple imputation of 25 peak studies with 50 imputations on the
// default 2 mm grid (the staged grey-matter mask and kernels), with the
// intercept-only model fitted to a smooth effect. Reports the time of one run
// and the process's peak resident memory.
#include "bench_folder.h"
#include "libkzm1_mi.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Q_files.h"
#include "Q_launch.h"
#include "Q_nifti.h"
#include "Q_strings.h"
#include "libkzm.h"
#include "libkzm1_conf.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

namespace {

const int STUDIES = 25;
const int IMPUTATIONS = 50;
const int THREADS = 4;

// Writes one float volume on the mask's grid. The vector is taken by non-const reference because
// Q_save_nifti takes a pointer to a float pointer rather than a const buffer.
void save(const nifti_1_header& hdr, int length, std::vector<float>& map, const std::string& path)
{
    float* data = map.data();
    Q_save_nifti(hdr, 1001, 0, 1, length, &data, "%s", path.c_str());
}

// A data folder with the study table, model, fitted maps and bound maps.
bool make_data_folder(const std::string& root, char* folder)
{
    // The folder buffer must hold 64 bytes, and snprintf cuts a longer path short. An empty name
    // counts as failure, and after chdir every relative path below lands in this folder.
    snprintf(folder, 64, "%s", bench_temp_folder("kzm_mi_bench.").c_str());
    if (folder[0] == '\0' || chdir(folder) != 0) return false;
    Q_cp((root + "share/mask_gray_matter_2mm.nii.gz").c_str(), "kzm_mask.nii.gz");
    // The mask must be copied to kzm_mask.nii.gz before this call, because the header and voxel
    // count read next come from the loaded study mask and size every map written below.
    kzm1_load_studymask();
    const nifti_1_header hdr = *get_kzm1_hdr();
    const int length = *get_kzm1_length();
    const int nx = hdr.dim[1], ny = hdr.dim[2];

    std::string table = "study n1 n2\n";
    // Each row gives study s an n1 of 16 + s and an n2 of 0: s0 gets 16 and s24 gets 40.
    for (int s = 0; s < STUDIES; s++) table += "s" + std::to_string(s) + " " + std::to_string(16 + s) + " 0\n";
    FILE* f = fopen("kzm_table.txt", "w");
    if (!f) return false;
    fputs(table.c_str(), f);
    fclose(f);
    kzmtable_load("kzm_table.txt");

    RuvoKzmConf conf;
    conf.AddNewModel("B");
    RuvoKzmModelConf* mc = conf.GetModelConf("B");
    mc->SetCorTemplate("gray_matter_2mm");
    mc->SetNThreads(THREADS);
    mc->SetNStudies(STUDIES);
    // A nonzero status from SaveConf means the model file was not written, so the benchmark stops
    // here.
    if (conf.SaveConf() != 0) return false;

    Q_mkdir("analysis_B");
    Q_mkdir("analysis_B/mi");
    Q_mkdir("pp");
    std::vector<float> coef(length), tau2(length, 0.05f), L(length), U(length);
    for (int v = 0; v < length; v++) {
        // This splits the linear index into grid coordinates. On a 91 x 109 slice, v = 10011 gives
        // i = 1, j = 1 and k = 1.
        const int i = v % nx, j = v / nx % ny, k = v / nx / ny;
        coef[v] = 0.2f + 0.15f * std::sin(i * 0.2f) * std::cos(j * 0.15f + k * 0.1f);
    }
    save(hdr, length, coef, "analysis_B/mi/coeff.nii.gz");
    save(hdr, length, tau2, "analysis_B/mi/tau2.nii.gz");
    for (int s = 0; s < STUDIES; s++) {
        const std::string name = "s" + std::to_string(s);
        for (int v = 0; v < length; v++) {
            const int i = v % nx, j = v / nx % ny, k = v / nx / ny;
            L[v] = coef[v] - 0.5f + 0.3f * std::sin(0.1f * (i + 3 * s)) * std::sin(0.13f * (j + k));
            // The width added is 0.5 plus 0.4 times |cos|, which lies between 0.5 and 0.9, so
            // every upper bound exceeds its lower bound.
            U[v] = L[v] + 0.5f + 0.4f * std::fabs(std::cos(0.07f * (k + s)));
        }
        save(hdr, length, L, "pp/" + name + "_lower.nii.gz");
        save(hdr, length, U, "pp/" + name + "_upper.nii.gz");
        // An empty per-study peak file is created alongside the bound maps.
        f = fopen((name + ".spm_mni.txt").c_str(), "w");
        if (!f) return false;
        fclose(f);
    }
    return true;
}

void BM_Imputation25StudiesM50(benchmark::State& state)
{
    const std::string root = bench_stage_root();
    if (!Q_file_exists("%sshare/mask_gray_matter_2mm.nii.gz", root.c_str())) {
        state.SkipWithError("share data not staged; run make first");
        return;
    }
    // The library's root is pointed at the stage folder so that it finds the share mask and
    // kernels there.
    Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", root.c_str());
    char folder[64];
    if (!make_data_folder(root, folder)) {
        state.SkipWithError("cannot write the data folder");
        return;
    }
    // The command's status lines go to /dev/null while it runs.
    fflush(stdout);
    // saved keeps a copy of the original standard output so it can be restored after the run.
    const int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    for (auto _ : state) kzm1_mi("B", IMPUTATIONS);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // On Linux, ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes for the whole
    // process.
    state.counters["peak_rss_MB"] = (double)usage.ru_maxrss / 1024.0;
    state.counters["threads"] = THREADS;
    std::string rm = std::string(folder);
    // The work folder is removed by running rm -rf on its path.
    const char* argv[] = {"rm", "-rf", rm.c_str(), nullptr};
    Q_execute(1, argv);
}
// One iteration is timed in wall-clock seconds, because the imputation runs on several threads.
BENCHMARK(BM_Imputation25StudiesM50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
