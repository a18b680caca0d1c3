// Simulated study data shared by the data generators (see simdata.h).
#include "simdata.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "Q_outputs.h"
#include "Q_status.h"

namespace {

// The conversion for a space whose coordinates are taken as they stand.
void none(voxel*) {}
// Each of these applies its two conversions in the order written, the first one's result feeding
// the second.
void spm_brett(voxel* v) { Q_brett2mni(v); Q_spmMni2otherMni(v); }
void fsl_brett(voxel* v) { Q_brett2mni(v); Q_fslMni2otherMni(v); }
void spm_tal(voxel* v) { Q_otherTal2otherMni(v); Q_spmMni2otherMni(v); }
void fsl_tal(voxel* v) { Q_otherTal2otherMni(v); Q_fslMni2otherMni(v); }

// Dimensions of a box of voxels, x fastest.
struct Box {
    int len[3];
    size_t n() const { return (size_t)len[0] * len[1] * len[2]; }
};

// Convolves every line of the box along one axis with the kernel w (zero
// outside the box).
void smooth_axis(std::vector<float>& v, const Box& box, int axis, const std::vector<float>& w)
{
    // Strides of x, y and z in the flat array. A line along the axis starts at each base whose
    // coordinate on that axis is 0, which the test below picks out.
    const size_t stride[3] = {1, (size_t)box.len[0], (size_t)box.len[0] * box.len[1]};
    const int r = (int)w.size() / 2, n = box.len[axis];
    std::vector<float> line(n);
    for (size_t base = 0; base < box.n(); base++) {
        if ((base / stride[axis]) % n != 0) continue;
        // The line is copied first because the writes go back into v, and each output must read
        // the unsmoothed neighbours.
        for (int q = 0; q < n; q++) line[q] = v[base + q * stride[axis]];
        for (int q = 0; q < n; q++) {
            float sum = 0;
            // t is clipped so that q + t stays in [0, n); samples beyond the box count as zero,
            // which lowers sums near the faces. The kernel length must be odd, with r on each side
            // of the centre.
            for (int t = std::max(-r, -q); t <= r && q + t < n; t++) sum += w[t + r] * line[q + t];
            v[base + q * stride[axis]] = sum;
        }
    }
}

// The size of the cluster (6-connected voxels beyond the threshold, same
// sign) of every such voxel; 0 elsewhere.
std::vector<int> cluster_sizes(const sim_grid& grid, const std::vector<float>& t, float thr)
{
    // Flood fill with an explicit stack, labelling each voxel with its seed's index. The sign is
    // fixed by the seed, so positive and negative clusters never merge. Exactly ±thr counts as
    // outside.
    std::vector<int> size(grid.n, 0), label(grid.n, -1);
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
                    // The bounds test per axis keeps a step in x from wrapping into the next row.
                    if (c[axis] + d < 0 || c[axis] + d >= len[axis]) continue;
                    const size_t w = v + d * step[axis];
                    // A voxel is labelled when pushed, not when popped, so each is pushed at most
                    // once.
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

// The coordinate that a peak file of this space must hold so that
// preprocessing's conversion brings it to the MNI point m (within rounding).
voxel from_mni(voxel m, const sim_space& space)
{
    // Fixed-point search: the residual m - to_mni(c) is added to c, up to 10 times. For a pure
    // shift of +2 mm in x, m.x = 10 gives f.x = 12, then c.x = 8 and error 0. If the error never
    // reaches 0, the c with the smallest L1 error is kept.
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

}  // namespace

// Indexed by the space argument of sim_write_peaks; word becomes part of the peak file name.
const sim_space SIM_SPACES[] = {
    {"spm_mni", Q_spmMni2otherMni}, {"fsl_mni", Q_fslMni2otherMni}, {"other_mni", none},
    {"spm_tal", spm_tal},           {"spm_brett", spm_brett},        {"fsl_tal", fsl_tal},
    {"other_tal", Q_otherTal2otherMni}, {"fsl_brett", fsl_brett},    {"other_brett", Q_brett2mni},
};
const int SIM_N_SPACES = sizeof SIM_SPACES / sizeof SIM_SPACES[0];
const char SIM_SEPARATORS[3] = {'\t', ' ', ','};

// Box-Muller, cosine branch: one standard normal per two uniforms, with the sine partner unused.
// log needs u1 > 0.
double sim_rng::normal()
{
    const double u1 = uniform(), u2 = uniform();
    return sqrt(-2.0 * log(u1)) * cos(2.0 * M_PI * u2);
}

// The first call, on a grid with n == 0, adopts the file's header and sizes as the grid. Later
// calls must match its length, nx and ny, or the program ends. The loaded buffer is copied into
// the vector and freed.
std::vector<float> sim_load_map(sim_grid* grid, const char* share, const char* file)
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

// Unnormalised Gaussian with peak 1 at (x, y, z) mm and sigma in mm. At distance sigma it is
// exp(-0.5), about 0.61.
std::vector<float> sim_blob(const sim_grid& grid, float x, float y, float z, float sigma)
{
    std::vector<float> p(grid.n);
    const float s2 = 2.0f * sigma * sigma;
    for (int k = 0; k < grid.nz; k++)
        for (int j = 0; j < grid.ny; j++)
            for (int i = 0; i < grid.nx; i++) {
                const float dx = grid.mm(0, i) - x, dy = grid.mm(1, j) - y, dz = grid.mm(2, k) - z;
                p[grid.index(i, j, k)] = expf(-(dx * dx + dy * dy + dz * dz) / s2);
            }
    return p;
}

// FWHM = 2 sqrt(2 ln 2) sigma, about 2.355 sigma, with the voxel size taken from |srow_y[1]|. For
// example, 8 mm at 2 mm voxels gives about 1.70 voxels.
float sim_sigma_voxels(const sim_grid& grid, float fwhm_mm)
{
    return fwhm_mm / (2.0f * sqrtf(2.0f * logf(2.0f)) * fabsf(grid.hdr.srow_y[1]));
}

// Three sigma rounded up: 1.70 voxels gives ceil(5.1) = 6.
int sim_kernel_reach(float sigma_voxels) { return (int)ceilf(3.0f * sigma_voxels); }

// Normal white noise on the grid padded by margin voxels on each side, smoothed separably along x,
// y and z. The truncated kernel lowers the variance near the box faces; a margin of at least the
// reach keeps every grid voxel clear of that.
std::vector<float> sim_noise_field(const sim_grid& grid, sim_rng& rng, float sigma_voxels, int margin)
{
    const Box box = {{grid.nx + 2 * margin, grid.ny + 2 * margin, grid.nz + 2 * margin}};
    std::vector<float> v(box.n());
    for (float& x : v) x = (float)rng.normal();
    const int r = sim_kernel_reach(sigma_voxels);
    std::vector<float> w(2 * r + 1);
    double sum2 = 0;
    for (int t = -r; t <= r; t++) {
        w[t + r] = expf(-(float)(t * t) / (2.0f * sigma_voxels * sigma_voxels));
        sum2 += (double)w[t + r] * w[t + r];
    }
    for (int axis = 0; axis < 3; axis++) smooth_axis(v, box, axis, w);
    // Each axis multiplies the variance of white noise by the sum of the
    // squared weights.
    const float scale = (float)(1.0 / pow(sum2, 1.5));
    // With no margin the box is the grid itself and is returned whole, edges included.
    if (margin == 0) {
        for (float& x : v) x *= scale;
        return v;
    }
    std::vector<float> field(grid.n);
    for (int k = 0; k < grid.nz; k++)
        for (int j = 0; j < grid.ny; j++)
            for (int i = 0; i < grid.nx; i++) {
                const size_t from = (size_t)(i + margin) +
                                    (size_t)box.len[0] * ((size_t)(j + margin) + (size_t)box.len[1] * (k + margin));
                field[grid.index(i, j, k)] = v[from] * scale;
            }
    return field;
}

// With n2 = 0 this is the one-group factor. For n1 = n2 = 10 it is sqrt(0.2), about 0.447.
float sim_standard_error(int n1, int n2)
{
    return n2 ? sqrtf(1.0f / n1 + 1.0f / n2) : sqrtf(1.0f / n1);
}

// In place: voxels with brain <= 0 become 0. With g empty the map stays pure noise; otherwise the
// signal g / se is added, so g = 1 with se = 0.447 adds about 2.24.
void sim_study_t_map(std::vector<float>& noise, const std::vector<float>& brain, const std::vector<float>& g,
                     float se)
{
    for (size_t v = 0; v < noise.size(); v++) {
        if (brain[v] <= 0) noise[v] = 0;
        else if (!g.empty()) noise[v] += g[v] / se;
    }
}

std::vector<sim_peak> sim_find_peaks(const sim_grid& grid, const std::vector<float>& t, float thr,
                                     int min_cluster, int max_peaks, float min_distance, bool each_sign)
{
    const std::vector<int> size = cluster_sizes(grid, t, thr);
    std::vector<sim_peak> all;
    // Border voxels are skipped so that all 26 neighbours below lie inside the grid.
    for (int k = 1; k < grid.nz - 1; k++)
        for (int j = 1; j < grid.ny - 1; j++)
            for (int i = 1; i < grid.nx - 1; i++) {
                const float c = t[grid.index(i, j, k)];
                const float sign = c > thr ? 1.0f : c < -thr ? -1.0f : 0.0f;
                if (sign == 0 || size[grid.index(i, j, k)] < min_cluster) continue;
                bool extreme = true;
                // d walks the 3 x 3 x 3 block; d = 13 is the centre. Ties pass (<=), so a plateau
                // can yield several peaks.
                for (int d = 0; d < 27 && extreme; d++) {
                    if (d == 13) continue;
                    const float nb = t[grid.index(i + d % 3 - 1, j + d / 3 % 3 - 1, k + d / 9 - 1)];
                    extreme = sign * nb <= sign * c;
                }
                if (extreme) all.push_back({i, j, k, c});
            }
    // Stable, so peaks of equal |t| keep their scan order.
    std::stable_sort(all.begin(), all.end(),
                     [](const sim_peak& a, const sim_peak& b) { return fabsf(a.t) > fabsf(b.t); });
    // With each_sign the positive and the negative peaks are two lists (as
    // two contrasts): the limit and the distance hold within each.
    const auto side = [each_sign](const sim_peak& p) { return each_sign && p.t < 0 ? 1 : 0; };
    std::vector<sim_peak> kept;
    int count[2] = {0, 0};
    for (const sim_peak& p : all) {
        // Greedy by decreasing |t|: a peak is kept only while its side has fewer than max_peaks.
        // It must also lie at least min_distance mm from every kept peak of its side. Without
        // each_sign every peak is on side 0.
        if (count[side(p)] == max_peaks) continue;
        bool far = true;
        for (const sim_peak& q : kept) {
            if (side(q) != side(p)) continue;
            const float dx = grid.mm(0, p.i) - grid.mm(0, q.i), dy = grid.mm(1, p.j) - grid.mm(1, q.j),
                        dz = grid.mm(2, p.k) - grid.mm(2, q.k);
            far = far && dx * dx + dy * dy + dz * dz >= min_distance * min_distance;
        }
        if (!far) continue;
        kept.push_back(p);
        count[side(p)]++;
    }
    return kept;
}

// The stream's error flag is read before fclose, which ends any use of f. Either failure ends the
// program.
void sim_close_or_die(FILE* f, const std::string& path)
{
    const bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed) Q_error("File '%s' not writable", path.c_str());
}

void sim_write_peaks(const char* folder, const sim_grid& grid, const std::string& name, int space,
                     char separator, const std::vector<sim_peak>& peaks)
{
    const sim_space& convention = SIM_SPACES[space];
    // With no peaks the file is still created, empty, under the no_peaks name.
    const std::string path = peaks.empty()
                                 ? std::string(folder) + "/" + name + ".no_peaks.txt"
                                 : std::string(folder) + "/" + name + "." + convention.word + ".txt";
    FILE* f = Q_openw_or_die("%s", path.c_str());
    for (const sim_peak& p : peaks) {
        voxel m;
        // Peaks are written as whole MNI millimetres, then mapped back to the space's own
        // coordinates so that its conversion returns them.
        m.x = (short)lroundf(grid.mm(0, p.i));
        m.y = (short)lroundf(grid.mm(1, p.j));
        m.z = (short)lroundf(grid.mm(2, p.k));
        const voxel c = from_mni(m, convention);
        fprintf(f, "%d%c%d%c%d%c%.2f\n", c.x, separator, c.y, separator, c.z, separator, p.t);
    }
    sim_close_or_die(f, path);
}

void sim_save_t_map(const char* folder, const sim_grid& grid, const std::string& name, float df,
                    const std::vector<float>& t)
{
    // Q_save_nifti takes an array of float pointers, so the map's data goes in through const_cast
    // as the single volume.
    float* volumes[1] = {const_cast<float*>(t.data())};
    Q_save_nifti(grid.hdr, Q_INTENT_TTEST, df, 1, (int)grid.n, volumes, "%s/%s.nii.gz", folder, name.c_str());
}
