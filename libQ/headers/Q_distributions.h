// Distribution functions: the suite's single doorway to the standalone R
// mathematics library. Arguments and results are double; out-of-domain
// arguments give what the library gives (NaN, or infinities at the ends).
// The conversions between statistics pass through the log of the lower-tail
// probability, which keeps large statistics finite where the plain
// probability would round to 1. All functions are pure and thread-safe.
#ifndef Q_DISTRIBUTIONS_H
#define Q_DISTRIBUTIONS_H

// Standard normal density, lower-tail probability, its log, and quantile.
double Q_dz(double x);
double Q_pz(double x);
double Q_pz_log(double x);
double Q_qz(double p);
// Student t lower-tail probability and quantile.
double Q_pt(double x, double df);
double Q_qt(double p, double df);
// Chi-square lower-tail probability, and quantile of a lower-tail
// probability given as such (log 0) or as its natural log (log non-zero).
double Q_pchisq(double x, double df);
double Q_qchisq(double p, double df, int log);
// F lower-tail probability, as such (log 0) or as its natural log.
double Q_pf(double x, double df1, double df2, int log);
// The z with the same lower-tail probability as a chi-square or t value, and
// the t with the same lower-tail probability as a z value.
double Q_chisq2z(double x, double df);
double Q_t2z(double x, double df);
double Q_z2t(double x, double df);
// The z, and the t with df degrees of freedom, whose upper-tail probability p
// is given as x = -log10(p). Computed from the upper tail on the log scale, so
// they stay accurate where 1 - p rounds to 1 (x = 20 gives z = 9.262).
double Q_logp2z(double x);
double Q_logp2t(double x, double df);

// The widest vector instructions that the vectorised forms of the suite
// (these and the imputation kernels') use: the widest the processor has;
// tests lower it to check the narrower forms as well. The results do not
// depend on it.
enum { Q_VECTOR_SSE2, Q_VECTOR_AVX2, Q_VECTOR_AVX512 };
extern int Q_vectorLevel;
// Fast forms for blocks of float arguments (the maximum-likelihood fit's
// censored likelihood), vectorised polynomial approximations:
// Q_pz_log_floats writes (float)Q_pz_log(z[i]) for n values, equal bit for bit
// (where the approximation cannot decide the rounding it calls Q_pz_log).
void Q_pz_log_floats(const float* z, float* out, int n);
// The same for double arguments (the approximation serving up to
// Q_PZ_LOG_APPROX_MAX_DOUBLE, where the rounding of z * z adds to its error).
void Q_pz_log_floats(const double* z, float* out, int n);
#define Q_PZ_LOG_APPROX_MAX_DOUBLE 15.0
// The approximation behind it: within relative Q_PZ_LOG_APPROX_ERROR of
// Q_pz_log(z) for z in [Q_PZ_LOG_APPROX_MIN, Q_PZ_LOG_APPROX_MAX], undefined
// elsewhere.
void Q_pz_log_approx(const float* z, double* out, int n);
#define Q_PZ_LOG_APPROX_ERROR 1e-13
#define Q_PZ_LOG_APPROX_MIN -40.0f
#define Q_PZ_LOG_APPROX_MAX 30.0f
// ln(1 - e^d) = log(-expm1(d)), the mass between two normal tails given the
// difference d < 0 of their log-probabilities; and its approximation for n
// floats, within Q_LOG1MEXP_APPROX_ERROR times |Q_log1mexp(d)| plus
// Q_LOG1MEXP_APPROX_ABS of Q_log1mexp(d) (whose own rounding of 1 - e^d
// leaves an absolute error) for d in [Q_LOG1MEXP_APPROX_MIN,
// Q_LOG1MEXP_APPROX_MAX], undefined elsewhere.
double Q_log1mexp(double d);
void Q_log1mexp_approx(const float* d, double* out, int n);
#define Q_LOG1MEXP_APPROX_ERROR 1e-13
#define Q_LOG1MEXP_APPROX_ABS 4e-16
#define Q_LOG1MEXP_APPROX_MIN -700.0f
#define Q_LOG1MEXP_APPROX_MAX -1.4e-45f

// Statistic maps hold values within -Q_STATISTIC_LIMIT .. +Q_STATISTIC_LIMIT:
// a value beyond becomes the limit (infinities included); NaN stays NaN.
enum { Q_STATISTIC_LIMIT = 10 };
float Q_clamp_statistic(float y);

#endif
