// mapmath run as a process on tiny generated maps: output values, intent
// codes, both status protocols, refusals, and the three cluster reports in a
// temporary install root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "nifti_writer.h"
#include "testkit.h"

using kzm_test::NiftiFixture;
using kzm_test::NiftiImage;
using kzm_test::RunResult;
using kzm_test::TempDir;

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// A map on a grid of nx x ny x nz voxels of 2 mm (MNI unless stated).
NiftiFixture map_fixture(const std::vector<float>& values, short intent = 0, float p1 = 0,
                         short nx = 2, short ny = 2, short nz = 2)
{
    NiftiFixture f;
    const float size[3] = {2, 2, 2}, origin[3] = {-10, -20, -30};
    f.set_grid(nx, ny, nz, size, origin);
    f.intent_code = intent;
    f.intent_p1 = p1;
    f.values.assign(values.begin(), values.end());
    return f;
}

void write_map(const TempDir& dir, const std::string& name, const NiftiFixture& f)
{
    kzm_test::write_nifti(dir.file(name), f);
}

RunResult mapmath(const std::string& cwd, const std::vector<std::string>& args,
                  const std::string& program = kzm_test::staged_program("mapmath"))
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return kzm_test::run_program(argv, cwd);
}

NiftiImage read_map(const std::string& path)
{
    NiftiImage image;
    EXPECT_TRUE(kzm_test::read_nifti(path, &image)) << path;
    return image;
}

bool same_value(float a, float b, float tol)
{
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= tol;
}

void expect_values(const std::vector<float>& got, const std::vector<float>& want, float tol,
                   const std::string& what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_TRUE(same_value(got[i], want[i], tol))
            << what << ": voxel " << i << " is " << got[i] << ", expected " << want[i];
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

int count(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) n++;
    return n;
}

const std::vector<float> SPECIAL = {1.0f, -2.0f, 0.0f, -0.0f, NaN, INF, 0.25f, 4.0f};

// ---------------------------------------------------------------- unary operations

TEST(MapmathUnary, EachOptionComputesItsFunctionAndWritesIntentZero)
{
    auto dbl = [](double (*f)(double)) {
        std::vector<float> out;
        for (float x : SPECIAL) out.push_back(static_cast<float>(f(static_cast<double>(x))));
        return out;
    };
    struct Case {
        const char* option;
        const char* shown;  // the action text
        std::vector<float> want;
    } cases[] = {
        {"-abs", "[o] = abs([in])", {1, 2, 0, 0, NaN, INF, 0.25f, 4}},
        {"-bin", "[o] = [in] ? 1 : 0", {1, 1, 0, 0, 1, 1, 1, 1}},
        {"-compl", "[o] = 1 - [in]", {0, 3, 1, 1, NaN, -INF, 0.75f, -3}},
        {"-recip", "[o] = 1 / [in]", {1, -0.5f, INF, -INF, NaN, 0, 4, 0.25f}},
        {"-sqr", "[o] = [in]^2", {1, 4, 0, 0, NaN, INF, 0.0625f, 16}},
        {"-sqrt", "[o] = sqrt([in])", {1, NaN, 0, -0.0f, NaN, INF, 0.5f, 2}},
        {"-log", "[o] = log([in])", {0, NaN, -INF, -INF, NaN, INF, std::log(0.25f), std::log(4.0f)}},
        {"-exp", "[o] = exp([in])", dbl(std::exp)},
        {"-sin", "[o] = sin([in])", dbl(std::sin)},
        {"-cos", "[o] = cos([in])", dbl(std::cos)},
        {"-tan", "[o] = tan([in])", dbl(std::tan)},
        {"-asin", "[o] = asin([in])", dbl(std::asin)},
        {"-acos", "[o] = acos([in])", dbl(std::acos)},
        {"-atan", "[o] = atan([in])", dbl(std::atan)},
    };
    TempDir dir;
    write_map(dir, "in.nii.gz", map_fixture(SPECIAL, 5));
    for (const Case& c : cases) {
        RunResult run = mapmath(dir.path(), {"in", c.option, "o"});
        ASSERT_EQ(run.status, 0) << c.option << run.out;
        EXPECT_TRUE(has(run.out, std::string(c.shown) + "...")) << run.out;
        EXPECT_TRUE(has(run.out, " OK  \n")) << run.out;
        NiftiImage out = read_map(dir.file("o.nii.gz"));
        EXPECT_EQ(out.intent_code, 0) << c.option;
        EXPECT_EQ(out.intent_p1, 0.0f) << c.option;
        expect_values(out.values, c.want, 1e-6f, c.option);
    }
    // -bin turns -0 into +0 exactly.
    ASSERT_EQ(mapmath(dir.path(), {"in", "-bin", "o"}).status, 0);
    EXPECT_FALSE(std::signbit(read_map(dir.file("o.nii.gz")).values[3]));
}

// ---------------------------------------------------------------- arithmetic

TEST(MapmathArithmetic, NumberOperandsComputeOnTheValuesWithoutScaling)
{
    TempDir dir;
    write_map(dir, "a.nii.gz", map_fixture({1, 2, -3, 0, NaN, 5, -0.5f, 7}));
    struct Case {
        std::vector<std::string> args;
        const char* shown;
        std::vector<float> want;
    } cases[] = {
        {{"-add", "5"}, "[o] = [a] + 5", {6, 7, 2, 5, NaN, 10, 4.5f, 12}},
        {{"-sub", "1.5"}, "[o] = [a] - 1.5", {-0.5f, 0.5f, -4.5f, -1.5f, NaN, 3.5f, -2, 5.5f}},
        {{"-mul", "0"}, "[o] = [a] * 0", {0, 0, -0.0f, 0, NaN, 0, -0.0f, 0}},
        {{"-mul", "-1"}, "[o] = [a] * -1", {-1, -2, 3, -0.0f, NaN, -5, 0.5f, -7}},
        {{"-div", "2"}, "[o] = [a] / 2", {0.5f, 1, -1.5f, 0, NaN, 2.5f, -0.25f, 3.5f}},
        {{"-div", "0"}, "[o] = [a] / 0", {INF, INF, -INF, NaN, NaN, INF, -INF, INF}},
        {{"-max", "2"}, "[o] = max([a], 2)", {2, 2, 2, 2, NaN, 5, 2, 7}},
        {{"-min", "2"}, "[o] = min([a], 2)", {1, 2, -3, 0, NaN, 2, -0.5f, 2}},
        {{"-pow", "2"}, "[o] = [a]^2", {1, 4, 9, 0, NaN, 25, 0.25f, 49}},
        {{"-rem", "2"}, "[o] = [a] % 2", {1, 0, -1, 0, NaN, 1, -0.5f, 1}},
        {{"-thr", "1"}, "[o] = [a] >= 1 ? [a] : 0", {1, 2, 0, 0, NaN, 5, 0, 7}},
        {{"-uthr", "1"}, "[o] = [a] <= 1 ? [a] : 0", {1, 0, -3, 0, NaN, 0, -0.5f, 0}},
        // A quoted operand with blanks around it is still the number.
        {{"-add", " 2 "}, "[o] = [a] +  2 ", {3, 4, -1, 2, NaN, 7, 1.5f, 9}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"a", c.args[0], c.args[1], "o"};
        RunResult run = mapmath(dir.path(), args);
        ASSERT_EQ(run.status, 0) << c.shown << run.out;
        EXPECT_TRUE(has(run.out, std::string(c.shown) + "...")) << run.out;
        NiftiImage out = read_map(dir.file("o.nii.gz"));
        EXPECT_EQ(out.scl_slope, 1.0f) << c.shown;
        EXPECT_EQ(out.scl_inter, 0.0f) << c.shown;
        EXPECT_EQ(out.intent_code, 0) << c.shown;
        expect_values(out.values, c.want, 0, c.shown);
    }
}

TEST(MapmathArithmetic, ChainedRunsReadTheScalingOfTheirInput)
{
    TempDir dir;
    NiftiFixture scaled = map_fixture({1, 2, 3, 4, 5, 6, 7, 8});
    scaled.scl_slope = 2;
    scaled.scl_inter = 1;  // reads as 3, 5, 7, ...
    write_map(dir, "a.nii.gz", scaled);
    ASSERT_EQ(mapmath(dir.path(), {"a", "-mul", "2", "b"}).status, 0);
    ASSERT_EQ(mapmath(dir.path(), {"b", "-mul", "3", "c"}).status, 0);
    expect_values(read_map(dir.file("c.nii.gz")).values, {18, 30, 42, 54, 66, 78, 90, 102}, 0, "c");
}

TEST(MapmathArithmetic, SecondMapOperandsWorkVoxelByVoxel)
{
    TempDir dir;
    write_map(dir, "a.nii.gz", map_fixture({1, 2, -3, NaN, 5, 0, 4, -1}));
    write_map(dir, "b.nii.gz", map_fixture({2, NaN, 1, 1, -1, 0, 3, -2}));
    struct Case {
        const char* option;
        const char* shown;
        std::vector<float> want;
    } cases[] = {
        {"-add", "[o] = [a] + [b]", {3, NaN, -2, NaN, 4, 0, 7, -3}},
        {"-sub", "[o] = [a] - [b]", {-1, NaN, -4, NaN, 6, 0, 1, 1}},
        {"-mul", "[o] = [a] * [b]", {2, NaN, -3, NaN, -5, 0, 12, 2}},
        {"-div", "[o] = [a] / [b]", {0.5f, NaN, -3, NaN, -5, NaN, 4.0f / 3.0f, 0.5f}},
        {"-pow", "[o] = [a]^[b]", {1, NaN, -3, NaN, 0.2f, 1, 64, 1}},
        {"-rem", "[o] = [a] % [b]", {1, NaN, -0.0f, NaN, 0, NaN, 1, -1}},
        // A NaN on either side keeps the first map's value.
        {"-max", "[o] = max([a], [b])", {2, 2, 1, NaN, 5, 0, 4, -1}},
        {"-min", "[o] = min([a], [b])", {1, 2, -3, NaN, -1, 0, 3, -2}},
        // Kept where the mask is positive or NaN.
        {"-mas", "[o] = [b] > 0 ? [a] : 0", {1, 2, -3, NaN, 0, 0, 4, 0}},
    };
    for (const Case& c : cases) {
        RunResult run = mapmath(dir.path(), {"a", c.option, "b", "o"});
        ASSERT_EQ(run.status, 0) << c.option << run.out;
        EXPECT_TRUE(has(run.out, std::string(c.shown) + "...")) << run.out;
        expect_values(read_map(dir.file("o.nii.gz")).values, c.want, 1e-6f, c.option);
    }
    // The output may name an input: both are read before it is written.
    ASSERT_EQ(mapmath(dir.path(), {"a", "-add", "b", "a"}).status, 0);
    expect_values(read_map(dir.file("a.nii.gz")).values, {3, NaN, -2, NaN, 4, 0, 7, -3}, 0, "in place");
}

TEST(MapmathArithmetic, MapsMustShareSpaceAndGrid)
{
    TempDir dir;
    write_map(dir, "a.nii.gz", map_fixture({1, 2, 3, 4, 5, 6, 7, 8}));
    NiftiFixture tal = map_fixture({1, 2, 3, 4, 5, 6, 7, 8});
    tal.sform_code = 3;
    write_map(dir, "tal.nii.gz", tal);
    // Same voxel count, other dimensions; the same dimensions with other
    // voxel sizes, or another origin.
    write_map(dir, "flat.nii.gz", map_fixture({1, 2, 3, 4, 5, 6, 7, 8}, 0, 0, 4, 2, 1));
    NiftiFixture coarse = map_fixture({1, 2, 3, 4, 5, 6, 7, 8});
    const float size[3] = {4, 4, 4}, origin[3] = {-10, -20, -30}, shifted[3] = {-8, -20, -30};
    coarse.set_grid(2, 2, 2, size, origin);
    write_map(dir, "coarse.nii.gz", coarse);
    NiftiFixture moved = map_fixture({1, 2, 3, 4, 5, 6, 7, 8});
    const float fine[3] = {2, 2, 2};
    moved.set_grid(2, 2, 2, fine, shifted);
    write_map(dir, "moved.nii.gz", moved);
    const std::string a = "'a' on 2 x 2 x 2 voxels of 2 mm at (-10, -20, -30)";
    struct Case {
        const char* second;
        const char* operation;
        std::string message;
    } cases[] = {
        {"tal", "-add", "The images are in different space: 'a' is in MNI space, 2 x 2 x 2 voxels of 2 mm at "
                        "(-10, -20, -30), 'tal' in Talairach space, 2 x 2 x 2 voxels of 2 mm at (-10, -20, -30)"},
        {"flat", "-add", "The images lie on different grids: " + a + ", 'flat' on 4 x 2 x 1 voxels of 2 mm at "
                         "(-10, -20, -30)"},
        {"coarse", "-mul", "The images lie on different grids: " + a + ", 'coarse' on 2 x 2 x 2 voxels of 4 mm "
                           "at (-10, -20, -30)"},
        {"moved", "-max", "The images lie on different grids: " + a + ", 'moved' on 2 x 2 x 2 voxels of 2 mm at "
                          "(-8, -20, -30)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        RunResult run = mapmath(dir.path(), {"a", c.operation, c.second, "o", "KZM"});
        EXPECT_EQ(run.status, 1) << c.second;
        EXPECT_TRUE(has(run.out, c.message)) << run.out;
        EXPECT_FALSE(has(run.out, "\no\n")) << run.out;
        EXPECT_FALSE(kzm_test::file_exists(dir.file("o.nii.gz")));
    }
}

// ---------------------------------------------------------------- thresholds and smoothing

// A 6 x 3 x 3 grid (x fastest) with two positive clusters far apart: A of 9
// voxels at x = 0 (mass 9 x 2, peak 5) and B of 10 voxels in x = 4..5 (mass
// 10 x 1, peak 1), and negative voxels beside both.
std::vector<float> two_clusters()
{
    std::vector<float> v(6 * 3 * 3, 0.0f);
    auto at = [&](int x, int y, int z) -> float& { return v[static_cast<size_t>(x + 6 * (y + 3 * z))]; };
    for (int y = 0; y < 3; y++)
        for (int z = 0; z < 3; z++) at(0, y, z) = 1.5f;
    at(0, 1, 1) = 5.0f;  // A: 8 x 1.5 + 5 = 17
    for (int y = 0; y < 3; y++)
        for (int z = 0; z < 3; z++) at(5, y, z) = 1.0f;
    at(4, 0, 0) = 1.0f;  // B: 10 x 1 = 10
    at(1, 0, 0) = -4.0f;
    at(3, 2, 2) = -1.0f;
    at(2, 1, 1) = NaN;
    return v;
}

std::vector<float> drop_cluster(std::vector<float> v, bool drop_a, bool drop_b)
{
    for (int z = 0; z < 3; z++)
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 6; x++) {
                float& f = v[static_cast<size_t>(x + 6 * (y + 3 * z))];
                if (!(f > 0)) continue;
                if ((x == 0 && drop_a) || (x >= 4 && drop_b)) f = 0;
            }
    return v;
}

TEST(MapmathClusterThresholds, DropClustersBelowSizeMassOrPeak)
{
    TempDir dir;
    const std::vector<float> v = two_clusters();
    write_map(dir, "m.nii.gz", map_fixture(v, 0, 0, 6, 3, 3));
    struct Case {
        const char* option;
        const char* operand;
        const char* shown;
        bool drop_a, drop_b;
    } cases[] = {
        {"-ethr", "10", "[o] = clusters from [m] with size >= 10", true, false},
        {"-ethr", "10.9", "[o] = clusters from [m] with size >= 10", true, false},
        {"-ethr", "9", "[o] = clusters from [m] with size >= 9", false, false},
        {"-ethr", "11", "[o] = clusters from [m] with size >= 11", true, true},
        {"-mthr", "12", "[o] = clusters from [m] with mass >= 12", false, true},
        {"-mthr", "17", "[o] = clusters from [m] with mass >= 17", false, true},
        {"-pthr", "2", "[o] = clusters from [m] with peak >= 2", false, true},
        {"-pthr", "1", "[o] = clusters from [m] with peak >= 1", false, false},
        {"-pthr", "6", "[o] = clusters from [m] with peak >= 6", true, true},
    };
    for (const Case& c : cases) {
        RunResult run = mapmath(dir.path(), {"m", c.option, c.operand, "o"});
        ASSERT_EQ(run.status, 0) << c.shown << run.out;
        EXPECT_TRUE(has(run.out, std::string(c.shown) + "...")) << run.out;
        expect_values(read_map(dir.file("o.nii.gz")).values, drop_cluster(v, c.drop_a, c.drop_b), 0,
                      c.shown);
    }
}

TEST(MapmathClusterThresholds, MapWithoutPositiveVoxelsIsWrittenUnchanged)
{
    TempDir dir;
    const std::vector<float> v = {-1, 0, NaN, -2, 0, -0.0f, -3, 0};
    write_map(dir, "m.nii.gz", map_fixture(v));
    for (const char* option : {"-pthr", "-ethr", "-mthr"}) {
        ASSERT_EQ(mapmath(dir.path(), {"m", option, "1", "o"}).status, 0) << option;
        expect_values(read_map(dir.file("o.nii.gz")).values, v, 0, option);
    }
}

TEST(MapmathSmoothing, ConstantMapStaysConstantAndActionShowsSigma)
{
    TempDir dir;
    write_map(dir, "m.nii.gz", map_fixture(std::vector<float>(4 * 4 * 4, 3.0f), 5, 0, 4, 4, 4));
    RunResult run = mapmath(dir.path(), {"m", "-s", "2", "o"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(has(run.out, "[o] = Gaussian smoothing with sigma=2.000000 of [m]...")) << run.out;
    NiftiImage out = read_map(dir.file("o.nii.gz"));
    EXPECT_EQ(out.intent_code, 0);
    expect_values(out.values, std::vector<float>(64, 3.0f), 1e-5f, "smoothed");
}

// ---------------------------------------------------------------- statistic conversions

// Reference points from the standard normal and Student t tables:
// qnorm(0.975) = 1.959964, qnorm(0.99) = 2.326348, qt(0.975, 10) = 2.228139,
// qt(0.99, 10) = 2.763769; -log10(0.05) = 1.30103, -log10(0.025) = 1.60206.
// Far tails from R, upper tail on the log scale (p = 1e-20, 1e-2, 0.05):
//   qnorm(-20*log(10), lower.tail=FALSE, log.p=TRUE) = 9.262340
//   qt(-20*log(10), 1000, lower.tail=FALSE, log.p=TRUE) = 9.467045
//   qt(-2*log(10), 1000, ...) = 2.330083, qt(-1.30103*log(10), 1000, ...) = 1.646379
TEST(MapmathConversions, ValuesIntentsDegreesOfFreedomAndClamps)
{
    struct Case {
        const char* option;
        short in_intent;
        float in_df;
        std::vector<float> in;
        const char* df_word;  // nullptr: four words
        short out_intent;
        float out_df;
        std::vector<float> want;
    } cases[] = {
        {"-logp2p", 24, 0, {2, NaN, -1, 0}, nullptr, 22, 0, {0.99f, NaN, 0, 0}},
        {"-logp2z", 24, 0, {2, 1.30103f, 0, 20}, nullptr, 5, 0, {2.326348f, 1.644854f, -10, 9.262340f}},
        {"-logp2z", 24, 0, {40, -1, NaN, 1.30103f}, nullptr, 5, 0, {10, NaN, NaN, 1.644854f}},
        {"-logp2t", 24, 0, {2, NaN, 0, 1.30103f}, "10", 3, 10, {2.763769f, NaN, -10, 1.812461f}},
        {"-logp2t", 24, 0, {20, 2, 1.30103f, 300}, "1000", 3, 1000, {9.467045f, 2.330083f, 1.646379f, 10}},
        {"-p2logp", 22, 0, {0.95f, 0.975f, 1, NaN}, nullptr, 24, 0, {1.30103f, 1.60206f, 10, NaN}},
        {"-p2z", 22, 0, {0.975f, 0.5f, 1, 0}, nullptr, 5, 0, {1.959964f, 0, 10, -10}},
        {"-p2t", 22, 0, {0.975f, 0.99f, 1, NaN}, "10", 3, 10, {2.228139f, 2.763769f, 10, NaN}},
        {"-t2p", 3, 10, {2.228139f, 0, -2.763769f, 100}, nullptr, 22, 0, {0.975f, 0.5f, 0.01f, 1}},
        {"-t2z", 3, 10, {2.228139f, 0, -2.763769f, NaN}, nullptr, 5, 0, {1.959964f, 0, -2.326348f, NaN}},
        {"-t2logp", 3, 10, {2.228139f, 2.763769f, 1000, NaN}, nullptr, 24, 0, {1.60206f, 2, 10, NaN}},
        {"-z2p", 5, 0, {1.959964f, 0, -2.326348f, 50}, nullptr, 22, 0, {0.975f, 0.5f, 0.01f, 1}},
        {"-z2logp", 5, 0, {1.959964f, 2.326348f, 50, NaN}, nullptr, 24, 0, {1.60206f, 2, 10, NaN}},
        {"-z2t", 5, 0, {1.959964f, -2.326348f, 0, 50}, "10", 3, 10, {2.228139f, -2.763769f, 0, 10}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        NiftiFixture f = map_fixture(c.in, c.in_intent, c.in_df, 2, 2, 1);
        write_map(dir, "in.nii.gz", f);
        std::vector<std::string> args = {"in", c.option};
        if (c.df_word) args.push_back(c.df_word);
        args.push_back("o");
        RunResult run = mapmath(dir.path(), args);
        ASSERT_EQ(run.status, 0) << c.option << run.out;
        NiftiImage out = read_map(dir.file("o.nii.gz"));
        EXPECT_EQ(out.intent_code, c.out_intent) << c.option;
        EXPECT_EQ(out.intent_p1, c.out_df) << c.option;
        expect_values(out.values, c.want, 2e-5f, c.option);
    }
}

TEST(MapmathConversions, TConversionsUseTheMapsOwnDegreesOfFreedom)
{
    TempDir dir;
    // The same t value with 10 and with 1000 degrees of freedom.
    write_map(dir, "t10.nii.gz", map_fixture({2.228139f}, 3, 10, 1, 1, 1));
    write_map(dir, "t1000.nii.gz", map_fixture({2.228139f}, 3, 1000, 1, 1, 1));
    ASSERT_EQ(mapmath(dir.path(), {"t10", "-t2z", "o"}).status, 0);
    EXPECT_NEAR(read_map(dir.file("o.nii.gz")).values[0], 1.959964f, 2e-5f);
    ASSERT_EQ(mapmath(dir.path(), {"t1000", "-t2z", "o"}).status, 0);
    EXPECT_GT(read_map(dir.file("o.nii.gz")).values[0], 2.2f);
}

TEST(MapmathConversions, WrongInputKindIsFatalAfterTheActionLine)
{
    struct Case {
        const char* option;
        const char* message;
        const char* action;
    } cases[] = {
        {"-p2z", "This is not a \"1-p value\" image", "[o] = \"z scores\" from \"1-p values\" in [in]"},
        {"-logp2p", "This is not a \"-log10(p value)\" image",
         "[o] = \"1-p values\" from  \"-log10(p values)\" in [in]"},
        {"-t2p", "This is not a \"t statistic\" image", "[o] = \"1-p values\" from \"t statistics\" in [in]"},
        {"-z2p", "This is not a \"z score\" image", "[o] = \"1-p values\" from \"z scores\" in [in]"},
    };
    TempDir dir;
    write_map(dir, "in.nii.gz", map_fixture({1, 2, 3, 4, 5, 6, 7, 8}, 0));
    for (const Case& c : cases) {
        RunResult run = mapmath(dir.path(), {"in", c.option, "o", "KZM"});
        EXPECT_EQ(run.status, 1) << c.option;
        EXPECT_EQ(run.out.rfind(std::string("a(mapmath) ") + c.action + " \n", 0), 0u) << run.out;
        EXPECT_TRUE(has(run.out, c.message)) << run.out;
        EXPECT_FALSE(kzm_test::file_exists(dir.file("o.nii.gz"))) << c.option;
    }
}

// ---------------------------------------------------------------- command line and protocols

TEST(MapmathCommandLine, FurtherWordsSwitchToTheStatusLineProtocol)
{
    TempDir dir;
    write_map(dir, "a.nii.gz", map_fixture(SPECIAL));
    RunResult protocol = mapmath(dir.path(), {"a", "-abs", "b", "KZM"});
    EXPECT_EQ(protocol.status, 0);
    EXPECT_EQ(protocol.out, "a(mapmath) [b] = abs([a]) \no\n");
    RunResult console = mapmath(dir.path(), {"a", "-abs", "b"});
    EXPECT_EQ(console.status, 0);
    EXPECT_TRUE(has(console.out, "[b] = abs([a])... OK  \n")) << console.out;
    EXPECT_FALSE(has(console.out, "a(mapmath)")) << console.out;
    // -phdr never switches: its ok line is always the console form.
    RunResult phdr = mapmath(dir.path(), {"a", "-phdr", "KZM", "more"});
    EXPECT_EQ(phdr.status, 0);
    EXPECT_TRUE(has(phdr.out, " OK  \n")) << phdr.out;
}

// A run whose memory cannot be had is refused before it reads a map, with an
// exit status of its own (3), in both status forms; printing a header reads
// the header alone and needs no more than the program itself. A map of the
// 2 mm grid under an address-space limit of 40 MB: an operation would ask
// about 91 MB.
TEST(MapmathCommandLine, ARunWithoutItsMemoryIsRefusedWithItsOwnStatusAndAHeaderIsPrinted)
{
    if (kzm_test::address_sanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory is beyond any such limit";
    TempDir dir;
    NiftiFixture f = map_fixture(std::vector<float>(91 * 109 * 91), 5, 0, 91, 109, 91);
    f.sform_code = 4;
    f.descrip = "group map";
    write_map(dir, "m.nii.gz", f);
    const std::string refusal = "WARNING: Option '-abs' on 'm' needs about 91.4 MB of memory (a margin of 10 % "
                                "included), but ";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;  // a piece of the output
    } cases[] = {
        {{"m", "-phdr"}, 0, "Statistics: z-score | Space: MNI152 | Comments: group map \n OK  \n"},
        {{"m", "-abs", "a"}, 3, refusal},
        {{"m", "-abs", "a", "KZM"}, 3, refusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + std::to_string(c.args.size()) + " words");
        std::vector<std::string> argv = {"/usr/bin/prlimit", "--as=" + std::to_string(40 << 20),
                                         kzm_test::staged_program("mapmath")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult run = kzm_test::run_program(argv, dir.path());
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_TRUE(has(run.out, c.out)) << run.out;
        if (c.status != 0) EXPECT_TRUE(has(run.out, " are available (RLIMIT_AS): free memory or raise the limit.\n"));
        EXPECT_EQ(kzm_test::list_folder(dir.path()), std::vector<std::string>{"m.nii.gz"});
    }
}

// A refused command line prints the usage text and then names what was
// wrong with it.
TEST(MapmathCommandLine, RefusalsPrintTheUsageAndTheReasonAndWriteNothing)
{
    TempDir dir;
    write_map(dir, "a.nii.gz", map_fixture(SPECIAL, 3, 5));
    const struct {
        std::vector<std::string> args;
        const char* reason;  // "": the usage text alone
    } refused[] = {
        {{}, ""},  // program name only
        {{"a", "KZM"}, "Unknown option 'KZM'"},
        {{"a", "-frobnicate"}, "Unknown option '-frobnicate'"},
        {{"a", "-ABS", "o"}, "Unknown option '-ABS'"},  // options are case-sensitive
        {{"a", "-abs"}, "Option '-abs' needs [output file]"},
        {{"a", "-add", "2"}, "Option '-add' needs [input file or number] [output file]"},
        {{"a", "-set_t"}, "Option '-set_t' needs [df]"},
        {{"a", "-thr", "abc", "o"}, "The operand 'abc' of option '-thr' is not a number"},
        {{"a", "-s", "x", "o"}, "The operand 'x' of option '-s' is not a number"},
        {{"a", "-p2t", "x", "o"}, "The operand 'x' of option '-p2t' is not a number"},
        {{"a", "-ethr", "ten", "o"}, "The operand 'ten' of option '-ethr' is not a number"},
        {{"a", "-pthr", "2x", "o", "KZM"}, "The operand '2x' of option '-pthr' is not a number"},
        {{"a", "-set_t", "x"}, "The operand 'x' of option '-set_t' is not a number"},
        {{"a", "-atlas_thr", "10", "0.9", "o"}, "Option '-atlas_thr' needs [extent] [voxel thr] [peak thr] [output file]"},
        {{"a", "-atlas_thr", "10", "high", "0.9", "o"}, "The operand 'high' of option '-atlas_thr' is not a number"},
    };
    for (const auto& c : refused) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult run = mapmath(dir.path(), c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.rfind("\nMAPMATH IMAGE UTILITY\n", 0), 0u) << run.out;
        EXPECT_TRUE(has(run.out, "    -add [input file or number] [output file] # y = x1 + x2\n"));
        // The reason is the last line, after the usage text.
        if (*c.reason) {
            const std::string end = std::string("\n\n\nWARNING: ") + c.reason + ".\n";
            ASSERT_GE(run.out.size(), end.size());
            EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end) << run.out;
        } else {
            EXPECT_FALSE(has(run.out, "WARNING")) << run.out;
        }
        EXPECT_FALSE(kzm_test::file_exists(dir.file("o.nii.gz")));
    }
    // The t map was not rewritten by the refused -set_t runs.
    EXPECT_EQ(read_map(dir.file("a.nii.gz")).intent_p1, 5.0f);
}

TEST(MapmathCommandLine, UsageTextListsEveryOptionButPhdr)
{
    RunResult run = mapmath("", {});
    EXPECT_EQ(run.status, 1);
    const std::string head =
        "\nMAPMATH IMAGE UTILITY\n";
    EXPECT_EQ(run.out.rfind(head, 0), 0u);
    for (const char* line : {
             "\nSyntaxis:\n    mapmath [input file] [arguments]\nArguments:\n"
             "    [nothing]                                 # [useful to save as *.nii.gz]\n"
             "    -abs [output file]                        # y = abs(x)\n",
             "    -rem [input file or number] [output file] # y = x1 % x2\n",
             "    -atlas [output file]                      # [returns blob and atlas info]\n"
             "    -atlas_thr [extent] [voxel thr] [peak thr] [output file] # [-atlas, naming the thresholds]\n",
             "    -s [sigma] [output file]                  # [Gaussian smoothing]\n"
             "    -kzm                                      # [similar to -atlas but for KZM]\n",
             "    -set_t [df]                               # [sets values as t(df)]\n",
             "    -z2t [df] [output file]                   # y = qt(pz(x), df)\n\n"}) {
        EXPECT_TRUE(has(run.out, line)) << line;
    }
    EXPECT_EQ(count(run.out, "\n    -"), 52);
    EXPECT_FALSE(has(run.out, "-phdr"));
}

TEST(MapmathCommandLine, WordThatIsNotANumberNamesAMap)
{
    TempDir dir;
    write_map(dir, "a.nii.gz", map_fixture(SPECIAL));
    RunResult run = mapmath(dir.path(), {"a", "-add", "2x", "o"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(has(run.out, "[o] = [a] + [2x]...")) << run.out;
    EXPECT_TRUE(has(run.out, "'2x'")) << run.out;
}

// ---------------------------------------------------------------- names and header setters

TEST(MapmathNames, ResaveWritesTheGzipFileOfTheBaseName)
{
    TempDir dir;
    NiftiFixture f = map_fixture({1, 2, 3, 4, 5, 6, 7, 8}, 3, 12);
    f.datatype = 4;  // int16 samples
    write_map(dir, "a.nii", f);
    RunResult run = mapmath(dir.path(), {"a"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(has(run.out, "Doing nothing with [a]... OK  \n")) << run.out;
    NiftiImage out = read_map(dir.file("a.nii.gz"));
    EXPECT_EQ(out.intent_code, 3);
    EXPECT_EQ(out.intent_p1, 12.0f);
    EXPECT_EQ(out.datatype, 16);
    expect_values(out.values, {1, 2, 3, 4, 5, 6, 7, 8}, 0, "resaved");

    // A name with its extension gives the same base, never "a.nii.nii.gz".
    ASSERT_EQ(mapmath(dir.path(), {"a.nii"}).status, 0);
    EXPECT_FALSE(kzm_test::file_exists(dir.file("a.nii.nii.gz")));
    ASSERT_EQ(mapmath(dir.path(), {"a.nii", "-abs", "b.nii.gz"}).status, 0);
    EXPECT_TRUE(kzm_test::file_exists(dir.file("b.nii.gz")));
    EXPECT_FALSE(kzm_test::file_exists(dir.file("b.nii.gz.nii.gz")));
}

TEST(MapmathNames, HeaderSettersRewriteTheNamedMap)
{
    struct Case {
        std::vector<std::string> args;
        const char* shown;
        short intent;
        float p1;
        short sform;
    } cases[] = {
        {{"-set_p"}, "Setting [m.nii.gz] as \"1-p values\"", 22, 0, 3},
        {{"-set_logp"}, "Setting [m.nii.gz] as \"-log10(p values)\"", 24, 0, 3},
        {{"-set_z"}, "Setting [m.nii.gz] as \"z scores\"", 5, 0, 3},
        {{"-set_t", "20"}, "Setting [m.nii.gz] as \"t statistics\"", 3, 20, 3},
        {{"-set_mni"}, "Setting [m.nii.gz] stereotactic space as MNI", 1001, 7, 4},
        {{"-set_tal"}, "Setting [m.nii.gz] stereotactic space as Talairach", 1001, 7, 3},
    };
    TempDir dir;
    for (const Case& c : cases) {
        NiftiFixture f = map_fixture({1, -2, NaN, 4, 5, 6, 7, 8}, 1001, 7);
        f.sform_code = 3;
        f.qform_code = 1;
        f.descrip = "kept";
        write_map(dir, "m.nii.gz", f);
        std::vector<std::string> args = {"m.nii.gz"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult run = mapmath(dir.path(), args);
        ASSERT_EQ(run.status, 0) << c.shown << run.out;
        EXPECT_TRUE(has(run.out, std::string(c.shown) + "... OK  \n")) << run.out;
        NiftiImage out = read_map(dir.file("m.nii.gz"));
        EXPECT_EQ(out.intent_code, c.intent) << c.shown;
        EXPECT_EQ(out.intent_p1, c.p1) << c.shown;
        EXPECT_EQ(out.sform_code, c.sform) << c.shown;
        EXPECT_EQ(out.qform_code, 1) << c.shown;
        EXPECT_EQ(out.descrip, "kept") << c.shown;
        EXPECT_EQ(out.srow_x[0], 2.0f);
        EXPECT_EQ(out.srow_z[3], -30.0f);
        expect_values(out.values, {1, -2, NaN, 4, 5, 6, 7, 8}, 0, c.shown);
        EXPECT_FALSE(kzm_test::file_exists(dir.file("m.nii.gz.nii.gz")));
    }
}

// A run whose output is its input: when the write fails (here beyond a
// file-size limit) the user's only copy of the map stays as it was.
TEST(MapmathNames, AFailedRewriteKeepsTheMap)
{
    TempDir dir;
    std::vector<float> values(20 * 20 * 20);
    for (size_t i = 0; i < values.size(); i++) values[i] = std::sin(0.7f * i) * 1000.0f + i;
    NiftiFixture f = map_fixture(values, 3, 20, 20, 20, 20);
    f.sform_code = 3;
    write_map(dir, "m.nii.gz", f);
    const std::string before = kzm_test::read_file(dir.file("m.nii.gz"));
    RunResult run = kzm_test::run_program(
        {kzm_test::test_helper("fsize_limit"), "4096", kzm_test::staged_program("mapmath"), "m.nii.gz", "-set_mni"},
        dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(has(run.out, "File 'm.nii.gz' not writable")) << run.out;
    EXPECT_EQ(kzm_test::read_file(dir.file("m.nii.gz")), before);
    EXPECT_EQ(kzm_test::list_folder(dir.path()), std::vector<std::string>{"m.nii.gz"});
}

TEST(MapmathNames, SetterOnABareNameIsWhatTheNameReadsAfterwards)
{
    TempDir dir;
    write_map(dir, "t.nii", map_fixture(SPECIAL));
    ASSERT_EQ(mapmath(dir.path(), {"t", "-set_t", "20"}).status, 0);
    RunResult phdr = mapmath(dir.path(), {"t", "-phdr"});
    EXPECT_EQ(phdr.out, "Statistics: t-test | Space: MNI152 | Comments:  \n OK  \n");
    ASSERT_EQ(mapmath(dir.path(), {"t", "-t2z", "z"}).status, 0);
    EXPECT_EQ(read_map(dir.file("z.nii.gz")).intent_code, 5);
}

TEST(MapmathNames, PrintHeaderNamesKindSpaceAndComments)
{
    struct Case {
        short intent;
        short sform;
        const char* line;
    } cases[] = {
        {5, 4, "Statistics: z-score | Space: MNI152 | Comments: group map \n OK  \n"},
        {24, 3, "Statistics: lP-val | Space: TALAIRACH | Comments: group map \n OK  \n"},
        {3, 0, "Statistics: t-test | Space: Unknown | Comments: group map \n OK  \n"},
        {22, 4, "Statistics: unknown | Space: MNI152 | Comments: group map \n OK  \n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        NiftiFixture f = map_fixture(SPECIAL, c.intent);
        f.sform_code = c.sform;
        f.descrip = "group map";
        write_map(dir, "m.nii.gz", f);
        RunResult run = mapmath(dir.path(), {"m", "-phdr"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.line);
    }
}

// ---------------------------------------------------------------- install root and reports

// A temporary install root: bin/linux/mapmath (a copy of the staged program)
// and its 2 mm atlas share/atlas_aal_wmt_2mm.nii.gz (also the -kzmreg template
// share/atlas_aal_wmt.nii.gz), on the 6 x 3 x 3 grid of two_clusters(), whose
// x = 0 slab is region 1 and the rest region 2.
struct InstallRoot {
    kzm_test::TempInstallRoot root{{"mapmath"}};
    std::string program = root.program("mapmath");
    std::string data = root.path() + "/data";

    InstallRoot()
    {
        mkdir(data.c_str(), 0755);
        std::vector<float> atlas(6 * 3 * 3, 2.0f);
        for (size_t i = 0; i < atlas.size(); i += 6) atlas[i] = 1.0f;
        for (const char* file : {"atlas_aal_wmt.nii.gz", "atlas_aal_wmt_2mm.nii.gz"})
            kzm_test::write_nifti(root.share(file), map_fixture(atlas, 0, 0, 6, 3, 3));
    }
    std::string file(const std::string& name) const { return data + "/" + name; }
    RunResult run(const std::vector<std::string>& args) const { return mapmath(data, args, program); }
};

// Mask values of a written mask: the indices where it holds 1; every other
// voxel must hold exactly 0.
std::vector<size_t> ones_of(const std::string& path)
{
    std::vector<size_t> ones;
    NiftiImage m = read_map(path);
    EXPECT_EQ(m.intent_code, 0) << path;
    for (size_t i = 0; i < m.values.size(); i++) {
        EXPECT_TRUE(m.values[i] == 0.0f || m.values[i] == 1.0f) << path << " voxel " << i;
        if (m.values[i] == 1.0f) ones.push_back(i);
    }
    return ones;
}

std::vector<size_t> cluster_voxels(bool a)
{
    std::vector<size_t> out;
    const std::vector<float> v = two_clusters();
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] > 0 && ((i % 6 == 0) == a)) out.push_back(i);
    return out;
}

const size_t PEAK_A = 0 + 6 * (1 + 3 * 1);

void expect_report_page(const std::string& html, const std::string& base)
{
    EXPECT_EQ(html.rfind("<!DOCTYPE html", 0), 0u);
    EXPECT_TRUE(has(html, "<title>KZM mapmath - Blob report for '" + base + "'</title>")) << html;
    EXPECT_TRUE(has(html, "KZM mapmath</span> - Blob report for <i>'" + base + "'</i></h1>")) << html;
    EXPECT_EQ(html.size() - html.rfind("</body></html>"), std::string("</body></html>").size());
}

void write_data_map(const InstallRoot& inst, const std::string& name, const std::vector<float>& v,
                    short nx = 6, short ny = 3, short nz = 3)
{
    kzm_test::write_nifti(inst.file(name), map_fixture(v, 0, 0, nx, ny, nz));
}

TEST(MapmathReports, BlobsWritesReportAndOneBlobAndPeakMaskPerCluster)
{
    InstallRoot inst;
    write_data_map(inst, "m.nii.gz", two_clusters());
    RunResult run = inst.run({"m", "-blobs", "r", "KZM"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "a(mapmath) Getting blobs information from [m] \no\n");
    expect_report_page(kzm_test::read_file(inst.file("r.htm")), "r");
    EXPECT_FALSE(has(kzm_test::read_file(inst.file("r.htm")), "padding-left:14px"));
    // Cluster 1 is the heavier one (A).
    EXPECT_EQ(ones_of(inst.file("r_blob1.nii.gz")), cluster_voxels(true));
    EXPECT_EQ(ones_of(inst.file("r_blob2.nii.gz")), cluster_voxels(false));
    EXPECT_EQ(ones_of(inst.file("r_peak1.nii.gz")), std::vector<size_t>{PEAK_A});
    const std::vector<size_t> peak_b = ones_of(inst.file("r_peak2.nii.gz"));
    ASSERT_EQ(peak_b.size(), 1u);
    EXPECT_EQ(peak_b[0] % 6 >= 4, true);
    EXPECT_FALSE(kzm_test::file_exists(inst.file("r_blob3.nii.gz")));
    EXPECT_FALSE(kzm_test::file_exists(inst.file("r_peak3.nii.gz")));
}

// Without clusters the report's title gives the thresholds that -atlas_thr
// names (an extent's integer part, as -ethr takes it); the others know none.
TEST(MapmathReports, MapWithoutClustersGivesAReportAndNoMasks)
{
    InstallRoot inst;
    write_data_map(inst, "m.nii.gz", std::vector<float>(54, -1.0f));
    const struct {
        std::vector<std::string> words;
        const char* title;
    } cases[] = {
        {{"-blobs", "r"}, " Blobs of &ge; ??? voxels with all voxels (value) &ge; ??? and all peaks (value) &ge; ??? "},
        {{"-atlas", "r"}, " Blobs of &ge; ??? voxels with all voxels (value) &ge; ??? and all peaks (value) &ge; ??? "},
        {{"-atlas_thr", "10.9", "0.9975", "0.99975", "r"},
         " Blobs of &ge; 10 voxels with all voxels (value) &ge; 0.9975 and all peaks (value) &ge; 0.99975 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        std::vector<std::string> args = {"m"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult run = inst.run(args);
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string html = kzm_test::read_file(inst.file("r.htm"));
        expect_report_page(html, "r");
        EXPECT_TRUE(has(html, c.title)) << html;
        EXPECT_FALSE(kzm_test::file_exists(inst.file("r_blob1.nii.gz")));
        EXPECT_FALSE(kzm_test::file_exists(inst.file("r_peak1.nii.gz")));
    }
}

TEST(MapmathReports, AtlasReadsTheAtlasOfTheInstallRoot)
{
    InstallRoot inst;
    write_data_map(inst, "m.nii.gz", two_clusters());
    RunResult run = inst.run({"m", "-atlas", "r"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(has(run.out, "Getting blobs and atlas information from [m]...")) << run.out;
    EXPECT_TRUE(has(run.out, "getprogdir exit pdir " + inst.root.path() + "\n")) << run.out;
    const std::string html = kzm_test::read_file(inst.file("r.htm"));
    expect_report_page(html, "r");
    EXPECT_TRUE(has(html, "<div class=\"e\" style=\"padding-left:14px;padding-right:14px;\">"));
    EXPECT_EQ(ones_of(inst.file("r_blob1.nii.gz")), cluster_voxels(true));
    EXPECT_EQ(ones_of(inst.file("r_peak1.nii.gz")), std::vector<size_t>{PEAK_A});
    // With clusters the title gives what the clusters hold, thresholds named
    // or not: the smallest voxel value of a cluster, not the map's negative
    // voxels.
    const char* found = " Blobs of &ge; 9 voxels with all voxels (value) &ge; 1.000 and all peaks (value) &ge; 1.000 ";
    EXPECT_TRUE(has(html, found)) << html;
    ASSERT_EQ(inst.run({"m", "-atlas_thr", "3", "0.5", "0.5", "r"}).status, 0);
    EXPECT_TRUE(has(kzm_test::read_file(inst.file("r.htm")), found));

    // A map on another grid is refused before anything is written.
    write_data_map(inst, "small.nii.gz", SPECIAL, 2, 2, 2);
    RunResult refused = inst.run({"small", "-atlas", "s"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(has(refused.out, "The map 'small' lies on a grid of 2 x 2 x 2 voxels")) << refused.out;
    EXPECT_FALSE(kzm_test::file_exists(inst.file("s_blob1.nii.gz")));
    // ... and leaves no partial report behind.
    for (const std::string& name : kzm_test::list_folder(inst.data))
        EXPECT_EQ(name.rfind("s.htm", 0), std::string::npos) << name;
}

// The negative side of the result maps: one cluster in the x = 5 slab.
std::vector<float> negative_side()
{
    std::vector<float> v(54, 0.0f);
    for (size_t i = 5; i < v.size(); i += 6) v[i] = 2.0f;
    return v;
}

TEST(MapmathReports, ResultMapReportWritesBothSidesIntoTheMasksFolder)
{
    InstallRoot inst;
    mkdir(inst.file("analysis_m").c_str(), 0755);
    const std::string r = "analysis_m/m_z_kzm-z_1.000_2.000_10";
    write_data_map(inst, r + ".nii.gz", two_clusters());
    write_data_map(inst, r + "_p.nii.gz", std::vector<float>(54, 0.99f));
    write_data_map(inst, r + "_neg.nii.gz", negative_side());
    write_data_map(inst, r + "_neg_p.nii.gz", std::vector<float>(54, 0.98f));
    RunResult run = inst.run({r, "-kzm", "KZM"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.rfind("a(mapmath) Getting all KZM blobs information from [" + r + "] \n", 0), 0u)
        << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - 2), "o\n");

    const std::string html = kzm_test::read_file(inst.file(r + ".htm"));
    expect_report_page(html, r);
    EXPECT_TRUE(has(html, "<div id=\"pars\" style=\"display:none\" class=\"b\">")) << html;
    EXPECT_TRUE(has(html, "<p>Voxel threshold: <i>KZM-Z</i> &gt; 1.000.</p>"
                          "<p>Peak height threshold: peak <i>KZM-Z</i> &gt; 2.000.</p>"
                          "<p>Extent threshold: cluster size &ge; 10 voxels.</p></div></div>"));
    const std::string masks = inst.file("analysis_m/masks/mask_m_z_kzm-z_1.000_2.000_10_");
    EXPECT_EQ(ones_of(masks + "blob1.nii.gz"), cluster_voxels(true));
    EXPECT_EQ(ones_of(masks + "blob2.nii.gz"), cluster_voxels(false));
    EXPECT_EQ(ones_of(masks + "peak1.nii.gz"), std::vector<size_t>{PEAK_A});
    EXPECT_TRUE(kzm_test::file_exists(masks + "peak2.nii.gz"));
    std::vector<size_t> neg;
    for (size_t i = 5; i < 54; i += 6) neg.push_back(i);
    EXPECT_EQ(ones_of(masks + "neg_blob1.nii.gz"), neg);
    EXPECT_EQ(ones_of(masks + "neg_peak1.nii.gz").size(), 1u);
    EXPECT_FALSE(kzm_test::file_exists(masks + "neg_blob2.nii.gz"));
}

TEST(MapmathReports, ResultMapReportReadsNegativeSideOnlyWithBothPMaps)
{
    struct Case {
        bool p, neg_p;
        bool neg_masks;
    } cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
    for (const Case& c : cases) {
        InstallRoot inst;
        write_data_map(inst, "r_kzm-z_1_2_3.nii.gz", two_clusters());
        write_data_map(inst, "r_kzm-z_1_2_3_neg.nii.gz", negative_side());
        if (c.p) write_data_map(inst, "r_kzm-z_1_2_3_p.nii.gz", std::vector<float>(54, 0.99f));
        if (c.neg_p) write_data_map(inst, "r_kzm-z_1_2_3_neg_p.nii.gz", std::vector<float>(54, 0.99f));
        ASSERT_EQ(inst.run({"r_kzm-z_1_2_3", "-kzm"}).status, 0);
        // Without a folder part the masks folder is masks/ in the working folder.
        EXPECT_TRUE(kzm_test::file_exists(inst.file("masks/mask_r_kzm-z_1_2_3_blob2.nii.gz")));
        EXPECT_EQ(kzm_test::file_exists(inst.file("masks/mask_r_kzm-z_1_2_3_neg_blob1.nii.gz")),
                  c.neg_masks)
            << c.p << c.neg_p;
    }
}

TEST(MapmathReports, ThresholdFoldFollowsTheNameForm)
{
    struct Case {
        const char* name;
        const char* fold;
    } cases[] = {
        // The threshold command's own result names.
        {"m_z_p_0.05000_10",
         "<p>Voxel threshold: <i>P</i> &lt; 0.05000.</p><p>Peak height threshold: none.</p>"
         "<p>Extent threshold: cluster size &ge; 10 voxels.</p>"},
        // The threshold chain with a p-value statistic.
        {"m_z_p_0.05000_3.100_10",
         "<p>Voxel threshold: <i>P</i> &lt; 0.05000.</p>"
         "<p>Peak height threshold: peak <i>KZM-Z</i> &gt; 3.100.</p>"
         "<p>Extent threshold: cluster size &ge; 10 voxels.</p>"},
        {"a&b_i2_0.500_0.700_5",
         "<p>Voxel threshold: <i>I2</i> &gt; 0.500.</p>"
         "<p>Peak height threshold: peak <i>I2</i> &gt; 0.700.</p>"},
        // Too few fields.
        {"r_1_2",
         "<p>Voxel threshold: not available.</p><p>Peak height threshold: not available.</p>"
         "<p>Extent threshold: not available.</p>"},
    };
    for (const Case& c : cases) {
        InstallRoot inst;
        write_data_map(inst, std::string(c.name) + ".nii.gz", two_clusters());
        RunResult run = inst.run({c.name, "-kzm"});
        ASSERT_EQ(run.status, 0) << c.name << run.out;
        const std::string html = kzm_test::read_file(inst.file(std::string(c.name) + ".htm"));
        EXPECT_TRUE(has(html, c.fold)) << c.name << "\n" << html;
        EXPECT_FALSE(has(html, "a&b")) << "names are escaped";
    }
}

// The cluster reports read the atlas of the map's voxel size; a map on a grid
// that no atlas has is refused, naming its grid and the atlases' grids, before
// anything is written.
TEST(MapmathReports, ReportsReadTheAtlasOfTheMapsGrid)
{
    const std::string grid2 = "6 x 3 x 3 voxels of 2 mm at (-10, -20, -30)";
    const std::string grid4 = "3 x 2 x 2 voxels of 4 mm at (-10, -20, -30)";
    const struct {
        const char* name;
        float mm;
        short n[3];
        float origin_x;
        const char* region;   // a region of the report; nullptr when refused
        std::string refused;  // the map's grid, when refused
    } cases[] = {
        {"2 mm", 2, {6, 3, 3}, -10, "Left precentral gyrus", ""},
        {"4 mm", 4, {3, 2, 2}, -10, "Left superior frontal gyrus, dorsolateral", ""},
        {"3 mm", 3, {2, 2, 2}, -10, nullptr, "2 x 2 x 2 voxels of 3 mm at (-10, -20, -30)"},
        {"2 mm, other origin", 2, {6, 3, 3}, 0, nullptr, "6 x 3 x 3 voxels of 2 mm at (0, -20, -30)"},
        {"2 mm, other size", 2, {2, 2, 2}, -10, nullptr, "2 x 2 x 2 voxels of 2 mm at (-10, -20, -30)"},
    };
    for (const char* option : {"-atlas", "-kzm"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(option) + ", " + c.name);
            InstallRoot inst;
            // The 4 mm atlas: region 3 everywhere.
            NiftiFixture atlas4 = map_fixture(std::vector<float>(12, 3.0f));
            const float size4[3] = {4, 4, 4}, origin[3] = {-10, -20, -30};
            atlas4.set_grid(3, 2, 2, size4, origin);
            kzm_test::write_nifti(inst.root.share("atlas_aal_wmt_4mm.nii.gz"), atlas4);
            NiftiFixture map = map_fixture({});
            const float size[3] = {c.mm, c.mm, c.mm}, map_origin[3] = {c.origin_x, -20, -30};
            map.set_grid(c.n[0], c.n[1], c.n[2], size, map_origin);
            map.values.assign(map.samples(), 0.0);
            map.values[0] = map.values[1] = 2.0;
            kzm_test::write_nifti(inst.file("r_z_1_2_3.nii.gz"), map);
            const bool kzm = strcmp(option, "-kzm") == 0;
            RunResult run = inst.run(kzm ? std::vector<std::string>{"r_z_1_2_3", option}
                                         : std::vector<std::string>{"r_z_1_2_3", option, "r_z_1_2_3"});
            if (c.region) {
                ASSERT_EQ(run.status, 0) << run.out;
                const std::string html = kzm_test::read_file(inst.file("r_z_1_2_3.htm"));
                EXPECT_TRUE(has(html, c.region)) << html;
                continue;
            }
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(has(run.out, "The map 'r_z_1_2_3" + std::string(kzm ? ".nii.gz" : "") + "' lies on a grid of " +
                                         c.refused + ", which no atlas has (" + inst.root.path() +
                                         "/share/atlas_aal_wmt_2mm.nii.gz: " + grid2 + "; " + inst.root.path() +
                                         "/share/atlas_aal_wmt_4mm.nii.gz: " + grid4 + ")"))
                << run.out;
            EXPECT_EQ(kzm_test::list_folder(inst.data), std::vector<std::string>{"r_z_1_2_3.nii.gz"});
        }
    }
}

// A second report of the same name replaces the whole set of its masks: masks
// of clusters that it no longer finds are gone, masks of other names stay. A
// run that stops (here when its report cannot be written whole) leaves the
// earlier set and report as they were, and no staging folder.
TEST(MapmathReports, ASecondReportReplacesTheWholeSetOfMasks)
{
    std::vector<float> one_cluster = two_clusters();
    for (size_t i = 5; i < one_cluster.size(); i += 6) one_cluster[i] = 0.0f;
    one_cluster[4] = 0.0f;
    const struct {
        const char* option;
        std::string folder;                 // where the masks go
        std::vector<std::string> first;     // masks of the first run
        std::vector<std::string> second;    // masks of the second run
    } cases[] = {
        {"-blobs", "",
         {"r_blob1.nii.gz", "r_blob2.nii.gz", "r_peak1.nii.gz", "r_peak2.nii.gz"},
         {"r_blob1.nii.gz", "r_peak1.nii.gz"}},
        {"-kzm", "masks/",
         {"mask_r_blob1.nii.gz", "mask_r_blob2.nii.gz", "mask_r_neg_blob1.nii.gz", "mask_r_neg_peak1.nii.gz",
          "mask_r_peak1.nii.gz", "mask_r_peak2.nii.gz"},
         {"mask_r_blob1.nii.gz", "mask_r_peak1.nii.gz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        InstallRoot inst;
        const bool kzm = strcmp(c.option, "-kzm") == 0;
        const std::vector<std::string> args = kzm ? std::vector<std::string>{"r", c.option}
                                                  : std::vector<std::string>{"m", c.option, "r"};
        const std::string in = kzm ? "r.nii.gz" : "m.nii.gz";
        // A mask of another name that shares the prefix.
        mkdir(inst.file("masks").c_str(), 0755);
        const std::string other = c.folder + (kzm ? "mask_r_x_blob1.nii.gz" : "r_x_blob1.nii.gz");
        kzm_test::write_file(inst.file(other), "other");
        auto masks = [&]() {
            std::vector<std::string> found;
            for (const std::string& name : kzm_test::list_folder(inst.file(c.folder.empty() ? "." : c.folder)))
                if (name.find("blob") != std::string::npos || name.find("peak") != std::string::npos ||
                    name.find("tmp") != std::string::npos)
                    found.push_back(name);
            return found;
        };
        auto with_other = [&](std::vector<std::string> names) {
            names.push_back(other.substr(c.folder.size()));
            std::sort(names.begin(), names.end());
            return names;
        };

        write_data_map(inst, in, two_clusters());
        if (kzm) {
            write_data_map(inst, "r_p.nii.gz", std::vector<float>(54, 0.99f));
            write_data_map(inst, "r_neg.nii.gz", negative_side());
            write_data_map(inst, "r_neg_p.nii.gz", std::vector<float>(54, 0.98f));
        }
        ASSERT_EQ(inst.run(args).status, 0);
        EXPECT_EQ(masks(), with_other(c.first));

        // The second run finds one cluster (and, for -kzm, no p maps: one side).
        write_data_map(inst, in, one_cluster);
        unlink(inst.file("r_p.nii.gz").c_str());
        ASSERT_EQ(inst.run(args).status, 0);
        EXPECT_EQ(masks(), with_other(c.second));

        // A third run whose report cannot be completed.
        write_data_map(inst, in, two_clusters());
        const std::string report = kzm_test::read_file(inst.file("r.htm"));
        std::vector<std::string> limited = {kzm_test::test_helper("fsize_limit"), "1500", inst.program};
        limited.insert(limited.end(), args.begin(), args.end());
        const RunResult failed = kzm_test::run_program(limited, inst.data);
        EXPECT_EQ(failed.status, 1) << failed.out;
        EXPECT_TRUE(has(failed.out, "File 'r.htm' not writable")) << failed.out;
        EXPECT_EQ(masks(), with_other(c.second));
        EXPECT_EQ(kzm_test::read_file(inst.file("r.htm")), report);
        EXPECT_EQ(kzm_test::read_file(inst.file(other)), "other");
    }
}

// A result, a report or a map, is put in place only while the maps it was
// made from are the maps in place. Held between its reads and its commit
// while a map that it read is written again or removed, mapmath puts nothing
// in place (the earlier report and masks, or the earlier map, stay) and says
// so in the form of its status output, with status 1; with its maps as they
// were it goes on. Held between its two reads, a change of the first map is
// refused; a change of the second is read whole.
TEST(MapmathReports, AReportOfMapsChangedWhileItRanIsNotPutInPlace)
{
    const char* const WHY = "was replaced or removed while mapmath ran: the results made from it are not put in "
                            "place, and the earlier ones are kept\n";
    const struct {
        std::vector<std::string> args;
        const char* map;     // the map changed while mapmath is held ("" none)
        bool removed;        // else written again, as it was
        int status;
        std::string said;    // the end of its output
        const char* hold = "mapmath-maps-read";
    } cases[] = {
        {{"m", "-blobs", "r", "KZM"}, "", false, 0, "o\n"},
        {{"m", "-blobs", "r", "KZM"}, "m.nii.gz", false, 1, "wThe map 'm' " + std::string(WHY) + "c\n"},
        {{"m", "-blobs", "r"}, "m.nii.gz", true, 1, "\nWARNING: The map 'm' " + std::string(WHY)},
        {{"r", "-kzm", "KZM"}, "r_p.nii.gz", false, 1, "wThe map 'r_p.nii.gz' " + std::string(WHY) + "c\n"},
        // Maps.
        {{"m", "-abs", "o", "KZM"}, "", false, 0, "o\n"},
        {{"m", "-div", "d", "o", "KZM"}, "d.nii.gz", false, 1, "wThe map 'd' " + std::string(WHY) + "c\n"},
        {{"m", "-sub", "d", "o"}, "m.nii.gz", true, 1, "\nWARNING: The map 'm' " + std::string(WHY)},
        {{"m", "-mas", "d", "o", "KZM"}, "m.nii.gz", false, 1, "wThe map 'm' " + std::string(WHY) + "c\n",
         "mapmath-map-read:1"},
        {{"m", "-add", "d", "o", "KZM"}, "d.nii.gz", false, 0, "o\n", "mapmath-map-read:1"},
        {{"m", "-s", "1", "o", "KZM"}, "m.nii.gz", false, 1, "wThe map 'm' " + std::string(WHY) + "c\n"},
        // The output is its input, written again by another meanwhile.
        {{"m", "-set_mni", "KZM"}, "m.nii.gz", false, 1, "wThe map 'm' " + std::string(WHY) + "c\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.map + " held at " + c.hold);
        InstallRoot inst;
        write_data_map(inst, "m.nii.gz", two_clusters());
        write_data_map(inst, "r.nii.gz", two_clusters());
        write_data_map(inst, "r_p.nii.gz", std::vector<float>(54, 0.99f));
        write_data_map(inst, "d.nii.gz", std::vector<float>(54, 0.99f));
        ASSERT_EQ(inst.run(c.args).status, 0);
        const auto without_map = [&]() {
            auto files = kzm_test::folder_snapshot(inst.data);
            files.erase(std::remove_if(files.begin(), files.end(), [&](const std::pair<std::string, std::string>& f) {
                            return f.first == c.map;
                        }),
                        files.end());
            return files;
        };
        const auto before = without_map();
        const kzm_test::Pause held(c.hold);
        std::vector<std::string> argv = {inst.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        kzm_test::Started run(argv, inst.data, "", held.env());
        ASSERT_TRUE(held.reached()) << run.out_so_far();
        if (*c.map != 0 && c.removed) unlink(inst.file(c.map).c_str());
        if (*c.map != 0 && !c.removed)
            write_data_map(inst, c.map, c.map[0] == 'm' ? two_clusters() : std::vector<float>(54, 0.99f));
        held.release();
        const RunResult r = run.wait();
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(has(r.out, c.said)) << r.out;
        if (c.status != 0) EXPECT_EQ(without_map(), before);
    }
}

// ---------------------------------------------------------------- maps put in place

// Staging folders and annexes that a run left in a folder.
std::vector<std::string> leftovers(const std::string& folder)
{
    std::vector<std::string> found;
    for (const std::string& name : kzm_test::list_folder(folder))
        if (name.rfind(".staging.", 0) == 0 || name.rfind(".annex.", 0) == 0) found.push_back(name);
    return found;
}

// A map of a run alone is put in place by the moves of an output set.
// Killed before any of them, the run leaves the earlier map (or none) as it
// was once the next command that reads the folder has undone the moves made
// (it says so when there were any), with no staging folder left; in a data
// folder as in any other. The kills end once the run gets through its moves:
// the earlier map out and the new one in, or the new one alone.
TEST(MapmathOutputs, AMapKilledWhileItIsPutInPlaceIsUndoneByTheNextCommand)
{
    const struct {
        const char* name;
        bool data_folder;  // the folder holds the settings file: its lock is taken
        bool earlier;      // an earlier map of the output's name is there
        int moves;
    } cases[] = {
        {"an earlier map replaced", false, true, 2},
        {"an earlier map replaced in a data folder", true, true, 2},
        {"a new map", false, false, 1},
    };
    const std::vector<float> values = {1, 2, -3, 0, NaN, 5, -0.5f, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.data_folder) kzm_test::write_file(dir.file("kzmqov_params.xml"), "<KZM/>\n");
        write_map(dir, "a.nii.gz", map_fixture(values));
        if (c.earlier) {
            ASSERT_EQ(mapmath(dir.path(), {"a", "-mul", "3", "o"}).status, 0);
        }
        const auto before = kzm_test::folder_snapshot(dir.path());
        int kills = 0;
        for (int rename = 1; rename <= 10; rename++) {
            SCOPED_TRACE("killed at rename " + std::to_string(rename));
            const RunResult killed =
                kzm_test::run_program({kzm_test::hooked_program("mapmath"), "a", "-mul", "2", "o", "KZM"}, dir.path(),
                                      "", {"KZM_TEST_KILL_AT_RENAME=" + std::to_string(rename)});
            if (killed.status == 0) break;
            kills++;
            ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
            const RunResult next = mapmath(dir.path(), {"a", "-phdr"});
            EXPECT_EQ(has(next.out, "iA run that ended while it put its results in place in '.' was undone"),
                      rename > 1)
                << next.out;
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>());
            ASSERT_EQ(kzm_test::folder_snapshot(dir.path()), before);
        }
        EXPECT_EQ(kills, c.moves);
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>());
        expect_values(read_map(dir.file("o.nii.gz")).values, {2, 4, -6, 0, NaN, 10, -1, 14}, 0, "o");
    }
}

// A sync that fails while a run puts its map in place (a disk that reports
// an error) ends the run with a `w` line that names the output, the file or
// folder that could not be synced and the error, then `c`, status 1; the
// next command makes the set whole. Failed before the commit, the earlier
// map is there again (at once, or once the next command has undone the
// moves); failed after it, the new map is in place.
TEST(MapmathOutputs, ASyncThatFailsEndsTheRunAndTheNextCommandMakesTheMapWhole)
{
    const std::vector<float> values = {1, 2, -3, 0, NaN, 5, -0.5f, 7};
    const struct {
        const char* tail;  // the words after the output's name and the file or folder
        bool undone;       // the next command undoes moves
        bool in_place;     // the new map is in place
    } outcomes[] = {
        {"could not be put on the disk: ", false, false},
        {"could not be put on the disk: ", true, false},
        {"in place, but ", false, true},
    };
    std::vector<int> seen(sizeof outcomes / sizeof outcomes[0], 0);
    int sync = 1;
    for (;; sync++) {
        SCOPED_TRACE("sync " + std::to_string(sync) + " fails");
        ASSERT_LT(sync, 100);
        TempDir dir;
        write_map(dir, "a.nii.gz", map_fixture(values));
        ASSERT_EQ(mapmath(dir.path(), {"a", "-mul", "3", "o"}).status, 0);
        const auto before = kzm_test::folder_snapshot(dir.path());
        const RunResult failed =
            kzm_test::run_program({kzm_test::hooked_program("mapmath"), "a", "-mul", "2", "o", "KZM"}, dir.path(),
                                  "", {"KZM_TEST_SYNC_ERROR=" + std::to_string(sync)});
        if (failed.status == 0) break;
        EXPECT_EQ(failed.status, 1) << failed.out;
        const size_t w = failed.out.rfind("\nwFile 'o.nii.gz' ");
        ASSERT_NE(w, std::string::npos) << failed.out;
        EXPECT_NE(failed.out.find("' (Input/output error) cannot be synced", w), std::string::npos) << failed.out;
        EXPECT_EQ(failed.out.substr(failed.out.size() - 3), "\nc\n") << failed.out;
        const RunResult next = mapmath(dir.path(), {"a", "-phdr"});
        const bool undone = has(next.out, "iA run that ended while it put its results in place in '.' was undone");
        const bool in_place = has(failed.out, "wFile 'o.nii.gz' in place, but ");
        for (size_t k = 0; k < seen.size(); k++)
            if (has(failed.out, std::string("wFile 'o.nii.gz' ") + outcomes[k].tail) &&
                outcomes[k].undone == undone && outcomes[k].in_place == in_place)
                seen[k]++;
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>());
        if (in_place) {
            expect_values(read_map(dir.file("o.nii.gz")).values, {2, 4, -6, 0, NaN, 10, -1, 14}, 0, "o");
        } else {
            EXPECT_EQ(kzm_test::folder_snapshot(dir.path()), before);
        }
    }
    for (size_t k = 0; k < seen.size(); k++) EXPECT_GT(seen[k], 0) << "no run ended as outcome " << k;
    EXPECT_GT(sync, 3);
}

// The maps of a run lie in a data folder and its output outside it: the
// check of the maps at the commit waits for the lock of their data folder,
// which a command that puts results in place there holds, so that it never
// meets a set of that folder half moved; the map lands once it is free.
TEST(MapmathOutputs, TheCommitWaitsForTheLockOfTheDataFolderOfItsMaps)
{
    TempDir data, elsewhere;
    kzm_test::write_file(data.file("kzmqov_params.xml"), "<KZM/>\n");
    write_map(data, "a.nii.gz", map_fixture({1, 2, 3, 4, 5, 6, 7, 8}));
    write_map(data, "b.nii.gz", map_fixture({1, 1, 1, 1, 2, 2, 2, 2}));
    const int lock = open(data.file(".kzm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    kzm_test::Started run({kzm_test::staged_program("mapmath"), data.file("a"), "-mul", data.file("b"), "o", "KZM"},
                          elsewhere.path());
    const bool waits = run.wait_for_output("iAnother command is using the folder '", 60);
    EXPECT_TRUE(waits) << run.out_so_far();
    EXPECT_FALSE(kzm_test::file_exists(elsewhere.file("o.nii.gz")));
    EXPECT_EQ(leftovers(elsewhere.path()).size(), 1u) << "the staged map waits in its staging folder";
    flock(lock, LOCK_UN);
    close(lock);
    const RunResult r = run.wait();
    ASSERT_EQ(r.status, 0) << r.out;
    expect_values(read_map(elsewhere.file("o.nii.gz")).values, {1, 2, 3, 4, 10, 12, 14, 16}, 0, "o");
    EXPECT_EQ(leftovers(elsewhere.path()), std::vector<std::string>());
}

// A map written over an earlier file keeps that file's mode; written through
// a symbolic link, it replaces the linked file, in another folder or on
// another file system, and the link stays. No staging folder or annex is
// left beside either.
TEST(MapmathOutputs, AMapKeepsTheModeAndTheLinkOfTheFileItReplaces)
{
    const std::string other = kzm_test::other_file_system();
    const struct {
        const char* name;
        bool linked;        // else the output's name is the file
        std::string place;  // where the linked file lies
    } cases[] = {
        {"the file itself", false, "/tmp"},
        {"a link to a file in another folder", true, "/tmp"},
        {"a link to a file on another file system", true, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.place.empty()) {
            printf("[ no other file system than /tmp's: no link to one ]\n");
            continue;
        }
        TempDir dir, elsewhere(c.place);
        write_map(dir, "a.nii.gz", map_fixture({1, 2, 3, 4, 5, 6, 7, 8}));
        const std::string file = c.linked ? elsewhere.file("t.nii.gz") : dir.file("o.nii.gz");
        kzm_test::write_nifti(file, map_fixture(std::vector<float>(8, 0.0f)));
        ASSERT_EQ(chmod(file.c_str(), 0604), 0);
        if (c.linked) {
            ASSERT_EQ(symlink(file.c_str(), dir.file("o.nii.gz").c_str()), 0);
        }

        const RunResult run = mapmath(dir.path(), {"a", "-mul", "2", "o"});
        ASSERT_EQ(run.status, 0) << run.out;
        struct stat st;
        ASSERT_EQ(lstat(dir.file("o.nii.gz").c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.linked);
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        expect_values(read_map(file).values, {2, 4, 6, 8, 10, 12, 14, 16}, 0, "o");
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>());
        EXPECT_EQ(leftovers(elsewhere.path()), std::vector<std::string>());
    }
}

TEST(MapmathResampling, KzmregWritesOntoTheTemplateGrid)
{
    InstallRoot inst;
    std::vector<float> v(54);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<float>(i);
    kzm_test::write_nifti(inst.file("m.nii.gz"), map_fixture(v, 3, 9, 6, 3, 3));
    RunResult run = inst.run({"m", "-kzmreg", "o"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(has(run.out, "[o] = registration of [m] to KZM template...")) << run.out;
    NiftiImage out = read_map(inst.file("o.nii.gz"));
    EXPECT_EQ(out.intent_code, 3);
    EXPECT_EQ(out.intent_p1, 9.0f);
    EXPECT_EQ(out.dim[1], 6);
    expect_values(out.values, v, 1e-4f, "resampled");

    // A map in neither MNI nor Talairach space cannot be resampled.
    NiftiFixture unknown = map_fixture(v, 0, 0, 6, 3, 3);
    unknown.sform_code = 0;
    kzm_test::write_nifti(inst.file("u.nii.gz"), unknown);
    EXPECT_EQ(inst.run({"u", "-kzmreg", "o2"}).status, 1);
    EXPECT_FALSE(kzm_test::file_exists(inst.file("o2.nii.gz")));
}

}  // namespace
