// Threshold-free cluster enhancement: neighbour tables, the enhancement of
// small hand-made maps in both forms, and the union-find form against the
// breadth-first form on random smooth maps.
#include "libkzm1_tfce.h"
#include "Q_smooth.h"
#include "testkit.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// A grid of nx x ny x nz voxels with signed voxel sizes and the mm origin of voxel 0.
nifti_1_header grid_header(short nx, short ny, short nz, float sx = -2, float sy = 2, float sz = 2,
                           float ox = 90, float oy = -126, float oz = -72)
{
    nifti_1_header hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.dim[0] = 3;
    hdr.dim[1] = nx;
    hdr.dim[2] = ny;
    hdr.dim[3] = nz;
    hdr.srow_x[0] = sx;
    hdr.srow_y[1] = sy;
    hdr.srow_z[2] = sz;
    hdr.srow_x[3] = ox;
    hdr.srow_y[3] = oy;
    hdr.srow_z[3] = oz;
    return hdr;
}

struct Grid {
    nifti_1_header hdr;
    int nx, ny, nz, n;
    std::vector<int> table6, table26;

    Grid(short x, short y, short z, float sx = -2, float sy = 2, float sz = 2)
        : hdr(grid_header(x, y, z, sx, sy, sz)), nx(x), ny(y), nz(z), n(x * y * z)
    {
        table6.assign(static_cast<size_t>(n) * 6, 0);
        table26.assign(static_cast<size_t>(n) * 26, 0);
        EXPECT_EQ(kzm1_tfce_gen_neighbors(n, 6, &hdr, table6.data()), n);
        EXPECT_EQ(kzm1_tfce_gen_neighbors(n, 26, &hdr, table26.data()), n);
    }
    int at(int i, int j, int k) const { return i + nx * (j + ny * k); }
    const int* table(int k) const { return k == 6 ? table6.data() : table26.data(); }
};

typedef int (*TfceForm)(const float*, int, float, float, int, float*, const int*);

struct Form {
    const char* name;
    TfceForm run;
};
const Form FORMS[] = {{"union-find", kzm1_tfce}, {"breadth-first", kzm1_tfce_literal}};

std::vector<float> enhance(const Form& form, const Grid& g, const std::vector<float>& map, int k,
                           float H = 2, float E = 0.5f)
{
    std::vector<float> out(map.size(), -1.0f);
    EXPECT_EQ(form.run(map.data(), g.n, H, E, k, out.data(), g.table(k)), 0);
    return out;
}

// ---------------------------------------------------------------- neighbour tables

TEST(TfceNeighbours, FacesAndCornersInTableOrderOnAGridWithAMirroredXAxis)
{
    // x size -2 mm: a step of +2 mm in x is one voxel down in index space.
    const Grid g(7, 7, 7);
    const int c = g.at(3, 3, 3);
    const int* faces = g.table6.data() + static_cast<size_t>(c) * 6;
    const int expected6[6] = {g.at(2, 3, 3), g.at(3, 2, 3), g.at(3, 3, 2),
                              g.at(4, 3, 3), g.at(3, 4, 3), g.at(3, 3, 4)};
    for (int j = 0; j < 6; j++) EXPECT_EQ(faces[j], expected6[j]) << "entry " << j;

    const int* all = g.table26.data() + static_cast<size_t>(c) * 26;
    EXPECT_EQ(all[0], g.at(2, 2, 2));   // (1,-1,-1)
    EXPECT_EQ(all[1], g.at(2, 2, 3));   // (1,-1,0)
    EXPECT_EQ(all[3], g.at(2, 3, 2));   // (1,0,-1)
    EXPECT_EQ(all[12], g.at(3, 3, 2));  // (0,0,-1)
    EXPECT_EQ(all[13], g.at(3, 3, 4));  // (0,0,1): the centre is left out between them
    EXPECT_EQ(all[14], g.at(3, 4, 2));  // (0,1,-1)
    EXPECT_EQ(all[24], g.at(4, 4, 3));  // (-1,1,0)
    EXPECT_EQ(all[25], g.at(4, 4, 4));  // (-1,1,1)
}

TEST(TfceNeighbours, OnlyVoxelsTwoInsideEveryFaceAreLinked)
{
    const Grid g(7, 7, 7);
    struct Case {
        int i, j, k;
        int links6;  // linked entries of the 6 pattern
    };
    const Case cases[] = {
        {3, 3, 3, 6},  // the one voxel whose neighbours all lie inside
        {2, 3, 3, 5},  // next to the outer band: the link outwards is -1
        {2, 2, 2, 3},  // a corner of the inner region
        {1, 3, 3, 0},  // in the outer band: no links at all, not even inwards
        {0, 0, 0, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.i << "," << t.j << "," << t.k);
        const int* links = g.table6.data() + static_cast<size_t>(g.at(t.i, t.j, t.k)) * 6;
        int linked = 0;
        for (int j = 0; j < 6; j++) linked += links[j] >= 0;
        EXPECT_EQ(linked, t.links6);
    }
}

TEST(TfceNeighbours, EveryLinkIsMutualWhateverTheSignsOfTheVoxelSizes)
{
    const float sizes[][3] = {{-2, 2, 2}, {3, -3, 3}, {4, 4, -4}};
    for (const auto& s : sizes) {
        const Grid g(8, 9, 7, s[0], s[1], s[2]);
        for (int k : {6, 26}) {
            SCOPED_TRACE(testing::Message() << s[0] << " " << s[1] << " " << s[2] << " k " << k);
            const int* t = g.table(k);
            int links = 0, mutual = 0;
            for (int v = 0; v < g.n; v++)
                for (int j = 0; j < k; j++) {
                    const int w = t[static_cast<size_t>(v) * k + j];
                    if (w < 0) continue;
                    links++;
                    for (int o = 0; o < k; o++) mutual += t[static_cast<size_t>(w) * k + o] == v;
                }
            // The inner region of 4 x 5 x 3 voxels is fully linked.
            EXPECT_GT(links, 0);
            EXPECT_EQ(mutual, links);
        }
    }
}

TEST(TfceNeighbours, ANeighbourCountOtherThanSixOrTwentySixIsRefused)
{
    nifti_1_header hdr = grid_header(5, 5, 5);
    std::vector<int> table(125 * 27, 7);
    for (int k : {0, 5, 8, 18, 27}) {
        EXPECT_EQ(kzm1_tfce_gen_neighbors(125, k, &hdr, table.data()), -1) << k;
        std::vector<float> map(125, 1.0f), out(125, 5.0f);
        EXPECT_EQ(kzm1_tfce(map.data(), 125, 2, 0.5f, k, out.data(), table.data()), -1);
        EXPECT_EQ(out, std::vector<float>(125, 0.0f));
    }
    EXPECT_EQ(table, std::vector<int>(125 * 27, 7));
}

// ---------------------------------------------------------------- hand-made maps

// The enhancement of one isolated voxel of value 1 with H = 2 and E = 0.5: the
// sum of the squares of about 101 heights 0, 0.01, ..., 1.
const double ISOLATED_ONE = 33.835;

TEST(Tfce, HeightsAndExtentsByTheirExponents)
{
    const Grid g(7, 7, 7);
    struct Case {
        const char* what;
        float H, E, value;
        int length;  // voxels of a line along z centred on (3, 3, 3)
        double expected;
    };
    const Case cases[] = {
        {"isolated voxel of 1", 2, 0.5f, 1, 1, ISOLATED_ONE},
        {"isolated voxel of 2: heights twice as high", 2, 0.5f, 2, 1, 4 * ISOLATED_ONE},
        {"H 1, E 1: the sum of the heights", 1, 1, 1, 1, 50.5},
        {"H 1, E 1: times the cluster's voxel count", 1, 1, 1, 3, 3 * 50.5},
    };
    for (const Form& form : FORMS)
        for (const Case& t : cases) {
            SCOPED_TRACE(testing::Message() << form.name << ": " << t.what);
            std::vector<float> map(g.n, 0.0f);
            for (int d = -(t.length / 2); d <= t.length / 2; d++) map[g.at(3, 3, 3 + d)] = t.value;
            const std::vector<float> out = enhance(form, g, map, 6, t.H, t.E);
            EXPECT_NEAR(out[g.at(3, 3, 3)], t.expected, 3e-4 * t.expected);
            EXPECT_EQ(out[g.at(3, 4, 3)], 0.0f);
        }
}

TEST(Tfce, ClusterSizeEntersAsItsSquareRootByNeighbourPattern)
{
    const Grid g(9, 9, 9);
    struct Case {
        const char* what;
        int di, dj, dk;  // offset of the second voxel from (4, 4, 4)
        int k;
        bool one_cluster;
    };
    const Case cases[] = {
        {"face neighbours, 6", 1, 0, 0, 6, true},
        {"face neighbours, 26", 0, 0, 1, 26, true},
        {"corner neighbours, 6", 1, 1, 1, 6, false},
        {"corner neighbours, 26", 1, -1, 1, 26, true},
        {"edge neighbours, 6", 0, 1, 1, 6, false},
        {"two voxels apart, 26", 0, 2, 0, 26, false},
    };
    for (const Form& form : FORMS)
        for (const Case& t : cases) {
            SCOPED_TRACE(testing::Message() << form.name << ": " << t.what);
            std::vector<float> map(g.n, 0.0f);
            const int a = g.at(4, 4, 4), b = g.at(4 + t.di, 4 + t.dj, 4 + t.dk);
            map[a] = map[b] = 2.0f;
            const std::vector<float> out = enhance(form, g, map, t.k);
            std::vector<float> alone(g.n, 0.0f);
            alone[a] = 2.0f;
            const float single = enhance(form, g, alone, t.k)[a];
            const float expected = t.one_cluster ? std::sqrt(2.0f) * single : single;
            EXPECT_NEAR(out[a], expected, 1e-4 * expected);
            EXPECT_NEAR(out[b], expected, 1e-4 * expected);
        }
}

TEST(Tfce, MapsWithoutPositiveFiniteHeightsAndNonFiniteVoxels)
{
    const Grid g(7, 7, 7);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int a = g.at(3, 3, 3), b = g.at(3, 3, 4), c = g.at(3, 4, 3);
    for (const Form& form : FORMS) {
        SCOPED_TRACE(form.name);
        // Negative values never gain anything; a zero map has no heights.
        std::vector<float> negative(g.n, -1.0f);
        negative[a] = -5.0f;
        EXPECT_EQ(enhance(form, g, negative, 6), std::vector<float>(g.n, 0.0f));
        EXPECT_EQ(enhance(form, g, std::vector<float>(g.n, 0.0f), 26),
                  std::vector<float>(g.n, 0.0f));

        // An infinite voxel does not set the ladder (its top is the largest
        // finite value) and joins every height; a NaN voxel joins none.
        std::vector<float> map(g.n, 0.0f);
        map[a] = 1.0f;
        map[b] = inf;
        map[c] = nan;
        const std::vector<float> out = enhance(form, g, map, 6);
        EXPECT_NEAR(out[a], std::sqrt(2.0) * ISOLATED_ONE, 0.02);
        EXPECT_NEAR(out[b], std::sqrt(2.0) * ISOLATED_ONE, 0.02);
        EXPECT_EQ(out[c], 0.0f);

        // Only non-finite values: no ladder, nothing gains.
        std::vector<float> only(g.n, 0.0f);
        only[a] = inf;
        only[b] = nan;
        EXPECT_EQ(enhance(form, g, only, 6), std::vector<float>(g.n, 0.0f));
    }
}

TEST(Tfce, ABorderVoxelNeverJoinsAcrossTheOuterBand)
{
    const Grid g(7, 7, 7);
    for (const Form& form : FORMS) {
        SCOPED_TRACE(form.name);
        // (2,3,3) lies in the inner region, (1,3,3) in the outer band: both
        // stay single-voxel clusters, whichever comes first in index order.
        std::vector<float> map(g.n, 0.0f);
        map[g.at(2, 3, 3)] = map[g.at(1, 3, 3)] = 1.0f;
        const std::vector<float> out = enhance(form, g, map, 26);
        EXPECT_NEAR(out[g.at(2, 3, 3)], ISOLATED_ONE, 0.01);
        EXPECT_NEAR(out[g.at(1, 3, 3)], ISOLATED_ONE, 0.01);
    }
}

// ---------------------------------------------------------------- the two forms agree

// A smooth map: Gaussian noise smoothed with sigma 2 voxels, scaled to about
// unit spread, over the whole grid including its outer band.
std::vector<float> smooth_map(const Grid& g, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> raw(g.n), smooth(g.n);
    for (float& v : raw) v = noise(rng);
    short imgdim[3] = {static_cast<short>(g.nx), static_cast<short>(g.ny), static_cast<short>(g.nz)};
    float sizes[3] = {g.hdr.srow_x[0], g.hdr.srow_y[1], g.hdr.srow_z[2]};
    Q_smooth3d(raw.data(), smooth.data(), 4.0f, imgdim, sizes);
    for (float& v : smooth) v *= 4.0f;
    return smooth;
}

TEST(Tfce, UnionFindEqualsBreadthFirstOnRandomSmoothMaps)
{
    const Grid g(24, 28, 20);
    struct Case {
        unsigned seed;
        int k;
        float H, E;
    };
    const Case cases[] = {{1, 6, 2, 0.5f}, {2, 26, 2, 0.5f}, {3, 6, 1.5f, 0.75f},
                          {4, 26, 3, 1}, {5, 6, 2, 0.5f}};
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << t.seed << " k " << t.k);
        std::vector<float> map = smooth_map(g, t.seed);
        if (t.seed == 5) map[g.at(10, 10, 10)] = std::numeric_limits<float>::quiet_NaN();
        const std::vector<float> fast = enhance(FORMS[0], g, map, t.k, t.H, t.E);
        const std::vector<float> literal = enhance(FORMS[1], g, map, t.k, t.H, t.E);
        int enhanced = 0, worst = -1;
        double worst_error = 0;
        for (int v = 0; v < g.n; v++) {
            enhanced += literal[v] > 0;
            const double error = std::fabs(fast[v] - literal[v]) / std::max(1e-30f, std::fabs(literal[v]));
            if (error > worst_error) {
                worst_error = error;
                worst = v;
            }
        }
        EXPECT_GT(enhanced, g.n / 4);
        EXPECT_LE(worst_error, 1e-6) << "voxel " << worst << ": " << fast[worst] << " vs "
                                     << literal[worst];
    }
}

// ---------------------------------------------------------------- labelling and helpers

TEST(TfceLabelling, ClustersAreNumberedByTheirFirstVoxelAndCountedToTheExtentExponent)
{
    const Grid g(7, 7, 7);
    std::vector<float> map(g.n, 0.0f);
    // Cluster 1 begins at the lowest index; a voxel at exactly h counts.
    map[g.at(2, 2, 2)] = 0.5f;
    map[g.at(3, 2, 2)] = 3.0f;
    map[g.at(4, 2, 2)] = 0.2f;  // below h
    map[g.at(2, 4, 4)] = 1.0f;
    map[g.at(3, 4, 4)] = std::numeric_limits<float>::quiet_NaN();
    std::vector<int> labels(g.n, 9);
    std::vector<float> values(g.n, 9.0f);
    EXPECT_EQ(kzm1_tfce_connected_components(map.data(), g.n, 0.5f, 0.5f, 6, g.table6.data(),
                                             labels.data(), values.data()),
              2);
    EXPECT_EQ(labels[g.at(2, 2, 2)], 1);
    EXPECT_EQ(labels[g.at(3, 2, 2)], 1);
    EXPECT_EQ(labels[g.at(4, 2, 2)], 0);
    EXPECT_EQ(labels[g.at(2, 4, 4)], 2);
    EXPECT_EQ(labels[g.at(3, 4, 4)], 0);
    EXPECT_FLOAT_EQ(values[0], std::sqrt(2.0f));
    EXPECT_FLOAT_EQ(values[1], 1.0f);
    EXPECT_EQ(values[2], 0.0f);

    // One layer: h^H times the cluster's value, nothing outside clusters.
    std::vector<float> out(g.n, 1.0f);
    kzm1_tfce_add_layer(out.data(), g.n, 0.5f, 2, labels.data(), values.data());
    EXPECT_FLOAT_EQ(out[g.at(3, 2, 2)], 1.0f + 0.25f * std::sqrt(2.0f));
    EXPECT_FLOAT_EQ(out[g.at(2, 4, 4)], 1.25f);
    EXPECT_FLOAT_EQ(out[g.at(4, 2, 2)], 1.0f);
    kzm1_tfce_add_layer(out.data(), g.n, 0.5f, 3, labels.data(), values.data());
    EXPECT_FLOAT_EQ(out[g.at(2, 4, 4)], 1.375f);
}

TEST(TfceHelpers, MaximumThresholdAndTableFile)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float map[5] = {nan, -3.0f, 2.5f, nan, 1.0f};
    EXPECT_EQ(kzm1_tfce_max_image(map, 5), 2.5f);
    EXPECT_EQ(kzm1_tfce_max_image(map, 0), -FLT_MAX);
    const float negatives[2] = {nan, -7.0f};
    EXPECT_EQ(kzm1_tfce_max_image(negatives, 2), -7.0f);

    float out[5];
    EXPECT_EQ(kzm1_tfce_threshold_image(map, 5, out, 1.0f), 0);
    const float expected[5] = {0, 0, 1, 0, 1};
    for (int v = 0; v < 5; v++) EXPECT_EQ(out[v], expected[v]) << v;

    // Two whole records of k = 3 and a partial third: two records are read.
    kzm_test::TempDir dir;
    const int32_t records[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kzm_test::write_file(dir.file("nb.bin"), std::string(reinterpret_cast<const char*>(records), sizeof records));
    std::vector<int> table(9, -5);
    EXPECT_EQ(kzm1_tfce_load_neighbors(dir.file("nb.bin").c_str(), 3, 3, table.data()), 2);
    EXPECT_EQ(table[5], 6);
    EXPECT_EQ(kzm1_tfce_load_neighbors(dir.file("nb.bin").c_str(), 1, 3, table.data()), 1);
    EXPECT_EQ(kzm1_tfce_load_neighbors(dir.file("missing.bin").c_str(), 3, 3, table.data()), -1);
}

}  // namespace
