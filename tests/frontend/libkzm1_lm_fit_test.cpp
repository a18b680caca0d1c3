// The single fits in the front-end build: a study without sampling variance is
// named and gives a not-a-number fit instead of an infinite weight.
#include "Q_matrix.h"
#include "libkzm1_lm_fit.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using kzm_test::CaptureStdout;

namespace {

// The captured output, the Q statistic, and the two coefficients and the 2x2 covariance read out
// row by row.
struct Result {
    std::string out;
    float Q;
    std::vector<double> beta, cov;
};

// Meta-regression of four studies on one moderator, with new matrices or with
// a work set.
Result fit(bool work_set, std::vector<float> y, std::vector<float> v)
{
    // Column 0 of the design matrix is the intercept (all ones) and column 1 is the moderator.
    const float moderator[4] = {1, 2, 4, 7};
    gsl_matrix* X = Q_calloc_matrix(4, 2);
    std::vector<float*> yp, vp;
    for (int i = 0; i < 4; i++) {
        Q_matrix_set(X, i, 0, 1);
        Q_matrix_set(X, i, 1, moderator[i]);
        // The fit takes one pointer per study; these point into the by-value copies y and v, which
        // stay alive until fit returns.
        yp.push_back(&y[i]);
        vp.push_back(&v[i]);
    }
    temporal_lm_matrices* T = kzm1_lm_init_temporal_matrices(4, nullptr, "m", "", "", "");
    // In new-matrices mode the call itself fills cov and beta, so they start null and are freed
    // only if set.
    gsl_matrix* cov = nullptr;
    gsl_matrix* beta = nullptr;
    Result r;
    CaptureStdout cap;
    if (work_set) {
        float tau2 = 0;
        // The between-study variance goes in by address, starting at 0.
        kzm1_lm_mat(X, 4, yp.data(), vp.data(), &r.Q, T, nullptr, &tau2);
    } else {
        kzm1_lm_mat(X, &cov, &beta, 4, yp.data(), vp.data(), &r.Q, nullptr);
    }
    r.out = cap.stop();
    // The work-set mode leaves its results in T and the other mode in the matrices it made.
    const gsl_matrix* fitted_cov = work_set ? T->covariance : cov;
    const gsl_matrix* fitted_beta = work_set ? T->beta : beta;
    for (int a = 0; a < 2; a++) {
        r.beta.push_back(gsl_matrix_get(fitted_beta, a, 0));
        for (int b = 0; b < 2; b++) r.cov.push_back(gsl_matrix_get(fitted_cov, a, b));
    }
    kzm1_lm_free_temporal_matrices(T);
    free(T);
    Q_free_matrix(X);
    if (cov) Q_free_matrix(cov);
    if (beta) Q_free_matrix(beta);
    return r;
}

TEST(FrontendLmFit, ZeroVariancesAreNamedOnceEachAndGiveNaN)
{
    struct Case {
        const char* name;
        std::vector<float> v;
        const char* out;
        bool nan;
    };
    // Zero variances at studies 1 and 3 must each give exactly one warning with that index, and
    // make Q, both coefficients and all four covariances NaN. All-positive variances must print
    // nothing and give no NaN.
    const Case cases[] = {
        {"two zero variances", {0.04f, 0.0f, 0.05f, 0.0f},
         "WARNING: VAR ==0 for s 1\nWARNING: VAR ==0 for s 3\n", true},
        {"positive variances", {0.04f, 0.03f, 0.05f, 0.02f}, "", false},
    };
    for (const Case& c : cases) {
        for (bool work_set : {false, true}) {
            // Every case runs in both modes, and the trace names the case and the mode.
            SCOPED_TRACE(std::string(c.name) + (work_set ? ", work set" : ", new matrices"));
            const Result r = fit(work_set, {0.2f, 0.5f, 0.1f, 0.9f}, c.v);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(std::isnan(r.Q), c.nan);
            for (double b : r.beta) EXPECT_EQ(std::isnan(b), c.nan);
            for (double x : r.cov) EXPECT_EQ(std::isnan(x), c.nan);
        }
    }
}

}  // namespace
