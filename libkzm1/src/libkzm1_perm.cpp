// The permutation test: its records, the per-study sample sizes and variance
// coefficients, the table of permutation maxima and the corrected maps.
#include "libkzm1_perm.h"

#include "libkzm1_state.h"
#include "Q_strings.h"
#include "Q_table.h"

#include <cstdlib>

int kzm1_perm_init_metrics(ZMetrics* metrics, int nPerms)
{
    const size_t n = nPerms > 0 ? static_cast<size_t>(nPerms) : 0;
    metrics->maxZ = Q_calloc_float(n);
    metrics->maxNegZ = Q_calloc_float(n);
    metrics->maxTFCE = Q_calloc_float(n);
    metrics->maxNegTFCE = Q_calloc_float(n);
    return 0;
}

void kzm1_perm_free_metrics(ZMetrics* metrics)
{
    free(metrics->maxZ);
    free(metrics->maxNegZ);
    free(metrics->maxTFCE);
    free(metrics->maxNegTFCE);
    *metrics = ZMetrics();
}

// ---------------------------------------------------------------- study sizes

void kzm1_perm_fill_ns_ks(PermParams* params, char** table)
{
    Q_get_table_row_pos_or_die(table, "study");
    const int row_n1 = Q_get_table_row_pos_or_die(table, "n1");
    const int row_n2 = Q_get_table_row_pos(table, "n2");
    const int k = params->nIncluded > 0 ? params->nIncluded : 0;
    int* n1s = Q_malloc_int(static_cast<size_t>(k));
    int* n2s = Q_malloc_int(static_cast<size_t>(k));
    int* pairs = Q_malloc_int(2 * static_cast<size_t>(k));
    float* k1s = Q_malloc_float(static_cast<size_t>(k));
    float* k2s = Q_malloc_float(static_cast<size_t>(k));
    for (int i = 0; i < k; i++) {
        const int col = params->includedStudies[i] + 1;
        const char* cell_n1 = TABLE(table, row_n1, col);
        const char* cell_n2 = row_n2 >= 0 ? TABLE(table, row_n2, col) : nullptr;
        // "NA" and an empty cell read as 0: a one-sample study.
        n1s[i] = cell_n1 ? static_cast<int>(strtol(cell_n1, nullptr, 10)) : 0;
        n2s[i] = cell_n2 ? static_cast<int>(strtol(cell_n2, nullptr, 10)) : 0;
        pairs[2 * i] = n1s[i];
        pairs[2 * i + 1] = n2s[i];
        kzm1_k1_k2_of_study(n1s[i], n2s[i], &k1s[i], &k2s[i]);
    }
    params->studyN1 = n1s;
    params->studyN2 = n2s;
    params->studyNs = pairs;
    params->studyK1 = k1s;
    params->studyK2 = k2s;
}
