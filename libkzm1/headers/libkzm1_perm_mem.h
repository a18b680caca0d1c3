// The memory that a model's permutation test needs, estimated before the test
// runs from the model's voxel, imputation and study counts, so that a front end
// can warn the user or choose the number of threads.
#ifndef LIBKZM1_PERM_MEM_H
#define LIBKZM1_PERM_MEM_H

#include "Q_memory.h"

class RuvoKzmModelConf;

// Bytes, in 64-bit integers, of the three stages of the test of model with
// perms permutations asked on threads threads (0: the model's thread count,
// at least 1), from the study table of the analysis state, as the test
// allocates them:
//   Recreate          0: the test recreates no subjects (the line keeps the
//                     term for the front ends that read it)
//   load_imputations  2 x 4 M V n: the effect maps and their variances; with
//                     peak studies also the imputation model (the fit's
//                     weights of every study over the W support voxels of
//                     the fit, the bounds of the p peak studies, the tau2 map,
//                     in linear-model mode every study's fitted mean over the
//                     support and over the study mask, the peak studies'
//                     bounds over the support, the imputation
//                     kernels of the model's template with each voxel's
//                     kernels, and every peak study's random fields over the
//                     voxels that those kernels read around the study mask,
//                     counted from the data folder's study mask and the
//                     kernel files, the whole grid without them) and, while
//                     it is read, three grid maps (in linear-model mode also
//                     the coefficient maps)
//   z_dist            the permutation vectors, and the largest of: their
//                     drawing; the permutations (nuisance coefficients in
//                     linear-model mode without peak studies, per worker its
//                     block set, two grid maps and the TFCE's tables, the Z
//                     maps of two batches; with peak studies the moments of
//                     their draws, the fits of two batches and, in
//                     linear-model mode, each worker's coefficient maps and
//                     imputed values of a batch over a block); the corrected maps; with what the
//                     test holds throughout (the program, the study mask, the
//                     TFCE neighbour table)
// with V study-mask voxels, M imputations, n included studies, the
// permutations that the test runs (every distinct pattern once when there
// are no more than perms: 2^n sign patterns, or the orders of the studies
// counted over equal design rows), the workers that it starts for the
// threads (kzm1_perm_worker_count), and the grid's voxels from the header of
// the model's correlation template in the share folder (the 2 mm grid when
// it cannot be read). The mode is kzm1_perm_test_mode's: the model's
// hypothesis must select one (the test and ramgauge refuse it before they
// estimate when it does not). A peak study is
// one without a t map (<study>.nii.gz); W comes from the data folder's study
// mask and the model's MleCoefSmooth (V without a study mask). Prints the
// inputs (with S, the included studies' subjects n1 + n2, the permutations
// run and the workers), after a line that says so when the workers are fewer
// than the threads ("Using 218 threads instead of the 99999 asked: ..."), and
// the three terms. Returns the peak, the
// imputations and z_dist together. A study table without "n1" is fatal.
long long kzm1_perm_mem_required(RuvoKzmModelConf* model, unsigned int perms, unsigned int threads);
// The same total without printing: what the permutation test checks against
// the memory it can have before it loads anything.
long long kzm1_perm_mem_needed(RuvoKzmModelConf* model, unsigned int perms, unsigned int threads);
// The memory that the test asks for before it runs: the estimate with a
// margin of KZM1_PERM_MEM_MARGIN_PERCENT, for what the estimate leaves out
// (allocator overhead, the libraries' own buffers).
enum { KZM1_PERM_MEM_MARGIN_PERCENT = Q_MEMORY_MARGIN_PERCENT };
long long kzm1_perm_mem_with_margin(long long estimate);
// Whether a run whose estimate (without the margin) is `estimate` bytes and
// that starts `threads` worker threads besides the calling one can have its
// memory (Q_memory_fits, with the margin added). When it cannot, the command
// is cancelled (kzm1_cancel: a `w` and a `c` line) with "<run> needs about
// 1.2 GB of memory (a margin of 10 % included)[ and 72.0 MB for the stacks
// and allocator arenas of its 1 worker thread(s)], but 600.0 MB are available
// (RLIMIT_AS): <advice>" (Q_memory_refusal), and false is returned. Every
// step that estimates what it needs refuses with this one text, before it
// loads anything.
bool kzm1_mem_fits(const char* s_run, long long estimate, int threads, const char* s_advice);
// Requires the row "n1" of the string table and reads its cells; returns 0.
int kzm1_perm_mem_required(int, int, int, int, char** table);

// Q_format_bytes: the byte count with a binary unit ("22.9 MB").
int pretty_bytes(char* out, long long bytes);

#endif
