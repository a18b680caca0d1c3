// The permutations of the test: design classes, the count of distinct
// patterns, the exact test that runs each once, the draws below that count
// and their repetition from a seed.
#include "libkzm1_perm_draw.h"

#include <gtest/gtest.h>

#include "testkit.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// A design of k rows: the intercept and one moderator.
gsl_matrix* design(const std::vector<double>& moderator)
{
    // Allocates a k by 2 matrix; the caller owns it and must free it with gsl_matrix_free, as
    // classes_of does.
    gsl_matrix* X = gsl_matrix_alloc(moderator.size(), 2);
    for (size_t j = 0; j < moderator.size(); j++) {
        gsl_matrix_set(X, j, 0, 1);
        gsl_matrix_set(X, j, 1, moderator[j]);
    }
    return X;
}

// Equal moderator values give equal rows, and kzm1_perm_design_classes numbers these rows in order
// of first appearance, so {3, 1, 3, 2, 1} gives {0, 1, 0, 2, 1}.
std::vector<int> classes_of(const std::vector<double>& moderator)
{
    gsl_matrix* X = design(moderator);
    std::vector<int> classes(moderator.size());
    kzm1_perm_design_classes(X, classes.data());
    gsl_matrix_free(X);
    return classes;
}

// Mode 0 counts 2^k sign vectors, so 3 studies give 8. Mode 1 counts k! divided by the factorial
// of each class size, so groups of 3, 2 and 1 give 720 / (6 * 2 * 1) = 60, and two groups of 4
// give 40320 / (24 * 24) = 70.
TEST(PermutationPatterns, ClassesOfEqualRowsAndTheirCount)
{
    EXPECT_EQ(classes_of({3, 1, 3, 2, 1}), (std::vector<int>{0, 1, 0, 2, 1}));
    struct Case {
        const char* name;
        int mode;
        std::vector<double> moderator;
        double count;
    };
    const Case cases[] = {
        {"3 studies' signs", 0, {0, 0, 0}, 8},
        {"20 studies' signs", 0, std::vector<double>(20, 0), 1048576},
        {"orders of 4 distinct rows", 1, {1, 2, 3, 4}, 24},
        {"two groups of 4", 1, {0, 1, 0, 1, 1, 0, 0, 1}, 70},
        {"two groups of 10", 1, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 184756},
        {"groups of 3, 2 and 1", 1, {5, 5, 7, 5, 7, 9}, 60},
        {"20 distinct rows", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
         2432902008176640000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> classes = classes_of(c.moderator);
        const double count = kzm1_perm_pattern_count(c.mode, (int)classes.size(), classes.data());
        // The tolerance is relative because 20! is about 2.4e18, beyond the integers a double
        // holds exactly.
        EXPECT_NEAR(count, c.count, 1e-12 * c.count);
        // The run count is the pattern count when that is at most the 1000 asked, and 1000
        // otherwise.
        EXPECT_EQ(kzm1_perm_run_count(1000, count), count <= 1000 ? (int)c.count : 1000);
    }
    // 2^1500 overflows a double and gives infinity, and mode 0 is called here with no class array.
    EXPECT_TRUE(std::isinf(kzm1_perm_pattern_count(0, 1500, nullptr)));
}

// The permutations of a parameter block of k studies, P of them as the test
// asks for them, and what the drawing printed.
struct Drawn {
    PermParams params;
    bool exact = false;
    std::string printed;
    Drawn(int mode, const std::vector<double>& moderator, int asked, unsigned seed)
    {
        const std::vector<int> classes = classes_of(moderator);
        params.permMode = mode;
        params.nIncluded = (int)moderator.size();
        // nPerms is the smaller of the asked count and the pattern count, so 12 asked for 3 signs
        // gives 8.
        params.nPerms = kzm1_perm_run_count(
            asked, kzm1_perm_pattern_count(mode, params.nIncluded, classes.data()));
        std::mt19937 random(seed);
        // Stdout is captured so the tests can check what the drawing printed about an exact test.
        kzm_test::CaptureStdout out;
        // The return value is true when every distinct pattern is drawn once.
        exact = kzm1_perm_draw_permutations(&params, classes.data(), random);
        printed = out.stop();
    }
    ~Drawn() { kzm1_perm_free_permutations(&params); }
    // Mode 1 fills permOrders and mode 0 fills permSigns, so this returns whichever array the mode
    // filled.
    int** vectors() const { return params.permMode == 1 ? params.permOrders : params.permSigns; }
    std::vector<int> vector(int p) const
    {
        const int* v = vectors()[p];
        return std::vector<int>(v, v + params.nIncluded);
    }
};

// The pattern of an order: the moderator value that each study's data meet.
std::vector<double> pattern(const std::vector<int>& order, const std::vector<double>& moderator)
{
    // Study order[j] meets row j's moderator. For order {1, 0, 2} on {5, 5, 7}, met is {5, 5, 7},
    // the same as the identity's, so orders that only swap equal rows share a pattern.
    std::vector<double> met(order.size());
    for (size_t j = 0; j < order.size(); j++)
        met[(size_t)order[j]] = moderator[j];
    return met;
}

TEST(PermutationPatterns, IdentityFirstThenDistinctOrEveryPatternOnce)
{
    struct Case {
        const char* name;
        int mode;
        std::vector<double> moderator;
        int asked, runs;
        bool exact;
    };
    const std::vector<double> none8(8, 0), none20(20, 0);
    const Case cases[] = {
        {"3 studies' signs, more asked", 0, {0, 0, 0}, 12, 8, true},
        {"8 studies' signs, as many asked", 0, none8, 256, 256, true},
        {"8 studies' signs, fewer asked", 0, none8, 100, 100, false},
        {"20 studies' signs", 0, none20, 300, 300, false},
        {"orders of 4 distinct rows", 1, {4, 1, 3, 2}, 1000, 24, true},
        {"two groups of 4", 1, {0, 1, 0, 1, 1, 0, 0, 1}, 1000, 70, true},
        {"two groups of 4, fewer asked", 1, {0, 1, 0, 1, 1, 0, 0, 1}, 40, 40, false},
        {"groups of 3, 2 and 1", 1, {5, 5, 7, 5, 7, 9}, 60, 60, true},
        {"12 distinct rows", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 500, 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int k = (int)c.moderator.size();
        Drawn drawn(c.mode, c.moderator, c.asked, 11);
        EXPECT_EQ(drawn.params.nPerms, c.runs);
        EXPECT_EQ(drawn.exact, c.exact);
        // The message is accepted at the start of the output or at the start of any later line.
        const bool said = drawn.printed.find("\niExact test: all " + std::to_string(c.runs)) !=
                              std::string::npos ||
                          drawn.printed.rfind("iExact test: all " + std::to_string(c.runs), 0) == 0;
        EXPECT_EQ(said, c.exact) << drawn.printed;
        // Permutation 0 must be the identity: 0..k-1 for orders, all +1 for signs.
        std::vector<int> identity;
        for (int j = 0; j < k; j++)
            identity.push_back(c.mode == 1 ? j : 1);
        EXPECT_EQ(drawn.vector(0), identity);
        // Distinct patterns: sign vectors, or what each study's data meet.
        std::set<std::vector<double>> patterns;
        for (int p = 0; p < c.runs; p++) {
            const std::vector<int> v = drawn.vector(p);
            std::vector<double> key(v.begin(), v.end());
            if (c.mode == 1) {
                // Sorting a valid order gives 0..k-1, so each study appears exactly once.
                std::vector<int> sorted = v;
                std::sort(sorted.begin(), sorted.end());
                ASSERT_EQ(sorted, identity) << "permutation " << p << " is no order";
                // In mode 1, distinctness is judged on the pattern and not on the order, because
                // orders that swap equal rows match the same pattern.
                key = pattern(v, c.moderator);
            } else {
                ASSERT_EQ(std::count(v.begin(), v.end(), 1) + std::count(v.begin(), v.end(), -1), k);
            }
            // insert returns false when an equal key is already in the set.
            EXPECT_TRUE(patterns.insert(key).second) << "permutation " << p << " repeats";
            // The plain scan finds no earlier equal vector.
            EXPECT_FALSE(kzm1_perm_check_permutation(k, p, drawn.vectors(), v.data()));
        }
    }
}

TEST(PermutationPatterns, DrawsAreUniformAndRepeatFromTheirSeed)
{
    // Over 2000 permutations: a study's sign is +1 half of the time, and a
    // study's data go to any of 12 places equally often (binomial sd about
    // 0.011 and 0.006).
    const int P = 2000;
    const std::vector<double> twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Drawn signs(0, std::vector<double>(12, 0), P, 3);
    Drawn orders(1, twelve, P, 3);
    ASSERT_EQ(signs.params.nPerms, P);
    for (int j = 0; j < 12; j++) {
        int plus = 0;
        // The loops start at 1 so that the fixed identity does not bias the counts.
        for (int p = 1; p < P; p++)
            plus += signs.vector(p)[(size_t)j] == 1;
        // 0.05 is about 4.5 binomial standard deviations.
        EXPECT_NEAR(plus / (double)(P - 1), 0.5, 0.05) << "study " << j;
    }
    for (int j = 0; j < 12; j++) {
        int here = 0;
        for (int p = 1; p < P; p++)
            here += orders.vector(p)[0] == j;
        // 0.025 is about 4 standard deviations around 1/12.
        EXPECT_NEAR(here / (double)(P - 1), 1.0 / 12, 0.025) << "study " << j;
    }
    // Seed 3 must reproduce the same last permutation, and seed 4 must give a different one.
    Drawn again(1, twelve, P, 3), other(1, twelve, P, 4);
    EXPECT_EQ(again.vector(P - 1), orders.vector(P - 1));
    EXPECT_NE(other.vector(P - 1), orders.vector(P - 1));
}

}  // namespace
