// The permutation test: the records that pass between its stages, the
// per-study sample sizes and variance coefficients, the table of permutation
// maxima and the family-wise error corrected "1-p" maps.
//
// A compact map holds one value per study-mask voxel in ascending voxel
// order; a grid map one value per voxel of the grid of kzm_mask.nii.gz.
#ifndef LIBKZM1_PERM_H
#define LIBKZM1_PERM_H

#include "libkzm1_lm_fit.h"
#include "libkzm1_mi_draw.h"

#include <gsl/gsl_matrix.h>

class RuvoKzmModelConf;

#include <mutex>
#include <string>
#include <vector>

// Coefficients of a model: the intercept and up to four moderators.
enum { KZM1_PERM_MAX_COEFFICIENTS = 5 };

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
    float*** imputVariances = nullptr;     // per imputation, per study: variance map
    float** pooledEffects = nullptr;       // per imputation: contrast estimate of the
    float** pooledVariances = nullptr;     //   permutation in progress, and its variance
    float*** nuisanceFits = nullptr;  // linear-model mode: [imputation][voxel][study]
    char* analysisFolder = nullptr;   // "analysis_" + model name
    int nMaskVoxels = 0;              // study-mask voxels again (loaders, workers, pooling)
    int** permSigns = nullptr;        // mean mode: [permutation][study] sign (+1 or -1) of
                                      //   the study's effect maps
    int** permOrders = nullptr;       // linear-model mode: [permutation] order of the k studies
    int threadCount = 1;              // worker threads, at least 1
    int useAccurateHet = 0;           // the model's accurate-heterogeneity flag
    HeterogeneityParams* hetParams = nullptr;
    int* neighbours6 = nullptr;   // per grid voxel its 6 neighbours (kzm1_tfce_gen_neighbors)
    int* neighbours26 = nullptr;  // per grid voxel its 26 neighbours
    // The imputation model, with peak studies (null when every study is an
    // image study). A peak study's imputed values follow the model's fit,
    // which every study's data move; the test follows that fit for the
    // permuted studies. The fit is made at every grid voxel and its
    // coefficient maps smoothed (coefSmooth, sigma in mm), so it is followed
    // over the support: the study-mask voxels and those within the
    // smoothing's reach of them (supportVoxels, their grid indexes in
    // ascending order). Per included study, maps over the support of its
    // log-likelihood of the mean as the fit weighs it, taken as a quadratic:
    // the quadratic's slope at a mean of 0 (studyScore) and minus its
    // curvature (studyInformation), expanded at 0 in mean mode and at the
    // study's fitted mean in linear-model mode; per peak study, compact maps
    // of its bounds, between which the imputation draws (null for an image
    // study); and the compact map of the fit's between-study variance.
    int nSupport = 0;
    int* supportVoxels = nullptr;
    float** studyScore = nullptr;
    float** studyInformation = nullptr;
    float** studyLower = nullptr;
    float** studyUpper = nullptr;
    float* fitTau2 = nullptr;
    int nLeaveOneOut = 0;  // leave-one-out folds of the fit (kzm1_mle_nLoo)
    float coefSmooth = 0;  // the fit's smoothing of its coefficient maps
    // Linear-model mode with peak studies, where every permutation imputes
    // the peak studies again as the imputation does, around the fit of the
    // permuted design: the model's design rows (nIncluded x nCoefficients,
    // row by row, moderators centred); per peak study its bounds over the
    // support, from which the permuted fit takes Newton steps on the censored
    // likelihood (null: the quadratics alone); per study the compact map of the
    // fitted mean around which the imputation drew (imputedMean); per peak
    // study the imputation's own random fields (studyFields, null for an
    // image study; grid voxel x at fieldSlot[x] times kzm1_grf_fieldStride of
    // imputCount); the imputation kernels (kernels) with, per kernel number
    // and compact voxel, the index of the voxel's kernel in kernels->list
    // (voxelKernels[kernel * nMaskVoxels + voxel]); and whether a compact
    // voxel lies in the grid's outer layers (borderVoxels).
    int nCoefficients = 0;
    float* modelDesign = nullptr;
    float** supportLower = nullptr;  // per peak study its bounds over the support
    float** supportUpper = nullptr;  //   (null for an image study), for the Newton steps
    float** imputedMean = nullptr;
    float** studyFields = nullptr;
    int* fieldSlot = nullptr;
    kzm1_mi_kernels* kernels = nullptr;
    int* voxelKernels = nullptr;
    unsigned char* borderVoxels = nullptr;
    const char* corTemplate = "";  // the model's correlation template, whose kernels the imputation used
};

// TFCE of the test, of the observed map and of every permuted one alike:
// height exponent 2, extent exponent 0.5, 6 neighbours.
enum { KZM1_PERM_TFCE_NEIGHBOURS = 6 };
constexpr float KZM1_PERM_TFCE_H = 2.0f;
constexpr float KZM1_PERM_TFCE_E = 0.5f;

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

// ---------------------------------------------------------------- table of maxima
//
// "%s/fwe/maxsMinsZ.asc" of the analysis folder: one line per permutation in
// permutation order (line 1 is permutation 0, the unpermuted data), each the
// four values maxZ, maxNegZ, maxTFCE and maxNegTFCE printed with "%f " (so the
// line ends with a blank), no header.

// Creates the folder "%s/fwe/" of folder, prints "Path to save %s" and writes
// the table of nPerm lines, through a temporary name that is renamed over it.
// Returns 0, or -1 when the file cannot be created (the cause in
// Q_last_output_failure of Q_outputs.h). A failed write is fatal.
int kzm1_perm_save_Z(int nPerm, ZMetrics* metrics, const char* folder);
// Reads the first nPerm lines of the table into the four arrays of metrics
// (allocated by the caller). Returns 0; -1 when the file cannot be opened; -2
// when it holds fewer than nPerm lines of four numbers (what was read stays).
int kzm1_perm_load_Z(int nPerm, ZMetrics* metrics, const char* folder);

// Where a table of numbers cannot be read: the line's number in the file (from
// 1), the cell's column (from 1) and its text, empty when the line ends before
// that column (ended).
struct kzm1_table_fault {
    int line = 0;
    int column = 0;
    std::string word;
    bool ended = false;
};
// Reads a table of numbers without a header (the table of maxima or any table
// of its shape), its fields separated as the study table's (Q_table_fields,
// the first line with a field deciding: blanks in the table that perm
// writes): of every line that has a field, the values of the `count` 1-based
// columns listed in `columns`, appended row by row to *values. Returns the
// number of rows read; -1 when the file cannot be opened; -2 when a line ends
// before one of the columns or holds a field that is not a finite number up
// to it (Q_cell_float; an empty field between two tabs or commas is none),
// with *fault set to the first such cell.
int kzm1_perm_read_table(const char* path, int count, const int* columns,
                         std::vector<float>* values, kzm1_table_fault* fault);

// ---------------------------------------------------------------- corrected maps
//
// The "1-p" value of a statistic against nPerm permutation maxima is the
// fraction of the maxima strictly below it: 1 above the largest, 0 at or
// below the smallest.

// The four corrected maps of the model's pooled Z map "%s/%s_z.nii.gz"
// (folder, model), written into folder with the Z map's header and intent 22:
// corrp_voxel (Z > 0 against maxZ), corrp_voxel_neg (Z < 0: minus the value
// of -Z against maxNegZ), corrp_tfce and corrp_tfce_neg (TFCE of Z and of -Z
// with the test's parameters against maxTFCE and maxNegTFCE); 0
// elsewhere; the four maps replace the earlier ones together (an output set
// of folder). Sorts the four arrays of metrics in place. Returns 0, or -1
// without writing anything when nPerm is below 1 (nothing to correct
// against) or after a `w` and a `c` line when the maps could not be put in
// place. A missing Z map, or one of several volumes, is fatal.
int kzm1_perm_z2p(int nPerm, ZMetrics* metrics, const char* folder, const char* model);
// Sorts the nPerm maxima ascending in place, then for every voxel v < n whose
// statistic is not 0 sets out[v] to the "1-p" value of stat[v] when it is
// positive, and to 0 when it is negative or NaN; out[v] keeps its value where
// stat[v] is 0. Returns 0, or -1 (out untouched) when nPerm is below 1.
int kzm1_perm_z2p(int n, int nPerm, float* maxima, const float* stat, float* out);

// Cluster statistic of a map on the grid of imgdim: out[v] (n floats) = the
// voxel count (masses false) or the sum of values (masses true) of the
// 26-connected cluster of positive values that holds v, 0 at every other
// voxel. Returns the number of clusters.
int kzm1_perm_cluster_map(int n, const float* map, float* out, const short* imgdim, bool masses);

// The voxel count, respectively the mass, of the largest cluster of the voxels
// whose value is at least threshold, on the grid of the analysis header; 0
// when there is none. The cluster arrays are sized by the labelling, so
// maxClusters is not a limit.
int max_blob_clustere(int n, int maxClusters, const float* map, float threshold);
float max_blob_clusterm(int n, int maxClusters, const float* map, float threshold);

// The two maxima of one side of a permutation, from a grid map of n values
// (0 outside the study mask): the largest value among the voxels where mask
// is not 0 (NaN passed over; -FLT_MAX when there is none) and the largest
// TFCE value with the test's parameters (work: n floats; never below 0).
void kzm1_perm_map_maxima(const float* grid, const float* mask, int n, const int* neighbours,
                          float* work, float* maxValue, float* maxTFCE);

// The largest TFCE value of a grid map (n values): kzm1_tfce of map into
// work (n floats) with H, E and the neighbour table of nNeighbours per voxel;
// never below 0.
float peak_tfce(const float* map, int n, float* work, float H, float E, int nNeighbours,
                const int* neighbours);

// The largest TFCE value of a map, never below 0, as the external tool
// "<tool_folder>/fslmaths" computes it with H, E and the connectivity: the map
// (a compact map when n is not the grid's voxel count, expanded over the study
// mask) is saved with the analysis header as "temp%06ii_%f_%f_%f.nii.gz" in
// the working folder, the tool is started as "fslmaths <input> -tfce H E C
// outpath" (no shell; a failed run ends the process with status -1), and
// "outpath.nii.gz" is read back. The input file is removed; outpath.nii.gz stays.
float peak_tfce(const float* map, const char* tool_folder, int n, float H, float E,
                float connectivity);

// ---------------------------------------------------------------- the command

// The mode of the test of a hypothesis (the weights of the intercept and of
// var1 ... var4, compared exactly): 0, mean mode, for 1, 0, 0, 0, 0; 1,
// linear-model mode, for an intercept weight of 0 with a moderator weight not
// 0; -1 for any other hypothesis, which the test and ramgauge refuse with
// KZM1_PERM_NO_MODE.
int kzm1_perm_test_mode(const float* hyp);
extern const char KZM1_PERM_NO_MODE[];
// Why the test refuses a model's hypothesis: KZM1_PERM_NO_MODE for one of
// neither mode, or "Model '<model>' weighs moderator <c> in its hypothesis
// but names no variable for it"; "" when it can be tested. The test and
// ramgauge both ask it.
std::string kzm1_perm_hypothesis_refusal(RuvoKzmModelConf* model);

// The permutation test of a model in the data folder: gives the studies'
// effect maps random signs (mean mode, hypothesis 1, 0, 0, 0, 0) or permutes
// the studies' residuals of the nuisance-only fit (linear-model mode,
// intercept weight 0 and a moderator weight not 0), loads every imputation
// with its variances, computes the null distributions, takes the maxima of
// permutation 0 from the saved pooled Z map, writes
// "analysis_<model>/fwe/maxsMinsZ.asc" and the four corrected maps, records
// nPerm in the model, saves the configuration and prints a `d` line. The
// table, the four maps and the configuration are one output set of the data
// folder (Q_outset.h): they replace the earlier ones together, so a run that
// stops on the way (a failure, SIGINT, SIGTERM, a kill) leaves the earlier
// table, maps and configuration as they were; SIGINT or SIGTERM during the
// commit lets it finish, and then ends the process with an `i` line that
// says whether the results are in place, and the stop lines (Q_signals.h).
// Returns 0 after a complete run; -1 without a configuration, -2 without the model (the block
// on standard error says which); 1 when the test stops (a `w` line with the
// reason, then a `c` line) before anything is written, or when its results
// could not be put in place.
int kzm1_perm(int nPerm, const char* model);
#ifdef KZM_FRONTEND
// The front-end build's form: the same test on `threads` worker threads (at
// least 1) instead of the model's count; it also prints the model's variables
// and hypothesis and the number of included studies, and registers the four
// corrected maps among the model's maps (corrp_voxel.nii.gz,
// corrp_voxel_neg.nii.gz, corrp_tfce.nii.gz, corrp_tfce_neg.nii.gz; an entry
// registered already keeps its place) before it saves the configuration.
int kzm1_perm(int nPerm, const char* model, int threads);
#endif

// Loads imputation i of every included study,
// "<analysisFolder>/mi/i%05d/<study>_I%05d.kzmimage.bin" and its "_var" twin,
// into imputEffects[i] and imputVariances[i]: new arrays of nIncluded new
// maps of nMaskVoxels values; imputEffects and imputVariances must hold
// imputCount pointers. Returns imputCount, or -1
// after a `w` line naming a file that is missing or holds fewer values.
int kzm1_perm_load_imputations(PermParams* params, char** table);

// The imputation model (see PermParams), when the included studies hold a
// peak study: fills the support, studyScore, studyInformation, studyLower,
// studyUpper and fitTau2 from the study maps of pp/ and the model's
// "mi/tau2.nii.gz", and sets nLeaveOneOut and coefSmooth (the model's
// MleCoefSmooth). In linear-model mode each study's quadratic is taken at
// its fitted mean, from the coefficient maps "mi/coeff.nii.gz" and the
// design (rows of kzm1_mat_x), and modelDesign, nCoefficients and the
// imputation's own draw (kzm1_perm_prepare_redraw, with the kernels of
// corTemplate) are filled too. Needs the study sizes and coefficients.
// Returns 0 (also when there is no peak study: nothing is filled), or -1
// after a `w` line that names a missing map or one of another grid, or the
// template whose kernels cannot be loaded.
int kzm1_perm_load_imputation_model(PermParams* params, char** table, float coefSmooth);
// Linear-model mode with peak studies: modelDesign and nCoefficients from
// the design, imputedMean from the fit's coefficient grid maps (coef, as
// many as the design's columns; the fitted means made as the imputation
// makes them), the imputation kernels of corTemplate with voxelKernels and
// borderVoxels, and the peak studies' random fields (studyLower set) as the
// imputation drew them, on params->threadCount threads. Returns 0, or -1
// after a `w` line when no kernel of the template can be loaded.
int kzm1_perm_prepare_redraw(PermParams* params, float* const* coef);
// With the imputation kernels and the study mask loaded: the field slots of
// the grid voxels that the box of any kernel at any study-mask voxel reads,
// numbered in voxel order into slot (the grid's voxel count; -1 for the
// rest; null: not kept), and their number; *kernelTaps (when not null)
// receives the taps (kzm1_grf_taps) of the distinct synthetic kernels of
// those voxels.
int kzm1_perm_redraw_extent(int* slot, unsigned long long* kernelTaps);
// The number of support voxels of a fit smoothed with sigma mm: the voxels of
// the study mask (loaded) and those within the smoothing's reach of them.
int kzm1_perm_support_size(float sigma);
// P(lo < Z < hi) of a standard normal, from the tails, so that an interval
// far in either tail keeps its digits.
double kzm1_perm_interval_mass(double lo, double hi);
// The standard normal density at z.
double kzm1_perm_normal_density(double z);
// The log-likelihood of the mean of a peak study with bounds L and U, log
// P(L < g < U) for g normal around the mean with sd sL at the lower and sU at
// the upper bound (as the fit weighs it): its slope and minus its curvature
// at the mean `at` (both 0 where the interval has no mass there).
void kzm1_perm_censored_score(double L, double U, double sL, double sU, double at, float* score,
                              float* information);
// The imputation draws a normal of mean mu and sd sigma truncated to [L, U]:
// the mean and sd of that draw; the midpoint and 0 where the imputation
// takes the midpoint instead (bounds closer than KZM1_MI_MIDPOINT_GAP, or
// almost no mass between them).
void kzm1_perm_truncated_moments(double mu, double sigma, double L, double U, float* mean,
                                 float* sd);

// Frees what the stages allocated into the block (the imputations, the
// permutations, nuisance fits, study sizes and coefficients, the imputation
// model) and sets those members to null.
void kzm1_perm_free_params(PermParams* params);

#endif
