// Threshold-free cluster enhancement: the neighbour table of a grid, the
// ladder of heights, the breadth-first form (one labelling per height) and the
// union-find form (one pass from the top height down).
#include "libkzm1_tfce.h"

#include "Q_grid.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Offset {
    int dx, dy, dz;
};

const Offset FACES[6] = {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

bool valid_neighbour_count(int k) { return k == 6 || k == 26; }

// The offsets of the k-neighbourhood in table order.
std::vector<Offset> neighbour_pattern(int k)
{
    if (k == 6) return std::vector<Offset>(FACES, FACES + 6);
    std::vector<Offset> pattern;
    for (int dx = 1; dx >= -1; dx--)
        for (int dy = -1; dy <= 1; dy++)
            for (int dz = -1; dz <= 1; dz++)
                if (dx != 0 || dy != 0 || dz != 0) pattern.push_back({dx, dy, dz});
    return pattern;
}

// For every entry of the pattern, the entry of the opposite offset.
std::vector<int> opposite_entries(const std::vector<Offset>& pattern)
{
    std::vector<int> opposite(pattern.size(), -1);
    for (size_t j = 0; j < pattern.size(); j++)
        for (size_t o = 0; o < pattern.size(); o++)
            if (pattern[o].dx == -pattern[j].dx && pattern[o].dy == -pattern[j].dy &&
                pattern[o].dz == -pattern[j].dz)
                opposite[j] = static_cast<int>(o);
    return opposite;
}

float layer_factor(float h, float H) { return H == 2.0f ? h * h : powf(h, H); }

float extent_value(int count, float E)
{
    return E == 0.5f ? sqrtf(static_cast<float>(count)) : powf(static_cast<float>(count), E);
}

// The ladder of heights: FLT_MIN, then steps of top/100 in single precision
// while h <= top, top being the largest finite value. With a finite top of at
// least FLT_MIN the step exceeds half an ulp of every height up to top, so the
// ladder climbs and holds about 101 heights; infinite and NaN values cannot
// make it endless, and the count is bounded even where subnormal steps would
// be flushed to zero.
const size_t MAX_HEIGHTS = 128;

std::vector<float> ladder_of_heights(const float* map, int n)
{
    float top = -FLT_MAX;
    for (int v = 0; v < n; v++)
        if (std::isfinite(map[v]) && map[v] > top) top = map[v];
    std::vector<float> heights;
    if (!(top >= FLT_MIN)) return heights;
    const float step = top / 100.0f;
    for (float h = FLT_MIN; h <= top && heights.size() < MAX_HEIGHTS; h += step) heights.push_back(h);
    return heights;
}

// Union-find over the voxels that joined the ladder, in the order they joined.
// Each root carries the accumulated TFCE of its cluster as a potential: the
// TFCE of a voxel is the sum of `acc` along its path to the root. `open` is
// the lowest level already counted into the root's `acc`.
struct ClusterForest {
    std::vector<int> parent, size, open;
    std::vector<double> acc;

    explicit ClusterForest(size_t m) : parent(m), size(m), open(m), acc(m) {}

    int find(int x)
    {
        while (parent[x] != x) {
            const int p = parent[x];
            const int g = parent[p];
            if (g != p) {  // path halving; x keeps its sum by taking over p's part
                acc[x] += acc[p];
                parent[x] = g;
            }
            x = g;
        }
        return x;
    }
};

// A float map used as int32 codes of its voxels: a level (0 or more) while
// the voxel waits to join, NEVER when it joins no height, and -2 - node once
// it has joined. Copied bytewise, so no float is ever read as an int.
class VoxelCodes {
public:
    static const int32_t NEVER = -1;
    explicit VoxelCodes(float* storage) : storage_(storage) {}
    void set(int v, int32_t code) { std::memcpy(storage_ + v, &code, sizeof code); }
    int32_t get(int v) const
    {
        int32_t code;
        std::memcpy(&code, storage_ + v, sizeof code);
        return code;
    }
    static int32_t joined(int node) { return -2 - node; }
    // The node of a code, -1 for a voxel that has not joined.
    static int node(int32_t code) { return code <= -2 ? -2 - code : -1; }

private:
    float* storage_;
};

}  // namespace

int kzm1_tfce_gen_neighbors(int n, int k, nifti_1_header* hdr, int* table)
{
    if (!valid_neighbour_count(k)) return -1;
    short imgdim[3] = {hdr->dim[1], hdr->dim[2], hdr->dim[3]};
    float sizes[3] = {hdr->srow_x[0], hdr->srow_y[1], hdr->srow_z[2]};
    float origin[3] = {hdr->srow_x[3], hdr->srow_y[3], hdr->srow_z[3]};
    // Offsets in whole millimetres of the absolute voxel sizes: a negative
    // voxel size turns its axis around in index space, the set stays the same.
    const int16_t step[3] = {static_cast<int16_t>(std::abs(static_cast<int16_t>(sizes[0]))),
                             static_cast<int16_t>(std::abs(static_cast<int16_t>(sizes[1]))),
                             static_cast<int16_t>(std::abs(static_cast<int16_t>(sizes[2])))};
    const std::vector<Offset> pattern = neighbour_pattern(k);
    for (int v = 0; v < n; v++) {
        const voxel p = Q_voxel_from_index(v, imgdim, sizes, origin);
        for (int j = 0; j < k; j++) {
            voxel q;
            q.x = static_cast<int16_t>(p.x + step[0] * pattern[j].dx);
            q.y = static_cast<int16_t>(p.y + step[1] * pattern[j].dy);
            q.z = static_cast<int16_t>(p.z + step[2] * pattern[j].dz);
            table[static_cast<size_t>(v) * k + j] = Q_index_from_voxel(q, imgdim, sizes, origin, 1);
        }
    }
    // Keep the mutual links only. A voxel of the outer band links to inner
    // neighbours that do not link back; a labelling that followed such
    // one-way links would make clusters depend on the order of their voxels.
    const std::vector<int> opposite = opposite_entries(pattern);
    for (int v = 0; v < n; v++)
        for (int j = 0; j < k; j++) {
            int& w = table[static_cast<size_t>(v) * k + j];
            if (w >= 0 && (w >= n || table[static_cast<size_t>(w) * k + opposite[j]] != v)) w = -1;
        }
    return n;
}

// ---------------------------------------------------------------- breadth-first form

int kzm1_tfce_connected_components(const float* map, int n, float h, float E, int k,
                                   const int* table, int* labels, float* clusterValues)
{
    std::fill(labels, labels + n, 0);
    std::fill(clusterValues, clusterValues + n, 0.0f);
    std::vector<int> queue;
    int clusters = 0;
    for (int v = 0; v < n; v++) {
        if (!(map[v] >= h) || labels[v] != 0) continue;
        const int c = ++clusters;
        labels[v] = c;
        int count = 1;
        queue.clear();
        queue.push_back(v);
        for (size_t head = 0; head < queue.size(); head++) {
            const int* links = table + static_cast<size_t>(queue[head]) * k;
            for (int j = 0; j < k; j++) {
                const int w = links[j];
                if (w < 0 || w >= n || labels[w] != 0 || !(map[w] >= h)) continue;
                labels[w] = c;
                count++;
                queue.push_back(w);
            }
        }
        clusterValues[c - 1] = static_cast<float>(count);
    }
    for (int c = 0; c < clusters; c++)
        clusterValues[c] = extent_value(static_cast<int>(clusterValues[c]), E);
    return clusters;
}

int kzm1_tfce_add_layer(float* out, int n, float h, float H, const int* labels,
                        const float* clusterValues)
{
    const float factor = layer_factor(h, H);
    for (int v = 0; v < n; v++)
        if (labels[v] > 0) out[v] += factor * clusterValues[labels[v] - 1];
    return 0;
}

int kzm1_tfce_literal(const float* map, int n, float H, float E, int k, float* out,
                      const int* table)
{
    std::fill(out, out + n, 0.0f);
    if (!valid_neighbour_count(k)) return -1;
    std::vector<int> labels(static_cast<size_t>(n));
    std::vector<float> clusterValues(static_cast<size_t>(n));
    for (const float h : ladder_of_heights(map, n)) {
        kzm1_tfce_connected_components(map, n, h, E, k, table, labels.data(), clusterValues.data());
        kzm1_tfce_add_layer(out, n, h, H, labels.data(), clusterValues.data());
    }
    return 0;
}

// ---------------------------------------------------------------- union-find form

int kzm1_tfce(const float* map, int n, float H, float E, int k, float* out, const int* table)
{
    std::fill(out, out + n, 0.0f);
    if (!valid_neighbour_count(k)) return -1;
    const std::vector<float> heights = ladder_of_heights(map, n);
    const int levels = static_cast<int>(heights.size());
    if (levels == 0) return 0;

    // below[i]: the sum of the layer factors of the levels under i.
    std::vector<double> below(static_cast<size_t>(levels) + 1, 0.0);
    for (int i = 0; i < levels; i++) below[i + 1] = below[i] + layer_factor(heights[i], H);

    // Until the results are written, out holds every voxel's working code
    // (VoxelCodes): its top level, the highest height it reaches, and once it
    // has joined its node in the forest. This keeps the pass free of
    // grid-sized allocations.
    VoxelCodes codes(out);
    std::vector<int> first(static_cast<size_t>(levels) + 1, 0);
    for (int v = 0; v < n; v++) {
        if (!(map[v] >= heights[0])) {
            codes.set(v, VoxelCodes::NEVER);
            continue;
        }
        const int top = static_cast<int>(std::upper_bound(heights.begin(), heights.end(), map[v]) -
                                         heights.begin()) - 1;
        codes.set(v, top);
        first[levels - top]++;
    }
    // The joining voxels by descending top level, index order within a level.
    for (int i = 0; i < levels; i++) first[i + 1] += first[i];
    const int joined = first[levels];
    std::vector<int> order(static_cast<size_t>(joined));
    for (int v = 0; v < n; v++) {
        const int top = codes.get(v);
        if (top >= 0) order[first[levels - 1 - top]++] = v;
    }

    // Counts the levels from open[r] - 1 down to i + 1 into root r with its
    // present size.
    ClusterForest forest(static_cast<size_t>(joined));
    auto flush = [&](int r, int i) {
        if (forest.open[r] > i + 1) {
            forest.acc[r] += extent_value(forest.size[r], E) * (below[forest.open[r]] - below[i + 1]);
            forest.open[r] = i + 1;
        }
    };
    for (int s = 0; s < joined; s++) {
        const int v = order[s];
        const int i = codes.get(v);
        codes.set(v, VoxelCodes::joined(s));
        forest.parent[s] = s;
        forest.size[s] = 1;
        forest.open[s] = i + 1;
        forest.acc[s] = 0.0;
        const int* links = table + static_cast<size_t>(v) * k;
        for (int j = 0; j < k; j++) {
            const int w = links[j];
            if (w < 0 || w >= n) continue;
            const int other = VoxelCodes::node(codes.get(w));
            if (other < 0) continue;
            int a = forest.find(other);
            int b = forest.find(s);
            if (a == b) continue;
            flush(a, i);
            flush(b, i);
            if (forest.size[a] < forest.size[b]) std::swap(a, b);
            forest.parent[b] = a;
            forest.acc[b] -= forest.acc[a];
            forest.size[a] += forest.size[b];
        }
    }
    for (int s = 0; s < joined; s++)
        if (forest.parent[s] == s) flush(s, -1);

    std::fill(out, out + n, 0.0f);
    for (int s = 0; s < joined; s++) {
        double total = 0.0;
        int x = s;
        for (; forest.parent[x] != x; x = forest.parent[x]) total += forest.acc[x];
        out[order[s]] = static_cast<float>(total + forest.acc[x]);
    }
    return 0;
}

// ---------------------------------------------------------------- small helpers

float kzm1_tfce_max_image(const float* map, int n)
{
    float top = -FLT_MAX;
    for (int v = 0; v < n; v++)
        if (map[v] > top) top = map[v];
    return top;
}

int kzm1_tfce_threshold_image(const float* map, int n, float* out, float threshold)
{
    for (int v = 0; v < n; v++) out[v] = map[v] >= threshold ? 1.0f : 0.0f;
    return 0;
}

int kzm1_tfce_load_neighbors(const char* path, int n, int k, int* table)
{
    FILE* in = fopen(path, "rb");
    if (!in) return -1;
    int records = 0;
    const size_t width = k > 0 ? static_cast<size_t>(k) : 0;
    while (records < n && width > 0 &&
           fread(table + static_cast<size_t>(records) * width, sizeof(int32_t), width, in) == width)
        records++;
    fclose(in);
    return records;
}
