// Scalar statistics, random integers and effect sizes.
#include "Q_stats.h"

#include "Q_distributions.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>

float Q_abs(float x)
{
    return x < 0 ? -x : x;
}

float Q_round(float x)
{
    const double v = x;
    return (float)(v > 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5));
}

float Q_mean(int n, float* v_values)
{
    double sum = 0;
    for (int i = 0; i < n; i++)
        sum += v_values[i];
    return (float)(sum / n);
}

float Q_var_knowing_mean(int n, float* v_values, float mean)
{
    double sum = 0;
    for (int i = 0; i < n; i++) {
        const float diff = v_values[i] - mean;
        sum += diff * diff;
    }
    return (float)(sum / (n - 1));
}

float Q_var(int n, float* v_values)
{
    return Q_var_knowing_mean(n, v_values, Q_mean(n, v_values));
}

float Q_sd_knowing_mean(int n, float* v_values, float mean)
{
    return std::sqrt(Q_var_knowing_mean(n, v_values, mean));
}

float Q_sd(int n, float* v_values)
{
    return std::sqrt(Q_var(n, v_values));
}

// Fraction of the ascending values strictly below `value`, by bisection.
template <class T>
static float fraction_below(T value, int n, const T* sorted)
{
    if (value <= sorted[0])
        return 0;
    if (value > sorted[n - 1])
        return 1;
    int lo = 0;
    int hi = n - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (sorted[mid] < value)
            lo = mid;
        else
            hi = mid;
    }
    return (float)hi / (float)n;
}

float Q_float2complp(float value, int n, float* sortedVector)
{
    return fraction_below(value, n, sortedVector);
}

float Q_int2complp(int value, int n, int* sortedVector)
{
    return fraction_below(value, n, sortedVector);
}

// Six-term Lanczos series of the log-gamma function.
static const double LANCZOS[6] = {76.18009173,  -86.50532033,   24.01409822,
                                  -1.231739516, 0.00120858003, -0.00000536382};
static const double SQRT_2PI = 2.50662827465;

float Q_loggamma(float x)
{
    double ser = 1 + LANCZOS[0] / x;
    for (int j = 1; j < 6; j++)
        ser += LANCZOS[j] / (x + (float)j);
    const double xd = x;
    return (float)((xd - 0.5) * std::log(xd + 4.5) - (xd + 4.5) + std::log(SQRT_2PI * ser));
}

// The same series carried in double: the difference of two log-gammas of
// large arguments must not lose its digits to float rounding.
static double loggamma_double(double x)
{
    double ser = 1 + LANCZOS[0] / x;
    for (int j = 1; j < 6; j++)
        ser += LANCZOS[j] / (x + j);
    return (x - 0.5) * std::log(x + 4.5) - (x + 4.5) + std::log(SQRT_2PI * ser);
}

// Below this many degrees of freedom Hedges' J keeps the form with the
// log-gamma difference in float; the two forms agree to within 4e-7 there.
// Above it the float difference drifts (J would exceed 1 for large samples),
// so the difference is taken in double and J rounded to float once.
static const float J_FLOAT_FORM_MAX_DF = 38;

// ln(Gamma(h) / Gamma(h - 0.5)) with h = df / 2.
static double log_gamma_ratio(float h, float df)
{
    if (df <= J_FLOAT_FORM_MAX_DF)
        return (double)(Q_loggamma(h) - Q_loggamma(h - 0.5f));
    return loggamma_double(h) - loggamma_double((double)h - 0.5);
}

float Q_unbias_d(float d, float df)
{
    const float h = df * 0.5f;
    return (float)(d * std::exp(log_gamma_ratio(h, df)) / std::sqrt((double)h));
}

float Q_rebias_d(float d, float df)
{
    const float h = df * 0.5f;
    return (float)(d * std::sqrt((double)h) * std::exp(-log_gamma_ratio(h, df)));
}

float Q_d_from_t_one(float t, float n)
{
    const float d = (float)(t * std::sqrt(1.0 / n));
    return Q_unbias_d(d, n - 1);
}

float Q_d_from_t_two(float t, float n1, float n2)
{
    const float d = (float)(t * std::sqrt(1.0 / n1 + 1.0 / n2));
    return Q_unbias_d(d, n1 + n2 - 2);
}

float Q_t_from_d_one(float d, float n)
{
    return (float)(Q_rebias_d(d, n - 1) * std::sqrt((double)n));
}

float Q_t_from_d_two(float d, float n1, float n2)
{
    return (float)(Q_rebias_d(d, n1 + n2 - 2) / std::sqrt(1.0 / n1 + 1.0 / n2));
}

float Q_pooled_sd(float n1, float sd1, float n2, float sd2)
{
    const double num = (n1 - 1.0) * sd1 * sd1 + (n2 - 1.0) * sd2 * sd2;
    return (float)std::sqrt(num / ((double)(n1 + n2) - 2.0));
}

void Q_truncnorm2pseudobinom(float* p_max_sum_w2, float mu, float sigma, float a, float b)
{
    const float za = (a - mu) / sigma;
    const float zb = (b - mu) / sigma;
    const double da = Q_dz(za);
    const double db = Q_dz(zb);
    const double diff_p = Q_pz(zb) - Q_pz(za);
    if (diff_p < 1e-5) {
        p_max_sum_w2[0] = -1;
        return;
    }
    const double r = (da - db) / diff_p;
    const double m = mu + sigma * r;
    const float width = b - a;
    const double p = (m - a) / width;
    const double v = (double)sigma * sigma * (1 + (za * da - zb * db) / diff_p - r * r);
    p_max_sum_w2[0] = (float)p;
    p_max_sum_w2[1] = (float)(v / ((double)width * width * p * (1 - p)));
}

// ---------------------------------------------------------------------------
// Random integers. Before every draw of the standard generator the seed is
// stirred with one byte of a pool of clock readings; the pool is refreshed,
// one of its three parts at a time, whenever all its 24 bytes were used.

enum { RESEED_POOL_BYTES = 24 };

struct ReseedPool {
    int w;       // phase of the next refresh: 0 time, 1 clock, 2 counter
    int64_t t;   // pool bytes 0-7: running sum of time readings
    int64_t c;   // pool bytes 8-15: running sum of clock readings
    int32_t i;   // pool bytes 16-19: refresh counter; bytes 20-23 stay 0
    bool mixed;  // whether the random-device word entered the seed
};

static int innerQ_runif_int_reseed_a = 0;
static ReseedPool innerQ_runif_int_reseed_e = {0, 0, 0, 0, false};
static int innerQ_runif_int_reseed_p = RESEED_POOL_BYTES;

// Byte k of the pool, in little-endian order of its three parts.
static unsigned pool_byte(const ReseedPool& e, int k)
{
    if (k < 8)
        return (unsigned)((uint64_t)e.t >> (8 * k)) & 0xFF;
    if (k < 16)
        return (unsigned)((uint64_t)e.c >> (8 * (k - 8))) & 0xFF;
    if (k < 20)
        return ((uint32_t)e.i >> (8 * (k - 16))) & 0xFF;
    return 0;
}

static void refresh_pool(ReseedPool* e, int* p_seed)
{
    switch (e->w) {
    case 0:
        e->t += (int64_t)time(NULL);
        *p_seed ^= (int)(uint32_t)(uint64_t)e->t;
        // Two processes started in the same second read the same time; one
        // word of the system's random device keeps their draws apart.
        if (!e->mixed) {
            std::random_device device("default");
            *p_seed ^= (int)device();
            e->mixed = true;
        }
        break;
    case 1:
        e->c += (int64_t)clock();
        break;
    default:
        e->i += 1;
        break;
    }
    e->w = (e->w + 1) % 3;
}

static void innerQ_runif_int_reseed()
{
    if (innerQ_runif_int_reseed_p >= RESEED_POOL_BYTES) {
        refresh_pool(&innerQ_runif_int_reseed_e, &innerQ_runif_int_reseed_a);
        innerQ_runif_int_reseed_p = 0;
    }
    const unsigned byte = pool_byte(innerQ_runif_int_reseed_e, innerQ_runif_int_reseed_p++);
    const uint32_t seed = (((uint32_t)innerQ_runif_int_reseed_a * 257u) | 1u) + byte;
    innerQ_runif_int_reseed_a = (int)seed;
    srand(seed);
}

// A uniform integer from 0 to 999: draws of rand scaled to [0, 1001), with
// everything from 1000 up drawn again.
static int draw_thousand()
{
    for (;;) {
        innerQ_runif_int_reseed();
        const float v = (float)rand() * 4.656612873077393e-10f * 1001.0f;
        if (v < 1000)
            return (int)v;
    }
}

int Q_runif_int(int max)
{
    const float top = (float)(max + 1);
    for (;;) {
        const int b = draw_thousand();
        const int c = draw_thousand();
        const int d = draw_thousand();
        const float u = (float)(b * 1000000 + c * 1000 + d) / 1e9f * (float)(max + 2) + 1;
        if (u >= top)
            continue;
        const int value = (int)u;
        return value < 1 ? 1 : value > max ? max : value;
    }
}
