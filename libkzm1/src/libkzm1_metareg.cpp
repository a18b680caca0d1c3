// Random-effects meta-regression of one value per study into an HTML table.
#include "libkzm1_metareg.h"

#include <cmath>
#include <string>

#include "Q_distributions.h"
#include "Q_matrix.h"
#include "Q_report.h"
#include "libkzm1_common.h"

namespace {

// The rows of the table: present when moderator `var` (1-4, 0 always) is
// given; the label for four moderators, and the contrast over b0..b4.
struct ContrastRow {
    int var;
    const char* label;
    double c[5];
};
const ContrastRow ROWS[] = {
    {0, "0000", {1, 0, 0, 0, 0}},      {1, "1000m0000", {0, 1, 0, 0, 0}},
    {1, "1000", {1, 1, 0, 0, 0}},      {2, "0100m0000", {0, 0, 1, 0, 0}},
    {2, "0100", {1, 0, 1, 0, 0}},      {2, "1100", {1, 1, 1, 0, 0}},
    {2, "1000m0100", {0, 1, -1, 0, 0}}, {3, "0010m0000", {0, 0, 0, 1, 0}},
    {3, "0010", {1, 0, 0, 1, 0}},      {3, "1010", {1, 1, 0, 1, 0}},
    {3, "0110", {1, 0, 1, 1, 0}},      {3, "1110", {1, 1, 1, 1, 0}},
    {4, "0001m0000", {0, 0, 0, 0, 1}},
};

bool given(const char* var) { return var && var[0] != '\0'; }

// A label for L moderators: each side of the "m" keeps its first L digits.
std::string label_for(const char* label, int L)
{
    // With no moderator given, only the row with var 0 is printed, and it is labelled "Mean".
    if (L == 0) return "Mean";
    std::string s(label), out;
    const size_t m = s.find('m');
    // For example, label "1000m0100" with L = 2 keeps "10" and "01", giving "10m01".
    out = s.substr(0, (size_t)L);
    if (m != std::string::npos) out += "m" + s.substr(m + 1, (size_t)L);
    return out;
}

}  // namespace

int kzm1_metaanalysis_add_line(FILE* file, const char* label, float estimate, float variance)
{
    const float se = std::sqrt(variance);
    // The p-value is folded to the smaller tail and then doubled below, giving a two-sided value;
    // h is the half-width of the interval around the estimate, se times Q_qz(0.975).
    const float z = estimate / se;
    double pz = Q_pz(z);
    if (pz > 0.5) pz = 1 - pz;
    const float h = (float)(Q_qz(0.975) * se);
    return fprintf(file,
                   "<tr><td>%s</td><td>%.3f</td><td>%.3f</td><td>%.3f</td><td>%.9f</td><td>%.3f</td>"
                   "<td>%.3f</td></tr>",
                   label, estimate, se, z, pz * 2, estimate - h, estimate + h);
}

float kzm1_metaanalysis(FILE* file, int n, int* studies, float* y, float* v, const char* var1,
                        const char* var2, const char* var3, const char* var4)
{
    const char* vars[4] = {var1, var2, var3, var4};
    // L is the highest position of a given moderator, not how many are given: with var1 and var3
    // set and var2 empty, L is 3, so labels keep three digits.
    int L = 0;
    for (int j = 0; j < 4; j++)
        if (given(vars[j])) L = j + 1;
    gsl_matrix* X = kzm1_mat_x(n, studies, var1, var2, var3, var4);
    kzm1_mat_x_scale(X);
    const int p = Q_matrix_ncol(X);

    float q = 0;
    // Q_lm_vart returns tau2 and fills q, the heterogeneity statistic; each study is then weighted
    // by 1/(tau2 + v[i]).
    const float tau2 = Q_lm_vart(&q, X, n, y, v);
    gsl_matrix* W = Q_calloc_matrix(n, n);
    for (int i = 0; i < n; i++) Q_matrix_set(W, i, i, 1 / (tau2 + v[i]));
    gsl_matrix *cov = nullptr, *A = nullptr;
    Q_lm_b_a(X, W, &cov, &A);
    gsl_matrix* Y = Q_calloc_matrix(n, 1);
    for (int i = 0; i < n; i++) Q_matrix_set(Y, i, 0, y[i]);
    // The coefficients b come from applying A, filled by Q_lm_b_a together with cov, to the study
    // values.
    gsl_matrix* b = Q_matrix_m2(A, Y);

    fprintf(file, "%s", Q_HTML_SPACER_ROW);
    for (const ContrastRow& row : ROWS) {
        // Rows for moderators that are not given are skipped; each remaining row's estimate is its
        // contrast times b over the first p coefficients.
        if (row.var != 0 && !given(vars[row.var - 1])) continue;
        gsl_matrix* c = Q_calloc_matrix(p, 1);
        float estimate = 0;
        for (int j = 0; j < p; j++) {
            Q_matrix_set(c, j, 0, (float)row.c[j]);
            estimate += (float)row.c[j] * MATRIX(b, j, 0);
        }
        gsl_matrix* ct = Q_matrix_t(c);
        const float variance = kzm1_mat_hhh(cov, c, ct);
        kzm1_metaanalysis_add_line(file, label_for(row.label, L).c_str(), estimate, variance);
        Q_free_matrix(c);
        Q_free_matrix(ct);
    }
    fprintf(file, "%s%s", Q_HTML_SPACER_ROW, Q_HTML_TABLE_END);

    // The two-degree omnibus test is printed only when var2 is given.
    if (given(var2)) {
        const float q2 = kzm1_mat_q2_beta12(cov, b);
        fprintf(file,
                "<p style=\"margin-top:24px\">Omnibus test for the first two modulators:</p><ul>"
                "<li>Q = %7.3f</li><li>Df = 2</li><li>P-value = %.9f</li></ul>",
                q2, 1 - Q_pchisq(q2, 2));
    }
    fprintf(file,
            "<p style=\"margin-top:24px\">Assessment of residual heterogeneity:</p><ul>"
            "<li>&#964; = %.3f</li><li>Q = %7.3f</li><li>df = %i</li><li><i>P</i> = %.9f</li></ul>",
            tau2, q, n - p, 1 - Q_pchisq(q, n - p));

    // b0 is read before b is freed, and it is the value returned to the caller.
    const float b0 = MATRIX(b, 0, 0);
    for (gsl_matrix* m : {X, W, cov, A, Y, b}) Q_free_matrix(m);
    return b0;
}
