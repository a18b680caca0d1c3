// Monte Carlo randomisation files: every study's pair of preprocessed maps with
// the values inside the study mask shuffled in blocks of 20 voxels.
#ifndef LIBKZM1_PP_RAND_H
#define LIBKZM1_PP_RAND_H

// Voxels per shuffled block.
enum { KZM1_RAND_BLOCK = 20 };

// Writes randomisation i of n: loads the study mask and the preprocessed maps,
// shuffles every study's maps and writes the whole global map list to the
// randomisation file of i (gzip, level 9, run-length strategy). The third
// argument is not used. Returns 0 (any failure is fatal).
int kzm1_pp_rand(int n, int i, char* unused);

// Shuffles, in place, the two maps of study s (0-based, table order): the
// effect and variance maps of an image study, the lower and upper bound maps of
// a peak study. Both maps receive the same block order and are 0 outside the mask.
void kzm1_pp_randomize_voxels(int s);

#endif
