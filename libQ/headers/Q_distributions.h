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

// Statistic maps hold values within -Q_STATISTIC_LIMIT .. +Q_STATISTIC_LIMIT:
// a value beyond becomes the limit (infinities included); NaN stays NaN.
enum { Q_STATISTIC_LIMIT = 10 };
float Q_clamp_statistic(float y);

#endif
