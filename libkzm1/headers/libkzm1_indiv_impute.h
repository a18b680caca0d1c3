// Random sources of the analysis (uniform and normal draws, group
// assignments, sign flips and study orders of the permutation test) and the
// recreation of subject-level values with given correlations to neighbouring
// voxels.
#ifndef LIBKZM1_INDIV_IMPUTE_H
#define LIBKZM1_INDIV_IMPUTE_H

#include <random>

// Process-wide engines, built before main: `rd` seeds `generator` once.
// Only Q_permute_studies draws from `generator`; a fixed seed
// (generator.seed(s)) gives a reproducible sequence of study orders.
extern std::random_device rd;
extern std::mt19937 generator;

// Number of entries of the normal quantile table behind Q_rnorm_quick.
enum { Q_RNORM_TABLE_SIZE = 5000 };

// The table T[k] = inverse standard normal CDF of 0.5 + (k + 0.5) / 10000,
// k = 0 .. 4999 (ascending, positive).
const double* Q_rnorm_table();

// rand() times 2^-31 in single precision: in [0, 1], exactly 1 for the 64
// largest values of rand().
float Q_runif();
// A standard normal draw from the quantile table: one of 10000 values.
double Q_rnorm_quick();
// out[i] = Q_rnorm_quick() * sd + mean for i < n; nothing for n <= 0.
void Q_rnorm(int n, float* out, float mean, float sd);

// Uniform arrangement of nb zeros and na ones in out[0 .. na + nb - 1].
void Q_permute_2sample(int na, int nb, int* out);
// n random signs (+1 or -1).
void Q_permute_1sample(int n, int* out);
// Uniform random permutation of 0 .. n - 1 (draws from `generator`).
void Q_permute_studies(int n, int* out);
// Pearson correlation of a and b.
float Q_cor(int n, float* a, float* b);
// Placeholder without arguments; does nothing.
void kzm1_perm();

// Subject-level values: n values with sample mean 0 and sample variance 1.
void indiv_impute(int n, float* out);
// The same with correlation r (r1, r2, r3) to earlier neighbour vectors.
void indiv_impute_with_1_voxel_cor(int n, float* out, float r, float* q);
void indiv_impute_with_2_voxel_cor(int n, float* out, float r1, float r2, float* q1, float* q2);
void indiv_impute_with_3_voxel_cor(int n, float* out, float r1, float r2, float r3, float* q1,
                                   float* q2, float* q3);
// Adds centred normal noise to v so that it has mean 0 and the sum of squared
// deviations `target` (shrinking v when it already spreads too much).
void indiv_impute_with_n_voxel_cor_common_add_r(int n, float* v, float target);

// Closed-form variants for standardised neighbours (mean 0, sum of squares
// n - 1): exact target correlations and unit variance.
void indiv_impute_with_1_voxel_cor_quick(int n, float* out, float r, float* q);
void indiv_impute_with_2_voxel_cor_quick(int n, float* out, float r1, float r2, float* q1,
                                         float* q2);
void indiv_impute_with_3_voxel_cor_quick(int n, float* out, float r1, float r2, float r3,
                                         float* q1, float* q2, float* q3);
// Warns about an all-zero vector; a NaN value is fatal (exit status 1).
void kzm1_checkVoxels(int voxel, int n, float* values);

#endif
