// Voxel grid and coordinate spaces.
#include "Q_grid.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "Q_matrix.h"
#include "Q_stats.h"

namespace {

// Coordinate-space tables, rows 1 to 3 (the last row is always 0, 0, 0, 1).
typedef double SpaceTable[3][4];

// Inverses of the upper (z >= 0) and lower halves of the Brett MNI-to-Talairach transform.
const SpaceTable BRETT2MNI_SUP = {{1.010101, 0, 0, 0},
                                  {0, 1.02962445, -0.05154285, 0},
                                  {0, 0.05434409, 1.08553724, 0}};
const SpaceTable BRETT2MNI_INF = {{1.010101, 0, 0, 0},
                                  {0, 1.02962447, -0.05154258, 0},
                                  {0, 0.05951941, 1.1889156, 0}};
// FSL's and SPM's MNI-to-Talairach transforms followed by the inverse pooled one.
const SpaceTable FSLMNI2OTHERMNI = {{1.01139985, 0.0003899326, 0.004893273, -0.03272119},
                                   {-0.00226314, 1.0076232311, 0.015835943, 0.35184541},
                                   {-0.005517152, -0.0156989888, 1.003411103, -0.5412309}};
const SpaceTable SPMMNI2OTHERMNI = {{0.98902716, -0.0003944242, -0.004893669, 0.02823376},
                                   {0.002151394, 0.9926597258, -0.015730203, -0.35582877},
                                   {0.005410099, 0.0152292307, 0.996580033, 0.52589218}};
// The pooled ICBM-to-Talairach transform (Lancaster) and its inverse.
const SpaceTable OTHERTAL2OTHERMNI = {{1.068600182, -0.003959207, 0.008259711, 1.078156},
                                     {0.006402499, 1.05740697, 0.085662813, 1.168244},
                                     {-0.012811475, -0.0886319, 1.107921358, -4.178049}};
const SpaceTable OTHERMNI2OTHERTAL = {{0.9357, 0.0029, -0.0072, -1.0423},
                                     {-0.0065, 0.9396, -0.0726, -1.394},
                                     {0.0103, 0.0752, 0.8967, 3.6475}};

gsl_matrix* matrix_from_table(const SpaceTable table)
{
    gsl_matrix* m = gsl_matrix_calloc(4, 4);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++) gsl_matrix_set(m, r, c, table[r][c]);
    gsl_matrix_set(m, 3, 3, 1.0);
    return m;
}

// Truncation towards zero into 16 bits; values beyond the range stay at its
// ends (a far point must not wrap around into the grid), NaN goes to the
// lower end, outside every grid.
short saturate16(double value)
{
    if (std::isnan(value)) return SHRT_MIN;
    if (value >= SHRT_MAX) return SHRT_MAX;
    if (value <= SHRT_MIN) return SHRT_MIN;
    return static_cast<short>(value);
}

// Truncation towards zero into int, saturating likewise.
int saturate32(float value)
{
    if (std::isnan(value)) return INT_MIN;
    if (value >= 2147483520.0f) return INT_MAX;
    if (value <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(value);
}

// Grid index along one axis of a millimetre coordinate.
int axis_index(short coordinate, float size, float origin)
{
    return saturate32((coordinate - origin) / size);
}

// Applies a space matrix to a point: the matrix times (x, y, z, 1) in double.
void transform(voxel* p_v, gsl_matrix* m_space)
{
    gsl_matrix* m_point = Q_matrix_from_voxel(*p_v);
    gsl_matrix* m_result = Q_matrix_m2(m_space, m_point);
    Q_voxel_from_matrix(p_v, m_result);
    Q_free_matrix(m_point);
    Q_free_matrix(m_result);
}

// Squared distance in whole millimetres (64 bits: saturated points are far apart).
int64_t distance2_int(voxel a, voxel b)
{
    const int64_t dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

const float LINK_DISTANCE2 = 64.0f;  // single linkage at 8 mm

bool groups_touch(const int* a, const int* b, const voxel* v_voxel)
{
    for (int m = 1; m <= a[0]; m++)
        for (int n = 1; n <= b[0]; n++)
            if (Q_voxel_distance2(v_voxel[a[m]], v_voxel[b[n]]) <= LINK_DISTANCE2) return true;
    return false;
}

}  // namespace

gsl_matrix* Qm_brett2mni_sup = matrix_from_table(BRETT2MNI_SUP);
gsl_matrix* Qm_brett2mni_inf = matrix_from_table(BRETT2MNI_INF);
gsl_matrix* Qm_fslMni2otherMni = matrix_from_table(FSLMNI2OTHERMNI);
gsl_matrix* Qm_spmMni2otherMni = matrix_from_table(SPMMNI2OTHERMNI);
gsl_matrix* Qm_otherTal2otherMni = matrix_from_table(OTHERTAL2OTHERMNI);
gsl_matrix* Qm_otherMni2otherTal = matrix_from_table(OTHERMNI2OTHERTAL);

int Q_index_from_voxel(voxel v, short* imgdim, float* srow_diag_pixdim, float* srow_col4_nifti0,
                       char check_limits)
{
    const int i = axis_index(v.x, srow_diag_pixdim[0], srow_col4_nifti0[0]);
    const int j = axis_index(v.y, srow_diag_pixdim[1], srow_col4_nifti0[1]);
    const int k = axis_index(v.z, srow_diag_pixdim[2], srow_col4_nifti0[2]);
    if (check_limits &&
        (i < 2 || i > imgdim[0] - 3 || j < 2 || j > imgdim[1] - 3 || k < 2 || k > imgdim[2] - 3))
        return -1;
    const int64_t index = i + static_cast<int64_t>(imgdim[0]) * (j + static_cast<int64_t>(imgdim[1]) * k);
    return static_cast<int>(index);
}

voxel Q_voxel_from_index(int index, short* imgdim, float* srow_diag_pixdim, float* srow_col4_nifti0)
{
    const int i = index % imgdim[0];
    const int j = (index / imgdim[0]) % imgdim[1];
    const int k = (index / imgdim[0]) / imgdim[1];
    voxel v;
    v.x = saturate16(i * srow_diag_pixdim[0] + srow_col4_nifti0[0]);
    v.y = saturate16(j * srow_diag_pixdim[1] + srow_col4_nifti0[1]);
    v.z = saturate16(k * srow_diag_pixdim[2] + srow_col4_nifti0[2]);
    return v;
}

int Q_index_from_voxel(voxel v)
{
    if (v.x < -86 || v.x > 86 || v.y < -122 || v.y > 86 || v.z < -68 || v.z > 104) return -1;
    const int i = (90 - v.x) / 2, j = (v.y + 126) / 2, k = (v.z + 72) / 2;
    return i + 91 * (j + 109 * k);
}

voxel Q_voxel_from_index(int index)
{
    voxel v;
    v.x = static_cast<short>(90 - 2 * (index % 91));
    v.y = static_cast<short>(2 * ((index / 91) % 109) - 126);
    v.z = static_cast<short>(2 * (index / 9919) - 72);
    return v;
}

float Q_voxel_distance2(voxel p_v1, voxel p_v2)
{
    const int64_t dx = p_v1.x - p_v2.x, dy = p_v1.y - p_v2.y, dz = p_v1.z - p_v2.z;
    return static_cast<float>(dx * dx) + static_cast<float>(dy * dy) + static_cast<float>(dz * dz);
}

void Q_voxel_from_matrix(voxel* p_v, gsl_matrix* m_x)
{
    if (m_x->size1 < 3) Q_error("Matrix does not contain enough rows for a voxel");
    p_v->x = saturate16(Q_round(MATRIX(m_x, 0, 0)));
    p_v->y = saturate16(Q_round(MATRIX(m_x, 1, 0)));
    p_v->z = saturate16(Q_round(MATRIX(m_x, 2, 0)));
}

void Q_brett2mni(voxel* p_v)
{
    transform(p_v, p_v->z < 0 ? Qm_brett2mni_inf : Qm_brett2mni_sup);
}

void Q_fslMni2otherMni(voxel* p_v)
{
    transform(p_v, Qm_fslMni2otherMni);
}

void Q_spmMni2otherMni(voxel* p_v)
{
    transform(p_v, Qm_spmMni2otherMni);
}

void Q_otherTal2otherMni(voxel* p_v)
{
    transform(p_v, Qm_otherTal2otherMni);
}

int Q_nearest_region(voxel v, int length, float* v_studymask, short* imgdim, float* srow_diag_pixdim,
                     float* srow_col4_nifti0)
{
    int nearest = 0;
    int64_t best = INT64_MAX;
    for (int i = 0; i < length; i++) {
        if (v_studymask[i] == 0) continue;  // NaN counts as inside
        const int64_t d = distance2_int(v, Q_voxel_from_index(i, imgdim, srow_diag_pixdim, srow_col4_nifti0));
        if (d == 0) return i;
        if (d < best) {
            best = d;
            nearest = i;
        }
    }
    return nearest;
}

int Q_cluster_sorted_voxels(int** vpv_cl, int voxels, voxel* v_voxel)
{
    // 1. Each point joins the first group with a member within 8 mm, or starts one.
    //    A group can come to hold every point: count plus `voxels` members.
    const size_t slots = static_cast<size_t>(voxels) + 1;
    int groups = 0;
    for (int j = 0; j < voxels; j++) {
        int joined = -1;
        for (int g = 0; g < groups && joined < 0; g++)
            for (int m = 1; m <= vpv_cl[g][0]; m++)
                if (Q_voxel_distance2(v_voxel[j], v_voxel[vpv_cl[g][m]]) <= LINK_DISTANCE2) {
                    joined = g;
                    break;
                }
        if (joined < 0) {
            joined = groups++;
            vpv_cl[joined] = Q_malloc_int(slots);
            vpv_cl[joined][0] = 0;
        }
        int* group = vpv_cl[joined];
        group[++group[0]] = j;
    }
    // 2. Merge groups bridged by later points until a pass changes nothing.
    bool changed = true;
    while (changed) {
        changed = false;
        for (int k = 0; k < groups; k++) {
            for (int l = k + 1; l < groups;) {
                if (!groups_touch(vpv_cl[k], vpv_cl[l], v_voxel)) {
                    l++;
                    continue;
                }
                int* a = vpv_cl[k];
                const int* b = vpv_cl[l];
                for (int n = 1; n <= b[0]; n++) a[++a[0]] = b[n];
                free(vpv_cl[l]);
                for (int g = l; g < groups - 1; g++) vpv_cl[g] = vpv_cl[g + 1];
                groups--;
                changed = true;
            }
        }
    }
    // 3. Members in ascending order.
    for (int g = 0; g < groups; g++) Q_sort_int_asc(vpv_cl[g][0], vpv_cl[g] + 1);
    return groups;
}

int Q_get3PrevNeighbors(int indCenter, float* studyMask, int* indsVoxels, int* indsNeighbors,
                        short* imgdim, float* srow_diag_pixdim, float* srow_col4_nifti0)
{
    const voxel c = Q_voxel_from_index(indCenter, imgdim, srow_diag_pixdim, srow_col4_nifti0);
    const int dx = std::abs(static_cast<int>(srow_diag_pixdim[0]));
    const int dy = std::abs(static_cast<int>(srow_diag_pixdim[1]));
    const int dz = std::abs(static_cast<int>(srow_diag_pixdim[2]));
    // x + |dx|, y - |dy|, z - |dz| and their places in the 3 x 3 x 3 block.
    const voxel previous[3] = {{saturate16(c.x + dx), c.y, c.z},
                               {c.x, saturate16(c.y - dy), c.z},
                               {c.x, c.y, saturate16(c.z - dz)}};
    const int codes[3] = {4, 10, 12};
    int found = 0;
    for (int n = 0; n < 3; n++) {
        const int index = Q_index_from_voxel(previous[n], imgdim, srow_diag_pixdim, srow_col4_nifti0, 1);
        if (index != -1 && studyMask[index] != 0) {
            indsVoxels[found] = index;
            indsNeighbors[found] = codes[n];
            found++;
        }
    }
    return found;
}
