// Threshold-free cluster enhancement (TFCE) of a statistic map on a grid.
//
// TFCE(v) = sum over the heights h of a ladder with h <= value(v) of
// e(v, h)^E * h^H, where e(v, h) is the voxel count of the cluster that holds
// v among the voxels whose value is at least h. The ladder starts at FLT_MIN
// and climbs in steps of max/100 (single precision) while h <= max, max being
// the largest finite value of the map: about 101 heights, none when no value
// is positive. There is no factor for the height step.
//
// Maps hold n floats, one per grid voxel in index order. The spatial layout
// comes only from a neighbour table of n * k ints: entry v*k + j is the j-th
// neighbour of voxel v, -1 for none; entries that are negative or not below n
// are ignored. Neighbour counts k are 6 (faces) or 26 (faces, edges and
// corners); other counts are refused.
#ifndef LIBKZM1_TFCE_H
#define LIBKZM1_TFCE_H

#include "Q_nifti.h"

// Fills the neighbour table (n*k entries, allocated by the caller) of the grid
// of the header, in the offset order (1,0,0), (0,-1,0), (0,0,-1), (-1,0,0),
// (0,1,0), (0,0,1) for k = 6, and for k = 26 with dx = 1, 0, -1 outermost,
// then dy = -1, 0, 1, then dz = -1, 0, 1, (0,0,0) left out. A neighbour is
// linked only when both it and the voxel lie at least two voxels inside every
// face of the grid, so every link is mutual. Returns n, or -1 (table
// untouched) for a k other than 6 and 26.
int kzm1_tfce_gen_neighbors(int n, int k, nifti_1_header* hdr, int* table);

// TFCE of map into out (n floats) with height exponent H, extent exponent E
// and the neighbour table of k per voxel. Labels the whole ladder in one pass
// from the top height down, each voxel joining its clusters once (union-find),
// with links taken as mutual. Returns 0, or -1 (out all 0) for a k other
// than 6 and 26.
int kzm1_tfce(const float* map, int n, float H, float E, int k, float* out, const int* table);

// The same by a breadth-first labelling of the map at every height of the
// ladder (kzm1_tfce_connected_components and kzm1_tfce_add_layer). Slower;
// kept as the reference that kzm1_tfce is tested against. On a table whose
// links are all mutual the two agree.
int kzm1_tfce_literal(const float* map, int n, float H, float E, int k, float* out,
                      const int* table);

// Labels the clusters of the voxels whose value is at least h (NaN never is):
// labels (n ints) receive 0 below h and the cluster numbers 1, 2, ... in the
// order of each cluster's first voxel; clusterValues[c-1] (room for n
// clusters) the voxel count of cluster c raised to E. Every cluster grows
// breadth-first from its first voxel through the table's links. Returns the
// number of clusters.
int kzm1_tfce_connected_components(const float* map, int n, float h, float E, int k,
                                   const int* table, int* labels, float* clusterValues);

// Adds one layer: every voxel of cluster c > 0 gains h^H * clusterValues[c-1].
int kzm1_tfce_add_layer(float* out, int n, float h, float H, const int* labels,
                        const float* clusterValues);

// The largest value of the map, NaN passed over; -FLT_MAX for an empty map.
float kzm1_tfce_max_image(const float* map, int n);

// out[v] = 1 where map[v] >= threshold, else 0 (NaN gives 0). Returns 0.
int kzm1_tfce_threshold_image(const float* map, int n, float* out, float threshold);

// Reads a neighbour table from a binary file of records of k int32 values in
// host order, at most n records. Returns the number of whole records read,
// or -1 when the file cannot be opened.
int kzm1_tfce_load_neighbors(const char* path, int n, int k, int* table);

#endif
