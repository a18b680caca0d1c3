// Imputation kernels: loading of the kernel files, synthetic Gaussian kernels
// over a voxel's box, the kernel choice and the smoothed Bernoulli value.
#include "libkzm1_grf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Q_distributions.h"
#include "Q_files.h"
#include "Q_grid.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "libkzm.h"

// Number of kernels that loaded. The three arrays below are filled in step by
// kzm1_grf_loadAvailableGrfs and indexed 0 .. kzm1_grf_nGrfs - 1. They are sized for every listed
// file, so slots past this count stay unused; kzm1_grf_unload frees them.
int kzm1_grf_nGrfs = 0;
float* kzm1_grf_fwhms = nullptr;
// For each kernel, one record of six extent bytes per voxel of the grid, in the order passed to
// kzm1_grf_genSynthKernel (xm, xp, ym, yp, zm, zp).
unsigned char** kzm1_grf_grfs = nullptr;
// For each kernel, one weight per voxel. kzm1_grf_selectKernelByWeights compares these weights
// with the wanted value.
float** kzm1_grf_weights = nullptr;

// Voxels per loaded kernel (the grid the kernels were loaded for).
static int grf_nvoxels = 0;
// Makes loading happen once. Later calls return the count without reading files, and ignore their
// nvoxels, until kzm1_grf_unload clears this flag.
static bool grf_loaded = false;

// On disk a kernel file is a four-byte FWHM followed by one record per voxel: six extent bytes,
// then a four-byte weight.
enum { EXTENT_BYTES = 6, RECORD_BYTES = 10 };

// The correlation template is appended to this prefix. Every file in share/kernels/ whose name
// starts with the result counts as a kernel file.
static const char* const KERNEL_PREFIX = "KernelDimensionsAndWeights_cor_";

// ---------------------------------------------------------------- loading

// Reads a whole file into bytes; false when it cannot be opened or read.
static bool read_whole_file(const char* path, std::vector<unsigned char>* bytes)
{
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    bytes->clear();
    unsigned char block[1 << 16];
    size_t got;
    while ((got = fread(block, 1, sizeof block, f)) > 0) bytes->insert(bytes->end(), block, block + got);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

static float le_float(const unsigned char* p)
{
    // Builds the 32-bit pattern in little-endian order and copies it into a float, so the result
    // is the same on any host byte order.
    uint32_t u = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    float value;
    memcpy(&value, &u, sizeof value);
    return value;
}

// Parses one kernel file as a sequential reader would: the FWHM, then records
// until nvoxels are read or the file ends. The kernel counts as loaded when
// every record was reached and the last one had its six extent bytes (its
// weight may be missing, which only warns and leaves it 0).
static bool parse_kernel(const std::vector<unsigned char>& bytes, int nvoxels, float* fwhm,
                         unsigned char* extents, float* weights)
{
    size_t pos = 0;
    const size_t size = bytes.size();
    bool at_end = false;
    *fwhm = 0;
    // A file shorter than four bytes gets FWHM 0 and reads no records, so the loop stops at v = 0
    // and the parse fails.
    if (size >= 4) {
        *fwhm = le_float(&bytes[0]);
        pos = 4;
    } else {
        printf("Warning: something went wront while reading the fwhm of a kernel.\n");
        at_end = true;
        pos = size;
    }
    int v = 0;
    size_t last_extent_bytes = 0;
    for (; v < nvoxels; v++) {
        if (at_end) break;
        // Example with nvoxels 2: a file of 4 + 10 + 6 bytes reads record 0 whole. Record 1 gets
        // its six extent bytes but no weight, which warns and still loads. With 4 + 10 + 3 bytes,
        // record 1 gets only three extent bytes, so the parse fails.
        const size_t got = std::min<size_t>(size - pos, EXTENT_BYTES);
        memcpy(extents + (size_t)v * EXTENT_BYTES, &bytes[0] + pos, got);
        pos += got;
        last_extent_bytes = got;
        // A short extent read leaves no bytes for the weight, so the branch below also runs and
        // ends the loop.
        if (got < EXTENT_BYTES) at_end = true;
        if (size - pos >= 4) {
            weights[v] = le_float(&bytes[pos]);
            pos += 4;
        } else {
            printf("Warning, something went wrong while reading a voxel weight.\n");
            weights[v] = 0;
            pos = size;
            at_end = true;
        }
    }
    return nvoxels > 0 && v == nvoxels && last_extent_bytes == EXTENT_BYTES;
}

int kzm1_grf_loadAvailableGrfs(int nvoxels, const char* corTemplate)
{
    if (grf_loaded) return kzm1_grf_nGrfs;
    grf_loaded = true;
    // The grid size is kept because kzm1_grf_selectKernelByWeights and kzm1_grf_getKernel use it
    // to bound voxel indices.
    grf_nvoxels = nvoxels;

    static char s_dir[Q_BUFFER];
    Q_format(s_dir, Q_BUFFER, "%s/share/kernels/", get_kzm_s_dir());
    const std::string prefix = std::string(KERNEL_PREFIX) + corTemplate;
    char** vs_files = nullptr;
    const int files = Q_ls(&vs_files, s_dir, prefix.c_str(), "");

    // Arrays are sized by the number of listed files. Only kernels that parse take a slot.
    kzm1_grf_fwhms = Q_malloc_float((size_t)files);
    kzm1_grf_grfs = (unsigned char**)innerQ_malloc((size_t)files, sizeof(unsigned char*));
    kzm1_grf_weights = Q_malloc_pfloat((size_t)files);
    kzm1_grf_nGrfs = 0;

    std::vector<unsigned char> bytes;
    static char s_path[Q_BUFFER];
    // A non-positive nvoxels allocates nothing, and parse_kernel then refuses every file.
    const size_t n = nvoxels > 0 ? (size_t)nvoxels : 0;
    for (int f = 0; f < files; f++) {
        Q_format(s_path, Q_BUFFER, "%s%s", s_dir, vs_files[f]);
        // A file that cannot be read is skipped without a warning. A file that fails to parse is
        // reported below.
        if (!read_whole_file(s_path, &bytes)) continue;
        unsigned char* extents = Q_malloc_unsigned_char(n * EXTENT_BYTES);
        // Weights start at zero, so a final record whose weight is missing keeps weight 0.
        float* weights = Q_calloc_float(n);
        float fwhm;
        if (parse_kernel(bytes, nvoxels, &fwhm, extents, weights)) {
            // Kernels are packed in the order of the listing. That order matters, because kernel
            // selection takes the first kernel that fits.
            const int k = kzm1_grf_nGrfs++;
            kzm1_grf_fwhms[k] = fwhm;
            kzm1_grf_grfs[k] = extents;
            kzm1_grf_weights[k] = weights;
        } else {
            printf("Warning!: Couldn't load kernel file %s\n", vs_files[f]);
            free(extents);
            free(weights);
        }
    }
    Q_free_vs_string(files, vs_files);
    free(vs_files);
    return kzm1_grf_nGrfs;
}

// Frees all kernels and clears the loaded flag, so the next load reads the files again, possibly
// for another grid size.
void kzm1_grf_unload()
{
    for (int k = 0; k < kzm1_grf_nGrfs; k++) {
        free(kzm1_grf_grfs[k]);
        free(kzm1_grf_weights[k]);
    }
    free(kzm1_grf_fwhms);
    free(kzm1_grf_grfs);
    free(kzm1_grf_weights);
    kzm1_grf_fwhms = nullptr;
    kzm1_grf_grfs = nullptr;
    kzm1_grf_weights = nullptr;
    kzm1_grf_nGrfs = 0;
    grf_nvoxels = 0;
    grf_loaded = false;
}

// Counts the kernel files and finds the size in bytes of the largest one, without loading any. A
// file that stat cannot read is left out of the size.
int kzm1_grf_kernel_files(const char* corTemplate, long long* largestBytes)
{
    const std::string folder = std::string(get_kzm_s_dir()) + "/share/kernels/";
    const std::string prefix = std::string(KERNEL_PREFIX) + corTemplate;
    char** vs_files = nullptr;
    const int files = Q_ls(&vs_files, folder.c_str(), prefix.c_str(), "");
    *largestBytes = 0;
    for (int f = 0; f < files; f++) {
        struct stat st;
        if (stat((folder + vs_files[f]).c_str(), &st) == 0) *largestBytes = std::max(*largestBytes, (long long)st.st_size);
    }
    Q_free_vs_string(files, vs_files);
    free(vs_files);
    // A negative count from Q_ls is reported as 0.
    return std::max(files, 0);
}

// ---------------------------------------------------------------- choice

int kzm1_grf_selectKernelByWeights(int voxel, float wanted, float& kernelWeight, int verbose)
{
    // A return of -1 therefore always comes with kernelWeight 0.
    kernelWeight = 0;
    if (wanted <= 0) return -1;
    if (voxel >= 0 && voxel < grf_nvoxels)
        for (int k = 0; k < kzm1_grf_nGrfs; k++) {
            const float wk = kzm1_grf_weights[k][voxel];
            // For a positive wk, wanted / wk > 1 means wk < wanted. Example: kernel weights 0.5
            // and 0.2 at the voxel with wanted 0.3. Kernel 0 gives 0.6 and fails; kernel 1 gives
            // 1.5 and is chosen, with kernelWeight 0.2.
            if (wk > 0 && wanted / wk > 1) {
                kernelWeight = wk;
                return k;
            }
        }
    if (verbose > 0)
        fprintf(stderr,
                "Error on kzm1_grf_selectKernelByWeights, selected kernel %d. Voxel %d float weight %f. "
                "Weights available: \n",
                -1, voxel, wanted);
    return -1;
}

float* kzm1_grf_getKernel(int voxel, int k, unsigned char* extents)
{
    // A kernel or voxel out of range ends the program rather than returning.
    if (k < 0 || k >= kzm1_grf_nGrfs || voxel < 0 || voxel >= grf_nvoxels) {
        fprintf(stderr, "Error on kzm1_grf_getKernel, selected kernel %d but only %d available, Voxel %d.\n",
                k, kzm1_grf_nGrfs, voxel);
        Q_exit(-1);
    }
    // The caller's buffer receives the voxel's six extents; it needs them to index the returned
    // box. The box is freshly allocated and belongs to the caller.
    memcpy(extents, kzm1_grf_grfs[k] + (size_t)voxel * EXTENT_BYTES, EXTENT_BYTES);
    return kzm1_grf_genSynthKernel(extents[0], extents[1], extents[2], extents[3], extents[4],
                                   extents[5], kzm1_grf_fwhms[k]);
}

// ---------------------------------------------------------------- synthetic kernel

kzm1_grf_parabola kzm1_grf_resolveParabola(float x1, float y1, float x2, float y2, float x3, float y3)
{
    // A box side of extent 0 makes two points coincide: move them apart.
    float x3sq, x2sq;
    if (x2 - x3 == 0) {
        x3 = -0.1f;
        x3sq = 0.010000001f;
    } else {
        x3sq = x3 * x3;
    }
    if (x2 == 0) {
        x2 = 0.1f;
        x2sq = 0.010000001f;
    } else {
        x2sq = x2 * x2;
    }
    // r is the product of the pairwise differences of the x values, so it is nonzero once the
    // points are distinct. Example: the points (0, -4), (2, 0), (4, 4) give r = -16, a2 = 0, a1 =
    // 2 and a0 = -4, the line y = 2x - 4.
    const float r = (x1 - x3) * (x1 - x2) * (x2 - x3);
    kzm1_grf_parabola p;
    p.a2 = (x3 * (y2 - y1) + x2 * (y1 - y3) + x1 * (y3 - y2)) / r;
    p.a1 = (x3sq * (y1 - y2) + x2sq * (y3 - y1) + x1 * x1 * (y2 - y3)) / r;
    p.a0 = (x2 * x3 * (x2 - x3) * y1 + x3 * x1 * (x3 - x1) * y2 + x1 * x2 * (x1 - x2) * y3) / r;
    return p;
}

// Parabola values at the box positions 0 .. lo + hi of one axis.
static void axis_positions(unsigned char lo, unsigned char hi, float fwhm, float* out)
{
    // The parabola maps box index 0 to -fwhm, the centre index lo to 0 and the far index lo + hi
    // to fwhm. With lo = hi = 2 and fwhm 4 the positions are -4, -2, 0, 2, 4. With lo = hi = 0 the
    // x values 0, 0, 0 are moved to 0, 0.1, -0.1.
    const kzm1_grf_parabola p =
        kzm1_grf_resolveParabola(0.0f, -fwhm, (float)lo, 0.0f, (float)(lo + hi), fwhm);
    for (int t = 0; t <= lo + hi; t++) {
        const float ft = (float)t;
        out[t] = p.a2 * ft * ft + p.a1 * ft + p.a0;
    }
}

float* kzm1_grf_synthdistances(unsigned char xm, unsigned char xp, unsigned char ym,
                               unsigned char yp, unsigned char zm, unsigned char zp, float fwhm)
{
    const int nx = xm + xp + 1, ny = ym + yp + 1, nz = zm + zp + 1;
    // Each axis has at most 255 + 255 + 1 = 511 positions, which fits in 512.
    float px[512], py[512], pz[512];
    axis_positions(xm, xp, fwhm, px);
    axis_positions(ym, yp, fwhm, py);
    axis_positions(zm, zp, fwhm, pz);
    // The box is laid out with x fastest, then y, then z; the caller frees it. Each distance is
    // measured from the centre, whose distance is 0.
    float* d = Q_malloc_float((size_t)nx * (size_t)ny * (size_t)nz);
    for (int x = 0; x < nx; x++)
        for (int y = 0; y < ny; y++)
            for (int z = 0; z < nz; z++)
                d[((size_t)z * ny + y) * nx + x] = std::sqrt(px[x] * px[x] + py[y] * py[y] + pz[z] * pz[z]);
    return d;
}

float* kzm1_grf_computeKernel(const float* distances, float fwhm, int n)
{
    // The constant is 4 ln 2, so exp(c d^2) equals 0.5 at d = fwhm / 2 and 1/16 at d = fwhm.
    const float c = (float)(-2.772588722239781 / ((double)fwhm * (double)fwhm));
    float* w = Q_malloc_float(n > 0 ? (size_t)n : 0);
    float sum = 0;
    for (int i = 0; i < n; i++) {
        const float d = distances[i];
        // Positions beyond the FWHM get weight 0, which cuts off the Gaussian at the box faces
        // along each axis.
        w[i] = d <= fwhm ? (float)std::exp((double)(c * (d * d))) : 0.0f;
        sum += w[i];
    }
    // Normalised so that the weights sum to 1. A box with no weight stays all zero rather than
    // dividing by 0.
    for (int i = 0; i < n; i++) w[i] = sum == 0 ? 0.0f : w[i] / sum;
    return w;
}

float* kzm1_grf_genSynthKernel(unsigned char xm, unsigned char xp, unsigned char ym,
                               unsigned char yp, unsigned char zm, unsigned char zp, float fwhm)
{
    float* distances = kzm1_grf_synthdistances(xm, xp, ym, yp, zm, zp, fwhm);
    const int n = (xm + xp + 1) * (ym + yp + 1) * (zm + zp + 1);
    float* kernel = kzm1_grf_computeKernel(distances, fwhm, n);
    free(distances);
    return kernel;
}

// ---------------------------------------------------------------- value at a voxel

float kzm1_grf_mixingWeightQuiet(float c, float s, float r, int* diagnostic)
{
    *diagnostic = KZM1_GRF_MIX_OK;
    // With c the centre weight and s the sum of squared weights, e is the smaller root of q e^2 -
    // 2(1 - c) e + (1 - r) = 0. That is the weight for which (1 - e) at the voxel itself plus e
    // times the kernel has squared weights summing to r.
    const float q = 1.0f - 2.0f * c + s;
    // With q = 0 the equation is not quadratic; the result is 1, flagged FLAT.
    if (q == 0) {
        *diagnostic = KZM1_GRF_MIX_FLAT;
        return 1.0f;
    }
    const float e = (1.0f - c - std::sqrt(r * q - (s - c * c))) / q;
    // A negative root is clamped to 0. A root of exactly 0 or at least 1 is kept but flagged EDGE.
    if (e < 0) {
        *diagnostic = KZM1_GRF_MIX_NEGATIVE;
        return 0.0f;
    }
    if (e == 0 || e >= 1) *diagnostic = KZM1_GRF_MIX_EDGE;
    return e;
}

void kzm1_grf_printMixingDiagnostic(int diagnostic, float r, float s, float e)
{
    // Prints one line for each flagged case and nothing for OK.
    switch (diagnostic) {
    case KZM1_GRF_MIX_FLAT:
        printf("!!!!k %f\n", 1.0);
        break;
    case KZM1_GRF_MIX_NEGATIVE:
        printf("Wished %f got %f\n", r, s);
        if (r > 10) printf(".");
        printf("!!!!k %f\n", 0.0);
        break;
    case KZM1_GRF_MIX_EDGE:
        printf("!!!!k %f\n", e);
        break;
    default:
        break;
    }
}

float kzm1_grf_mixingWeight(float c, float s, float r)
{
    int diagnostic;
    const float e = kzm1_grf_mixingWeightQuiet(c, s, r, &diagnostic);
    kzm1_grf_printMixingDiagnostic(diagnostic, r, s, e);
    return e;
}

bool kzm1_grf_isBorderVoxel(int voxel, short* dim, float* voxelSize, float* origin)
{
    const ::voxel mm = Q_voxel_from_index(voxel, dim, voxelSize, origin);
    // A voxel is a border voxel when mapping its own coordinates back to an index, with the final
    // argument 1, gives -1.
    return Q_index_from_voxel(mm, dim, voxelSize, origin, 1) == -1;
}

float kzm1_grf_applyKernel(int voxel, const float* kernel, const unsigned char* extents,
                           const float* meanFraction, const float* wanted, const float* field,
                           short* dim, float* voxelSize, float* origin)
{
    // Border voxels always get 0.
    if (kzm1_grf_isBorderVoxel(voxel, dim, voxelSize, origin)) return 0;

    const int nx = extents[0] + extents[1] + 1, ny = extents[2] + extents[3] + 1,
              nz = extents[4] + extents[5] + 1;
    // The centre weight sits at box position (xm, ym, zm) in the layout of
    // kzm1_grf_synthdistances.
    const float c = kernel[((size_t)extents[4] * ny + extents[2]) * nx + extents[0]];
    float s = 0;
    // The sum of squares covers the whole box, including any part that the clipping below leaves
    // out.
    for (size_t b = 0, n = (size_t)nx * ny * nz; b < n; b++) s += kernel[b] * kernel[b];

    // The result is a smoothed indicator. Each in-grid neighbour whose field is at most P adds e
    // times its kernel weight, and the voxel itself adds 1 - e. Example: with e 0.5, weights
    // summing to 1 and every field at most P, the result is 1.
    const float P = meanFraction[voxel];
    const float e = kzm1_grf_mixingWeight(c, s, wanted[voxel]);

    // The box is clipped at the grid's faces on every axis.
    const int i0 = voxel % dim[0], j0 = (voxel / dim[0]) % dim[1], k0 = voxel / dim[0] / dim[1];
    float sum = 0;
    for (int x = 0; x < nx; x++) {
        const int i = i0 + x - extents[0];
        if (i < 0 || i >= dim[0]) continue;
        for (int y = 0; y < ny; y++) {
            const int j = j0 + y - extents[2];
            if (j < 0 || j >= dim[1]) continue;
            for (int z = 0; z < nz; z++) {
                const int k = k0 + z - extents[4];
                if (k < 0 || k >= dim[2]) continue;
                const size_t index = (size_t)i + (size_t)dim[0] * ((size_t)j + (size_t)dim[1] * k);
                if (P >= field[index]) sum += e * kernel[((size_t)z * ny + y) * nx + x];
            }
        }
    }
    // The voxel's own share is added last. tap_sums keeps this order so that its float sums match.
    if (P >= field[voxel]) sum += 1 - e;
    return sum;
}

// Four or eight lanes of floats: one SSE or one AVX register.
typedef float lanes4 __attribute__((vector_size(16)));
typedef float lanes8 __attribute__((vector_size(32)));

// ---------------------------------------------------------------- taps

void kzm1_grf_kernelTaps(const float* kernel, const unsigned char* extents, const short* dim,
                         kzm1_grf_taps* taps)
{
    // Keeps only the nonzero weights, in the same x, y, z loop order as kzm1_grf_applyKernel.
    // offset is the tap's grid-index step from the centre voxel. place packs the box coordinates
    // as x | y << 8 | z << 16. Example: grid 10x10x10, all extents 1, tap (2, 1, 0) gives offset 1
    // + 10 * (0 + 10 * -1) = -99 and place 258.
    const int nx = extents[0] + extents[1] + 1, ny = extents[2] + extents[3] + 1,
              nz = extents[4] + extents[5] + 1;
    memcpy(taps->extents, extents, sizeof taps->extents);
    taps->weight.clear();
    taps->offset.clear();
    taps->place.clear();
    for (int x = 0; x < nx; x++)
        for (int y = 0; y < ny; y++)
            for (int z = 0; z < nz; z++) {
                const float w = kernel[((size_t)z * ny + y) * nx + x];
                if (w == 0) continue;
                taps->weight.push_back(w);
                taps->offset.push_back((x - extents[0]) +
                                       dim[0] * ((y - extents[2]) + dim[1] * (z - extents[4])));
                taps->place.push_back((uint32_t)x | (uint32_t)y << 8 | (uint32_t)z << 16);
            }
}

int kzm1_grf_kernelTapCount(const unsigned char* e, float fwhm)
{
    // kzm1_grf_computeKernel gives a weight of at least exp(-4 ln 2) / n to
    // every distance within the FWHM (the centre's is 0) and 0 to the rest.
    float* d = kzm1_grf_synthdistances(e[0], e[1], e[2], e[3], e[4], e[5], fwhm);
    const int n = (e[0] + e[1] + 1) * (e[2] + e[3] + 1) * (e[4] + e[5] + 1);
    int count = 0;
    for (int b = 0; b < n; b++) count += d[b] <= fwhm;
    free(d);
    return count;
}

// Adds the tap's share wv to each lane whose field value is at most P.
template <typename V, int GROUPS>
static inline __attribute__((always_inline)) void tap_add(V* sum, V pv, V wv, const float* f)
{
    enum { W = sizeof(V) / sizeof(float) };
    const V zero = {};
#pragma GCC unroll 8
    for (int g = 0; g < GROUPS; g++) {
        V fv;
        memcpy(&fv, f + W * g, sizeof fv);
        // Comparing vectors gives a lane mask, so each lane adds wv only where P is at least that
        // imputation's field value.
        sum[g] += pv >= fv ? wv : zero;
    }
}

// Adds the share of every tap whose field value is at most P to the sums of
// GROUPS vectors V of imputations from `first`, then the voxel's own share,
// and writes the first `count` of them. Each lane's float sum is formed in
// the box order of kzm1_grf_applyKernel; a weight of 0 or a field value above
// P would add 0 and leave it unchanged. Where the whole box lies in the grid,
// every tap's voxel is the centre voxel plus its offset; else the taps
// outside the grid are passed over, as kzm1_grf_applyKernel clips the box.
template <typename V, int GROUPS>
static inline __attribute__((always_inline)) void tap_sums(int voxel, const kzm1_grf_taps& taps, float P, float e,
                                                           const float* fields, const int* slot, int stride,
                                                           const short* dim, int first, int count, float* out)
{
    enum { W = sizeof(V) / sizeof(float) };
    const unsigned char* ex = taps.extents;
    const int i0 = voxel % dim[0], j0 = (voxel / dim[0]) % dim[1], k0 = voxel / dim[0] / dim[1];
    // The flag is true only when the whole box lies inside the grid on every axis, so no tap needs
    // its place unpacked.
    const bool inside = i0 - ex[0] >= 0 && i0 + ex[1] < dim[0] && j0 - ex[2] >= 0 && j0 + ex[3] < dim[1] &&
                        k0 - ex[4] >= 0 && k0 + ex[5] < dim[2];
    const V zero = {};
    const V pv = zero + P;
    V sum[GROUPS];
#pragma GCC unroll 8
    for (int g = 0; g < GROUPS; g++) sum[g] = zero;
    const float* weight = taps.weight.data();
    const int* offset = taps.offset.data();
    const int n = (int)taps.weight.size();
    // Each voxel's imputations form a row of stride floats at slot[voxel]. Each read takes W *
    // GROUPS floats from `first`, so every row must hold that many from there on.
    const float* base = fields + first;
    if (inside) {
        for (int t = 0; t < n; t++)
            tap_add<V, GROUPS>(sum, pv, zero + e * weight[t], base + (size_t)slot[voxel + offset[t]] * stride);
    } else {
        const uint32_t* place = taps.place.data();
        for (int t = 0; t < n; t++) {
            const int gi = i0 + (int)(place[t] & 255) - ex[0], gj = j0 + (int)(place[t] >> 8 & 255) - ex[2],
                      gk = k0 + (int)(place[t] >> 16) - ex[4];
            if (gi < 0 || gi >= dim[0] || gj < 0 || gj >= dim[1] || gk < 0 || gk >= dim[2]) continue;
            // For a tap whose grid coordinates are in range, voxel + offset is still its grid
            // index, so the same slot lookup applies.
            tap_add<V, GROUPS>(sum, pv, zero + e * weight[t], base + (size_t)slot[voxel + offset[t]] * stride);
        }
    }
    const float* own = base + (size_t)slot[voxel] * stride;
    const V rest = zero + (1 - e);
    float values[W * GROUPS];
    for (int g = 0; g < GROUPS; g++) {
        V fv;
        memcpy(&fv, own + W * g, sizeof fv);
        sum[g] += pv >= fv ? rest : zero;
        memcpy(values + W * g, &sum[g], sizeof sum[g]);
    }
    // Only the first count lanes are written, so padding lanes never reach out.
    for (int l = 0; l < count; l++) out[first + l] = values[l];
}

// Blocks of up to 32 imputations, the last one as wide as the imputations
// left (rounded up to 8), so that one pass over the taps serves each block.
template <typename V>
static inline __attribute__((always_inline)) void tap_sums_all(int voxel, const kzm1_grf_taps& taps, float P,
                                                               float e, const float* fields, const int* slot,
                                                               int m, int stride, const short* dim, float* out)
{
    enum { W = sizeof(V) / sizeof(float) };
    for (int first = 0; first < m; first += 32) {
        const int count = std::min(32, m - first);
        // Example: m = 70 gives blocks of 32, 32 and 6. The last block takes case 1 and sums 8
        // lanes.
        switch ((count + 7) / 8) {
        case 1:
            tap_sums<V, 8 / W>(voxel, taps, P, e, fields, slot, stride, dim, first, count, out);
            break;
        case 2:
            tap_sums<V, 16 / W>(voxel, taps, P, e, fields, slot, stride, dim, first, count, out);
            break;
        case 3:
            tap_sums<V, 24 / W>(voxel, taps, P, e, fields, slot, stride, dim, first, count, out);
            break;
        default:
            tap_sums<V, 32 / W>(voxel, taps, P, e, fields, slot, stride, dim, first, count, out);
            break;
        }
    }
}

// The target attribute lets this function, and the always-inline templates inlined into it, use
// 8-lane AVX2 registers. It is called only when Q_vectorLevel reports AVX2.
__attribute__((target("avx2"))) static void tap_sums_avx2(int voxel, const kzm1_grf_taps& taps, float P, float e,
                                                           const float* fields, const int* slot, int m,
                                                           int stride, const short* dim, float* out)
{
    tap_sums_all<lanes8>(voxel, taps, P, e, fields, slot, m, stride, dim, out);
}

void kzm1_grf_applyKernelTaps(int voxel, const kzm1_grf_taps& taps, float P, float e, const float* fields,
                              const int* slot, int m, int stride, const short* dim, float* out)
{
    // Picks the vector width at run time. Without AVX2, the same sums are formed with 4-lane
    // vectors.
    if (Q_vectorLevel >= Q_VECTOR_AVX2)
        tap_sums_avx2(voxel, taps, P, e, fields, slot, m, stride, dim, out);
    else
        tap_sums_all<lanes4>(voxel, taps, P, e, fields, slot, m, stride, dim, out);
}
