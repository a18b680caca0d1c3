// Fixture images for the tests, laid out byte by byte after the NIfTI-1
// standard (header offsets written out here, not taken from the library).
#include "nifti_writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <zlib.h>

namespace kzm_test {

namespace {

// Byte offsets of the header fields that fixtures set.
enum Offset {
    OFF_SIZEOF_HDR = 0,
    OFF_DIM = 40,
    OFF_INTENT_P1 = 56,
    OFF_INTENT_CODE = 68,
    OFF_DATATYPE = 70,
    OFF_BITPIX = 72,
    OFF_PIXDIM = 76,
    OFF_VOX_OFFSET = 108,
    OFF_SCL_SLOPE = 112,
    OFF_SCL_INTER = 116,
    OFF_DESCRIP = 148,
    OFF_QFORM_CODE = 252,
    OFF_SFORM_CODE = 254,
    OFF_QUATERN_B = 256,
    OFF_QOFFSET_X = 268,
    OFF_SROW_X = 280,
    OFF_SROW_Y = 296,
    OFF_SROW_Z = 312,
    OFF_MAGIC = 344,
    // The header is 348 bytes. A single-file image adds four extension bytes, so its samples start
    // at 352 by default.
    HEADER_BYTES = 348,
};

// Stores 1 in a 16-bit value and looks at its first byte in memory; that byte is 0 only when the
// most significant byte comes first.
bool host_is_big_endian()
{
    const uint16_t probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    return first == 0;
}

// Writes the bytes of a value at an offset, in the requested byte order.
template <typename T>
void put(std::string& bytes, size_t offset, T value, bool big_endian)
{
    unsigned char b[sizeof(T)];
    memcpy(b, &value, sizeof(T));
    // Reverses the bytes only when the requested order differs from the host's. For example, int16
    // 1 written big-endian on a little-endian host becomes 00 01.
    if (big_endian != host_is_big_endian())
        for (size_t i = 0; i < sizeof(T) / 2; i++) std::swap(b[i], b[sizeof(T) - 1 - i]);
    // Grows the string with zero bytes when the offset lies past its end, which lets put_sample
    // append by passing the current size.
    if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T), '\0');
    memcpy(&bytes[offset], b, sizeof(T));
}

// Mirrors put but checks no bounds; read_nifti makes sure the header length and the data extent
// fit before calling it.
template <typename T>
T get(const std::string& bytes, size_t offset, bool big_endian)
{
    unsigned char b[sizeof(T)];
    memcpy(b, bytes.data() + offset, sizeof(T));
    if (big_endian != host_is_big_endian())
        for (size_t i = 0; i < sizeof(T) / 2; i++) std::swap(b[i], b[sizeof(T) - 1 - i]);
    T value;
    memcpy(&value, b, sizeof(T));
    return value;
}

// Bits per sample for the NIfTI-1 datatype codes. Unknown codes count as 32, matching the float
// that put_sample writes for them.
int datatype_bits(short datatype)
{
    switch (datatype) {
    case 2: return 8;
    case 4: return 16;
    case 8: return 32;
    case 16: return 32;
    case 64: return 64;
    case 256: return 8;
    case 512: return 16;
    default: return 32;
    }
}

// Appends one sample converted to the datatype.
void put_sample(std::string& bytes, short datatype, double v, bool big_endian)
{
    const size_t at = bytes.size();
    switch (datatype) {
    case 2: put<uint8_t>(bytes, at, static_cast<uint8_t>(v), big_endian); break;
    case 4: put<int16_t>(bytes, at, static_cast<int16_t>(v), big_endian); break;
    case 8: put<int32_t>(bytes, at, static_cast<int32_t>(v), big_endian); break;
    case 64: put<double>(bytes, at, v, big_endian); break;
    case 256: put<int8_t>(bytes, at, static_cast<int8_t>(v), big_endian); break;
    case 512: put<uint16_t>(bytes, at, static_cast<uint16_t>(v), big_endian); break;
    default: put<float>(bytes, at, static_cast<float>(v), big_endian); break;
    }
}

// pair selects the defaults for a .hdr/.img pair (vox_offset 0, magic "ni1") over a single file
// (352, "n+1"). A negative bitpix or vox_offset, or an empty magic, means "use the default", so
// fixtures can also write deliberately odd headers.
std::string header_bytes(const NiftiFixture& f, bool pair)
{
    const bool be = f.big_endian;
    std::string h(HEADER_BYTES, '\0');
    put<int32_t>(h, OFF_SIZEOF_HDR, f.sizeof_hdr, be);
    for (int i = 0; i < 8; i++) put<int16_t>(h, OFF_DIM + 2 * i, f.dim[i], be);
    put<float>(h, OFF_INTENT_P1, f.intent_p1, be);
    put<int16_t>(h, OFF_INTENT_CODE, f.intent_code, be);
    put<int16_t>(h, OFF_DATATYPE, f.datatype, be);
    // A negative bitpix is derived from the datatype; for example, datatype 4 gives 16.
    put<int16_t>(h, OFF_BITPIX, f.bitpix >= 0 ? f.bitpix : datatype_bits(f.datatype), be);
    for (int i = 0; i < 8; i++) put<float>(h, OFF_PIXDIM + 4 * i, f.pixdim[i], be);
    const float vox_offset = f.vox_offset >= 0 ? f.vox_offset : (pair ? 0.0f : 352.0f);
    put<float>(h, OFF_VOX_OFFSET, vox_offset, be);
    put<float>(h, OFF_SCL_SLOPE, f.scl_slope, be);
    put<float>(h, OFF_SCL_INTER, f.scl_inter, be);
    // At most 79 bytes are copied, so the 80-byte description field keeps at least one trailing
    // zero.
    memcpy(&h[OFF_DESCRIP], f.descrip.data(), std::min<size_t>(f.descrip.size(), 79));
    put<int16_t>(h, OFF_QFORM_CODE, f.qform_code, be);
    put<int16_t>(h, OFF_SFORM_CODE, f.sform_code, be);
    for (int i = 0; i < 3; i++) {
        put<float>(h, OFF_QUATERN_B + 4 * i, f.quatern[i], be);
        put<float>(h, OFF_QOFFSET_X + 4 * i, f.qoffset[i], be);
    }
    for (int i = 0; i < 4; i++) {
        put<float>(h, OFF_SROW_X + 4 * i, f.srow_x[i], be);
        put<float>(h, OFF_SROW_Y + 4 * i, f.srow_y[i], be);
        put<float>(h, OFF_SROW_Z + 4 * i, f.srow_z[i], be);
    }
    const std::string magic = !f.magic.empty() ? f.magic : (pair ? "ni1" : "n+1");
    // "n+1" fills three bytes, and the fourth stays zero from the initial fill.
    memcpy(&h[OFF_MAGIC], magic.data(), std::min<size_t>(magic.size(), 4));
    return h;
}

std::string sample_bytes(const NiftiFixture& f)
{
    std::string data;
    data.reserve(f.values.size() * datatype_bits(f.datatype) / 8);
    for (double v : f.values) put_sample(data, f.datatype, v, f.big_endian);
    return data;
}

// Drops n bytes from the end, stopping at empty, so fixtures can produce truncated files.
void cut(std::string& bytes, size_t n)
{
    bytes.resize(bytes.size() > n ? bytes.size() - n : 0);
}

void write_plain(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the state check means a failure while flushing also throws.
    out.close();
    if (!out) throw std::runtime_error("cannot write fixture " + path);
}

void write_gzip(const std::string& path, const std::string& bytes)
{
    gzFile gz = gzopen(path.c_str(), "wb6");
    if (!gz) throw std::runtime_error("cannot open fixture " + path);
    // gzwrite returns 0 both on error and for zero bytes, so empty data counts as written without
    // calling it.
    const bool ok = bytes.empty() ||
                    gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                        static_cast<int>(bytes.size());
    // gzclose runs even after a failed write, so the handle is always released before throwing.
    if (gzclose(gz) != Z_OK || !ok) throw std::runtime_error("cannot write fixture " + path);
}

bool ends_with(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Builds a diagonal affine from the signed sizes and copies the absolute sizes into pixdim. For
// example, size -2 gives srow_x[0] = -2 and pixdim[1] = 2.
void NiftiFixture::set_grid(short nx, short ny, short nz, const float size[3], const float origin[3])
{
    set_dims({nx, ny, nz});
    float* rows[3] = {srow_x, srow_y, srow_z};
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) rows[r][c] = r == c ? size[r] : 0.0f;
        rows[r][3] = origin[r];
        pixdim[r + 1] = std::fabs(size[r]);
    }
}

// dim[0] is the number of sizes and unused dimensions become 1; {3, 2, 2} gives 3, 3, 2, 2, 1, 1,
// 1, 1.
void NiftiFixture::set_dims(const std::vector<short>& sizes)
{
    dim[0] = static_cast<short>(sizes.size());
    for (int i = 1; i < 8; i++)
        dim[i] = i <= static_cast<int>(sizes.size()) ? sizes[i - 1] : 1;
}

size_t NiftiFixture::samples() const
{
    size_t n = 1;
    // A zero or negative dimension makes the count 0.
    for (int i = 1; i <= dim[0] && i < 8; i++) n *= static_cast<size_t>(dim[i] > 0 ? dim[i] : 0);
    return n;
}

std::string nifti_single_file_bytes(const NiftiFixture& fixture)
{
    std::string bytes = header_bytes(fixture, false);
    const float vox_offset = fixture.vox_offset >= 0 ? fixture.vox_offset : 352.0f;
    // Samples start at vox_offset but never before byte 352, so the four extension bytes after the
    // header are always present and zero.
    bytes.resize(std::max<size_t>(static_cast<size_t>(vox_offset), HEADER_BYTES + 4), '\0');
    bytes += sample_bytes(fixture);
    // The cut is applied after the samples, so it shortens the data, then the header.
    cut(bytes, fixture.cut_bytes);
    return bytes;
}

std::string write_nifti(const std::string& path, const NiftiFixture& fixture)
{
    if (ends_with(path, ".hdr")) {
        write_plain(path, header_bytes(fixture, true));
        // The .img file starts with vox_offset zero bytes, or none when vox_offset is negative,
        // matching the pair header's default offset of 0.
        std::string data(static_cast<size_t>(std::max(0.0f, fixture.vox_offset)), '\0');
        data += sample_bytes(fixture);
        cut(data, fixture.cut_bytes);
        write_plain(path.substr(0, path.size() - 4) + ".img", data);
    } else if (ends_with(path, ".nii.gz")) {
        write_gzip(path, nifti_single_file_bytes(fixture));
    } else {
        write_plain(path, nifti_single_file_bytes(fixture));
    }
    return path;
}

std::string read_gz(const std::string& path)
{
    // gzopen in read mode also reads uncompressed files as they are, so plain .nii files load here
    // too. A failure returns an empty string, which read_nifti rejects as too short.
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return std::string();
    std::string bytes;
    char block[65536];
    int n;
    while ((n = gzread(gz, block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
    gzclose(gz);
    return bytes;
}

bool read_nifti(const std::string& path, NiftiImage* image)
{
    *image = NiftiImage();
    const std::string bytes = read_gz(path);
    if (bytes.size() < HEADER_BYTES) return false;
    // The header's own byte order: dim[0] lies between 1 and 7 when read right.
    bool be = host_is_big_endian();
    const int16_t dim0 = get<int16_t>(bytes, OFF_DIM, be);
    if (dim0 < 0 || dim0 > 7) be = !be;
    NiftiImage& im = *image;
    // The raw bytes are kept so tests can inspect fields this reader does not decode.
    im.raw = bytes;
    im.sizeof_hdr = get<int32_t>(bytes, OFF_SIZEOF_HDR, be);
    for (int i = 0; i < 8; i++) {
        im.dim[i] = get<int16_t>(bytes, OFF_DIM + 2 * i, be);
        im.pixdim[i] = get<float>(bytes, OFF_PIXDIM + 4 * i, be);
    }
    im.intent_p1 = get<float>(bytes, OFF_INTENT_P1, be);
    im.intent_code = get<int16_t>(bytes, OFF_INTENT_CODE, be);
    im.datatype = get<int16_t>(bytes, OFF_DATATYPE, be);
    im.bitpix = get<int16_t>(bytes, OFF_BITPIX, be);
    im.vox_offset = get<float>(bytes, OFF_VOX_OFFSET, be);
    im.scl_slope = get<float>(bytes, OFF_SCL_SLOPE, be);
    im.scl_inter = get<float>(bytes, OFF_SCL_INTER, be);
    im.qform_code = get<int16_t>(bytes, OFF_QFORM_CODE, be);
    im.sform_code = get<int16_t>(bytes, OFF_SFORM_CODE, be);
    for (int i = 0; i < 3; i++) {
        im.quatern[i] = get<float>(bytes, OFF_QUATERN_B + 4 * i, be);
        im.qoffset[i] = get<float>(bytes, OFF_QOFFSET_X + 4 * i, be);
    }
    for (int i = 0; i < 4; i++) {
        im.srow_x[i] = get<float>(bytes, OFF_SROW_X + 4 * i, be);
        im.srow_y[i] = get<float>(bytes, OFF_SROW_Y + 4 * i, be);
        im.srow_z[i] = get<float>(bytes, OFF_SROW_Z + 4 * i, be);
    }
    // The description ends at the first zero byte or after 80 bytes.
    im.descrip = std::string(bytes.data() + OFF_DESCRIP, strnlen(bytes.data() + OFF_DESCRIP, 80));
    im.magic = bytes.substr(OFF_MAGIC, 4);

    size_t n = 1;
    for (int i = 1; i <= im.dim[0] && i < 8; i++) n *= static_cast<size_t>(std::max<short>(im.dim[i], 0));
    const size_t size = static_cast<size_t>(datatype_bits(im.datatype) / 8);
    const size_t start = static_cast<size_t>(im.vox_offset);
    // Rejects images whose stated samples run past the end of the bytes; vox_offset is truncated
    // to a whole byte index.
    if (start + n * size > bytes.size()) return false;
    im.values.resize(n);
    for (size_t i = 0; i < n; i++) {
        const size_t at = start + i * size;
        // Stored samples are returned as they are, without applying scl_slope or scl_inter.
        switch (im.datatype) {
        case 2: im.values[i] = static_cast<uint8_t>(bytes[at]); break;
        case 4: im.values[i] = get<int16_t>(bytes, at, be); break;
        case 8: im.values[i] = static_cast<float>(get<int32_t>(bytes, at, be)); break;
        case 64: im.values[i] = static_cast<float>(get<double>(bytes, at, be)); break;
        default: im.values[i] = get<float>(bytes, at, be); break;
        }
    }
    return true;
}

}  // namespace kzm_test
