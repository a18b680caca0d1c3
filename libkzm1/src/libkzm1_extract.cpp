// Mean values of maps inside a region-of-interest mask.
#include "libkzm1_extract.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_launch.h"
#include "Q_lock.h"
#include "Q_nifti.h"
#include "Q_outputs.h"
#include "Q_rawmap.h"
#include "Q_status.h"
#include "libkzm1_aux.h"
#include "libkzm1_conf.h"
#include "libkzm1_fit.h"
#include "libkzm1_maplists.h"
#include "libkzm1_reports.h"
#include "libkzm1_state.h"

namespace {

bool inside(float mask_value) { return mask_value != 0.0f; }  // NaN counts as inside

// The region mask of the formatted path, which must lie on the study mask's
// grid. The caller frees it.
float* load_region(const char* path, const char* mask)
{
    nifti_1_header hdr;
    int length = 0;
    float* roi = nullptr;
    Q_load_nifti_one_or_die(&hdr, &length, &roi, "%s", path);
    if (length != *get_kzm1_length())
        Q_error("NIfTI file 'mask_%s.nii.gz' has a wrong size", mask);
    return roi;
}

// Voxels inside both the region and the study mask.
int region_size(const float* roi)
{
    const float* studymask = get_kzm1_v_studymask();
    int n = 0;
    for (int i = 0; i < *get_kzm1_length(); i++)
        n += inside(roi[i]) && inside(studymask[i]);
    return n;
}

// A region with no voxel in the study mask has no mean: the command stops
// (a `w` and a `c` line) before it writes anything. Frees the region then.
bool region_is_empty(int n, float* roi, const char* path)
{
    if (n > 0) return false;
    free(roi);
    kzm1_cancel("Region mask '%s' holds no voxel of the study mask", path);
    return true;
}

bool usable_mask_name(const char* mask)
{
    if (kzm_name_is_file_component(mask)) return true;
    kzm1_print_text('w', "The mask name '%s' cannot be a file name", mask);
    kzm1_print('c');
    return false;
}

// Writes the table and the report; `write` fills both streams. Each file
// replaces an earlier one only when it was written whole.
template <typename Write>
void write_outputs(const char* table_path, const char* report_path, Write write)
{
    FILE* table = Q_openw_or_die("%s", table_path);
    FILE* report = Q_openw_or_die("%s", report_path);
    write(table, report);
    Q_closew_or_die(table, true);
    Q_closew_or_die(report, true);
}

}  // namespace

float kzm1_extract_mean(int n, float* roi, float* map)
{
    const float* studymask = get_kzm1_v_studymask();
    float sum = 0;
    for (int i = 0; i < *get_kzm1_length(); i++)
        if (inside(roi[i]) && inside(studymask[i])) sum += map[i];
    return sum / (float)n;
}

void kzm1_extract_load_model_maps_means(const std::vector<std::string>& maps, const char* model,
                                        float* means, float* roi, float* studymask,
                                        int voxelsMask, int length, int n)
{
    kzm1_print_text('a', "Computing maps means");
    const time_t start = time(nullptr);
    int progress = 0;
    char path[Q_BUFFER];
    for (size_t i = 0; i < maps.size(); i++) {
        Q_format(path, sizeof path, "%s%s/%s", "analysis_", model, maps[i].c_str());
        float* map = nullptr;
        if (endsWith(path, ".nii.gz")) {
            nifti_1_header hdr;
            int voxels = 0;
            Q_load_nifti_one_or_die(&hdr, &voxels, &map, "%s", path);
            if (voxels != length) Q_error("NIfTI file '%s' has a wrong size", path);
        } else if (endsWith(path, ".kzmimage.bin")) {
            float* compact = nullptr;
            kzm1_load_raw_map_or_die(&compact, voxelsMask, path);
            Q_binary_to_nifti(compact, &map, studymask, length);
            free(compact);
        }
        means[i] = map ? kzm1_extract_mean(n, roi, map) : NAN;
        free(map);
        progress = reportProgress(start, (long long)maps.size(), (long long)i + 1, progress, 100);
    }
    kzm1_print_text('o', "Computing maps means");
}

int kzm1_extract(const char* model, const char* mask)
{
    // The model's maps and the region are read as one state of the data
    // folder and of the model's fit, under their shared locks.
    const kzm1_model_hold model_reading = kzm1_model_lock(model, false);
    if (kzm1_fit_refuse_interrupted(model) != 0) return -1;
    Q_hook_pause("extract-reading");
    Q_folder_lock reading(false);
    RuvoKzmConf conf;
    RuvoKzmModelConf* m = kzm1_load_model_or_stop(conf, model, "MLE");
    if (m == nullptr) return -1;
    if (!usable_mask_name(mask)) return -1;
    const std::list<std::string> listed = m->GetMaps();
    const std::vector<std::string> maps(listed.begin(), listed.end());
    std::vector<float> means(maps.size(), NAN);

    kzm1_load_studymask();
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "%s%s/masks/mask_%s.nii.gz", "analysis_", model, mask);
    // A region drawn from a fit's results must come from the model's last fit.
    if (kzm1_fit_check_same({std::string("analysis_") + model + "/" + model + "_z", path}) != 0) return -1;
    float* roi = load_region(path, mask);
    const int n = region_size(roi);
    if (region_is_empty(n, roi, path)) return -1;
    Q_mkdir("%s%s", "analysis_", model);
    Q_mkdir("%s%s/extracts/", "analysis_", model);
    kzm1_extract_load_model_maps_means(maps, model, means.data(), roi, get_kzm1_v_studymask(),
                                       m->GetVoxelsMask(), *get_kzm1_length(), n);
    reading.release();

    kzm1_print_text('a', "Generating report files");
    char table_path[Q_BUFFER], report_path[Q_BUFFER];
    Q_format(table_path, sizeof table_path, "%s%s/extracts/extract_%s.txt", "analysis_", model, mask);
    Q_format(report_path, sizeof report_path, "%s%s/extracts/extract_%s.htm", "analysis_", model, mask);
    write_outputs(table_path, report_path, [&](FILE* table, FILE* report) {
        libkzm1_report_extract_header(table, report, mask, model, n);
        libkzm1_report_extract_body(table, report, mask, model, maps, n, roi, nullptr, means.data());
        libkzm1_report_extract_footer(report);
    });
    kzm1_print_text('o', "Generating report files");
    free(roi);
    Q_open_browser_local("%s", report_path);
    kzm1_print('d');
    return 0;
}

int kzm1_extract(const char* mask)
{
    if (!usable_mask_name(mask)) return -1;
    kzm1_print_text('a', "Extracting mean values from masked maps");
    kzm1_load_studymask();
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "mask_%s.nii.gz", mask);
    float* roi = load_region(path, mask);
    const int n = region_size(roi);
    if (region_is_empty(n, roi, path)) return -1;
    kzm1_load_kzm_maps(1);

    const int count = *get_kzm_maps();
    const std::vector<std::string> names(get_kzm_vs_maps(), get_kzm_vs_maps() + count);
    std::vector<float> means(count);
    for (int i = 0; i < count; i++) means[i] = kzm1_extract_mean(n, roi, get_kzm1_vpv_maps()[i]);

    char table_path[Q_BUFFER], report_path[Q_BUFFER];
    Q_format(table_path, sizeof table_path, "extract_%s.txt", mask);
    Q_format(report_path, sizeof report_path, "extract_%s.htm", mask);
    write_outputs(table_path, report_path, [&](FILE* table, FILE* report) {
        libkzm1_report_extract_older(table, report, mask, names, n, means.data());
    });
    free(roi);
    kzm1_print('o');
    kzm1_show_report(report_path);
    kzm1_print('d');
    return 0;
}
