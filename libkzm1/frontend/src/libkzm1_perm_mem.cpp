// Memory estimate of the permutation test.
#include "libkzm1_perm_mem.h"

#include "Q_table.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzmtable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Bytes of the neighbour index table that the recreation of the studies holds:
// 6 ints for each of 1,000,000 voxel records.
static const unsigned long long NEIGHBOUR_TABLE_BYTES = 24000000ULL;

// A sample-size cell as an integer; "NA", texts that are no number and
// negative sizes (a one-sample study's second group) count 0.
static unsigned long long subjects_in(const char* cell)
{
    long n = strtol(cell, nullptr, 10);
    return n > 0 ? (unsigned long long)n : 0;
}

// Linear-model mode: an intercept weight of 0 with a moderator weight not 0.
static int test_mode(const float* hyp)
{
    if (hyp[0] != 0.0f) return 0;
    for (int i = 1; i < 5; i++)
        if (hyp[i] != 0.0f) return 1;
    return 0;
}

long long kzm1_perm_mem_required(RuvoKzmModelConf* model, unsigned int perms, unsigned int threads)
{
    const unsigned long long V = (unsigned long long)model->GetVoxelsMask();
    const unsigned long long M = (unsigned long long)model->GetNImputs();
    const int mode = test_mode(model->GetHyp());
    // The test runs at least one worker.
    unsigned long long T = threads != 0 ? threads : (unsigned long long)std::max(1, model->GetNThreads());
    const unsigned long long P = perms;

    char** table = get_kzm_table();
    std::vector<int> included((size_t)Q_table_ncol(table));
    const unsigned long long n = (unsigned long long)kzm1_get_included(
        included.data(), model->GetVar1(), model->GetVar2(), model->GetVar3(), model->GetVar4(),
        model->GetFilter());
    const int n1_row = Q_get_table_row_pos_or_die(table, "n1");
    const int n2_row = Q_get_table_row_pos(table, "n2");
    unsigned long long S = 0;
    for (unsigned long long i = 0; i < n; i++) {
        const int column = included[i] + 1;
        S += subjects_in(TABLE(table, n1_row, column));
        if (n2_row >= 0) S += subjects_in(TABLE(table, n2_row, column));
    }

    const unsigned long long recreate = 4 * V * n * S + NEIGHBOUR_TABLE_BYTES;
    const unsigned long long imputations = 4 * M * V * n * (mode == 1 ? 2 : 1);
    const unsigned long long permutation_maps = mode == 1 ? 4 * (P * n + M * V) : 4 * P * n * S;
    const unsigned long long z_dist = permutation_maps + 4 * (S * T * V * n + 2 * (M * V + T * V * n));

    printf("Subjects %llu Imputs %llu Voxels %llu Incl %llu Perms %u Threads %llu Mode %d\n", S, M,
           V, n, perms, T, mode);
    char s_recreate[16], s_imputations[16], s_z_dist[16];
    pretty_bytes(s_recreate, (long long)recreate);
    pretty_bytes(s_imputations, (long long)imputations);
    pretty_bytes(s_z_dist, (long long)z_dist);
    printf("Recreate %llu (%s) load_imputations %llu (%s) z_dist %llu (%s)\n", recreate, s_recreate,
           imputations, s_imputations, z_dist, s_z_dist);
    return (long long)(recreate + imputations + z_dist);
}

int kzm1_perm_mem_required(int, int, int, int, char** table)
{
    const int n1_row = Q_get_table_row_pos_or_die(table, "n1");
    Q_get_table_row_pos(table, "n2");
    for (int column = 1; column < Q_table_ncol(table); column++)
        subjects_in(TABLE(table, n1_row, column));
    return 0;
}

int pretty_bytes(char* out, long long bytes)
{
    static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    const int last_unit = (int)(sizeof UNITS / sizeof UNITS[0]) - 1;
    double value = (double)bytes;
    int unit = 0;
    while (value >= 1024 && unit < last_unit) {
        value *= 1.0 / 1024;
        unit++;
    }
    if (value == (double)(long long)value)
        return snprintf(out, 16, "%d %s", (int)value, UNITS[unit]);
    return snprintf(out, 16, "%.1f %s", value, UNITS[unit]);
}
