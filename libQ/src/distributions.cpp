// Distribution functions over the standalone R mathematics library. This is
// the only file that includes Rmath.h: its macros (dnorm, TRUE, ...) must not
// leak into the rest of the suite.
#include "Q_distributions.h"

#include <cmath>

#define MATHLIB_STANDALONE
#include <Rmath.h>

enum { LOWER_TAIL = 1, UPPER_TAIL = 0, PLAIN = 0, LOG_P = 1 };

double Q_dz(double x)
{
    return dnorm4(x, 0, 1, PLAIN);
}

double Q_pz(double x)
{
    return pnorm5(x, 0, 1, LOWER_TAIL, PLAIN);
}

double Q_pz_log(double x)
{
    return pnorm5(x, 0, 1, LOWER_TAIL, LOG_P);
}

double Q_qz(double p)
{
    return qnorm5(p, 0, 1, LOWER_TAIL, PLAIN);
}

double Q_pt(double x, double df)
{
    return pt(x, df, LOWER_TAIL, PLAIN);
}

double Q_qt(double p, double df)
{
    return qt(p, df, LOWER_TAIL, PLAIN);
}

double Q_pchisq(double x, double df)
{
    return pchisq(x, df, LOWER_TAIL, PLAIN);
}

double Q_qchisq(double p, double df, int log)
{
    return qchisq(p, df, LOWER_TAIL, log);
}

double Q_pf(double x, double df1, double df2, int log)
{
    return pf(x, df1, df2, LOWER_TAIL, log);
}

double Q_chisq2z(double x, double df)
{
    return qnorm5(pchisq(x, df, LOWER_TAIL, LOG_P), 0, 1, LOWER_TAIL, LOG_P);
}

double Q_t2z(double x, double df)
{
    return qnorm5(pt(x, df, LOWER_TAIL, LOG_P), 0, 1, LOWER_TAIL, LOG_P);
}

double Q_z2t(double x, double df)
{
    return qt(pnorm5(x, 0, 1, LOWER_TAIL, LOG_P), df, LOWER_TAIL, LOG_P);
}

// ln(p) of p = 10^-x.
static double log_p_of(double x)
{
    return -x * M_LN10;
}

double Q_logp2z(double x)
{
    return qnorm5(log_p_of(x), 0, 1, UPPER_TAIL, LOG_P);
}

double Q_logp2t(double x, double df)
{
    return qt(log_p_of(x), df, UPPER_TAIL, LOG_P);
}

float Q_clamp_statistic(float y)
{
    const float limit = Q_STATISTIC_LIMIT;
    return y > limit ? limit : (y < -limit ? -limit : y);
}
