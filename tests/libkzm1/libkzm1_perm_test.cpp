// Permutation test records, the per-study sample sizes and variance
// coefficients, the table of maxima, the corrected maps and the cluster
// statistics.
#include "libkzm1_perm.h"
#include "libkzm.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_conf.h"
#include "libkzm1_mi.h"
#include "libkzm1_mle.h"
#include "libkzm1_perm_dist.h"
#include "libkzmtable.h"
#include "perm_fixture.h"
#include "libkzm1_state.h"
#include "libkzm1_tfce.h"
#include "nifti_writer.h"
#include "Q_matrix.h"
#include "Q_outputs.h"
#include "Q_table.h"
#include "testkit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kzm_test::CaptureStdout;
using kzm_test::NiftiFixture;
using kzm_test::NiftiImage;
using kzm_test::read_file;
using kzm_test::write_file;

namespace {

// A study table in the transposed layout: one row per variable, column 0 its
// name, then one column per study.
struct StudyTable {
    char** cells;
    explicit StudyTable(const std::vector<std::vector<std::string>>& rows)
    {
        cells = Q_table_new(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
        for (size_t r = 0; r < rows.size(); r++)
            for (size_t c = 0; c < rows[r].size(); c++)
                Q_table_set(cells, static_cast<int>(r), static_cast<int>(c), strdup(rows[r][c].c_str()));
    }
    ~StudyTable()
    {
        Q_free_table(cells);
        free(cells);
    }
};

// k2 in double precision from the variance of Hedges' g with df degrees of
// freedom: 1 - (df - 2)/2 * (Gamma((df - 1)/2) / Gamma(df/2))^2.
double k2_reference(double df)
{
    const double g = std::exp(std::lgamma((df - 1) / 2) - std::lgamma(df / 2));
    return 1.0 - (df - 2) / 2 * g * g;
}

// log P(L < g < U) for g normal around mu, sd sL at the lower and sU at the
// upper bound, in long double from the complementary error function.
long double log_interval(long double mu, double L, double U, double sL, double sU)
{
    const long double a = (L - mu) / sL, b = (U - mu) / sU;
    const long double mass = b < 0 ? 0.5L * (std::erfc(-b / std::sqrt(2.0L)) - std::erfc(-a / std::sqrt(2.0L)))
                                   : 0.5L * (std::erfc(a / std::sqrt(2.0L)) - std::erfc(b / std::sqrt(2.0L)));
    return std::log(mass);
}

// The slope and curvature at a mean against central differences of the
// log-likelihood: a symmetric interval weighs nothing on a mean of 0, an
// interval far in a tail weighs like a normal near its nearer bound.
TEST(PermImputationModel, CensoredScoreIsTheSlopeAndCurvatureAtTheMean)
{
    struct Case {
        double L, U, sL, sU, at;
    };
    const Case cases[] = {
        {-0.3, 0.3, 0.25, 0.25, 0}, {-0.1, 0.5, 0.24, 0.27, 0},  {0.8, 1.2, 0.3, 0.33, 0},
        {-1.4, -0.9, 0.35, 0.31, 0}, {-0.02, 2.0, 0.2, 0.5, 0},   {-0.3, 0.3, 0.25, 0.25, 0.4},
        {0.8, 1.2, 0.3, 0.33, 1.0},  {-0.6, 0.6, 0.2, 0.2, -0.9},
    };
    const long double h = 1e-4L;
    for (const Case& c : cases) {
        float score = 0, information = 0;
        kzm1_perm_censored_score(c.L, c.U, c.sL, c.sU, c.at, &score, &information);
        const long double up = log_interval(c.at + h, c.L, c.U, c.sL, c.sU);
        const long double mid = log_interval(c.at, c.L, c.U, c.sL, c.sU);
        const long double down = log_interval(c.at - h, c.L, c.U, c.sL, c.sU);
        const double slope = (double)((up - down) / (2 * h));
        const double bend = (double)((up - 2 * mid + down) / (h * h));
        EXPECT_NEAR(score, slope, 1e-4 * std::max(1.0, std::fabs(slope))) << c.L << " " << c.U << " at " << c.at;
        EXPECT_NEAR(information, -bend, 1e-3 * std::max(1.0, std::fabs(bend))) << c.L << " " << c.U << " at " << c.at;
    }
    float score = 1, information = 1;
    kzm1_perm_censored_score(-0.3, 0.3, 0.25, 0.25, 0, &score, &information);
    EXPECT_EQ(score, 0.0f);
    kzm1_perm_censored_score(40, 41, 0.2, 0.2, 0, &score, &information);
    EXPECT_EQ(score, 0.0f) << "no mass";
    EXPECT_EQ(information, 0.0f);
}

// The permutation fixture's moderator model (age, hypothesis 0, 1) in the
// test's folder, every study a peak study, and the test's parameter block of
// it with three imputations and the imputation model.
class PermFolder : public kzm_test::InTempFolder {
protected:
    void TearDown() override
    {
        kzm1_perm_free_params(&params_);
        InTempFolder::TearDown();
    }

    void write_model()
    {
        kzm_test::PermModel model;
        model.var1 = "age";
        model.hyp[0] = 0;
        model.hyp[1] = 1;
        kzm_test::write_perm_model(dir_.path(), grid_, model);
        Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", dir_.path().c_str());
        for (int j = 1; j <= 5; j++)  // the studies' peak lists, which make them peak studies
            kzm_test::write_file("s" + std::to_string(j) + ".spm_mni.txt", "");
        kzmtable_load("kzm_table.txt");
    }

    // The five studies and their three imputations in the model's folder,
    // into params.
    void load_imputations(PermParams* params)
    {
        params->nIncluded = 5;
        params->includedStudies = included_;
        params->nVoxels = params->nMaskVoxels = kzm1_load_studymask();
        params->imputCount = 3;
        params->analysisFolder = folder_;
        params->imputEffects = (float***)calloc(3, sizeof(float**));
        params->imputVariances = (float***)calloc(3, sizeof(float**));
        ASSERT_EQ(kzm1_perm_load_imputations(params, get_kzm_table()), 3);
    }

    // The imputations of the model's folder and its imputation model, from
    // the fit there.
    void load()
    {
        params_.permMode = 1;
        params_.permVar1 = "age";
        params_.permHyp[1] = 1;
        params_.threadCount = 2;
        params_.corTemplate = "tpl";
        ASSERT_NO_FATAL_FAILURE(load_imputations(&params_));
        kzm1_perm_fill_ns_ks(&params_, get_kzm_table());
        RuvoKzmConf conf;
        ASSERT_EQ(conf.LoadConf(), KZM_CONF_OK);
        ASSERT_EQ(kzm1_perm_load_imputation_model(&params_, get_kzm_table(),
                                                  conf.GetModelConf("M")->GetMleCoefSmooth()),
                  0);
    }

    const kzm_test::PermGrid grid_ = kzm_test::PermGrid::box(10, 10, 10, 2);
    int included_[5] = {0, 1, 2, 3, 4};
    char folder_[11] = "analysis_M";
    PermParams params_;
};

// The test follows the fit for permuted studies from each study's
// log-likelihood of the mean taken as a quadratic; for the unpermuted
// studies that gives back the maximum-likelihood fit. The fit runs on the
// small model of the permutation fixture (four peak studies with bounds of
// half width 0.3, no bound at every third voxel of s4, and an image study)
// and its fitted means, from its coefficient maps, are compared with the
// imputation model's at every voxel of the study mask: the mean of the
// unflipped studies (taken at 0) and, for a moderator, every study's fitted
// mean (taken at the fit's own means). The fit's leave-one-out fold may
// leave out another study where two candidates bring the contrast almost
// equally close to 0 (its simplex search of an intercept and a slope of
// uncentred ages stops short of the exact fit), which the smoothing spreads
// to a few neighbours: nine voxels in ten agree within 0.01.
TEST_F(PermFolder, TheImputationModelsUnpermutedFitIsTheFitsCoefficientMaps)
{
    struct Case {
        const char* name;
        const char* var1;
        float hyp0, hyp1;
        double most, all;  // largest difference of a fitted mean (g) at 90 % of the voxels, at all
    };
    const Case cases[] = {
        {"the mean", "", 1, 0, 0.01, 0.02},
        {"a moderator", "age", 0, 1, 0.01, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kzm_test::TempDir data;
        kzm_test::PermModel model;
        model.var1 = c.var1;
        model.hyp[0] = c.hyp0;
        model.hyp[1] = c.hyp1;
        const kzm_test::PermGrid grid = kzm_test::PermGrid::box(10, 10, 10, 2);
        kzm_test::write_perm_model(data.path(), grid, model);
        ASSERT_EQ(chdir(data.path().c_str()), 0);
        Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", data.path().c_str());
        CaptureStdout quiet;
        kzmtable_load("kzm_table.txt");
        char name[] = "M";
        ASSERT_EQ(kzm1_mle(name, c.var1, "", "", "", c.hyp0 != 0 ? "1" : "0", c.hyp1 != 0 ? "1" : "0",
                           "0", "0", "0", ""),
                  0);
        quiet.stop();
        const int inside = kzm1_load_studymask(), length = *get_kzm1_length();

        PermParams params;
        int included[5] = {0, 1, 2, 3, 4};
        params.permMode = c.hyp0 != 0 ? 0 : 1;
        params.permVar1 = c.var1;
        params.permHyp[0] = c.hyp0;
        params.permHyp[1] = c.hyp1;
        params.nIncluded = 5;
        params.includedStudies = included;
        params.nVoxels = params.nMaskVoxels = inside;
        params.imputCount = 1;
        char folder[] = "analysis_M";
        params.analysisFolder = folder;
        params.corTemplate = "tpl";
        kzm1_perm_fill_ns_ks(&params, get_kzm_table());
        RuvoKzmConf conf;
        ASSERT_EQ(conf.LoadConf(), KZM_CONF_OK);
        const float smooth = conf.GetModelConf("M")->GetMleCoefSmooth();
        ASSERT_GT(smooth, 0);
        ASSERT_EQ(kzm1_perm_load_imputation_model(&params, get_kzm_table(), smooth), 0);

        // The fit's fitted means from its coefficient maps and uncentred design.
        kzm_test::NiftiImage coef;
        ASSERT_TRUE(kzm_test::read_nifti("analysis_M/mi/coeff.nii.gz", &coef));
        gsl_matrix* X = kzm1_mat_x(5, included, c.var1, "", "", "");
        const int p = (int)X->size2;
        std::vector<float> work((size_t)length);
        std::vector<unsigned char> removed(5);
        std::vector<std::vector<float>> grids((size_t)p, std::vector<float>((size_t)length));
        std::vector<float*> pointers;
        for (auto& g : grids)
            pointers.push_back(g.data());
        const float plus[5] = {1, 1, 1, 1, 1};
        if (params.permMode == 0)
            kzm1_perm_flipped_mean_map(&params, plus, pointers[0], work.data(), removed.data());
        else
            kzm1_perm_design_coefficient_maps(&params, params.modelDesign, pointers.data(),
                                              work.data(), removed.data());
        const float* mask = get_kzm1_v_studymask();
        std::vector<double> differences;
        for (int v = 0; v < length; v++) {
            if (mask[v] == 0)
                continue;
            double largest = 0;
            for (int j = 0; j < 5; j++) {
                double fit = 0, followed = 0;
                for (int k = 0; k < p; k++) {
                    fit += gsl_matrix_get(X, j, k) * coef.values[(size_t)k * length + v];
                    followed += params.permMode == 0
                                    ? (k == 0 ? grids[0][(size_t)v] : 0)
                                    : params.modelDesign[(size_t)j * p + k] * grids[(size_t)k][(size_t)v];
                }
                largest = std::max(largest, std::fabs(fit - followed));
            }
            differences.push_back(largest);
        }
        std::sort(differences.begin(), differences.end());
        EXPECT_LT(differences[differences.size() * 9 / 10], c.most);
        EXPECT_LT(differences.back(), c.all);
        Q_free_matrix(X);
        kzm1_perm_free_params(&params);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
}

// A moderator's test imputes the peak studies again for every order of the
// design by the imputation's own draw around the permuted fit. The model of
// the permutation fixture is fitted and imputed (three imputations, the
// fixture's two kernels); for the identity order the draw gives back every
// imputed value and variance of every study to the bit, and another order
// moves the peak studies' values by more than rounding, the way it moves
// their fitted means, and keeps them inside their bounds.
TEST_F(PermFolder, TheIdentityOrderImputesAsTheImputationDid)
{
    CaptureStdout quiet;
    char name[] = "M";
    write_model();
    ASSERT_EQ(kzm1_mle(name, "age", "", "", "", "0", "1", "0", "0", "0", ""), 0);
    ASSERT_EQ(kzm1_mi("M", 3), 0);
    ASSERT_NO_FATAL_FAILURE(load());
    quiet.stop();
    const int inside = params_.nMaskVoxels;

    std::vector<std::vector<float>> maps((size_t)2 * 3 * 5, std::vector<float>((size_t)inside));
    std::vector<float*> pointers;
    for (auto& map : maps)
        pointers.push_back(map.data());
    float** effects[3] = {&pointers[0], &pointers[5], &pointers[10]};
    float** variances[3] = {&pointers[15], &pointers[20], &pointers[25]};
    const int identity[5] = {0, 1, 2, 3, 4}, other[5] = {3, 0, 4, 1, 2};
    ASSERT_EQ(kzm1_perm_redrawn_maps(&params_, identity, effects, variances), 0);
    int drawn = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 5; j++)
            for (int v = 0; v < inside; v++) {
                ASSERT_EQ(effects[i][j][v], params_.imputEffects[i][j][v]) << i << " " << j << " " << v;
                ASSERT_EQ(variances[i][j][v], params_.imputVariances[i][j][v]) << i << " " << j << " " << v;
                const float L = params_.studyLower[j][v], U = params_.studyUpper[j][v];
                drawn += effects[i][j][v] != 0.5f * (L + U) && effects[i][j][v] != L;
            }
    EXPECT_GT(drawn, inside) << "the smoothed draws are compared, not only midpoints";
    ASSERT_EQ(kzm1_perm_redrawn_maps(&params_, other, effects, variances), 0);
    int moved = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 5; j++)
            for (int v = 0; v < inside; v++) {
                const float y = effects[i][j][v];
                EXPECT_GE(y, params_.studyLower[j][v]);
                EXPECT_LE(y, params_.studyUpper[j][v]);
                moved += std::fabs(y - params_.imputEffects[i][j][v]) > 1e-3f;
            }
    // Far beyond rounding: a design whose tested column did not move would
    // change the fit, and the values, by float rounding alone.
    EXPECT_GT(moved, 3 * inside) << "of " << 3 * 5 * inside << " values";

    // The values follow the permuted fit: where the order moves a study's
    // fitted mean by more than 0.05 (its fit against the model's own, both
    // made as the test makes them), the study's imputed values move the
    // same way on average over the imputations at five voxels in six. A
    // redraw around the unmoved mean, whose values move with the permuted
    // tau2 alone, agrees at about half of them.
    const int length = *get_kzm1_length(), p = params_.nCoefficients;
    gsl_matrix* X = kzm1_perm_permuted_design(&params_, other);
    std::vector<float> rows((size_t)5 * p), work((size_t)length);
    kzm1_perm_design_rows(X, rows.data());
    Q_free_matrix(X);
    std::vector<std::vector<float>> grids((size_t)2 * p, std::vector<float>((size_t)length));
    std::vector<float*> coef;
    for (auto& g : grids)
        coef.push_back(g.data());
    std::vector<unsigned char> removed(5);
    kzm1_perm_design_coefficient_maps(&params_, rows.data(), coef.data(), work.data(), removed.data());
    kzm1_perm_design_coefficient_maps(&params_, params_.modelDesign, coef.data() + p, work.data(), removed.data());
    const float* mask = get_kzm1_v_studymask();
    int far = 0, along = 0;
    for (int g = 0, v = 0; g < length; g++) {
        if (mask[g] == 0)
            continue;
        for (int j = 0; j < 5; j++) {
            double change = 0, shift = 0;
            for (int c = 0; c < p; c++)
                change += rows[(size_t)j * p + c] * coef[(size_t)c][g] -
                          params_.modelDesign[(size_t)j * p + c] * coef[(size_t)(p + c)][g];
            for (int i = 0; i < 3; i++)
                shift += effects[i][j][v] - params_.imputEffects[i][j][v];
            if (std::fabs(change) > 0.05) {
                far++;
                along += (change > 0) == (shift > 0);
            }
        }
        v++;
    }
    EXPECT_GT(far, inside);
    EXPECT_GT(along, 3 * far / 4) << "of " << far;
}

// The redraw is the imputation's draw around any fit, not only around the
// fit that the imputations came from: the test's parameter block is loaded
// with the fixture's fit (its tau2 0.02 everywhere), then mi imputes again
// around another fit written in its place
// (intercept 0.1 + 0.25 sin(0.13 x), slope -0.004, tau2 0.05 + 0.04
// cos(0.21 x), x the grid voxel), and the redraw of every peak study at
// every voxel, around that fit's mean of the study and its tau2, gives mi's
// new imputations to the bit.
TEST_F(PermFolder, TheRedrawIsTheImputationsDrawAroundAnyFit)
{
    CaptureStdout quiet;
    write_model();
    ASSERT_NO_FATAL_FAILURE(load());
    const int length = *get_kzm1_length(), inside = params_.nMaskVoxels, m = 3;
    std::vector<float> intercept((size_t)length), slope((size_t)length, -0.004f), tau2((size_t)length);
    for (int x = 0; x < length; x++) {
        intercept[(size_t)x] = 0.1f + 0.25f * std::sin(0.13f * x);
        tau2[(size_t)x] = 0.05f + 0.04f * std::cos(0.21f * x);
    }
    kzm_test::NiftiFixture coef, variance;
    const float size[3] = {2, 2, 2}, origin[3] = {-20, -20, -20};
    for (kzm_test::NiftiFixture* map : {&coef, &variance})
        map->set_grid((short)grid_.nx, (short)grid_.ny, (short)grid_.nz, size, origin);
    coef.set_dims({(short)grid_.nx, (short)grid_.ny, (short)grid_.nz, 2});
    coef.values.assign(intercept.begin(), intercept.end());
    coef.values.insert(coef.values.end(), slope.begin(), slope.end());
    variance.values.assign(tau2.begin(), tau2.end());
    kzm_test::write_nifti("analysis_M/mi/coeff.nii.gz", coef);
    kzm_test::write_nifti("analysis_M/mi/tau2.nii.gz", variance);
    ASSERT_EQ(kzm1_mi("M", m), 0);
    PermParams again;
    ASSERT_NO_FATAL_FAILURE(load_imputations(&again));
    quiet.stop();

    gsl_matrix* X = kzm1_mat_x(5, included_, "age", "", "", "");
    float* fit[2] = {intercept.data(), slope.data()};
    const float* mask = get_kzm1_v_studymask();
    std::vector<float> a((size_t)kzm1_grf_fieldStride(m)), e((size_t)m), w((size_t)m);
    int drawn = 0;
    for (int g = 0, v = 0; g < length; g++) {
        if (mask[g] == 0)
            continue;
        for (int j = 0; j < 5; j++) {
            const float mu = kzm1_mi_fitted_mean(X, j, fit, g);
            kzm1_perm_redraw_voxel(&params_, j, v, g, mu, tau2[(size_t)g], a.data(), e.data(), w.data(), 1);
            const float L = params_.studyLower[j][v], U = params_.studyUpper[j][v];
            for (int i = 0; i < m; i++) {
                ASSERT_EQ(e[(size_t)i], again.imputEffects[i][j][v]) << i << " " << j << " " << v;
                ASSERT_EQ(w[(size_t)i], again.imputVariances[i][j][v]) << i << " " << j << " " << v;
                drawn += e[(size_t)i] != 0.5f * (L + U) && e[(size_t)i] != L;
            }
        }
        v++;
    }
    EXPECT_GT(drawn, inside) << "the smoothed draws are compared, not only midpoints";
    Q_free_matrix(X);
    kzm1_perm_free_params(&again);
}

// The imputation's truncated normal: its mean and sd against a numerical
// integration over the interval; the midpoint cases (bounds closer than
// 0.02, almost no mass) give the midpoint and no spread.
TEST(PermImputationModel, TruncatedMomentsOfTheImputationsDraw)
{
    struct Case {
        double mu, sigma, L, U;
    };
    const Case cases[] = {{0, 0.3, -0.4, 0.4}, {0.1, 0.25, -0.2, 0.6}, {0.3, 0.3, -0.1, 0.05},
                          {-0.2, 0.4, -2, 2}, {0.5, 0.2, -0.3, 0.1}};
    for (const Case& c : cases) {
        // Midpoint rule on 20000 steps.
        const int steps = 20000;
        double mass = 0, first = 0, second = 0;
        for (int i = 0; i < steps; i++) {
            const double x = c.L + (c.U - c.L) * (i + 0.5) / steps;
            const double f = std::exp(-0.5 * (x - c.mu) * (x - c.mu) / (c.sigma * c.sigma));
            mass += f;
            first += f * x;
            second += f * x * x;
        }
        const double mean = first / mass, sd = std::sqrt(second / mass - mean * mean);
        float m = 0, s = 0;
        kzm1_perm_truncated_moments(c.mu, c.sigma, c.L, c.U, &m, &s);
        EXPECT_NEAR(m, mean, 1e-5) << c.L << " " << c.U;
        EXPECT_NEAR(s, sd, 1e-5) << c.L << " " << c.U;
    }
    float m = 0, s = 1;
    kzm1_perm_truncated_moments(0, 0.3, 0.1, 0.119, &m, &s);
    EXPECT_FLOAT_EQ(m, 0.1095f);
    EXPECT_EQ(s, 0.0f);
    kzm1_perm_truncated_moments(0, 0.1, 2.0, 2.5, &m, &s);
    EXPECT_FLOAT_EQ(m, 2.25f);
    EXPECT_EQ(s, 0.0f);
}

TEST(PermMetrics, ArraysAreZeroFilledAndEmptyForNoPermutations)
{
    ZMetrics m;
    EXPECT_EQ(kzm1_perm_init_metrics(&m, 3), 0);
    for (float* a : {m.maxZ, m.maxNegZ, m.maxTFCE, m.maxNegTFCE})
        for (int p = 0; p < 3; p++) EXPECT_EQ(a[p], 0.0f);
    kzm1_perm_free_metrics(&m);
    EXPECT_EQ(m.maxZ, nullptr);

    EXPECT_EQ(kzm1_perm_init_metrics(&m, 0), 0);
    EXPECT_NE(m.maxNegTFCE, nullptr);
    kzm1_perm_free_metrics(&m);
}

TEST(PermStudySizes, OneAndTwoSampleStudiesOfTheIncludedOnes)
{
    const StudyTable t({{"study", "a", "b", "c", "d", "e"},
                        {"n1", "10", "12", "20", "7", "15"},
                        {"age", "30", "40", "NA", "50", "60"},
                        {"n2", "10", "NA", "0", "15", "25"}});
    PermParams params;
    int included[] = {4, 0, 1, 2};  // e, a, b, c; d is left out
    params.nIncluded = 4;
    params.includedStudies = included;
    kzm1_perm_fill_ns_ks(&params, t.cells);
    struct Expected {
        int n1, n2;
        double k1, df;
    };
    const Expected expected[] = {
        {15, 25, 1.0 / 15 + 1.0 / 25, 38},
        {10, 10, 0.2, 18},
        {12, 0, 1.0 / 12, 11},  // "NA": one-sample
        {20, 0, 0.05, 19},      // 0: one-sample
    };
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(params.studyN1[i], expected[i].n1);
        EXPECT_EQ(params.studyN2[i], expected[i].n2);
        EXPECT_EQ(params.studyNs[2 * i], expected[i].n1);
        EXPECT_EQ(params.studyNs[2 * i + 1], expected[i].n2);
        EXPECT_FLOAT_EQ(params.studyK1[i], static_cast<float>(expected[i].k1));
        EXPECT_NEAR(params.studyK2[i], k2_reference(expected[i].df), 5e-5);
    }
    Q_free_ints(params.studyN1, params.studyN2, params.studyNs, NULL);
    Q_free_floats(params.studyK1, params.studyK2, NULL);
}

TEST(PermStudySizes, WithoutAnN2RowEveryStudyIsOneSample)
{
    const StudyTable t({{"study", "a", "b"}, {"n1", "10", "31"}});
    PermParams params;
    int included[] = {1};
    params.nIncluded = 1;
    params.includedStudies = included;
    kzm1_perm_fill_ns_ks(&params, t.cells);
    EXPECT_EQ(params.studyN2[0], 0);
    EXPECT_FLOAT_EQ(params.studyK1[0], 1.0f / 31);
    EXPECT_NEAR(params.studyK2[0], k2_reference(30), 5e-5);
    Q_free_ints(params.studyN1, params.studyN2, params.studyNs, NULL);
    Q_free_floats(params.studyK1, params.studyK2, NULL);
}

TEST(PermStudySizesDeathTest, TheStudyAndN1RowsAreRequired)
{
    PermParams params;
    int included[] = {0};
    params.nIncluded = 1;
    params.includedStudies = included;
    const StudyTable no_n1({{"study", "a"}, {"n2", "10"}});
    KZM_EXPECT_FATAL(kzm1_perm_fill_ns_ks(&params, no_n1.cells), "Row 'n1' not found");
    const StudyTable no_study({{"name", "a"}, {"n1", "10"}});
    KZM_EXPECT_FATAL(kzm1_perm_fill_ns_ks(&params, no_study.cells), "Row 'study' not found");
}

// ---------------------------------------------------------------- table of maxima

struct Metrics {
    ZMetrics m;
    explicit Metrics(const std::vector<std::vector<float>>& rows)
    {
        kzm1_perm_init_metrics(&m, static_cast<int>(rows.size()));
        for (size_t p = 0; p < rows.size(); p++) {
            m.maxZ[p] = rows[p][0];
            m.maxNegZ[p] = rows[p][1];
            m.maxTFCE[p] = rows[p][2];
            m.maxNegTFCE[p] = rows[p][3];
        }
    }
    ~Metrics() { kzm1_perm_free_metrics(&m); }
};

TEST_F(PermFolder, TheTableHoldsOneLineOfFourSixDecimalNumbersPerPermutation)
{
    Metrics metrics({{3.5f, 1, 10, 0.5f}, {2.25f, -0.125f, 7, 0}, {-1, 4, 1234.5f, 2}});
    mkdir("analysis_M", 0755);
    CaptureStdout out;
    EXPECT_EQ(kzm1_perm_save_Z(3, &metrics.m, "analysis_M"), 0);
    EXPECT_EQ(out.stop(), "Path to save analysis_M/fwe/maxsMinsZ.asc\n");
    EXPECT_EQ(read_file("analysis_M/fwe/maxsMinsZ.asc"),
              "3.500000 1.000000 10.000000 0.500000 \n"
              "2.250000 -0.125000 7.000000 0.000000 \n"
              "-1.000000 4.000000 1234.500000 2.000000 \n");

    // Read back in permutation order.
    Metrics back({{0, 0, 0, 0}, {0, 0, 0, 0}});
    EXPECT_EQ(kzm1_perm_load_Z(2, &back.m, "analysis_M"), 0);
    EXPECT_EQ(back.m.maxZ[1], 2.25f);
    EXPECT_EQ(back.m.maxNegZ[1], -0.125f);
    EXPECT_EQ(back.m.maxNegTFCE[0], 0.5f);
    // More lines asked for than the table holds; a missing table.
    Metrics more({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    EXPECT_EQ(kzm1_perm_load_Z(4, &more.m, "analysis_M"), -2);
    EXPECT_EQ(more.m.maxTFCE[2], 1234.5f);
    EXPECT_EQ(kzm1_perm_load_Z(1, &more.m, "analysis_N"), -1);

    // No permutations: an empty table. A folder that cannot hold the table:
    // the cause is kept for the caller's message.
    Metrics none({});
    CaptureStdout quiet;
    EXPECT_EQ(kzm1_perm_save_Z(0, &none.m, "analysis_M"), 0);
    EXPECT_EQ(read_file("analysis_M/fwe/maxsMinsZ.asc"), "");
    write_file("plain_file", "x");
    EXPECT_EQ(kzm1_perm_save_Z(3, &metrics.m, "plain_file"), -1);
    quiet.stop();
    EXPECT_EQ(Q_output_error_text("plain_file/fwe/maxsMinsZ.asc", Q_last_output_failure()),
              "File 'plain_file/fwe/maxsMinsZ.asc' not writable: Not a directory");
    // A table whose write fails ends the program with the file and the error.
    struct stat st;
    if (stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) {
        ASSERT_EQ(symlink("/dev/full", "analysis_M/fwe/maxsMinsZ.asc.full"), 0);
        ASSERT_EQ(rename("analysis_M/fwe/maxsMinsZ.asc.full", "analysis_M/fwe/maxsMinsZ.asc"), 0);
        EXPECT_EXIT({ dup2(2, 1); kzm1_perm_save_Z(3, &metrics.m, "analysis_M"); }, ::testing::ExitedWithCode(1),
                    "File 'analysis_M/fwe/maxsMinsZ\\.asc' not writable: No space left on device\\.");
    }
}

TEST_F(PermFolder, TableReaderTakesTheAskedColumnsOfEveryLine)
{
    struct Case {
        const char* what;
        const char* text;
        std::vector<int> columns;
        int rows;                   // or -2
        std::vector<float> values;  // or the line and column of the bad cell
        const char* word = "";      // the bad cell's text ("" past the line's end)
        bool ended = false;         // the line ends before the bad cell
    };
    const Case cases[] = {
        {"columns 3 and 4 of a row ending in a blank", "1.5 2.5 7 8 \n", {3, 4}, 1, {7, 8}},
        {"tabs, carriage returns, blank lines, no last line feed",
         "1\t2\r\n\n \t \n3\t4\t5", {2, 1}, 2, {2, 1, 4, 3}},
        {"commas with blanks, a line of commas only", "1, 2,3\n,,\n4,5 ,6\n", {3, 2}, 2, {3, 2, 6, 5}},
        {"blanks and tabs in a table of blanks", "1 2 3\n4\t5 \t 6\n", {3}, 2, {3, 6}},
        {"the same column twice and exponents", "-1.5 2e3\n", {2, 2, 1}, 1, {2000, 2000, -1.5f}},
        {"words past the asked columns are not read", "1 2 x\n", {2}, 1, {2}},
        {"a row ending before the column", "1 2 3\n4 5\n", {3}, -2, {2, 3}, "", true},
        {"a row of tabs ending before the column", "1\t2\t3\n4\t5\n", {3}, -2, {2, 3}, "", true},
        // The first line decides the separator: an empty cell between two
        // tabs or commas is no number, nor is a decimal comma in a tab- or
        // blank-separated table, nor a line cut by another separator.
        {"an empty cell between two tabs", "1\t2\t3\n4\t\t6\n", {3, 2}, -2, {2, 2}},
        {"an empty cell between two commas", "1,2,3\n4,,6\n", {2}, -2, {2, 2}},
        {"a decimal comma between tabs", "1\t2,5\n", {2}, -2, {1, 2}, "2,5"},
        {"a decimal comma between blanks", "1 2\n3 4,5\n", {2}, -2, {2, 2}, "4,5"},
        {"a line of blanks in a table of tabs", "1\t2\n3 4\n", {1}, -2, {2, 1}, "3 4"},
        {"a word that is not a number", "1 2\n3 4\n5 x7\n", {2}, -2, {3, 2}, "x7"},
        {"a number with trailing text", "1 7abc\n", {2}, -2, {1, 2}, "7abc"},
        {"the first bad cell of the line", "abc\tdef\t3\n", {3}, -2, {1, 1}, "abc"},
        {"not a number", "1 nan\n", {2}, -2, {1, 2}, "nan"},
        {"infinite", "1 -inf\n", {2}, -2, {1, 2}, "-inf"},
        {"beyond single precision", "1 1e39\n", {2}, -2, {1, 2}, "1e39"},
        {"a missing value", "1 NA\n", {2}, -2, {1, 2}, "NA"},
        {"an empty file", "", {1}, 0, {}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        write_file("table.asc", t.text);
        std::vector<float> values;
        kzm1_table_fault fault;
        const int rows = kzm1_perm_read_table("table.asc", static_cast<int>(t.columns.size()),
                                              t.columns.data(), &values, &fault);
        EXPECT_EQ(rows, t.rows);
        if (rows == -2) {
            EXPECT_EQ(fault.line, static_cast<int>(t.values[0]));
            EXPECT_EQ(fault.column, static_cast<int>(t.values[1]));
            EXPECT_EQ(fault.word, t.word);
            EXPECT_EQ(fault.ended, t.ended);
        } else {
            EXPECT_EQ(values, t.values);
        }
    }
    std::vector<float> values;
    kzm1_table_fault fault;
    const int column = 1;
    EXPECT_EQ(kzm1_perm_read_table("missing.asc", 1, &column, &values, &fault), -1);
}

// ---------------------------------------------------------------- corrected maps

TEST(PermCorrection, FractionOfTheMaximaStrictlyBelowTheStatistic)
{
    float maxima[4] = {3, 1, 5, 2};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float stat[9] = {6, 1, 0.5f, 2.5f, 2, 0, -3, nan, 5};
    float out[9];
    std::fill(out, out + 9, 9.0f);
    EXPECT_EQ(kzm1_perm_z2p(9, 4, maxima, stat, out), 0);
    // Above every maximum 1; at or below the smallest 0; a statistic of 0
    // leaves the voxel as it was; negative and NaN give 0; equal to the
    // largest counts only the three below it.
    const float expected[9] = {1, 0, 0, 0.5f, 0.25f, 9, 0, 0, 0.75f};
    for (int v = 0; v < 9; v++) EXPECT_EQ(out[v], expected[v]) << v;
    const float sorted[4] = {1, 2, 3, 5};
    for (int p = 0; p < 4; p++) EXPECT_EQ(maxima[p], sorted[p]);

    // No permutations: nothing to correct against, nothing is touched.
    std::fill(out, out + 9, 9.0f);
    EXPECT_EQ(kzm1_perm_z2p(9, 0, maxima, stat, out), -1);
    EXPECT_EQ(out[0], 9.0f);
}

// A 9 x 9 x 9 grid of 2 mm with a positive blob of two voxels and one negative voxel.
struct ZFixture {
    NiftiFixture f;
    int blob_a, blob_b, neg, zero;
    ZFixture()
    {
        const float size[3] = {-2, 2, 2}, origin[3] = {8, -8, -8};
        f.set_grid(9, 9, 9, size, origin);
        f.intent_code = 5;
        f.values.assign(729, 0.0);
        blob_a = 4 + 9 * (4 + 9 * 4);
        blob_b = blob_a + 1;
        neg = 2 + 9 * (6 + 9 * 2);
        zero = 3 + 9 * (3 + 9 * 3);
        f.values[blob_a] = f.values[blob_b] = 4.0;
        f.values[neg] = -4.0;
    }
    std::vector<float> z() const { return std::vector<float>(f.values.begin(), f.values.end()); }
};

TEST_F(PermFolder, TheFourCorrectedMapsOfAModelsZMap)
{
    const ZFixture fx;
    mkdir("analysis_M", 0755);
    kzm_test::write_nifti("analysis_M/M_z.nii.gz", fx.f);

    // The observed statistics, computed here as the correction computes them.
    nifti_1_header hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.dim[1] = hdr.dim[2] = hdr.dim[3] = 9;
    hdr.srow_x[0] = -2, hdr.srow_y[1] = 2, hdr.srow_z[2] = 2;
    hdr.srow_x[3] = 8, hdr.srow_y[3] = -8, hdr.srow_z[3] = -8;
    std::vector<int> table(729 * 6);
    kzm1_tfce_gen_neighbors(729, 6, &hdr, table.data());
    std::vector<float> z = fx.z(), tfce(729), tfce_neg(729);
    kzm1_tfce(z.data(), 729, 2, 0.5f, 6, tfce.data(), table.data());
    for (float& v : z) v = -v;
    kzm1_tfce(z.data(), 729, 2, 0.5f, 6, tfce_neg.data(), table.data());
    const float t = tfce[fx.blob_a], s = tfce_neg[fx.neg];
    ASSERT_GT(t, 0);
    ASSERT_GT(s, 0);

    // Permutation 0 is the unpermuted data: its maxima equal the observed
    // statistics, which are not below themselves.
    Metrics metrics({{4, 3.5f, t, s}, {3, 2, 0.5f * t, 0.5f * s}, {2, 1, 0.9f * t, s + 2},
                     {4.5f, 3, 2 * t, s + 3}});
    EXPECT_EQ(kzm1_perm_z2p(4, &metrics.m, "analysis_M", "M"), 0);
    struct Expected {
        const char* map;
        float at_blob, at_neg, at_zero;
    };
    const Expected expected[] = {
        {"corrp_voxel", 0.5f, 0, 0},
        {"corrp_voxel_neg", 0, -1, 0},  // -4 beyond every maximum of -Z
        {"corrp_tfce", 0.5f, 0, 0},
        {"corrp_tfce_neg", 0, 0.25f, 0},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.map);
        NiftiImage img;
        ASSERT_TRUE(kzm_test::read_nifti("analysis_M/" + std::string(e.map) + ".nii.gz", &img));
        EXPECT_EQ(img.intent_code, 22);
        EXPECT_EQ(img.dim[1], 9);
        EXPECT_EQ(img.srow_x[3], 8.0f);
        ASSERT_EQ(img.values.size(), 729u);
        EXPECT_FLOAT_EQ(img.values[fx.blob_a], e.at_blob);
        EXPECT_FLOAT_EQ(img.values[fx.blob_b], e.at_blob);
        EXPECT_FLOAT_EQ(img.values[fx.neg], e.at_neg);
        EXPECT_EQ(img.values[fx.zero], e.at_zero);
    }
    EXPECT_EQ(metrics.m.maxZ[3], 4.5f);  // sorted in place
    EXPECT_EQ(metrics.m.maxTFCE[0], 0.5f * t);

    // Without permutations nothing is written.
    Metrics none({});
    EXPECT_EQ(kzm1_perm_z2p(0, &none.m, "analysis_N", "M"), -1);
    KZM_EXPECT_FATAL(kzm1_perm_z2p(4, &metrics.m, "analysis_M", "Other"), "Other_z.nii.gz");
}

// ---------------------------------------------------------------- cluster statistics

TEST(PermClusters, EveryVoxelOfAClusterCarriesItsSizeOrMass)
{
    // A 5 x 5 x 5 grid: a cluster of three voxels joined through a corner,
    // a separate single voxel and a negative voxel.
    const short dims[3] = {5, 5, 5};
    auto at = [](int i, int j, int k) { return i + 5 * (j + 5 * k); };
    std::vector<float> map(125, 0.0f);
    map[at(1, 1, 1)] = 2;
    map[at(2, 1, 1)] = 3;
    map[at(3, 2, 2)] = 0.5f;  // a corner neighbour of (2, 1, 1)
    map[at(1, 4, 4)] = 7;
    map[at(3, 3, 0)] = -5;
    struct Case {
        bool masses;
        float cluster, single;
    };
    for (const Case& c : {Case{false, 3, 1}, Case{true, 5.5f, 7}}) {
        SCOPED_TRACE(c.masses);
        std::vector<float> out(125, -1.0f);
        EXPECT_EQ(kzm1_perm_cluster_map(125, map.data(), out.data(), dims, c.masses), 2);
        EXPECT_EQ(out[at(1, 1, 1)], c.cluster);
        EXPECT_EQ(out[at(3, 2, 2)], c.cluster);
        EXPECT_EQ(out[at(1, 4, 4)], c.single);
        EXPECT_EQ(out[at(3, 3, 0)], 0.0f);
        EXPECT_EQ(out[at(0, 0, 0)], 0.0f);
    }
}

class PermStudyMask : public kzm_test::InTempFolder {
protected:
    // A study mask of 6 x 6 x 6 voxels whose first 100 voxels lie inside.
    void SetUp() override
    {
        kzm_test::InTempFolder::SetUp();
        NiftiFixture mask;
        const float size[3] = {-2, 2, 2}, origin[3] = {10, -10, -10};
        mask.set_grid(6, 6, 6, size, origin);
        mask.values.assign(216, 0.0);
        std::fill(mask.values.begin(), mask.values.begin() + 100, 1.0);
        kzm_test::write_nifti("kzm_mask.nii.gz", mask);
        CaptureStdout quiet;
        ASSERT_EQ(kzm1_load_studymask(), 100);
    }
};

TEST_F(PermStudyMask, LargestClusterAtOrAboveTheThreshold)
{
    std::vector<float> map(216, 0.0f);
    map[0] = map[1] = map[2] = 1.0f;  // three voxels at exactly the threshold
    map[50] = 2.5f;
    map[51] = 0.5f;  // below the threshold: not part of the cluster
    EXPECT_EQ(max_blob_clustere(216, 1, map.data(), 1.0f), 3);
    EXPECT_FLOAT_EQ(max_blob_clusterm(216, 1, map.data(), 1.0f), 3.0f);
    EXPECT_FLOAT_EQ(max_blob_clusterm(216, 1, map.data(), 2.0f), 2.5f);
    EXPECT_EQ(max_blob_clustere(216, 1, map.data(), 3.0f), 0);
}

TEST_F(PermStudyMask, ExternalTfceToolGetsTheExpandedMapAndItsParameters)
{
    // A stand-in for the tool: records its words and returns its input.
    write_file("fslmaths", "#!/bin/sh\necho \"$@\" > words.txt\ncp \"$1\" outpath.nii.gz\n");
    chmod("fslmaths", 0755);
    std::vector<float> compact(100, -1.0f);
    compact[42] = 3.25f;
    EXPECT_FLOAT_EQ(peak_tfce(compact.data(), ".", 100, 2, 0.5f, 26), 3.25f);
    const std::string words = read_file("words.txt");
    const std::string tail = "_2.000000_0.500000_26.000000.nii.gz -tfce 2.000000 0.500000 26.000000 outpath\n";
    ASSERT_GT(words.size(), tail.size());
    EXPECT_EQ(words.substr(0, 4), "temp");
    EXPECT_EQ(words.substr(words.size() - tail.size()), tail);
    EXPECT_EQ(words[10], 'i');
    EXPECT_FALSE(kzm_test::file_exists(words.substr(0, words.find(' '))));  // input removed
    NiftiImage out;
    ASSERT_TRUE(kzm_test::read_nifti("outpath.nii.gz", &out));
    ASSERT_EQ(out.values.size(), 216u);
    EXPECT_EQ(out.values[42], 3.25f);
    EXPECT_EQ(out.values[150], 0.0f);  // outside the mask
    // Never below 0.
    std::fill(compact.begin(), compact.end(), -2.0f);
    EXPECT_EQ(peak_tfce(compact.data(), ".", 100, 2, 0.5f, 6), 0.0f);
}

}  // namespace
