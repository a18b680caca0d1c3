// Nelder-Mead simplex and Brent's one-dimensional minimiser, in single
// precision with a caller-supplied workspace and objective.
#include "Q_optim.h"

#include "Q_strings.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

// Stands in for a function value that is not finite.
static const float BIG = FLT_MAX;

float** set_nmmin_P_matrix(int n)
{
    float** P = Q_malloc_pfloat((size_t)n + 1);
    for (int i = 0; i <= n; i++)
        P[i] = Q_malloc_float((size_t)n + 2);
    return P;
}

void free_nmmin_P_matrix(int n, float** P)
{
    for (int i = 0; i <= n; i++)
        free(P[i]);
    free(P);
}

static float finite_or_big(float f)
{
    return std::isfinite(f) ? f : BIG;
}

// Evaluates vertex j (column j of P) into row n.
static float evaluate_vertex(int n, float** P, int j, float* x,
                             float (*fminfn)(int, float*, void*), void* ex)
{
    for (int i = 0; i < n; i++)
        x[i] = P[i][j];
    const float f = finite_or_big(fminfn(n, x, ex));
    P[n][j] = f;
    return f;
}

// Column j of P takes the point x with value f.
static void set_vertex(int n, float** P, int j, const float* x, float f)
{
    for (int i = 0; i < n; i++)
        P[i][j] = x[i];
    P[n][j] = f;
}

// Initial simplex around the start point: vertex j + 1 moves coordinate j
// by the step (growing tenfold while the move is lost to rounding).
// Returns the size measure of the simplex.
static float build_simplex(int n, float** P, const float* start)
{
    double largest = 0;
    for (int i = 0; i < n; i++)
        if (0.1 * std::fabs((double)start[i]) > largest)
            largest = 0.1 * std::fabs((double)start[i]);
    const float step = largest == 0 ? 0.1f : (float)largest;
    float size = 0;
    for (int j = 1; j <= n; j++) {
        for (int i = 0; i < n; i++)
            P[i][j] = start[i];
        float trystep = step;
        while (P[j - 1][j] == start[j - 1]) {
            P[j - 1][j] = start[j - 1] + trystep;
            trystep *= 10;
        }
        size += trystep;
    }
    return size;
}

void nmmin(int n, float** P, float* Bvec, float* Fmin, float (*fminfn)(int, float*, void*),
           int* fail, float abstol, float intol, void* ex, float alpha, float bet, float gamm,
           int /*trace*/, int* fncount, int maxit)
{
    *fail = NMMIN_CONVERGED;
    if (maxit <= 0) {
        *Fmin = fminfn(n, Bvec, ex);
        *fncount = 0;
        return;
    }
    float f = fminfn(n, Bvec, ex);
    if (!std::isfinite(f)) {
        *fail = NMMIN_NOT_CONVERGED;
        *Fmin = BIG;
        *fncount = 0;
        return;
    }
    int count = 1;
    const float convtol = (float)((double)intol * (std::fabs((double)f) + intol));
    const int n1 = n + 1;
    const int C = n + 1;  // column of the centroid
    set_vertex(n, P, 0, Bvec, f);
    int L = 0;
    float oldsize = build_simplex(n, P, Bvec);
    bool calcvert = true;

    do {
        if (calcvert) {
            for (int j = 0; j < n1; j++)
                if (j != L) {
                    evaluate_vertex(n, P, j, Bvec, fminfn, ex);
                    count++;
                }
            calcvert = false;
        }

        // Lowest vertex L and highest H; on a tie the earlier holder stays.
        float VL = P[n][L];
        float VH = VL;
        int H = L;
        for (int j = 0; j < n1; j++) {
            if (j == L)
                continue;
            const float fj = P[n][j];
            if (fj < VL) {
                L = j;
                VL = fj;
            }
            if (fj > VH) {
                H = j;
                VH = fj;
            }
        }
        if (VH <= VL + convtol || VL <= abstol)
            break;

        for (int i = 0; i < n; i++) {
            float sum = -P[i][H];
            for (int j = 0; j < n1; j++)
                sum += P[i][j];
            P[i][C] = sum / n;
        }

        // Reflection of the highest vertex through the centroid.
        for (int i = 0; i < n; i++)
            Bvec[i] = (float)((1.0 + alpha) * P[i][C] - alpha * P[i][H]);
        const float VR = finite_or_big(fminfn(n, Bvec, ex));
        count++;

        if (VR < VL) {
            // Extension beyond the reflected point; the centroid column keeps
            // the reflected point.
            P[n][C] = VR;
            for (int i = 0; i < n; i++) {
                const float e = gamm * Bvec[i] + (1 - gamm) * P[i][C];
                P[i][C] = Bvec[i];
                Bvec[i] = e;
            }
            const float fE = finite_or_big(fminfn(n, Bvec, ex));
            count++;
            if (fE < VR)
                set_vertex(n, P, H, Bvec, fE);
            else
                for (int i = 0; i <= n; i++)
                    P[i][H] = P[i][C];
            continue;
        }

        if (VR < VH)
            set_vertex(n, P, H, Bvec, VR);
        // Contraction of the highest vertex towards the centroid.
        for (int i = 0; i < n; i++)
            Bvec[i] = (1 - bet) * P[i][H] + bet * P[i][C];
        const float fM = finite_or_big(fminfn(n, Bvec, ex));
        count++;
        if (fM < P[n][H]) {
            set_vertex(n, P, H, Bvec, fM);
        } else if (VR >= VH) {
            // Shrink every vertex towards the lowest.
            calcvert = true;
            float size = 0;
            for (int j = 0; j < n1; j++) {
                if (j == L)
                    continue;
                for (int i = 0; i < n; i++) {
                    P[i][j] = bet * (P[i][j] - P[i][L]) + P[i][L];
                    size += std::fabs(P[i][j] - P[i][L]);
                }
            }
            if (size < oldsize) {
                oldsize = size;
            } else {
                *fail = NMMIN_DEGENERATE;
                break;
            }
        }
    } while (count <= maxit);

    *Fmin = *fail == NMMIN_DEGENERATE ? BIG : P[n][L];
    for (int i = 0; i < n; i++)
        Bvec[i] = P[i][L];
    if (count > maxit)
        *fail = NMMIN_NOT_CONVERGED;
    *fncount = count;
}

float fmin(float ax, float bx, float (*f)(float, void*), void* info, float tol)
{
    const float c = 0.38196602f;       // squared inverse of the golden ratio
    const float eps = 1.4901161e-8f;   // 2^-26
    float a = ax, b = bx;
    float v = a + c * (b - a);
    float w = v, x = v;
    float d = 0, e = 0;
    float fx = f(x, info);
    float fv = fx, fw = fx;
    const float tol3 = tol / 3;

    for (;;) {
        const float xm = (a + b) * 0.5f;
        const float tol1 = (float)((double)eps * std::fabs(x) + tol3);
        const float t2 = tol1 * 2;
        if (std::fabs((double)x - xm) <= (double)t2 - ((double)b - a) * 0.5)
            break;
        // No float lies between a and b: the interval cannot shrink further
        // (a tolerance below the float resolution at x would loop forever).
        if (!(a < xm && xm < b))
            break;
        float p = 0, q = 0, r = 0;
        if (std::fabs(e) > tol1) {
            // Parabola through x, w and v.
            r = (x - w) * (fx - fv);
            q = (x - v) * (fx - fw);
            p = (x - v) * q - (x - w) * r;
            q = (q - r) * 2;
            if (q > 0)
                p = -p;
            else
                q = -q;
            r = e;
            e = d;
        }
        if (std::fabs(p) >= std::fabs(q * 0.5f * r) || p <= q * (a - x) || p >= q * (b - x)) {
            e = x < xm ? b - x : a - x;  // golden-section step
            d = c * e;
        } else {
            d = p / q;  // parabolic step, kept away from the ends
            const float u = x + d;
            if (u - a < t2 || b - u < t2)
                d = x >= xm ? -tol1 : tol1;
        }
        const float u = std::fabs(d) >= tol1 ? x + d : d > 0 ? x + tol1 : x - tol1;
        const float fu = f(u, info);
        if (fu <= fx) {
            if (u < x)
                b = x;
            else
                a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            if (fu <= fw || w == x) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    return x;
}
