// The map-list files of the data folder (kzm_maps.txt, kzm_nd.txt) and the
// loaders that fill the global map list and the per-study pointers from maps.
#include "libkzm1_maplists.h"

#include "libkzm1_aux.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "Q_files.h"
#include "Q_nifti.h"
#include "Q_outputs.h"
#include "Q_rawmap.h"
#include "Q_strings.h"
#include "Q_table.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

static const char* const MAPS_FILE = "kzm_maps.txt";
static const char* const ND_FILE = "kzm_nd.txt";

// Reads one line of any length (ended by a line feed, a carriage return or the
// end of the file) into s_line; false when the file has ended and nothing was read.
static bool read_line(FILE* p_file, std::string& s_line)
{
    s_line.clear();
    int c;
    while ((c = getc(p_file)) != EOF && c != '\n' && c != '\r')
        s_line.push_back((char)c);
    // A carriage return and a line feed end one line together.
    if (c == '\r') {
        const int next = getc(p_file);
        if (next != '\n' && next != EOF) ungetc(next, p_file);
    }
    return c != EOF || !s_line.empty();
}

// Trims a line in place (outer white space removed, inner runs made one blank).
static void trim_line(std::string& s_line)
{
    if (s_line.empty())
        return;
    Q_trim(&s_line[0]);
    s_line.resize(strlen(s_line.c_str()));
}

// Closes a written text file; a failed write or close is fatal and leaves the
// earlier file in place.
static int close_written_or_die(FILE* p_file)
{
    Q_closew_or_die(p_file, ferror(p_file) == 0);
    return 0;
}

static void check_list_room(int count, const char* s_file)
{
    if (count >= KZM1_MAX_MAPS)
        Q_error("File '%s' lists more than %d entries", s_file, (int)KZM1_MAX_MAPS);
}

static int number_of_studies()
{
    return Q_table_ncol(get_kzm_table()) - 1;
}

// The two map names that preprocessing lists for a study with its present
// input: its g and variance maps for an image, its bound maps otherwise.
static void study_map_names(const char* s_study, std::string* s_first, std::string* s_second)
{
    const bool image = Q_file_exists_2(s_study, ".nii.gz");
    *s_first = std::string("pp/") + s_study + (image ? "" : "_lower");
    *s_second = std::string("pp/") + s_study + (image ? "_var" : "_upper");
}

int kzm1_check_kzm_maps()
{
    FILE* p_file = Q_openr_or_die("%s", MAPS_FILE);
    std::vector<std::string> vs_listed;
    std::string s_line;
    while (read_line(p_file, s_line)) {
        trim_line(s_line);
        if (!s_line.empty())
            vs_listed.push_back(s_line);
    }
    fclose(p_file);
    char** t_table = get_kzm_table();
    const int studies = number_of_studies();
    if ((int)vs_listed.size() != 2 * studies)
        return kzm1_cancel("File '%s' lists %d maps, but the %d studies of the study table need %d: "
                           "the study table has changed since the preprocessing. Please run the "
                           "preprocessing again",
                           MAPS_FILE, (int)vs_listed.size(), studies, 2 * studies);
    const int row = studies > 0 ? Q_get_table_row_pos_or_die(t_table, "study") : 0;
    std::string s_first, s_second;
    for (int j = 0; j < studies; j++) {
        const char* s_study = TABLE(t_table, row, j + 1);
        study_map_names(s_study, &s_first, &s_second);
        if (vs_listed[2 * j] != s_first || vs_listed[2 * j + 1] != s_second)
            return kzm1_cancel("File '%s' does not match the study table: study %d ('%s') needs the "
                               "maps '%s' and '%s', but the file lists '%s' and '%s' in their place. "
                               "Please run the preprocessing again",
                               MAPS_FILE, j + 1, s_study, s_first.c_str(), s_second.c_str(),
                               vs_listed[2 * j].c_str(), vs_listed[2 * j + 1].c_str());
    }
    return 0;
}

int kzm1_save_kzm_maps_txt()
{
    FILE* p_file = Q_openw_or_die("%s", MAPS_FILE);
    const int count = *get_kzm_maps();
    char** vs_names = get_kzm_vs_maps();
    for (int i = 0; i < count; i++)
        fprintf(p_file, "%s\n", vs_names[i]);
    return close_written_or_die(p_file);
}

// Empties the global map list before a loader refills it: frees every name and
// every array that no study pointer still borrows.
static void drop_global_maps()
{
    int* p_count = get_kzm_maps();
    char** vs_names = get_kzm_vs_maps();
    float** vpv_maps = get_kzm1_vpv_maps();
    for (int i = 0; i < *p_count; i++) {
        free(vs_names[i]);
        vs_names[i] = NULL;
        if (!kzm1_map_borrowed_by_a_study(vpv_maps[i]))
            free(vpv_maps[i]);
        vpv_maps[i] = NULL;
    }
    *p_count = 0;
}

void kzm1_unload_global_maps()
{
    float** vp_effect = get_kzm1_vp_pointers();
    float** vp_variance = get_kzm1_vp_pointers_var();
    const float* const* vpv_maps = get_kzm1_vpv_maps();
    for (int i = 0; i < *get_kzm_maps(); i++)
        for (int j = 0; j < KZM1_MAX_STUDIES; j++) {
            if (vp_effect[j] == vpv_maps[i]) vp_effect[j] = NULL;
            if (vp_variance[j] == vpv_maps[i]) vp_variance[j] = NULL;
        }
    drop_global_maps();
}

int kzm_load_kzm_maps_txt()
{
    FILE* p_file = Q_openr_or_die("%s", MAPS_FILE);
    drop_global_maps();
    int* p_count = get_kzm_maps();
    char** vs_names = get_kzm_vs_maps();
    float** vpv_maps = get_kzm1_vpv_maps();
    std::string s_line;
    while (read_line(p_file, s_line)) {
        trim_line(s_line);
        if (s_line.empty())
            continue;
        check_list_room(*p_count, MAPS_FILE);
        vs_names[*p_count] = Q_malloc_string("%s", s_line.c_str());
        vpv_maps[*p_count] = NULL;
        (*p_count)++;
    }
    return fclose(p_file);
}

int kzm1_save_nd()
{
    FILE* p_file = Q_openw_or_die("%s", ND_FILE);
    fputc('z', p_file);
    for (int i = 0; i < KZM1_ND_VALUES; i++)
        fprintf(p_file, " %.3f", i / 1000.0);
    fputc('\n', p_file);
    const int count = *get_kzm_nds();
    char** vs_names = get_kzm_vs_nds();
    float** vpv_nds = get_kzm1_vpv_nds();
    for (int n = 0; n < count; n++) {
        fputs(vs_names[n], p_file);
        for (int i = 0; i < KZM1_ND_VALUES; i++)
            fprintf(p_file, " %.0f", vpv_nds[n][i]);
        fputc('\n', p_file);
    }
    return close_written_or_die(p_file);
}

int kzm1_load_nd()
{
    FILE* p_file = Q_openr_or_die("%s", ND_FILE);
    int* p_count = get_kzm_nds();
    char** vs_names = get_kzm_vs_nds();
    float** vpv_nds = get_kzm1_vpv_nds();
    for (int n = 0; n < *p_count; n++) {
        free(vs_names[n]);
        free(vpv_nds[n]);
        vs_names[n] = NULL;
        vpv_nds[n] = NULL;
    }
    *p_count = 0;
    bool header_seen = false;
    std::string s_line;
    for (int line = 1; read_line(p_file, s_line); line++) {
        trim_line(s_line);
        if (s_line.empty())
            continue;
        if (!header_seen) {
            header_seen = true;
            continue;
        }
        check_list_room(*p_count, ND_FILE);
        char* p_field = &s_line[0];
        char* p_next = Q_strtok1(p_field, ' ');
        vs_names[*p_count] = Q_malloc_string("%s", p_field);
        float* v_nd = Q_calloc_float(KZM1_ND_VALUES);
        for (int i = 0; p_next != NULL && i < KZM1_ND_VALUES; i++) {
            p_field = p_next;
            p_next = Q_strtok1(p_field, ' ');
            if (Q_cell_float(p_field, &v_nd[i]) != Q_CELL_NUMBER)
                Q_error("%s", Q_cell_refusal(ND_FILE, line, std::to_string(i + 2), p_field).c_str());
        }
        vpv_nds[*p_count] = v_nd;
        (*p_count)++;
    }
    return fclose(p_file);
}

// Loads the NIfTI map "<name>.nii.gz"; it must have the study mask's voxel count.
int kzm1_load_grid_map_or_die(float** p_slot, const char* s_name)
{
    nifti_1_header hdr;
    float* v_map = NULL;
    int length = 0;
    Q_load_nifti_one_or_die(&hdr, &length, &v_map, "%s.nii.gz", s_name);
    const int expected = *get_kzm1_length();
    if (length != expected)
        Q_error("NIfTI file '%s.nii.gz' have a wrong size (%d voxels; the study mask has %d)",
                s_name, length, expected);
    *p_slot = v_map;
    return length;
}

// Reads values first ... first + count - 1 of a compact raw map of `total`
// values into the caller's array; a missing or short file is fatal.
static void read_raw_map_or_die(float* v_out, int first, int count, int total, const char* s_path)
{
    const int read = Q_read_binary(v_out, first, count, "%s", s_path);
    if (read == -1)
        Q_error("File '%s' not found", s_path);
    if (read < count) {
        struct stat st;
        const long held = stat(s_path, &st) == 0 ? (long)(st.st_size / (off_t)sizeof(float)) : first + read;
        Q_error("Raw map file '%s' holds %ld values; the study mask has %d", s_path, held, total);
    }
}

// Loads a compact raw map of `count` values; a missing or short file is fatal.
void kzm1_load_raw_map_or_die(float** p_slot, int count, const char* s_path)
{
    float* v_map = Q_malloc_float((size_t)(count > 0 ? count : 1));
    read_raw_map_or_die(v_map, 0, count, count, s_path);
    *p_slot = v_map;
}

// Loads the NIfTI maps of the names first .. last-1 of kzm_maps.txt into their
// slots; returns the last loaded voxel count (0 when none was loaded).
static int load_listed_maps(int first, int last, int threads = 1)
{
    char** vs_names = get_kzm_vs_maps();
    float** vpv_maps = get_kzm1_vpv_maps();
    kzm1_run_blocks(
        last - first, threads, 1, last - first,
        [&](int i, int, int, int) { kzm1_load_grid_map_or_die(&vpv_maps[first + i], vs_names[first + i]); },
        [](int, int, int) {});
    return last > first ? *get_kzm1_length() : 0;
}

// The study maps are the first 2k names of kzm_maps.txt.
static int listed_study_maps()
{
    const int needed = 2 * number_of_studies();
    const int listed = *get_kzm_maps();
    if (listed < needed)
        Q_error("File '%s' lists %d maps, but the %d studies of the study table need %d", MAPS_FILE,
                listed, needed / 2, needed);
    return needed;
}

void kzm1_load_kzm_maps(int all)
{
    kzm_load_kzm_maps_txt();
    const int study_maps = listed_study_maps();
    load_listed_maps(0, all != 0 ? *get_kzm_maps() : study_maps);
}

int kzm1_load_kzm_maps_mle(int threads)
{
    kzm_load_kzm_maps_txt();
    return load_listed_maps(0, listed_study_maps(), threads);
}

int kzm1_load_kzm_maps_imputations(int i, const char* s_folder, int voxelsMask)
{
    char** t_table = get_kzm_table();
    const int row = Q_get_table_row_pos_or_die(t_table, "study");
    const int studies = number_of_studies();
    float** vp_effect = get_kzm1_vp_pointers();
    float** vp_variance = get_kzm1_vp_pointers_var();
    int* p_length = get_kzm1_length();
    static char s_path[Q_BUFFER];
    for (int j = 0; j < studies; j++) {
        const char* s_study = TABLE(t_table, row, j + 1);
        if (voxelsMask != 0) {
            Q_format(s_path, Q_BUFFER, "%s/mi/i%05d/%s_I%05d.kzmimage.bin", s_folder, i, s_study, i);
            kzm1_load_raw_map_or_die(&vp_effect[j], voxelsMask, s_path);
            Q_format(s_path, Q_BUFFER, "%s/mi/i%05d/%s_I%05d_var.kzmimage.bin", s_folder, i, s_study,
                     i);
            kzm1_load_raw_map_or_die(&vp_variance[j], voxelsMask, s_path);
        } else {
            // Without a loaded study mask the grid is taken from the maps themselves.
            const bool mask_loaded = *p_length > 0;
            nifti_1_header hdr;
            int length = 0;
            Q_format(s_path, Q_BUFFER, "%s/mi/i%05d/%s_I%05d", s_folder, i, s_study, i);
            if (mask_loaded)
                kzm1_load_grid_map_or_die(&vp_effect[j], s_path);
            else
                Q_load_nifti_one_or_die(&hdr, &length, &vp_effect[j], "%s.nii.gz", s_path);
            Q_format(s_path, Q_BUFFER, "%s/mi/i%05d/%s_I%05d_var", s_folder, i, s_study, i);
            if (mask_loaded)
                kzm1_load_grid_map_or_die(&vp_variance[j], s_path);
            else
                Q_load_nifti_one_or_die(&hdr, &length, &vp_variance[j], "%s.nii.gz", s_path);
            if (!mask_loaded)
                *p_length = length;
        }
    }
    return studies;
}

void kzm1_read_imputation_maps(const char* s_folder, int i, const char* s_study, int voxelsMask,
                               int first, int count, float* v_effect, float* v_variance)
{
    char s_path[Q_BUFFER];
    float* v_out[2] = {v_effect, v_variance};
    const char* vs_suffix[2] = {"", "_var"};
    for (int m = 0; m < 2; m++) {
        if (voxelsMask != 0) {
            Q_format(s_path, Q_BUFFER, "%s/mi/i%05d/%s_I%05d%s.kzmimage.bin", s_folder, i, s_study,
                     i, vs_suffix[m]);
            read_raw_map_or_die(v_out[m], first, count, voxelsMask, s_path);
        } else {
            Q_format(s_path, Q_BUFFER, "%s/mi/i%05d/%s_I%05d%s", s_folder, i, s_study, i,
                     vs_suffix[m]);
            float* v_map = NULL;
            kzm1_load_grid_map_or_die(&v_map, s_path);
            memcpy(v_out[m], v_map, sizeof(float) * (size_t)*get_kzm1_length());
            free(v_map);
        }
    }
}

int kzm1_unload_kzm_maps_one_imputation()
{
    const int studies = number_of_studies();
    float** vp_effect = get_kzm1_vp_pointers();
    float** vp_variance = get_kzm1_vp_pointers_var();
    for (int j = 0; j < studies; j++) {
        free(vp_effect[j]);
        free(vp_variance[j]);
        vp_effect[j] = NULL;
        vp_variance[j] = NULL;
    }
    return studies + 1;
}

int kzm1_load_kzm_maps_pool(const char* s_folder, int nimp, int voxelsMask)
{
    if (nimp > KZM1_MAX_IMPUTATIONS)
        Q_error("Cannot load %d imputations: the map list holds at most %d maps", nimp,
                (int)KZM1_MAX_MAPS);
    drop_global_maps();
    int* p_count = get_kzm_maps();
    char** vs_names = get_kzm_vs_maps();
    float** vpv_maps = get_kzm1_vpv_maps();
    static const char* const SUFFIXES[2] = {"", "_var"};
    static char s_path[Q_BUFFER];
    for (int m = 0; m < nimp; m++)
        for (const char* s_suffix : SUFFIXES) {
            const int slot = (*p_count)++;
            vs_names[slot] = Q_malloc_string("%s/i%05d/meta_I%05d%s", s_folder, m, m, s_suffix);
            vpv_maps[slot] = NULL;
            if (voxelsMask != 0) {
                Q_format(s_path, Q_BUFFER, "%s.kzmimage.bin", vs_names[slot]);
                kzm1_load_raw_map_or_die(&vpv_maps[slot], voxelsMask, s_path);
            } else {
                kzm1_load_grid_map_or_die(&vpv_maps[slot], vs_names[slot]);
            }
        }
    return *p_count;
}

std::string kzm1_rand_file_path(int i)
{
    return "pp/kzm_r" + std::to_string(i) + ".bin";
}

int kzm1_count_rand_files()
{
    int n = 0;
    while (Q_file_exists("%s", kzm1_rand_file_path(n + 1).c_str()))
        n++;
    return n;
}

// Reads `bytes` bytes from the gzip stream; returns the number actually read.
static size_t gz_read_all(gzFile p_gz, void* p_data, size_t bytes)
{
    const size_t CHUNK = 1u << 30;
    size_t done = 0;
    while (done < bytes) {
        const size_t want = bytes - done < CHUNK ? bytes - done : CHUNK;
        const int got = gzread(p_gz, (char*)p_data + done, (unsigned)want);
        if (got <= 0)
            break;
        done += (size_t)got;
    }
    return done;
}

// A randomisation file is read in blocks: block 0 is the map count, block j + 1
// map j. A file that ends early names the block and, in parentheses, the whole
// values of it that were read.
int kzm1_load_kzm_rand(int i)
{
    kzm_load_kzm_maps_txt();
    const int listed = *get_kzm_maps();
    const std::string s_path = kzm1_rand_file_path(i);
    gzFile p_gz = Q_openr_gz_or_die("%s", s_path.c_str());
    int32_t maps = 0;
    if (gz_read_all(p_gz, &maps, sizeof maps) != sizeof maps)
        Q_error("Unexpected end of randomization file '%s' when reading block %i (0)",
                s_path.c_str(), 0);
    if (maps < 0 || maps > listed)
        Q_error("Randomization file '%s' holds %d maps, but '%s' lists %d", s_path.c_str(),
                (int)maps, MAPS_FILE, listed);
    // The names beyond the file's maps leave the list.
    char** vs_names = get_kzm_vs_maps();
    for (int j = maps; j < listed; j++) {
        free(vs_names[j]);
        vs_names[j] = NULL;
    }
    *get_kzm_maps() = maps;
    const int length = *get_kzm1_length();
    float** vpv_maps = get_kzm1_vpv_maps();
    for (int j = 0; j < maps; j++) {
        float* v_map = Q_malloc_float((size_t)length);
        const size_t bytes = (size_t)length * sizeof(float);
        const size_t got = gz_read_all(p_gz, v_map, bytes);
        if (got != bytes)
            Q_error("Unexpected end of randomization file '%s' when reading block %i (%d)",
                    s_path.c_str(), j + 1, (int)(got / sizeof(float)));
        vpv_maps[j] = v_map;
    }
    return gzclose(p_gz);
}
