// Egger's test, the random-effects mean, the pooled Egger test over
// imputations and the two funnel-plot commands.
#include "libkzm1_funnelplot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "Q_distributions.h"
#include "Q_matrix.h"
#include "Q_table.h"
#include "libkzm1_conf.h"
#include "libkzm1_lm_fit.h"
#include "libkzmtable.h"
#include "report_fixtures.h"
#include "testkit.h"

using kzm_test::bcg_trials;
using kzm_test::fixed;

namespace {

// Collects the effect values of the BCG trials in the fixture's order; bcg_v below does the same
// for their variances, so index i of both refers to the same trial.
std::vector<float> bcg_y()
{
    std::vector<float> y;
    for (const auto& t : bcg_trials()) y.push_back(t.y);
    return y;
}
std::vector<float> bcg_v()
{
    std::vector<float> v;
    for (const auto& t : bcg_trials()) v.push_back(t.v);
    return v;
}

// Reference values from R's metafor 3.8-1 on the BCG trials:
//   dat <- escalc(measure="RR", ai=tpos, bi=tneg, ci=cpos, di=cneg, data=dat.bcg)
//   regtest(rma(yi, vi, data=dat), model="lm", predictor="sei")
//     slope -2.1120421209, t = -1.4012820023, df = 11, p = 0.1887069951
//   rma(yi, vi, data=dat, method="DL")$b: -0.7141172221
TEST(Egger, BcgTrialsMatchMetafor)
{
    std::vector<float> y = bcg_y(), v = bcg_v();
    float bias, t, p;
    // The plain form takes k studies with one value and one variance each and writes the slope on
    // the standard errors, its t and its p; the reference df of 11 is 13 studies less the
    // intercept and the slope.
    kzm1_metabias(13, y.data(), v.data(), &bias, &t, &p);
    EXPECT_NEAR(bias, -2.1120421209, 2e-4);
    EXPECT_NEAR(t, -1.4012820023, 1e-4);
    EXPECT_NEAR(p, 0.1887069951, 1e-5);
    EXPECT_NEAR(kzm1_metamean(13, y.data(), v.data()), -0.7141172221, 1e-5);
    // Too few studies for the test, none for a mean.
    kzm1_metabias(2, y.data(), v.data(), &bias, &t, &p);
    // With only two studies, all three outputs come back as NaN rather than as numbers from a fit
    // with no residual degrees of freedom.
    EXPECT_TRUE(std::isnan(bias) && std::isnan(t) && std::isnan(p));
    EXPECT_TRUE(std::isnan(kzm1_metamean(0, y.data(), v.data())));
    // For a single study the weighted mean is w*y/w, so its weight cancels and the mean is that
    // study's value exactly.
    EXPECT_FLOAT_EQ(kzm1_metamean(1, y.data(), v.data()), y[0]);
}

// The pooled test written out as its rules state it, as the oracle: in each
// imputation the DerSimonian-Laird fit with new matrices on the moderators
// and the standard errors, then Rubin's rules in double precision.
void literal_pooled_egger(gsl_matrix* X, int m, float** y, float** v, double* bias, double* z)
{
    // X2 copies the p columns of X and appends the standard errors as column p, so the Egger
    // coefficient sits at row p of beta and its variance at cov(p, p).
    const int k = Q_matrix_nrow(X), p = Q_matrix_ncol(X);
    std::vector<double> b(m), w(m);
    for (int j = 0; j < m; j++) {
        gsl_matrix* X2 = Q_calloc_matrix(k, p + 1);
        std::vector<float*> yp(k), vp(k);
        for (int i = 0; i < k; i++) {
            for (int c = 0; c < p; c++) gsl_matrix_set(X2, i, c, gsl_matrix_get(X, i, c));
            Q_matrix_set(X2, i, p, std::sqrt(v[i][j]));
            // yp and vp point at column j of each study's row, so the fit reads imputation j of
            // every study without copying the values.
            yp[i] = &y[i][j];
            vp[i] = &v[i][j];
        }
        gsl_matrix *cov = nullptr, *beta = nullptr;
        float Q;
        // The Q statistic is written but not used here; only the coefficient and its variance
        // enter the pooling.
        kzm1_lm_mat(X2, &cov, &beta, k, yp.data(), vp.data(), &Q, nullptr);
        b[j] = gsl_matrix_get(beta, p, 0);
        w[j] = gsl_matrix_get(cov, p, p);
        // All three matrices are freed within each imputation, so each pass starts from freshly
        // allocated ones.
        for (gsl_matrix* x : {X2, cov, beta}) Q_free_matrix(x);
    }
    // Rubin's rules: mean is the average slope, within the average sampling variance, between the
    // sample variance of the slopes. For m = 2, b = {-0.4, -0.6} and w = {0.04, 0.05}: mean -0.5,
    // within 0.045, between 0.02, total 1.5*0.02 + 0.045 = 0.075, z = -0.5/0.2739 = -1.826.
    double mean = 0, within = 0, between = 0;
    for (int j = 0; j < m; j++) {
        mean += b[j] / m;
        within += w[j] / m;
    }
    // The divisor becomes 1 when m is 1, so there is no division by zero; z then ignores between
    // altogether.
    for (int j = 0; j < m; j++) between += (b[j] - mean) * (b[j] - mean) / (m > 1 ? m - 1 : 1);
    *bias = mean;
    *z = mean / std::sqrt((1 + 1.0 / m) * (m > 1 ? between : 0) + within);
}

// Values of k studies in m imputations: the BCG values, shifted per
// imputation by `spread` times a fixed pattern.
struct Imputations {
    // Both tables are indexed [study][imputation]; yp and vp hold the row pointers in the float**
    // form that the pooled functions take. k must not exceed the 13 fixture trials.
    std::vector<std::vector<float>> y, v;
    std::vector<float*> yp, vp;
    Imputations(int k, int m, float spread)
        : y(k, std::vector<float>(m)), v(k, std::vector<float>(m)), yp(k), vp(k)
    {
        for (int i = 0; i < k; i++) {
            for (int j = 0; j < m; j++) {
                // The offset factor ((i+3)(j+1)) mod 5 - 2 lies in -2..2. For example, i = 0 and j
                // = 0 give 3 - 2 = 1, so y = y0 + spread. A spread of 0 makes every imputation
                // equal to the BCG value.
                y[i][j] = bcg_trials()[i].y + spread * (float)(((i + 3) * (j + 1)) % 5 - 2);
                // The variance is scaled by 1, 1 + spread or 1 + 2*spread, so a non-negative
                // spread never lowers it below the trial's own variance.
                v[i][j] = bcg_trials()[i].v * (1 + spread * (float)((i + j) % 3));
            }
            // The pointers are taken after the inner vectors are sized and are never resized
            // afterwards, so they stay valid for the object's lifetime.
            yp[i] = y[i].data();
            vp[i] = v[i].data();
        }
    }
};

class PooledEgger : public kzm_test::InTempFolder {
protected:
    void SetUp() override
    {
        InTempFolder::SetUp();
        // Every study gets n1 = 40, its fixture ablat, and three moderators x2, x3 and x4 from
        // fixed patterns. For example, i = 4 gives x2 = 28 mod 5 = 3, x3 = 16 mod 11 = 5 and x4 =
        // 1.
        std::string table = "study\tn1\tablat\tx2\tx3\tx4\n";
        for (int i = 0; i < 13; i++)
            table += "s" + std::to_string(i) + "\t40\t" + std::to_string(bcg_trials()[i].ablat) + "\t" +
                     std::to_string((i * 7) % 5) + "\t" + std::to_string(i * i % 11) + "\t" +
                     std::to_string(i % 3) + "\n";
        kzm_test::load_study_table(table);
        // studies_ lists the row indices 0..12 that are passed to the pooled functions as the
        // included studies; tests with fewer studies use its first k entries.
        for (int i = 0; i < 13; i++) studies_.push_back(i);
    }
    std::vector<int> studies_;
};

// Reference values from R's metafor 3.8-1 (dat as above):
//   rma(yi, vi, mods = ~ ablat + sqrt(vi), data=dat, method="DL")
//     sqrt(vi): -0.4386245022 (SE 0.6577953524), z = -0.6668099745, p = 0.5048935207
//   rma(yi, vi, mods = ~ sqrt(vi), data=dat, method="DL")
//     sqrt(vi): -0.7779522274, z = -0.8379084405, p = 0.402082128
// Identical imputations have no between-imputation variance, so any number
// of them gives the single test.
TEST_F(PooledEgger, IdenticalImputationsGiveTheSingleTestOfMetafor)
{
    struct Case {
        const char* var1;
        double bias, z, p;
    };
    // An empty var1 means no moderator, so the model has only the intercept and the standard-error
    // column.
    const Case cases[] = {
        {"ablat", -0.4386245022, -0.6668099745, 0.5048935207},
        {"", -0.7779522274, -0.8379084405, 0.402082128},
    };
    for (const Case& c : cases) {
        for (int m : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "var1 '" << c.var1 << "', " << m << " imputations");
            // A spread of 0 makes all m imputations identical, which the test relies on to compare
            // against the single-fit references.
            Imputations imp(13, m, 0);
            float bias, z, p;
            kzm1_metabias(13, studies_.data(), c.var1, "", "", "", m, imp.yp.data(), imp.vp.data(),
                          nullptr, &bias, &z, &p);
            EXPECT_NEAR(bias, c.bias, 2e-5);
            EXPECT_NEAR(z, c.z, 2e-5);
            EXPECT_NEAR(p, c.p, 1e-5);
        }
    }
}

// No more studies than coefficients of the regression on the standard errors
// (the intercept, the moderators and the standard error): no test.
TEST_F(PooledEgger, NoTestWithoutMoreStudiesThanCoefficients)
{
    struct Case {
        int k;
        const char* var1;
        const char* var2;
        bool tested;
    };
    // Coefficients are 1 + moderators + 1. Three studies with none leaves 2 < 3 and so tests.
    // Three with ablat gives 3, which is not fewer, so no test. Four with ablat tests (3 < 4).
    // Four with ablat and x2 gives 4 coefficients, so no test.
    const Case cases[] = {
        {2, "", "", false}, {3, "", "", true}, {3, "ablat", "", false},
        {4, "ablat", "", true}, {4, "ablat", "x2", false}, {3, "ablat", "x2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << " studies, var1 '" << c.var1 << "', var2 '" << c.var2 << "'");
        Imputations imp(c.k, 2, 0.05f);
        float bias, z, p;
        kzm1_metabias(c.k, studies_.data(), c.var1, c.var2, "", "", 2, imp.yp.data(), imp.vp.data(),
                      nullptr, &bias, &z, &p);
        // An untested case is recognised only by a non-finite z and bias.
        EXPECT_EQ(std::isfinite(z), c.tested);
        EXPECT_EQ(std::isfinite(bias), c.tested);
    }
}

// Differing imputations, every number of moderators (with the standard-error
// column up to six coefficients) and shapes that change from call to call,
// so that the kept work set is rebuilt and reused: the test equals its
// literal form.
TEST_F(PooledEgger, EqualsItsLiteralForm)
{
    const char* vars[4] = {"ablat", "x2", "x3", "x4"};
    for (int k : {13, 9, 13}) {
        for (int moderators = 0; moderators <= 4; moderators++) {
            const char* v[4] = {"", "", "", ""};
            for (int j = 0; j < moderators; j++) v[j] = vars[j];
            // X holds the intercept and the raw, uncentred moderators. Centring moderators shifts
            // only the intercept, so the standard-error coefficient and its variance are the same
            // either way.
            gsl_matrix* X = Q_calloc_matrix(k, 1 + moderators);
            char** t = get_kzm_table();
            for (int i = 0; i < k; i++) {
                Q_matrix_set(X, i, 0, 1);
                for (int j = 0; j < moderators; j++)
                    Q_matrix_set(X, i, j + 1, (float)atof(TABLE(t, Q_get_table_row_pos(t, vars[j]), i + 1)));
            }
            for (int m : {2, 5}) {
                SCOPED_TRACE(testing::Message() << "k " << k << ", " << moderators << " moderators, m " << m);
                Imputations imp(k, m, 0.05f);
                float bias, z, p;
                kzm1_metabias(k, studies_.data(), v[0], v[1], v[2], v[3], m, imp.yp.data(),
                              imp.vp.data(), nullptr, &bias, &z, &p);
                double b, zz;
                literal_pooled_egger(X, m, imp.yp.data(), imp.vp.data(), &b, &zz);
                // The tolerance is relative once the value exceeds 1, because the reference is
                // double precision and the function under test returns floats.
                EXPECT_NEAR(bias, b, 1e-4 * (1 + std::fabs(b)));
                EXPECT_NEAR(z, zz, 1e-4 * (1 + std::fabs(zz)));
                // p is checked against twice the lower normal tail of -|z|, which is the two-sided
                // p of the literal z.
                EXPECT_NEAR(p, 2 * Q_pz(-std::fabs(zz)), 1e-4);
            }
            Q_free_matrix(X);
        }
    }
}

// Residuals from the model's coefficients use the design with centred
// moderators, as the coefficients were fitted.
TEST_F(PooledEgger, ResidualsUseTheCentredDesign)
{
    Imputations imp(13, 2, 0.05f);
    std::vector<std::vector<float>> r(13, std::vector<float>(2));
    std::vector<float*> rp;
    for (auto& row : r) rp.push_back(row.data());
    double mean_ablat = 0;
    for (const auto& t : bcg_trials()) mean_ablat += t.ablat / 13.0;

    // These are the model's coefficients: an intercept of -0.7 and an ablat slope of -0.03, stored
    // as one column.
    gsl_matrix* c = Q_calloc_matrix(2, 1);
    Q_matrix_set(c, 0, 0, -0.7f);
    Q_matrix_set(c, 1, 0, -0.03f);
    kzm1_metaresiduals(13, studies_.data(), 2, imp.yp.data(), imp.vp.data(), "ablat", "", "", "", c,
                       rp.data());
    // The expected residual is y - (-0.7 - 0.03*(ablat - mean_ablat)). With ablat equal to the
    // mean, it is y + 0.7.
    for (int i = 0; i < 13; i++)
        for (int j = 0; j < 2; j++)
            EXPECT_NEAR(r[i][j], imp.y[i][j] - (-0.7 - 0.03 * (bcg_trials()[i].ablat - mean_ablat)), 1e-5);
    Q_free_matrix(c);

    // Without moderators the residuals are the values less the intercept.
    c = Q_calloc_matrix(1, 1);
    // With no moderators, only the intercept row of the coefficient matrix is used.
    Q_matrix_set(c, 0, 0, 0.25f);
    kzm1_metaresiduals(13, studies_.data(), 2, imp.yp.data(), imp.vp.data(), "", "", "", "", c, rp.data());
    EXPECT_FLOAT_EQ(r[4][1], imp.y[4][1] - 0.25f);
    Q_free_matrix(c);
}

// ---------------------------------------------------------------------------
// The commands

// The numbers of one array of a page's script.
std::vector<std::string> script_array(const std::string& page, const std::string& name)
{
    // The array is found as "var name=[...];" and its entries are kept as text, so comparisons see
    // the exact formatted numbers. A missing array fails the test and yields an empty vector.
    std::smatch match;
    std::vector<std::string> values;
    if (!std::regex_search(page, match, std::regex("var " + name + "=\\[([^\\]]*)\\];"))) {
        ADD_FAILURE() << "no array " << name;
        return values;
    }
    const std::string list = match[1];
    // An empty list never enters the loop, which is how "var m=[];" becomes a size of 0. The last
    // item has no comma, so the end of the list stands in for it: "1,2" gives "1" and "2".
    for (size_t start = 0; start < list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        values.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return values;
}

class FunnelCommand : public kzm_test::InTempFolder {
protected:
    // Each runner captures everything printed while the command runs into out_ and returns the
    // command's status. The pooled runner always uses model "M".
    int run_plain(const char* name, const char* filter)
    {
        kzm_test::CaptureStdout capture;
        const int status = kzm1_funnelplot(name, filter);
        out_ = capture.stop();
        return status;
    }
    int run_pooled(const char* extract)
    {
        kzm_test::CaptureStdout capture;
        const int status = kzm1_funnelplot2("M", extract);
        out_ = capture.stop();
        return status;
    }

    // An older-form extraction of the trials: the rows of the studies in
    // reverse order among rows of other maps.
    static void write_plain_extraction(const std::string& name, int broken = -1)
    {
        std::string table = "map\testimate\tvariance\tkzm_z\n# a comment line\n";
        for (int i = 12; i >= 0; i--) {
            const std::string s = "pp/s" + std::to_string(i);
            if (i == broken) {
                table += s + "\tNA\tNA\tNA\n";
                continue;
            }
            table += s + "\t" + fixed(bcg_trials()[i].y) + "\t" + fixed(bcg_trials()[i].v) + "\tNA\n";
            table += s + "_lower\t0.1\tNA\tNA\n";
        }
        kzm_test::write_file("extract_" + name + ".txt", table);
    }

    kzm_test::BrowserStub browser_;
    std::string out_;
};

TEST_F(FunnelCommand, PlainPageOfTheIncludedStudies)
{
    // The fixture is given {3} and run with filter "keep", and the page is expected to hold the
    // twelve other studies.
    kzm_test::load_study_table(kzm_test::bcg_study_table({3}));
    write_plain_extraction("e");
    ASSERT_EQ(run_plain("e", "keep"), 0);
    EXPECT_EQ(out_,
              "aComputing Egger test\no\naCreating funnel plot\no\n"
              "aCalling web browser to display the report\no\nd\n");
    const std::string page = kzm_test::read_file("funnel_e.htm");
    // Twelve studies in table order, s3 left out by the filter.
    std::vector<float> y, v;
    std::vector<std::string> shown;
    for (int i = 0; i < 13; i++) {
        if (i == 3) continue;
        // Values pass through fixed() text and back, as the command reads them from the extraction
        // file, so the reference test sees the same floats.
        y.push_back(strtof(fixed(bcg_trials()[i].y).c_str(), nullptr));
        v.push_back(strtof(fixed(bcg_trials()[i].v).c_str(), nullptr));
        shown.push_back(fixed(y.back()));
    }
    EXPECT_EQ(script_array(page, "m"), shown);
    EXPECT_EQ(script_array(page, "p").size(), 12u);
    float bias, t, p;
    // Recomputing on the twelve parsed studies gives the numbers the page must print; its df of 10
    // is twelve less two.
    kzm1_metabias(12, y.data(), v.data(), &bias, &t, &p);
    char line[128];
    snprintf(line, sizeof line, "<p>Bias: %.2f, t: %.2f, df: 10, p: %.3f</p>", bias, t, p);
    EXPECT_NE(page.find(line), std::string::npos);
    EXPECT_EQ(page.find("WARNING"), std::string::npos);
    // The random-effects mean of the same twelve studies must appear in the script as M.
    EXPECT_NE(page.find(",M=" + fixed(kzm1_metamean(12, y.data(), v.data())) + ","), std::string::npos);
    EXPECT_NE(page.find("<title>KZM - Funnel Plot 'e'</title>"), std::string::npos);
    EXPECT_NE(browser_.opened().find("/funnel_e.htm\n"), std::string::npos);
}

TEST_F(FunnelCommand, FewStudiesGetAWarningOrANotice)
{
    struct Case {
        std::vector<int> dropped;
        bool warning, notice;
        const char* mean;
    };
    // Dropping 4 studies leaves 9, which still tests but carries the under-ten warning. Dropping
    // 11 leaves 2, which gets the notice. Dropping all 13 leaves no mean, which is written as
    // null.
    const Case cases[] = {
        {{0, 1, 2, 3}, true, false, nullptr},                       // 9 studies
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, true, nullptr},  // 2 studies
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false, true, ",M=null,"},
    };
    write_plain_extraction("e");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dropped.size());
        kzm_test::load_study_table(kzm_test::bcg_study_table(c.dropped));
        ASSERT_EQ(run_plain("e", "keep"), 0);
        const std::string page = kzm_test::read_file("funnel_e.htm");
        const size_t warning = page.find("<p>WARNING: Egger test conducted with < 10 studies</p><p>Bias: ");
        EXPECT_EQ(warning != std::string::npos, c.warning);
        EXPECT_EQ(page.find("<p>No Egger test with ") != std::string::npos, c.notice);
        EXPECT_EQ(page.find("<p>Bias: ") != std::string::npos, !c.notice);
        if (c.mean) {
            EXPECT_NE(page.find(c.mean), std::string::npos);
        }
        // Every study not dropped appears in m, so the counts add up to 13.
        EXPECT_EQ(script_array(page, "m").size() + c.dropped.size(), 13u);
    }
}

// The notice says why there is no test: too few studies, standard errors
// that are all the same (a singular design, whatever the number of studies),
// or values that lie exactly on a line in the standard errors.
TEST_F(FunnelCommand, TheNoticeNamesWhyThereIsNoTest)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> rows;  // value, variance
        const char* reason;
    };
    // Twenty-one studies with one value and one variance, where the standard-error column is
    // constant.
    const std::vector<std::pair<const char*, const char*>> equal(21, {"0.300000", "0.040000"});
    std::vector<std::pair<const char*, const char*>> varied = equal;
    // Changing one value leaves the standard errors equal, so the reason stays the singular
    // design.
    varied[4] = {"0.100000", "0.040000"};
    const Case cases[] = {
        {"two studies", {{"0.1", "0.04"}, {"0.2", "0.09"}},
         "it needs at least three, and more studies than coefficients of the regression on the "
         "standard errors"},
        {"21 studies of one variance", equal,
         "their standard errors are all the same, so the regression on the standard errors has a "
         "singular design"},
        {"21 studies of one variance and different values", varied,
         "their standard errors are all the same, so the regression on the standard errors has a "
         "singular design"},
        {"values on a line", {{"0.5", "0.25"}, {"1", "1"}, {"0.25", "0.0625"}},
         "their values lie exactly on a line in the standard errors, which leaves no residual "
         "variance to test against"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The table has only study and n1, and the empty filter keeps every study.
        std::string table = "study\tn1\n", extraction = "map\testimate\tvariance\tkzm_z\n";
        for (size_t i = 0; i < c.rows.size(); i++) {
            table += "s" + std::to_string(i) + "\t20\n";
            extraction += "pp/s" + std::to_string(i) + "\t" + c.rows[i].first + "\t" + c.rows[i].second + "\tNA\n";
        }
        kzm_test::load_study_table(table);
        kzm_test::write_file("extract_e.txt", extraction);
        ASSERT_EQ(run_plain("e", ""), 0);
        const std::string page = kzm_test::read_file("funnel_e.htm");
        // The first 2000 characters of the page are printed on failure to show what was written
        // instead.
        EXPECT_NE(page.find("<p>No Egger test with " + std::to_string(c.rows.size()) + " included studies: " +
                            c.reason + "</p>"),
                  std::string::npos)
            << page.substr(0, 2000);
        EXPECT_EQ(page.find("<p>Bias: "), std::string::npos);
    }
}

TEST_F(FunnelCommand, PlainFormStopsOnMissingOrUnusableRows)
{
    kzm_test::load_study_table(kzm_test::bcg_study_table());
    write_plain_extraction("broken", 5);
    struct Case {
        const char* name;
        const char* filter;
        const char* out;
    };
    const Case cases[] = {
        {"broken", "", "aComputing Egger test\nwStudy 's5': line 17 of 'extract_broken.txt' holds no usable "
                       "value and variance\nc\n"},
        {"absent", "", "aComputing Egger test\nwExtraction table 'extract_absent.txt' not found\nc\n"},
        {"broken", "nofilter", "wColumn 'nofilter' not found in the study table\nc\n"},
        {"../x", "", "wThe extraction name '../x' cannot be a file name\nc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(run_plain(c.name, c.filter), -1);
        EXPECT_EQ(out_, c.out);
    }
    // No page is written when a command fails.
    EXPECT_FALSE(kzm_test::file_exists("funnel_broken.htm"));

    // A study whose row is missing altogether (a peak study has only bounds).
    kzm_test::write_file("extract_bounds.txt", "map\testimate\tvariance\tkzm_z\npp/s0_lower\t1\tNA\tNA\n");
    EXPECT_EQ(run_plain("bounds", ""), -1);
    EXPECT_EQ(out_, "aComputing Egger test\nwStudy 's0' has no row 'pp/s0' in 'extract_bounds.txt'\nc\n");
}

// The pooled form reads each study's imputations by label, wherever the rows
// stand: here imputation 1 before imputation 0 and the studies reversed.
class PooledFunnel : public FunnelCommand {
protected:
    void SetUp() override
    {
        FunnelCommand::SetUp();
        kzm_test::load_study_table(kzm_test::bcg_study_table());
        kzm_test::write_model_folder("M", {}, 2, "ablat");
        // The analysis folder and its extracts folder are created so that the extraction files can
        // be written there.
        mkdir("analysis_M", 0755);
        mkdir("analysis_M/extracts", 0755);
    }
    // The values differ by 0.01 per imputation, so imputations 0 and 1 are distinguishable in the
    // page.
    static float value(int i, int j) { return bcg_trials()[i].y + 0.01f * j; }

    void write_extraction(const std::string& name, bool coefficients, int missing = -1)
    {
        // A leading summary row and, optionally, beta0 and beta1 precede the study rows. These are
        // written with imputation 1 first and studies reversed, so reading must go by label.
        std::string table = "map\testimate\tvariance\tkzm_z\nHedges' g\t-0.6\t0.01\t-6\n";
        if (coefficients) table += "beta0\t-0.700000\tNA\tNA\nbeta1\t-0.030000\tNA\tNA\n";
        for (int j = 1; j >= 0; j--)
            for (int i = 12; i >= 0; i--) {
                // Only imputation 1 of the missing study is skipped, which leaves a gap in one
                // imputation alone.
                if (i == missing && j == 1) continue;
                char label[32];
                // The imputation is written as five digits, so study 4 in imputation 1 becomes
                // "s4_I00001".
                snprintf(label, sizeof label, "s%d_I%05d", i, j);
                table += std::string(label) + "\t" + fixed(value(i, j)) + "\t" + fixed(bcg_trials()[i].v) + "\tNA\n";
            }
        kzm_test::write_file("analysis_M/extracts/extract_" + name + ".txt", table);
    }
};

TEST_F(PooledFunnel, PageOfResidualsOfEveryStudyInEveryImputation)
{
    write_extraction("e", true);
    ASSERT_EQ(run_pooled("e"), 0);
    EXPECT_EQ(out_, "aComputing Egger test\no\nd\n");
    const std::string page = kzm_test::read_file("analysis_M/plots/funnel_e.htm");
    double mean_ablat = 0;
    for (int i = 0; i < 13; i++) mean_ablat += bcg_trials()[i].ablat / 13.0;
    std::vector<std::string> residuals, errors;
    // A spread of 0 only sizes the tables; each entry is overwritten below with the parsed file
    // values.
    Imputations imp(13, 2, 0);
    for (int i = 0; i < 13; i++)
        for (int j = 0; j < 2; j++) {
            const float y = strtof(fixed(value(i, j)).c_str(), nullptr);
            const float v = strtof(fixed(bcg_trials()[i].v).c_str(), nullptr);
            imp.y[i][j] = y;
            imp.v[i][j] = v;
            // Residuals are pushed study by study with imputations inner, which is the order
            // expected of rx. They use the file's coefficients with ablat centred.
            residuals.push_back(fixed(y - (float)(-0.7 - 0.03 * (bcg_trials()[i].ablat - mean_ablat))));
            errors.push_back(fixed(std::sqrt(v)));
        }
    const std::vector<std::string> rx = script_array(page, "rx");
    ASSERT_EQ(rx.size(), residuals.size());
    for (size_t i = 0; i < rx.size(); i++) EXPECT_NEAR(std::stod(rx[i]), std::stod(residuals[i]), 2e-6) << i;
    // rs holds the standard errors, the square roots of the parsed variances.
    EXPECT_EQ(script_array(page, "rs"), errors);
    // The pooled page leaves the plain array m empty.
    EXPECT_EQ(script_array(page, "m").size(), 0u);

    std::vector<int> studies(13);
    for (int i = 0; i < 13; i++) studies[i] = i;
    float bias, z, p;
    kzm1_metabias(13, studies.data(), "ablat", "", "", "", 2, imp.yp.data(), imp.vp.data(), nullptr,
                  &bias, &z, &p);
    char line[128];
    // The pooled line reports z, not t, and has no df.
    snprintf(line, sizeof line, "<p>Bias: %.2f, z: %.2f, p: %.3f</p>", bias, z, p);
    EXPECT_NE(page.find(line), std::string::npos);
    EXPECT_NE(page.find("<title>KZM - Funnel Plot 'e' for model 'M' </title>"), std::string::npos);
    EXPECT_NE(browser_.opened().find("/analysis_M/plots/funnel_e.htm\n"), std::string::npos);
}

TEST_F(PooledFunnel, MissingRows)
{
    write_extraction("plain", false);
    ASSERT_EQ(run_pooled("plain"), 0);
    EXPECT_EQ(out_, "aComputing Egger test\nw'analysis_M/extracts/extract_plain.txt' holds no coefficients "
                    "of the model: the plot shows the values themselves\no\nd\n");
    const std::vector<std::string> rx =
        script_array(kzm_test::read_file("analysis_M/plots/funnel_plain.htm"), "rx");
    ASSERT_EQ(rx.size(), 26u);
    // rx[1] is study 0 in imputation 1, which confirms the study-major order. Without
    // coefficients, these are the values themselves.
    EXPECT_EQ(rx[1], fixed(value(0, 1)));

    // Study 4 lacks its imputation 1 row, so the command fails and writes no page.
    write_extraction("gap", true, 4);
    EXPECT_EQ(run_pooled("gap"), -1);
    EXPECT_EQ(out_, "aComputing Egger test\nwStudy 's4' has no row 's4_I00001' in "
                    "'analysis_M/extracts/extract_gap.txt'\nc\n");
    EXPECT_FALSE(kzm_test::file_exists("analysis_M/plots/funnel_gap.htm"));
}

TEST(FunnelPage, ValuesThatAreNotFiniteAreWrittenAsNull)
{
    // One study in two imputations, where the second residual is NaN and the second standard error
    // is infinite.
    float r0[2] = {0.5f, NAN}, s0[2] = {0.1f, INFINITY};
    float* r[1] = {r0};
    float* s[1] = {s0};
    // The returned text belongs to the caller, which frees it once it is copied.
    char* script = kzm1_funnelplot_html_plot_fuzzy(0, 1, 2, nullptr, nullptr, r, s, 0);
    const std::string text = script;
    free(script);
    EXPECT_NE(text.find("var rx=[0.500000,null];"), std::string::npos) << text;
    EXPECT_NE(text.find("var rs=[0.100000,null];"), std::string::npos);
    // With no plain values, the m array is written empty.
    EXPECT_NE(text.find("var m=[];"), std::string::npos);
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
}

}  // namespace
