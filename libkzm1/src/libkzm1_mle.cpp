// Maximum-likelihood fit of a model's meta-regression at every voxel, with
// censored likelihoods for the peak studies, leave-one-out folds and the
// between-study variance tau2.
#include "libkzm1_mle.h"

#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_fit_mem.h"
#include "libkzm1_conf.h"
#include "libkzm1_fit.h"
#include "libkzm1_maplists.h"
#include "libkzm1_pp_inputs.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "Q_distributions.h"
#include "Q_files.h"
#include "Q_matrix.h"
#include "Q_memory.h"
#include "Q_nifti.h"
#include "Q_optim.h"
#include "Q_outputs.h"
#include "Q_smooth.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "Q_table.h"
#include "Q_threads.h"

#include <gsl/gsl_permutation.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

time_t mle_start = 0;
long long mle_iters = 0;
long long mle_totalIters = 0;
int mle_lastPercentage = 0;

// Nelder-Mead settings of the coefficient fit: only the relative test stops it.
static const float NM_ABSTOL = -FLT_MAX;
static const float NM_INTOL = 1.49e-8f;
static const float NM_ALPHA = 1, NM_BETA = 0.5f, NM_GAMMA = 2;
static const int NM_MAXIT = 500;

// Voxels that a worker of the voxel form takes at a time.
static const int MLE_BLOCK = 256;

// ---------------------------------------------------------------------------
// Likelihoods. Each term is formed in double from float inputs and the sum is
// rounded to float after every term.

// ln(Phi(zHi) - Phi(zLo)) from the two log-probabilities a and b, without
// cancellation, in double.
static inline double censored_log_mass(float a, float b)
{
    return a + std::log(-std::expm1((double)(float)(b - a)));
}

static inline float coef_sum(const MleVoxelData* d, int j, float mu, float s)
{
    if (d->exact[j]) {
        const float diff = d->y[j] - mu;
        const float q = diff * diff / d->var[j];
        return (float)(s + 0.5 * (std::log((double)d->var[j]) + q));
    }
    const float zHi = (d->hi[j] - mu) / d->sdHi[j];
    const float zLo = (d->lo[j] - mu) / d->sdLo[j];
    const float a = (float)Q_pz_log(zHi);
    const float b = (float)Q_pz_log(zLo);
    return (float)(s - censored_log_mass(a, b));
}

float mll_d_coef1(float mu, void* data)
{
    const MleVoxelData* d = (const MleVoxelData*)data;
    float s = 0;
    for (int j = 0; j < d->n; j++)
        s = coef_sum(d, j, mu, s);
    return s;
}

float mll_d_coefn(int n, float* beta, void* data)
{
    const MleVoxelData* d = (const MleVoxelData*)data;
    for (int c = 0; c < n; c++)
        Q_matrix_set(d->coefVec, c, 0, beta[c]);
    Q_matrix_m2(d->slotDesign, d->coefVec, d->fitted);
    float s = 0;
    for (int j = 0; j < d->n; j++)
        s = coef_sum(d, j, MATRIX(d->fitted, j, 0), s);
    return s;
}

float mll_d_tau2(float tau2, void* data)
{
    if (tau2 < 0)
        return INFINITY;
    const MleTau2Data* d = (const MleTau2Data*)data;
    float s = 0;
    for (int j = 0; j < d->n; j++) {
        if (d->exact[j]) {
            const float w = tau2 + d->var[j];
            s = (float)(s + 0.5 * (std::log((double)w) + (double)d->r2[j] / w));
        } else {
            const float a = (float)Q_pz_log(d->rHi[j] / std::sqrt((double)(float)(tau2 + d->vHi[j])));
            const float b = (float)Q_pz_log(d->rLo[j] / std::sqrt((double)(float)(tau2 + d->vLo[j])));
            s = (float)(s - censored_log_mass(a, b));
        }
    }
    return s;
}

// ---------------------------------------------------------------------------
// One study at one voxel, as the coefficient fit sees it.

struct StudyValues {
    unsigned char exact;
    float y, var;            // exact
    float lo, sdLo, hi, sdHi;  // censored
    float resp, weight;      // start fit: response and weight
    double logVar;           // ln var of an exact study (the voxel form's)
};

// Whether two studies give every fit the same values: the same exactness and
// the same bits of their effect and variance, or of their bounds.
static bool same_values(const StudyValues& a, const StudyValues& b)
{
    if (a.exact != b.exact)
        return false;
    if (a.exact)
        return memcmp(&a.y, &b.y, sizeof(float)) == 0 && memcmp(&a.var, &b.var, sizeof(float)) == 0;
    const float ra[4] = {a.lo, a.sdLo, a.hi, a.sdHi}, rb[4] = {b.lo, b.sdLo, b.hi, b.sdHi};
    return memcmp(ra, rb, sizeof ra) == 0;
}

static inline bool bounds_coincide(float lower, float upper)
{
    return std::fabs(upper - lower) < KZM1_MLE_EXACT_WIDTH;
}

static inline void study_at_voxel(const Mle_set* set, int i, int v, StudyValues* sv)
{
    if (set->isImage[i]) {
        sv->exact = 1;
        sv->y = set->effect[i][v];
        sv->var = set->variance[i][v];
        sv->resp = sv->y;
        sv->weight = 1 / sv->var;
        sv->logVar = std::log((double)sv->var);
        return;
    }
    const float L = set->lower[i][v], U = set->upper[i][v];
    const float k1 = set->k1[i], k2 = set->k2[i];
    if (bounds_coincide(L, U)) {
        sv->exact = 1;
        sv->y = (L + U) * 0.5f;
        sv->var = k2 * sv->y * sv->y + k1;
        sv->resp = sv->y;
        sv->weight = 1 / sv->var;
        sv->logVar = std::log((double)sv->var);
        return;
    }
    sv->exact = 0;
    sv->lo = L;
    sv->sdLo = std::sqrt(k2 * L * L + k1);
    sv->hi = U;
    sv->sdHi = std::sqrt(k2 * U * U + k1);
    const float m = (L + U) * 0.5f;
    sv->resp = m;
    sv->weight = 1 / (k2 * m * m + k1);
}

// ---------------------------------------------------------------------------
// The fast form of the coefficient likelihoods, for the voxel form of the
// coefficient stage. It sums the same terms in the same order as mll_d_coef1
// and mll_d_coefn and gives the same floats bit for bit: the log-variances of
// the exact studies are taken once per voxel instead of once per evaluation,
// and the log-probabilities and interval masses of the censored studies come
// from the block forms of the distribution functions (Q_distributions.h). An
// interval mass is an approximation with an error bound; where that bound
// leaves the rounding of the running float sum in doubt, the term is taken
// again from the library functions. The first two points of a Brent search
// depend only on its bracket, which most leave-one-out candidates of a voxel
// share: the values of every study at those points are kept for the voxel.

// The censored studies' values at one common mean (or one mean per study).
struct StudyTerms {
    std::vector<float> a;     // log-probability of the upper bound
    std::vector<float> gap;   // that of the lower bound minus a
    std::vector<double> H;    // approximate ln(1 - e^gap)
};

struct FastRecord {
    MleVoxelData* rec;                // the slots, for the fitted means of several coefficients
    const StudyValues* studies;       // the voxel's studies
    std::vector<int> slotStudy;       // the study of each slot of the current fit
    int nSlots;
    std::vector<int> list;            // censored studies whose values are wanted
    std::vector<float> z, logP;       // standardised bounds and their log-probabilities
    std::vector<double> mass;         // approximate ln(1 - e^gap) of the listed studies
    std::vector<float> mu;            // mean of each study
    StudyTerms now;                   // values at the current point
    // Values of every study at points of this voxel's searches.
    enum { KEPT = 6 };
    float keptMu[KEPT];
    StudyTerms kept[KEPT];
    int nKept;
    int calls;                        // evaluations of the current search

    void resize(int nStudies)
    {
        const size_t n = (size_t)std::max(nStudies, 1);
        slotStudy.resize(n);
        list.resize(n);
        z.resize(2 * n);
        logP.resize(2 * n);
        mass.resize(n);
        mu.resize(n);
        for (StudyTerms* t = &now; t != kept + KEPT; t = t == &now ? kept : t + 1) {
            t->a.resize(n);
            t->gap.resize(n);
            t->H.resize(n);
        }
    }
};

// The values of the listed studies at their means f->mu, into t.
static void study_terms(FastRecord* f, int count, StudyTerms* t)
{
    float* zHi = f->z.data();
    float* zLo = zHi + count;
    for (int k = 0; k < count; k++) {
        const int i = f->list[(size_t)k];
        const StudyValues& sv = f->studies[i];
        const float mu = f->mu[(size_t)i];
        zHi[k] = (sv.hi - mu) / sv.sdHi;
        zLo[k] = (sv.lo - mu) / sv.sdLo;
    }
    Q_pz_log_floats(zHi, f->logP.data(), 2 * count);
    const float* a = f->logP.data();
    const float* b = a + count;
    for (int k = 0; k < count; k++) {
        const int i = f->list[(size_t)k];
        t->a[(size_t)i] = a[k];
        zHi[k] = b[k] - a[k];  // the gap, gathered for the block call
        t->gap[(size_t)i] = zHi[k];
    }
    Q_log1mexp_approx(zHi, f->mass.data(), count);
    for (int k = 0; k < count; k++)
        t->H[(size_t)f->list[(size_t)k]] = f->mass[(size_t)k];
}

// s - (a + ln(1 - e^gap)) rounded to float, as the straightforward forms
// give it, from H, an approximation of ln(1 - e^gap) within its bound
// (Q_distributions.h). The exact term lies within `margin` of a + H, and so
// does the exact sum; where both ends of that range round to one float, so
// does the exact sum. Otherwise the term is taken from the library.
static inline float add_censored(float s, float a, float gap, double H)
{
    if (gap >= Q_LOG1MEXP_APPROX_MIN && gap <= Q_LOG1MEXP_APPROX_MAX) {
        const double sum = (double)s - ((double)a + H);
        const double margin = 1.01 * (Q_LOG1MEXP_APPROX_ERROR * std::fabs(H) + Q_LOG1MEXP_APPROX_ABS) +
                              8.9e-16 * (std::fabs((double)a) + std::fabs(H) + std::fabs((double)s));
        const float low = (float)(sum - margin), high = (float)(sum + margin);
        if (low == high)
            return low;
    }
    return (float)(s - ((double)a + Q_log1mexp((double)gap)));
}

// The float sum of the terms of the current fit's slots, in slot order.
static float fast_sum(const FastRecord* f, const StudyTerms& t)
{
    float s = 0;
    for (int j = 0; j < f->nSlots; j++) {
        const int i = f->slotStudy[(size_t)j];
        const StudyValues& sv = f->studies[i];
        const float mu = f->mu[(size_t)i];
        if (sv.exact) {
            const float diff = sv.y - mu;
            const float q = diff * diff / sv.var;
            s = (float)(s + 0.5 * (sv.logVar + q));
            continue;
        }
        s = add_censored(s, t.a[(size_t)i], t.gap[(size_t)i], t.H[(size_t)i]);
    }
    return s;
}

// The censored studies among the slots (or among all studies) into f->list.
static int censored_studies(FastRecord* f, bool all, int nStudies)
{
    int count = 0;
    const int n = all ? nStudies : f->nSlots;
    for (int j = 0; j < n; j++) {
        const int i = all ? j : f->slotStudy[(size_t)j];
        if (!f->studies[i].exact)
            f->list[(size_t)count++] = i;
    }
    return count;
}

// mll_d_coef1 in the fast form.
static float fast_coef1(float mu, void* data)
{
    FastRecord* f = (FastRecord*)data;
    const int nStudies = (int)f->mu.size();
    std::fill(f->mu.begin(), f->mu.end(), mu);
    if (++f->calls <= 2) {
        for (int e = 0; e < f->nKept; e++)
            if (memcmp(&f->keptMu[e], &mu, sizeof mu) == 0)
                return fast_sum(f, f->kept[e]);
        if (f->nKept < FastRecord::KEPT) {
            const int e = f->nKept++;
            f->keptMu[e] = mu;
            study_terms(f, censored_studies(f, true, nStudies), &f->kept[e]);
            return fast_sum(f, f->kept[e]);
        }
    }
    study_terms(f, censored_studies(f, false, nStudies), &f->now);
    return fast_sum(f, f->now);
}

// mll_d_coefn in the fast form: the slots' means from the same matrix
// product.
static float fast_coefn(int n, float* beta, void* data)
{
    FastRecord* f = (FastRecord*)data;
    const MleVoxelData* d = f->rec;
    for (int c = 0; c < n; c++)
        Q_matrix_set(d->coefVec, c, 0, beta[c]);
    Q_matrix_m2(d->slotDesign, d->coefVec, d->fitted);
    for (int j = 0; j < d->n; j++)
        f->mu[(size_t)f->slotStudy[(size_t)j]] = MATRIX(d->fitted, j, 0);
    study_terms(f, censored_studies(f, false, (int)f->mu.size()), &f->now);
    return fast_sum(f, f->now);
}

// ---------------------------------------------------------------------------
// Work set of one worker: the voxel record and every matrix of the fit,
// allocated once for up to maxSlots slots. The matrices that depend on the
// slot count are views of the largest size, re-cut when the count changes.

struct MleWork {
    int maxSlots, ncoef, nslots;
    MleVoxelData rec;
    std::vector<unsigned char> exact;
    std::vector<float> y, var, lo, sdLo, hi, sdHi;
    gsl_matrix *designFull, *fittedFull, *yFull, *wFull, *aFull, *xtFull, *xtwFull;
    gsl_matrix *coefVec, *b, *xtwx, *mx, *beta;
    gsl_matrix_view design, fitted, Y, W, A, xt, xtw;
    gsl_permutation* perm;
    float** P;
    std::vector<float> start, fit;
    std::vector<StudyValues> studies;  // per included study at the current voxel
    std::vector<int> slots, candidate;
    FastRecord fast;
    // The voxel form's last fitted voxel: its studies and coefficients.
    bool havePrevious = false;
    std::vector<StudyValues> previous;
    std::vector<float> previousCoef;

    MleWork(int maxSlots_, int ncoef_, int nStudies)
        : maxSlots(maxSlots_), ncoef(ncoef_), nslots(-1), exact(maxSlots_), y(maxSlots_),
          var(maxSlots_), lo(maxSlots_), sdLo(maxSlots_), hi(maxSlots_), sdHi(maxSlots_),
          start(ncoef_), fit(ncoef_), studies(nStudies), slots(nStudies), candidate(nStudies),
          previous(nStudies), previousCoef(ncoef_)
    {
        fast.rec = &rec;
        fast.studies = studies.data();
        fast.nKept = 0;
        if (nStudies > 0)  // the voxel form
            fast.resize(nStudies);
        const int k = maxSlots > 0 ? maxSlots : 1;
        designFull = Q_calloc_matrix(k, ncoef);
        fittedFull = Q_calloc_matrix(k, 1);
        yFull = Q_calloc_matrix(k, 1);
        wFull = Q_calloc_matrix(k, k);
        aFull = Q_calloc_matrix(ncoef, k);
        xtFull = Q_calloc_matrix(ncoef, k);
        xtwFull = Q_calloc_matrix(ncoef, k);
        coefVec = Q_calloc_matrix(ncoef, 1);
        b = Q_calloc_matrix(ncoef, ncoef);
        xtwx = Q_calloc_matrix(ncoef, ncoef);
        mx = Q_calloc_matrix(ncoef, ncoef);
        beta = Q_calloc_matrix(ncoef, 1);
        perm = gsl_permutation_alloc(ncoef);
        if (perm == NULL)
            Q_out_of_memory("for a matrix");
        P = set_nmmin_P_matrix(ncoef);
        rec.exact = exact.data();
        rec.y = y.data();
        rec.var = var.data();
        rec.lo = lo.data();
        rec.sdLo = sdLo.data();
        rec.hi = hi.data();
        rec.sdHi = sdHi.data();
        rec.coefVec = coefVec;
        use_slots(maxSlots);
    }
    ~MleWork()
    {
        free_nmmin_P_matrix(ncoef, P);
        gsl_permutation_free(perm);
        for (gsl_matrix* m : {designFull, fittedFull, yFull, wFull, aFull, xtFull, xtwFull, coefVec,
                              b, xtwx, mx, beta})
            Q_free_matrix(m);
    }
    MleWork(const MleWork&) = delete;
    MleWork& operator=(const MleWork&) = delete;

    // Cuts the views to n slots (at least one row, so a view is never empty).
    void use_slots(int n)
    {
        if (n == nslots)
            return;
        nslots = n;
        const size_t k = n > 0 ? (size_t)n : 1;
        design = gsl_matrix_submatrix(designFull, 0, 0, k, ncoef);
        fitted = gsl_matrix_submatrix(fittedFull, 0, 0, k, 1);
        Y = gsl_matrix_submatrix(yFull, 0, 0, k, 1);
        W = gsl_matrix_submatrix(wFull, 0, 0, k, k);
        A = gsl_matrix_submatrix(aFull, 0, 0, ncoef, k);
        xt = gsl_matrix_submatrix(xtFull, 0, 0, ncoef, k);
        xtw = gsl_matrix_submatrix(xtwFull, 0, 0, ncoef, k);
        rec.n = n;
        rec.slotDesign = &design.matrix;
        rec.fitted = &fitted.matrix;
    }
};

// Slot j takes study i with its values sv.
static inline void put_slot(const Mle_set* set, MleWork* w, int j, int i, const StudyValues& sv)
{
    if (!w->fast.slotStudy.empty())
        w->fast.slotStudy[(size_t)j] = i;
    w->exact[j] = sv.exact;
    if (sv.exact) {
        w->y[j] = sv.y;
        w->var[j] = sv.var;
    } else {
        w->lo[j] = sv.lo;
        w->sdLo[j] = sv.sdLo;
        w->hi[j] = sv.hi;
        w->sdHi[j] = sv.sdHi;
    }
    if (w->ncoef > 1) {
        gsl_matrix* D = &w->design.matrix;
        Q_matrix_set(D, j, 0, 1);
        for (int c = 1; c < w->ncoef; c++)
            Q_matrix_set(D, j, c, MATRIX(set->X, i, c));
        Q_matrix_set(&w->Y.matrix, j, 0, sv.resp);
        Q_matrix_set(&w->W.matrix, j, j, sv.weight);
    }
}

// Start of the simplex when the weighted least-squares start cannot be used:
// the weighted mean of the responses as intercept, the other coefficients 0.
static bool weighted_mean_start(MleWork* w)
{
    double sw = 0, swy = 0;
    for (int j = 0; j < w->nslots; j++) {
        const double wj = MATRIX(&w->W.matrix, j, j);
        sw += wj;
        swy += wj * MATRIX(&w->Y.matrix, j, 0);
    }
    w->start[0] = (float)(swy / sw);
    for (int c = 1; c < w->ncoef; c++)
        w->start[c] = 0;
    return std::isfinite(w->start[0]);
}

// Fits the coefficients of the slots in the record into w->fit, with the
// straightforward likelihoods or (fast) their fast form.
static void fit_slots(MleWork* w, bool fast)
{
    const int n = w->nslots;
    if (fast) {
        w->fast.nSlots = n;
        w->fast.calls = 0;
    }
    if (w->ncoef == 1) {
        float a = 0, b = 0;
        for (int j = 0; j < n; j++) {
            const float lowest = w->exact[j] ? w->y[j] : w->lo[j];
            const float highest = w->exact[j] ? w->y[j] : w->hi[j];
            if (lowest < a)
                a = lowest;
            if (highest > b)
                b = highest;
        }
        w->fit[0] = fast ? fmin(a, b, fast_coef1, &w->fast, KZM1_MLE_BRENT_TOL)
                         : fmin(a, b, mll_d_coef1, &w->rec, KZM1_MLE_BRENT_TOL);
        return;
    }
    // Start from the weighted least-squares fit of the interval midpoints.
    const int status = Q_lm_a(&w->design.matrix, &w->W.matrix, &w->A.matrix, w->b, &w->xt.matrix,
                              &w->xtw.matrix, w->xtwx, w->mx, w->perm);
    bool usable = status == Q_MATRIX_OK;
    if (usable) {
        Q_matrix_m2(&w->A.matrix, &w->Y.matrix, w->beta);
        for (int c = 0; c < w->ncoef; c++) {
            w->start[c] = MATRIX(w->beta, c, 0);
            usable = usable && std::isfinite(w->start[c]);
        }
    }
    if (!usable && !weighted_mean_start(w)) {
        for (int c = 0; c < w->ncoef; c++)
            w->fit[c] = NAN;
        return;
    }
    float fmin_value = 0;
    int fail = 0, fncount = 0;
    for (int c = 0; c < w->ncoef; c++)
        w->fit[c] = w->start[c];
    if (fast)
        nmmin(w->ncoef, w->P, w->fit.data(), &fmin_value, fast_coefn, &fail, NM_ABSTOL, NM_INTOL,
              &w->fast, NM_ALPHA, NM_BETA, NM_GAMMA, 0, &fncount, NM_MAXIT);
    else
        nmmin(w->ncoef, w->P, w->fit.data(), &fmin_value, mll_d_coefn, &fail, NM_ABSTOL, NM_INTOL,
              &w->rec, NM_ALPHA, NM_BETA, NM_GAMMA, 0, &fncount, NM_MAXIT);
}

// A fit whose intercept came out +inf counts as all-zero coefficients.
static inline void reset_infinite(float* coef, int ncoef)
{
    if (coef[0] > FLT_MAX)
        for (int c = 0; c < ncoef; c++)
            coef[c] = 0;
}

// |hyp . coef| summed in float.
static inline float contrast(int ncoef, const float* hyp, const float* coef)
{
    float s = 0;
    for (int j = 0; j < ncoef; j++)
        s += coef[j] * hyp[j];
    return std::fabs(s);
}

// ---------------------------------------------------------------------------
// The direct form: every full-grid fit over the slot maps of the set.

// Fits voxels first ... last (inclusive) with the slot maps of the set.
static void fit_range(Mle_set* set, int first, int last)
{
    if (last < first)
        return;
    MleWork w(set->nslots, set->ncoef, 0);
    for (int v = first; v <= last; v++) {
        StudyValues sv;
        for (int j = 0; j < set->nslots; j++) {
            const int i = set->slotStudy[j][v];
            study_at_voxel(set, i, v, &sv);
            put_slot(set, &w, j, i, sv);
        }
        fit_slots(&w, false);
        for (int c = 0; c < set->ncoef; c++)
            set->coef[c][v] = w.fit[c];
    }
    for (int v = first; v <= last; v++)
        if (set->coef[0][v] > FLT_MAX)
            for (int c = 0; c < set->ncoef; c++)
                set->coef[c][v] = 0;
}

int kzm1_mle_run_set(Mle_set* set, int first, int last)
{
    if (first == 0 && last == 0)
        last = set->nvoxels - 1;
    fit_range(set, first, last);
    return 0;
}

int kzm1_mle_run_threads(Mle_set* set, int nThreads, int nVoxels)
{
    // The workers get contiguous ranges, at most one per voxel; they are
    // started on explicit ranges, so a chunk that is voxel 0 alone fits only
    // that voxel.
    const std::vector<kzm1_range> ranges = kzm1_thread_ranges(nVoxels, nThreads < 1 ? 1 : nThreads);
    Q_threads threads;
    Q_threads_start(&threads, (int)ranges.size(),
                    [&](int t) { fit_range(set, ranges[(size_t)t].begin, ranges[(size_t)t].end - 1); });
    Q_threads_join(&threads);
    return 0;
}

int kzm1_mle_mark_mins(int ncoef, float* hyp, float* mins, int nvoxels, float** best,
                       float** coef, int slot, int* chosen)
{
    for (int v = 0; v < nvoxels; v++) {
        float s = 0;
        for (int j = 0; j < ncoef; j++)
            s += coef[j][v] * hyp[j];
        const float c = std::fabs(s);
        if (mins[v] > c) {
            mins[v] = c;
            for (int j = 0; j < ncoef; j++)
                best[j][v] = coef[j][v];
            chosen[v] = slot;
        }
    }
    return 0;
}

int kzm1_mle_discard_studies_inds(int nslots, int nvoxels, int** sets, int* drop, int** out)
{
    for (int v = 0; v < nvoxels; v++) {
        const int d = drop[v];
        for (int s = 0; s < d && s < nslots - 1; s++)
            out[s][v] = sets[s][v];
        for (int s = d; s < nslots - 1; s++)
            out[s][v] = sets[s + 1][v];
    }
    return 0;
}

// One progress step of the coefficient or tau2 stage.
static void progress_step()
{
    mle_lastPercentage = reportProgress(mle_start, mle_totalIters, mle_iters, mle_lastPercentage, 100);
    mle_iters++;
}

static long long folds_fits(int n, int nLoo)
{
    long long total = 1;
    for (int f = 1; f <= nLoo; f++)
        total += n - f + 1;
    return total;
}

void kzm1_mle_coef_stage_folds(Mle_set* set, int nLoo, int nThreads)
{
    const int n = set->nslots, nv = set->nvoxels, ncoef = set->ncoef;
    const size_t length = (size_t)nv;
    // Slot sets: at the start slot s holds study s at every voxel.
    int** current = Q_malloc_pint((size_t)n);
    int** scratch = Q_malloc_pint((size_t)n);
    for (int s = 0; s < n; s++) {
        current[s] = Q_malloc_int(length);
        scratch[s] = Q_malloc_int(length);
        for (int v = 0; v < nv; v++)
            current[s][v] = s;
    }
    int* chosen = Q_malloc_int(length);
    int* drop = Q_malloc_int(length);
    float* mins = Q_malloc_float(length);
    float** best = Q_malloc_pfloat((size_t)ncoef);
    for (int c = 0; c < ncoef; c++)
        best[c] = Q_malloc_float(length);

    mle_start = time(NULL);
    mle_totalIters = folds_fits(n, nLoo);
    mle_iters = 0;
    mle_lastPercentage = 0;
    for (int f = 1; f <= nLoo; f++) {
        const int k = n - f + 1;
        for (int v = 0; v < nv; v++) {
            chosen[v] = 0;
            mins[v] = FLT_MAX;
            for (int c = 0; c < ncoef; c++)
                best[c][v] = FLT_MAX;
        }
        set->nslots = k - 1;
        for (int s = 0; s < k; s++) {
            for (int v = 0; v < nv; v++)
                drop[v] = s;
            kzm1_mle_discard_studies_inds(k, nv, current, drop, scratch);
            set->slotStudy = scratch;
            kzm1_mle_run_threads(set, nThreads, nv);
            kzm1_mle_mark_mins(ncoef, set->hyp, mins, nv, best, set->coef, s, chosen);
            progress_step();
        }
        kzm1_mle_discard_studies_inds(k, nv, current, chosen, scratch);
        int** t = current;
        current = scratch;
        scratch = t;
    }
    set->nslots = n - nLoo;
    set->slotStudy = current;
    kzm1_mle_run_threads(set, nThreads, nv);

    for (int s = 0; s < n; s++) {
        free(current[s]);
        free(scratch[s]);
    }
    free(current);
    free(scratch);
    set->slotStudy = NULL;
    set->nslots = n;
    Q_free_vpv_float(ncoef, best);
    free(best);
    free(chosen);
    free(drop);
    free(mins);
}

// ---------------------------------------------------------------------------
// The voxel form: each worker takes blocks of voxels and runs every fold of a
// voxel before the next. A voxel's fits depend only on that voxel, so the
// coefficients are those of the folds form.

// Runs work(first, last, worker) over blocks of the nItems items in nThreads
// threads; the calling thread reports progress (itemsDone of nItems) through
// report until all are done.
template <class MakeWorker, class Report>
static void run_blocks(int nItems, int nThreads, MakeWorker make_worker, Report report)
{
    if (nItems < 1)
        return;
    int t = nThreads < 1 ? 1 : nThreads;
    const int blocks = (nItems + MLE_BLOCK - 1) / MLE_BLOCK;
    if (t > blocks)
        t = blocks;
    std::atomic<int> next(0);
    std::atomic<long long> done(0);
    Q_threads threads;
    Q_threads_start(&threads, t, [&](int) {
        auto worker = make_worker();
        for (;;) {
            const int b = next.fetch_add(1);
            if (b >= blocks)
                break;
            const int first = b * MLE_BLOCK;
            const int last = first + MLE_BLOCK - 1 < nItems ? first + MLE_BLOCK - 1 : nItems - 1;
            worker(first, last);
            done.fetch_add(last - first + 1);
        }
    });
    while (done.load() < nItems) {
        report(done.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Q_threads_join(&threads);
    report(nItems);
}

// All folds and the final coefficients of voxel v, with the slots of w.
static void folds_at_voxel(const Mle_set* set, MleWork* w, int nLoo, int v, float* bestCoef)
{
    const int n = (int)w->studies.size(), ncoef = set->ncoef;
    // A voxel whose studies hold the values of the worker's previous voxel
    // (outside the brain all are 0) has its coefficients.
    bool same = w->havePrevious;
    for (int i = 0; i < n; i++) {
        StudyValues& sv = w->studies[i];
        study_at_voxel(set, i, v, &sv);
        same = same && same_values(sv, w->previous[(size_t)i]);
        w->slots[i] = i;
    }
    if (same) {
        std::copy(w->previousCoef.begin(), w->previousCoef.end(), bestCoef);
        return;
    }
    w->fast.nKept = 0;
    std::copy(w->studies.begin(), w->studies.end(), w->previous.begin());
    w->havePrevious = true;
    int k = n;
    for (int f = 1; f <= nLoo; f++, k--) {
        float minContrast = FLT_MAX;
        int chosen = 0;
        w->use_slots(k - 1);
        for (int s = 0; s < k; s++) {
            for (int j = 0, out = 0; j < k; j++) {
                if (j == s)
                    continue;
                put_slot(set, w, out++, w->slots[j], w->studies[w->slots[j]]);
            }
            fit_slots(w, true);
            reset_infinite(w->fit.data(), ncoef);
            const float c = contrast(ncoef, set->hyp, w->fit.data());
            // The fit of the first candidate stands when no contrast is below
            // the largest float, as the final fit without slot 0 gives it.
            if (s == 0 || minContrast > c)
                for (int j = 0; j < ncoef; j++)
                    bestCoef[j] = w->fit[j];
            if (minContrast > c) {
                minContrast = c;
                chosen = s;
            }
        }
        for (int j = chosen; j < k - 1; j++)
            w->slots[j] = w->slots[j + 1];
    }
    std::copy(bestCoef, bestCoef + ncoef, w->previousCoef.begin());
}

void kzm1_mle_coef_stage(Mle_set* set, int nLoo, int nThreads)
{
    const int n = set->nslots, nv = set->nvoxels, ncoef = set->ncoef;
    mle_start = time(NULL);
    mle_totalIters = folds_fits(n, nLoo);
    mle_iters = 0;
    mle_lastPercentage = 0;
    run_blocks(
        nv, nThreads,
        [set, n, ncoef, nLoo]() {
            auto w = std::make_shared<MleWork>(n, ncoef, n);
            auto coef = std::make_shared<std::vector<float>>(ncoef);
            return [set, w, coef, ncoef, nLoo](int first, int last) {
                for (int v = first; v <= last; v++) {
                    folds_at_voxel(set, w.get(), nLoo, v, coef->data());
                    for (int c = 0; c < ncoef; c++)
                        set->coef[c][v] = (*coef)[c];
                }
            };
        },
        [nv](long long done) {
            // Candidate fits done so far, counted as fractions of full-grid fits.
            mle_iters = done * mle_totalIters / nv;
            mle_lastPercentage =
                reportProgress(mle_start, mle_totalIters, mle_iters, mle_lastPercentage, 100);
        });
}

// ---------------------------------------------------------------------------
// Tau2 stage.

struct Tau2Work {
    MleTau2Data rec;
    std::vector<unsigned char> exact;
    std::vector<float> r2, var, rLo, vLo, rHi, vHi;
    gsl_matrix *beta, *mu;
    // The values of the last fitted voxel, and its tau2: a voxel whose
    // studies have the same values has the same tau2.
    std::vector<float> values, previous;
    bool havePrevious = false;
    float previousTau2 = 0;
    // The fast form of mll_d_tau2: the censored studies, their standardised
    // bounds (upper ones, then lower ones), log-probabilities, gaps and
    // interval masses.
    std::vector<int> censored;
    int nCensored = 0;
    std::vector<double> z, mass;
    std::vector<float> logP, gap;

    Tau2Work(int n, int ncoef)
        : exact(n), r2(n), var(n), rLo(n), vLo(n), rHi(n), vHi(n), values((size_t)5 * n),
          previous((size_t)5 * n), censored((size_t)std::max(n, 1)), z((size_t)std::max(2 * n, 2)),
          mass((size_t)std::max(n, 1)), logP((size_t)std::max(2 * n, 2)), gap((size_t)std::max(n, 1))
    {
        rec.exact = exact.data();
        rec.n = n;
        rec.r2 = r2.data();
        rec.var = var.data();
        rec.rLo = rLo.data();
        rec.vLo = vLo.data();
        rec.rHi = rHi.data();
        rec.vHi = vHi.data();
        beta = Q_calloc_matrix(ncoef, 1);
        mu = Q_calloc_matrix(n > 0 ? n : 1, 1);
    }
    ~Tau2Work()
    {
        Q_free_matrix(beta);
        Q_free_matrix(mu);
    }
    Tau2Work(const Tau2Work&) = delete;
    Tau2Work& operator=(const Tau2Work&) = delete;
};

// mll_d_tau2 in its fast form, the same floats bit for bit (see the fast
// form of the coefficient likelihoods).
static float fast_tau2(float tau2, void* data)
{
    if (tau2 < 0)
        return INFINITY;
    Tau2Work* w = (Tau2Work*)data;
    const MleTau2Data* d = &w->rec;
    const int K = w->nCensored;
    double* zHi = w->z.data();
    double* zLo = zHi + K;
    for (int k = 0; k < K; k++) {
        const int j = w->censored[(size_t)k];
        zHi[k] = d->rHi[j] / std::sqrt((double)(float)(tau2 + d->vHi[j]));
        zLo[k] = d->rLo[j] / std::sqrt((double)(float)(tau2 + d->vLo[j]));
    }
    Q_pz_log_floats(zHi, w->logP.data(), 2 * K);
    const float* a = w->logP.data();
    const float* b = a + K;
    for (int k = 0; k < K; k++)
        w->gap[(size_t)k] = b[k] - a[k];
    Q_log1mexp_approx(w->gap.data(), w->mass.data(), K);
    float s = 0;
    for (int j = 0, k = 0; j < d->n; j++) {
        if (d->exact[j]) {
            const float var = tau2 + d->var[j];
            s = (float)(s + 0.5 * (std::log((double)var) + (double)d->r2[j] / var));
        } else {
            s = add_censored(s, a[k], w->gap[(size_t)k], w->mass[(size_t)k]);
            k++;
        }
    }
    return s;
}

static float tau2_at_voxel(const Mle_set* set, Tau2Work* w, int v)
{
    const int n = w->rec.n, ncoef = set->ncoef;
    if (ncoef > 1) {
        for (int c = 0; c < ncoef; c++)
            Q_matrix_set(w->beta, c, 0, set->coef[c][v]);
        Q_matrix_m2(set->X, w->beta, w->mu);
    }
    for (int i = 0; i < n; i++) {
        const float mu = ncoef == 1 ? set->coef[0][v] : MATRIX(w->mu, i, 0);
        if (set->isImage[i]) {
            const float d = set->effect[i][v] - mu;
            w->exact[i] = 1;
            w->r2[i] = d * d;
            w->var[i] = set->variance[i][v];
            continue;
        }
        const float L = set->lower[i][v], U = set->upper[i][v];
        const float k1 = set->k1[i], k2 = set->k2[i];
        if (bounds_coincide(L, U)) {
            const float m = (U + L) * 0.5f;
            const float d = m - mu;
            w->exact[i] = 1;
            w->r2[i] = d * d;
            w->var[i] = k2 * m * m + k1;
        } else {
            w->exact[i] = 0;
            w->rLo[i] = L - mu;
            w->vLo[i] = k2 * L * L + k1;
            w->rHi[i] = U - mu;
            w->vHi[i] = k2 * U * U + k1;
        }
    }
    for (int i = 0; i < n; i++) {
        float* key = &w->values[(size_t)5 * i];
        key[0] = w->exact[i];
        key[1] = w->exact[i] ? w->r2[i] : w->rLo[i];
        key[2] = w->exact[i] ? w->var[i] : w->vLo[i];
        key[3] = w->exact[i] ? 0 : w->rHi[i];
        key[4] = w->exact[i] ? 0 : w->vHi[i];
    }
    if (w->havePrevious && memcmp(w->values.data(), w->previous.data(), sizeof(float) * w->values.size()) == 0)
        return w->previousTau2;
    w->values.swap(w->previous);
    w->havePrevious = true;
    w->nCensored = 0;
    for (int i = 0; i < n; i++)
        if (!w->exact[i])
            w->censored[(size_t)w->nCensored++] = i;
    w->previousTau2 = fmin(0, KZM1_MLE_TAU2_MAX, fast_tau2, w, KZM1_MLE_BRENT_TOL);
    return w->previousTau2;
}

void kzm1_mle_tau2_stage(const Mle_set* set, float scale, int nThreads, float* tau2)
{
    const int nv = set->nvoxels;
    const int n = set->X != NULL ? Q_matrix_nrow(set->X) : set->nslots;
    mle_start = time(NULL);
    mle_totalIters = nv / 10000;
    mle_iters = 0;
    mle_lastPercentage = 0;
    if (nThreads <= 1) {
        Tau2Work w(n, set->ncoef);
        for (int v = 0; v < nv; v++) {
            if (v % 10000 == 0)
                progress_step();
            tau2[v] = tau2_at_voxel(set, &w, v) * scale;
        }
        return;
    }
    run_blocks(
        nv, nThreads,
        [set, n, scale, tau2]() {
            auto w = std::make_shared<Tau2Work>(n, set->ncoef);
            return [set, w, scale, tau2](int first, int last) {
                for (int v = first; v <= last; v++)
                    tau2[v] = tau2_at_voxel(set, w.get(), v) * scale;
            };
        },
        [](long long done) {
            // Steps of 10000 voxels, as the single-thread loop counts them.
            mle_iters = done / 10000;
            mle_lastPercentage =
                reportProgress(mle_start, mle_totalIters, mle_iters, mle_lastPercentage, 100);
        });
}

// ---------------------------------------------------------------------------
// Report.

int kzm1_mle_write_report_file(char* folder, float coefSmooth, float tau2Smooth, float tau2Scale,
                               int voxelMM, char* corTemplate, int voxelsMask, int nLoo,
                               int seconds)
{
    static char s_path[Q_BUFFER];
    // The folder is given with its ending "/" or without.
    const size_t length = strlen(folder);
    Q_format(s_path, Q_BUFFER, "%s%s%s", folder, length > 0 && folder[length - 1] == '/' ? "" : "/",
             KZM_FIT_FIRST_REPORT);
    FILE* f = Q_openw("%s", s_path);
    if (f == NULL) return -1;
    char s_date[32];
    timeToString(time(NULL), s_date);
    int status = 0;
    auto line = [&](int written) {
        if (written < 0)
            status = -1;
    };
    line(fprintf(f, "====== RUVO KZM MLE Report =====\n"));
    line(fprintf(f, "Folder: %s\n", folder));
    line(fprintf(f, "Date finished: %s\n", s_date));
    line(fprintf(f, "Seconds taken: %d\n", seconds));
    line(fprintf(f, "Coefficients smooth: %f\n", coefSmooth));
    line(fprintf(f, "Tau2 smooth: %f\n", tau2Smooth));
    line(fprintf(f, "Tau2 scale factor: %f\n", tau2Scale));
    line(fprintf(f, "Voxel size %d\n", voxelMM));
    line(fprintf(f, "Correlation template %s\n", corTemplate));
    line(fprintf(f, "Voxels in mask %d\n", voxelsMask));
    line(fprintf(f, "Number of Leave-One-Out fold for coefficients: %d\n", nLoo));
    line(fprintf(f, "======--------------------======\n"));
    if (Q_closew(f, status == 0) != 0) return -1;
    Q_written_note(s_path);
    return 0;
}

// ---------------------------------------------------------------------------
// Driver.

// Coefficients of Var(g) = k1 + k2 g^2 of a study with n1 (and n2) subjects;
// k2 = 1 - (df - 2) / (df J^2) with Hedges' correction J.
static void variance_coefficients(int n1, int n2, double factor, float* k1, float* k2)
{
    double k1d, c;
    float a, b;
    if (n2 == 0) {
        k1d = factor / n1;
        a = (float)((n1 - 2) / 2.0);
        b = (float)((n1 - 1) / 2.0);
        c = (n1 - 3) / 2.0;
    } else {
        const int N = n1 + n2;
        k1d = (1.0 / n1 + 1.0 / n2) * factor;
        a = (float)((N - 3) / 2.0);
        b = (float)((N - 2) / 2.0);
        c = (N - 4) / 2.0;
    }
    const float diff = Q_loggamma(a) - Q_loggamma(b);
    const float R = (float)std::exp((double)diff);
    const float R2 = R * R;
    *k1 = (float)k1d;
    *k2 = (float)(1 - c * R2);
}

// The model's thread count: its own, else the configuration's, else 1.
static int thread_count(RuvoKzmConf* conf, RuvoKzmModelConf* model)
{
    return kzm1_announce_threads(kzm1_model_threads(*conf, model));
}

static void smooth_map(float* map, float sigma)
{
    if (!(sigma > 0))
        return;
    nifti_1_header* hdr = get_kzm1_hdr();
    short dims[3] = {hdr->dim[1], hdr->dim[2], hdr->dim[3]};
    float sizes[3] = {hdr->srow_x[0], hdr->srow_y[1], hdr->srow_z[2]};
    const int length = *get_kzm1_length();
    std::vector<float> out((size_t)length);
    Q_smooth3d(map, out.data(), sigma, dims, sizes);
    std::memcpy(map, out.data(), sizeof(float) * (size_t)length);
}

// A hypothesis weight; an empty one is 0, and one that is no number is NaN,
// which the check of the weights refuses.
static float hyp_value(const char* text)
{
    float value = 0;
    if (text == NULL || text[0] == '\0') return 0.0f;
    return Q_cell_float(text, &value) == Q_CELL_NUMBER ? value : NAN;
}

// The per-study arrays of the fit; the maps belong to the global map list.
struct MleStudies {
    int n;
    std::vector<unsigned char> isImage;
    std::vector<float> k1, k2;
    std::vector<float*> effect, variance, lower, upper;

    explicit MleStudies(int n_)
        : n(n_), isImage(n_), k1(n_), k2(n_), effect(n_), variance(n_), lower(n_), upper(n_)
    {
    }
};

// The hypothesis weights form the contrast that every later stage tests: one
// weight for the intercept and one for each moderator the model has. They
// must be finite, not all zero on the model's coefficients (else the pooled
// z map would be 0 / 0 at every voxel), and zero beyond them (a weight on a
// moderator the model lacks would leave the contrast empty just as well).
static bool hypothesis_usable(const float* hyp, int ncoef)
{
    bool nonzero = false;
    for (int j = 0; j < 5; j++) {
        if (!std::isfinite(hyp[j]) || (j >= ncoef && hyp[j] != 0))
            return false;
        nonzero = nonzero || hyp[j] != 0;
    }
    return nonzero;
}

int kzm1_mle(char* model, const char* var1, const char* var2, const char* var3, const char* var4,
             const char* hyp0, const char* hyp1, const char* hyp2, const char* hyp3,
             const char* hyp4, const char* filter)
{
    const float hyp[5] = {hyp_value(hyp0), hyp_value(hyp1), hyp_value(hyp2), hyp_value(hyp3),
                          hyp_value(hyp4)};
    kzm1_print_text('i',
                    "Executing mle for '%s' with var1 '%s' var2 '%s' var3 '%s' var4 '%s' "
                    "hyp=[%f,%f,%f,%f,%f] and filter '%s'",
                    model, var1, var2, var3, var4, hyp[0], hyp[1], hyp[2], hyp[3], hyp[4], filter);
    const char* vars[4] = {var1, var2, var3, var4};
    int ncoef = 1;
    for (const char* v : vars)
        if (v[0] != 0)
            ncoef++;
    if (!hypothesis_usable(hyp, ncoef))
        return kzm1_cancel("The hypothesis weights of model '%s' (hyp=[%f,%f,%f,%f,%f]) must be "
                           "finite numbers, not all zero, and zero beyond the intercept and "
                           "the model's %d moderators: they form the contrast that the model "
                           "tests",
                           model, hyp[0], hyp[1], hyp[2], hyp[3], hyp[4], ncoef - 1);
    // A study-table cell that the model would read as a number, and is none,
    // is refused before anything is loaded, registered or created.
    const std::string cells = kzm1_model_cells_problem(var1, var2, var3, var4, filter);
    if (!cells.empty())
        return kzm1_cancel("Model '%s' cannot be fitted: %s", model, cells.c_str());

    kzm1_model_hold fitting;
    if (kzm1_fit_step_begin(model, KZM1_FIT_MLE, &fitting) != 0)
        return -1;
    RuvoKzmConf conf;
    if (conf.LoadConf() != KZM_CONF_OK)
        return kzm1_stop_conf_missing();
    if (kzm1_check_kzm_maps() != 0)
        return -1;
    // The fit takes long: a folder that its results cannot be written to is
    // refused before it starts.
    const std::string analysis = std::string("analysis_") + model;
    if (kzm1_require_writable_folders({".", analysis, analysis + "/mi"}) != 0)
        return -1;
    RuvoKzmModelConf* mc = conf.GetModelConf(model);
    if (mc != NULL) {
        fprintf(stderr, "There's already an existing model with name '%s'. Data will be overwritten.\n",
                model);
    } else {
        const int created = conf.AddNewModel(model);
        mc = conf.GetModelConf(model);
        if (created != 0 || mc == NULL)
            return kzm1_cancel("Couldn't create configuration for new Model '%s'", model);
    }
    mc->SetVar1(var1);
    mc->SetVar2(var2);
    mc->SetVar3(var3);
    mc->SetVar4(var4);
    mc->SetFilter(filter);
    mc->SetHyp(hyp[0], hyp[1], hyp[2], hyp[3], hyp[4]);
    if (!kzm1_fit_mem_fits(KZM1_FIT_MLE, model, mc, 0, kzm1_model_threads(conf, mc)))
        return -1;

    const time_t started = time(NULL);
    kzm1_load_studymask();
    kzm1_load_kzm_maps_mle(kzm1_model_threads(conf, mc));
    kzm1_attach_studies();
    const int nvoxels = *get_kzm1_length();

    kzm1_print_text('a', "Starting MLE...");
    char** table = get_kzm_table();
    const int rowStudy = Q_get_table_row_pos_or_die(table, "study");
    const int rowN1 = Q_get_table_row_pos_or_die(table, "n1");
    const int rowN2 = Q_get_table_row_pos(table, "n2");

    std::vector<int> included((size_t)(Q_table_ncol(table) > 0 ? Q_table_ncol(table) : 1));
    const int n = kzm1_get_included(included.data(), var1, var2, var3, var4, filter);
    mc->SetNStudies(n);

    const float coefSmooth = mc->GetMleCoefSmooth();
    const float tau2Smooth = mc->GetMleTau2Smooth();
    const float tau2Scale = mc->GetMleTau2Scale();
    const int nLoo = kzm1_mle_nLoo(n);
    mc->SetMleNLeaveOneOut(nLoo);

    const int t = thread_count(&conf, mc);
    mc->SetNThreads(t);

    printf("ncoef: %d\n", ncoef);
    // Every fold and the final fit need at least one study per coefficient.
    if (n < nLoo + ncoef)
        return kzm1_cancel("MLE needs at least %d included studies (%d leave-one-out folds and %d "
                          "coefficients), but %d are included",
                          nLoo + ncoef, nLoo, ncoef, n);
    gsl_matrix* X = kzm1_mat_x(n, included.data(), var1, var2, var3, var4);
    // The folders are made once the fit can start: a refused one leaves none.
    static char s_folder[Q_BUFFER];
    Q_format(s_folder, Q_BUFFER, "%s%s/", "analysis_", model);
    kzm1_fit_step_writes(model, KZM1_FIT_MLE);
    Q_mkdir("%s", s_folder);
    Q_mkdir("%s/mi", s_folder);

    kzm1_print_text('a', "Estimating coefficients...");
    // The study maps are those of the global map list, which the check of
    // kzm_maps.txt has matched to the studies' inputs.
    MleStudies st(n);
    auto listed = [](const char* study, const char* suffix) {
        return get_kzm1_vpv_maps()[Q_get_string_pos_or_die(*get_kzm_maps(), get_kzm_vs_maps(), "pp/%s%s",
                                                           study, suffix)];
    };
    for (int i = 0; i < n; i++) {
        const char* name = TABLE(table, rowStudy, included[i] + 1);
        st.isImage[i] = Q_file_exists_2(name, ".nii.gz");
        if (st.isImage[i]) {
            st.effect[i] = listed(name, "");
            st.variance[i] = listed(name, "_var");
        } else {
            st.lower[i] = listed(name, "_lower");
            st.upper[i] = listed(name, "_upper");
        }
    }
    for (int i = 0; i < n; i++) {
        const char* name = TABLE(table, rowStudy, included[i] + 1);
        const double factor = st.isImage[i] ? kzm1_var_reduction(name) : 1.0;
        const int n1 = kzmtable_subjects(TABLE(table, rowN1, included[i] + 1));
        const int n2 = rowN2 >= 0 ? kzmtable_subjects(TABLE(table, rowN2, included[i] + 1)) : 0;
        variance_coefficients(n1, n2, factor, &st.k1[i], &st.k2[i]);
    }

    std::vector<float*> coef((size_t)ncoef);
    for (int c = 0; c < ncoef; c++)
        coef[c] = Q_calloc_float((size_t)nvoxels);
    Mle_set set;
    set.ncoef = ncoef;
    set.nvoxels = nvoxels;
    set.nslots = n;
    set.isImage = st.isImage.data();
    set.k1 = st.k1.data();
    set.k2 = st.k2.data();
    set.coef = coef.data();
    set.upper = st.upper.data();
    set.lower = st.lower.data();
    set.effect = st.effect.data();
    set.variance = st.variance.data();
    set.slotStudy = NULL;
    std::memcpy(set.hyp, hyp, sizeof hyp);
    set.X = X;
    printf("nLoo: %d\n", nLoo);
    kzm1_mle_coef_stage(&set, nLoo, t);

    for (int c = 0; c < ncoef; c++)
        smooth_map(coef[c], coefSmooth);
    Q_save_nifti(*get_kzm1_hdr(), 1001, 0, ncoef, nvoxels, coef.data(), "%s/mi/coeff.nii.gz",
                 s_folder);
    kzm1_print_text('o', "Estimating coefficients...");

    kzm1_print_text('a', "Estimating tau2...");
    std::vector<float> tau2((size_t)nvoxels);
    kzm1_mle_tau2_stage(&set, tau2Scale, t, tau2.data());
    smooth_map(tau2.data(), tau2Smooth);
    float* tau2Maps[1] = {tau2.data()};
    Q_save_nifti(*get_kzm1_hdr(), 1001, 0, 1, nvoxels, tau2Maps, "%s/mi/tau2.nii.gz", s_folder);
    kzm1_print_text('o', "Estimating tau2...");

    const int seconds = (int)(time(NULL) - started);
    static char s_template[Q_BUFFER];
    Q_format(s_template, Q_BUFFER, "%s", mc->GetCorTemplate());
    const int report = kzm1_mle_write_report_file(s_folder, coefSmooth, tau2Smooth, tau2Scale,
                                                  mc->GetVoxelMM(), s_template,
                                                  mc->GetVoxelsMask(), nLoo, seconds);
    const Q_output_failure failure = Q_last_output_failure();
    const std::string report_failure = report != 0 ? Q_output_error_text(failure.path, failure) : "";
    const int saved = kzm1_conf_save_model(conf, model);
    printf("incl is %d\n", n);
    for (int c = 0; c < ncoef; c++)
        free(coef[c]);
    Q_free_matrix(X);
    if (report != 0)
        return kzm1_cancel("%s", report_failure.c_str());
    if (saved != 0)
        return kzm1_cancel("Couldn't save the model configuration of '%s': %s", model, kzm1_conf_failure().c_str());
    kzm1_fit_step_done(model, KZM1_FIT_MLE);
    kzm1_print_text('d', "MLE");
    return 0;
}
