// The memory that a model's permutation test needs, estimated before the test
// runs from the model's voxel, imputation and study counts, so that a front end
// can warn the user or choose the number of threads.
#ifndef LIBKZM1_PERM_MEM_H
#define LIBKZM1_PERM_MEM_H

class RuvoKzmModelConf;

// Bytes, in 64-bit integers, of the three stages of the test of model with
// perms permutations on threads threads (0: the model's thread count, at
// least 1), from the study table of the analysis state:
//   Recreate          4 V n S + 24000000 (the neighbour index table)
//   load_imputations  4 M V n, twice that in linear-model mode
//   z_dist            A + 4 (S T V n + 2 (M V + T V n)), A = 4 P n S in mean
//                     mode, 4 (P n + M V) in linear-model mode
// with V study-mask voxels, M imputations, n included studies, S their
// subjects (n1 + n2), P permutations and T threads. Linear-model mode: an
// intercept weight of 0 with a moderator weight not 0; anything else counts
// as mean mode. Prints the inputs and the three terms; returns their total.
// A study table without "n1" is fatal.
long long kzm1_perm_mem_required(RuvoKzmModelConf* model, unsigned int perms, unsigned int threads);
// Requires the row "n1" of the string table and reads its cells; returns 0.
int kzm1_perm_mem_required(int, int, int, int, char** table);

// Writes the byte count with a binary unit (B, KB, MB, ... EB) into out (at
// least 16 characters): "1 KB", "1.5 KB", "22.9 MB". Returns the number of
// characters written.
int pretty_bytes(char* out, long long bytes);

#endif
