// mkexample: writes a realistic example data folder for the main road of the
// suite, deterministically (fixed seed), on the 2 mm grid of the share folder.
//
//     mkexample <share folder> <output folder>
//
// A known ground-truth effect map (Hedges' g) holds a few smooth regions. Each
// study sees the truth with its own between-study deviation per region and its
// own smooth sampling noise: its t map is g_s(x) / se_s + z(x), where se_s is
// the standard error of g for the study's sample sizes and z a unit-variance
// Gaussian field smoothed to about 12 mm FWHM. Peak studies report the local
// extrema of their t map beyond their t threshold in clusters of at least
// 320 mm^3 (at most 10, 8 mm apart; none: a no-peaks file), in one of the
// nine software/space conventions of the peak files; image studies are the t
// maps themselves (intent code 3, degrees of freedom in intent_p1).
//
// Output: kzm_table.txt (study, n1, n2, t_thr and one moderator, age), one
// peak file or image per study, and truth/effect_g.nii.gz with
// truth/regions.txt describing the ground truth.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Q_distributions.h"
#include "Q_files.h"
#include "Q_nifti.h"
#include "Q_outputs.h"
#include "Q_status.h"
#include "simdata.h"

void Q_print_usage_and_exit()
{
    fprintf(stderr, "Usage: mkexample <share folder> <output folder>\n");
    exit(1);
}

namespace {

const unsigned SEED = 20261213u;
const int PEAK_STUDIES = 20;
const int IMAGE_STUDIES = 5;
const int MIN_CLUSTER_VOXELS = 40;      // cluster-extent threshold, 320 mm^3
const int MAX_PEAKS = 10;
const float PEAK_MIN_DISTANCE_MM = 8.0f;
const float NOISE_SIGMA_VOXELS = 2.5f;  // 5 mm, about 12 mm FWHM
const float TAU = 0.15f;                // between-study standard deviation of g

// The ground truth: Gaussian regions of effect g (peak value) and width sigma
// in mm, centred on grey matter of the 2 mm MNI grid.
struct Region {
    const char* name;
    int x, y, z;
    float g;
    float sigma;
};
const Region REGIONS[] = {
    {"left anterior insula", -36, 16, 2, 1.0f, 7.0f},
    {"right dorsolateral prefrontal cortex", 44, 34, 26, 0.8f, 7.0f},
    {"posterior cingulate and precuneus", 2, -56, 30, -0.8f, 8.0f},
    {"left cerebellum (weak)", -26, -64, -30, 0.3f, 7.0f},
};
const int N_REGIONS = sizeof REGIONS / sizeof REGIONS[0];

const char* const AUTHORS[] = {
    "adler", "bauer", "costa", "dalton", "evans", "fischer", "garcia", "hansen", "ito",
    "jensen", "kumar", "lindqvist", "moreau", "novak", "okafor", "petrov", "quinn", "rossi",
    "sato", "tanaka", "ueda", "varga", "weber", "xu", "young",
};
const int N_STUDIES = PEAK_STUDIES + IMAGE_STUDIES;
static_assert(sizeof AUTHORS / sizeof AUTHORS[0] == N_STUDIES, "one author per study");

struct Study {
    std::string name;
    bool image;
    int n1, n2;      // n2 = 0: one-sample
    float t_thr;     // NaN: "NA" in the table
    float age;
    int space;       // peak studies: index into SIM_SPACES
    char separator;  // peak studies: field separator of the peak file
    float deviation[N_REGIONS];
};

// The study's t map inside the brain (0 outside): its effect over the standard
// error of g, plus its sampling noise.
std::vector<float> study_t_map(const sim_grid& grid, const Study& s, const std::vector<float>& brain,
                               const std::vector<std::vector<float>>& profiles, sim_rng& rng)
{
    std::vector<float> t = sim_noise_field(grid, rng, NOISE_SIGMA_VOXELS, 0);
    std::vector<float> g(grid.n, 0.0f);
    for (size_t v = 0; v < grid.n; v++)
        for (int r = 0; r < N_REGIONS; r++) g[v] += (REGIONS[r].g + s.deviation[r]) * profiles[r][v];
    sim_study_t_map(t, brain, g, sim_standard_error(s.n1, s.n2));
    return t;
}

void write_table(const char* folder, const std::vector<Study>& studies)
{
    const std::string path = std::string(folder) + "/kzm_table.txt";
    FILE* f = Q_openw_or_die("%s", path.c_str());
    fprintf(f, "study\tn1\tn2\tt_thr\tage\n");
    for (const Study& s : studies) {
        fprintf(f, "%s\t%d\t", s.name.c_str(), s.n1);
        if (s.n2) fprintf(f, "%d\t", s.n2);
        else fprintf(f, "NA\t");
        if (std::isnan(s.t_thr)) fprintf(f, "NA\t");
        else fprintf(f, "%.2f\t", s.t_thr);
        fprintf(f, "%.1f\n", s.age);
    }
    sim_close_or_die(f, path);
}

void write_truth(const char* folder, const sim_grid& grid, const std::vector<float>& mask,
                 const std::vector<std::vector<float>>& profiles)
{
    Q_mkdir("%s/truth", folder);
    std::vector<float> truth(grid.n, 0.0f);
    for (size_t v = 0; v < grid.n; v++) {
        if (mask[v] == 0) continue;
        for (int r = 0; r < N_REGIONS; r++) truth[v] += REGIONS[r].g * profiles[r][v];
    }
    float* volumes[1] = {truth.data()};
    Q_save_nifti(grid.hdr, Q_INTENT_ESTIMATE, 0, 1, (int)grid.n, volumes, "%s/truth/effect_g.nii.gz", folder);

    const std::string path = std::string(folder) + "/truth/regions.txt";
    FILE* f = Q_openw_or_die("%s", path.c_str());
    fprintf(f, "Ground truth of the example data (seed %u): Hedges' g = sum of the regions'\n", SEED);
    fprintf(f, "g * exp(-d^2 / (2 sigma^2)) inside the grey-matter mask; between-study SD %.2f.\n", TAU);
    fprintf(f, "x\ty\tz\tg\tsigma_mm\tregion\n");
    for (const Region& r : REGIONS)
        fprintf(f, "%d\t%d\t%d\t%.2f\t%.1f\t%s\n", r.x, r.y, r.z, r.g, r.sigma, r.name);
    sim_close_or_die(f, path);
}

// Study descriptions, drawn in table order. Image studies sit at every fifth
// position; the fifth peak study is one-sample with a "NA" t threshold.
std::vector<Study> draw_studies(sim_rng& rng)
{
    static const float THRESHOLDS[] = {3.1f, 3.3f, 3.5f, 4.0f, 4.5f, 5.0f};
    std::vector<Study> studies(N_STUDIES);
    int peak_study = 0;
    for (int q = 0; q < N_STUDIES; q++) {
        Study& s = studies[q];
        s.image = q % 5 == 2;
        s.name = std::string(AUTHORS[q]) + std::to_string(rng.integer(2003, 2021));
        s.n1 = rng.integer(14, 40);
        s.n2 = rng.uniform() < 0.4 ? rng.integer(14, 40) : 0;
        s.t_thr = s.image ? 3.1f : THRESHOLDS[rng.integer(0, 5)];
        s.age = (float)(20.0 + 45.0 * rng.uniform());
        s.space = peak_study % SIM_N_SPACES;
        s.separator = SIM_SEPARATORS[peak_study % 3];
        for (float& d : s.deviation) d = (float)(TAU * rng.normal());
        if (!s.image) {
            if (peak_study == 4) {
                s.n2 = 0;
                s.t_thr = NAN;
            }
            peak_study++;
        }
    }
    return studies;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) Q_print_usage_and_exit();
    const char* share = argv[1];
    const char* folder = argv[2];
    Q_mkdir("%s", folder);
    if (!Q_dir_exists("%s", folder)) Q_error("Folder '%s' cannot be created", folder);

    sim_grid grid = {};
    const std::vector<float> mask = sim_load_map(&grid, share, "mask_gray_matter_2mm.nii.gz");
    const std::vector<float> brain = sim_load_map(&grid, share, "kzm_template.nii.gz");
    std::vector<std::vector<float>> profiles;
    for (const Region& r : REGIONS)
        profiles.push_back(sim_blob(grid, (float)r.x, (float)r.y, (float)r.z, r.sigma));

    sim_rng rng(SEED);
    const std::vector<Study> studies = draw_studies(rng);
    int peaks = 0, no_peaks = 0;
    for (const Study& s : studies) {
        const std::vector<float> t = study_t_map(grid, s, brain, profiles, rng);
        if (s.image) {
            sim_save_t_map(folder, grid, s.name, (float)(s.n2 ? s.n1 + s.n2 - 2 : s.n1 - 1), t);
            continue;
        }
        // A "NA" threshold stands for p < 0.001 uncorrected, as preprocessing reads it.
        const float thr = std::isnan(s.t_thr) ? (float)fabs(Q_qt(0.001, s.n1 - 1)) : s.t_thr;
        const std::vector<sim_peak> found =
            sim_find_peaks(grid, t, thr, MIN_CLUSTER_VOXELS, MAX_PEAKS, PEAK_MIN_DISTANCE_MM, false);
        sim_write_peaks(folder, grid, s.name, s.space, s.separator, found);
        const int count = (int)found.size();
        peaks += count;
        no_peaks += count == 0;
    }
    write_table(folder, studies);
    write_truth(folder, grid, mask, profiles);
    printf("Example data written to %s: %d peak studies (%d peaks, %d without peaks), "
           "%d t-map studies, truth in truth/\n",
           folder, PEAK_STUDIES, peaks, no_peaks, IMAGE_STUDIES);
    return 0;
}
