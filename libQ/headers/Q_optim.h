// Minimisers of the maximum-likelihood fit, in single precision: the
// Nelder-Mead simplex (several parameters) and Brent's method (one).
// Both keep no global state and may run concurrently in worker threads,
// each with its own workspace.
#ifndef Q_OPTIM_H
#define Q_OPTIM_H

// Simplex workspace for n parameters: n + 1 rows of n + 2 floats (rows 0 to
// n - 1 the coordinates, row n the function values; columns 0 to n the
// vertices, column n + 1 the centroid). A workspace made for a larger n
// serves a smaller one.
float** set_nmmin_P_matrix(int n);
void free_nmmin_P_matrix(int n, float** P);

// Failure codes of nmmin.
enum { NMMIN_CONVERGED = 0, NMMIN_NOT_CONVERGED = 1, NMMIN_DEGENERATE = 10 };

// Nelder-Mead minimisation of fminfn(n, x, ex) from the start point Bvec,
// which receives the best vertex. *Fmin receives its value, *fail a failure
// code: 0 converged; 1 more than maxit evaluations, or the objective is not
// finite at the start (Bvec unchanged, *Fmin the largest float, count 0);
// 10 a shrink did not reduce the simplex. Non-finite values at trial points
// count as the largest float. The search stops when the spread of the
// simplex's values is within intol * (|f(start)| + intol), or when the best
// value is at or below abstol. alpha, bet and gamm are the reflection,
// contraction and extension coefficients; trace is ignored.
void nmmin(int n, float** P, float* Bvec, float* Fmin, float (*fminfn)(int, float*, void*),
           int* fail, float abstol, float intol, void* ex, float alpha, float bet, float gamm,
           int trace, int* fncount, int maxit);

// Brent's minimisation of f(x, info) on [ax, bx] (golden section and
// parabolic interpolation); returns the abscissa, to within about 3 tol.
float fmin(float ax, float bx, float (*f)(float, void*), void* info, float tol);

#endif
