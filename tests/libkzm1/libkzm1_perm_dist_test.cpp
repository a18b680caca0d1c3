// Null distributions of the permutation test: the batched form against the
// straightforward one, permutation 0 against the observed analysis, the
// nuisance fit and an order's moved residuals against a direct computation,
// thread counts, and the permuted
// design of a moderator test with peak studies by hand and its fit against a
// plain refit.
#include "libkzm1_perm_dist.h"

#include <gtest/gtest.h>
#include <gsl/gsl_multifit.h>

#include "Q_matrix.h"
#include "Q_status.h"
#include "Q_stats.h"
#include "Q_table.h"
#include "libkzm.h"
#include "Q_strings.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_indiv_impute.h"
#include "libkzm1_lm_execute.h"
#include "libkzm1_mle.h"
#include "libkzm1_perm_draw.h"
#include "libkzm1_state.h"
#include "libkzm1_tfce.h"
#include "libkzmtable.h"
#include "perm_fixture.h"
#include "testkit.h"

#include <algorithm>
#include <random>
#include <set>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

using kzm_test::PermGrid;

namespace {

// The five studies of the fixture's table.
const int K = 5;

struct Model {
    const char* name;
    int mode;             // 0 mean, 1 linear model
    const char* var1;     // moderator ("" none)
    float hyp0, hyp1;     // weights of the intercept and of var1
    int accurate;         // REML when not 0
    bool peaks;           // peak studies, whose imputations follow the model's fit
    const char* var2 = "";  // a second moderator ("" none)
    float hyp2 = 0;         // its weight
};

const Model MODELS[] = {
    {"mean", 0, "", 1, 0, 0, false},
    {"mean with a moderator, REML", 0, "age", 1, 0, 1, false},
    {"moderator", 1, "age", 0, 1, 0, false},
    {"moderator, REML", 1, "age", 0, 1, 1, false},
    {"mean of peak studies", 0, "", 1, 0, 0, true},
    {"moderator of peak studies", 1, "age", 0, 1, 0, true},
    // A nuisance covariate beside the tested moderator: the nuisance fit
    // differs from study to study, so moving the residuals of that fit is
    // not moving the studies' effects.
    {"moderator beside a nuisance covariate", 1, "age", 0, 1, 0, false, "female", 0},
};

class PermDistTest : public kzm_test::InTempFolder {
protected:
    void SetUp() override
    {
        InTempFolder::SetUp();
        const PermGrid grid = PermGrid::box(10, 10, 10, 2);
        kzm_test::write_perm_mask(dir_.path(), grid);
        N_ = kzm1_load_studymask();
        kzm_test::write_file("kzm_table.txt", kzm_test::PERM_TABLE);
        kzmtable_load("kzm_table.txt");
        const int length = *get_kzm1_length();
        neighbours_.resize((size_t)length * 6);
        kzm1_tfce_gen_neighbors(length, 6, get_kzm1_hdr(), neighbours_.data());
    }

    void TearDown() override
    {
        release();
        InTempFolder::TearDown();
    }

    // Frees what the stages allocated and starts a new parameter block.
    void release()
    {
        params_.imputEffects = params_.imputVariances = nullptr;  // the test's own maps
        kzm1_perm_free_params(&params_);
        params_ = PermParams();
    }

    // The parameter block of a model with m imputations: smooth effects that
    // differ by study and imputation, variances k1 + k2 g^2 as the
    // imputation writes them.
    void prepare(const Model& model, int m, int P, int threads)
    {
        het_ = {model.accurate, 30, 0.01f, 2.0f};
        params_.permMode = model.mode;
        params_.permVar1 = model.var1;
        params_.permVar2 = model.var2;
        params_.permHyp[0] = model.hyp0;
        params_.permHyp[1] = model.hyp1;
        params_.permHyp[2] = model.hyp2;
        params_.nIncluded = K;
        for (int j = 0; j < K; j++)
            studies_[j] = j;
        params_.includedStudies = studies_;
        params_.nVoxels = params_.nMaskVoxels = N_;
        params_.nPerms = P;
        params_.imputCount = m;
        params_.threadCount = threads;
        params_.hetParams = &het_;
        params_.neighbours6 = neighbours_.data();
        kzm_test::CaptureStdout quiet;
        kzm1_perm_fill_ns_ks(&params_, get_kzm_table());
        effects_.assign((size_t)m * K, std::vector<float>((size_t)N_));
        variances_ = effects_;
        effectPointers_.assign((size_t)m * K, nullptr);
        variancePointers_ = effectPointers_;
        imputations_.assign((size_t)m, nullptr);
        imputationVariances_ = imputations_;
        for (int i = 0; i < m; i++) {
            for (int j = 0; j < K; j++) {
                const size_t at = (size_t)i * K + j;
                for (int v = 0; v < N_; v++) {
                    const float g = 0.4f * std::sin(0.3f * v + j) + 0.1f * j +
                                    0.05f * std::cos(1.7f * v * (i + 1)) - 0.2f;
                    effects_[at][(size_t)v] = g;
                    variances_[at][(size_t)v] =
                        g * g * params_.studyK2[j] + params_.studyK1[j];
                }
                effectPointers_[at] = effects_[at].data();
                variancePointers_[at] = variances_[at].data();
            }
            imputations_[(size_t)i] = &effectPointers_[(size_t)i * K];
            imputationVariances_[(size_t)i] = &variancePointers_[(size_t)i * K];
        }
        params_.imputEffects = imputations_.data();
        params_.imputVariances = imputationVariances_.data();
        if (model.peaks)
            imputation_model();
        gsl_matrix* X = kzm1_mat_x(K, studies_, model.var1, model.var2, "", "");
        int classes[K];
        kzm1_perm_design_classes(X, classes);
        Q_free_matrix(X);
        std::mt19937 random(7);
        kzm1_perm_draw_permutations(&params_, classes, random);
    }

    // Four peak studies and an image study (s2): how the fit weighs each
    // study's data and how its imputations follow the fit; one fold, and the
    // fits smoothed with a sigma of 2 mm over the study mask. A moderator's
    // fit has the model's design rows (intercept and centred age).
    void imputation_model()
    {
        params_.nLeaveOneOut = 1;
        params_.coefSmooth = 2;
        params_.nSupport = N_;
        params_.supportVoxels = (int*)calloc((size_t)N_, sizeof(int));
        const float* mask = get_kzm1_v_studymask();
        for (int g = 0, v = 0; g < *get_kzm1_length(); g++)
            if (mask[g] != 0)
                params_.supportVoxels[v++] = g;
        auto maps = [&](float*** p) {
            *p = (float**)calloc(K, sizeof(float*));
            for (int j = 0; j < K; j++)
                (*p)[j] = (float*)calloc((size_t)N_, sizeof(float));
        };
        for (float*** p : {&params_.studyScore, &params_.studyInformation, &params_.studyLower,
                           &params_.studyUpper})
            maps(p);
        free(params_.studyLower[1]);
        free(params_.studyUpper[1]);
        params_.studyLower[1] = params_.studyUpper[1] = nullptr;
        params_.fitTau2 = (float*)calloc((size_t)N_, sizeof(float));
        for (int v = 0; v < N_; v++)
            params_.fitTau2[v] = 0.01f + 0.01f * std::cos(0.1f * v);
        for (int j = 0; j < K; j++)
            for (int v = 0; v < N_; v++) {
                const float var = variances_[(size_t)j][(size_t)v];
                params_.studyInformation[j][v] = 1 / var;
                params_.studyScore[j][v] = (j == 1 ? effects_[(size_t)j][(size_t)v] : 0.3f * std::sin(0.7f * v + j)) / var;
                if (j != 1) {
                    // Bounds around the imputed values, some of them closer
                    // than the imputation's midpoint gap.
                    const float half = (v + j) % 7 == 0 ? 0.005f : 0.4f + 0.2f * std::sin(0.3f * v);
                    params_.studyLower[j][v] = effects_[(size_t)j][(size_t)v] - half;
                    params_.studyUpper[j][v] = effects_[(size_t)j][(size_t)v] + half;
                }
            }
        if (params_.permMode == 1)
            imputation_draw();
    }

    // A moderator's test imputes the peak studies again as the imputation
    // does: two kernels of template "tpl", a fit of intercept 0.1 sin(0.2 x)
    // and slope 0.002 (x the grid voxel), and the peak studies' imputations
    // made by that draw, as the imputation would have made them.
    void imputation_draw()
    {
        kzm_test::write_perm_kernels(dir_.path(), PermGrid::box(10, 10, 10, 2));
        Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", dir_.path().c_str());
        params_.corTemplate = "tpl";
        const int length = *get_kzm1_length();
        std::vector<float> intercept((size_t)length), slope((size_t)length, 0.002f);
        for (int x = 0; x < length; x++)
            intercept[(size_t)x] = 0.1f * std::sin(0.2f * x);
        float* coef[2] = {intercept.data(), slope.data()};
        kzm_test::CaptureStdout quiet;
        ASSERT_EQ(kzm1_perm_prepare_redraw(&params_, coef), 0);
        const int identity[K] = {0, 1, 2, 3, 4};
        kzm1_perm_redrawn_maps(&params_, identity, imputations_.data(), imputationVariances_.data());
    }

    // The batched Z maps of permutations 0 ... P-1.
    std::vector<std::vector<float>> batched_z(int P)
    {
        std::vector<std::vector<float>> z((size_t)P, std::vector<float>((size_t)N_));
        std::vector<float*> out;
        for (auto& map : z)
            out.push_back(map.data());
        PermDist* dist = kzm1_perm_dist_prepare(&params_);
        kzm1_perm_dist_z_maps(dist, 0, P, out.data());
        kzm1_perm_dist_free(dist);
        return z;
    }

    PermParams params_;
    HeterogeneityParams het_{};
    int studies_[K];
    int N_ = 0;
    std::vector<int> neighbours_;
    std::vector<std::vector<float>> effects_, variances_;
    std::vector<float*> effectPointers_, variancePointers_;
    std::vector<float**> imputations_, imputationVariances_;
};

void expect_maps_near(const std::vector<float>& got, const std::vector<float>& want, double rel,
                      const std::string& what)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t v = 0; v < got.size(); v++)
        ASSERT_NEAR(got[v], want[v], rel * std::max(1.0, std::fabs((double)want[v])))
            << what << ", voxel " << v;
}

TEST_F(PermDistTest, BatchedZMapsEqualTheStraightforwardForm)
{
    // Three imputations on four threads (one of them idle), 10 permutations
    // (two batches, the second partial).
    const int P = 10;
    for (const Model& model : MODELS) {
        SCOPED_TRACE(model.name);
        prepare(model, 3, P, 4);
        const auto z = batched_z(P);
        std::vector<float> literal((size_t)N_);
        for (int p = 0; p < P; p++) {
            kzm1_perm_z_map_literal(&params_, p, literal.data());
            expect_maps_near(z[(size_t)p], literal, 2e-4, "permutation " + std::to_string(p));
        }
        release();
    }
}

TEST_F(PermDistTest, PermutationZeroIsTheObservedAnalysis)
{
    // The observed analysis: every imputation's effects and variances as
    // they are, meta-analysed and pooled.
    const int m = 4;
    for (const Model& model : MODELS) {
        SCOPED_TRACE(model.name);
        prepare(model, m, 1, 2);
        gsl_matrix* X = kzm1_mat_x(K, studies_, model.var1, model.var2, "", "");
        kzm1_mat_x_center(X);
        temporal_lm_matrices* T = kzm1_lm_init_temporal_matrices(K, studies_, model.var1, model.var2, "", "");
        for (int c = 0; c < T->p; c++) {
            Q_matrix_set(T->contrastRow, 0, c, params_.permHyp[c]);
            Q_matrix_set(T->contrastCol, c, 0, params_.permHyp[c]);
        }
        std::vector<std::vector<float>> e((size_t)m, std::vector<float>((size_t)N_)), w = e;
        for (int i = 0; i < m; i++)
            kzm1_lm_execute_meta("", X, K, studies_, model.var1, model.var2, "", "", e[(size_t)i].data(),
                                 w[(size_t)i].data(), 0, T, imputations_[(size_t)i],
                                 imputationVariances_[(size_t)i], nullptr, &het_, N_);
        std::vector<float> observed((size_t)N_);
        for (int v = 0; v < N_; v++) {
            float ev[m], wv[m];
            for (int i = 0; i < m; i++) {
                ev[i] = e[(size_t)i][(size_t)v];
                wv[i] = w[(size_t)i][(size_t)v];
            }
            observed[(size_t)v] = kzm1_perm_pooled_z(m, ev, wv);
        }
        kzm1_lm_free_temporal_matrices(T);
        free(T);
        Q_free_matrix(X);
        expect_maps_near(batched_z(1)[0], observed, 2e-4, "permutation 0");
        release();
    }
}

TEST_F(PermDistTest, NuisanceFitOfTheInterceptIsTheWeightedMean)
{
    // DerSimonian-Laird by hand in double: the fitted value of every study is
    // the random-effects mean of the voxel.
    prepare(MODELS[2], 2, 1, 1);
    ASSERT_EQ(kzm1_perm_regress_nuissanceonly_model(&params_, 1), 0);
    for (int v = 0; v < N_; v += 7) {
        double sw = 0, swy = 0, sw2 = 0, swyy = 0;
        for (int j = 0; j < K; j++) {
            const double y = effects_[(size_t)K + j][(size_t)v];
            const double wj = 1.0 / variances_[(size_t)K + j][(size_t)v];
            sw += wj;
            sw2 += wj * wj;
            swy += wj * y;
            swyy += wj * y * y;
        }
        const double Q = swyy - swy * swy / sw;
        const double tau2 = std::max(0.0, (Q - (K - 1)) / (sw - sw2 / sw));
        double rw = 0, rwy = 0;
        for (int j = 0; j < K; j++) {
            const double wj = 1.0 / (tau2 + variances_[(size_t)K + j][(size_t)v]);
            rw += wj;
            rwy += wj * effects_[(size_t)K + j][(size_t)v];
        }
        for (int j = 0; j < K; j++)
            EXPECT_NEAR(params_.nuisanceFits[1][v][j], rwy / rw, 1e-5) << "voxel " << v;
    }
}

// Freedman-Lane beside a nuisance covariate, for an order that moves every
// study: its Z map moves far beyond rounding from the observed one, and the
// batched form gives it as the plain route does. The plain route's data by
// hand, with the nuisance fit f (intercept and the covariate female) in
// double, DerSimonian-Laird: position j takes the residual of study order[j]
// added to position j's fitted value, y*_j = y[order[j]] - f[order[j]] +
// f[j], and the variance k1 + k2 y*^2 of study order[j]. The covariate makes
// f differ from study to study, so this is not the raw effects reordered.
TEST_F(PermDistTest, AnOrderMovesTheResidualsOfTheNuisanceFit)
{
    const Model& model = MODELS[6];
    const int m = 2;
    prepare(model, m, 2, 2);
    for (int j = 0; j < K; j++)
        ASSERT_EQ(params_.permOrders[0][j], j) << "permutation 0 is the identity";
    const int order[K] = {3, 4, 0, 2, 1};
    std::copy(order, order + K, params_.permOrders[1]);

    const auto z = batched_z(2);
    std::vector<float> literal((size_t)N_);
    kzm1_perm_z_map_literal(&params_, 1, literal.data());
    expect_maps_near(z[1], literal, 2e-4, "the order's Z map");
    double change = 0;
    for (int v = 0; v < N_; v++)
        change = std::max(change, std::fabs((double)z[1][(size_t)v] - z[0][(size_t)v]));
    EXPECT_GT(change, 0.5) << "the order moves the Z map";

    const double female[K] = {0.55, 0.30, 0.70, 0.45, 0.60};
    // Weighted least squares of y on the intercept and female: the fitted
    // values into f, and tr((X'WX)^-1 X'W^2X) into trace.
    auto fit = [&](const double* w, const double* y, double* f, double* trace) {
        double s[3] = {0, 0, 0}, t[2] = {0, 0}, u[3] = {0, 0, 0};
        for (int j = 0; j < K; j++) {
            for (int a = 0; a < 3; a++) {
                s[a] += w[j] * std::pow(female[j], a);
                u[a] += w[j] * w[j] * std::pow(female[j], a);
            }
            t[0] += w[j] * y[j];
            t[1] += w[j] * female[j] * y[j];
        }
        const double det = s[0] * s[2] - s[1] * s[1];
        const double b0 = (s[2] * t[0] - s[1] * t[1]) / det, b1 = (s[0] * t[1] - s[1] * t[0]) / det;
        for (int j = 0; j < K; j++)
            f[j] = b0 + b1 * female[j];
        *trace = (s[2] * u[0] - 2 * s[1] * u[1] + s[0] * u[2]) / det;
    };

    std::vector<std::vector<float>> moved((size_t)K, std::vector<float>((size_t)N_)), movedVar = moved;
    std::vector<float*> movedPointers, movedVarPointers;
    for (int j = 0; j < K; j++) {
        movedPointers.push_back(moved[(size_t)j].data());
        movedVarPointers.push_back(movedVar[(size_t)j].data());
    }
    double apart = 0;  // the largest f[order[j]] - f[j]
    for (int i = 0; i < m; i++) {
        SCOPED_TRACE("imputation " + std::to_string(i));
        // The plain route made the nuisance fits of every imputation.
        ASSERT_EQ(kzm1_perm_freedman_lane(&params_, i, order, movedPointers.data(),
                                          movedVarPointers.data()),
                  0);
        for (int v = 0; v < N_; v++) {
            double y[K], s[K], w[K], f[K], trace;
            for (int j = 0; j < K; j++) {
                y[j] = effects_[(size_t)i * K + j][(size_t)v];
                s[j] = variances_[(size_t)i * K + j][(size_t)v];
                w[j] = 1 / s[j];
            }
            fit(w, y, f, &trace);
            double Q = 0, sw = 0;
            for (int j = 0; j < K; j++) {
                Q += w[j] * (y[j] - f[j]) * (y[j] - f[j]);
                sw += w[j];
            }
            const double tau2 = std::max(0.0, (Q - (K - 2)) / (sw - trace));
            for (int j = 0; j < K; j++)
                w[j] = 1 / (s[j] + tau2);
            fit(w, y, f, &trace);
            for (int j = 0; j < K; j++) {
                const int source = order[j];
                const double want = y[source] - f[source] + f[j];
                const double wantVar = params_.studyK1[source] + params_.studyK2[source] * want * want;
                ASSERT_NEAR(moved[(size_t)j][(size_t)v], want, 1e-4) << "voxel " << v << ", position " << j;
                ASSERT_NEAR(movedVar[(size_t)j][(size_t)v], wantVar, 1e-4 * wantVar)
                    << "voxel " << v << ", position " << j;
                apart = std::max(apart, std::fabs(f[source] - f[j]));
            }
        }
    }
    EXPECT_GT(apart, 0.1) << "the nuisance fit differs between the studies";
}

TEST_F(PermDistTest, AnyThreadCountGivesTheSameMaxima)
{
    // The same drawn permutations run on 1, 3 and 8 threads (3 imputations:
    // more threads than imputations); the maxima are those of the Z maps.
    const int P = 12;
    for (const Model& model : {MODELS[0], MODELS[2], MODELS[4], MODELS[5]}) {
        SCOPED_TRACE(model.name);
        prepare(model, 3, P, 1);
        std::vector<std::vector<float>> runs;
        for (int threads : {1, 3, 8}) {
            params_.threadCount = threads;
            ZMetrics metrics;
            kzm1_perm_init_metrics(&metrics, P);
            kzm_test::CaptureStdout quiet;
            EXPECT_EQ(kzm1_perm_get_Z_dist(&params_, &metrics), P);
            quiet.stop();
            std::vector<float> all;
            for (float* a : {metrics.maxZ, metrics.maxNegZ, metrics.maxTFCE, metrics.maxNegTFCE})
                all.insert(all.end(), a, a + P);
            runs.push_back(all);
            kzm1_perm_free_metrics(&metrics);
        }
        EXPECT_EQ(runs[0], runs[1]);
        EXPECT_EQ(runs[0], runs[2]);

        const auto z = batched_z(P);
        const int length = *get_kzm1_length();
        const float* mask = get_kzm1_v_studymask();
        for (int p = 0; p < P; p++) {
            const auto& map = z[(size_t)p];
            EXPECT_EQ(runs[0][(size_t)p], *std::max_element(map.begin(), map.end()));
            EXPECT_EQ(runs[0][(size_t)(P + p)], -*std::min_element(map.begin(), map.end()));
            std::vector<float> grid((size_t)length, 0.0f), tfce((size_t)length);
            for (int v = 0, j = 0; v < length; v++)
                if (mask[v] != 0)
                    grid[(size_t)v] = map[(size_t)j++];
            kzm1_tfce(grid.data(), length, KZM1_PERM_TFCE_H, KZM1_PERM_TFCE_E,
                      KZM1_PERM_TFCE_NEIGHBOURS, tfce.data(), neighbours_.data());
            EXPECT_EQ(runs[0][(size_t)(2 * P + p)], *std::max_element(tfce.begin(), tfce.end()));
        }
        release();
    }
}

TEST_F(PermDistTest, OppositeSignPatternsGiveOppositeMaps)
{
    // Five studies have 32 sign patterns, and 32 permutations draw each once:
    // a pattern and its negation give Z maps of opposite sign to the bit, so
    // the null of the largest Z is that of the largest -Z.
    const int P = 32;
    for (const Model& model : {MODELS[0], MODELS[1], MODELS[4]}) {
        SCOPED_TRACE(model.name);
        prepare(model, 3, P, 2);
        const auto z = batched_z(P);
        std::set<std::vector<int>> patterns;
        for (int p = 0; p < P; p++) {
            std::vector<int> signs(params_.permSigns[p], params_.permSigns[p] + K);
            EXPECT_TRUE(patterns.insert(signs).second) << "permutation " << p;
            for (int& s : signs)
                s = -s;
            int opposite = 0;
            while (opposite < P && !std::equal(signs.begin(), signs.end(), params_.permSigns[opposite]))
                opposite++;
            ASSERT_LT(opposite, P) << "permutation " << p;
            for (int v = 0; v < N_; v++)
                ASSERT_EQ(z[(size_t)opposite][(size_t)v], -z[(size_t)p][(size_t)v])
                    << "permutations " << p << " and " << opposite << ", voxel " << v;
        }
        release();
    }
}

// The fitted mean of flipped studies by hand: scores 2, -1, 0.6, 4 and
// informations 4, 2, 1, 8 give (2 - 1 + 0.6 + 4) / 15 with every sign +1;
// a fold leaves out the study whose exclusion brings the mean closest to 0.
TEST(FlippedMean, WeighedScoresWithTheFitsFolds)
{
    const int k = 4;
    float score[k] = {2, -1, 0.6f, 4}, information[k] = {4, 2, 1, 8};
    float* scores[k], *informations[k];
    for (int j = 0; j < k; j++) {
        scores[j] = &score[j];
        informations[j] = &information[j];
    }
    PermParams params;
    params.nIncluded = k;
    params.studyScore = scores;
    params.studyInformation = informations;
    struct Case {
        std::vector<float> signs;
        int folds;
        float mean;
    };
    const Case cases[] = {
        {{1, 1, 1, 1}, 0, 5.6f / 15},
        {{-1, -1, -1, -1}, 0, -5.6f / 15},
        {{1, 1, -1, -1}, 0, -3.6f / 15},
        // Leaving out study 3 gives 1.6 / 7, the smallest of 3.6/11, 6.6/13,
        // 5/14 and 1.6/7.
        {{1, 1, 1, 1}, 1, 1.6f / 7},
        // Then study 0: (-1 + 0.6) / 3, closer to 0 than 2.6/5 and 1/6.
        {{1, 1, 1, 1}, 2, -0.4f / 3},
    };
    unsigned char removed[k];
    for (const Case& c : cases) {
        params.nLeaveOneOut = c.folds;
        EXPECT_NEAR(kzm1_perm_flipped_mean(&params, 0, c.signs.data(), removed), c.mean, 1e-6)
            << c.folds << " folds";
    }
    params.studyScore = params.studyInformation = nullptr;
}

// A study's permuted value: an image study takes its sign; a peak study keeps
// its standardised place in the imputation's draw made again around the
// flipped mean (its distance from the mean where the draw had no spread),
// which gives back the value with the draw of the unflipped studies and its
// negation with every sign -1; its variance follows the value.
TEST(FlippedValue, PeakStudiesKeepTheirPlaceInTheDraw)
{
    float lower = -0.5f, upper = 0.5f;
    float* lowers[2] = {nullptr, &lower};
    float* uppers[2] = {nullptr, &upper};
    float k1[2] = {0.1f, 0.08f}, k2[2] = {0.02f, 0.03f};
    PermParams params;
    params.nIncluded = 2;
    params.studyLower = lowers;
    params.studyUpper = uppers;
    params.studyK1 = k1;
    params.studyK2 = k2;
    struct Case {
        const char* name;
        int study;
        float sign, y, baseMean, baseSd, drawMean, drawSd, value;
    };
    const Case cases[] = {
        {"image study", 0, -1, 0.3f, 0, 0, 0, 0, -0.3f},
        {"the unflipped draw", 1, 1, 0.3f, 0.1f, 0.2f, 0.1f, 0.2f, 0.3f},
        {"a draw around another mean", 1, 1, 0.3f, 0.1f, 0.2f, 0.15f, 0.1f, 0.25f},
        {"flipped", 1, -1, 0.3f, 0.1f, 0.2f, -0.05f, 0.25f, -(-0.05f + 0.25f)},
        {"no spread", 1, -1, 0.3f, 0.1f, 0, 0.2f, 0, -(0.2f + 0.2f)},
    };
    for (const Case& c : cases) {
        float value = 0, variance = 0;
        kzm1_perm_flipped_value(&params, c.study, c.sign, c.y, 0.5f, c.baseMean, c.baseSd,
                                c.drawMean, c.drawSd, &value, &variance);
        EXPECT_NEAR(value, c.value, 1e-6) << c.name;
        const float expected = c.study == 0 ? 0.5f : 0.5f + (c.value * c.value - c.y * c.y) * k2[1];
        EXPECT_NEAR(variance, expected, 1e-6) << c.name;
    }
    params.studyLower = params.studyUpper = nullptr;
    params.studyK1 = params.studyK2 = nullptr;
}

// A peak study's imputed values, drawn from the imputation's truncated
// normal around one fitted mean, moved to their places in the draw around
// another: their mean and sd are those of the truncated normal at the new
// mean. The draws (inverse distribution function by bisection) and the
// moments (midpoint rule) are the test's own; 20000 draws put the mean
// within about 0.0015 and the sd within 0.001 of the truth.
TEST(FlippedValue, RedrawnValuesHaveTheTruncatedMomentsAtTheNewMean)
{
    float lower = -0.5f, upper = 0.4f, tau2 = 0.01f;
    float* lowers[1] = {&lower};
    float* uppers[1] = {&upper};
    float k1[1] = {0.08f}, k2[1] = {0.03f};
    PermParams params;
    params.nIncluded = 1;
    params.studyLower = lowers;
    params.studyUpper = uppers;
    params.studyK1 = k1;
    params.studyK2 = k2;
    auto sd_at = [&](double mu) { return std::sqrt(k1[0] + tau2 + mu * mu * k2[0]); };
    auto phi = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };
    auto moments = [&](double mu, double* mean, double* sd) {
        const int steps = 20000;
        double mass = 0, first = 0, second = 0;
        for (int i = 0; i < steps; i++) {
            const double x = lower + (upper - lower) * (i + 0.5) / steps;
            const double f = std::exp(-0.5 * (x - mu) * (x - mu) / (sd_at(mu) * sd_at(mu)));
            mass += f;
            first += f * x;
            second += f * x * x;
        }
        *mean = first / mass;
        *sd = std::sqrt(second / mass - *mean * *mean);
    };
    struct Case {
        double from, to;
    };
    const Case cases[] = {{0.1, -0.2}, {-0.3, 0.35}, {0.0, 0.0}};
    std::mt19937 random(5);
    std::uniform_real_distribution<double> uniform(0, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        float baseMean, baseSd, drawMean, drawSd;
        kzm1_perm_imputed_moments(&params, 0, 0, (float)c.from, tau2, &baseMean, &baseSd);
        kzm1_perm_imputed_moments(&params, 0, 0, (float)c.to, tau2, &drawMean, &drawSd);
        const double s = sd_at(c.from);
        const double pa = phi((lower - c.from) / s), pb = phi((upper - c.from) / s);
        const int n = 20000;
        double sum = 0, squares = 0;
        for (int i = 0; i < n; i++) {
            // The inverse distribution function of the draw by bisection.
            const double u = pa + (pb - pa) * uniform(random);
            double lo = lower, hi = upper;
            for (int b = 0; b < 60; b++) {
                const double mid = 0.5 * (lo + hi);
                (phi((mid - c.from) / s) < u ? lo : hi) = mid;
            }
            const float y = (float)(0.5 * (lo + hi));
            float moved = 0, variance = 0;
            kzm1_perm_flipped_value(&params, 0, 1, y, k1[0] + k2[0] * y * y, baseMean, baseSd,
                                    drawMean, drawSd, &moved, &variance);
            sum += moved;
            squares += (double)moved * moved;
        }
        const double mean = sum / n, sd = std::sqrt(squares / n - mean * mean);
        double wantMean, wantSd;
        moments(c.to, &wantMean, &wantSd);
        EXPECT_NEAR(mean, wantMean, 0.005);
        EXPECT_NEAR(sd, wantSd, 0.004);
    }
    params.studyLower = params.studyUpper = nullptr;
    params.studyK1 = params.studyK2 = nullptr;
}

// The fit's tau2 for permuted studies, by hand for two image studies (y 0.4
// and -0.2, variances 0.04 and 0.05): with means m_j the slope is the sum of
// (r^2 / w^2 - 1 / w) / 2, r = y - m_j, w = v + tau2, and a Newton step moves
// tau2 by the slope over the information. The permuted tau2 is the fit's
// moved by the step of the permuted means less the step of the unpermuted
// ones. Inside (tau2 0.01): flipping the second study around the same mean
// of 0.1 moves its residual from -0.3 to 0.1; every sign flipped with the
// mean flipped too leaves tau2 as it was. At the fit's constrained maximum 0
// (y 0.18 and -0.18, slope -5.9 at means 0) a step moves only a positive
// slope: tau2 stays 0 while the slope stays negative (-5.0 at means -0.005
// and 0.005) and moves once it turns positive (17.7 at means -0.1 and 0.1).
// The unpermuted means give the fit's tau2 to the bit, also at 0 where the
// slope is positive (y 0.3 and -0.3: a fit's smoothed tau2 need not be its
// maximum).
TEST(Tau2Step, ANewtonStepFromTheFitsTau2)
{
    struct Case {
        const char* name;
        float y0, y1, tau2;
        float base[2], means[2];
    };
    const Case cases[] = {
        {"second study flipped", 0.4f, -0.2f, 0.01f, {0.1f, 0.1f}, {0.1f, -0.1f}},
        {"unpermuted", 0.4f, -0.2f, 0.01f, {0.1f, 0.1f}, {0.1f, 0.1f}},
        {"all flipped", 0.4f, -0.2f, 0.01f, {0.1f, 0.1f}, {-0.1f, -0.1f}},
        {"at 0, slope still negative", 0.18f, -0.18f, 0, {0, 0}, {-0.005f, 0.005f}},
        {"at 0, slope turned positive", 0.18f, -0.18f, 0, {0, 0}, {-0.1f, 0.1f}},
        {"at 0, unpermuted with a positive slope", 0.3f, -0.3f, 0, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float effect[2] = {c.y0, c.y1}, variance[2] = {0.04f, 0.05f}, tau2 = c.tau2;
        float* effects[2] = {&effect[0], &effect[1]};
        float* variances[2] = {&variance[0], &variance[1]};
        float** imputEffects[1] = {effects};
        float** imputVariances[1] = {variances};
        float* lowers[2] = {nullptr, nullptr};
        PermParams params;
        params.nIncluded = 2;
        params.imputEffects = imputEffects;
        params.imputVariances = imputVariances;
        params.studyLower = lowers;
        params.studyUpper = lowers;
        params.fitTau2 = &tau2;
        auto slope = [&](const float* m, double t) {
            double s = 0;
            for (int j = 0; j < 2; j++) {
                const double r = effect[j] - m[j], w = variance[j] + t;
                s += 0.5 * (r * r / (w * w) - 1 / w);
            }
            return s;
        };
        float base = 0, information = 0;
        kzm1_perm_tau2_base(&params, 0, c.base, &base, &information);
        const double h = 1e-4 + 1e-3 * tau2, below = std::max(0.0, tau2 - h);
        EXPECT_NEAR(information, -(slope(c.base, tau2 + h) - slope(c.base, below)) / (tau2 + h - below),
                    1e-2 * information);
        auto change = [&](const float* m) {
            const double step = slope(m, tau2) / information;
            return tau2 > 0 ? step : std::max(0.0, step);
        };
        EXPECT_NEAR(base, change(c.base), 1e-5 * std::max(1.0, std::fabs(change(c.base))));
        const double expected = std::max(0.0, tau2 + change(c.means) - change(c.base));
        const float got = kzm1_perm_tau2_step(&params, 0, c.means, base, information);
        EXPECT_NEAR(got, expected, 1e-6 + 1e-5 * expected);
        if (c.means[0] == c.base[0] && c.means[1] == c.base[1]) {
            EXPECT_EQ(got, tau2) << "the unpermuted means move nothing";
        }
        params.imputEffects = params.imputVariances = nullptr;
        params.studyLower = params.studyUpper = nullptr;
        params.fitTau2 = nullptr;
    }
}

TEST(PooledZ, RubinsRules)
{
    // mean 0.3, W 0.05, B = 0.01 (deviations -0.1, 0, 0.1 over 2): V = 0.05
    // + 4/3 * 0.01. One imputation has no between part.
    struct Case {
        std::vector<float> e, w;
        double z;
    };
    const Case cases[] = {
        {{0.2f, 0.3f, 0.4f}, {0.04f, 0.05f, 0.06f}, 0.3 / std::sqrt(0.05 + 4.0 / 3 * 0.01)},
        {{0.5f}, {0.04f}, 0.5 / 0.2},
        {{-0.2f, -0.2f}, {0.01f, 0.01f}, -2.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(kzm1_perm_pooled_z((int)c.e.size(), c.e.data(), c.w.data()), c.z, 1e-5);
}

// The design of a moderator test with peak studies, permuted: a study table
// of the test's own, and the parameter block of a model on its moderators.
class PermutedDesign : public kzm_test::InTempFolder {
protected:
    void load(const char* table)
    {
        kzm_test::write_file("kzm_table.txt", table);
        kzm_test::CaptureStdout quiet;
        kzmtable_load("kzm_table.txt");
    }

    // The model of the hypothesis on the moderators vars (var1 ... var4, ""
    // for none) over the table's first k studies.
    void model(int k, const std::vector<const char*>& vars, const std::vector<float>& hyp)
    {
        params_.nIncluded = k;
        for (int j = 0; j < k; j++)
            studies_[j] = j;
        params_.includedStudies = studies_;
        const char** names[4] = {&params_.permVar1, &params_.permVar2, &params_.permVar3,
                                 &params_.permVar4};
        for (size_t c = 0; c < 4; c++)
            *names[c] = c < vars.size() ? vars[c] : "";
        std::fill(params_.permHyp, params_.permHyp + 5, 0.0f);
        std::copy(hyp.begin(), hyp.end(), params_.permHyp);
        params_.nCoefficients = (int)vars.size() + 1;
    }

    PermParams params_;
    int studies_[8];
};

// Four studies with a covariate and two moderators, each centred by the
// design: cov -1.5, -0.5, 0.5, 1.5; mod -0.5, -1.5, 1.5, 0.5; mod2 0, 0, -2,
// 2. Less its least-squares fit on the intercept and cov (slope 3 / 5 = 0.6
// on cov) mod leaves 0.4, -1.2, 1.2, -0.4, and mod2 (slope 2 / 5 = 0.4)
// leaves 0.6, 0.2, -2.2, 1.4; without a nuisance moderator the fit on the
// intercept takes nothing from the centred column. Study order[j] takes row
// j's values of every tested column; the intercept and the nuisance columns
// stay where they are.
TEST_F(PermutedDesign, TestedColumnsLessTheirNuisanceFitTakeTheOrder)
{
    load("study\tn1\tn2\tcov\tmod\tmod2\n"
         "s1\t10\tNA\t1\t2\t3\n"
         "s2\t10\tNA\t2\t1\t3\n"
         "s3\t10\tNA\t3\t4\t1\n"
         "s4\t10\tNA\t4\t3\t5\n");
    struct Case {
        const char* name;
        std::vector<const char*> vars;
        std::vector<float> hyp;
        int order[4];
        std::vector<std::vector<double>> design;  // row by row
    };
    const Case cases[] = {
        {"a moderator beside a nuisance covariate",
         {"cov", "mod"},
         {0, 0, 1},
         {2, 0, 3, 1},
         {{1, -1.5, -1.2}, {1, -0.5, -0.4}, {1, 0.5, 0.4}, {1, 1.5, 1.2}}},
        {"a contrast of two moderators beside the covariate",
         {"cov", "mod", "mod2"},
         {0, 0, 1, -1},
         {2, 0, 3, 1},
         {{1, -1.5, -1.2, 0.2}, {1, -0.5, -0.4, 1.4}, {1, 0.5, 0.4, 0.6}, {1, 1.5, 1.2, -2.2}}},
        {"the identity order",
         {"cov", "mod"},
         {0, 0, 1},
         {0, 1, 2, 3},
         {{1, -1.5, -0.5}, {1, -0.5, -1.5}, {1, 0.5, 1.5}, {1, 1.5, 0.5}}},
        {"no nuisance moderator",
         {"mod"},
         {0, 1},
         {2, 0, 3, 1},
         {{1, -1.5}, {1, 0.5}, {1, -0.5}, {1, 1.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model(4, c.vars, c.hyp);
        gsl_matrix* X = kzm1_perm_permuted_design(&params_, c.order);
        ASSERT_EQ(X->size1, 4u);
        ASSERT_EQ(X->size2, c.design[0].size());
        for (size_t j = 0; j < 4; j++)
            for (size_t col = 0; col < X->size2; col++)
                EXPECT_NEAR(gsl_matrix_get(X, j, col), c.design[j][col], 1e-6) << "study " << j << ", column " << col;
        Q_free_matrix(X);
    }
}

// The permuted fit at one support voxel against a plain refit of the
// permuted design: the design built here (the table's values centred, the
// tested column less its least-squares fit on the intercept and the
// covariate, reordered), then weighted least squares by GSL of the studies'
// quadratics (value score / information, weight information), the one fold
// leaving out the study whose exclusion brings the tested coefficient
// closest to 0, and two Newton steps on the censored likelihood of the
// studies kept: a peak study with bounds L < U takes the slope and minus the
// curvature of log P(L < g < U) at its fitted mean, g normal with sd
// sqrt(k1 + k2 b^2) at each bound b, here from the normal density and
// distribution; a study whose bounds (nearly) coincide, and an image study,
// keep their quadratics.
TEST_F(PermutedDesign, OneVoxelsFitIsAPlainRefitOfThePermutedDesign)
{
    const int k = 6;
    load("study\tn1\tn2\tcov\tmod\n"
         "s1\t12\tNA\t1\t2\n"
         "s2\t10\t8\t2\t7\n"
         "s3\t15\tNA\t3\t1\n"
         "s4\t9\t7\t4\t8\n"
         "s5\t11\tNA\t5\t2\n"
         "s6\t14\t12\t6\t8\n");
    model(k, {"cov", "mod"}, {0, 0, 1});
    params_.nLeaveOneOut = 1;
    params_.nSupport = 1;
    float score[k] = {9.5f, -3.1f, 12.4f, 2.2f, -6.3f, 8.8f};
    float information[k] = {35, 22, 48, 30, 41, 27};
    float lower[k] = {-0.3f, 0, 0.1f, 0.25f, -0.6f, -0.1f}, upper[k] = {0.5f, 0, 0.7f, 0.25f, 0.2f, 0.9f};
    float k1[k] = {0.083f, 0.23f, 0.067f, 0.25f, 0.091f, 0.15f};
    float k2[k] = {0.021f, 0.016f, 0.018f, 0.018f, 0.024f, 0.012f};
    float* scores[k], *informations[k], *lowers[k], *uppers[k];
    for (int j = 0; j < k; j++) {
        scores[j] = &score[j];
        informations[j] = &information[j];
        // s2 is an image study.
        lowers[j] = j == 1 ? nullptr : &lower[j];
        uppers[j] = j == 1 ? nullptr : &upper[j];
    }
    params_.studyScore = scores;
    params_.studyInformation = informations;
    params_.supportLower = lowers;
    params_.supportUpper = uppers;
    params_.studyK1 = k1;
    params_.studyK2 = k2;

    // Weighted least squares of the studies kept by GSL: values g / w,
    // weights w, one coefficient per column of rows.
    auto refit = [&](const std::vector<std::vector<double>>& rows, const std::vector<bool>& kept,
                     const std::vector<double>& w, const std::vector<double>& g) {
        const size_t p = rows[0].size();
        int n = 0;
        for (bool keep : kept)
            n += keep;
        gsl_matrix* X = gsl_matrix_alloc(n, p);
        gsl_matrix* covariance = gsl_matrix_alloc(p, p);
        gsl_vector* weights = gsl_vector_alloc(n);
        gsl_vector* values = gsl_vector_alloc(n);
        gsl_vector* beta = gsl_vector_alloc(p);
        for (int j = 0, r = 0; j < k; j++) {
            if (!kept[j])
                continue;
            for (size_t c = 0; c < p; c++)
                gsl_matrix_set(X, r, c, rows[j][c]);
            gsl_vector_set(weights, r, w[j]);
            gsl_vector_set(values, r, g[j] / w[j]);
            r++;
        }
        double chisq = 0;
        gsl_multifit_linear_workspace* work = gsl_multifit_linear_alloc(n, p);
        gsl_multifit_wlinear(X, weights, values, beta, covariance, &chisq, work);
        gsl_multifit_linear_free(work);
        std::vector<double> fit(p);
        for (size_t c = 0; c < p; c++)
            fit[c] = gsl_vector_get(beta, c);
        for (gsl_vector* v : {weights, values, beta})
            gsl_vector_free(v);
        gsl_matrix_free(X);
        gsl_matrix_free(covariance);
        return fit;
    };
    // The design's columns centred, and mod less its least-squares fit on
    // the intercept and cov.
    const double cov[k] = {1, 2, 3, 4, 5, 6}, mod[k] = {2, 7, 1, 8, 2, 8};
    std::vector<double> covC(cov, cov + k), modC(mod, mod + k), residual(k);
    for (std::vector<double>* column : {&covC, &modC}) {
        double mean = 0;
        for (double v : *column)
            mean += v / k;
        for (double& v : *column)
            v -= mean;
    }
    std::vector<std::vector<double>> nuisance(k);
    for (int j = 0; j < k; j++)
        nuisance[j] = {1, covC[j]};
    const std::vector<double> b = refit(nuisance, std::vector<bool>(k, true), std::vector<double>(k, 1), modC);
    for (int j = 0; j < k; j++)
        residual[j] = modC[j] - b[0] - b[1] * covC[j];

    auto phi = [](double z) { return std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI); };
    auto Phi = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };

    const int orders[][k] = {{0, 1, 2, 3, 4, 5}, {3, 5, 0, 4, 1, 2}, {5, 4, 3, 2, 1, 0}};
    std::vector<double> identity;
    for (const int* order : orders) {
        SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) + "...");
        std::vector<std::vector<double>> rows(k, std::vector<double>(3));
        for (int j = 0; j < k; j++) {
            rows[j][0] = 1;
            rows[j][1] = covC[j];
            rows[(size_t)order[j]][2] = residual[j];
        }
        const bool isIdentity = order[0] == 0 && order[1] == 1;
        if (isIdentity)
            for (int j = 0; j < k; j++)
                rows[j][2] = modC[j];
        std::vector<double> w(information, information + k), g(score, score + k);
        std::vector<bool> kept(k, true);
        int dropped = -1;
        double smallest = DBL_MAX;
        for (int j = 0; j < k; j++) {
            kept[j] = false;
            const double contrast = refit(rows, kept, w, g)[2];
            kept[j] = true;
            if (std::fabs(contrast) < smallest) {
                smallest = std::fabs(contrast);
                dropped = j;
            }
        }
        kept[(size_t)dropped] = false;
        std::vector<double> fit = refit(rows, kept, w, g);
        for (int step = 0; step < KZM1_PERM_NEWTON_STEPS; step++) {
            for (int j = 0; j < k; j++) {
                if (j == 1 || upper[j] - lower[j] < KZM1_MLE_EXACT_WIDTH)
                    continue;
                const double mu = rows[j][0] * fit[0] + rows[j][1] * fit[1] + rows[j][2] * fit[2];
                const double sL = std::sqrt(k1[j] + k2[j] * lower[j] * lower[j]);
                const double sU = std::sqrt(k1[j] + k2[j] * upper[j] * upper[j]);
                const double a = (lower[j] - mu) / sL, z = (upper[j] - mu) / sU;
                const double mass = Phi(z) - Phi(a);
                const double slope = (phi(a) / sL - phi(z) / sU) / mass;
                const double bend = (a * phi(a) / (sL * sL) - z * phi(z) / (sU * sU)) / mass;
                w[j] = slope * slope - bend;
                g[j] = slope + w[j] * mu;
            }
            fit = refit(rows, kept, w, g);
        }

        gsl_matrix* X = kzm1_perm_permuted_design(&params_, order);
        std::vector<float> permuted((size_t)k * 3);
        kzm1_perm_design_rows(X, permuted.data());
        Q_free_matrix(X);
        float beta[3];
        unsigned char removed[k];
        kzm1_perm_design_coefficients(&params_, 0, permuted.data(), beta, removed);
        for (int j = 0; j < k; j++)
            EXPECT_EQ(removed[j] != 0, j == dropped) << "study " << j;
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(beta[c], fit[c], 1e-4 * std::max(1.0, std::fabs(fit[c]))) << "coefficient " << c;
        if (isIdentity)
            identity = fit;
        else
            EXPECT_GT(std::fabs(fit[2] - identity[2]), 0.01) << "the order moves the tested coefficient";
    }
    params_.studyScore = params_.studyInformation = params_.supportLower = params_.supportUpper = nullptr;
    params_.studyK1 = params_.studyK2 = nullptr;
}

// Only the tested columns take the rows of the order; the others keep theirs.
TEST(PermuteDesign, TestedColumnsTakeTheRowsOfTheOrder)
{
    gsl_matrix* raw = gsl_matrix_alloc(3, 3);
    gsl_matrix* permuted = gsl_matrix_calloc(3, 3);
    for (int i = 0; i < 3; i++)
        for (int c = 0; c < 3; c++) gsl_matrix_set(raw, i, c, 10 * i + c);
    PermParams params;
    const float hyp[5] = {0, 1, 0, 0, 0};
    std::copy(hyp, hyp + 5, params.permHyp);
    ImputParams work;
    work.rawDesign = raw;
    work.centredDesign = permuted;
    const int order[3] = {2, 0, 1};
    EXPECT_EQ(kzm1_perm_permute_design_matrix(&params, &work, order), 0);
    const double expected[3][3] = {{0, 21, 2}, {10, 1, 12}, {20, 11, 22}};
    for (int i = 0; i < 3; i++)
        for (int c = 0; c < 3; c++) EXPECT_EQ(gsl_matrix_get(permuted, i, c), expected[i][c]) << i << c;
    gsl_matrix_free(raw);
    gsl_matrix_free(permuted);
}

}  // namespace
