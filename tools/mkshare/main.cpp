// mkshare <reference folder> <share folder> [voxel sizes in mm ...]
// mkshare --regions <share folder>
//
// Builds the read-only share folder of the suite from the 1 mm reference brain
// data of mricron-data (default voxel sizes 2, 4, 6 and 8 mm):
//   mask_gray_matter_%dmm.nii.gz        binary grey-matter mask
//   atlas_aal_wmt_%dmm.nii.gz           region codes R + BA/100
//   cor_gray_matter_%dmm.nii.gz         13 neighbour correlation volumes
//   indexes_gray_matter_%dmm.bin        earlier mask neighbours per voxel
//   kernels/KernelDimensionsAndWeights_cor_gray_matter_%dmm_*   imputation kernels
//   atlas_aal_wmt.nii.gz, kzm_template.nii.gz (2 mm), NOTICE
// With --regions it prints the table of region codes of a built share folder
// instead (tools/mkshare/README.md holds it).
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Q_nifti.h"
#include "Q_status.h"
#include "mkshare.h"

namespace {

const char* const TEMPLATE_NAME = "gray_matter";

// Creates the folder and any missing parents.
void make_folder(const std::string& path)
{
    // The search starts at index 1 so that the leading '/' of an absolute path does not produce an
    // empty first part; each prefix up to a slash is created in turn, an existing folder (EEXIST)
    // is accepted, and the last pass, with pos at npos, creates the full path.
    for (size_t pos = path.find('/', 1); ; pos = path.find('/', pos + 1)) {
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            Q_error("Folder '%s' cannot be created", part.c_str());
        if (pos == std::string::npos) break;
    }
}

// Header of the s mm MNI grid: x decreasing with i, origin (90, -126, -72);
// sform and qform (a half turn about y with qfac -1) both say MNI.
nifti_1_header grid_header(const mks_grid& g, const char* descrip)
{
    // Zeroing the whole header leaves every field not set below at zero, including the
    // off-diagonal sform entries, the intent fields and the scaling intercept.
    nifti_1_header h;
    memset(&h, 0, sizeof h);
    h.sizeof_hdr = 348;
    h.dim[0] = 3;
    h.dim[1] = (short)g.nx;
    h.dim[2] = (short)g.ny;
    h.dim[3] = (short)g.nz;
    for (int d = 4; d < 8; d++) h.dim[d] = 1;
    h.datatype = Q_NIFTI_FLOAT32;
    h.bitpix = 32;
    // pixdim[0] is qfac. The quaternion (0, 1, 0) gives the rotation diag(-1, 1, -1), and qfac -1
    // flips the third column, giving diag(-1, 1, 1), which matches the srow rows. For example, at
    // s = 2, voxel i = 45 lies at x = 90 - 2*45 = 0.
    h.pixdim[0] = -1;
    for (int d = 1; d < 4; d++) h.pixdim[d] = (float)g.s;
    for (int d = 4; d < 8; d++) h.pixdim[d] = 1;
    // The data starts after the 348-byte header and the 4 extension bytes that follow it.
    h.vox_offset = 352;
    h.scl_slope = 1;
    h.xyzt_units = 2;  // millimetres
    snprintf(h.descrip, sizeof h.descrip, "%s", descrip);
    h.qform_code = Q_SFORM_MNI;
    h.sform_code = Q_SFORM_MNI;
    h.quatern_b = 0;
    h.quatern_c = 1;
    h.quatern_d = 0;
    h.qoffset_x = 90;
    h.qoffset_y = -126;
    h.qoffset_z = -72;
    h.srow_x[0] = (float)-g.s;
    h.srow_x[3] = 90;
    h.srow_y[1] = (float)g.s;
    h.srow_y[3] = -126;
    h.srow_z[2] = (float)g.s;
    h.srow_z[3] = -72;
    // Four bytes copy "n+1" with its terminating null, marking a single-file NIfTI-1 image.
    memcpy(h.magic, "n+1", 4);
    return h;
}

// Files are written under a hidden temporary name in their folder and then
// renamed, so a file is complete or absent, and an interrupted run leaves
// nothing that a reader's file-name prefix could pick up.
std::string partial_name(const std::string& path)
{
    // For example, "share/kernels/K" becomes "share/kernels/.partial_K", and a bare "name" becomes
    // ".partial_name" in the current folder.
    const size_t slash = path.rfind('/');
    const size_t cut = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, cut) + ".partial_" + path.substr(cut);
}

// Q_save_nifti writes all the volumes, each of g.length() floats, into the partial file; only a
// successful rename gives the file its final name.
void save_volumes(const nifti_1_header& hdr, std::vector<float*> volumes, const mks_grid& g,
                  const std::string& path)
{
    const std::string partial = partial_name(path);
    Q_save_nifti(hdr, Q_INTENT_NONE, 0, (int)volumes.size(), (int)g.length(), volumes.data(), "%s",
                 partial.c_str());
    if (rename(partial.c_str(), path.c_str()) != 0) Q_error("File '%s' not writable", path.c_str());
}

// The map is taken as non-const because its data pointer must be a float* in the volume list.
void save_map(const nifti_1_header& hdr, std::vector<float>& map, const mks_grid& g,
              const std::string& path)
{
    save_volumes(hdr, {map.data()}, g, path);
}

// The blocks are written in order, and ok short-circuits so that nothing more is written after the
// first short fwrite. On any write, close or rename failure, the partial file is removed before
// the error.
void write_bytes(const std::string& path, const std::vector<std::pair<const void*, size_t>>& blocks)
{
    const std::string partial = partial_name(path);
    FILE* f = fopen(partial.c_str(), "wb");
    if (!f) Q_error("File '%s' not writable", path.c_str());
    bool ok = true;
    for (const auto& b : blocks) ok = ok && fwrite(b.first, 1, b.second, f) == b.second;
    if (fclose(f) != 0 || !ok || rename(partial.c_str(), path.c_str()) != 0) {
        remove(partial.c_str());
        Q_error("File '%s' not writable", path.c_str());
    }
}

// Names are collected first and removed only after closedir, so the folder is not changed while
// readdir walks it. A folder that cannot be opened removes nothing, while a failed remove is
// fatal.
void remove_files_with_prefix(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        if (remove(path.c_str()) != 0) Q_error("File '%s' cannot be removed", path.c_str());
    }
}

// Kernel file: the FWHM, then per voxel six extent bytes and the float weight.
void write_kernel(const mks_kernel& k, const mks_grid& g, const std::string& path)
{
    // The layout is 4 + 10n bytes: the FWHM float, then for voxel v its six extent bytes at 4 +
    // 10v and its weight at 4 + 10v + 6. For example, voxel 2 uses bytes 24 to 29 and 30 to 33.
    // Memcpy writes in native byte order with no alignment needs.
    const size_t n = g.length();
    std::vector<unsigned char> bytes(4 + 10 * n);
    memcpy(bytes.data(), &k.fwhm, 4);
    for (size_t v = 0; v < n; v++) {
        memcpy(&bytes[4 + 10 * v], &k.extents[6 * v], 6);
        memcpy(&bytes[4 + 10 * v + 6], &k.weights[v], 4);
    }
    write_bytes(path, {{bytes.data(), bytes.size()}});
}

const char* const NOTICE_TEXT =
    "This folder is built by the suite's tool mkshare from the reference brain data of\n"
    "the Debian package mricron-data (/usr/share/mricron/templates). Its maps are\n"
    "derived from:\n"
    "\n"
    "- ch2bet.nii.gz: the Colin27 single-subject MNI brain (Holmes CJ et al., Enhancement\n"
    "  of MR images using registration for signal averaging, J Comput Assist Tomogr\n"
    "  1998;22:324-333), brain-extracted; template, grey-matter probability and the\n"
    "  intensities of the correlation templates and kernels.\n"
    "- aal.nii.gz: the Automated Anatomical Labeling atlas, AAL (Tzourio-Mazoyer N et\n"
    "  al., NeuroImage 2002;15:273-289); region codes 1-116, the deep grey nuclei of the\n"
    "  masks and the brain extent of the masks.\n"
    "- JHU-WhiteMatter-labels-1mm.nii.gz: the JHU ICBM-DTI-81 white-matter labels\n"
    "  (Mori S et al., NeuroImage 2008;40:570-582; Hua K et al., NeuroImage\n"
    "  2008;39:336-347); white-matter tract codes 117-179 where a label names a tract of\n"
    "  the region table. The left-right orientation of its header is corrected.\n"
    "- brodmann.nii.gz: the Brodmann area map on the Colin27 brain distributed with the\n"
    "  same package; the Brodmann area in the hundredths of the region codes.\n"
    "\n"
    "See debian/copyright of mricron-data for the terms of these data.\n";

struct options {
    std::string reference;
    std::string share;
    std::vector<int> sizes;
};

options parse(int argc, char** argv)
{
    // With fewer than a reference and a share folder, the usage is printed and the program exits
    // with status 1.
    if (argc < 3) Q_print_usage_and_exit();
    options o;
    o.reference = argv[1];
    o.share = argv[2];
    for (int a = 3; a < argc; a++) {
        // atoi yields 0 for non-numeric text, so such text is rejected. Repeated sizes are kept
        // and build that size again, in the order given.
        const int s = atoi(argv[a]);
        if (s != 2 && s != 4 && s != 6 && s != 8) Q_error("Voxel size '%s' is not 2, 4, 6 or 8", argv[a]);
        o.sizes.push_back(s);
    }
    if (o.sizes.empty()) o.sizes = {2, 4, 6, 8};
    return o;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void build_size(const mks_reference& ref, const mks_tissue_model& model, int s,
                const std::string& share)
{
    const auto t0 = std::chrono::steady_clock::now();
    const mks_grid g = mks_make_grid(s);

    mks_resampled res;
    mks_resample(ref, model, g, &res);
    std::vector<float> mask = mks_grey_mask(res);
    size_t in_mask = 0;
    // Counts the nonzero mask voxels, used only in the progress line.
    for (float m : mask) in_mask += m != 0;

    const std::string size_mm = std::to_string(s) + "mm";
    const std::string tname = std::string(TEMPLATE_NAME) + "_" + size_mm;
    save_map(grid_header(g, "grey-matter mask"), mask, g, share + "/mask_" + tname + ".nii.gz");
    const nifti_1_header atlas_hdr = grid_header(g, "AAL + JHU tracts + BA/100");
    save_map(atlas_hdr, res.atlas, g, share + "/atlas_aal_wmt_" + size_mm + ".nii.gz");
    // Only the 2 mm build also writes the unsuffixed atlas and the Colin27 template.
    if (s == 2) {
        save_map(atlas_hdr, res.atlas, g, share + "/atlas_aal_wmt.nii.gz");
        save_map(grid_header(g, "Colin27 brain"), res.intensity, g,
                 share + "/kzm_template.nii.gz");
    }

    // model.mean[2] is the class printed as white, so intensities are scaled to the white-matter
    // mean before the correlations and kernels use them.
    const std::vector<float> norm = mks_normalised_intensity(res, g, model.mean[2]);
    std::vector<std::vector<float>> cor = mks_correlation_volumes(norm, g);
    std::vector<float*> volumes;
    for (auto& c : cor) volumes.push_back(c.data());
    save_volumes(grid_header(g, "neighbour correlations"), volumes, g,
                 share + "/cor_" + tname + ".nii.gz");

    // The table holds six int32 values per voxel: up to three pairs of an earlier mask neighbour's
    // index and its correlation volume, with -1 marking unused slots.
    const std::vector<int32_t> table = mks_neighbour_indexes(mask, g);
    write_bytes(share + "/indexes_" + tname + ".bin",
                {{table.data(), table.size() * sizeof(int32_t)}});

    // The imputation loads every file of this prefix: drop those of an earlier
    // kernel family before writing the current one.
    const std::string prefix = "KernelDimensionsAndWeights_cor_" + tname + "_";
    // Removing first means a family with fewer or renamed kernels leaves no stale file matching
    // the prefix.
    remove_files_with_prefix(share + "/kernels", prefix);
    for (const mks_kernel_kind& kind : mks_kernel_family(s)) {
        mks_kernel kernel;
        // Every kernel of the family is built from the same normalised intensities and mask as the
        // correlation volumes.
        mks_build_kernel(kind, norm, mask, g, &kernel);
        write_kernel(kernel, g,
                     share + "/kernels/KernelDimensionsAndWeights_cor_" + tname + "_" + kind.suffix);
    }
    printf("mkshare: %d mm: grid %d x %d x %d, %zu mask voxels, %.1f s\n", s, g.nx, g.ny, g.nz,
           in_mask, seconds_since(t0));
    fflush(stdout);
}

}  // namespace

void Q_print_usage_and_exit()
{
    printf("Usage: mkshare <reference folder> <share folder> [voxel sizes in mm: 2 4 6 8]\n"
           "       mkshare --regions <share folder>\n");
    exit(1);
}

int main(int argc, char** argv)
{
    // The --regions form is checked before parse, so it takes exactly one folder argument and
    // never loads reference data or writes anything.
    if (argc >= 2 && strcmp(argv[1], "--regions") == 0) {
        if (argc != 3) Q_print_usage_and_exit();
        mks_print_region_table(argv[2]);
        return 0;
    }
    const options o = parse(argc, argv);
    const auto t0 = std::chrono::steady_clock::now();

    mks_reference ref;
    // The reference is loaded and the tissue model is fitted once; every voxel size reuses both.
    mks_load_reference(o.reference, &ref);
    mks_tissue_model model;
    mks_fit_tissue_model(ref.brain, &model);
    printf("mkshare: tissue classes (mean, sd, weight): CSF %.1f %.1f %.2f, grey %.1f %.1f %.2f, "
           "white %.1f %.1f %.2f\n",
           model.mean[0], model.sd[0], model.weight[0], model.mean[1], model.sd[1],
           model.weight[1], model.mean[2], model.sd[2], model.weight[2]);

    // The kernels folder must exist before any build_size, because each size writes its kernel
    // files there.
    make_folder(o.share);
    make_folder(o.share + "/kernels");
    for (int s : o.sizes) build_size(ref, model, s, o.share);
    // NOTICE is written only after every size has been built.
    write_bytes(o.share + "/NOTICE", {{NOTICE_TEXT, strlen(NOTICE_TEXT)}});
    printf("mkshare: share folder '%s' built in %.1f s\n", o.share.c_str(), seconds_since(t0));
    return 0;
}
