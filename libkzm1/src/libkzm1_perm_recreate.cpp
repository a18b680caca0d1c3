// Recreation of subject-level data from a correlation template.
#include "libkzm1_perm_recreate.h"

#include "Q_files.h"
#include "Q_nifti.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "Q_table.h"
#include "libkzm.h"
#include "libkzm1_aux.h"
#include "libkzm1_indiv_impute.h"
#include "libkzm1_state.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// More volumes than a correlation template holds (one per neighbour offset).
enum { MAX_TEMPLATE_VOLUMES = 64 };

// Position of every grid voxel among the study-mask voxels (-1 outside), and
// the number of mask voxels.
std::vector<int> mask_positions(int length, const float* mask, int* inside)
{
    // Mask voxels are numbered in grid order, so a voxel's position among the mask voxels rises
    // with its grid index; the recreation's value rows and the compact output maps both rely on
    // that order.
    std::vector<int> position((size_t)length, -1);
    int count = 0;
    for (int v = 0; v < length; v++)
        if (mask[v] != 0)  // NaN counts as inside
            position[(size_t)v] = count++;
    *inside = count;
    return position;
}

// Checks the neighbour records of the mask voxels against the grid, the
// template and the study mask, and drops the neighbours that lie outside the
// study mask (they are never recreated), with one warning line for all of
// them. A neighbour outside the grid, a correlation volume that the template
// lacks, or a neighbour that does not precede its voxel makes the file
// unusable: -1 after a `w` line.
int check_neighbour_table(int* table, int length, const float* mask, int volumes,
                          const char* path)
{
    // Neighbours outside the study mask are only counted here, so that one warning after the loop
    // covers all of them.
    long outside = 0;
    for (int v = 0; v < length; v++) {
        if (mask[v] == 0)
            continue;
        // A record holds KZM1_NEIGHBOUR_PAIRS pairs of (neighbour grid index, template volume
        // index); the first neighbour of -1 ends the list.
        int* record = table + (size_t)v * KZM1_NEIGHBOUR_RECORD;
        int kept = 0;
        for (int j = 0; j < KZM1_NEIGHBOUR_PAIRS; j++) {
            const int neighbour = record[2 * j];
            const int volume = record[2 * j + 1];
            if (neighbour == -1)
                break;
            // The range check comes before mask[neighbour] is read, so that read stays inside the
            // grid.
            if (neighbour < 0 || neighbour >= length || volume < 0 || volume >= volumes) {
                kzm1_print_text('w',
                                "Neighbour index file '%s': voxel %d lists neighbour %d with "
                                "correlation volume %d, outside the grid or the template",
                                path, v, neighbour, volume);
                return -1;
            }
            // A neighbour outside the mask is dropped without checking its order, so only
            // neighbours inside the mask must precede their voxel.
            if (mask[neighbour] == 0) {
                outside++;
                continue;
            }
            // Voxels are recreated in rising grid order, so only a neighbour with a smaller index
            // already has values when its voxel is reached.
            if (neighbour >= v) {
                kzm1_print_text('w',
                                "Neighbour index file '%s': voxel %d lists neighbour %d, which "
                                "does not precede it",
                                path, v, neighbour);
                return -1;
            }
            // The kept pairs are packed to the front in place; kept never exceeds j, so no unread
            // pair is overwritten.
            record[2 * kept] = neighbour;
            record[2 * kept + 1] = volume;
            kept++;
        }
        // Filling the rest with -1 makes kzm1_perm_get3PrevNeighbors stop after the kept pairs.
        for (int j = kept; j < KZM1_NEIGHBOUR_PAIRS; j++)
            record[2 * j] = record[2 * j + 1] = -1;
    }
    if (outside > 0)
        kzm1_print_text('w',
                        "Neighbour index file '%s' lists %ld neighbours outside the study mask; "
                        "they are taken as absent",
                        path, outside);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Neighbour index file

int kzm1_perm_loadNeighborsIndexes(const char* corTemplate, int* table, int maxVoxels)
{
    // The file is found from the shared directory and the template name, the same path
    // kzm1_perm_recreate_studies reports on failure.
    FILE* f = Q_openr("%s/share/indexes_%s.bin", get_kzm_s_dir(), corTemplate);
    if (f == nullptr)
        return -1;
    // The table is read whole: maxVoxels records of KZM1_NEIGHBOUR_RECORD four-byte integers, one
    // record per grid voxel.
    const size_t ints = (size_t)maxVoxels * KZM1_NEIGHBOUR_RECORD;
    std::vector<unsigned char> bytes(ints * 4);
    const size_t got = fread(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    // A short file fails with -1; bytes beyond the expected size are never read.
    if (got != bytes.size())
        return -1;
    for (size_t i = 0; i < ints; i++) {
        const unsigned char* b = &bytes[i * 4];
        // The bytes are assembled little-endian on any host, and the cast to int32_t makes four
        // 0xFF bytes read back as the -1 end marker.
        const uint32_t u = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                           (uint32_t)b[3] << 24;
        table[i] = (int32_t)u;
    }
    // Success returns maxVoxels, which the caller compares against the grid length.
    return maxVoxels;
}

int kzm1_perm_get3PrevNeighbors(int voxel, int* index, int* corIndex, const int* table)
{
    const int* record = table + (size_t)voxel * KZM1_NEIGHBOUR_RECORD;
    int count = 0;
    // The copy stops at the first -1 or after KZM1_NEIGHBOUR_PAIRS pairs, whichever comes first;
    // the count returned picks the imputation below.
    while (count < KZM1_NEIGHBOUR_PAIRS && record[2 * count] != -1) {
        index[count] = record[2 * count];
        corIndex[count] = record[2 * count + 1];
        count++;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Recreation

int kzm1_perm_recreate_study(int n, float** cor, const int* indexTable, float** out, int nOut)
{
    const int length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    int inside = 0;
    const std::vector<int> position = mask_positions(length, mask, &inside);
    // When nOut is 0 the maps cover the whole grid. Otherwise nOut must equal the mask count, and
    // each map holds the mask voxels in grid order. On this failure no output map has been
    // allocated yet.
    if (nOut != 0 && nOut != inside) {
        kzm1_print_text('w', "Recreated subject maps of %d values asked for a study mask of %d voxels",
                        nOut, inside);
        return 0;
    }
    // The n values of every mask voxel, voxel after voxel, so that a voxel
    // finds the values of its earlier neighbours.
    std::vector<float> values((size_t)inside * (size_t)n);
    // Because voxels are visited in rising order, every earlier neighbour's row of values is
    // already filled.
    for (int v = 0; v < length; v++) {
        const int at = position[(size_t)v];
        if (at < 0)
            continue;
        float* vector = &values[(size_t)at * n];
        int index[KZM1_NEIGHBOUR_PAIRS], corIndex[KZM1_NEIGHBOUR_PAIRS];
        const int c = kzm1_perm_get3PrevNeighbors(v, index, corIndex, indexTable);
        float* q[KZM1_NEIGHBOUR_PAIRS];
        float r[KZM1_NEIGHBOUR_PAIRS];
        for (int j = 0; j < c; j++) {
            const int neighbour = index[j];
            // The table is checked again here, since a caller may pass one that has not gone
            // through check_neighbour_table.
            if (neighbour < 0 || neighbour >= v || position[(size_t)neighbour] < 0) {
                kzm1_print_text('w',
                                "Recreating subjects: voxel %d needs neighbour %d (correlation "
                                "volume %d), which is not an earlier voxel of the study mask",
                                v, neighbour, corIndex[j]);
                return 0;
            }
            q[j] = &values[(size_t)position[(size_t)neighbour] * n];
            // The correlation used is the value at this voxel v in the template volume named by
            // the pair.
            r[j] = cor[corIndex[j]][v];
        }
        // Three or more neighbours take the three-voxel imputation with the first three pairs.
        // With none, the voxel is drawn without correlation.
        switch (c) {
        case 0: indiv_impute(n, vector); break;
        case 1: indiv_impute_with_1_voxel_cor(n, vector, r[0], q[0]); break;
        case 2: indiv_impute_with_2_voxel_cor(n, vector, r[0], r[1], q[0], q[1]); break;
        default: indiv_impute_with_3_voxel_cor(n, vector, r[0], r[1], r[2], q[0], q[1], q[2]); break;
        }
        // A NaN value only prints a warning; it is still written to the output maps.
        for (int s = 0; s < n; s++)
            if (std::isnan(vector[s]))
                printf("Warning! nan detected in recreated study n %d for %d neighbours\n", s, c);
    }
    const int mapLength = nOut != 0 ? nOut : length;
    for (int s = 0; s < n; s++)
        out[s] = Q_calloc_float((size_t)mapLength);
    for (int v = 0; v < length; v++) {
        const int at = position[(size_t)v];
        if (at < 0)
            continue;
        const float* vector = &values[(size_t)at * n];
        // A compact output is indexed by mask position, and a full-grid output by grid index.
        const size_t target = nOut != 0 ? (size_t)at : (size_t)v;
        for (int s = 0; s < n; s++)
            out[s][target] = vector[s];
    }
    return 1;
}

int kzm1_perm_recreate_studies(PermParams* params, char** table, RuvoKzmModelConf* model)
{
    kzm1_perm_fill_ns_ks(params, table);
    const char* name = model->GetCorTemplate();
    const char* root = get_kzm_s_dir();
    const int length = *get_kzm1_length();
    const float* mask = get_kzm1_v_studymask();
    const int k = params->nIncluded;

    static char corPath[Q_BUFFER], indexPath[Q_BUFFER];
    Q_format(corPath, Q_BUFFER, "%s/share/cor_%s.nii.gz", root, name);
    Q_format(indexPath, Q_BUFFER, "%s/share/indexes_%s.bin", root, name);
    // Only the correlation template is checked up front. A missing index file fails later, in
    // kzm1_perm_loadNeighborsIndexes.
    if (!Q_file_exists("%s", corPath)) {
        kzm1_print_text('w', "Correlation template '%s' not found", corPath);
        return -1;
    }
    // The template's volumes serve the recreation only.
    struct Volumes {
        // The destructor frees the n loaded volumes on every return from this function, including
        // the early -1 returns.
        float* v[MAX_TEMPLATE_VOLUMES] = {};
        int n = 0;
        ~Volumes()
        {
            for (int c = 0; c < n; c++)
                free(v[c]);
        }
    } cor;
    nifti_1_header hdr;
    int voxels = 0;
    Q_load_nifti_max(&hdr, &cor.n, &voxels, cor.v, MAX_TEMPLATE_VOLUMES, "%s", corPath);
    const int volumes = cor.n;
    // The template must hold at least one volume and exactly one value per grid voxel. The
    // neighbour check then keeps every volume index below this count.
    if (volumes < 1 || voxels != length) {
        kzm1_print_text('w', "Correlation template '%s' has %d volumes of %d voxels; the study "
                             "mask has %d voxels",
                        corPath, volumes, voxels, length);
        return -1;
    }
    std::vector<int> indexTable((size_t)length * KZM1_NEIGHBOUR_RECORD);
    if (kzm1_perm_loadNeighborsIndexes(name, indexTable.data(), length) != length) {
        kzm1_print_text('w', "Error while loading neighbors indexes file '%s': it needs %d records "
                             "of %d bytes",
                        indexPath, length, KZM1_NEIGHBOUR_RECORD * 4);
        return -1;
    }
    // The check also rewrites the table in place, dropping neighbours outside the study mask
    // before any recreation.
    if (check_neighbour_table(indexTable.data(), length, mask, volumes, indexPath) != 0)
        return -1;

    // The outer array is stored before the loop, so after a -1 return partly recreated studies can
    // still be released by kzm1_perm_free_subjects.
    params->recreatedSubjects = (float***)innerQ_calloc((size_t)k, sizeof(float**));
    const time_t start = time(nullptr);
    int last = 0;
    for (int i = 0; i < k; i++) {
        const int n1 = params->studyN1[i], n2 = params->studyN2[i];
        // Group 1 maps take slots 0 to n1-1 and group 2 maps take slots from n1 on. Slots not yet
        // filled stay null from the zeroing allocation.
        float** subjects = (float**)innerQ_calloc((size_t)(n1 + n2), sizeof(float*));
        params->recreatedSubjects[i] = subjects;
        // Group 2 first, each group from its own draws.
        if (n2 > 0 &&
            !kzm1_perm_recreate_study(n2, cor.v, indexTable.data(), subjects + n1, params->nMaskVoxels))
            return -1;
        if (!kzm1_perm_recreate_study(n1, cor.v, indexTable.data(), subjects, params->nMaskVoxels))
            return -1;
        // Progress is reported once per finished study, out of k.
        last = reportProgress(start, k, i + 1, last, 100);
    }
    return 0;
}

void kzm1_perm_free_subjects(PermParams* params)
{
    // With nothing allocated this returns at once. Because the pointer is reset at the end, a
    // second call does nothing.
    if (params->recreatedSubjects == nullptr)
        return;
    for (int i = 0; i < params->nIncluded; i++) {
        float** subjects = params->recreatedSubjects[i];
        if (subjects == nullptr)
            continue;
        // Map pointers that were never filled are null from the zeroing allocation, and free of
        // null does nothing.
        for (int s = 0; s < params->studyN1[i] + params->studyN2[i]; s++)
            free(subjects[s]);
        free(subjects);
    }
    free(params->recreatedSubjects);
    params->recreatedSubjects = nullptr;
}
