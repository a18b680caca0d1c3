// Monte Carlo randomisation of the preprocessed study maps: within the study
// mask the values are shuffled in blocks of 20 voxels, so that later steps can
// compare statistics of the real maps with those of spatially scrambled ones
// while short-range structure inside a block survives.
#include "libkzm1_pp_rand.h"

#include "Q_outputs.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_table.h"
#include "libkzm1_maplists.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int find_map(const std::string& name)
{
    const int count = *get_kzm_maps();
    char** names = get_kzm_vs_maps();
    float** data = get_kzm1_vpv_maps();
    for (int j = 0; j < count; ++j)
        if (names[j] != nullptr && name == names[j])
            return data[j] != nullptr ? j : -1;
    return -1;
}

float* map_or_die(const std::string& name)
{
    const int j = find_map(name);
    if (j < 0)
        Q_error("ID '%s' not found", name.c_str());
    return get_kzm1_vpv_maps()[j];
}

// The two maps that preprocessing registered for study s: "pp/<name>" and
// "pp/<name>_var" for an image study, "pp/<name>_lower" and "pp/<name>_upper"
// for a peak study.
void study_maps(int s, float** p_first, float** p_second)
{
    char** table = get_kzm_table();
    const int row = Q_get_table_row_pos_or_die(table, "study");
    const std::string base = std::string("pp/") + table[coords2ind(row, s + 1, Q_table_ncol(table))];
    if (find_map(base) >= 0) {
        *p_first = map_or_die(base);
        *p_second = map_or_die(base + "_var");
    } else if (find_map(base + "_lower") >= 0) {
        *p_first = map_or_die(base + "_lower");
        *p_second = map_or_die(base + "_upper");
    } else {
        Q_error("ID '%s' not found", base.c_str());
    }
}

// A failed write leaves no partial file (so that the count of randomisation
// files never includes it) and is fatal.
void write_or_die(gzFile file, const void* data, size_t bytes, const char* s_path)
{
    if (Q_gzwrite_all(file, data, bytes)) return;
    Q_closew_gz(file, false);
    Q_output_error("%s", s_path);
}

// File layout: the map count M (32-bit), then the M maps of the global map
// list in list order, each with the grid's N floats. A map of the list that
// was not loaded is written as zeros, so the layout always holds M maps.
void write_rand_file(int i)
{
    const std::string path = kzm1_rand_file_path(i);
    const int32_t count = *get_kzm_maps();
    const int length = *get_kzm1_length();
    float** data = get_kzm1_vpv_maps();
    gzFile file = Q_openw_gz_or_die('R', "%s", path.c_str());
    write_or_die(file, &count, sizeof count, path.c_str());
    std::vector<float> zeros;
    for (int j = 0; j < count; ++j) {
        const float* map = data[j];
        if (map == nullptr) {
            zeros.assign((size_t)length, 0.0f);
            map = zeros.data();
        }
        write_or_die(file, map, (size_t)length * sizeof(float), path.c_str());
    }
    if (Q_closew_gz(file, true) != 0) Q_output_error("%s", path.c_str());
}

}  // namespace

void kzm1_pp_randomize_voxels(int s)
{
    float *Y, *V;
    study_maps(s, &Y, &V);
    const int length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();

    // Compact: the mask voxels' values (NaN in the mask counts as inside) to
    // the front, in voxel order.
    int m = 0;
    for (int v = 0; v < length; ++v)
        if (mask[v] != 0) {
            Y[m] = Y[v];
            V[m] = V[v];
            ++m;
        }

    // Exchange every whole block with a uniformly drawn one (itself included);
    // the last m % 20 values stay in place.
    const int blocks = m / KZM1_RAND_BLOCK;
    for (int b = 0; b < blocks; ++b) {
        const int k = Q_runif_int(blocks) - 1;
        if (k == b)
            continue;
        std::swap_ranges(Y + b * KZM1_RAND_BLOCK, Y + (b + 1) * KZM1_RAND_BLOCK,
                         Y + k * KZM1_RAND_BLOCK);
        std::swap_ranges(V + b * KZM1_RAND_BLOCK, V + (b + 1) * KZM1_RAND_BLOCK,
                         V + k * KZM1_RAND_BLOCK);
    }

    // Expand from the end, so no compact value is overwritten before it moves.
    int j = m;
    for (int v = length - 1; v >= 0; --v) {
        if (mask[v] != 0) {
            --j;
            Y[v] = Y[j];
            V[v] = V[j];
        } else {
            Y[v] = 0;
            V[v] = 0;
        }
    }
}

int kzm1_pp_rand(int n, int i, char*)
{
    kzm1_print_text('a', "Preprocessing Monte Carlo permutation %i of %i", i, n);
    kzm1_load_studymask();
    kzm1_load_kzm_maps(0);
    const int studies = Q_table_ncol(get_kzm_table()) - 1;
    for (int s = 0; s < studies; ++s) {
        kzm1_print('.');
        kzm1_pp_randomize_voxels(s);
    }
    write_rand_file(i);

    const int count = *get_kzm_maps();
    float** data = get_kzm1_vpv_maps();
    for (int j = 0; j < count; ++j) {
        free(data[j]);
        data[j] = nullptr;
    }
    kzm1_print('o');
    return 0;
}
