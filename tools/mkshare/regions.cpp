// The table of atlas region codes of a built share folder, in Markdown: each
// code with the name that the reports print for it, the reference label it
// comes from, and how many voxels carry it in the atlas and inside the
// grey-matter study mask at each voxel size. tools/mkshare/README.md holds its
// output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Q_atlas.h"
#include "Q_nifti.h"
#include "mkshare.h"

namespace {

const int SIZES[] = {2, 4, 6, 8};
const int REGION_CODES = 179;
const int AAL_LAST = 116;  // AAL labels are the region codes 1-116 themselves
const int JHU_LAST = 48;   // labels of JHU-WhiteMatter-labels-1mm.nii.gz

std::vector<float> load_map(const std::string& path)
{
    nifti_1_header hdr;
    int length = 0;
    float* values = nullptr;
    Q_load_nifti_one_or_die(&hdr, &length, &values, "%s", path.c_str());
    std::vector<float> map(values, values + length);
    free(values);
    return map;
}

// Voxels per region code (integer part of the atlas value), over the whole
// grid or inside the mask only.
std::vector<long> count_codes(const std::vector<float>& atlas, const std::vector<float>* mask)
{
    std::vector<long> counts(REGION_CODES + 1, 0);
    for (size_t v = 0; v < atlas.size(); v++) {
        const int code = (int)atlas[v];
        if (code < 1 || code > REGION_CODES) continue;
        if (mask && (*mask)[v] == 0) continue;
        counts[code]++;
    }
    return counts;
}

// The reference labels that the builder turns into the code.
std::string source_of(int code)
{
    if (code <= AAL_LAST) return "AAL " + std::to_string(code);
    std::string labels;
    for (int label = 1; label <= JHU_LAST; label++) {
        // The midline tracts take their side from x; -1 and 1 mm stand for the two sides.
        if (mks_tract_code(label, -1) != code && mks_tract_code(label, 1) != code) continue;
        labels += (labels.empty() ? "JHU " : ", ") + std::to_string(label);
    }
    return labels.empty() ? "none" : labels;
}

}  // namespace

void mks_print_region_table(const std::string& share)
{
    const std::vector<long> in_atlas =
        count_codes(load_map(share + "/atlas_aal_wmt_2mm.nii.gz"), nullptr);
    std::vector<std::vector<long>> in_mask;
    for (int s : SIZES) {
        const std::string mm = std::to_string(s) + "mm";
        const std::vector<float> mask = load_map(share + "/mask_gray_matter_" + mm + ".nii.gz");
        in_mask.push_back(count_codes(load_map(share + "/atlas_aal_wmt_" + mm + ".nii.gz"), &mask));
    }
    printf("| code | name in the reports | from | atlas voxels at 2 mm | "
           "grey-matter mask voxels at 2 / 4 / 6 / 8 mm |\n");
    printf("|---|---|---|---|---|\n");
    for (int code = 1; code <= REGION_CODES; code++) {
        char name[Q_MNI_LABEL_SIZE];
        Q_get_mni_label(name, (float)code);
        printf("| %d | %s | %s | %ld | %ld / %ld / %ld / %ld |\n", code, name,
               source_of(code).c_str(), in_atlas[code], in_mask[0][code], in_mask[1][code],
               in_mask[2][code], in_mask[3][code]);
    }
}
