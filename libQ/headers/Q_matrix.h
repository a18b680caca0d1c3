// Dense double matrices (GSL) with single-precision accessors, products,
// inverses, weighted least squares and the REML between-study variance.
//
// Elements are stored in double; every element access of this module goes
// through float (MATRIX reads, Q_matrix_set writes). Products, transposes,
// differences and inverses run in double on the stored values. Vectors are
// n x 1 columns; scalar results of quadratic forms are 1 x 1 matrices.
//
// Functions that return a matrix allocate it and the caller frees it with
// Q_free_matrix. The forms with output arguments write into matrices of the
// right size supplied by the caller and allocate nothing. Ranges are not
// tested except where a function says so; products and copies of matrices
// whose sizes disagree end the program ("Matrix sizes do not agree").
//
// A singular matrix never ends the program: the inverses fill their result
// with NaN and return Q_MATRIX_SINGULAR, the weighted fits pass that code on,
// and the REML estimate returns NaN for tau2 and Q.
#ifndef Q_MATRIX_H
#define Q_MATRIX_H

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_permutation.h>

#include <initializer_list>

#include "Q_strings.h"

typedef gsl_matrix* matrix;

// Results of the inverses and weighted fits.
enum { Q_MATRIX_OK = 0, Q_MATRIX_SINGULAR = 1 };

// Allocation and access. An allocation failure is the fatal error
// the memory message of Q_out_of_memory; a size below 1 is fatal too.
gsl_matrix* Q_malloc_matrix(int nrow, int ncol);
gsl_matrix* Q_calloc_matrix(int nrow, int ncol);
void Q_free_matrix(gsl_matrix* m);
int Q_matrix_nrow(gsl_matrix* m_x);
int Q_matrix_ncol(gsl_matrix* m_x);

inline float MATRIX(gsl_matrix* m_x, int row, int col)
{
    return (float)gsl_matrix_get(m_x, row, col);
}
inline float MATRIX(gsl_matrix* m_x, int row, int col, int /*ncols*/)
{
    return (float)gsl_matrix_get(m_x, row, col);
}
inline void Q_matrix_set(gsl_matrix* m_x, int row, int col, float value)
{
    gsl_matrix_set(m_x, row, col, value);
}

void Q_memset_matrix(gsl_matrix* p_start, int nrow, int ncol);
void Q_matrix_cpy(gsl_matrix* dest, gsl_matrix* src);
gsl_matrix* Q_matrix_I(int n);
// New nrow x 1 zero column whose first rows receive the given values
// (contrast vectors such as {1, 0, 0, 1}); more values than rows is the fatal
// error "Matrix does not have these rows".
gsl_matrix* Q_matrix_from_values(int nrow, std::initializer_list<double> values);
// New 4 x 1 column (x, y, z, 1): the homogeneous form of a point.
gsl_matrix* Q_matrix_from_voxel(voxel v);
// Rows row1..row2 and columns col1..col2 (inclusive; a decreasing pair is
// exchanged); a range outside the matrix is fatal.
gsl_matrix* Q_matrix_sub(gsl_matrix* m_x, int row1, int row2, int col1, int col2);
void Q_matrix_concatenate_cols(gsl_matrix* a, gsl_matrix* b, gsl_matrix* out);
void Q_matrix_print(gsl_matrix* m_x);

// Arithmetic.
gsl_matrix* Q_matrix_t(gsl_matrix* m_x);
void Q_matrix_t(gsl_matrix* m_x, gsl_matrix* m_out);
gsl_matrix* Q_matrix_diff(gsl_matrix* m_x1, gsl_matrix* m_x2);
void Q_matrix_diff(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_out);
void Q_matrix_add(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_out);
gsl_matrix* Q_matrix_m2(gsl_matrix* m_x1, gsl_matrix* m_x2);
void Q_matrix_m2(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_out);
gsl_matrix* Q_matrix_m3(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_x3);
void Q_matrix_m3(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_x3, gsl_matrix* m_m12,
                 gsl_matrix* m_out);
gsl_matrix* Q_matrix_m4(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_x3, gsl_matrix* m_x4);
gsl_matrix* Q_matrix_m5(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_x3, gsl_matrix* m_x4,
                        gsl_matrix* m_x5);
void Q_matrix_m5(gsl_matrix* m_x1, gsl_matrix* m_x2, gsl_matrix* m_x3, gsl_matrix* m_x4,
                 gsl_matrix* m_x5, gsl_matrix* m_m12, gsl_matrix* m_m34, gsl_matrix* m_m14,
                 gsl_matrix* m_out);
// Inverse by LU decomposition. The allocating form returns a new matrix (NaN
// everywhere when m_x is singular); the other form uses the caller's work
// copy mx and permutation, writes m_out and returns Q_MATRIX_OK or
// Q_MATRIX_SINGULAR (m_out then NaN).
gsl_matrix* Q_matrix_inv(gsl_matrix* m_x);
int Q_matrix_inv(gsl_matrix* m_x, gsl_matrix* mx, gsl_permutation* perm, gsl_matrix* m_out);
// Trace as a float sum; a matrix that is not square is fatal.
float Q_matrix_tr(gsl_matrix* m_x);
float Q_sum_matrix(gsl_matrix* m_x);

// Weighted least squares of the k x p design X with the k x k diagonal
// weights W (only the diagonal is read): B = (X'WX)^-1 and A = B X'W
// (coefficients A y, covariance B for inverse-variance weights). The
// preallocated forms leave X' in m_xt, X'W in m_xtw and X'WX in m_xtwx. All
// return Q_MATRIX_OK or Q_MATRIX_SINGULAR (B and A are then NaN).
int Q_lm_b_a(gsl_matrix* m_x, gsl_matrix* m_w, gsl_matrix** m_b, gsl_matrix** m_a);
int Q_lm_b_a(gsl_matrix* m_x, gsl_matrix* m_w, gsl_matrix* m_b, gsl_matrix* m_a, gsl_matrix* m_xt,
             gsl_matrix* m_xtw, gsl_matrix* m_xtwx, gsl_matrix* mx, gsl_permutation* perm);
int Q_lm_a(gsl_matrix* m_x, gsl_matrix* m_w, gsl_matrix** m_a);
int Q_lm_a(gsl_matrix* m_x, gsl_matrix* m_w, gsl_matrix* m_a, gsl_matrix* m_b, gsl_matrix* m_xt,
           gsl_matrix* m_xtw, gsl_matrix* m_xtwx, gsl_matrix* mx, gsl_permutation* perm);

// REML between-study variance of a meta-regression of the incl effects v_d
// (within-study variances v_var) on the design m_x (incl x p), by Fisher
// scoring; stores the heterogeneity statistic Q (weighted residual sum of
// squares of the fixed-effect fit) through p_q. A singular design gives NaN
// for both.
float Q_lm_vart(float* p_q, gsl_matrix* m_x, int incl, float* v_d, float* v_var);
float Q_reml(float* p_q, gsl_matrix* m_x, int incl, float* v_d, float* v_var);
// The same with the caller's preallocated matrices (k = incl):
// m_a p x k, m_b p x p, m_beta p x 1, m_betat 1 x p, m_betatbinvbeta 1 x 1,
// m_12 1 x k, m_34 k x p, m_14 1 x p, m_p k x k, m_pp k x k, m_w k x k,
// m_wx k x p, m_wxa k x k, m_xt p x k, m_y k x 1, m_yt 1 x k, m_ytpp 1 x k,
// m_ytppy 1 x 1, m_ytw 1 x k, m_ytwy 1 x 1, m_xtw p x k, m_xtwx p x p,
// mx p x p, perm of size p. On return m_xt holds X', m_y y and m_yt y'.
// The estimate needs no k x k work: m_12, m_34, m_14, m_p, m_pp, m_wx, m_wxa,
// m_ytpp and m_ytw are accepted for the callers' work sets and not used.
// With tol >= 1 or maxIter <= 0 tau2 stays at its start value (the sample
// variance of the effects less the mean within-study variance, at least 0).
// learningScale must be above 1: a step that would make tau2 negative is
// divided by it; the divisions are capped, after which tau2 goes to 0.
float Q_lm_vart(float* p_q, gsl_matrix* m_x, int incl, float* v_d, float* v_var, gsl_matrix* m_a,
                gsl_matrix* m_b, gsl_matrix* m_beta, gsl_matrix* m_betat,
                gsl_matrix* m_betatbinvbeta, gsl_matrix* m_12, gsl_matrix* m_34,
                gsl_matrix* m_14, gsl_matrix* m_p, gsl_matrix* m_pp, gsl_matrix* m_w,
                gsl_matrix* m_wx, gsl_matrix* m_wxa, gsl_matrix* m_xt, gsl_matrix* m_y,
                gsl_matrix* m_yt, gsl_matrix* m_ytpp, gsl_matrix* m_ytppy, gsl_matrix* m_ytw,
                gsl_matrix* m_ytwy, gsl_matrix* m_xtw, gsl_matrix* m_xtwx, gsl_matrix* mx,
                gsl_permutation* perm, int maxIter, float tol, float learningScale);
float Q_reml(float* p_q, gsl_matrix* m_x, int incl, float* v_d, float* v_var, gsl_matrix* m_a,
             gsl_matrix* m_b, gsl_matrix* m_beta, gsl_matrix* m_betat,
             gsl_matrix* m_betatbinvbeta, gsl_matrix* m_12, gsl_matrix* m_34, gsl_matrix* m_14,
             gsl_matrix* m_p, gsl_matrix* m_pp, gsl_matrix* m_w, gsl_matrix* m_wx,
             gsl_matrix* m_wxa, gsl_matrix* m_xt, gsl_matrix* m_y, gsl_matrix* m_yt,
             gsl_matrix* m_ytpp, gsl_matrix* m_ytppy, gsl_matrix* m_ytw, gsl_matrix* m_ytwy,
             gsl_matrix* m_xtw, gsl_matrix* m_xtwx, gsl_matrix* mx, gsl_permutation* perm,
             int maxIter, float tol, float learningScale);

// The REML step actually taken from tau2: a step that would make tau2 negative
// is divided by learningScale until it does not; after a capped number of
// divisions (a scale at or below 1 never gets there) it goes to tau2 = 0.
float Q_reml_bounded_step(float tau2, float step, float learningScale);

#endif
