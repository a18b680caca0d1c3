// Scalar statistics of float arrays, random integers and effect sizes
// (Hedges' correction of standardised mean differences).
//
// Values are floats; sums and most products run in double and are rounded to
// float on return. All functions but Q_runif_int are pure and may be called
// from worker threads; Q_runif_int changes process-wide state (its reseeding
// pool and the standard rand generator) and belongs to the main thread.
#ifndef Q_STATS_H
#define Q_STATS_H

float Q_abs(float x);
// Nearest integer, halves away from zero.
float Q_round(float x);
float Q_mean(int n, float* v_values);
// Sample variance (divisor n - 1) and standard deviation.
float Q_var_knowing_mean(int n, float* v_values, float mean);
float Q_var(int n, float* v_values);
float Q_sd_knowing_mean(int n, float* v_values, float mean);
float Q_sd(int n, float* v_values);
// Fraction of the n ascending values strictly below `value`.
float Q_float2complp(float value, int n, float* sortedVector);
float Q_int2complp(int value, int n, int* sortedVector);
// Natural log of the gamma function (Lanczos series).
float Q_loggamma(float x);

// Hedges' small-sample correction J(df) of a standardised mean difference:
// Q_unbias_d(d, df) = d * J(df), Q_rebias_d(d, df) = d / J(df). J(df) itself
// is Q_unbias_d(1, df).
float Q_unbias_d(float d, float df);
float Q_rebias_d(float d, float df);
// Corrected effect size from a t statistic and back, for one-sample
// (df n - 1) and two-sample (df n1 + n2 - 2) studies.
float Q_d_from_t_one(float t, float n);
float Q_d_from_t_two(float t, float n1, float n2);
float Q_t_from_d_one(float d, float n);
float Q_t_from_d_two(float d, float n1, float n2);
float Q_pooled_sd(float n1, float sd1, float n2, float sd2);

// Mean and dispersion of a normal(mu, sigma) truncated to [a, b], on the
// 0-to-1 scale of [a, b]: p_max_sum_w2[0] the scaled mean, p_max_sum_w2[1] the
// variance over (b - a)^2 p (1 - p). When less than 1e-5 of the mass lies in
// [a, b], only p_max_sum_w2[0] is written, with -1.
void Q_truncnorm2pseudobinom(float* p_max_sum_w2, float mu, float sigma, float a, float b);

// A random integer from 1 to max. The standard rand generator is reseeded
// before every draw from a pool of clock readings (and one word of the system's
// random device, so that processes started in the same second differ).
int Q_runif_int(int max);

#endif
