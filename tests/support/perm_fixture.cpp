#include "perm_fixture.h"

#include "nifti_writer.h"
#include "testkit.h"

#include <sys/stat.h>

namespace kzm_test {

PermGrid PermGrid::box(int nx, int ny, int nz, int border)
{
    PermGrid g;
    g.nx = nx;
    g.ny = ny;
    g.nz = nz;
    g.mask.assign((size_t)g.voxels(), 0.0);
    for (int z = border; z < nz - border; z++)
        for (int y = border; y < ny - border; y++)
            for (int x = border; x < nx - border; x++)
                g.mask[(size_t)g.index(x, y, z)] = 1;
    return g;
}

int PermGrid::inside() const
{
    int n = 0;
    for (double value : mask)
        n += value != 0;
    return n;
}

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

std::vector<int32_t> face_neighbour_records(const PermGrid& grid)
{
    std::vector<int32_t> records((size_t)grid.voxels() * 6, -1);
    for (int z = 0; z < grid.nz; z++)
        for (int y = 0; y < grid.ny; y++)
            for (int x = 0; x < grid.nx; x++) {
                const int v = grid.index(x, y, z);
                if (grid.mask[(size_t)v] == 0)
                    continue;
                const int candidates[3][2] = {{x > 0 ? grid.index(x - 1, y, z) : -1, 4},
                                              {y > 0 ? grid.index(x, y - 1, z) : -1, 10},
                                              {z > 0 ? grid.index(x, y, z - 1) : -1, 12}};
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
        const uint32_t u = (uint32_t)value;
        for (int b = 0; b < 4; b++)
            bytes.push_back((char)((u >> (8 * b)) & 0xFF));
    }
    write_file(root + "/share/indexes_" + name + ".bin", bytes);
    NiftiFixture image = grid_image(grid);
    image.set_dims({(short)grid.nx, (short)grid.ny, (short)grid.nz, (short)cor.size()});
    for (float r : cor)
        image.values.insert(image.values.end(), (size_t)grid.voxels(), r);
    write_nifti(root + "/share/cor_" + name + ".nii.gz", image);
}

std::vector<float> face_correlations(float rx, float ry, float rz)
{
    std::vector<float> cor(13, 0.0f);
    cor[4] = rx;
    cor[10] = ry;
    cor[12] = rz;
    return cor;
}

}  // namespace kzm_test
