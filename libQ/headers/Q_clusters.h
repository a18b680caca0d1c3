// Connected components and local peaks of a map on its grid.
//
// Maps are float arrays of `length` voxels on a grid of imgdim = (nx, ny, nz),
// index = x + nx*(y + ny*z). Clusters are the 26-connected sets of voxels whose
// value is greater than 0, numbered 1, 2, ... by mass (sum of values), largest
// first. Neighbours are looked up only inside the grid, so clusters and peaks
// on the faces of the grid are handled like any other.
#ifndef Q_CLUSTERS_H
#define Q_CLUSTERS_H

// The 13 index offsets of the 26-neighbourhood that precede a voxel in index
// order: -1, 1-nx, -nx, -nx-1, nx-s+1, nx-s, nx-s-1, 1-s, -s, -s-1, -nx-s+1,
// -nx-s, -nx-s-1 with s = nx*ny. The other 13 are their negatives.
void Q_set_img_neighbours(int* nifti_neighbours, short* imgdim);

// Labels the clusters of `v_raw` into `v_blobs_img` (all zero on entry; the
// cluster number as a float at each cluster voxel, 0 elsewhere), stores voxel
// counts and masses of cluster c in entry c-1 of `v_sizes` and `v_masses_float`
// and returns the number of clusters. Both arrays need room for as many
// clusters as the map has positive voxels. `mask_length` is not used.
int Q_connected_components_labeling(int length, int mask_length, float* v_raw, float* v_blobs_img,
                                    int* v_sizes, float* v_masses_float, short* imgdim);

// Lists the local peaks of cluster `blob` (voxels whose `v_blobs_img` value is
// `blob`): voxels whose `v_raw` value no neighbour exceeds (ties allowed, NaN
// neighbours ignored), in descending order of value. Both lists need room for
// the cluster's voxel count. Returns the number of peaks.
int Q_threshold_find_local_peaks(int* v_local_peaks_indexs, float* v_local_peaks_values, int length,
                                 float* v_blobs_img, float* v_raw, int blob, short* imgdim);

// Groups the voxels of clusters 1 .. `clusters` in one pass: the voxels of
// cluster c are v_indexs[v_first[c-1]] .. v_indexs[v_first[c] - 1], in index
// order. `v_first` has clusters + 1 entries, `v_indexs` room for every
// clustered voxel (the sum of the sizes). Other values are ignored.
void Q_cluster_voxel_lists(int length, const float* v_blobs_img, int clusters, int* v_first,
                           int* v_indexs);

// The local peaks among the `voxels` indices of `v_indexs` (ascending), as
// Q_threshold_find_local_peaks lists them for a cluster with those voxels.
int Q_find_local_peaks_of_voxels(int* v_local_peaks_indexs, float* v_local_peaks_values,
                                 int voxels, const int* v_indexs, int length, const float* v_raw,
                                 const short* imgdim);

#endif
