// Fuzzing harness of the NIfTI-1 reader: the input's first byte chooses the
// form of the file, the rest is its content:
//   0  a single file "map.nii"
//   1  a single file "map.nii.gz", the rest compressed by the harness
//   2  a single file "map.nii.gz" that is the rest as it is (a gzip stream)
//   3  a header/image pair: the first 348 bytes "map.hdr", the others "map.img"
// With the first byte's high bit a compressed map is first checked as a
// study's t map. A map that is read is also resampled onto a small MNI grid when its header
// gives a transform, as preprocessing does with a study's t map.
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "Q_grid.h"
#include "Q_nifti.h"
#include "fuzz_support.h"
#include "libkzm1_pp_inputs.h"

namespace {

const int MAX_VOLUMES = 16;

void write_gzip(const std::string& name, const uint8_t* data, size_t size)
{
    gzFile gz = gzopen(name.c_str(), "wb1");
    if (!gz || (size && gzwrite(gz, data, static_cast<unsigned>(size)) != static_cast<int>(size)) ||
        gzclose(gz) != Z_OK)
        abort();
}

// The file of the input's form; returns the name to read.
std::string write_map(uint8_t form, const uint8_t* data, size_t size)
{
    switch (form % 4) {
    case 0:
        fuzz::write_file("map.nii", data, size);
        return "map.nii";
    case 1:
        write_gzip("map.nii.gz", data, size);
        return "map.nii.gz";
    case 2:
        fuzz::write_file("map.nii.gz", data, size);
        return "map.nii.gz";
    default: {
        const size_t header = size < 348 ? size : 348;
        fuzz::write_file("map.hdr", data, header);
        fuzz::write_file("map.img", data + header, size - header);
        return "map.hdr";
    }
    }
}

// Trilinear resampling onto a 6 x 7 x 5 grid of 30 mm voxels around the origin.
void resample(nifti_1_header hdr, float* values)
{
    short dim[3] = {6, 7, 5};
    float size[3] = {30, 30, 30};
    float origin[3] = {-75, -105, -60};
    float out[6 * 7 * 5];
    char name[] = "map";
    Q_trilinear_interp(name, hdr, values, out, dim, size, origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    fuzz::run_in_folder([&] {
        const std::string name = write_map(data[0], data + 1, size - 1);
        nifti_1_header peeked;
        kzm1_pp_peek_nifti(name.c_str(), &peeked);
        // Preprocessing's check of a study's t map, which reads the header alone.
        if (name == "map.nii.gz" && data[0] & 0x80) kzm1_pp_check_image("map");

        nifti_1_header hdr;
        int volumes = 0, length = 0;
        float* v[MAX_VOLUMES] = {};
        Q_load_nifti_max(&hdr, &volumes, &length, v, MAX_VOLUMES, "%s", name.c_str());
        // The volumes are the caller's from here on; a refusal of the
        // resampling below must not leave them behind.
        struct Volumes {
            float** v;
            ~Volumes()
            {
                for (int i = 0; i < MAX_VOLUMES; i++) free(v[i]);
            }
        } owned{v};
        if (volumes >= 1 && (hdr.sform_code == Q_SFORM_MNI || hdr.sform_code == Q_SFORM_TALAIRACH))
            resample(hdr, v[0]);
    });
    return 0;
}
