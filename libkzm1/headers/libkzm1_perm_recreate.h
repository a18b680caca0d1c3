// The drawing of the permutations of both modes, and the recreation of
// subject-level data.
//
// The permutations give every study a sign (mean mode: the sign of its whole
// effect maps; for a two-sample study an exchange of its groups) or reorder
// the studies (linear-model mode). The recreation makes, for every included
// study, n1 (and n2) standardised subject maps whose correlations between
// neighbouring voxels follow the correlation template; the permutation test
// does not use it, since subjects recreated from a template do not follow the
// studies' own smoothness. Everything here draws from the process-wide random
// sources and runs in the calling thread.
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

// The unpermuted vectors: n2 zeros then n1 ones (with n2 = 0: n1 signs +1);
// and the identity order 0, 1, ..., n-1.
void kzm1_perm_neutralPermutation(int n1, int n2, int* out);
void kzm1_perm_neutralPermutationLm(int n, int* out);

// Number of distinct permutations drawn before draws may repeat: for k
// studies in linear-model mode 1 up to k = 2, then (k-1)! up to k = 9, then
// INT_MAX; for a study's vector 2^n1 sign vectors of a one-sample study, and
// the binomial coefficient (n1 + n2 over n1) of group assignments of a
// two-sample study, INT_MAX when larger.
int kzm1_perm_lm_cap(int k);
int kzm1_perm_vector_cap(int n1, int n2);

// Whether the n ints of candidate equal an earlier vector perms[q] (the sign
// patterns of the mean mode or the orders of the linear-model mode) for some
// q below num. A plain scan of every earlier vector; the drawing itself keeps
// the vectors drawn in a hash set instead, as a long run compares each draw
// with thousands.
bool kzm1_perm_check_permutation(int n, int num, int** perms, const int* candidate);

// Draws permutations 0 ... nPerms-1 in order into permOrders (linear-model
// mode, from `generator`; prints "Number max of permutations: %d") or into
// permSigns[p] (mean mode: a sign per study, from rand; 2^k patterns exist
// for k studies, and a `w` line says so when nPerms is larger).
// Permutation 0 is the identity; below the cap every draw differs from the
// earlier ones.
void kzm1_perm_draw_permutations(PermParams* params);

// Free what the recreation and the drawing allocated and set it to null.
void kzm1_perm_free_subjects(PermParams* params);
void kzm1_perm_free_permutations(PermParams* params);

#endif
