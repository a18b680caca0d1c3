#include "Q_clusters.h"
#include "Q_strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A small map on its grid, filled voxel by voxel.
struct Map {
    short dim[3];
    std::vector<float> v;
    Map(short nx, short ny, short nz) : dim{nx, ny, nz}, v((size_t)nx * ny * nz, 0.0f) {}
    int length() const { return (int)v.size(); }
    int index(int x, int y, int z) const { return x + dim[0] * (y + dim[1] * z); }
    float& at(int x, int y, int z) { return v[(size_t)index(x, y, z)]; }
};

struct Labels {
    int clusters;
    std::vector<float> blobs;
    std::vector<int> sizes;
    std::vector<float> masses;
};

Labels label(Map& m)
{
    Labels r;
    r.blobs.assign(m.v.size(), 0.0f);
    r.sizes.assign(m.v.size() + 1, -7);
    r.masses.assign(m.v.size() + 1, -7.0f);
    r.clusters = Q_connected_components_labeling(m.length(), 0, m.v.data(), r.blobs.data(),
                                                 r.sizes.data(), r.masses.data(), m.dim);
    return r;
}

// The straightforward labelling, kept as the oracle of the union-find form:
// one raster pass over the 13 preceding offsets with no face tests, where every
// merge renumbers all earlier voxels of the merged cluster. Only maps with an
// empty border voxel on every face may be given to it.
int oracle_labeling(int length, const float* v_raw, float* v_blobs_img, int* v_sizes,
                    float* v_masses, short* imgdim)
{
    int offs[13];
    Q_set_img_neighbours(offs, imgdim);
    int blobs = 0;
    for (int i = 0; i < length; ++i) {
        if (!(v_raw[i] > 0))
            continue;
        int blob = 0;
        for (int k = 0; k < 13; ++k) {
            const int n = i + offs[k];
            if (n < 0)
                continue;
            const int c = (int)v_blobs_img[n];
            if (c == 0)
                continue;
            if (blob == 0)
                blob = c;
            if (c != blob) {
                for (int j = 0; j < i; ++j)
                    if (v_blobs_img[j] == (float)c)
                        v_blobs_img[j] = (float)blob;
                v_sizes[blob - 1] += v_sizes[c - 1];
                v_masses[blob - 1] += v_masses[c - 1];
                v_sizes[c - 1] = 0;
                v_masses[c - 1] = 0;
            }
        }
        if (blob == 0) {
            blob = ++blobs;
            v_sizes[blob - 1] = 1;
            v_masses[blob - 1] = v_raw[i];
        } else {
            v_sizes[blob - 1] += 1;
            v_masses[blob - 1] += v_raw[i];
        }
        v_blobs_img[i] = (float)blob;
    }
    if (blobs == 0)
        return 0;
    std::vector<int> order(blobs), position(blobs);
    for (int c = 0; c < blobs; ++c)
        order[c] = c;
    innerQ_sort_float_desc_and_order_two_int(v_masses, v_masses + blobs - 1, v_sizes,
                                             v_sizes + blobs - 1, order.data(),
                                             order.data() + blobs - 1);
    for (int c = 0; c < blobs; ++c)
        position[order[c]] = c;
    for (int i = 0; i < length; ++i)
        if (v_blobs_img[i] != 0)
            v_blobs_img[i] = (float)(position[(int)v_blobs_img[i] - 1] + 1);
    while (blobs > 0 && v_sizes[blobs - 1] == 0)
        --blobs;
    return blobs;
}

// The straightforward peak search: a scan of the whole map per cluster, the
// 26 offsets read with no face tests.
int oracle_peaks(int* v_indexs, float* v_values, int length, const float* v_blobs_img,
                 const float* v_raw, int blob, short* imgdim)
{
    int offs[13];
    Q_set_img_neighbours(offs, imgdim);
    int peaks = 0;
    for (int i = 0; i < length; ++i) {
        if (v_blobs_img[i] != (float)blob)
            continue;
        bool peak = true;
        for (int k = 0; k < 13 && peak; ++k)
            peak = !(v_raw[i + offs[k]] > v_raw[i]) && !(v_raw[i - offs[k]] > v_raw[i]);
        if (peak) {
            v_indexs[peaks] = i;
            v_values[peaks] = v_raw[i];
            ++peaks;
        }
    }
    if (peaks > 1)
        innerQ_sort_float_desc_and_order_one_int(v_values, v_values + peaks - 1, v_indexs,
                                                 v_indexs + peaks - 1);
    return peaks;
}

std::vector<int> peaks_of(Map& m, const Labels& r, int blob, std::vector<float>* values = nullptr)
{
    std::vector<int> idx(m.v.size());
    std::vector<float> val(m.v.size());
    const int n = Q_threshold_find_local_peaks(idx.data(), val.data(), m.length(),
                                               const_cast<float*>(r.blobs.data()), m.v.data(),
                                               blob, m.dim);
    idx.resize(n);
    val.resize(n);
    if (values)
        *values = val;
    return idx;
}

}  // namespace

TEST(Neighbours, PrecedingOffsetsInTableOrder)
{
    short dim[3] = {4, 5, 6};
    int offs[13];
    Q_set_img_neighbours(offs, dim);
    const int s = 20;
    const int expected[13] = {-1,      1 - 4,  -4,      -4 - 1, 4 - s + 1, 4 - s,       4 - s - 1,
                              1 - s,   -s,     -s - 1,  -4 - s + 1, -4 - s, -4 - s - 1};
    for (int k = 0; k < 13; ++k)
        EXPECT_EQ(offs[k], expected[k]) << "entry " << k;
}

TEST(Labeling, AllZeroMapHasNoClusterAndLeavesTheClusterMapAlone)
{
    Map m(5, 5, 5);
    m.at(2, 2, 2) = -1.0f;
    m.at(1, 2, 2) = NAN;
    const Labels r = label(m);
    EXPECT_EQ(r.clusters, 0);
    for (float b : r.blobs)
        EXPECT_EQ(b, 0.0f);
}

TEST(Labeling, UShapeArmsMergeIntoOneCluster)
{
    // Two arms along y joined only by the bottom row (highest y): each arm
    // starts a cluster of its own, the bottom row merges them.
    Map m(7, 7, 3);
    for (int y = 1; y <= 5; ++y) {
        m.at(1, y, 1) = 1.0f;
        m.at(5, y, 1) = 2.0f;
    }
    for (int x = 2; x <= 4; ++x)
        m.at(x, 5, 1) = 3.0f;
    const Labels r = label(m);
    ASSERT_EQ(r.clusters, 1);
    EXPECT_EQ(r.sizes[0], 13);
    EXPECT_FLOAT_EQ(r.masses[0], 5 * 1.0f + 5 * 2.0f + 3 * 3.0f);
    for (int i = 0; i < m.length(); ++i)
        EXPECT_EQ(r.blobs[i], m.v[i] > 0 ? 1.0f : 0.0f) << "voxel " << i;
}

TEST(Labeling, VoxelsTouchingOnlyByACornerAreOneCluster)
{
    Map m(5, 5, 5);
    m.at(1, 1, 1) = 1.0f;
    m.at(2, 2, 2) = 1.0f;
    m.at(3, 1, 3) = 1.0f;  // corner of (2, 2, 2) too
    const Labels r = label(m);
    ASSERT_EQ(r.clusters, 1);
    EXPECT_EQ(r.sizes[0], 3);
}

TEST(Labeling, ClustersAreNumberedByMassNotByVoxelOrder)
{
    // The 10-voxel cluster of value 1 comes first in voxel order; the 3-voxel
    // cluster of value 5 has the larger mass and is number 1.
    Map m(14, 6, 3);
    for (int x = 1; x <= 10; ++x)
        m.at(x, 1, 1) = 1.0f;
    for (int x = 1; x <= 3; ++x)
        m.at(x, 4, 1) = 5.0f;
    const Labels r = label(m);
    ASSERT_EQ(r.clusters, 2);
    EXPECT_EQ(r.sizes[0], 3);
    EXPECT_EQ(r.masses[0], 15.0f);
    EXPECT_EQ(r.sizes[1], 10);
    EXPECT_EQ(r.masses[1], 10.0f);
    EXPECT_EQ(r.blobs[(size_t)m.index(2, 4, 1)], 1.0f);
    EXPECT_EQ(r.blobs[(size_t)m.index(1, 1, 1)], 2.0f);
}

TEST(Labeling, NegativeAndNaNVoxelsNeitherJoinNorBridge)
{
    Map m(7, 3, 3);
    m.at(1, 1, 1) = 1.0f;
    m.at(2, 1, 1) = NAN;
    m.at(3, 1, 1) = 2.0f;
    m.at(4, 1, 1) = -5.0f;
    m.at(5, 1, 1) = 3.0f;
    const Labels r = label(m);
    ASSERT_EQ(r.clusters, 3);
    EXPECT_EQ(r.blobs[(size_t)m.index(5, 1, 1)], 1.0f);
    EXPECT_EQ(r.blobs[(size_t)m.index(3, 1, 1)], 2.0f);
    EXPECT_EQ(r.blobs[(size_t)m.index(1, 1, 1)], 3.0f);
    EXPECT_EQ(r.blobs[(size_t)m.index(2, 1, 1)], 0.0f);
    EXPECT_EQ(r.blobs[(size_t)m.index(4, 1, 1)], 0.0f);
}

TEST(Labeling, ClustersOnTheGridFacesDoNotWrapAcrossRowsOrSlices)
{
    // The last voxel of a row and the first voxel of the next row are
    // neighbours by linear index (offset -1) but lie on opposite faces.
    Map m(4, 4, 2);
    m.at(3, 1, 0) = 1.0f;
    m.at(0, 2, 0) = 2.0f;
    // The first voxel of slice 1 and the last voxel of slice 0: offset -1 again.
    m.at(3, 3, 0) = 4.0f;
    m.at(0, 0, 1) = 8.0f;
    const Labels r = label(m);
    ASSERT_EQ(r.clusters, 4);
    EXPECT_EQ(r.blobs[(size_t)m.index(0, 0, 1)], 1.0f);
    EXPECT_EQ(r.blobs[(size_t)m.index(3, 3, 0)], 2.0f);
    EXPECT_EQ(r.blobs[(size_t)m.index(0, 2, 0)], 3.0f);
    EXPECT_EQ(r.blobs[(size_t)m.index(3, 1, 0)], 4.0f);
}

TEST(Labeling, WholeGridIsOneClusterWithItsPeak)
{
    Map m(3, 3, 3);
    for (int i = 0; i < m.length(); ++i)
        m.v[(size_t)i] = 1.0f + (float)(i % 5);
    m.v[0] = 9.0f;  // a peak in the corner, neighbours read only inside the grid
    const Labels r = label(m);
    ASSERT_EQ(r.clusters, 1);
    EXPECT_EQ(r.sizes[0], 27);
    const std::vector<int> peaks = peaks_of(m, r, 1);
    ASSERT_FALSE(peaks.empty());
    EXPECT_EQ(peaks[0], 0);
}

TEST(LocalPeaks, PlateauGivesOnePeakPerVoxelHigherNeighbourDisqualifies)
{
    Map m(6, 5, 3);
    m.at(2, 2, 1) = 4.0f;  // 2x1x1 plateau
    m.at(3, 2, 1) = 4.0f;
    m.at(1, 2, 1) = 1.0f;
    const Labels r = label(m);
    ASSERT_EQ(r.clusters, 1);
    std::vector<float> values;
    const std::vector<int> peaks = peaks_of(m, r, 1, &values);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(values[0], 4.0f);
    EXPECT_EQ(values[1], 4.0f);
    EXPECT_NE(peaks[0], peaks[1]);
    for (int p : peaks)
        EXPECT_TRUE(p == m.index(2, 2, 1) || p == m.index(3, 2, 1));
}

TEST(LocalPeaks, NeighboursOutsideTheClusterCountNaNDoesNot)
{
    // The cluster map is given: cluster 1 is the voxels (1..3, 2, 1). The map
    // has a higher value outside the cluster next to (3, 2, 1) and a NaN next
    // to (1, 2, 1).
    Map m(6, 5, 3);
    std::vector<float> blobs(m.v.size(), 0.0f);
    for (int x = 1; x <= 3; ++x) {
        m.at(x, 2, 1) = 2.0f;
        blobs[(size_t)m.index(x, 2, 1)] = 1.0f;
    }
    m.at(4, 3, 1) = 7.0f;
    m.at(0, 2, 1) = NAN;
    Labels r{1, blobs, {}, {}};
    std::vector<float> values;
    const std::vector<int> peaks = peaks_of(m, r, 1, &values);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(std::min(peaks[0], peaks[1]), m.index(1, 2, 1));
    EXPECT_EQ(std::max(peaks[0], peaks[1]), m.index(2, 2, 1));
}

TEST(LocalPeaks, ThePeakTestDoesNotWrapAcrossRows)
{
    // (3, 1, 1) lies on the x face; the voxel after it by index is (0, 2, 1),
    // on the other face, and must not count as its neighbour.
    Map m(4, 4, 3);
    m.at(3, 1, 1) = 2.0f;
    m.at(0, 2, 1) = 5.0f;
    const Labels r = label(m);
    ASSERT_EQ(r.clusters, 2);
    EXPECT_EQ(peaks_of(m, r, 2), std::vector<int>{m.index(3, 1, 1)});
}

// Random maps with an empty border: the union-find labelling gives exactly the
// numbers, sizes and masses of the straightforward form, also for clusters of
// equal mass (small integer values make ties common), and the grouped peak
// search gives the lists of the per-cluster scan.
TEST(LabelingOracle, MatchesTheStraightforwardFormOnRandomMaps)
{
    std::mt19937 gen(12345);
    struct Case {
        short nx, ny, nz;
        double density;
        bool integer_values;
    };
    const Case cases[] = {
        {12, 10, 8, 0.15, true}, {12, 10, 8, 0.35, true}, {20, 18, 12, 0.25, false},
        {9, 9, 9, 0.6, true},    {30, 4, 5, 0.3, true},   {16, 16, 16, 0.08, false},
    };
    for (const Case& c : cases) {
        for (int rep = 0; rep < 5; ++rep) {
            Map m(c.nx, c.ny, c.nz);
            std::uniform_real_distribution<double> u(0, 1);
            std::uniform_int_distribution<int> small(1, 3);
            for (int z = 1; z < c.nz - 1; ++z)
                for (int y = 1; y < c.ny - 1; ++y)
                    for (int x = 1; x < c.nx - 1; ++x) {
                        if (u(gen) < c.density)
                            m.at(x, y, z) = c.integer_values ? (float)small(gen) : (float)u(gen) + 0.01f;
                        else if (u(gen) < 0.05)
                            m.at(x, y, z) = u(gen) < 0.5 ? NAN : -1.0f;
                    }
            const Labels r = label(m);
            std::vector<float> blobs(m.v.size(), 0.0f);
            std::vector<int> sizes(m.v.size() + 1, -7);
            std::vector<float> masses(m.v.size() + 1, -7.0f);
            const int expected = oracle_labeling(m.length(), m.v.data(), blobs.data(),
                                                 sizes.data(), masses.data(), m.dim);
            ASSERT_EQ(r.clusters, expected);
            ASSERT_GE(expected, 1);
            EXPECT_EQ(r.blobs, blobs);
            for (int k = 0; k < expected; ++k) {
                EXPECT_EQ(r.sizes[(size_t)k], sizes[(size_t)k]);
                EXPECT_EQ(r.masses[(size_t)k], masses[(size_t)k]);
            }

            std::vector<int> first((size_t)expected + 1), voxels(m.v.size());
            Q_cluster_voxel_lists(m.length(), r.blobs.data(), expected, first.data(), voxels.data());
            for (int b = 1; b <= expected; ++b) {
                std::vector<int> idx(m.v.size()), gidx(m.v.size());
                std::vector<float> val(m.v.size()), gval(m.v.size());
                const int n = oracle_peaks(idx.data(), val.data(), m.length(), blobs.data(),
                                           m.v.data(), b, m.dim);
                idx.resize(n);
                ASSERT_EQ(first[b] - first[b - 1], sizes[(size_t)b - 1]);
                const int g = Q_find_local_peaks_of_voxels(
                    gidx.data(), gval.data(), first[b] - first[b - 1], voxels.data() + first[b - 1],
                    m.length(), m.v.data(), m.dim);
                gidx.resize(g);
                EXPECT_EQ(peaks_of(m, r, b), idx) << "cluster " << b;
                EXPECT_EQ(gidx, idx) << "cluster " << b;
                EXPECT_GE(n, 1);
            }
        }
    }
}
