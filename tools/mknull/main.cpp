// mknull: writes a data folder of simulated studies without a true mean effect,
// for the calibration of the permutation test (bench/calibrate.sh), on the
// 2 mm grid of the share folder.
//
//     mknull <share folder> <output folder> [-k studies] [-kind image|peak|mix]
//            [-fwhm mm] [-two] [-tau g] [-effect g,x,y,z,sigma]
//            [-mod noise|binary] [-slope g] [-cov g] [-peaks dense|sparse] [-seed n]
//
// Each study's t map is z(x) + (u(x) + b(x)) / se inside the brain (0
// outside): z its sampling noise, a Gaussian field of unit variance smoothed
// to the FWHM; u its own true effect, a field of the same smoothness with
// standard deviation tau in units of g (-tau, between-study heterogeneity:
// the effects differ between studies but their mean is 0); b an injected blob
// g exp(-d^2 / 2 sigma^2) around x, y, z in MNI mm, the same in every study
// (-effect, for power runs); se the standard error of g for the study's sample
// sizes. Sample sizes are drawn from 15 to 40 (n1, and n2 with -two).
//
// A moderator (-mod) adds the column "mod" to the study table: noise, a
// standard normal value per study, or binary, 0 for one half of the studies
// and 1 for the other in a random order. It is drawn from a source of its
// own, so the studies' maps are those of the same settings without it. With
// -slope the blob of study j has the peak g + slope * mod_j (a real effect of
// the moderator, for power runs); without it the moderator has no effect.
//
// -cov adds a covariate with a real effect before the moderator: the column
// "cov", a standard normal value per study from a source of its own, and to
// every study's true effect cov_j times g times a map of the covariate's
// effect (a smooth Gaussian field of unit variance at the FWHM, the same in
// every study, from the covariate's source): the nuisance that a test of the
// moderator must allow for. A noise moderator then correlates 0.5 with the
// covariate (0.5 cov + sqrt(0.75) times its own draw), so that leaving the
// covariate out would bias the moderator's test.
//
// Image studies are written as t maps (intent t with the degrees of freedom,
// MNI sform). Peak studies report the local extrema of their t map with
// |t| >= 3.0 in a cluster of at least 10 voxels, in the nine peak-file
// conventions in turn, or an empty no-peaks file: every extremum (-peaks
// dense, the default), or as analysis packages list them (-peaks sparse): at
// most 10 of each sign, the strongest first, each at least 8 mm from the
// stronger ones of its sign. A mix holds both in turn
// (image studies first), half each.
//
// Output: kzm_table.txt (study, n1, n2 for two-sample studies, t_thr when peak
// studies are present, cov and mod when asked for) and one image or peak file per study. The same
// arguments give the same folder.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Q_files.h"
#include "Q_outputs.h"
#include "Q_status.h"
#include "simdata.h"

void Q_print_usage_and_exit()
{
    fprintf(stderr,
            "Usage: mknull <share folder> <output folder> [-k studies] [-kind image|peak|mix]\n"
            "              [-fwhm mm] [-two] [-tau g] [-effect g,x,y,z,sigma]\n"
            "              [-mod noise|binary] [-slope g] [-cov g] [-peaks dense|sparse] [-seed n]\n"
            "  -k       number of studies (default 20)\n"
            "  -kind    image: t maps; peak: peak files; mix: both in turn (default image)\n"
            "  -fwhm    smoothness of the studies' noise in mm (default 12)\n"
            "  -two     two-sample studies (default one-sample)\n"
            "  -tau     between-study SD of smooth true effects, in g (default 0)\n"
            "  -effect  a Gaussian blob of peak g at x, y, z (MNI mm) of width sigma mm\n"
            "  -mod     a moderator column 'mod': noise (normal) or binary (two halves)\n"
            "  -slope   the blob's peak changes by this g per unit of the moderator\n"
            "  -cov     a covariate column 'cov' whose effect map changes by this g per unit\n"
            "  -peaks   dense: every extremum; sparse: at most 10 of each sign, 8 mm apart\n"
            "  -seed    seed of the random draws (default 1)\n");
    exit(1);
}

namespace {

const float PEAK_T_THRESHOLD = 3.0f;
const int PEAK_MIN_CLUSTER = 10;  // voxels of the 2 mm grid
// Dense peak lists: every extremum, however near another; sparse ones as
// analysis packages report them.
const int DENSE_LIMIT = INT_MAX;
const float DENSE_MIN_DISTANCE = 0;
const int SPARSE_LIMIT = 10;  // of each sign
const float SPARSE_MIN_DISTANCE = 8;  // mm
const int MIN_N = 15, MAX_N = 40;

enum Kind { IMAGE, PEAK, MIX };
const char* const KIND_WORDS[] = {"image", "peak", "mix"};
enum Moderator { NO_MODERATOR, NOISE, BINARY };
const char* const MODERATOR_WORDS[] = {"none", "noise", "binary"};
// The moderator's and the covariate's own random sources: seed ^ these.
const unsigned MODERATOR_SEED = 0x5bd1e995u;
const unsigned COVARIATE_SEED = 0x27d4eb2fu;
const float COVARIATE_CORRELATION = 0.5f;  // of a noise moderator with the covariate

struct Settings {
    int k = 20;
    Kind kind = IMAGE;
    float fwhm = 12;
    bool two_sample = false;
    float tau = 0;
    bool effect = false;
    float blob[5] = {0, 0, 0, 0, 0};  // g, x, y, z, sigma
    Moderator moderator = NO_MODERATOR;
    float slope = 0;  // change of the blob's g per unit of the moderator
    bool covariate = false;
    float cov_g = 0;  // change of the covariate's effect map per unit of it
    bool sparse = false;  // peak lists as packages report them
    unsigned seed = 1;
};

struct Study {
    std::string name;
    bool image;
    int n1, n2;      // n2 = 0: one-sample
    int space;       // peak studies: index into SIM_SPACES
    char separator;  // peak studies: field separator of the peak file
    float moderator = 0;
    float covariate = 0;
};

// The numbers of a comma-separated option value; fatal unless there are
// exactly count finite numbers.
void read_numbers(const char* option, const char* text, int count, float* out)
{
    const char* p = text;
    for (int q = 0; q < count; q++) {
        char* end = nullptr;
        errno = 0;
        const double value = strtod(p, &end);
        const char expected = q + 1 < count ? ',' : '\0';
        if (end == p || *end != expected || errno != 0 || !std::isfinite(value) || fabs(value) > 1e6)
            Q_error("Option %s: '%s' is not %d number%s separated by commas", option, text, count,
                    count > 1 ? "s" : "");
        out[q] = (float)value;
        p = end + 1;
    }
}

int read_integer(const char* option, const char* text, long lo, long hi)
{
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < lo || value > hi)
        Q_error("Option %s: '%s' is not a whole number from %ld to %ld", option, text, lo, hi);
    return (int)value;
}

Settings read_settings(int argc, char** argv)
{
    Settings s;
    for (int a = 3; a < argc; a++) {
        const char* option = argv[a];
        if (strcmp(option, "-two") == 0) {
            s.two_sample = true;
            continue;
        }
        if (a + 1 == argc) Q_print_usage_and_exit();
        const char* value = argv[++a];
        if (strcmp(option, "-k") == 0) {
            s.k = read_integer(option, value, 2, 1500);
        } else if (strcmp(option, "-kind") == 0) {
            int kind = 0;
            while (kind < 3 && strcmp(value, KIND_WORDS[kind]) != 0) kind++;
            if (kind == 3) Q_error("Option -kind: '%s' is not image, peak or mix", value);
            s.kind = (Kind)kind;
        } else if (strcmp(option, "-fwhm") == 0) {
            read_numbers(option, value, 1, &s.fwhm);
            if (!(s.fwhm > 0)) Q_error("Option -fwhm: '%s' is not a width above 0 mm", value);
        } else if (strcmp(option, "-tau") == 0) {
            read_numbers(option, value, 1, &s.tau);
            if (s.tau < 0) Q_error("Option -tau: '%s' is negative", value);
        } else if (strcmp(option, "-effect") == 0) {
            read_numbers(option, value, 5, s.blob);
            if (!(s.blob[4] > 0)) Q_error("Option -effect: the width in '%s' is not above 0", value);
            s.effect = true;
        } else if (strcmp(option, "-mod") == 0) {
            int word = 1;
            while (word < 3 && strcmp(value, MODERATOR_WORDS[word]) != 0) word++;
            if (word == 3) Q_error("Option -mod: '%s' is not noise or binary", value);
            s.moderator = (Moderator)word;
        } else if (strcmp(option, "-slope") == 0) {
            read_numbers(option, value, 1, &s.slope);
        } else if (strcmp(option, "-cov") == 0) {
            read_numbers(option, value, 1, &s.cov_g);
            s.covariate = true;
        } else if (strcmp(option, "-peaks") == 0) {
            if (strcmp(value, "dense") != 0 && strcmp(value, "sparse") != 0)
                Q_error("Option -peaks: '%s' is not dense or sparse", value);
            s.sparse = strcmp(value, "sparse") == 0;
        } else if (strcmp(option, "-seed") == 0) {
            s.seed = (unsigned)read_integer(option, value, 0, 2147483647);
        } else {
            Q_print_usage_and_exit();
        }
    }
    if (s.slope != 0 && (s.moderator == NO_MODERATOR || !s.effect))
        Q_error("Option -slope needs -mod and -effect: the slope changes the blob with the moderator");
    return s;
}

// Study descriptions, drawn in table order before any map.
std::vector<Study> draw_studies(const Settings& s, sim_rng& rng)
{
    std::vector<Study> studies(s.k);
    int peak_study = 0;
    for (int q = 0; q < s.k; q++) {
        Study& study = studies[q];
        char name[32];
        snprintf(name, sizeof name, "study%03d", q + 1);
        study.name = name;
        study.image = s.kind == IMAGE || (s.kind == MIX && q % 2 == 0);
        study.n1 = rng.integer(MIN_N, MAX_N);
        study.n2 = s.two_sample ? rng.integer(MIN_N, MAX_N) : 0;
        study.space = peak_study % SIM_N_SPACES;
        study.separator = SIM_SEPARATORS[peak_study % 3];
        if (!study.image) peak_study++;
    }
    if (s.covariate) {
        sim_rng cov(s.seed ^ COVARIATE_SEED);
        for (Study& study : studies) study.covariate = (float)cov.normal();
    }
    sim_rng own(s.seed ^ MODERATOR_SEED);
    const float r = s.covariate ? COVARIATE_CORRELATION : 0.0f;
    if (s.moderator == NOISE)
        for (Study& study : studies)
            study.moderator = r * study.covariate + sqrtf(1 - r * r) * (float)own.normal();
    if (s.moderator == BINARY) {
        // Half the studies in each group (the odd one in group 0), in a random order.
        std::vector<float> groups((size_t)s.k, 0.0f);
        for (int q = s.k - s.k / 2; q < s.k; q++) groups[(size_t)q] = 1;
        for (int q = s.k - 1; q > 0; q--) std::swap(groups[(size_t)q], groups[(size_t)own.integer(0, q)]);
        for (int q = 0; q < s.k; q++) studies[(size_t)q].moderator = groups[(size_t)q];
    }
    return studies;
}

// The study's t map inside the brain (0 outside).
std::vector<float> study_t_map(const sim_grid& grid, const Settings& s, const Study& study,
                               const std::vector<float>& brain, const std::vector<float>& blob,
                               const std::vector<float>& cov_map, sim_rng& rng)
{
    const float sigma = sim_sigma_voxels(grid, s.fwhm);
    const int margin = sim_kernel_reach(sigma);
    std::vector<float> t = sim_noise_field(grid, rng, sigma, margin);
    std::vector<float> g;
    if (s.tau > 0) {
        g = sim_noise_field(grid, rng, sigma, margin);
        for (float& x : g) x *= s.tau;
    }
    if (!blob.empty()) {
        g.resize(grid.n, 0.0f);
        const float peak = s.blob[0] + s.slope * study.moderator;
        for (size_t v = 0; v < grid.n; v++) g[v] += peak * blob[v];
    }
    if (!cov_map.empty()) {
        g.resize(grid.n, 0.0f);
        const float scale = s.cov_g * study.covariate;
        for (size_t v = 0; v < grid.n; v++) g[v] += scale * cov_map[v];
    }
    sim_study_t_map(t, brain, g, sim_standard_error(study.n1, study.n2));
    return t;
}

void write_table(const char* folder, const Settings& s, const std::vector<Study>& studies)
{
    const bool peaks = s.kind != IMAGE;
    const std::string path = std::string(folder) + "/kzm_table.txt";
    FILE* f = Q_openw_or_die("%s", path.c_str());
    const bool moderator = s.moderator != NO_MODERATOR;
    fprintf(f, "study\tn1%s%s%s%s\n", s.two_sample ? "\tn2" : "", peaks ? "\tt_thr" : "",
            s.covariate ? "\tcov" : "", moderator ? "\tmod" : "");
    for (const Study& study : studies) {
        fprintf(f, "%s\t%d", study.name.c_str(), study.n1);
        if (s.two_sample) fprintf(f, "\t%d", study.n2);
        if (peaks) fprintf(f, "\t%.2f", PEAK_T_THRESHOLD);
        if (s.covariate) fprintf(f, "\t%.4f", study.covariate);
        if (moderator) fprintf(f, "\t%.4f", study.moderator);
        fprintf(f, "\n");
    }
    sim_close_or_die(f, path);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) Q_print_usage_and_exit();
    const char* share = argv[1];
    const char* folder = argv[2];
    const Settings s = read_settings(argc, argv);
    Q_mkdir("%s", folder);
    if (!Q_dir_exists("%s", folder)) Q_error("Folder '%s' cannot be created", folder);

    sim_grid grid = {};
    sim_load_map(&grid, share, "mask_gray_matter_2mm.nii.gz");
    const std::vector<float> brain = sim_load_map(&grid, share, "kzm_template.nii.gz");
    std::vector<float> blob;
    if (s.effect) blob = sim_blob(grid, s.blob[1], s.blob[2], s.blob[3], s.blob[4]);

    // The covariate's effect map, from the covariate's source after its column.
    std::vector<float> cov_map;
    if (s.covariate) {
        sim_rng cov(s.seed ^ COVARIATE_SEED);
        for (int q = 0; q < s.k; q++) cov.normal();
        const float sigma = sim_sigma_voxels(grid, s.fwhm);
        cov_map = sim_noise_field(grid, cov, sigma, sim_kernel_reach(sigma));
    }

    sim_rng rng(s.seed);
    const std::vector<Study> studies = draw_studies(s, rng);
    int images = 0, peaks = 0, no_peaks = 0;
    for (const Study& study : studies) {
        const std::vector<float> t = study_t_map(grid, s, study, brain, blob, cov_map, rng);
        if (study.image) {
            sim_save_t_map(folder, grid, study.name,
                           (float)(study.n2 ? study.n1 + study.n2 - 2 : study.n1 - 1), t);
            images++;
            continue;
        }
        const std::vector<sim_peak> found =
            s.sparse ? sim_find_peaks(grid, t, PEAK_T_THRESHOLD, PEAK_MIN_CLUSTER, SPARSE_LIMIT, SPARSE_MIN_DISTANCE, true)
                     : sim_find_peaks(grid, t, PEAK_T_THRESHOLD, PEAK_MIN_CLUSTER, DENSE_LIMIT, DENSE_MIN_DISTANCE, false);
        sim_write_peaks(folder, grid, study.name, study.space, study.separator, found);
        peaks += (int)found.size();
        no_peaks += found.empty();
    }
    write_table(folder, s, studies);
    char covariate[32] = "none";
    if (s.covariate) snprintf(covariate, sizeof covariate, "g %g per unit", s.cov_g);
    printf("Null data written to %s: %d studies (%d t maps, %d peak studies with %d peaks, %d without "
           "peaks, %s lists), %s, FWHM %g mm, tau %g, moderator %s, slope %g, covariate %s, seed %u\n",
           folder, s.k, images, s.k - images, peaks, no_peaks, s.sparse ? "sparse" : "dense",
           s.two_sample ? "two-sample" : "one-sample", s.fwhm, s.tau, MODERATOR_WORDS[s.moderator], s.slope,
           covariate, s.seed);
    return 0;
}
