// The memory that preprocessing and the steps of a model's fit need,
// estimated before they load anything from what the data folder's headers and
// tables tell, so that a step whose memory cannot be had is refused with the
// permutation test's text (kzm1_mem_fits: a `w` and a `c` line, nothing
// changed) instead of ending half way. Each estimate adds what the step holds
// at once: the maps it loads, those it makes, the buffers of the files it
// reads and writes at the same time, and what its worker threads hold; the
// threads' stacks and allocator arenas are counted by kzm1_mem_fits.
#ifndef LIBKZM1_FIT_MEM_H
#define LIBKZM1_FIT_MEM_H

#include "libkzm1_fit.h"  // kzm1_fit_step

class RuvoKzmModelConf;

// What an estimate is computed from.
struct kzm1_fit_mem_inputs {
    long long L = 0;        // voxels of the grid
    long long V = 0;        // study-mask voxels (the grid when they are not known yet)
    long long studies = 0;  // studies of the study table
    long long n = 0;        // included studies
    long long c = 1;        // coefficients of the model (intercept and moderators)
    long long M = 0;        // imputations
    long long T = 1;        // threads
    long long kernels = 0;  // imputation kernel files of the model's template, and the bytes of the largest
    long long kernelFileBytes = 0;
    long long imageVoxels = 0;  // preprocessing: voxels of the largest t map
};

// Bytes that the step needs with those inputs (without the margin).
long long kzm1_fit_mem_needed(kzm1_fit_step step, const kzm1_fit_mem_inputs& in);
// Bytes that preprocessing needs for in.studies studies (the peak store, the
// template's distance volumes, every study's two maps, the work sets of the
// threads and the reads of the t maps).
long long kzm1_pp_mem_needed(const kzm1_fit_mem_inputs& in);

// Whether the step of model (its configuration, moderators and filter set)
// with `imputations` imputations (mi; the model's own count otherwise) on
// `threads` threads can have its memory, from the data folder's study mask
// (its header; mi counts its voxels), the study table and the share folder's
// kernels. False after the refusal lines of kzm1_mem_fits. True when the
// study mask cannot be read: the step then stops on it with its own message.
bool kzm1_fit_mem_fits(kzm1_fit_step step, const char* model, RuvoKzmModelConf* mc, int imputations, int threads);
// The same for preprocessing of every study of the table on the grid of the
// share mask (its path) on `threads` threads, refused with the advice given.
bool kzm1_pp_mem_fits(const char* s_mask_path, int voxelMM, int threads, const char* s_advice);

#endif
