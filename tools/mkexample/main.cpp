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
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Q_distributions.h"
#include "Q_files.h"
#include "Q_grid.h"
#include "Q_nifti.h"
#include "Q_status.h"

void Q_print_usage_and_exit()
{
    fprintf(stderr, "Usage: mkexample <share folder> <output folder>\n");
    exit(1);
}

namespace {

const unsigned SEED = 20261213u;
const int PEAK_STUDIES = 20;
const int IMAGE_STUDIES = 5;
const int MAX_PEAKS = 10;
const float PEAK_MIN_DISTANCE_MM = 8.0f;
const int MIN_CLUSTER_VOXELS = 40;      // cluster-extent threshold, 320 mm^3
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

// The nine peak-file conventions with the conversion that preprocessing
// applies to bring their coordinates to the template's MNI space.
struct Space {
    const char* word;
    void (*to_mni)(voxel*);
};
void none(voxel*) {}
void spm_brett(voxel* v) { Q_brett2mni(v); Q_spmMni2otherMni(v); }
void fsl_brett(voxel* v) { Q_brett2mni(v); Q_fslMni2otherMni(v); }
void spm_tal(voxel* v) { Q_otherTal2otherMni(v); Q_spmMni2otherMni(v); }
void fsl_tal(voxel* v) { Q_otherTal2otherMni(v); Q_fslMni2otherMni(v); }
const Space SPACES[] = {
    {"spm_mni", Q_spmMni2otherMni}, {"fsl_mni", Q_fslMni2otherMni}, {"other_mni", none},
    {"spm_tal", spm_tal},           {"spm_brett", spm_brett},        {"fsl_tal", fsl_tal},
    {"other_tal", Q_otherTal2otherMni}, {"fsl_brett", fsl_brett},    {"other_brett", Q_brett2mni},
};
const int N_SPACES = sizeof SPACES / sizeof SPACES[0];
const char SEPARATORS[] = {'\t', ' ', ','};

const char* const AUTHORS[] = {
    "adler", "bauer", "costa", "dalton", "evans", "fischer", "garcia", "hansen", "ito",
    "jensen", "kumar", "lindqvist", "moreau", "novak", "okafor", "petrov", "quinn", "rossi",
    "sato", "tanaka", "ueda", "varga", "weber", "xu", "young",
};
const int N_STUDIES = PEAK_STUDIES + IMAGE_STUDIES;
static_assert(sizeof AUTHORS / sizeof AUTHORS[0] == N_STUDIES, "one author per study");

// Uniform and normal draws from the standard 32-bit Mersenne Twister, computed
// here so that the folder is the same with every standard library.
struct Rng {
    std::mt19937 engine;
    explicit Rng(unsigned seed) : engine(seed) {}
    double uniform() { return (engine() + 0.5) / 4294967296.0; }
    double normal()
    {
        const double u1 = uniform(), u2 = uniform();
        return sqrt(-2.0 * log(u1)) * cos(2.0 * M_PI * u2);
    }
    int integer(int lo, int hi) { return lo + (int)(uniform() * (hi - lo + 1)); }
};

struct Grid {
    nifti_1_header hdr;
    int nx, ny, nz;
    size_t n;
    float mm(int axis, int i) const
    {
        const float* row = axis == 0 ? hdr.srow_x : axis == 1 ? hdr.srow_y : hdr.srow_z;
        return row[axis] * (float)i + row[3];
    }
    size_t index(int i, int j, int k) const { return (size_t)i + (size_t)nx * ((size_t)j + (size_t)ny * k); }
};

struct Study {
    std::string name;
    bool image;
    int n1, n2;      // n2 = 0: one-sample
    float t_thr;     // NaN: "NA" in the table
    float age;
    int space;       // peak studies: index into SPACES
    char separator;  // peak studies: field separator of the peak file
    float deviation[N_REGIONS];
};

std::vector<float> load_map(Grid* grid, const char* share, const char* file)
{
    nifti_1_header hdr;
    int length = 0;
    float* data = nullptr;
    Q_load_nifti_one_or_die(&hdr, &length, &data, "%s/%s", share, file);
    if (grid->n == 0) {
        grid->hdr = hdr;
        grid->nx = hdr.dim[1];
        grid->ny = hdr.dim[2];
        grid->nz = hdr.dim[3];
        grid->n = (size_t)length;
    } else if ((size_t)length != grid->n || hdr.dim[1] != grid->nx || hdr.dim[2] != grid->ny) {
        Q_error("File '%s/%s' is not on the grid of the grey-matter mask", share, file);
    }
    std::vector<float> map(data, data + length);
    free(data);
    return map;
}

// The profile exp(-d^2 / 2 sigma^2) of one region at every voxel.
std::vector<float> region_profile(const Grid& grid, const Region& r)
{
    std::vector<float> p(grid.n);
    const float s2 = 2.0f * r.sigma * r.sigma;
    for (int k = 0; k < grid.nz; k++)
        for (int j = 0; j < grid.ny; j++)
            for (int i = 0; i < grid.nx; i++) {
                const float dx = grid.mm(0, i) - r.x, dy = grid.mm(1, j) - r.y, dz = grid.mm(2, k) - r.z;
                p[grid.index(i, j, k)] = expf(-(dx * dx + dy * dy + dz * dz) / s2);
            }
    return p;
}

// Convolves every line of the volume along one axis with the kernel w (zero
// outside the grid).
void smooth_axis(std::vector<float>& v, const Grid& grid, int axis, const std::vector<float>& w)
{
    const int len[3] = {grid.nx, grid.ny, grid.nz};
    const size_t stride[3] = {1, (size_t)grid.nx, (size_t)grid.nx * grid.ny};
    const int r = (int)w.size() / 2, n = len[axis];
    std::vector<float> line(n);
    for (size_t base = 0; base < grid.n; base++) {
        if ((base / stride[axis]) % n != 0) continue;
        for (int q = 0; q < n; q++) line[q] = v[base + q * stride[axis]];
        for (int q = 0; q < n; q++) {
            float sum = 0;
            for (int t = std::max(-r, -q); t <= r && q + t < n; t++) sum += w[t + r] * line[q + t];
            v[base + q * stride[axis]] = sum;
        }
    }
}

// A Gaussian random field of unit variance (away from the grid's faces).
std::vector<float> noise_field(const Grid& grid, Rng& rng)
{
    std::vector<float> v(grid.n);
    for (float& x : v) x = (float)rng.normal();
    const int r = (int)ceilf(3.0f * NOISE_SIGMA_VOXELS);
    std::vector<float> w(2 * r + 1);
    double sum2 = 0;
    for (int t = -r; t <= r; t++) {
        w[t + r] = expf(-(float)(t * t) / (2.0f * NOISE_SIGMA_VOXELS * NOISE_SIGMA_VOXELS));
        sum2 += (double)w[t + r] * w[t + r];
    }
    for (int axis = 0; axis < 3; axis++) smooth_axis(v, grid, axis, w);
    const float scale = (float)(1.0 / pow(sum2, 1.5));
    for (float& x : v) x *= scale;
    return v;
}

float standard_error(const Study& s)
{
    return s.n2 ? sqrtf(1.0f / s.n1 + 1.0f / s.n2) : sqrtf(1.0f / s.n1);
}

// The study's t map inside the brain (0 outside): its effect over the standard
// error of g, plus its sampling noise.
std::vector<float> study_t_map(const Grid& grid, const Study& s, const std::vector<float>& brain,
                               const std::vector<std::vector<float>>& profiles, Rng& rng)
{
    std::vector<float> t = noise_field(grid, rng);
    const float se = standard_error(s);
    for (size_t v = 0; v < grid.n; v++) {
        if (brain[v] <= 0) {
            t[v] = 0;
            continue;
        }
        float g = 0;
        for (int r = 0; r < N_REGIONS; r++) g += (REGIONS[r].g + s.deviation[r]) * profiles[r][v];
        t[v] += g / se;
    }
    return t;
}

struct Peak {
    int i, j, k;
    float t;
};

// The size of the cluster (6-connected voxels beyond the threshold, same
// sign) of every such voxel; 0 elsewhere.
std::vector<int> cluster_sizes(const Grid& grid, const std::vector<float>& t, float thr)
{
    std::vector<int> size(grid.n, 0), label(grid.n, -1), members;
    std::vector<size_t> stack;
    const long step[3] = {1, grid.nx, (long)grid.nx * grid.ny};
    for (size_t seed = 0; seed < grid.n; seed++) {
        const float sign = t[seed] > thr ? 1.0f : t[seed] < -thr ? -1.0f : 0.0f;
        if (sign == 0 || label[seed] >= 0) continue;
        std::vector<size_t> cluster;
        stack.assign(1, seed);
        label[seed] = (int)seed;
        while (!stack.empty()) {
            const size_t v = stack.back();
            stack.pop_back();
            cluster.push_back(v);
            const int c[3] = {(int)(v % grid.nx), (int)(v / grid.nx % grid.ny), (int)(v / step[2])};
            const int len[3] = {grid.nx, grid.ny, grid.nz};
            for (int axis = 0; axis < 3; axis++)
                for (int d = -1; d <= 1; d += 2) {
                    if (c[axis] + d < 0 || c[axis] + d >= len[axis]) continue;
                    const size_t w = v + d * step[axis];
                    if (label[w] < 0 && sign * t[w] > thr) {
                        label[w] = (int)seed;
                        stack.push_back(w);
                    }
                }
        }
        for (size_t v : cluster) size[v] = (int)cluster.size();
    }
    return size;
}

// Local maxima of t above thr and local minima below -thr (26 neighbours) in
// clusters of at least MIN_CLUSTER_VOXELS, the strongest first, keeping at
// most MAX_PEAKS that lie 8 mm or more apart.
std::vector<Peak> find_peaks(const Grid& grid, const std::vector<float>& t, float thr)
{
    const std::vector<int> size = cluster_sizes(grid, t, thr);
    std::vector<Peak> all;
    for (int k = 1; k < grid.nz - 1; k++)
        for (int j = 1; j < grid.ny - 1; j++)
            for (int i = 1; i < grid.nx - 1; i++) {
                const float c = t[grid.index(i, j, k)];
                const float sign = c > thr ? 1.0f : c < -thr ? -1.0f : 0.0f;
                if (sign == 0 || size[grid.index(i, j, k)] < MIN_CLUSTER_VOXELS) continue;
                bool extreme = true;
                for (int d = 0; d < 27 && extreme; d++) {
                    if (d == 13) continue;
                    const float nb = t[grid.index(i + d % 3 - 1, j + d / 3 % 3 - 1, k + d / 9 - 1)];
                    extreme = sign * nb <= sign * c;
                }
                if (extreme) all.push_back({i, j, k, c});
            }
    std::stable_sort(all.begin(), all.end(),
                     [](const Peak& a, const Peak& b) { return fabsf(a.t) > fabsf(b.t); });
    std::vector<Peak> kept;
    for (const Peak& p : all) {
        bool far = true;
        for (const Peak& q : kept) {
            const float dx = grid.mm(0, p.i) - grid.mm(0, q.i), dy = grid.mm(1, p.j) - grid.mm(1, q.j),
                        dz = grid.mm(2, p.k) - grid.mm(2, q.k);
            far = far && dx * dx + dy * dy + dz * dz >= PEAK_MIN_DISTANCE_MM * PEAK_MIN_DISTANCE_MM;
        }
        if (far) kept.push_back(p);
        if ((int)kept.size() == MAX_PEAKS) break;
    }
    return kept;
}

// The coordinate that a peak file of this space must hold so that
// preprocessing's conversion brings it to the MNI point m (within rounding).
voxel from_mni(voxel m, const Space& space)
{
    voxel c = m, best = m;
    int best_error = INT_MAX;
    for (int iteration = 0; iteration < 10; iteration++) {
        voxel f = c;
        space.to_mni(&f);
        const int ex = m.x - f.x, ey = m.y - f.y, ez = m.z - f.z;
        const int error = abs(ex) + abs(ey) + abs(ez);
        if (error < best_error) {
            best = c;
            best_error = error;
        }
        if (error == 0) break;
        c.x = (short)(c.x + ex);
        c.y = (short)(c.y + ey);
        c.z = (short)(c.z + ez);
    }
    return best;
}

void close_or_die(FILE* f, const std::string& path)
{
    const bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed) Q_error("File '%s' not writable", path.c_str());
}

// Writes the peak file (or, without peaks, the empty no-peaks file); returns
// the number of peaks written.
int write_peaks(const char* folder, const Grid& grid, const Study& s, const std::vector<Peak>& peaks)
{
    const Space& space = SPACES[s.space];
    const std::string path = peaks.empty()
                                 ? std::string(folder) + "/" + s.name + ".no_peaks.txt"
                                 : std::string(folder) + "/" + s.name + "." + space.word + ".txt";
    FILE* f = Q_openw_or_die("%s", path.c_str());
    for (const Peak& p : peaks) {
        voxel m;
        m.x = (short)lroundf(grid.mm(0, p.i));
        m.y = (short)lroundf(grid.mm(1, p.j));
        m.z = (short)lroundf(grid.mm(2, p.k));
        const voxel c = from_mni(m, space);
        fprintf(f, "%d%c%d%c%d%c%.2f\n", c.x, s.separator, c.y, s.separator, c.z, s.separator, p.t);
    }
    close_or_die(f, path);
    return (int)peaks.size();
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
    close_or_die(f, path);
}

void write_truth(const char* folder, const Grid& grid, const std::vector<float>& mask,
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
    close_or_die(f, path);
}

// Study descriptions, drawn in table order. Image studies sit at every fifth
// position; the fifth peak study is one-sample with a "NA" t threshold.
std::vector<Study> draw_studies(Rng& rng)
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
        s.space = peak_study % N_SPACES;
        s.separator = SEPARATORS[peak_study % 3];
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

    Grid grid = {};
    const std::vector<float> mask = load_map(&grid, share, "mask_gray_matter_2mm.nii.gz");
    const std::vector<float> brain = load_map(&grid, share, "kzm_template.nii.gz");
    std::vector<std::vector<float>> profiles;
    for (const Region& r : REGIONS) profiles.push_back(region_profile(grid, r));

    Rng rng(SEED);
    const std::vector<Study> studies = draw_studies(rng);
    int peaks = 0, no_peaks = 0;
    for (const Study& s : studies) {
        const std::vector<float> t = study_t_map(grid, s, brain, profiles, rng);
        if (s.image) {
            const float df = (float)(s.n2 ? s.n1 + s.n2 - 2 : s.n1 - 1);
            float* volumes[1] = {const_cast<float*>(t.data())};
            Q_save_nifti(grid.hdr, Q_INTENT_TTEST, df, 1, (int)grid.n, volumes, "%s/%s.nii.gz", folder,
                         s.name.c_str());
            continue;
        }
        // A "NA" threshold stands for p < 0.001 uncorrected, as preprocessing reads it.
        const float thr = std::isnan(s.t_thr) ? (float)fabs(Q_qt(0.001, s.n1 - 1)) : s.t_thr;
        const int count = write_peaks(folder, grid, s, find_peaks(grid, t, thr));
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
