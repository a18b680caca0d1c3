// Extraction of mean values inside a region-of-interest mask: for a model,
// every map that its configuration lists, inside a mask of its masks folder;
// in the older form, every map of the data folder's global map list inside a
// mask of the data folder. The means go into the extraction table and report
// (libkzm1_reports.h), which the funnel plots read back.
#ifndef LIBKZM1_EXTRACT_H
#define LIBKZM1_EXTRACT_H

#include <string>
#include <vector>

// The mean of the full-grid map over the n voxels that lie inside both the
// region mask roi and the analysis state's study mask (a value other than 0;
// NaN counts as inside). NaN when n is 0.
float kzm1_extract_mean(int n, float* roi, float* map);

// means[i] = the mean of the model's map maps[i] in the region: names are
// relative to "analysis_<model>"; a ".nii.gz" map is read as a full-grid map
// of `length` voxels, a ".kzmimage.bin" map as a compact map of voxelsMask
// values spread over the study mask. A map with another ending gets NaN. A
// map that cannot be read, or one of another size, is fatal.
void kzm1_extract_load_model_maps_means(const std::vector<std::string>& maps, const char* model,
                                        float* means, float* roi, float* studymask,
                                        int voxelsMask, int length, int n);

// Model form: the region "analysis_<model>/masks/mask_<mask>.nii.gz"; writes
// "analysis_<model>/extracts/extract_<mask>.txt" and ".htm" and opens the
// report, and ends with a `d` line. Returns 0 when both were written; -1 when
// the command stopped (no configuration or model, a mask name that cannot be
// a file name, a region with no voxel in the study mask, a region mask made
// from another fit of the model than its z map's, which a `w` and a `c` line
// name), before anything was written. A missing or mismatched region mask is
// fatal.
int kzm1_extract(const char* model, const char* mask);
// Older form: the region "mask_<mask>.nii.gz" of the data folder and the maps
// of kzm_maps.txt; writes "extract_<mask>.txt" and ".htm". Returns as above.
int kzm1_extract(const char* mask);

#endif
