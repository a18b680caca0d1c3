/*
 * Checks the voxel grid helpers: conversion between millimetre voxels and flat indices, rounding
 * of matrix columns into voxels, the stored coordinate-space matrices and point conversions, and
 * searches over masks and point lists. The three MNI2 arrays describe a 2 mm grid shared read-only
 * by several tests. Small helpers build voxels and 4x1 homogeneous GSL columns, and apply a 3x4
 * transform in double to produce reference values that the library results must match after
 * rounding.
 */
#include "Q_grid.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

// The 91 x 109 x 91 grid with 2 mm voxels whose x axis runs negative; the origin is the millimetre
// position of index 0, as the Q_voxel_from_index(0) check below confirms.
short MNI2_DIM[3] = {91, 109, 91};
float MNI2_SIZE[3] = {-2, 2, 2};
float MNI2_ORIGIN[3] = {90, -126, -72};

// Builds a voxel from ints, narrowing each to short, so cases can be written as V(x, y, z).
voxel V(int x, int y, int z)
{
    voxel v;
    v.x = static_cast<short>(x);
    v.y = static_cast<short>(y);
    v.z = static_cast<short>(z);
    return v;
}

// Compares each coordinate separately so a failure names the axis that differs.
void expect_voxel(voxel got, int x, int y, int z)
{
    EXPECT_EQ(got.x, x);
    EXPECT_EQ(got.y, y);
    EXPECT_EQ(got.z, z);
}

// Allocates a 4x1 homogeneous column with w = 1; the caller owns it and must release it with
// gsl_matrix_free.
gsl_matrix* column(double x, double y, double z)
{
    gsl_matrix* m = gsl_matrix_alloc(4, 1);
    gsl_matrix_set(m, 0, 0, x);
    gsl_matrix_set(m, 1, 0, y);
    gsl_matrix_set(m, 2, 0, z);
    gsl_matrix_set(m, 3, 0, 1);
    return m;
}

// m times (x, y, z, 1), straightforwardly in double.
void apply(const double m[3][4], const double in[3], double out[3])
{
    for (int r = 0; r < 3; r++) out[r] = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2] + m[r][3];
}

}  // namespace

TEST(GridIndex, MillimetresAndIndicesOnMniGrids)
{
    struct Case {
        voxel v;
        char check;
        int index;
    };
    // Index is i + 91 * (j + 109 * k) with i = (x - 90) / -2, j = (y + 126) / 2, k = (z + 72) / 2;
    // for (0, 0, 0) that is i = 45, j = 63, k = 36. With check 1 a voxel in the two outer layers
    // of any axis or off a voxel centre gives -1; with check 0, x = 89 gives i = 0.5, truncated to
    // 0, and x = -89 gives 89.5, truncated to 89.
    const int centre = 45 + 91 * (63 + 109 * 36);
    const std::vector<Case> cases = {
        {V(0, 0, 0), 1, centre},
        {V(88, 0, 0), 1, -1},                     // i = 1: inside the 2-voxel border
        {V(86, 0, 0), 1, centre - 43},            // i = 2: accepted
        {V(-86, 0, 0), 1, centre + 43},           // i = 88 = dim - 3
        {V(-88, 0, 0), 1, -1},                    // i = 89
        {V(0, -124, 0), 1, -1},                   // j = 1
        {V(0, 0, 106), 1, -1},                    // k = 89
        {V(89, 0, 0), 0, centre - 45},            // between centres: i = 0 (towards zero)
        {V(-89, 0, 0), 0, centre + 44},           // i = 89
        {V(-30000, 0, 0), 1, -1},                 // far away
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v.x << "," << c.v.y << "," << c.v.z);
        EXPECT_EQ(Q_index_from_voxel(c.v, MNI2_DIM, MNI2_SIZE, MNI2_ORIGIN, c.check), c.index);
    }
    expect_voxel(Q_voxel_from_index(centre, MNI2_DIM, MNI2_SIZE, MNI2_ORIGIN), 0, 0, 0);
    expect_voxel(Q_voxel_from_index(0, MNI2_DIM, MNI2_SIZE, MNI2_ORIGIN), 90, -126, -72);

    short dim1[3] = {182, 218, 182};
    float size1[3] = {-1, 1, 1};
    // On the 1 mm grid with the same origin, the last index is i = 181, j = 217, k = 181, which
    // maps to 90 - 181 = -91, -126 + 217 = 91 and -72 + 181 = 109.
    expect_voxel(Q_voxel_from_index(182 * 218 * 182 - 1, dim1, size1, MNI2_ORIGIN), -91, 91, 109);
}

// The overloads without grid arguments must match the general form on the MNI2 grid with the check
// on, including -1 for a border voxel at each end of each axis.
TEST(GridIndex, FixedTwoMillimetreGridAgreesWithTheGeneralForm)
{
    for (int index : {0, 1, 91, 9919, 45 + 91 * (63 + 109 * 36), 91 * 109 * 91 - 1}) {
        const voxel v = Q_voxel_from_index(index);
        const voxel w = Q_voxel_from_index(index, MNI2_DIM, MNI2_SIZE, MNI2_ORIGIN);
        expect_voxel(v, w.x, w.y, w.z);
    }
    for (const voxel& v : {V(0, 0, 0), V(86, -122, -68), V(-86, 86, 104), V(10, 20, 30)})
        EXPECT_EQ(Q_index_from_voxel(v), Q_index_from_voxel(v, MNI2_DIM, MNI2_SIZE, MNI2_ORIGIN, 1));
    for (const voxel& v : {V(88, 0, 0), V(-88, 0, 0), V(0, -124, 0), V(0, 88, 0), V(0, 0, -70),
                           V(0, 0, 106)})
        EXPECT_EQ(Q_index_from_voxel(v), -1);
}

TEST(GridPoints, DistanceAndRoundingFromMatrices)
{
    // Squared distance: differences (2, 0, -4) give 4 + 16 = 20; the extreme short pair checks
    // that the 65535 difference is formed without short overflow.
    EXPECT_EQ(Q_voxel_distance2(V(1, 2, 3), V(-1, 2, 7)), 20.0f);
    EXPECT_EQ(Q_voxel_distance2(V(-32768, 0, 0), V(32767, 0, 0)), 65535.0f * 65535.0f);

    struct Case {
        double in[3];
        int out[3];
    };
    // Halves round away from zero (2.5 to 3, -2.5 to -3, -0.5 to -1) and out-of-range values clamp
    // to the short limits.
    const std::vector<Case> cases = {
        {{2.5, -2.5, 0.49}, {3, -3, 0}},
        {{-0.5, 1.5, -1.49}, {-1, 2, -1}},
        // A far point saturates: 70000 would otherwise wrap to 4464, inside a brain.
        {{70000, -70000, 65536}, {32767, -32768, 32767}},
    };
    for (const Case& c : cases) {
        gsl_matrix* m = column(c.in[0], c.in[1], c.in[2]);
        voxel v;
        Q_voxel_from_matrix(&v, m);
        expect_voxel(v, c.out[0], c.out[1], c.out[2]);
        gsl_matrix_free(m);
    }
    // 65536 clamps to 32767, which the index check rejects with -1; wrapping would have given x =
    // 0, an accepted voxel.
    gsl_matrix* m = column(65536, 0, 0);
    voxel far;
    Q_voxel_from_matrix(&far, m);
    gsl_matrix_free(m);
    EXPECT_EQ(Q_index_from_voxel(far, MNI2_DIM, MNI2_SIZE, MNI2_ORIGIN, 1), -1);

    // A 2x1 matrix has too few rows, so the call exits with code 1 and the message.
    gsl_matrix* short_m = gsl_matrix_calloc(2, 1);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            voxel v;
            Q_voxel_from_matrix(&v, short_m);
        },
        testing::ExitedWithCode(1), "Matrix does not contain enough rows for a voxel");
    gsl_matrix_free(short_m);
}

// The pooled transform and its stored inverse undo each other, and so do the
// published Brett MNI-to-Talairach halves and the stored inverses.
TEST(CoordinateSpaces, MatricesInvertTheirTransforms)
{
    // Brett's MNI-to-Talairach transform: above z = 0 and below it.
    const double brett_up[3][3] = {{0.99, 0, 0}, {0, 0.9688, 0.0460}, {0, -0.0485, 0.9189}};
    const double brett_down[3][3] = {{0.99, 0, 0}, {0, 0.9688, 0.0420}, {0, -0.0485, 0.8390}};
    // forward points to the rows of a 3x3 array so the two Brett matrices fit one table.
    struct Pair {
        gsl_matrix* stored;
        const double (*forward)[3];
    };
    // The upper-left 3x3 of each stored matrix times the forward matrix must be the identity
    // within 2e-6.
    for (const Pair& p : {Pair{Qm_brett2mni_sup, brett_up}, Pair{Qm_brett2mni_inf, brett_down}})
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) {
                double product = 0;
                for (int k = 0; k < 3; k++) product += gsl_matrix_get(p.stored, r, k) * p.forward[k][c];
                EXPECT_NEAR(product, r == c ? 1 : 0, 2e-6) << r << c;
            }
    // The full 4x4 product of the two stored "other" matrices must be the identity within 1e-6.
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            double product = 0;
            for (int k = 0; k < 4; k++)
                product += gsl_matrix_get(Qm_otherTal2otherMni, r, k) * gsl_matrix_get(Qm_otherMni2otherTal, k, c);
            EXPECT_NEAR(product, r == c ? 1 : 0, 1e-6) << r << c;
        }
    // Each stored matrix must be affine in its bottom row, checked at its first and last entries.
    for (gsl_matrix* m : {Qm_brett2mni_sup, Qm_brett2mni_inf, Qm_fslMni2otherMni, Qm_spmMni2otherMni,
                          Qm_otherTal2otherMni, Qm_otherMni2otherTal}) {
        EXPECT_EQ(gsl_matrix_get(m, 3, 0), 0);
        EXPECT_EQ(gsl_matrix_get(m, 3, 3), 1);
    }
}

TEST(CoordinateSpaces, PointConversions)
{
    // Brett: the lower half from z < 0, the upper half from z = 0 on.
    voxel v = V(0, 0, 10);
    // z = 10 takes the upper half, giving (0, -1, 11) after rounding; the next two cases pin the
    // switch between z = 0 and z = -1.
    Q_brett2mni(&v);
    expect_voxel(v, 0, -1, 11);
    v = V(0, 40, 0);
    Q_brett2mni(&v);
    expect_voxel(v, 0, 41, 2);  // upper: 0.05434409 * 40 = 2.17
    v = V(0, 40, -1);
    Q_brett2mni(&v);
    expect_voxel(v, 0, 41, 1);  // lower: 0.05951941 * 40 - 1.1889156 = 1.19

    // Each conversion against the stored table applied in double and rounded.
    const double fsl[3][4] = {{1.01139985, 0.0003899326, 0.004893273, -0.03272119},
                              {-0.00226314, 1.0076232311, 0.015835943, 0.35184541},
                              {-0.005517152, -0.0156989888, 1.003411103, -0.5412309}};
    const double spm[3][4] = {{0.98902716, -0.0003944242, -0.004893669, 0.02823376},
                              {0.002151394, 0.9926597258, -0.015730203, -0.35582877},
                              {0.005410099, 0.0152292307, 0.996580033, 0.52589218}};
    const double tal[3][4] = {{1.068600182, -0.003959207, 0.008259711, 1.078156},
                              {0.006402499, 1.05740697, 0.085662813, 1.168244},
                              {-0.012811475, -0.0886319, 1.107921358, -4.178049}};
    // Pairs each converter with the 3x4 table it must reproduce.
    struct Conversion {
        void (*convert)(voxel*);
        const double (*table)[4];
    };
    // Each converter must equal its table applied in double and rounded with lround, for the
    // origin and two points spread over the brain.
    for (const Conversion& c : {Conversion{Q_fslMni2otherMni, fsl}, Conversion{Q_spmMni2otherMni, spm},
                                Conversion{Q_otherTal2otherMni, tal}})
        for (const voxel& p : {V(0, 0, 0), V(-42, 17, 63), V(60, -90, -40)}) {
            const double in[3] = {double(p.x), double(p.y), double(p.z)};
            double out[3];
            apply(c.table, in, out);
            voxel q = p;
            c.convert(&q);
            expect_voxel(q, static_cast<int>(std::lround(out[0])), static_cast<int>(std::lround(out[1])),
                         static_cast<int>(std::lround(out[2])));
        }

    // Talairach round trip: an MNI point taken to Talairach by the pooled
    // transform and back lands within a millimetre of where it started.
    const double mni2tal[3][4] = {{0.9357, 0.0029, -0.0072, -1.0423},
                                  {-0.0065, 0.9396, -0.0726, -1.394},
                                  {0.0103, 0.0752, 0.8967, 3.6475}};
    // Both the Talairach point and the converted result are rounded to whole millimetres, so the
    // round trip is only held to within 1 mm per axis.
    for (const voxel& p : {V(0, 0, 0), V(-42, 17, 63), V(60, -90, -40), V(30, 60, 10)}) {
        const double in[3] = {double(p.x), double(p.y), double(p.z)};
        double t[3];
        apply(mni2tal, in, t);
        voxel q = V(static_cast<int>(std::lround(t[0])), static_cast<int>(std::lround(t[1])),
                    static_cast<int>(std::lround(t[2])));
        Q_otherTal2otherMni(&q);
        EXPECT_LE(std::abs(q.x - p.x), 1);
        EXPECT_LE(std::abs(q.y - p.y), 1);
        EXPECT_LE(std::abs(q.z - p.z), 1);
    }
}

TEST(GridSearch, NearestMaskVoxel)
{
    short dim[3] = {5, 5, 5};
    float size[3] = {2, 2, 2}, origin[3] = {0, 0, 0};
    std::vector<float> mask(125, 0.0f);
    // Size 2 and origin 0 put index i + 5 * (j + 5 * k) at (2i, 2j, 2k); with no voxel in the mask
    // the result is 0.
    EXPECT_EQ(Q_nearest_region(V(4, 4, 4), 125, mask.data(), dim, size, origin), 0);  // empty mask

    mask[1 + 5 * (0 + 5 * 0)] = 1;                 // (2, 0, 0)
    mask[0 + 5 * (1 + 5 * 0)] = NAN;               // (0, 2, 0): NaN counts as inside
    mask[4 + 5 * (4 + 5 * 4)] = 1;                 // (8, 8, 8)
    // (1, 1, 0) is 2 mm^2 from both of the first two: the lower index wins.
    EXPECT_EQ(Q_nearest_region(V(1, 1, 0), 125, mask.data(), dim, size, origin), 1);
    EXPECT_EQ(Q_nearest_region(V(0, 3, 0), 125, mask.data(), dim, size, origin), 5);
    EXPECT_EQ(Q_nearest_region(V(8, 8, 8), 125, mask.data(), dim, size, origin), 124);
    EXPECT_EQ(Q_nearest_region(V(7, 7, 7), 125, mask.data(), dim, size, origin), 124);
}

TEST(GridSearch, GroupsOfPointsBySingleLinkage)
{
    struct Case {
        std::vector<voxel> points;
        std::vector<std::vector<int>> groups;
    };
    const std::vector<Case> cases = {
        {{V(0, 0, 0), V(0, 0, 8)}, {{0, 1}}},            // 8 mm apart: one group
        {{V(0, 0, 0), V(0, 0, 9)}, {{0}, {1}}},          // 9 mm apart: two
        // The third point joins the first group and bridges it to the second.
        {{V(0, 0, 0), V(0, 0, 16), V(0, 0, 8), V(50, 0, 0)}, {{0, 1, 2}, {3}}},
        // Members end sorted; a group may take every point.
        {{V(5, 0, 0), V(0, 0, 0), V(0, 4, 0), V(3, 3, 3), V(1, 1, 1)}, {{0, 1, 2, 3, 4}}},
        {{V(40, 0, 0), V(0, 0, 0), V(0, 0, 30), V(40, 0, 8), V(0, 0, 22)}, {{0, 3}, {1}, {2, 4}}},
    };
    for (size_t n = 0; n < cases.size(); n++) {
        SCOPED_TRACE(n);
        std::vector<voxel> points = cases[n].points;
        // At most one group per point, so one slot per point suffices; each filled slot is a
        // malloc'd array holding the member count first and the member indices after it, and the
        // test frees it.
        std::vector<int*> groups(points.size(), nullptr);
        // Points up to 8 mm apart link, and links chain; in these cases groups come out ordered by
        // their lowest member, with members ascending.
        const int count = Q_cluster_sorted_voxels(groups.data(), static_cast<int>(points.size()), points.data());
        ASSERT_EQ(count, static_cast<int>(cases[n].groups.size()));
        for (int g = 0; g < count; g++) {
            EXPECT_EQ(std::vector<int>(groups[g] + 1, groups[g] + 1 + groups[g][0]), cases[n].groups[g]);
            free(groups[g]);
        }
    }
}

TEST(GridSearch, PrecedingNeighboursInsideTheMask)
{
    short dim[3] = {7, 7, 7};
    float size[3] = {-2, 2, 2}, origin[3] = {12, 0, 0};
    std::vector<float> mask(343, 1.0f);
    auto index = [](int i, int j, int k) { return i + 7 * (j + 7 * k); };
    int voxels[3], codes[3];

    // All three previous neighbours along x, y and z lie inside the mask and outside the border,
    // so all are returned in that axis order, each with its code.
    ASSERT_EQ(Q_get3PrevNeighbors(index(3, 3, 3), mask.data(), voxels, codes, dim, size, origin), 3);
    EXPECT_EQ(voxels[0], index(2, 3, 3));
    EXPECT_EQ(voxels[1], index(3, 2, 3));
    EXPECT_EQ(voxels[2], index(3, 3, 2));
    EXPECT_EQ(codes[0], 4);
    EXPECT_EQ(codes[1], 10);
    EXPECT_EQ(codes[2], 12);

    // i - 1 = 1 lies in the border; the y neighbour is outside the mask.
    mask[index(2, 2, 3)] = 0;
    // Only the z neighbour survives, and it fills the first slot of both output arrays.
    ASSERT_EQ(Q_get3PrevNeighbors(index(2, 3, 3), mask.data(), voxels, codes, dim, size, origin), 1);
    EXPECT_EQ(voxels[0], index(2, 3, 2));
    EXPECT_EQ(codes[0], 12);
}
