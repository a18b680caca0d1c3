// The permutation test: the records that pass between its stages, the
// per-study sample sizes and variance coefficients, the table of permutation
// maxima and the family-wise error corrected "1-p" maps.
//
// A compact map holds one value per study-mask voxel in ascending voxel
// order; a grid map one value per voxel of the grid of kzm_mask.nii.gz.
#ifndef LIBKZM1_PERM_H
#define LIBKZM1_PERM_H

#include "libkzm1_lm_fit.h"

#include <gsl/gsl_matrix.h>

#include <mutex>

// The parameter block of one test: settings, included studies, every loaded
// and recreated map and the permutations. Every compact map has nMaskVoxels
// values; arrays indexed by study follow includedStudies.
struct PermParams {
    int nVoxels = 0;            // study-mask voxels: the length of every compact map
    int nPerms = 0;             // number of permutations
    int permMode = -1;          // 0 mean mode, 1 linear-model mode, -1 undecided
    const char* permVar1 = "";  // moderator names of the model ("" when not used)
    const char* permVar2 = "";
    const char* permVar3 = "";
    const char* permVar4 = "";
    const char* permFilter = "";  // filter variable of the model
    float permHyp[5] = {0, 0, 0, 0, 0};  // hypothesis weights: intercept, var1 ... var4
    int nIncluded = 0;                    // k, the number of included studies
    int* includedStudies = nullptr;       // 0-based study indexes, in table order
    char* fweFolder = nullptr;            // name prefix handed to the per-imputation fits
    int imputCount = 0;                   // m, the number of imputations
    int* studyNs = nullptr;               // per study the pair (n1, n2): 2k ints
    int* studyN1 = nullptr;               // per study the group sizes (n2 0: one-sample)
    int* studyN2 = nullptr;
    float* studyK1 = nullptr;  // per study: variance of Hedges g = k1 + k2 g^2
    float* studyK2 = nullptr;
    float*** recreatedSubjects = nullptr;  // mean mode: per study, n1 + n2 subject maps
    float*** recreatedScratch = nullptr;   // mean mode: per study, n1 + n2 zeroed maps
    float*** imputEffects = nullptr;       // per imputation, per study: effect map
    float*** imputVariances = nullptr;     // linear-model mode: per imputation, per study
    float** pooledEffects = nullptr;       // per imputation: contrast estimate of the
    float** pooledVariances = nullptr;     //   permutation in progress, and its variance
    float*** nuisanceFits = nullptr;  // linear-model mode: [imputation][voxel][study]
    char* analysisFolder = nullptr;   // "analysis_" + model name
    int nMaskVoxels = 0;              // study-mask voxels again (loaders, workers, pooling)
    int*** permSigns = nullptr;       // mean mode: [permutation][study] sign or group vector
    int** permOrders = nullptr;       // linear-model mode: [permutation] order of the k studies
    int threadCount = 1;              // worker threads, at least 1
    int useAccurateHet = 0;           // the model's accurate-heterogeneity flag
    HeterogeneityParams* hetParams = nullptr;
    int* neighbours6 = nullptr;   // per grid voxel its 6 neighbours (kzm1_tfce_gen_neighbors)
    int* neighbours26 = nullptr;  // per grid voxel its 26 neighbours
};

// The four maxima of every permutation, index = permutation number;
// permutation 0 is the unpermuted data.
struct ZMetrics {
    float* maxZ = nullptr;        // largest Z
    float* maxNegZ = nullptr;     // largest -Z (the smallest Z until the permutations end)
    float* maxTFCE = nullptr;     // largest TFCE of the Z map
    float* maxNegTFCE = nullptr;  // largest TFCE of the -Z map
};

// The private work block of one worker thread.
struct ImputParams {
    gsl_matrix* centredDesign = nullptr;  // design of the included studies, moderators centred
    gsl_matrix* rawDesign = nullptr;      // the same design uncentred
    temporal_lm_matrices* lmMatrices = nullptr;  // work set with the contrast of permHyp
    std::mutex* mapsMutex = nullptr;             // lm_maps_mutex
    float*** subjectValues = nullptr;  // mean mode: per study, n1 + n2 subject maps
    float** studyEffects = nullptr;    // per study: effect and variance map of the
    float** studyVariances = nullptr;  //   current permutation and imputation
};

// Gives the four arrays of metrics nPerms zero-filled values each (none for
// 0 permutations, but valid blocks that may be freed); returns 0.
int kzm1_perm_init_metrics(ZMetrics* metrics, int nPerms);
// Frees the four arrays and sets them to null.
void kzm1_perm_free_metrics(ZMetrics* metrics);

// Linear-model mode: from the study table (string-table layout, one row per
// variable) fills studyN1, studyN2, studyK1, studyK2 and studyNs of the
// nIncluded studies of includedStudies with new arrays. The rows "study" and
// "n1" must exist (fatal otherwise); without a row "n2", or with an n2 cell of
// 0 or "NA", a study is one-sample.
void kzm1_perm_fill_ns_ks(PermParams* params, char** table);

#endif
