// Statistic-to-p maps and separable Gaussian smoothing.
#include "Q_smooth.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "Q_distributions.h"
#include "Q_stats.h"
#include "Q_strings.h"

namespace {

// Fraction of the ascending maxima below v for a positive statistic.
float positive_p(float v, int n_permut, float* v_vox_max)
{
    return v > 0 ? Q_float2complp(v, n_permut, v_vox_max) : 0.0f;
}

// Minus the fraction of the sign-changed minima below -v for a negative statistic.
float negative_p(float v, int n_permut, float* v_vox_min)
{
    return v < 0 ? -Q_float2complp(-v, n_permut, v_vox_min) : 0.0f;
}

// The Gaussian kernel along one axis: weights w[d] for d = 0 .. r, the mass of
// a normal of standard deviation sigma over the voxel interval at distance d,
// and for every position the sum of the weights that fall inside the axis.
struct AxisKernel {
    int n = 0;
    int r = 0;
    std::vector<float> w;
    std::vector<float> norm;
};

AxisKernel make_kernel(int n, float sigma, float voxel_size)
{
    const float p = std::fabs(voxel_size);
    if (!(p > 0.0f) || !std::isfinite(p))
        Q_error("Cannot smooth a grid with voxel size %g mm", static_cast<double>(voxel_size));
    AxisKernel k;
    k.n = n;
    // The radius never needs to reach beyond the axis.
    const float radius = std::ceil(4.0f * sigma / p);
    k.r = radius < static_cast<float>(n - 1) ? static_cast<int>(radius) : n - 1;
    if (k.r < 0) k.r = 0;
    k.w.resize(static_cast<size_t>(k.r) + 1);
    for (int d = 0; d <= k.r; d++)
        k.w[d] = static_cast<float>(Q_pz(static_cast<double>(p) * (d + 0.5) / sigma) -
                                    Q_pz(static_cast<double>(p) * (d - 0.5) / sigma));
    k.norm.resize(static_cast<size_t>(n));
    for (int l = 0; l < n; l++) {
        float sum = 0.0f;
        for (int m = std::max(0, l - k.r); m <= std::min(n - 1, l + k.r); m++) sum += k.w[std::abs(m - l)];
        k.norm[l] = sum;
    }
    return k;
}

// Smoothing along x: each row is contiguous.
void smooth_rows(const float* src, float* dst, size_t rows, const AxisKernel& k)
{
    const int n = k.n;
    for (size_t row = 0; row < rows; row++) {
        const float* s = src + row * n;
        float* o = dst + row * n;
        for (int l = 0; l < n; l++) {
            float sum = 0.0f;
            const int hi = std::min(n - 1, l + k.r);
            for (int m = std::max(0, l - k.r); m <= hi; m++) sum += k.w[std::abs(m - l)] * s[m];
            o[l] = sum / k.norm[l];
        }
    }
}

// Smoothing along an outer axis of a block of lines: line m of the source
// starts at src + m * src_step, line l of the result at dst + l * dst_step,
// each `width` contiguous values, so the innermost loop runs along x.
void smooth_lines(const float* src, size_t src_step, float* dst, size_t dst_step, size_t width,
                  const AxisKernel& k)
{
    const int n = k.n;
    for (int l = 0; l < n; l++) {
        float* o = dst + l * dst_step;
        std::fill(o, o + width, 0.0f);
        const int hi = std::min(n - 1, l + k.r);
        for (int m = std::max(0, l - k.r); m <= hi; m++) {
            const float w = k.w[std::abs(m - l)];
            const float* s = src + m * src_step;
            for (size_t x = 0; x < width; x++) o[x] += w * s[x];
        }
        const float norm = k.norm[l];
        for (size_t x = 0; x < width; x++) o[x] /= norm;
    }
}

}  // namespace

void Q_t_or_z_to_p(int length, float* v_t_or_z, int n_permut, float* v_vox_max, float* v_vox_min,
                   float* v_p, float* v_p_neg)
{
    for (int i = 0; i < length; i++) {
        const float v = v_t_or_z[i];
        v_p[i] = positive_p(v, n_permut, v_vox_max);
        v_p_neg[i] = negative_p(v, n_permut, v_vox_min);
    }
}

void Q_t_or_z_to_p(int length, float* v_t_or_z, int n_permut, float* v_vox_max, float* v_vox_min,
                   nifti_1_header hdr, char* s_output_name)
{
    float* v_p = Q_malloc_float(static_cast<size_t>(length));
    float* v_p_neg = Q_malloc_float(static_cast<size_t>(length));
    Q_t_or_z_to_p(length, v_t_or_z, n_permut, v_vox_max, v_vox_min, v_p, v_p_neg);
    Q_save_nifti(hdr, Q_INTENT_PVAL, 0.0f, 1, length, &v_p, "%s", s_output_name);
    Q_save_nifti(hdr, Q_INTENT_PVAL, 0.0f, 1, length, &v_p_neg, "%s_neg", s_output_name);
    free(v_p);
    free(v_p_neg);
}

void Q_t_or_z_to_p(int length, float* v_t_or_z, int n_permut, float* v_vox_max, nifti_1_header hdr,
                   char* s_output_name)
{
    float* v_p = Q_malloc_float(static_cast<size_t>(length));
    for (int i = 0; i < length; i++) v_p[i] = positive_p(v_t_or_z[i], n_permut, v_vox_max);
    Q_save_nifti(hdr, Q_INTENT_PVAL, 0.0f, 1, length, &v_p, "%s", s_output_name);
    free(v_p);
}

void Q_t_or_z_to_p2(int length, float* v_t_or_z, int n_permut, float* v_vox_max, float* v_p)
{
    for (int i = 0; i < length; i++)
        if (v_t_or_z[i] != 0) v_p[i] = positive_p(v_t_or_z[i], n_permut, v_vox_max);
}

void Q_smooth3d(float* v_raw, float* v_smoothed, float sigma, short* imgdim, float* srow_diag_pixdim)
{
    // A sigma of 0 gives the kernel w[0] = 1 with radius 0: the map is copied
    // unchanged. A negative or non-finite sigma has no kernel.
    if (!(sigma >= 0.0f) || !std::isfinite(sigma))
        Q_error("Smoothing sigma %g mm must not be negative", static_cast<double>(sigma));
    const size_t nx = static_cast<size_t>(imgdim[0]), ny = static_cast<size_t>(imgdim[1]),
                 nz = static_cast<size_t>(imgdim[2]);
    if (imgdim[0] < 1 || imgdim[1] < 1 || imgdim[2] < 1) return;
    const AxisKernel kx = make_kernel(imgdim[0], sigma, srow_diag_pixdim[0]);
    const AxisKernel ky = make_kernel(imgdim[1], sigma, srow_diag_pixdim[1]);
    const AxisKernel kz = make_kernel(imgdim[2], sigma, srow_diag_pixdim[2]);
    const size_t plane = nx * ny;

    // x: from the raw map into the result.
    smooth_rows(v_raw, v_smoothed, ny * nz, kx);

    // y: each xy plane is copied aside and smoothed back into the result.
    std::vector<float> work(std::max(plane, nx * nz));
    for (size_t z = 0; z < nz; z++) {
        float* p_plane = v_smoothed + z * plane;
        std::copy(p_plane, p_plane + plane, work.begin());
        smooth_lines(work.data(), nx, p_plane, nx, nx, ky);
    }

    // z: for each y the xz slab is gathered and smoothed back in place.
    for (size_t y = 0; y < ny; y++) {
        for (size_t z = 0; z < nz; z++) {
            const float* s = v_smoothed + y * nx + z * plane;
            std::copy(s, s + nx, work.begin() + z * nx);
        }
        smooth_lines(work.data(), nx, v_smoothed + y * nx, plane, nx, kz);
    }
}
