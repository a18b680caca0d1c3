// The permutations of the test: sign patterns and orders, drawn or enumerated.
#include "libkzm1_perm_draw.h"

#include "Q_status.h"
#include "Q_strings.h"
#include "libkzm1_aux.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

void kzm1_perm_design_classes(const gsl_matrix* X, int* classes)
{
    const size_t k = X->size1, p = X->size2;
    int next = 0;
    for (size_t j = 0; j < k; j++) {
        classes[j] = -1;
        for (size_t i = 0; i < j && classes[j] < 0; i++) {
            bool equal = true;
            for (size_t c = 0; c < p && equal; c++)
                equal = gsl_matrix_get(X, i, c) == gsl_matrix_get(X, j, c);
            if (equal) classes[j] = classes[i];
        }
        if (classes[j] < 0) classes[j] = next++;
    }
}

double kzm1_perm_pattern_count(int mode, int k, const int* classes)
{
    if (mode == 0) return std::ldexp(1.0, k);
    // k! / prod(n_c!), built up factor by factor: the t-th study of class c
    // multiplies by (studies so far) / (studies of c so far).
    std::vector<int> seen((size_t)std::max(k, 1), 0);
    double count = 1;
    for (int j = 0; j < k; j++) count = count * (j + 1) / ++seen[(size_t)classes[j]];
    return std::round(count);
}

int kzm1_perm_run_count(int asked, double patterns)
{
    return patterns <= (double)asked ? (int)patterns : asked;
}

void kzm1_perm_neutralPermutation(int n, int* signs)
{
    for (int j = 0; j < n; j++) signs[j] = 1;
}

void kzm1_perm_neutralPermutationLm(int n, int* order)
{
    for (int j = 0; j < n; j++) order[j] = j;
}

bool kzm1_perm_check_permutation(int n, int num, int** perms, const int* candidate)
{
    for (int q = 0; q < num; q++)
        if (std::equal(candidate, candidate + n, perms[q])) return true;
    return false;
}

namespace {

// A pattern as a key of the set of patterns drawn so far.
std::string key_of(const int* v, int n)
{
    return std::string(reinterpret_cast<const char*>(v), (size_t)n * sizeof(int));
}

// A uniform integer from 0 to n - 1.
int uniform_below(int n, std::mt19937& random)
{
    return (int)std::uniform_int_distribution<int>(0, n - 1)(random);
}

// Linear-model mode. A pattern gives every study the class of the position
// its data go to; the order of a pattern sends the studies of each label, in
// study order, to the positions of that class, in position order.
struct Orders {
    int k;
    std::vector<int> classes;                  // of every position
    std::vector<std::vector<int>> positions;   // per class, its positions ascending

    Orders(int k_, const int* classes_) : k(k_), classes(classes_, classes_ + k_)
    {
        for (int j = 0; j < k; j++) {
            if ((int)positions.size() <= classes[(size_t)j]) positions.resize((size_t)classes[(size_t)j] + 1);
            positions[(size_t)classes[(size_t)j]].push_back(j);
        }
    }
    void order_of(const std::vector<int>& labels, int* order) const
    {
        std::vector<size_t> next(positions.size(), 0);
        for (int i = 0; i < k; i++) {
            const int c = labels[(size_t)i];
            order[positions[(size_t)c][next[(size_t)c]++]] = i;
        }
    }
    void labels_of(const int* order, std::vector<int>* labels) const
    {
        for (int j = 0; j < k; j++) (*labels)[(size_t)order[j]] = classes[(size_t)j];
    }
};

// Permutations 1 ... P-1 (permutation 0, the identity, is given) from
// next(out), which writes one pattern; below the pattern count no pattern
// comes twice.
template <typename Next>
void fill_distinct(int P, int k, double patterns, int** vectors, Next next)
{
    std::unordered_set<std::string> drawn;
    drawn.insert(key_of(vectors[0], k));
    for (int p = 1; p < P; p++) {
        do
            next(vectors[p]);
        while ((double)p < patterns && drawn.count(key_of(vectors[p], k)) != 0);
        if ((double)p < patterns) drawn.insert(key_of(vectors[p], k));
    }
}

// P vectors of k ints in one block, whose start is the first vector's.
int** vector_block(int P, int k)
{
    int** vectors = (int**)innerQ_calloc((size_t)std::max(P, 1), sizeof(int*));
    int* all = Q_malloc_int((size_t)std::max(P, 1) * (size_t)std::max(k, 1));
    for (int p = 0; p < P; p++) vectors[p] = all + (size_t)p * k;
    if (P == 0) free(all);
    return vectors;
}

bool draw_signs(PermParams* params, std::mt19937& random)
{
    const int k = params->nIncluded, P = params->nPerms;
    const double patterns = kzm1_perm_pattern_count(0, k, nullptr);
    int** signs = vector_block(P, k);
    params->permSigns = signs;
    if (P == 0) return false;
    kzm1_perm_neutralPermutation(k, signs[0]);
    if ((double)P == patterns) {
        // Pattern t flips the studies of the set bits of t.
        for (int t = 1; t < P; t++)
            for (int j = 0; j < k; j++) signs[t][j] = (t >> j) & 1 ? -1 : 1;
        return true;
    }
    fill_distinct(P, k, patterns, signs, [k, &random](int* out) {
        for (int j = 0; j < k; j++) out[j] = random() & 1 ? -1 : 1;
    });
    return false;
}

bool draw_orders(PermParams* params, const int* classes, std::mt19937& random)
{
    const int k = params->nIncluded, P = params->nPerms;
    const double patterns = kzm1_perm_pattern_count(1, k, classes);
#ifndef KZM_FRONTEND
    printf("Number max of permutations: %d\n", patterns < (double)INT_MAX ? (int)patterns : INT_MAX);
#endif
    int** orders = vector_block(P, k);
    params->permOrders = orders;
    if (P == 0) return false;
    const Orders shape(k, classes);
    kzm1_perm_neutralPermutationLm(k, orders[0]);
    std::vector<int> labels((size_t)k), identity((size_t)k);
    shape.labels_of(orders[0], &identity);
    if ((double)P == patterns) {
        // Every arrangement of the labels in lexicographic order, the
        // identity's moved to the front.
        labels = identity;
        std::sort(labels.begin(), labels.end());
        int p = 1;
        do
            if (labels != identity) shape.order_of(labels, orders[p++]);
        while (std::next_permutation(labels.begin(), labels.end()));
        return true;
    }
    // An order drawn uniformly (Fisher-Yates) stands for its pattern.
    std::vector<int> order((size_t)k);
    fill_distinct(P, k, patterns, orders, [&](int* out) {
        kzm1_perm_neutralPermutationLm(k, order.data());
        for (int j = k - 1; j > 0; j--) std::swap(order[(size_t)j], order[(size_t)uniform_below(j + 1, random)]);
        shape.labels_of(order.data(), &labels);
        shape.order_of(labels, out);
    });
    return false;
}

}  // namespace

bool kzm1_perm_draw_permutations(PermParams* params, const int* classes, std::mt19937& random)
{
    const int k = params->nIncluded;
    const bool exact = params->permMode == 1 ? draw_orders(params, classes, random)
                                             : draw_signs(params, random);
    if (exact)
        kzm1_print_text('i', "Exact test: all %d %s of the %d studies, each once; the smallest corrected p it can "
                        "reach is 1/%d = %.3g", params->nPerms,
                        params->permMode == 1 ? "distinct orders" : "sign patterns", k, params->nPerms,
                        1.0 / params->nPerms);
    return exact;
}

void kzm1_perm_free_permutations(PermParams* params)
{
    for (int*** vectors : {&params->permOrders, &params->permSigns}) {
        if (*vectors == nullptr) continue;
        if (params->nPerms > 0) free((*vectors)[0]);
        free(*vectors);
        *vectors = nullptr;
    }
}
