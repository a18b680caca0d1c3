// Dense double matrices with single-precision accessors, products, inverses,
// weighted least squares and the REML between-study variance.
#include "Q_matrix.h"

#include "Q_stats.h"
#include "Q_memory.h"
#include "Q_status.h"

#include <gsl/gsl_blas.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>

#include <cmath>
#include <cstdio>

// GSL's default error handler aborts the process (for example on a singular
// matrix); every status is checked here instead. Called before the first
// GSL call of each entry point that can fail, so that it holds even for
// matrices built by static initialisers of other modules.
static void gsl_handler_off()
{
    static const bool done = (gsl_set_error_handler_off(), true);
    (void)done;
}

static const bool gsl_handler_off_at_start = (gsl_handler_off(), true);

// With GSL's handler off, a product or copy of matrices whose sizes do not
// agree would return an error code and leave its result unwritten; that is a
// programming error, reported instead of giving silently wrong results.
static void sizes_agree(int status)
{
    if (status != GSL_SUCCESS)
        Q_error("Matrix sizes do not agree");
}

// ---------------------------------------------------------------------------
// Allocation and access

static gsl_matrix* checked_matrix(gsl_matrix* m, int nrow, int ncol)
{
    if (m == NULL) {
        if (nrow <= 0 || ncol <= 0)
            Q_error("Matrix of %i rows and %i columns cannot be made", nrow, ncol);
        Q_out_of_memory("for a matrix");
    }
    return m;
}

gsl_matrix* Q_malloc_matrix(int nrow, int ncol)
{
    gsl_handler_off();
    return checked_matrix(nrow > 0 && ncol > 0 ? gsl_matrix_alloc(nrow, ncol) : NULL, nrow, ncol);
}

gsl_matrix* Q_calloc_matrix(int nrow, int ncol)
{
    gsl_handler_off();
    return checked_matrix(nrow > 0 && ncol > 0 ? gsl_matrix_calloc(nrow, ncol) : NULL, nrow, ncol);
}

void Q_free_matrix(gsl_matrix* m)
{
    if (m != NULL)
        gsl_matrix_free(m);
}

int Q_matrix_nrow(gsl_matrix* m_x)
{
    return (int)m_x->size1;
}

int Q_matrix_ncol(gsl_matrix* m_x)
{
    return (int)m_x->size2;
}

void Q_memset_matrix(gsl_matrix* p_start, int /*nrow*/, int /*ncol*/)
{
    gsl_matrix_set_zero(p_start);
}

void Q_matrix_cpy(gsl_matrix* dest, gsl_matrix* src)
{
    sizes_agree(gsl_matrix_memcpy(dest, src));
}

gsl_matrix* Q_matrix_I(int n)
{
    gsl_matrix* m = Q_calloc_matrix(n, n);
    gsl_matrix_set_identity(m);
    return m;
}

gsl_matrix* Q_matrix_from_values(int nrow, std::initializer_list<double> values)
{
    if ((int)values.size() > nrow)
        Q_error("Matrix does not have these rows");
    gsl_matrix* m = Q_calloc_matrix(nrow, 1);
    int row = 0;
    for (double value : values)
        Q_matrix_set(m, row++, 0, (float)value);
    return m;
}

gsl_matrix* Q_matrix_from_voxel(voxel v)
{
    gsl_matrix* m = Q_malloc_matrix(4, 1);
    Q_matrix_set(m, 0, 0, v.x);
    Q_matrix_set(m, 1, 0, v.y);
    Q_matrix_set(m, 2, 0, v.z);
    Q_matrix_set(m, 3, 0, 1);
    return m;
}

static void ordered(int* p_a, int* p_b)
{
    if (*p_a > *p_b) {
        const int t = *p_a;
        *p_a = *p_b;
        *p_b = t;
    }
}

gsl_matrix* Q_matrix_sub(gsl_matrix* m_x, int row1, int row2, int col1, int col2)
{
    ordered(&row1, &row2);
    ordered(&col1, &col2);
    if (row1 < 0 || row2 >= Q_matrix_nrow(m_x))
        Q_error("Matrix does not have these rows");
    if (col1 < 0 || col2 >= Q_matrix_ncol(m_x))
        Q_error("Matrix does not have these columns");
    gsl_matrix* m = Q_malloc_matrix(row2 - row1 + 1, col2 - col1 + 1);
    for (int r = row1; r <= row2; r++)
        for (int c = col1; c <= col2; c++)
            Q_matrix_set(m, r - row1, c - col1, MATRIX(m_x, r, c));
    return m;
}

void Q_matrix_concatenate_cols(gsl_matrix* a, gsl_matrix* b, gsl_matrix* out)
{
    const int rows = Q_matrix_nrow(a) < Q_matrix_nrow(b) ? Q_matrix_nrow(a) : Q_matrix_nrow(b);
    const int na = Q_matrix_ncol(a);
    const int nb = Q_matrix_ncol(b);
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < na; c++)
            Q_matrix_set(out, r, c, MATRIX(a, r, c));
        for (int c = 0; c < nb; c++)
            Q_matrix_set(out, r, na + c, MATRIX(b, r, c));
    }
}

void Q_matrix_print(gsl_matrix* m_x)
{
    const int nrow = Q_matrix_nrow(m_x);
    printf("[");
    for (int r = 0; r < nrow; r++) {
        for (int c = 0; c < Q_matrix_ncol(m_x); c++)
            printf("\t%.3f", MATRIX(m_x, r, c));
        if (r == nrow - 1)
            printf("\t]");
        printf("\n");
    }
}

// ---------------------------------------------------------------------------
// Arithmetic

gsl_matrix* Q_matrix_t(gsl_matrix* m_x)
{
    gsl_matrix* m = Q_malloc_matrix(Q_matrix_ncol(m_x), Q_matrix_nrow(m_x));
    sizes_agree(gsl_matrix_transpose_memcpy(m, m_x));
    return m;
}

void Q_matrix_t(gsl_matrix* m_x, gsl_matrix* m_out)
{
    sizes_agree(gsl_matrix_transpose_memcpy(m_out, m_x));
}

gsl_matrix* Q_matrix_diff(gsl_matrix* m_x1, gsl_matrix* m_x2)
{
    gsl_matrix* m = Q_malloc_matrix(Q_matrix_nrow(m_x1), Q_matrix_ncol(m_x1));
    Q_matrix_diff(m_x1, m_x2, m);
    return m;
}

void Q_matrix_diff(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_out)
{
    sizes_agree(gsl_matrix_memcpy(m_out, m_x1));
    sizes_agree(gsl_matrix_sub(m_out, m_x2));
}

void Q_matrix_add(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_out)
{
    sizes_agree(gsl_matrix_memcpy(m_out, m_x1));
    sizes_agree(gsl_matrix_add(m_out, m_x2));
}

void Q_matrix_m2(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_out)
{
    sizes_agree(gsl_blas_dgemm(CblasNoTrans, CblasNoTrans, 1.0, m_x1, m_x2, 0.0, m_out));
}

gsl_matrix* Q_matrix_m2(gsl_matrix* m_x1, gsl_matrix* m_x2)
{
    gsl_matrix* m = Q_malloc_matrix(Q_matrix_nrow(m_x1), Q_matrix_ncol(m_x2));
    Q_matrix_m2(m_x1, m_x2, m);
    return m;
}

void Q_matrix_m3(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_x3, gsl_matrix* m_m12,
                 gsl_matrix* m_out)
{
    Q_matrix_m2(m_x1, m_x2, m_m12);
    Q_matrix_m2(m_m12, m_x3, m_out);
}

gsl_matrix* Q_matrix_m3(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_x3)
{
    gsl_matrix* m12 = Q_matrix_m2(m_x1, m_x2);
    gsl_matrix* m = Q_matrix_m2(m12, m_x3);
    Q_free_matrix(m12);
    return m;
}

gsl_matrix* Q_matrix_m4(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_x3, gsl_matrix* m_x4)
{
    gsl_matrix* m12 = Q_matrix_m2(m_x1, m_x2);
    gsl_matrix* m34 = Q_matrix_m2(m_x3, m_x4);
    gsl_matrix* m = Q_matrix_m2(m12, m34);
    Q_free_matrix(m12);
    Q_free_matrix(m34);
    return m;
}

gsl_matrix* Q_matrix_m5(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_x3, gsl_matrix* m_x4,
                        gsl_matrix* m_x5)
{
    gsl_matrix* m14 = Q_matrix_m4(m_x1, m_x2, m_x3, m_x4);
    gsl_matrix* m = Q_matrix_m2(m14, m_x5);
    Q_free_matrix(m14);
    return m;
}

void Q_matrix_m5(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_x3, gsl_matrix* m_x4,
                 gsl_matrix* m_x5, gsl_matrix* m_m12, gsl_matrix* m_m34, gsl_matrix* m_m14,
                 gsl_matrix* m_out)
{
    Q_matrix_m2(m_x1, m_x2, m_m12);
    Q_matrix_m2(m_x3, m_x4, m_m34);
    Q_matrix_m2(m_m12, m_m34, m_m14);
    Q_matrix_m2(m_m14, m_x5, m_out);
}

// Pivots below this fraction of the scale of their row and column count as
// zero: the matrix is singular up to rounding (collinear design columns).
static const double SINGULAR_PIVOT = 1e-12;

static double row_scale(gsl_matrix* m_a, int row)
{
    double s = 0;
    for (size_t c = 0; c < m_a->size2; c++)
        s = std::fmax(s, std::fabs(gsl_matrix_get(m_a, row, c)));
    return s;
}

// Whether the LU decomposition `lu` (with pivots `perm`) of `m_a` has a pivot
// that is zero relative to the matrix's own scale. The pivots are judged as
// those of R A C, where R scales every row of A to a largest element of 1 and
// C then every column: this makes the test independent of the units of the
// design's columns. Nothing is allocated.
static bool lu_is_singular(gsl_matrix* m_a, gsl_matrix* lu, gsl_permutation* perm)
{
    const int n = (int)m_a->size1;
    for (int j = 0; j < n; j++) {
        double col = 0;
        for (int i = 0; i < n; i++) {
            const double r = row_scale(m_a, i);
            if (r == 0)
                return true;
            col = std::fmax(col, std::fabs(gsl_matrix_get(m_a, i, j)) / r);
        }
        const double pivot = std::fabs(gsl_matrix_get(lu, j, j));
        const double scaled = pivot / (row_scale(m_a, (int)gsl_permutation_get(perm, j)) * col);
        if (!(scaled > SINGULAR_PIVOT))
            return true;
    }
    return false;
}

static bool all_finite(gsl_matrix* m)
{
    for (size_t r = 0; r < m->size1; r++)
        for (size_t c = 0; c < m->size2; c++)
            if (!std::isfinite(gsl_matrix_get(m, r, c)))
                return false;
    return true;
}

// LU decomposition PA = LU in place by Gaussian elimination with partial
// pivoting, in GSL's layout (unit L below the diagonal, U on and above it;
// row j of PA is row perm[j] of A), so that gsl_linalg_LU_invert applies.
// GSL's own decomposition allocates work space on every call; this one
// allocates nothing, which the per-voxel fits need.
static void lu_decompose(gsl_matrix* a, gsl_permutation* perm)
{
    const size_t n = a->size1;
    gsl_permutation_init(perm);
    for (size_t j = 0; j + 1 < n; j++) {
        size_t pivot = j;
        double largest = std::fabs(gsl_matrix_get(a, j, j));
        for (size_t i = j + 1; i < n; i++)
            if (std::fabs(gsl_matrix_get(a, i, j)) > largest) {
                largest = std::fabs(gsl_matrix_get(a, i, j));
                pivot = i;
            }
        if (pivot != j) {
            gsl_matrix_swap_rows(a, j, pivot);
            gsl_permutation_swap(perm, j, pivot);
        }
        const double ajj = gsl_matrix_get(a, j, j);
        if (ajj == 0)
            continue;
        for (size_t i = j + 1; i < n; i++) {
            double* row = a->data + i * a->tda;
            const double* pivot_row = a->data + j * a->tda;
            const double factor = row[j] / ajj;
            row[j] = factor;
            for (size_t c = j + 1; c < n; c++)
                row[c] -= factor * pivot_row[c];
        }
    }
}

int Q_matrix_inv(gsl_matrix* m_x, gsl_matrix* mx, gsl_permutation* perm, gsl_matrix* m_out)
{
    gsl_handler_off();
    sizes_agree(gsl_matrix_memcpy(mx, m_x));
    const bool finite = all_finite(m_x);
    if (finite)
        lu_decompose(mx, perm);
    const bool ok = finite && !lu_is_singular(m_x, mx, perm) &&
              gsl_linalg_LU_invert(mx, perm, m_out) == GSL_SUCCESS && all_finite(m_out);
    if (ok)
        return Q_MATRIX_OK;
    gsl_matrix_set_all(m_out, NAN);
    return Q_MATRIX_SINGULAR;
}

gsl_matrix* Q_matrix_inv(gsl_matrix* m_x)
{
    const int n = Q_matrix_nrow(m_x);
    gsl_matrix* mx = Q_malloc_matrix(n, n);
    gsl_matrix* m = Q_malloc_matrix(n, n);
    gsl_permutation* perm = gsl_permutation_alloc(n);
    if (perm == NULL)
        Q_out_of_memory("for a matrix");
    Q_matrix_inv(m_x, mx, perm, m);
    gsl_permutation_free(perm);
    Q_free_matrix(mx);
    return m;
}

float Q_matrix_tr(gsl_matrix* m_x)
{
    if (m_x->size1 != m_x->size2)
        Q_error("Trying to trace a rectangular matrix");
    float sum = 0;
    for (int i = 0; i < Q_matrix_nrow(m_x); i++)
        sum += MATRIX(m_x, i, i);
    return sum;
}

float Q_sum_matrix(gsl_matrix* m_x)
{
    float sum = 0;
    for (int r = 0; r < Q_matrix_nrow(m_x); r++)
        for (int c = 0; c < Q_matrix_ncol(m_x); c++)
            sum += MATRIX(m_x, r, c);
    return sum;
}

// ---------------------------------------------------------------------------
// Weighted least squares: B = (X'WX)^-1, A = B X'W. W is diagonal, so X'W is
// formed by scaling the columns of X' (the same values as the full product,
// in O(k p) instead of O(k^2 p)); only the diagonal of W is read.

static inline double weight(gsl_matrix* m_w, size_t i)
{
    return m_w->data[i * m_w->tda + i];
}

int Q_lm_b_a(gsl_matrix* m_x, gsl_matrix* m_w, gsl_matrix* m_b, gsl_matrix* m_a, gsl_matrix* m_xt,
             gsl_matrix* m_xtw, gsl_matrix* m_xtwx, gsl_matrix* mx, gsl_permutation* perm)
{
    Q_matrix_t(m_x, m_xt);
    for (size_t c = 0; c < m_xt->size1; c++) {
        const double* xt_row = m_xt->data + c * m_xt->tda;
        double* xtw_row = m_xtw->data + c * m_xtw->tda;
        for (size_t i = 0; i < m_xt->size2; i++)
            xtw_row[i] = xt_row[i] * weight(m_w, i);
    }
    Q_matrix_m2(m_xtw, m_x, m_xtwx);
    const int status = Q_matrix_inv(m_xtwx, mx, perm, m_b);
    Q_matrix_m2(m_b, m_xtw, m_a);
    return status;
}

int Q_lm_a(gsl_matrix* m_x, gsl_matrix* m_w, gsl_matrix* m_a, gsl_matrix* m_b, gsl_matrix* m_xt,
           gsl_matrix* m_xtw, gsl_matrix* m_xtwx, gsl_matrix* mx, gsl_permutation* perm)
{
    return Q_lm_b_a(m_x, m_w, m_b, m_a, m_xt, m_xtw, m_xtwx, mx, perm);
}

static gsl_permutation* new_permutation(int n)
{
    gsl_handler_off();
    gsl_permutation* perm = n > 0 ? gsl_permutation_alloc(n) : NULL;
    if (perm == NULL)
        Q_out_of_memory("for a matrix");
    return perm;
}

int Q_lm_b_a(gsl_matrix* m_x, gsl_matrix* m_w, gsl_matrix** m_b, gsl_matrix** m_a)
{
    const int k = Q_matrix_nrow(m_x);
    const int p = Q_matrix_ncol(m_x);
    gsl_matrix* xt = Q_malloc_matrix(p, k);
    gsl_matrix* xtw = Q_malloc_matrix(p, k);
    gsl_matrix* xtwx = Q_malloc_matrix(p, p);
    gsl_matrix* mx = Q_malloc_matrix(p, p);
    gsl_permutation* perm = new_permutation(p);
    *m_b = Q_malloc_matrix(p, p);
    *m_a = Q_malloc_matrix(p, k);
    const int status = Q_lm_b_a(m_x, m_w, *m_b, *m_a, xt, xtw, xtwx, mx, perm);
    Q_free_matrix(xt);
    Q_free_matrix(xtw);
    Q_free_matrix(xtwx);
    Q_free_matrix(mx);
    gsl_permutation_free(perm);
    return status;
}

int Q_lm_a(gsl_matrix* m_x, gsl_matrix* m_w, gsl_matrix** m_a)
{
    gsl_matrix* m_b = NULL;
    const int status = Q_lm_b_a(m_x, m_w, &m_b, m_a);
    Q_free_matrix(m_b);
    return status;
}

// ---------------------------------------------------------------------------
// REML between-study variance by Fisher scoring.
//
// With W = diag(w), B = (X'WX)^-1 and P = W - WXBX'W, each step is
// (y'PPy - tr(P)) / tr(PP). P is symmetric, and with r = y - Xb (b = BX'Wy)
// and h_i = x_i'Bx_i (x_i the i-th design row):
//   y'PPy  = sum (w_i r_i)^2,
//   tr(P)  = sum w_i - sum w_i^2 h_i,
//   tr(PP) = sum w_i^2 - 2 sum w_i^3 h_i + tr((BC)^2), C = X'W^2X,
// which costs O(k p^2) per step instead of the O(k^3) of forming P P. The
// tests keep the straightforward form as an oracle.

// The matrices that the estimate uses, from the caller's work set.
struct RemlWork {
    gsl_matrix *a, *b, *beta, *betat, *betatbinvbeta, *w, *xt, *y, *yt, *ytppy, *ytwy, *xtw,
        *xtwx, *mx;
    gsl_permutation* perm;
};

// Iteration settings: at most max_iter steps (none when `iterate` is false),
// ending when |step| <= tol; a step that would make tau2 negative is divided
// by `shrink` until it no longer does.
struct RemlSettings {
    bool iterate;
    int max_iter;
    double tol;
    float shrink;
};

// A shrink factor at or below 1 would never bring tau2 + step to 0 or above;
// after this many divisions the step goes to the boundary tau2 = 0 instead.
// With a factor of 2 any float step reaches 0 long before.
static const int MAX_SHRINKS = 2000;

float Q_reml_bounded_step(float tau2, float step, float learningScale)
{
    for (int shrinks = 0; tau2 + step < 0; shrinks++) {
        if (shrinks == MAX_SHRINKS) return -tau2;
        step = step / learningScale;
    }
    return step;
}

static void set_diagonal_weights(gsl_matrix* m_w, int k, const float* v_var, float tau2)
{
    for (int i = 0; i < k; i++)
        Q_matrix_set(m_w, i, i, 1.0f / (tau2 + v_var[i]));
}

static inline double element(const gsl_matrix* m, size_t r, size_t c)
{
    return m->data[r * m->tda + c];
}

// x_i' B x_i for design row i.
static double leverage(gsl_matrix* m_x, gsl_matrix* m_b, size_t i)
{
    const size_t p = m_x->size2;
    double h = 0;
    for (size_t c = 0; c < p; c++) {
        double bx = 0;
        for (size_t d = 0; d < p; d++)
            bx += element(m_b, c, d) * element(m_x, i, d);
        h += element(m_x, i, c) * bx;
    }
    return h;
}

// One Fisher-scoring step for the weights in r->w; NaN for a singular design
// and for one without residual degrees of freedom (k <= p: P and tr(PP) are
// 0, which rounding would otherwise turn into an arbitrary finite step).
static float reml_step(gsl_matrix* m_x, int k, RemlWork* r)
{
    if (k <= (int)m_x->size2)
        return NAN;
    if (Q_lm_a(m_x, r->w, r->a, r->b, r->xt, r->xtw, r->xtwx, r->mx, r->perm) != Q_MATRIX_OK)
        return NAN;
    Q_matrix_m2(r->a, r->y, r->beta);
    const size_t p = m_x->size2;
    double ytppy = 0, sum_w = 0, sum_w2 = 0, sum_w2h = 0, sum_w3h = 0;
    for (int i = 0; i < k; i++) {
        const double w = weight(r->w, i);
        double fitted = 0;
        for (size_t c = 0; c < p; c++)
            fitted += element(m_x, i, c) * element(r->beta, c, 0);
        const double wr = w * (element(r->y, i, 0) - fitted);
        const double h = leverage(m_x, r->b, i);
        ytppy += wr * wr;
        sum_w += w;
        sum_w2 += w * w;
        sum_w2h += w * w * h;
        sum_w3h += w * w * w * h;
    }
    // C = X'W^2X into the LU work (no longer needed), then BC into X'WX.
    for (size_t c = 0; c < p; c++)
        for (size_t d = 0; d < p; d++) {
            double s = 0;
            for (int i = 0; i < k; i++) {
                const double w = weight(r->w, i);
                s += element(m_x, i, c) * element(m_x, i, d) * w * w;
            }
            gsl_matrix_set(r->mx, c, d, s);
        }
    Q_matrix_m2(r->b, r->mx, r->xtwx);
    double tr_bc2 = 0;
    for (size_t c = 0; c < p; c++)
        for (size_t d = 0; d < p; d++)
            tr_bc2 += element(r->xtwx, c, d) * element(r->xtwx, d, c);
    gsl_matrix_set(r->ytppy, 0, 0, ytppy);
    const float tr_p = (float)(sum_w - sum_w2h);
    const float tr_pp = (float)(sum_w2 - 2 * sum_w3h + tr_bc2);
    return ((float)ytppy - tr_p) / tr_pp;
}

// Q, the weighted residual sum of squares y'Wy - b'X'WXb of the fixed-effect
// fit (weights 1 / v_var); NaN for a singular design.
static float heterogeneity_q(gsl_matrix* m_x, int k, const float* v_var, RemlWork* r)
{
    set_diagonal_weights(r->w, k, v_var, 0.0f);
    if (Q_lm_a(m_x, r->w, r->a, r->b, r->xt, r->xtw, r->xtwx, r->mx, r->perm) != Q_MATRIX_OK)
        return NAN;
    Q_matrix_m2(r->a, r->y, r->beta);
    Q_matrix_t(r->beta, r->betat);
    double ytwy = 0;
    for (int i = 0; i < k; i++)
        ytwy += weight(r->w, i) * element(r->y, i, 0) * element(r->y, i, 0);
    const size_t p = m_x->size2;
    double quad = 0;
    for (size_t c = 0; c < p; c++)
        for (size_t d = 0; d < p; d++)
            quad += element(r->beta, c, 0) * element(r->xtwx, c, d) * element(r->beta, d, 0);
    gsl_matrix_set(r->ytwy, 0, 0, ytwy);
    gsl_matrix_set(r->betatbinvbeta, 0, 0, quad);
    return MATRIX(r->ytwy, 0, 0) - MATRIX(r->betatbinvbeta, 0, 0);
}

static float reml(float* p_q, gsl_matrix* m_x, int incl, float* v_d, float* v_var, RemlWork* r,
                  const RemlSettings& s)
{
    Q_matrix_t(m_x, r->xt);
    for (int i = 0; i < incl; i++) {
        Q_matrix_set(r->y, i, 0, v_d[i]);
        Q_matrix_set(r->yt, 0, i, v_d[i]);
    }
    float tau2 = Q_var(incl, v_d) - Q_mean(incl, v_var);
    if (tau2 < 0)
        tau2 = 0;
    for (int iter = 0; s.iterate && iter < s.max_iter; iter++) {
        set_diagonal_weights(r->w, incl, v_var, tau2);
        float step = reml_step(m_x, incl, r);
        if (!std::isfinite(step)) {
            tau2 = NAN;
            break;
        }
        step = Q_reml_bounded_step(tau2, step, s.shrink);
        tau2 = tau2 + step;
        if (std::fabs((double)step) <= s.tol)
            break;
    }
    const float q = heterogeneity_q(m_x, incl, v_var, r);
    *p_q = q;
    return std::isnan(q) ? NAN : tau2;
}

float Q_lm_vart(float* p_q, gsl_matrix* m_x, int incl, float* v_d, float* v_var, gsl_matrix* m_a,
                gsl_matrix* m_b, gsl_matrix* m_beta, gsl_matrix* m_betat,
                gsl_matrix* m_betatbinvbeta, gsl_matrix* /*m_12*/, gsl_matrix* /*m_34*/,
                gsl_matrix* /*m_14*/, gsl_matrix* /*m_p*/, gsl_matrix* /*m_pp*/, gsl_matrix* m_w,
                gsl_matrix* /*m_wx*/, gsl_matrix* /*m_wxa*/, gsl_matrix* m_xt, gsl_matrix* m_y,
                gsl_matrix* m_yt, gsl_matrix* /*m_ytpp*/, gsl_matrix* m_ytppy,
                gsl_matrix* /*m_ytw*/, gsl_matrix* m_ytwy, gsl_matrix* m_xtw, gsl_matrix* m_xtwx,
                gsl_matrix* mx, gsl_permutation* perm, int maxIter, float tol, float learningScale)
{
    RemlWork r = {m_a,  m_b, m_beta, m_betat, m_betatbinvbeta, m_w, m_xt, m_y,
                  m_yt, m_ytppy, m_ytwy, m_xtw, m_xtwx, mx, perm};
    const RemlSettings s = {tol < 1, maxIter, (double)tol, learningScale};
    return reml(p_q, m_x, incl, v_d, v_var, &r, s);
}

float Q_reml(float* p_q, gsl_matrix* m_x, int incl, float* v_d, float* v_var, gsl_matrix* m_a,
             gsl_matrix* m_b, gsl_matrix* m_beta, gsl_matrix* m_betat,
             gsl_matrix* m_betatbinvbeta, gsl_matrix* m_12, gsl_matrix* m_34, gsl_matrix* m_14,
             gsl_matrix* m_p, gsl_matrix* m_pp, gsl_matrix* m_w, gsl_matrix* m_wx,
             gsl_matrix* m_wxa, gsl_matrix* m_xt, gsl_matrix* m_y, gsl_matrix* m_yt,
             gsl_matrix* m_ytpp, gsl_matrix* m_ytppy, gsl_matrix* m_ytw, gsl_matrix* m_ytwy,
             gsl_matrix* m_xtw, gsl_matrix* m_xtwx, gsl_matrix* mx, gsl_permutation* perm,
             int maxIter, float tol, float learningScale)
{
    return Q_lm_vart(p_q, m_x, incl, v_d, v_var, m_a, m_b, m_beta, m_betat, m_betatbinvbeta, m_12,
                     m_34, m_14, m_p, m_pp, m_w, m_wx, m_wxa, m_xt, m_y, m_yt, m_ytpp, m_ytppy,
                     m_ytw, m_ytwy, m_xtw, m_xtwx, mx, perm, maxIter, tol, learningScale);
}

float Q_lm_vart(float* p_q, gsl_matrix* m_x, int incl, float* v_d, float* v_var)
{
    const int k = incl;
    const int p = Q_matrix_ncol(m_x);
    RemlWork r = {Q_calloc_matrix(p, k), Q_calloc_matrix(p, p), Q_calloc_matrix(p, 1),
                  Q_calloc_matrix(1, p), Q_calloc_matrix(1, 1), Q_calloc_matrix(k, k),
                  Q_calloc_matrix(p, k), Q_calloc_matrix(k, 1), Q_calloc_matrix(1, k),
                  Q_calloc_matrix(1, 1), Q_calloc_matrix(1, 1), Q_calloc_matrix(p, k),
                  Q_calloc_matrix(p, p), Q_calloc_matrix(p, p), new_permutation(p)};
    const RemlSettings s = {true, 10000, 0.000001, 2.0f};
    const float tau2 = reml(p_q, m_x, incl, v_d, v_var, &r, s);
    for (gsl_matrix* m : {r.a, r.b, r.beta, r.betat, r.betatbinvbeta, r.w, r.xt, r.y, r.yt,
                          r.ytppy, r.ytwy, r.xtw, r.xtwx, r.mx})
        Q_free_matrix(m);
    gsl_permutation_free(r.perm);
    return tau2;
}

float Q_reml(float* p_q, gsl_matrix* m_x, int incl, float* v_d, float* v_var)
{
    return Q_lm_vart(p_q, m_x, incl, v_d, v_var);
}
