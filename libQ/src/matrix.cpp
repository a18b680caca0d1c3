// Dense double matrices with single-precision accessors, products, inverses,
// weighted least squares and the REML between-study variance.
#include "Q_matrix.h"

#include "Q_stats.h"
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

// ---------------------------------------------------------------------------
// Allocation and access

static gsl_matrix* checked_matrix(gsl_matrix* m, int nrow, int ncol)
{
    if (m == NULL) {
        if (nrow <= 0 || ncol <= 0)
            Q_error("Matrix of %i rows and %i columns cannot be made", nrow, ncol);
        Q_error("Insufficient memory");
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
    gsl_matrix_memcpy(dest, src);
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
    gsl_matrix_transpose_memcpy(m, m_x);
    return m;
}

void Q_matrix_t(gsl_matrix* m_x, gsl_matrix* m_out)
{
    gsl_matrix_transpose_memcpy(m_out, m_x);
}

gsl_matrix* Q_matrix_diff(gsl_matrix* m_x1, gsl_matrix* m_x2)
{
    gsl_matrix* m = Q_malloc_matrix(Q_matrix_nrow(m_x1), Q_matrix_ncol(m_x1));
    Q_matrix_diff(m_x1, m_x2, m);
    return m;
}

void Q_matrix_diff(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_out)
{
    gsl_matrix_memcpy(m_out, m_x1);
    gsl_matrix_sub(m_out, m_x2);
}

void Q_matrix_add(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_out)
{
    gsl_matrix_memcpy(m_out, m_x1);
    gsl_matrix_add(m_out, m_x2);
}

void Q_matrix_m2(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_out)
{
    gsl_blas_dgemm(CblasNoTrans, CblasNoTrans, 1.0, m_x1, m_x2, 0.0, m_out);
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

int Q_matrix_inv(gsl_matrix* m_x, gsl_matrix* mx, gsl_permutation* perm, gsl_matrix* m_out)
{
    gsl_handler_off();
    int signum = 0;
    gsl_matrix_memcpy(mx, m_x);
    bool ok = all_finite(m_x) && gsl_linalg_LU_decomp(mx, perm, &signum) == GSL_SUCCESS &&
              !lu_is_singular(m_x, mx, perm) &&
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
        Q_error("Insufficient memory");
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
