// Distribution functions over the standalone R mathematics library. This is
// the only file that includes Rmath.h: its macros (dnorm, TRUE, ...) must not
// leak into the rest of the suite.
#include "Q_distributions.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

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

// ---------------------------------------------------------------------------
// Fast forms over blocks of values. They evaluate polynomial approximations
// in vector registers (two doubles, four with AVX2, eight with AVX-512)
// and round to float only where the approximation decides the rounding: a
// value whose error bound straddles a rounding boundary takes the library
// function, so the results equal those of the straightforward forms bit for
// bit.

namespace {

// log(erfcx(u)), u = 8 (1 - y) / y, for y in [LERFCX_Y0, 1] (u up to
// 40 / sqrt(2)), in 32 pieces of equal width: in piece k, with t in [-1, 1]
// the position in the piece, the polynomial of degree 8 whose coefficients,
// highest degree first, are row k. Chebyshev interpolants computed once with
// 40-digit arithmetic (mpmath 1.3, chebyfit); largest error 1.4e-15.
const int LERFCX_PIECES = 32;
const double LERFCX_Y0 = 0.22048120921154240191;
const double LERFCX[LERFCX_PIECES][9] = {
    {-7.0863716817291681e-12, 1.5470224032546089e-10, -3.4290445791421867e-9, 7.8785908987761601e-8, -1.8646365746509053e-6, 4.9029189863841536e-5, -1.2491799845433424e-3, 6.8126086459368637e-2, -3.8458685905467489},
    {-3.191958458550731e-12, 7.6997412632300076e-11, -1.8856904084891186e-9, 4.7966620076519608e-8, -1.2461621674238158e-6, 3.6790040860234356e-5, -9.9418400526833432e-4, 6.3663755401584721e-2, -3.7142484184717717},
    {-1.5456479915640185e-12, 4.0837750096316898e-11, -1.0941174115045011e-9, 3.0586784814811768e-8, -8.6124917751726525e-7, 2.8475599378810801e-5, -7.9992047279053395e-4, 6.0092129360098859e-2, -3.5906218386372953},
    {-7.9489767979097926e-13, 2.2842324977534255e-11, -6.6355449578015575e-10, 2.028966360101877e-8, -6.111443360197608e-7, 2.2654342461742372e-5, -6.475276536523964e-4, 5.7208848350737153e-2, -3.4734223233997832},
    {-4.30099893494012e-13, 1.3369661013126361e-11, -4.1746454245759513e-10, 1.3934807468184909e-8, -4.4246912784236519e-7, 1.848207999661792e-5, -5.2479113375141385e-4, 5.4872538454148534e-2, -3.3614226713533199},
    {-2.4300201567733769e-13, 8.1408426652948613e-12, -2.7068701746832295e-10, 9.8784535695188368e-9, -3.2486352995297352e-7, 1.5439695315029323e-5, -4.2349506388446236e-4, 5.2982040066369306e-2, -3.2536355610451482},
    {-1.4246528654435021e-13, 5.1353629513215408e-12, -1.7979500024495379e-10, 7.2173130148255983e-9, -2.4028981288554944e-7, 1.3196767378099501e-5, -3.379232477883996e-4, 5.1463682234229254e-2, -3.1492468416536194},
    {-8.6196766236477192e-14, 3.3471185758361529e-12, -1.2156093407246024e-10, 5.4340422225128442e-9, -1.7761324522237145e-7, 1.1537010551735498e-5, -2.6397215677999249e-4, 5.0263206202246397e-2, -3.0475692206052426},
    {-5.3550840231057188e-14, 2.2515372443257434e-12, -8.3034035090650782e-11, 4.2217174397277017e-9, -1.2971847745181427e-7, 1.0315745547155521e-5, -1.9860516072354346e-4, 4.9340490875967828e-2, -2.9480090760389549},
    {-3.3996112881834972e-14, 1.563826221500126e-12, -5.6724226348966967e-11, 3.3927431755473875e-9, -9.1908529912598742e-8, 9.4347512726494451e-6, -1.3950470040593038e-4, 4.8666030938938448e-2, -2.8500419344055473},
    {-2.1953395701645826e-14, 1.123638073655591e-12, -3.8157021475951147e-11, 2.8295875222559136e-9, -6.098209078456738e-8, 8.8269350008626168e-6, -8.4843199315978658e-5, 4.8218549274951792e-2, -2.7531937787264737},
    {-1.4374409038900901e-14, 8.3751088111133489e-13, -2.458325377580454e-11, 2.4571329592628525e-9, -3.4683937788568619e-8, 8.4467486104374256e-6, -3.3127232826241205e-5, 4.7983367793267821e-2, -2.6570263249641853},
    {-9.5599111892861732e-15, 6.48900153667911e-13, -1.4276414442208062e-11, 2.2266035906164652e-9, -1.1368140175488866e-8, 8.2640736622803012e-6, 1.6912053051249727e-5, 4.7951302170868122e-2, -2.5611250021045404},
    {-6.5645873253590728e-15, 5.2187556498462482e-13, -6.1420033050574734e-12, 2.10586322944556e-9, 1.0212963922590538e-8, 8.2602555370133012e-6, 6.6398781180413764e-5, 4.8117931154953738e-2, -2.4650887484332523},
    {-4.8921356652412419e-15, 4.3176135520427221e-13, 4.9936425343097667e-13, 2.073262590539243e-9, 3.1042243140390759e-8, 8.4254920325427443e-6, 1.1637275983179751e-4, 4.8483143678006348e-2, -2.3685209784872169},
    {-4.3400822450068862e-15, 3.5933283391928814e-13, 6.0257470845794569e-12, 2.1134213127226451e-9, 5.1920419976838448e-8, 8.7570736191695139e-6, 1.6783698826698448e-4, 4.9050900118886717e-2, -2.2710212330493361},
    {-4.9241896834389859e-15, 2.8679391344528806e-13, 1.0560503165614224e-11, 2.2139478056774451e-9, 7.3511895872921459e-8, 9.2581313639839431e-6, 2.2179627361564859e-4, 4.9829164795999653e-2, -2.17217712948281},
    {-6.8431519999962531e-15, 1.9460074906508748e-13, 1.3969342566205783e-11, 2.3624094890380365e-9, 9.6359520906839213e-8, 9.9366255805502211e-6, 2.7928918130151325e-4, 5.0829979114273292e-2, -2.0715563019974717},
    {-1.0454293982911189e-14, 5.8724348129612336e-14, 1.5816209978124155e-11, 2.5430146563187961e-9, 1.2086803528307123e-7, 1.0804329253732531e-5, 3.4141402667577974e-4, 5.2069650605933355e-2, -1.9686980757724852},
    {-1.6227108590865766e-14, -1.5157166772535503e-13, 1.5284001835391314e-11, 2.7325469364561022e-9, 1.4725094493377889e-7, 1.1875537724790948e-5, 4.093480919616216e-4, 5.3569032933914379e-2, -1.8631046675378477},
    {-2.4625825708397066e-14, -4.747206313579447e-13, 1.1071359089007625e-11, 2.8951878838818013e-9, 1.7543142430975352e-7, 1.316517692493035e-5, 4.8435748065145637e-4, 5.5353865237879782e-2, -1.7542317605892434},
    {-3.5847503522918997e-14, -9.5492165755258553e-13, 1.2931088223380335e-12, 2.9760825591721512e-9, 2.0488512903736189e-7, 1.4685894904347827e-5, 5.6779280357558173e-4, 5.7455124591200089e-2, -1.6414783785853329},
    {-4.9319172195205612e-14, -1.6342238013683949e-12, -1.6555285280504219e-11, 2.8940112334134147e-9, 2.3441356413673812e-7, 1.6443624154640977e-5, 6.6106310480468218e-4, 5.990932073783981e-2, -1.5241760976815317},
    {-6.2867986664129267e-14, -2.5340235389833506e-12, -4.5455048291659749e-11, 2.5345559446788843e-9, 2.6184487392597307e-7, 1.8431037461725067e-5, 7.6557713380322232e-4, 6.2758625439502132e-2, -1.4015778128495695},
    {-7.1591129724697095e-14, -3.6207009587702954e-12, -8.8357573380202405e-11, 1.7469394174072108e-9, 2.8368103267613395e-7, 2.0618371496025298e-5, 8.826376732066499e-4, 6.6050678296783226e-2, -1.2728465377616367},
    {-6.6778040271521013e-14, -4.7527946197397992e-12, -1.4706669138614554e-10, 3.5034771351973264e-10, 2.9475472971922312e-7, 2.2941403831568733e-5, 1.0132722345396833e-3, 6.9837848335549173e-2, -1.1370450948413888},
    {-3.5873740056906068e-14, -5.6174257315480119e-12, -2.2028513229203183e-10, -1.8414776493015181e-9, 2.8803243146240021e-7, 2.5287148171894131e-5, 1.1579841926917978e-3, 7.4175663865882437e-2, -9.9312806075212019e-1},
    {3.4695917631005226e-14, -5.6861694624826107e-12, -3.0084876465933371e-10, -4.9670714567340339e-9, 2.5479801399354695e-7, 2.7479305505994149e-5, 1.3164158438755543e-3, 7.9120071290433389e-2, -8.3993796429825237e-1},
    {1.5169885287603757e-13, -4.2537546032934758e-12, -3.7282030374723253e-10, -9.0288946023860285e-9, 1.8554238948837613e-7, 2.9267772226265837e-5, 1.4869335187719031e-3, 8.4723182235746283e-2, -6.7620842604766368e-1},
    {3.0193590463909972e-13, -6.468775718401993e-13, -4.1020507064510796e-10, -1.3777449931334762e-8, 7.1890314459876074e-8, 3.0329227233063164e-5, 1.6661788198754865e-3, 9.1027271301841538e-2, -5.0057752993365565e-1},
    {4.3908125198569349e-13, 5.344049708718285e-12, -3.8014810120045965e-10, -1.8603702747436865e-8, -9.0310680294479633e-8, 3.0287833100028994e-5, 1.8486790393245627e-3, 9.8057056874314859e-2, -3.1161495512227005e-1},
    {4.8420310936170879e-13, 1.29094495611114e-11, -2.5331972062793582e-10, -2.251117130800981e-8, -2.9715151129650168e-7, 2.8764176722619878e-5, 2.0266634446910928e-3, 1.0581077865367854e-1, -1.0786588637248357e-1}};

// log((e^x - 1) / x) = x/2 + x^2/24 - x^4/2880 + ... (Bernoulli numbers): the
// even coefficients from x^2 to x^18; the series' rest is below 1e-20 for
// |x| <= log 2.
const double LOG_EXPM1_RATIO[9] = {4.1666666666666667e-2,  -3.4722222222222222e-4, 5.5114638447971781e-6,
                                   -1.0333994708994709e-7, 2.0876756987868099e-9,  -4.4034917822395777e-11,
                                   9.5589546647747706e-13, -2.1185501852016143e-14, 4.7700344757099136e-16};

const double LN2_HI = 6.93147180369123816490e-01;  // ln 2 in two parts
const double LN2_LO = 1.90821492927058770002e-10;

// Vector operations on V, a vector of doubles, and I, the matching vector of
// 64-bit integers.
// Every function is inlined into its vector loop, so no call passes a vector
// register across the ABI that the compiler warns about for AVX types (the
// warning comes at the end of the file, so it is off from here on).
#pragma GCC diagnostic ignored "-Wpsabi"
#define Q_VEC_INLINE static inline __attribute__((always_inline))
template <typename V, typename I>
struct Vec {
    enum { N = sizeof(V) / sizeof(double) };

    Q_VEC_INLINE V splat(double x)
    {
        V v = {};
        return v + x;
    }
    Q_VEC_INLINE I bits(V x)
    {
        I i;
        memcpy(&i, &x, sizeof i);
        return i;
    }
    Q_VEC_INLINE V from_bits(I i)
    {
        V x;
        memcpy(&x, &i, sizeof x);
        return x;
    }
    Q_VEC_INLINE V select(I mask, V a, V b) { return mask ? a : b; }

    // c[0] + c[1] x + ... + c[K-1] x^(K-1) by Estrin's scheme: pairs, then
    // pairs of pairs, so that the chain of dependent operations grows with
    // log K instead of K.
    template <int K, typename C>
    Q_VEC_INLINE V poly(V x, const C (&c)[K])
    {
        V t[K];
#pragma GCC unroll 16
        for (int i = 0; i < K / 2; i++) t[i] = c[2 * i] + c[2 * i + 1] * x;
        if (K % 2) t[K / 2] = splat(0) + c[K - 1];
        V power = x * x;
        int n = (K + 1) / 2;
#pragma GCC unroll 4
        while (n > 1) {
#pragma GCC unroll 8
            for (int i = 0; i < n / 2; i++) t[i] = t[2 * i] + power * t[2 * i + 1];
            if (n % 2) t[n / 2] = t[n - 1];
            n = (n + 1) / 2;
            power = power * power;
        }
        return t[0];
    }

    // Element j of every lane's row, built in registers.
    template <size_t... L>
    Q_VEC_INLINE V gather(const double* const* row, int j, std::index_sequence<L...>)
    {
        return V{row[L][j]...};
    }

    // Integer-valued doubles below 2^51 in magnitude and 64-bit integers,
    // through the bits of x + 1.5 * 2^52.
    Q_VEC_INLINE I to_int(V x)
    {
        const double shifter = 6755399441055744.0;
        return bits(x + shifter) - bits(splat(shifter));
    }
    Q_VEC_INLINE V to_double(I i)
    {
        const double shifter = 6755399441055744.0;
        return from_bits(i + bits(splat(shifter))) - shifter;
    }

    // e^x for x in [-700, 1]: x = k ln 2 + r with |r| <= ln 2 / 2, e^r by its
    // Taylor polynomial of degree 11 (relative error below 7e-15), 2^k
    // through the exponent bits.
    Q_VEC_INLINE V exp(V x)
    {
        const double shifter = 6755399441055744.0;  // 1.5 * 2^52: rounds to an integer
        const V big = x * 1.4426950408889634074 + shifter;
        const V k = big - shifter;
        const I ki = bits(big) - bits(splat(shifter));
        const V r = (x - k * LN2_HI) - k * LN2_LO;
        static const double c[12] = {1.0,           1.0,           0.5,           1.0 / 6.0,
                                     1.0 / 24.0,    1.0 / 120.0,   1.0 / 720.0,   1.0 / 5040.0,
                                     1.0 / 40320.0, 1.0 / 362880.0, 1.0 / 3628800.0, 1.0 / 39916800.0};
        const V p = poly(r, c);
        return p * from_bits((ki + 1023) << 52);
    }

    // ln x for normal positive x: x = m 2^e with m in [sqrt(1/2), sqrt(2)),
    // ln m = 2 atanh(s) with s = (m - 1) / (m + 1) by its series to s^17
    // (relative error below 1e-15).
    Q_VEC_INLINE V log(V x)
    {
        const I b = bits(x);
        I e = (b >> 52) - 1023;
        V m = from_bits((b & 0x000fffffffffffffLL) | 0x3ff0000000000000LL);
        const I big = m > 1.4142135623730951;
        m = select(big, m * 0.5, m);
        e = e - big;  // true is -1
        const V s = (m - 1.0) / (m + 1.0);
        static const double c[9] = {2.0,      2.0 / 3,  2.0 / 5,  2.0 / 7, 2.0 / 9,
                                    2.0 / 11, 2.0 / 13, 2.0 / 15, 2.0 / 17};
        const V p = poly(s * s, c);
        const V ed = to_double(e);
        return ed * LN2_HI + (s * p + ed * LN2_LO);
    }

    // Whether any lane of a mask is set.
    Q_VEC_INLINE bool any(I mask)
    {
        long long set = 0;
        for (int l = 0; l < N; l++) set |= mask[l];
        return set != 0;
    }

    // ln(1 - w) for w in [0, 1/2]: its series for w below 1/64, else ln of
    // 1 - w (exact enough there); the logarithm only where a lane needs it.
    Q_VEC_INLINE V log1m(V w)
    {
        static const double c[9] = {1.0, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6, 1.0 / 7, 1.0 / 8, 1.0 / 9};
        const V series = -(poly(w, c) * w);
        const I small = w < 1.0 / 64;
        return any(~small) ? select(small, series, log(1.0 - w)) : series;
    }

    // ln Phi(z) for z in [-40, 30]. With u = |z| / sqrt(2) the smaller tail is
    // Phi(-|z|) = erfcx(u) e^(-z^2/2) / 2, where z^2 / 2 is exact for a float z.
    Q_VEC_INLINE V log_pz(V z)
    {
        const I negative = z <= 0.0;
        const V u = select(negative, -z, z) * 0.70710678118654752440;
        const V y = 8.0 / (8.0 + u);
        const V position = (y - LERFCX_Y0) * (LERFCX_PIECES / (1 - LERFCX_Y0));
        // The piece: the integer part of the position, kept to the table
        // (also for arguments outside the range, NaN included, whose results
        // are not used).
        I k = to_int(position - 0.5);
        const double* row[N];
        for (int l = 0; l < N; l++) {
            k[l] = k[l] < 0 ? 0 : (k[l] >= LERFCX_PIECES ? LERFCX_PIECES - 1 : k[l]);
            row[l] = LERFCX[k[l]];
        }
        const V t = 2.0 * (position - to_double(k)) - 1.0;
        V c[9];  // lowest degree first
#pragma GCC unroll 9
        for (int j = 0; j < 9; j++) c[j] = gather(row, 8 - j, std::make_index_sequence<N>());
        const V L = poly(t, c);
        const V tail = -0.5 * (z * z) + (L - 0.69314718055994530942);
        return any(~negative) ? select(negative, tail, log1m(exp(tail))) : tail;
    }

    // ln(1 - e^d) for d in [-700, 0) (a float d is a normal double): ln(-d) +
    // ln((e^d - 1) / d) for d from -ln 2 on, ln(1 - w) with w = e^d below.
    Q_VEC_INLINE V log1mexp(V d)
    {
        const I near = d >= -0.69314718055994530942;
        V result = {};
        if (any(near)) {
            const V d2 = d * d;
            result = log(select(near, -d, splat(1.0))) + (d * 0.5 + d2 * poly(d2, LOG_EXPM1_RATIO));
        }
        if (any(~near))
            result = select(near, result, log1m(exp(select(near, splat(-1.0), d))));
        return result;
    }
};

typedef double d2 __attribute__((vector_size(16)));
typedef long long i2 __attribute__((vector_size(16)));
typedef double d4 __attribute__((vector_size(32)));
typedef long long i4 __attribute__((vector_size(32)));
typedef double d8 __attribute__((vector_size(64)));
typedef long long i8 __attribute__((vector_size(64)));

enum { LOG_PZ, LOG1MEXP };

// Lanes i .. i + N - 1 of x as a vector of N lanes of T; past the count
// values, lanes hold -1.
template <int N, typename T>
static inline __attribute__((always_inline)) auto load_block(const T* x, int i, int count)
{
    typedef T In __attribute__((vector_size(N * sizeof(T))));
    In in;
    if (count == N) {
        memcpy(&in, x + i, sizeof in);
    } else {
        T padded[N];
        for (int l = 0; l < N; l++) padded[l] = l < count ? x[i + l] : (T)-1;
        memcpy(&in, padded, sizeof in);
    }
    return in;
}

// The first count lanes of a vector of `bytes` bytes at r into out + i.
template <typename T>
static inline __attribute__((always_inline)) void store_block(T* out, int i, int count, const void* r,
                                                              size_t bytes)
{
    if ((size_t)count * sizeof(T) == bytes) {
        memcpy(out + i, r, bytes);
    } else {
        T values[64 / sizeof(T)];
        memcpy(values, r, bytes);
        memcpy(out + i, values, sizeof(T) * count);
    }
}

// Runs the approximation OP over n floats or doubles in blocks of the
// vector's lanes (the last block padded with -1), writing n doubles. Whole
// blocks move between memory and registers at once.
template <typename V, typename I, int OP, typename T>
static inline __attribute__((always_inline)) void each_block(const T* x, double* out, int n)
{
    enum { N = Vec<V, I>::N };
    for (int i = 0; i < n; i += N) {
        const int count = n - i < N ? n - i : N;
        const V v = __builtin_convertvector(load_block<N>(x, i, count), V);
        const V r = OP == LOG_PZ ? Vec<V, I>::log_pz(v) : Vec<V, I>::log1mexp(v);
        store_block(out, i, count, &r, sizeof r);
    }
}

// (float)Q_pz_log(x[i]) of n floats or doubles in blocks of the vector's
// lanes, where the approximation decides the rounding: every value within
// the relative error bound rounds to the same float (not 0), and x lies
// within [low, high]. Other lanes get NaN, for the library to fill in.
template <typename V, typename I, typename T>
static inline __attribute__((always_inline)) void rounded_blocks(const T* x, float* out, int n, double low,
                                                                 double high)
{
    enum { N = Vec<V, I>::N };
    typedef float Out __attribute__((vector_size(N * sizeof(float))));
    for (int i = 0; i < n; i += N) {
        const int count = n - i < N ? n - i : N;
        const V v = __builtin_convertvector(load_block<N>(x, i, count), V);
        const V r = Vec<V, I>::log_pz(v);
        const V margin = Vec<V, I>::from_bits(Vec<V, I>::bits(r) & 0x7fffffffffffffffLL) * Q_PZ_LOG_APPROX_ERROR;
        const V lo = __builtin_convertvector(__builtin_convertvector(r - margin, Out), V);
        const V hi = __builtin_convertvector(__builtin_convertvector(r + margin, Out), V);
        const I decided = (lo == hi) & (lo != 0.0) & (v >= low) & (v <= high);
        const Out result = __builtin_convertvector(Vec<V, I>::select(decided, lo, Vec<V, I>::splat(NAN)), Out);
        store_block(out, i, count, &result, sizeof result);
    }
}

// The approximation OP, or the rounded log-probabilities, over n values on
// the widest vectors allowed.
template <int OP, typename T>
__attribute__((target("avx2"))) static void approx_avx2(const T* x, double* out, int n)
{
    each_block<d4, i4, OP>(x, out, n);
}

template <int OP, typename T>
__attribute__((target("avx512f"))) static void approx_avx512(const T* x, double* out, int n)
{
    each_block<d8, i8, OP>(x, out, n);
}

template <typename T>
__attribute__((target("avx2"))) static void rounded_avx2(const T* x, float* out, int n, double low, double high)
{
    rounded_blocks<d4, i4>(x, out, n, low, high);
}

template <typename T>
__attribute__((target("avx512f"))) static void rounded_avx512(const T* x, float* out, int n, double low,
                                                             double high)
{
    rounded_blocks<d8, i8>(x, out, n, low, high);
}

template <int OP, typename T>
static void approx(const T* x, double* out, int n)
{
    if (Q_vectorLevel >= Q_VECTOR_AVX512)
        approx_avx512<OP>(x, out, n);
    else if (Q_vectorLevel >= Q_VECTOR_AVX2)
        approx_avx2<OP>(x, out, n);
    else
        each_block<d2, i2, OP>(x, out, n);
}

// (float)Q_pz_log(z[i]) through the approximation where it decides the
// rounding (z within [low, high]), else through the library.
template <typename T>
static void pz_log_rounded(const T* z, float* out, int n, double low, double high)
{
    if (Q_vectorLevel >= Q_VECTOR_AVX512)
        rounded_avx512(z, out, n, low, high);
    else if (Q_vectorLevel >= Q_VECTOR_AVX2)
        rounded_avx2(z, out, n, low, high);
    else
        rounded_blocks<d2, i2>(z, out, n, low, high);
    for (int i = 0; i < n; i++)
        if (std::isnan(out[i]))
            out[i] = (float)Q_pz_log(z[i]);
}

int widest_vectors()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return Q_VECTOR_AVX512;
    return __builtin_cpu_supports("avx2") ? Q_VECTOR_AVX2 : Q_VECTOR_SSE2;
}

}  // namespace

int Q_vectorLevel = widest_vectors();

void Q_pz_log_approx(const float* z, double* out, int n)
{
    approx<LOG_PZ>(z, out, n);
}

void Q_log1mexp_approx(const float* d, double* out, int n)
{
    approx<LOG1MEXP>(d, out, n);
}

double Q_log1mexp(double d)
{
    return std::log(-std::expm1(d));
}

void Q_pz_log_floats(const float* z, float* out, int n)
{
    pz_log_rounded(z, out, n, Q_PZ_LOG_APPROX_MIN, Q_PZ_LOG_APPROX_MAX);
}

void Q_pz_log_floats(const double* z, float* out, int n)
{
    pz_log_rounded(z, out, n, (double)Q_PZ_LOG_APPROX_MIN, Q_PZ_LOG_APPROX_MAX_DOUBLE);
}
