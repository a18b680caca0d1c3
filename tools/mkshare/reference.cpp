// Reference data: loading and checking the 1 mm images of mricron-data, the
// JHU white-matter labels as tract codes, and the tissue model of the template.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Q_nifti.h"
#include "Q_status.h"
#include "mkshare.h"

namespace {

// What this builder knows of each reference image: file, grid, and the sform
// its header must hold. The JHU labels come in FSL's 182 x 218 x 182 MNI grid,
// whose header in this package declares x increasing with i although the data
// are stored with x decreasing (label 7, the right cortico-spinal tract, lies
// at i < 91); the true position is x = 90 - i, y = j - 126, z = k - 72.
struct reference_file {
    const char* name;
    int dim[3];
    float srow[3][4];
    int x0, y0, z0, sx;   // millimetre placement actually used
    int max_label;        // largest value expected (checks that it is the image we know)
};

const reference_file BRAIN = {"ch2bet.nii.gz", {181, 217, 181},
                              {{1, 0, 0, -90}, {0, 1, 0, -125}, {0, 0, 1, -71}},
                              -90, -125, -71, 1, 255};
const reference_file AAL = {"aal.nii.gz", {181, 217, 181},
                            {{1, 0, 0, -90}, {0, 1, 0, -125}, {0, 0, 1, -71}},
                            -90, -125, -71, 1, 116};
const reference_file BRODMANN = {"brodmann.nii.gz", {181, 217, 181},
                                 {{1, 0, 0, -90}, {0, 1, 0, -125}, {0, 0, 1, -71}},
                                 -90, -125, -71, 1, 52};
const reference_file JHU = {"JHU-WhiteMatter-labels-1mm.nii.gz", {182, 218, 182},
                            {{1, 0, 0, -91}, {0, 1, 0, -126}, {0, 0, 1, -72}},
                            90, -126, -72, -1, 48};

const char* const PACKAGE_HINT =
    "the share folder is built from the reference brain data of the Debian package "
    "mricron-data (apt-get install mricron-data)";

void load_reference_file(const std::string& folder, const reference_file& ref, mks_source* out)
{
    const std::string path = folder + "/" + ref.name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        Q_error("Reference image '%s' not found: %s", path.c_str(), PACKAGE_HINT);

    nifti_1_header hdr;
    int length = 0;
    float* data = nullptr;
    Q_load_nifti_one_or_die(&hdr, &length, &data, "%s", path.c_str());

    bool same = hdr.dim[1] == ref.dim[0] && hdr.dim[2] == ref.dim[1] && hdr.dim[3] == ref.dim[2];
    const float* srow[3] = {hdr.srow_x, hdr.srow_y, hdr.srow_z};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++) same = same && srow[r][c] == ref.srow[r][c];
    if (!same) {
        free(data);
        Q_error("Reference image '%s' differs from the expected %i x %i x %i grid of 1 mm with "
                "origin (%g, %g, %g): %s",
                path.c_str(), ref.dim[0], ref.dim[1], ref.dim[2], ref.srow[0][3], ref.srow[1][3],
                ref.srow[2][3], PACKAGE_HINT);
    }
    for (int i = 0; i < length; i++) {
        const float value = data[i];
        if (!(value >= 0 && value <= (float)ref.max_label) || value != std::floor(value)) {
            free(data);
            Q_error("Reference image '%s' holds the unexpected value %g at voxel %i: %s",
                    path.c_str(), value, i, PACKAGE_HINT);
        }
    }
    out->v.assign(data, data + length);
    free(data);
    out->nx = ref.dim[0];
    out->ny = ref.dim[1];
    out->nz = ref.dim[2];
    out->x0 = ref.x0;
    out->y0 = ref.y0;
    out->z0 = ref.z0;
    out->sx = ref.sx;
}

// JHU label -> tract code of the region table, by the tract each label names
// (or carries, where the label names a structure the table has no entry for):
// left code, right code. The pontine crossing tract is split at the midline.
struct tract_entry {
    int label;
    int left;
    int right;
    bool by_side;  // one label for both sides: the side of the point decides
};
const tract_entry TRACTS[] = {
    {1, 139, 139, false},   // middle cerebellar peduncle
    {2, 172, 173, true},    // pontine crossing tract -> left / right pons
    {3, 132, 132, false},   // genu of corpus callosum
    {4, 132, 132, false},   // body of corpus callosum
    {5, 132, 132, false},   // splenium of corpus callosum
    {7, 134, 134, false},   // corticospinal tract R
    {8, 133, 133, false},   // corticospinal tract L
    {15, 134, 134, false},  // cerebral peduncle R (descending cortico-spinal fibres)
    {16, 133, 133, false},  // cerebral peduncle L
    {17, 119, 119, false},  // anterior limb of internal capsule R (anterior thalamic radiation)
    {18, 118, 118, false},  // anterior limb of internal capsule L
    {29, 169, 169, false},  // posterior thalamic radiation (optic radiation) R
    {30, 168, 168, false},  // posterior thalamic radiation (optic radiation) L
    {31, 167, 167, false},  // sagittal stratum (inferior longitudinal fasciculus) R
    {32, 166, 166, false},  // sagittal stratum (inferior longitudinal fasciculus) L
    {35, 130, 130, false},  // cingulum (cingulate gyrus) R
    {36, 127, 127, false},  // cingulum (cingulate gyrus) L
    {37, 130, 130, false},  // cingulum (hippocampus) R
    {38, 127, 127, false},  // cingulum (hippocampus) L
    {41, 177, 177, false},  // superior longitudinal fasciculus R -> SLF II
    {42, 176, 176, false},  // superior longitudinal fasciculus L -> SLF II
    {45, 131, 131, false},  // uncinate fasciculus R
    {46, 129, 129, false},  // uncinate fasciculus L
    {47, 132, 132, false},  // tapetum R (callosal fibres)
    {48, 132, 132, false},  // tapetum L
};

// AAL labels 71-78: caudate, putamen, pallidum, thalamus (left and right).
const int DEEP_GREY_FIRST = 71;
const int DEEP_GREY_LAST = 78;

double normal_density(double x, double mean, double sd)
{
    const double z = (x - mean) / sd;
    return std::exp(-0.5 * z * z) / (sd * 2.5066282746310002);
}

}  // namespace

int mks_tract_code(int jhu_label, int x_mm)
{
    for (const tract_entry& e : TRACTS) {
        if (e.label != jhu_label) continue;
        if (e.by_side) return x_mm < 0 ? e.left : e.right;
        return e.left;
    }
    return 0;
}

bool mks_is_deep_grey(int aal_label)
{
    return aal_label >= DEEP_GREY_FIRST && aal_label <= DEEP_GREY_LAST;
}

void mks_load_reference(const std::string& folder, mks_reference* ref)
{
    load_reference_file(folder, BRAIN, &ref->brain);
    load_reference_file(folder, AAL, &ref->aal);
    load_reference_file(folder, BRODMANN, &ref->brodmann);
    load_reference_file(folder, JHU, &ref->tracts);

    // Labels become tract codes once, at their true positions.
    mks_source& t = ref->tracts;
    for (int k = 0; k < t.nz; k++)
        for (int j = 0; j < t.ny; j++)
            for (int i = 0; i < t.nx; i++) {
                const size_t idx = (size_t)i + (size_t)t.nx * ((size_t)j + (size_t)t.ny * k);
                const int x_mm = t.x0 + t.sx * i;
                t.v[idx] = (float)mks_tract_code((int)t.v[idx], x_mm);
            }
}

void mks_fit_tissue_model(const mks_source& brain, mks_tissue_model* model)
{
    // Histogram of the brain's integer intensities; EM on the histogram.
    std::vector<double> hist(256, 0.0);
    double total = 0;
    for (float value : brain.v) {
        if (value > 0) {
            hist[(int)value] += 1;
            total += 1;
        }
    }
    if (total == 0) Q_error("Reference brain image holds no brain voxel");

    // Start from the 10th, 45th and 80th percentiles.
    const double start_q[3] = {0.10, 0.45, 0.80};
    double mean[3], sd[3], weight[3];
    for (int c = 0; c < 3; c++) {
        double cum = 0;
        int v = 1;
        while (v < 255 && cum + hist[v] < start_q[c] * total) cum += hist[v++];
        mean[c] = v;
        sd[c] = 10;
        weight[c] = 1.0 / 3;
    }
    for (int iter = 0; iter < 500; iter++) {
        double sw[3] = {0, 0, 0}, sx[3] = {0, 0, 0}, sxx[3] = {0, 0, 0};
        for (int v = 1; v < 256; v++) {
            if (hist[v] == 0) continue;
            double p[3], sum = 0;
            for (int c = 0; c < 3; c++) sum += p[c] = weight[c] * normal_density(v, mean[c], sd[c]);
            if (sum <= 0) continue;
            for (int c = 0; c < 3; c++) {
                const double w = hist[v] * p[c] / sum;
                sw[c] += w;
                sx[c] += w * v;
                sxx[c] += w * v * v;
            }
        }
        for (int c = 0; c < 3; c++) {
            if (sw[c] <= 0) continue;
            mean[c] = sx[c] / sw[c];
            sd[c] = std::max(1.0, std::sqrt(std::max(0.0, sxx[c] / sw[c] - mean[c] * mean[c])));
            weight[c] = sw[c] / total;
        }
    }
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int a, int b) { return mean[a] < mean[b]; });
    for (int c = 0; c < 3; c++) {
        model->mean[c] = mean[order[c]];
        model->sd[c] = sd[order[c]];
        model->weight[c] = weight[order[c]];
    }
    model->p_grey[0] = 0;
    for (int v = 1; v < 256; v++) {
        double p[3], sum = 0;
        for (int c = 0; c < 3; c++)
            sum += p[c] = model->weight[c] * normal_density(v, model->mean[c], model->sd[c]);
        model->p_grey[v] = sum > 0 ? (float)(p[1] / sum) : 0.0f;
    }
}
