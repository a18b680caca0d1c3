// Recreation of subject-level data. The recreation makes, for every included
// study, n1 (and n2) standardised subject maps whose correlations between
// neighbouring voxels follow the correlation template; the permutation test
// does not use it, since subjects recreated from a template do not follow the
// studies' own smoothness. It draws from the process-wide random sources and
// runs in the calling thread.
#ifndef LIBKZM1_PERM_RECREATE_H
#define LIBKZM1_PERM_RECREATE_H

#include "libkzm1_conf.h"
#include "libkzm1_perm.h"

// A record of the neighbour index file: three pairs (neighbour's grid index,
// correlation volume), -1 ending the list.
enum { KZM1_NEIGHBOUR_PAIRS = 3, KZM1_NEIGHBOUR_RECORD = 2 * KZM1_NEIGHBOUR_PAIRS };

// Recreates the subjects of every included study: fills studyN1, studyN2,
// studyK1, studyK2, studyNs and recreatedSubjects (n1 + n2 compact maps per
// study, group 1 first; group 2 is drawn before group 1). Reads the
// correlation template "<root>/share/cor_<name>.nii.gz" and the neighbour
// index file "<root>/share/indexes_<name>.bin" of the model. A listed
// neighbour outside the study mask is taken as absent (one warning line).
// Returns 0, or -1 after a `w` line naming the file when a resource is
// missing or does not fit the grid of the study mask.
int kzm1_perm_recreate_studies(PermParams* params, char** table, RuvoKzmModelConf* model);

// Recreates n subjects of one group into n new maps out[0 .. n-1]: at every
// study-mask voxel in grid order n values of mean 0 and variance 1 whose
// correlations with the voxel's listed neighbours follow cor[volume][voxel].
// Maps hold nOut values at the running position among the mask voxels, or
// with nOut 0 the grid's voxel count at the grid index. Every listed
// neighbour must be a mask voxel that precedes the voxel. Returns 1, or 0
// after a `w` line (no maps) when a neighbour breaks that rule.
int kzm1_perm_recreate_study(int n, float** cor, const int* indexTable, float** out, int nOut);

// Reads the first maxVoxels records of "<root>/share/indexes_<name>.bin"
// (little-endian int32) into table (maxVoxels * KZM1_NEIGHBOUR_RECORD ints).
// Returns maxVoxels, or -1 when the file cannot be opened or is shorter.
int kzm1_perm_loadNeighborsIndexes(const char* corTemplate, int* table, int maxVoxels);

// Copies the voxel's leading pairs whose neighbour index is not -1 into
// index[] and corIndex[] (room for 3) and returns their number, 0 to 3.
int kzm1_perm_get3PrevNeighbors(int voxel, int* index, int* corIndex, const int* table);

// Frees what the recreation allocated (recreatedSubjects) and sets it to null.
void kzm1_perm_free_subjects(PermParams* params);

#endif
