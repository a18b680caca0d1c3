// The permutations of the test, drawn or enumerated from one random source
// that the caller hands in, so that a run can be repeated from its seed.
//
// Mean mode: a permutation gives every study a sign (+1 or -1; for a
// two-sample study -1 exchanges its groups); k studies have 2^k patterns.
// Linear-model mode: a permutation is an order of the studies, position j
// taking the data of study order[j]. A position enters the analysis through
// its design row only, so two orders that send every study's data to
// positions of equal design rows give the same permuted analysis: the
// distinct orders are those of the rows, k! / (n_1! n_2! ...) for classes of
// n_c studies whose design rows are equal (k! when every row differs).
//
// Permutation 0 is the identity (every sign +1, the order 0, 1, ..., k-1).
// When the permutations asked are at least the distinct patterns, every
// pattern is run exactly once, the identity first (the exact test);
// otherwise distinct patterns are drawn at random.
#ifndef LIBKZM1_PERM_DRAW_H
#define LIBKZM1_PERM_DRAW_H

#include "libkzm1_perm.h"

#include <gsl/gsl_matrix.h>

#include <random>

// The class of every study (k rows of X): studies whose design rows are
// equal share a class, numbered from 0 in the order of first appearance.
void kzm1_perm_design_classes(const gsl_matrix* X, int* classes);

// The number of distinct permutations of k studies: 2^k sign patterns (mode
// 0), or the orders counted over the classes (mode 1). May be infinite.
double kzm1_perm_pattern_count(int mode, int k, const int* classes);

// The number of permutations that a test asked for `asked` runs: every
// pattern once when there are no more than asked, else asked.
int kzm1_perm_run_count(int asked, double patterns);

// Fills permSigns (mode 0) or permOrders (mode 1) of params with nPerms
// permutations (nPerms as kzm1_perm_run_count gives it), drawn from random
// or, when they are all the patterns, enumerated. classes: the design
// classes of the studies (mode 1). Returns true for the exact test.
bool kzm1_perm_draw_permutations(PermParams* params, const int* classes, std::mt19937& random);

// The identity of each mode.
void kzm1_perm_neutralPermutation(int n, int* signs);
void kzm1_perm_neutralPermutationLm(int n, int* order);

// Whether the n ints of candidate equal one of the vectors perms[0 .. num-1]:
// a plain scan, the reference for the drawing's set of patterns.
bool kzm1_perm_check_permutation(int n, int num, int** perms, const int* candidate);

// Frees permSigns and permOrders and sets them to null.
void kzm1_perm_free_permutations(PermParams* params);

#endif
