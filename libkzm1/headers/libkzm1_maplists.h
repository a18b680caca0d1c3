// The data-folder files that describe the analysis state's lists (kzm_maps.txt,
// kzm_nd.txt) and the loaders that fill the global map list and the per-study
// pointers from map files.
#ifndef LIBKZM1_MAPLISTS_H
#define LIBKZM1_MAPLISTS_H

#include <string>

#include "libkzm1_state.h"

// Most imputations that pooling can load: two maps of each fill the global map list.
enum { KZM1_MAX_IMPUTATIONS = KZM1_MAX_MAPS / 2 };

// kzm_maps.txt: one name of the global map list per line.
int kzm1_save_kzm_maps_txt();
// Checks that kzm_maps.txt lists the two maps of every study of the study
// table in table order, as preprocessing writes them for the study's present
// input ("pp/<s>" and "pp/<s>_var" for an image, "pp/<s>_lower" and
// "pp/<s>_upper" otherwise), and nothing else. Returns 0; otherwise stops the
// command (a `w` line saying what differs, then `c`) and returns -1. A missing
// file is fatal.
int kzm1_check_kzm_maps();
// Reads kzm_maps.txt into the names of the global map list; the slots start
// without data. The loaders that refill the list first free its entries, except
// arrays that a study's pointers still borrow (whoever frees a list map's data
// itself must set its slot to NULL).
int kzm_load_kzm_maps_txt();
// Empties the global map list, its arrays freed, and points the studies'
// pointers that borrowed them at nothing.
void kzm1_unload_global_maps();

// kzm_nd.txt: a header line, then one line per null distribution (name, 5001 counts).
int kzm1_save_nd();
int kzm1_load_nd();

// Loads "%s.nii.gz" for the first 2k names of kzm_maps.txt (k studies), and the
// remaining names too when `all` is not 0. Every map must match the study mask.
void kzm1_load_kzm_maps(int all);
// The same for the first 2k names, read by `threads` worker threads;
// returns the maps' voxel count (0 when none was loaded).
int kzm1_load_kzm_maps_mle(int threads = 1);

// Loads the NIfTI map "<s_name>.nii.gz" into a new array *p_map (the caller
// frees it); a missing map, or one without the study mask's voxel count, is
// fatal. Returns the voxel count.
int kzm1_load_grid_map_or_die(float** p_map, const char* s_name);
// Reads the raw map s_path of exactly count values into a new array *p_map
// (the caller frees it); a missing or short file is fatal.
void kzm1_load_raw_map_or_die(float** p_map, int count, const char* s_path);

// Loads the effect and variance maps of imputation i of every study into the
// per-study pointers: compact raw maps of voxelsMask values when voxelsMask is
// not 0, else NIfTI maps. Returns the number of studies.
int kzm1_load_kzm_maps_imputations(int i, const char* s_folder, int voxelsMask);
// Frees the per-study maps loaded by kzm1_load_kzm_maps_imputations; returns the study
// table's column count.
int kzm1_unload_kzm_maps_one_imputation();
// Reads the effect and variance maps of imputation i of one study into the
// caller's arrays: values first ... first + count - 1 of the compact raw maps
// (voxelsMask values each) when voxelsMask is not 0, else the whole full-grid
// NIfTI maps (the study mask's voxel count; first and count unused). Safe to
// call from several threads; a missing or short file is fatal.
void kzm1_read_imputation_maps(const char* s_folder, int i, const char* s_study, int voxelsMask,
                               int first, int count, float* v_effect, float* v_variance);

// Fills the global map list with the per-imputation meta-analysis maps
// "%s/i%05d/meta_I%05d" and their "_var" twins; returns the new map count.
int kzm1_load_kzm_maps_pool(const char* s_folder, int nimp, int voxelsMask);

// Randomisation files: the one place that names them ("pp/kzm_r%i.bin"),
// shared by the writer, the loader and the count of the command parser.
std::string kzm1_rand_file_path(int i);
// Number of consecutive randomisation files 1, 2, ... that exist.
int kzm1_count_rand_files();
// Replaces the data of the global map list by the maps of randomisation file i
// (names from kzm_maps.txt); returns the gzip close's result.
int kzm1_load_kzm_rand(int i);

#endif
