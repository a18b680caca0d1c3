// The draw of a peak study's imputed values at a voxel: kernel choice,
// mixing weight, smoothing of uniform fields, and the fields themselves.
#include "libkzm1_mi_draw.h"

#include "Q_nifti.h"
#include "Q_stats.h"
#include "Q_threads.h"
#include "libkzm1_aux.h"
#include "libkzm1_grf.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

// The minimal standard generator (multiplier 16807, modulus 2^31 - 1), as
// std::minstd_rand0, with a jump ahead over any number of outputs.
const uint64_t MODULUS = 2147483647u;
const uint64_t MULTIPLIER = 16807u;

// a * b mod 2^31 - 1 for a, b below the modulus, without a division: 2^31 is
// 1 modulo the modulus, so the high bits fold onto the low ones.
uint64_t mulmod(uint64_t a, uint64_t b)
{
    // Both factors are below the modulus, so the product fits in 62 bits; since 2^31 is 1 modulo
    // 2^31 - 1, adding the high part to the low 31 bits keeps the residue. The sum stays below
    // twice the modulus, so one subtraction finishes it. Example: 2^31 folds to 0 + 1 = 1.
    uint64_t p = a * b;
    p = (p & MODULUS) + (p >> 31);
    return p >= MODULUS ? p - MODULUS : p;
}

// The modulus is prime, so a nonzero state stays nonzero and every output lies in 1 .. 2^31 - 2.
uint32_t next(uint32_t* state)
{
    *state = (uint32_t)mulmod(*state, MULTIPLIER);
    return *state;
}

// Multiplier that advances the generator by n outputs.
uint64_t jump(uint64_t n)
{
    // Square and multiply: this gives 16807^n mod 2^31 - 1, and one multiplication by it equals n
    // calls of next. Example: n = 5 (binary 101) gives result = base^1 * base^4.
    uint64_t result = 1, base = MULTIPLIER;
    for (; n; n >>= 1) {
        if (n & 1) result = mulmod(result, base);
        base = mulmod(base, base);
    }
    return result;
}

// One uniform draw: std::generate_canonical<double, 53> of two outputs
// (which may round to 1.0), stored as float.
float uniform(uint32_t* state)
{
    // Each output minus 1 is a digit in 0 .. range - 1, and two digits make a fraction in [0, 1).
    // Each draw consumes two outputs, which is why a voxel advances the generator by 2m.
    const double range = 2147483646.0;
    double sum = (double)(next(state) - 1);
    sum += (double)(next(state) - 1) * range;
    return (float)(sum / (range * range));
}

}  // namespace

kzm1_mi_grid kzm1_mi_grid_of(const nifti_1_header* hdr)
{
    kzm1_mi_grid g;
    // The voxel sizes come from the diagonal of the sform rows and the origin from their last
    // column; off-diagonal terms are not read.
    for (int a = 0; a < 3; a++) g.dim[a] = hdr->dim[a + 1];
    g.size[0] = hdr->srow_x[0];
    g.size[1] = hdr->srow_y[1];
    g.size[2] = hdr->srow_z[2];
    g.origin[0] = hdr->srow_x[3];
    g.origin[1] = hdr->srow_y[3];
    g.origin[2] = hdr->srow_z[3];
    return g;
}

int kzm1_mi_cached_kernel(kzm1_mi_kernels* cache, int v, int k, const short* dim)
{
    const unsigned char* e = kzm1_grf_grfs[k] + (size_t)v * 6;
    // The kernel number sits in bits 48 and up, and the six extent bytes in bits 0-47. Voxels with
    // the same kernel number and extents therefore share one cached entry with its taps, centre
    // and sum of squares.
    uint64_t key = (uint64_t)k << 48;
    for (int a = 0; a < 6; a++) key |= (uint64_t)e[a] << (8 * a);
    const auto found = cache->byKey.find(key);
    if (found != cache->byKey.end()) return found->second;
    kzm1_mi_kernel kernel;
    float* w = kzm1_grf_getKernel(v, k, kernel.extents);
    const int nx = e[0] + e[1] + 1, ny = e[2] + e[3] + 1, nz = e[4] + e[5] + 1;
    const size_t n = (size_t)nx * ny * nz;
    // The centre weight is at offset (e[0], e[2], e[4]) of the x-fastest box. Example: all extents
    // 2 give a 5x5x5 box and index (2*5+2)*5+2 = 62, the middle of 125.
    kernel.centre = w[((size_t)e[4] * ny + e[2]) * nx + e[0]];
    kernel.squares = 0;
    for (size_t b = 0; b < n; b++) kernel.squares += w[b] * w[b];
    kzm1_grf_kernelTaps(w, kernel.extents, dim, &kernel.taps);
    free(w);
    cache->list.push_back(std::move(kernel));
    const int index = (int)cache->list.size() - 1;
    cache->byKey.emplace(key, index);
    return index;
}

float kzm1_mi_fitted_mean(const gsl_matrix* X, int p, float* const* coef, int v)
{
    float mu = 0;
    // Row p of X is dotted with the coefficient maps at v, so coef needs at least X->size2 maps.
    for (int c = 0; c < (int)X->size2; c++) mu += (float)gsl_matrix_get(X, p, c) * coef[c][v];
    return mu;
}

int kzm1_mi_choose_kernel(int v, float L, float U, float mu, float tau2, float k1, float k2,
                          float* P, float* r, float* kernelWeight)
{
    *kernelWeight = 0;
    if ((double)(U - L) < KZM1_MI_MIDPOINT_GAP) return KZM1_MI_NO_DRAW;
    // This is the study's variance k1 + k2 mu^2 with the between-study tau2 added to k1.
    const float var = (k1 + tau2) + mu * mu * k2;
    float out[2] = {0, 0};
    Q_truncnorm2pseudobinom(out, mu, std::sqrt(var), L, U);
    // A first output of -1 means the truncated normal gave no usable fraction; the voxel then gets
    // no kernel.
    if (out[0] == -1) return KZM1_MI_NO_DRAW;
    *P = out[0];
    *r = out[1];
    return kzm1_grf_selectKernelByWeights(v, *r, *kernelWeight, 0);
}

int kzm1_mi_smoothing(const kzm1_mi_kernel* kernel, bool border, float r, float* mix,
                      int* diagnostic)
{
    *diagnostic = KZM1_GRF_MIX_OK;
    // The order matters: no kernel and a NaN mixing weight both mean midpoint, and a border voxel
    // never gets a mixing weight.
    if (kernel == nullptr) return KZM1_MI_MIDPOINT;
    if (border) return KZM1_MI_BORDER;
    *mix = kzm1_grf_mixingWeightQuiet(kernel->centre, kernel->squares, r, diagnostic);
    return std::isnan(*mix) ? KZM1_MI_MIDPOINT : KZM1_MI_SMOOTH;
}

void kzm1_mi_values(int mode, float L, float U, float k1, float k2, const float* a, int m,
                    float* effect, float* variance, size_t stride)
{
    for (int i = 0; i < m; i++) {
        float G;
        if (mode == KZM1_MI_MIDPOINT)
            G = (U + L) * 0.5f;
        else if (mode == KZM1_MI_BORDER)
            G = L + (U - L) * 0.0f;  // the smoothed value is 0 in the grid's outer layers
        else
            G = L + (U - L) * a[i];
        effect[(size_t)i * stride] = G;
        // Example: L = 0.2, U = 0.6 and a[i] = 0.5 give G = 0.4 and variance 0.16 k2 + k1.
        variance[(size_t)i * stride] = G * G * k2 + k1;
    }
}

uint32_t kzm1_mi_fields_state(int before, int m, int length)
{
    // This is the state after `before` studies, each of which drew 2m outputs for every grid
    // voxel, starting from state 1.
    return (uint32_t)mulmod(1, jump(2 * (uint64_t)m * (uint64_t)length * (uint64_t)before));
}

uint32_t kzm1_mi_draw_fields(uint32_t first, int length, const int* slot, int m, int threads,
                             float* fields)
{
    const int stride = kzm1_grf_fieldStride(m);
    const uint64_t perVoxel = 2 * (uint64_t)m;
    const uint64_t skip = jump(perVoxel);
    const std::vector<kzm1_range> ranges = kzm1_thread_ranges(length, threads);
    Q_threads workers;
    Q_threads_start(&workers, (int)ranges.size(), [&](int t) {
        const kzm1_range range = ranges[(size_t)t];
        // A thread starts at the state that a single sequential pass would reach at voxel
        // range.begin, so the fields do not depend on the thread count.
        uint32_t state = (uint32_t)mulmod(first, jump(perVoxel * (uint64_t)range.begin));
        for (int v = range.begin; v < range.end; v++) {
            const int s = slot[v];
            if (s < 0) {
                state = (uint32_t)mulmod(state, skip);
                continue;
            }
            float* f = &fields[(size_t)s * stride];
            for (int i = 0; i < m; i++) f[i] = uniform(&state);
            for (int i = m; i < stride; i++) f[i] = 0;
        }
    });
    Q_threads_join(&workers);
    // The returned state is the one after all `length` voxels, whether they were drawn or skipped.
    return (uint32_t)mulmod(first, jump(perVoxel * (uint64_t)length));
}

int kzm1_mi_field_slots(const short dim[3], int count, const int* voxels,
                        const unsigned char* extents, int* slot)
{
    // Rows of the grid are marked by a difference array over x.
    const int nx = dim[0], ny = dim[1], nz = dim[2];
    // Each row has nx + 1 entries, so the -1 for a box ending at x = nx - 1 still has a place.
    std::vector<int> rowMarks((size_t)ny * nz * (nx + 1), 0);
    for (int t = 0; t < count; t++) {
        const int v = voxels[t];
        const unsigned char* e = &extents[(size_t)6 * t];
        const int i0 = v % nx, j0 = (v / nx) % ny, k0 = v / nx / ny;
        const int xa = std::max(0, i0 - e[0]), xb = std::min(nx - 1, i0 + e[1]);
        for (int z = std::max(0, k0 - e[4]); z <= std::min(nz - 1, k0 + e[5]); z++)
            for (int y = std::max(0, j0 - e[2]); y <= std::min(ny - 1, j0 + e[3]); y++) {
                int* row = &rowMarks[((size_t)z * ny + y) * (nx + 1)];
                row[xa]++;
                row[xb + 1]--;
            }
    }
    int slots = 0;
    for (size_t row = 0; row < (size_t)ny * nz; row++) {
        int depth = 0;
        for (int x = 0; x < nx; x++) {
            depth += rowMarks[row * (nx + 1) + x];
            // Covered voxels get consecutive slots in ascending voxel order. Example: with nx = 5
            // and a box over x 1..2, the marks 0,1,0,-1,0 give the slots -1,0,1,-1,-1.
            slot[row * nx + x] = depth > 0 ? slots++ : -1;
        }
    }
    return slots;
}
