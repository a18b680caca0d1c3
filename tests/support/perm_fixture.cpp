/*
 * Builds on-disk fixtures for the permutation tests on a PermGrid: a box-shaped mask, maps on a 2
 * mm grid whose origin is -20 mm on each axis, neighbour index files and correlation volumes for a
 * share folder, synthetic imputation kernels, and a whole model folder. write_perm_model is the
 * entry point that ties these together. It writes the kernels, mask and study table, changes into
 * the folder to save the configuration, map list, per-imputation effect and variance files and fit
 * maps, and then changes back. Every map goes through grid_image, so all fixtures share one
 * geometry. Per-voxel lists inside the mask follow grid order with x fastest, matching
 * PermGrid::index.
 */
#include "perm_fixture.h"

#include "libkzm1_conf.h"
#include "libkzm1_grf.h"
#include "libkzm1_state.h"
#include "nifti_writer.h"
#include "testkit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kzm_test {

PermGrid PermGrid::box(int nx, int ny, int nz, int border)
{
    PermGrid g;
    g.nx = nx;
    g.ny = ny;
    g.nz = nz;
    // The mask starts all zero, so only the loops below mark voxels inside. For example, box(5, 5,
    // 5, 1) marks x, y and z in 1..3, which is 27 voxels. When 2 * border >= a size, the loops do
    // not run and the mask stays empty.
    g.mask.assign((size_t)g.voxels(), 0.0);
    for (int z = border; z < nz - border; z++)
        for (int y = border; y < ny - border; y++)
            for (int x = border; x < nx - border; x++)
                g.mask[(size_t)g.index(x, y, z)] = 1;
    return g;
}

// Counts nonzero mask entries; this is the length of every compact per-voxel vector in the model
// fixture (effects, variances, bounds).
int PermGrid::inside() const
{
    int n = 0;
    for (double value : mask)
        n += value != 0;
    return n;
}

// Sets only the geometry, with a voxel size of 2 and an origin of -20 per axis; callers fill
// values, and the sample type stays NiftiFixture's default.
static NiftiFixture grid_image(const PermGrid& grid)
{
    NiftiFixture image;
    const float size[3] = {2, 2, 2}, origin[3] = {-20, -20, -20};
    image.set_grid((short)grid.nx, (short)grid.ny, (short)grid.nz, size, origin);
    return image;
}

void write_perm_mask(const std::string& folder, const PermGrid& grid)
{
    NiftiFixture image = grid_image(grid);
    image.values = grid.mask;
    write_nifti(folder + "/kzm_mask.nii.gz", image);
}

void write_perm_map(const std::string& path, const PermGrid& grid, const std::vector<float>& values,
                    short intent_code)
{
    NiftiFixture image = grid_image(grid);
    // The floats are widened to double and taken in grid order, one per voxel.
    image.values.assign(values.begin(), values.end());
    image.intent_code = intent_code;
    write_nifti(path, image);
}

void write_perm_atlas(const std::string& root, const PermGrid& grid)
{
    std::vector<float> atlas((size_t)grid.voxels());
    // v % nx is the x coordinate because x runs fastest. With nx = 5, columns 0 and 1 get 2001 and
    // columns 2 to 4 get 2002.
    for (int v = 0; v < grid.voxels(); v++) atlas[(size_t)v] = v % grid.nx < grid.nx / 2 ? 2001 : 2002;
    write_perm_map(root + "/share/atlas_aal_wmt_2mm.nii.gz", grid, atlas);
}

std::vector<int32_t> face_neighbour_records(const PermGrid& grid)
{
    // Starting every slot at -1 leaves voxels outside the mask, and the slots after a voxel's last
    // pair, marked -1.
    std::vector<int32_t> records((size_t)grid.voxels() * 6, -1);
    for (int z = 0; z < grid.nz; z++)
        for (int y = 0; y < grid.ny; y++)
            for (int x = 0; x < grid.nx; x++) {
                const int v = grid.index(x, y, z);
                if (grid.mask[(size_t)v] == 0)
                    continue;
                // Each candidate pairs a neighbour index (-1 at the grid's low face) with its
                // correlation volume number, which face_correlations fills: 4 for x-1, 10 for y-1
                // and 12 for z-1.
                const int candidates[3][2] = {{x > 0 ? grid.index(x - 1, y, z) : -1, 4},
                                              {y > 0 ? grid.index(x, y - 1, z) : -1, 10},
                                              {z > 0 ? grid.index(x, y, z - 1) : -1, 12}};
                // Accepted pairs are packed from slot 0, so they sit together; a voxel with all
                // three neighbours fills all six slots.
                int pairs = 0;
                for (const auto& c : candidates)
                    if (c[0] >= 0 && grid.mask[(size_t)c[0]] != 0) {
                        records[(size_t)v * 6 + 2 * pairs] = c[0];
                        records[(size_t)v * 6 + 2 * pairs + 1] = c[1];
                        pairs++;
                    }
            }
    return records;
}

void write_perm_share(const std::string& root, const std::string& name, const PermGrid& grid,
                      const std::vector<int32_t>& records, const std::vector<float>& cor)
{
    mkdir((root + "/share").c_str(), 0755);
    std::string bytes;
    for (int32_t value : records) {
        // Casting to unsigned makes the shifts well defined for -1. Bytes go least significant
        // first on any host, so -1 becomes FF FF FF FF and 4 becomes 04 00 00 00.
        const uint32_t u = (uint32_t)value;
        for (int b = 0; b < 4; b++)
            bytes.push_back((char)((u >> (8 * b)) & 0xFF));
    }
    write_file(root + "/share/indexes_" + name + ".bin", bytes);
    NiftiFixture image = grid_image(grid);
    // A 4D image whose fourth dimension is the number of correlation volumes.
    image.set_dims({(short)grid.nx, (short)grid.ny, (short)grid.nz, (short)cor.size()});
    // Samples go volume after volume, with voxels() copies of cor[c] for each volume c, so the
    // voxel index runs fastest.
    for (float r : cor)
        image.values.insert(image.values.end(), (size_t)grid.voxels(), r);
    write_nifti(root + "/share/cor_" + name + ".nii.gz", image);
}

std::vector<float> face_correlations(float rx, float ry, float rz)
{
    // Thirteen volumes, of which only the face volumes 4, 10 and 12 are nonzero.
    std::vector<float> cor(13, 0.0f);
    cor[4] = rx;
    cor[10] = ry;
    cor[12] = rz;
    return cor;
}

// The moderator age, and a covariate (the fraction of women) that is not
// age over again, for a nuisance beside it.
const char* const PERM_TABLE =
    "study\tn1\tn2\tage\tfemale\n"
    "s1\t12\tNA\t30\t0.55\n"
    "s2\t10\t8\t41\t0.30\n"
    "s3\t15\tNA\t35\t0.70\n"
    "s4\t9\t7\t52\t0.45\n"
    "s5\t11\tNA\t46\t0.60\n";

// Study j's imputation i: smooth effects that differ by study and imputation,
// and their variances k1 + k2 g^2 (the image study s2 with its factor on k1).
static std::vector<float> imputed_effects(int j, int i, int inside)
{
    // Varies with the mask position x, the study j and the imputation i. Only the 0.05 cosine term
    // depends on i, so imputations of one study differ by at most 0.1. For j = 0, i = 0 and x = 0
    // the value is 0 + 0 + 0.05 - 0.1 = -0.05.
    std::vector<float> g((size_t)inside);
    for (int x = 0; x < inside; x++)
        g[(size_t)x] = 0.4f * std::sin(0.3f * x + j) + 0.1f * j + 0.05f * std::cos(1.7f * x * (i + 1)) - 0.1f;
    return g;
}

static std::vector<float> imputed_variances(int j, const std::vector<float>& g, const PermModel& model)
{
    // These are the sample sizes of rows s1 to s5 of PERM_TABLE, with 0 where the table has NA.
    const int n1[5] = {12, 10, 15, 9, 11}, n2[5] = {0, 8, 0, 7, 0};
    float k1, k2;
    kzm1_k1_k2_of_study(n1[j], n2[j], &k1, &k2);
    // Study s2 always gets this k1, even when imageFactor is 1: (1/10 + 1/8) * factor, which is
    // 0.225 at a factor of 1 and 0.45 at 2.
    if (j == 1)
        k1 = (float)((1.0 / n1[j] + 1.0 / n2[j]) * model.imageFactor);
    std::vector<float> v(g.size());
    for (size_t x = 0; x < g.size(); x++)
        v[x] = g[x] * g[x] * k2 + k1;
    return v;
}

// The grid map of values given at the mask's voxels in order, 0 elsewhere.
static NiftiFixture grid_map(const PermGrid& grid, const std::vector<double>& inside)
{
    // Scatters inside values onto mask voxels in grid order and leaves 0 elsewhere; inside needs
    // at least one value per mask voxel.
    NiftiFixture image = grid_image(grid);
    image.values.assign((size_t)grid.voxels(), 0.0);
    size_t x = 0;
    for (int v = 0; v < grid.voxels(); v++)
        if (grid.mask[(size_t)v] != 0)
            image.values[(size_t)v] = inside[x++];
    return image;
}

// What the maximum-likelihood fit and preprocessing leave for the peak
// studies (all but an image study s2): bounds around a smooth effect, half a
// width of 0.3 (s4: none at every third voxel), the coefficient maps (the
// intercept and the moderator's slope) and tau2.
static void write_fit_maps(const PermGrid& grid, const PermModel& model, int inside)
{
    // Paths are relative, because write_perm_model calls this after changing into the model
    // folder.
    mkdir("pp", 0755);
    for (int j = 0; j < 5; j++) {
        // This image-study branch matches the map list built in write_perm_model: effect and
        // variance maps of imputation 0 instead of bounds.
        if (j == 1 && model.imageFactor != 1) {
            // The image study's preprocessed maps: its first imputation.
            const std::vector<float> g = imputed_effects(j, 0, inside), v = imputed_variances(j, g, model);
            write_nifti("pp/s2.nii.gz", grid_map(grid, std::vector<double>(g.begin(), g.end())));
            write_nifti("pp/s2_var.nii.gz", grid_map(grid, std::vector<double>(v.begin(), v.end())));
            continue;
        }
        std::vector<double> lower((size_t)inside), upper((size_t)inside);
        for (int x = 0; x < inside; x++) {
            // The centre is imputed_effects without its imputation-dependent cosine term. For j =
            // 0 and x = 0 it is -0.1, which gives bounds of -0.4 and 0.2.
            const double centre = 0.4 * std::sin(0.3 * x + j) + 0.1 * j - 0.1;
            // For s4 (j == 3), every third mask voxel gets lower equal to upper.
            const double half = j == 3 && x % 3 == 0 ? 0 : 0.3;
            lower[(size_t)x] = centre - half;
            upper[(size_t)x] = centre + half;
        }
        const std::string study = "pp/s" + std::to_string(j + 1);
        write_nifti(study + "_lower.nii.gz", grid_map(grid, lower));
        write_nifti(study + "_upper.nii.gz", grid_map(grid, upper));
    }
    // A nonempty moderator adds a second coefficient volume for its slope.
    const int coefficients = model.var1[0] != '\0' ? 2 : 1;
    NiftiFixture coef = grid_image(grid);
    coef.set_dims({(short)grid.nx, (short)grid.ny, (short)grid.nz, (short)coefficients});
    std::vector<double> intercept((size_t)inside), slope((size_t)inside, 0.002), tau2((size_t)inside, 0.02);
    for (int x = 0; x < inside; x++)
        intercept[(size_t)x] = 0.15 * std::sin(0.2 * x);
    // The intercept volume comes first and the slope volume, a constant 0.002, is appended after
    // it; tau2 is a constant 0.02.
    coef.values = grid_map(grid, intercept).values;
    if (coefficients == 2) {
        const std::vector<double> second = grid_map(grid, slope).values;
        coef.values.insert(coef.values.end(), second.begin(), second.end());
    }
    mkdir("analysis_M", 0755);
    mkdir("analysis_M/mi", 0755);
    write_nifti("analysis_M/mi/coeff.nii.gz", coef);
    write_nifti("analysis_M/mi/tau2.nii.gz", grid_map(grid, tau2));
}

// Each file starts with 4 bytes holding the float fwhm (4 for reach 1, 8 for reach 2) in host byte
// order. After that come 10 bytes for every grid voxel: six extent bytes and a float weight, all
// zero outside the mask.
void write_perm_kernels(const std::string& root, const PermGrid& grid)
{
    mkdir((root + "/share").c_str(), 0755);
    mkdir((root + "/share/kernels").c_str(), 0755);
    for (int reach = 1; reach <= 2; reach++) {
        const float fwhm = 4.0f * reach;
        std::string bytes(reinterpret_cast<const char*>(&fwhm), 4);
        for (int v = 0; v < grid.voxels(); v++) {
            unsigned char e[6] = {0, 0, 0, 0, 0, 0};
            float weight = 0;
            if (grid.mask[(size_t)v] != 0) {
                // Inverts PermGrid::index to get x, y and z.
                const int c[3] = {v % grid.nx, v / grid.nx % grid.ny, v / grid.nx / grid.ny};
                const int n[3] = {grid.nx, grid.ny, grid.nz};
                for (int a = 0; a < 3; a++) {
                    // Extents are clipped at the faces. With reach 2, x = 1 gives a low extent of
                    // 1, and x = nx - 1 gives a high extent of 0.
                    e[2 * a] = (unsigned char)std::min(reach, c[a]);
                    e[2 * a + 1] = (unsigned char)std::min(reach, n[a] - 1 - c[a]);
                }
                float* k = kzm1_grf_genSynthKernel(e[0], e[1], e[2], e[3], e[4], e[5], fwhm);
                // The number of floats read from the kernel is the product of (low + high + 1) per
                // axis, for example 27 when every extent is 1. The weight is their sum of squares,
                // and the kernel is released with free.
                const int size = (e[0] + e[1] + 1) * (e[2] + e[3] + 1) * (e[4] + e[5] + 1);
                for (int b = 0; b < size; b++)
                    weight += k[b] * k[b];
                free(k);
            }
            bytes.append(reinterpret_cast<const char*>(e), 6);
            bytes.append(reinterpret_cast<const char*>(&weight), 4);
        }
        write_file(root + "/share/kernels/KernelDimensionsAndWeights_cor_tpl_k" + std::to_string(reach), bytes);
    }
}

// The kernels, mask and table are written with the folder prefix. If getcwd or chdir fails, the
// function returns with only these written.
void write_perm_model(const std::string& folder, const PermGrid& grid, const PermModel& model)
{
    write_perm_kernels(folder, grid);
    write_perm_mask(folder, grid);
    write_file(folder + "/kzm_table.txt", PERM_TABLE);
    const int inside = grid.inside();
    char old[4096];
    if (getcwd(old, sizeof old) == nullptr || chdir(folder.c_str()) != 0)
        return;
    // Runs with the model folder as the working folder, so SaveConf writes there.
    RuvoKzmConf conf;
    conf.AddNewModel("M");
    RuvoKzmModelConf* mc = conf.GetModelConf("M");
    mc->SetNImputs(model.imputations);
    mc->SetVoxelsMask(inside);
    mc->SetCorTemplate("tpl");
    mc->SetVar1(model.var1);
    mc->SetHyp(model.hyp[0], model.hyp[1], model.hyp[2], model.hyp[3], model.hyp[4]);
    mc->SetNThreads(model.threads);
    mc->SetAccurateHeterogeneity(model.accurate != 0);
    mc->SetNStudies(5);
    conf.SaveConf();
    // The map list of the preprocessing: bound maps of peak studies, effect
    // and variance maps of the image study.
    std::string maps;
    for (int j = 1; j <= 5; j++) {
        const std::string study = "pp/s" + std::to_string(j);
        // With imageFactor 2, s2 lists "pp/s2" and "pp/s2_var" while the other studies list their
        // "_lower" and "_upper" maps.
        maps += j == 2 && model.imageFactor != 1 ? study + "\n" + study + "_var\n"
                                                 : study + "_lower\n" + study + "_upper\n";
    }
    write_file("kzm_maps.txt", maps);
    if (model.imageFactor != 1) {
        // The s2 image itself is empty. The factor is written with "%f", so 2 becomes "2.000000".
        write_file("s2.nii.gz", "");
        char factor[32];
        snprintf(factor, sizeof factor, "%f", model.imageFactor);
        write_file("s2.var_reduction.txt", factor);
    }
    for (int i = 0; i < model.imputations; i++) {
        char dir[64];
        // One folder per imputation with a five-digit number, for example i00003 for i = 3. The
        // mkdir calls just below are repeated each pass, and a folder that already exists is left
        // as it is.
        snprintf(dir, sizeof dir, "analysis_M/mi/i%05d", i);
        mkdir("analysis_M", 0755);
        mkdir("analysis_M/mi", 0755);
        mkdir(dir, 0755);
        for (int j = 0; j < 5; j++) {
            const std::vector<float> g = imputed_effects(j, i, inside), v = imputed_variances(j, g, model);
            char name[128];
            snprintf(name, sizeof name, "%s/s%d_I%05d", dir, j + 1, i);
            // Raw floats in host byte order, inside() values per file, with names such as
            // analysis_M/mi/i00000/s1_I00000.kzmimage.bin.
            write_file(std::string(name) + ".kzmimage.bin",
                       std::string(reinterpret_cast<const char*>(g.data()), g.size() * 4));
            write_file(std::string(name) + "_var.kzmimage.bin",
                       std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
        }
    }
    write_fit_maps(grid, model, inside);
    // The report of the maximum-likelihood step, which every fit writes
    // first: with it the folder is the model's analysis folder.
    mkdir("analysis_M", 0755);
    mkdir("analysis_M/mi", 0755);
    write_file("analysis_M/mi/mle_report.txt", "MLE of model M\n");
    // Restores the caller's working folder; the function returns either way.
    if (chdir(old) != 0)
        return;
}

}  // namespace kzm_test
