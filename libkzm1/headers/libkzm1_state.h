// The process-wide analysis state: the grid of the study mask with its header
// and voxel count, the study mask and atlas, the global map list of named maps,
// the list of named null distributions, and for every study of the study table
// a pointer to its current effect map and variance map.
#ifndef LIBKZM1_STATE_H
#define LIBKZM1_STATE_H

#include "libkzmtable.h"
#include "Q_nifti.h"
#include "Q_status.h"

// Capacity of a map list (global maps, null distributions). Every append checks
// it and stops with a fatal error rather than write past the end. The per-study
// pointers hold KZM1_MAX_STUDIES entries, which the study table's loader enforces.
enum {
    KZM1_MAX_MAPS = 3000,
    KZM1_ND_VALUES = 5001  // values of a null distribution: thresholds 0, 0.001, ..., 5
};

// Accessors: each returns the address of its element (for the lists, their
// first cell). The study mask and atlas accessors return the arrays themselves.
nifti_1_header* get_kzm1_hdr();
int* get_kzm1_length();
float* get_kzm1_v_studymask();
float* get_kzm1_v_atlas();
char** get_kzm_vs_maps();
float** get_kzm1_vpv_maps();
int* get_kzm_maps();
char** get_kzm_vs_nds();
float** get_kzm1_vpv_nds();
int* get_kzm_nds();
float** get_kzm1_vp_pointers();
float** get_kzm1_vp_pointers_var();

// Named map lists: a triple (count, names, arrays) whose two arrays hold
// KZM1_MAX_MAPS cells. Names are kept whole and compared exactly.
// True when a study's effect or variance pointer borrows the array.
bool kzm1_map_borrowed_by_a_study(const float* v_map);
// kzm1_add_map returns a new zeroed array of `length` floats stored in the slot
// of the formatted name, appending the name when it is absent.
float* kzm1_add_map(int* p_count, char** vs_names, int length, float** vpv_arrays,
                    const char* p_template, ...) Q_PRINTF(5, 6);
// Frees the entry of the formatted name and moves the later entries down; a
// name that is not in the list is fatal ("ID '%s' not found").
void kzm1_discard_map(int* p_count, char** vs_names, float** vpv_arrays,
                      const char* p_template, ...) Q_PRINTF(4, 5);

// Points every study's effect and variance pointers at the global maps named
// after the study (and the study followed by "_var"); returns the map count.
int kzm1_attach_studies();

// Loads "kzm_mask.nii.gz" of the current folder; returns the number of voxels
// inside the mask (value not 0; NaN counts as inside), the length of compact maps.
int kzm1_load_studymask();

// Loads the atlas of voxel size mm from the share folder of the install root;
// an atlas on another grid than the study mask is fatal. Returns its voxel count.
int kzm1_load_atlas(int mm);

// Variance coefficients of the Hedges g of n studies (0-based table indexes):
// Var(g) = k1 + k2 * g^2. Returns n.
int kzm1_get_k1_k2(int n, const int* studies, float* k1, float* k2);
// The same for one study of sample sizes n1 and n2 (n2 = 0: one-sample).
void kzm1_k1_k2_of_study(int n1, int n2, float* k1, float* k2);

#endif
