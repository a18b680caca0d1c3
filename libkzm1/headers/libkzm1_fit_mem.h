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

// The model road: mi and mi_lm run the steps mle, mi, meta and pool one after
// another in one process, under the model's lock.
//
// Before the mle changes anything (before the marker of the fit under way),
// the road checks the memory of every step as each step checks its own, with
// what the steps before it keep in use and with the threads that the road
// has started by then (their stacks and allocator arenas stay with the
// process, and later threads take them again). The model's settings are
// those that its mle makes: the earlier fit's, or the configuration's
// defaults for a new model, with these moderators and filter. 0 when every
// step fits (or the road cannot be estimated: a configuration, a study
// table or a study mask that the mle refuses with its own words), and the
// road is under way from then on; 1 after the refusal lines of the largest
// step without room ("Pooling the imputations of model 'M' on 8 threads,
// the largest step of its fit (mle, mi, meta and pool in one process, with
// 18.3 MB that the steps before it keep in use), needs about ...: ask for
// fewer imputations or threads"), nothing changed. From the start on, large
// blocks are mapped apart from the allocator's heaps (Q_memory_blocks_apart),
// so that what a step frees goes back to the system.
int kzm1_fit_road_start(const char* model, const char* var1, const char* var2, const char* var3, const char* var4,
                        const char* filter, int imputations);
// Between two steps of the road: frees what the step before loaded for
// itself and no later step reads (the study maps of the mle, the imputation
// kernels of mi) and gives the free memory back (Q_memory_give_back).
void kzm1_fit_road_between_steps();
// The road is over, run whole or stopped. While it is under way, a later
// step that its own memory check refuses (memory taken meanwhile) says, after
// its advice, that the steps before it are done and which kzm_engine
// commands finish the fit from that step (with the data folder's absolute
// path).
void kzm1_fit_road_end();

#endif
