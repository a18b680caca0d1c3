// A small NIfTI-1 byte writer and reader for test fixtures, independent of the
// library's own NIfTI module: it lays out the 348-byte header by byte offsets.
#ifndef KZM_NIFTI_WRITER_H
#define KZM_NIFTI_WRITER_H

#include <string>
#include <vector>

namespace kzm_test {

// Everything that goes into a fixture image. The defaults describe a float
// image of 2 x 2 x 2 voxels on an MNI grid of 2 mm voxels.
struct NiftiFixture {
    short dim[8] = {3, 2, 2, 2, 1, 1, 1, 1};
    short datatype = 16;      // 2 uint8, 4 int16, 8 int32, 16 float32, 64 float64, ...
    short bitpix = -1;        // -1: the datatype's own size in bits
    bool big_endian = false;  // byte order of header and samples
    float pixdim[8] = {1, 2, 2, 2, 1, 1, 1, 1};
    float vox_offset = -1;    // -1: 352 for single files, 0 for pairs (whose image file
                              // then starts with this many zero bytes)
    float scl_slope = 1;
    float scl_inter = 0;
    short intent_code = 0;
    float intent_p1 = 0;
    short qform_code = 0;
    float quatern[3] = {0, 0, 0};   // quatern_b, quatern_c, quatern_d
    float qoffset[3] = {0, 0, 0};   // qoffset_x, qoffset_y, qoffset_z
    short sform_code = 4;
    float srow_x[4] = {-2, 0, 0, 90};
    float srow_y[4] = {0, 2, 0, -126};
    float srow_z[4] = {0, 0, 2, -72};
    std::string descrip;
    std::string magic;        // empty: "n+1" for single files, "ni1" for pairs
    int sizeof_hdr = 348;
    std::vector<double> values;  // samples in file order, converted to datatype
    size_t cut_bytes = 0;     // bytes removed from the end of the file (truncation)

    // Sets dim[0..3] and a diagonal sform of signed voxel sizes and origin.
    void set_grid(short nx, short ny, short nz, const float size[3], const float origin[3]);
    // Sets dim[0] and dim[1..] from a list of sizes (at most 7).
    void set_dims(const std::vector<short>& sizes);
    // Number of samples that the dimensions describe (product of dim[1..dim[0]]).
    size_t samples() const;
};

// Writes the fixture to path; the form follows the name: ".nii.gz" gzip single
// file, ".nii" plain single file, ".hdr" header plus ".img" image. Returns path.
std::string write_nifti(const std::string& path, const NiftiFixture& fixture);

// The bytes of a single-file image (header, extension flag, samples).
std::string nifti_single_file_bytes(const NiftiFixture& fixture);

// An image read back by the test's own reader (single files, plain or gzip).
struct NiftiImage {
    int sizeof_hdr = 0;
    short dim[8] = {};
    short datatype = 0;
    short bitpix = 0;
    short intent_code = 0;
    float intent_p1 = 0;
    float vox_offset = 0;
    float scl_slope = 0;
    float scl_inter = 0;
    short qform_code = 0;
    float quatern[3] = {};
    float qoffset[3] = {};
    short sform_code = 0;
    float pixdim[8] = {};
    float srow_x[4] = {};
    float srow_y[4] = {};
    float srow_z[4] = {};
    std::string descrip;
    std::string magic;       // the four magic bytes
    std::string raw;         // every byte of the (decompressed) file
    std::vector<float> values;  // samples after vox_offset, as float (unscaled)
};

// Reads a single-file image in either byte order; false when the file cannot
// be read or is shorter than its header and samples.
bool read_nifti(const std::string& path, NiftiImage* image);

// Decompresses a gzip file (or returns a plain file's bytes).
std::string read_gz(const std::string& path);

}  // namespace kzm_test

#endif
