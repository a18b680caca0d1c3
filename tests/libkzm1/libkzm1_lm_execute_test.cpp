// Voxel loops of the per-voxel linear model: where results go (full grid
// and compact maps, voxels outside the mask, NaN mask values), which study
// maps are read, the derived maps z, z of Q and I2, the coefficient maps, and
// the saving of result maps.
#include "libkzm1_lm_execute.h"

#include "Q_distributions.h"
#include "Q_matrix.h"
#include "Q_rawmap.h"
#include "libkzm1_lm_start.h"
#include "libkzm1_state.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A 2 x 2 x 2 grid whose mask has two voxels outside (0) and one NaN, which
// counts as inside: 6 voxels inside.
const double kMask[8] = {1, 0, 1, NAN, 1, 1, 0, 2};
const int kInside = 6;

// Loads the mask fixture as the analysis state's study mask.
class LmExecute : public kzm_test::InTempFolder {
protected:
    void SetUp() override
    {
        InTempFolder::SetUp();
        kzm_test::NiftiFixture mask;
        mask.values.assign(kMask, kMask + 8);
        kzm_test::write_nifti("kzm_mask.nii.gz", mask);
        ASSERT_EQ(kzm1_load_studymask(), kInside);
    }
};

// k studies with values y[i][voxel] and variances v[i][voxel] for `n`
// positions: each voxel gets its own draw around a study-specific effect.
struct Studies {
    int k, n;
    std::vector<std::vector<float>> y, v;
    std::vector<float*> yp, vp;
    Studies(int k_, int n_) : k(k_), n(n_), y(k_, std::vector<float>(n_)), v(k_, std::vector<float>(n_))
    {
        for (int i = 0; i < k; i++)
            for (int j = 0; j < n; j++) {
                y[i][j] = 0.3f + 0.5f * std::sin(1.7f * i + 0.9f * j) + 0.1f * i;
                v[i][j] = 0.05f + 0.02f * ((i * 7 + j * 3) % 5);
            }
        for (int i = 0; i < k; i++) {
            yp.push_back(y[i].data());
            vp.push_back(v[i].data());
        }
    }
};

gsl_matrix* design(const std::vector<float>& moderator)
{
    const int k = (int)moderator.size();
    gsl_matrix* X = Q_calloc_matrix(k, 2);
    for (int i = 0; i < k; i++) {
        Q_matrix_set(X, i, 0, 1);
        Q_matrix_set(X, i, 1, moderator[i]);
    }
    return X;
}

temporal_lm_matrices* work_set(int k, float c0, float c1)
{
    temporal_lm_matrices* T = kzm1_lm_init_temporal_matrices(k, nullptr, "m", "", "", "");
    Q_matrix_set(T->contrastRow, 0, 0, c0);
    Q_matrix_set(T->contrastRow, 0, 1, c1);
    Q_matrix_set(T->contrastCol, 0, 0, c0);
    Q_matrix_set(T->contrastCol, 1, 0, c1);
    return T;
}

void release(temporal_lm_matrices* T)
{
    kzm1_lm_free_temporal_matrices(T);
    free(T);
}

float* map(const std::string& prefix, const char* suffix)
{
    float* m = kzm1_lm_get_map(prefix.c_str(), suffix);
    EXPECT_NE(m, nullptr) << prefix << suffix;
    return m;
}

}  // namespace

// Full-grid and compact runs over 8 study maps of which 5 are included (by
// table position): at every voxel inside the mask the maps hold the fit of
// the included studies' values there, z, z of Q, I2, tau2 and the
// coefficients; voxels outside the mask hold 0 in full mode and have no
// position in compact mode.
TEST_F(LmExecute, MapsHoldEachVoxelsFit)
{
    int studies[5] = {0, 2, 3, 5, 7};
    const int k = 5;
    gsl_matrix* X = design({1, 3, 4, 8, 9});
    const HeterogeneityParams reml = {1, 100, 0.0001f, 2};
    for (int compact = 0; compact < 2; compact++) {
        for (const HeterogeneityParams* het : {(const HeterogeneityParams*)nullptr, &reml}) {
            SCOPED_TRACE(testing::Message() << (compact ? "compact" : "full") << (het ? " REML" : " DL"));
            const int n = compact ? kInside : 8;
            Studies all(8, n);
            temporal_lm_matrices* T = work_set(k, 1, 0.5f);
            const std::string prefix = std::string("fit") + (compact ? "c" : "f") + (het ? "r" : "d");
            kzm1_lm_execute_save_betas(prefix.c_str(), X, k, studies, "m", "", "", "", 0, T,
                                       all.yp.data(), all.vp.data(), nullptr,
                                       const_cast<HeterogeneityParams*>(het), compact ? kInside : 0);
            const double median = Q_qchisq(0.5, k - 2, 0);
            int j = 0;
            for (int voxel = 0; voxel < 8; voxel++) {
                if (kMask[voxel] == 0) {
                    if (!compact) {
                        for (const char* s : {"", "_var", "_z", "_QH", "_z_QH", "_I2", "_tau2", "_beta0", "_beta1"})
                            EXPECT_EQ(map(prefix, s)[voxel], 0.0f) << s;
                        j++;
                    }
                    continue;
                }
                float y[5], v[5];
                for (int i = 0; i < k; i++) {
                    y[i] = all.y[studies[i]][j];
                    v[i] = all.v[studies[i]][j];
                }
                kzm1_lm_voxel_fit fit;
                kzm1_lm_fit_voxel(X, k, y, v, T, het, &fit);
                EXPECT_EQ(map(prefix, "")[j], fit.estimate);
                EXPECT_EQ(map(prefix, "_var")[j], fit.variance);
                EXPECT_FLOAT_EQ(map(prefix, "_z")[j], fit.estimate / std::sqrt(fit.variance));
                EXPECT_EQ(map(prefix, "_QH")[j], fit.Q);
                EXPECT_FLOAT_EQ(map(prefix, "_z_QH")[j],
                                fit.Q > median ? (float)Q_chisq2z(fit.Q, k - 2) : 0.0f);
                EXPECT_FLOAT_EQ(map(prefix, "_I2")[j], fit.Q > 3 ? 100 * (1 - 3 / fit.Q) : 0.0f);
                EXPECT_EQ(map(prefix, "_tau2")[j], fit.tau2);
                EXPECT_EQ(map(prefix, "_beta0")[j], fit.beta[0]);
                EXPECT_EQ(map(prefix, "_beta1")[j], fit.beta[1]);
                EXPECT_FLOAT_EQ(fit.estimate, fit.beta[0] + 0.5f * fit.beta[1]);
                j++;
            }
            EXPECT_EQ(j, n);
            EXPECT_EQ(kzm1_lm_get_map(prefix.c_str(), "_beta2"), nullptr);
            release(T);
        }
    }
    Q_free_matrix(X);
}

// Q in each band of the derived maps (intercept-only design, 5 studies, df
// 4, chi-square median 3.357): below the median both are 0; above the median
// but not above df, z of Q is positive and I2 is 0; above df both are
// positive. Q = s^2 * sum e^2 for values s * e with sum e = 0 and unit
// variances.
TEST_F(LmExecute, HeterogeneityMapsFollowTheirBands)
{
    const int k = 5;
    const float e[5] = {1, -1, 2, -2, 0};  // sum e^2 = 10
    const float targetQ[8] = {1.0f, 0, 3.7f, 0, 9.0f, 2.0f, 0, 20.0f};
    Studies s(k, 8);
    for (int j = 0; j < 8; j++)
        for (int i = 0; i < k; i++) {
            s.y[i][j] = 0.2f + std::sqrt(targetQ[j] / 10) * e[i];
            s.v[i][j] = 1;
        }
    int studies[5] = {0, 1, 2, 3, 4};
    gsl_matrix* X = Q_calloc_matrix(k, 1);
    for (int i = 0; i < k; i++)
        Q_matrix_set(X, i, 0, 1);
    temporal_lm_matrices* T = kzm1_lm_init_temporal_matrices(k, nullptr, "", "", "", "");
    Q_matrix_set(T->contrastRow, 0, 0, 1);
    Q_matrix_set(T->contrastCol, 0, 0, 1);
    kzm1_lm_execute("bands", X, k, studies, "", "", "", "", 0, T, s.yp.data(), s.vp.data(),
                    nullptr, nullptr, 0);
    const float* q = map("bands", "_QH");
    const float* zq = map("bands", "_z_QH");
    const float* i2 = map("bands", "_I2");
    struct Band {
        int voxel;
        bool zPositive, i2Positive;
    };
    for (const Band& b : {Band{0, false, false}, Band{2, true, false}, Band{4, true, true},
                          Band{7, true, true}}) {
        SCOPED_TRACE(b.voxel);
        EXPECT_NEAR(q[b.voxel], targetQ[b.voxel], 1e-4);
        EXPECT_EQ(zq[b.voxel] > 0, b.zPositive);
        EXPECT_EQ(i2[b.voxel] > 0, b.i2Positive);
    }
    EXPECT_FLOAT_EQ(i2[4], 100 * (1 - 4 / 9.0f));
    EXPECT_EQ(kzm1_lm_get_map("bands", "_tau2"), nullptr);  // only the save_betas loop writes it
    EXPECT_EQ(kzm1_lm_get_map("bands", "_beta0"), nullptr);
    release(T);
    Q_free_matrix(X);
}

// Without map arrays the loops read the analysis state's per-study pointers;
// the estimate-only loop takes its k arrays in inclusion order, writes only
// the caller's arrays and, in full mode, leaves their values outside the
// mask as they were. A contrast (0, 1) makes the estimate the moderator's
// coefficient.
TEST_F(LmExecute, InputsByStatePointersAndEstimateOnlyLoop)
{
    const int k = 4;
    int studies[4] = {1, 2, 4, 6};
    Studies all(7, 8);
    for (int s = 0; s < 7; s++) {
        get_kzm1_vp_pointers()[s] = all.y[s].data();
        get_kzm1_vp_pointers_var()[s] = all.v[s].data();
    }
    gsl_matrix* X = design({0, 1, 5, 2});
    temporal_lm_matrices* T = work_set(k, 0, 1);
    kzm1_lm_execute_save_betas("state", X, k, studies, "m", "", "", "", 0, T, nullptr, nullptr,
                               nullptr, nullptr, 0);
    std::vector<float*> yk, vk;
    for (int s : studies) {
        yk.push_back(all.y[s].data());
        vk.push_back(all.v[s].data());
    }
    std::vector<float> est(8, 7.0f), var(8, 7.0f);
    kzm1_lm_execute_meta(nullptr, X, k, studies, "m", "", "", "", est.data(), var.data(), 0, T,
                         yk.data(), vk.data(), nullptr, nullptr, 0);
    for (int voxel = 0; voxel < 8; voxel++) {
        SCOPED_TRACE(voxel);
        if (kMask[voxel] == 0) {
            EXPECT_EQ(est[voxel], 7.0f);
            EXPECT_EQ(var[voxel], 7.0f);
            continue;
        }
        EXPECT_EQ(est[voxel], map("state", "")[voxel]);
        EXPECT_EQ(var[voxel], map("state", "_var")[voxel]);
        EXPECT_EQ(est[voxel], map("state", "_beta1")[voxel]);
    }
    for (int s = 0; s < 7; s++)
        get_kzm1_vp_pointers()[s] = get_kzm1_vp_pointers_var()[s] = nullptr;
    release(T);
    Q_free_matrix(X);
}

// A second loop under the same prefix replaces the maps' data; saved maps
// are raw compact files or full-grid NIfTI maps of intent 1001; a map that
// does not exist writes nothing.
TEST_F(LmExecute, SavesResultMaps)
{
    const int k = 4;
    int studies[4] = {0, 1, 2, 3};
    gsl_matrix* X = design({0, 1, 5, 2});
    temporal_lm_matrices* T = work_set(k, 1, 0);
    Studies compact(k, kInside);
    kzm1_lm_execute("out", X, k, studies, "m", "", "", "", 0, T, compact.yp.data(),
                    compact.vp.data(), nullptr, nullptr, kInside);
    const std::vector<float> estimate(map("out", ""), map("out", "") + kInside);
    EXPECT_EQ(kzm1_lm_save_map_if_required("out", "_var", kInside), 0);
    EXPECT_EQ(kzm1_lm_save_map_if_required("out", "", kInside), 0);
    EXPECT_EQ(kzm1_lm_save_map_if_required("out", "_tau2", kInside), -1);
    EXPECT_FALSE(kzm_test::file_exists("out_tau2.kzmimage.bin"));
    float* data = nullptr;
    ASSERT_EQ(Q_load_binary(&data, kInside + 1, "out.kzmimage.bin"), kInside);
    for (int j = 0; j < kInside; j++)
        EXPECT_EQ(data[j], estimate[j]);
    free(data);

    Studies full(k, 8);
    kzm1_lm_execute("out", X, k, studies, "m", "", "", "", 0, T, full.yp.data(), full.vp.data(),
                    nullptr, nullptr, 0);
    ASSERT_EQ(kzm1_lm_save_map_if_required("out", "_z", 0), 0);
    kzm_test::NiftiImage img;
    ASSERT_TRUE(kzm_test::read_nifti("out_z.nii.gz", &img));
    EXPECT_EQ(img.intent_code, 1001);
    ASSERT_EQ(img.values.size(), 8u);
    for (int voxel = 0; voxel < 8; voxel++)
        EXPECT_FLOAT_EQ(img.values[voxel], map("out", "_z")[voxel]);
    kzm1_lm_discard_map("out", "_z");
    EXPECT_EQ(kzm1_lm_get_map("out", "_z"), nullptr);
    release(T);
    Q_free_matrix(X);
}
