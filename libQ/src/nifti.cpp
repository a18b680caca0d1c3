// NIfTI-1 input and output: reading single files (plain or gzip) and
// header/image pairs of either byte order into float volumes, writing gzip
// single files, the MNI-to-index transform and trilinear resampling.
#include "Q_nifti.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include "Q_files.h"
#include "Q_grid.h"
#include "Q_hooks.h"
#include "Q_matrix.h"
#include "Q_memory.h"
#include "Q_outputs.h"
#include "Q_strings.h"

void Q_nifti_check_gz_memory(gzFile gz, const char* s_name)
{
    int error = Z_OK;
    if (gz != nullptr) gzerror(gz, &error);
    if ((gz == nullptr && errno == ENOMEM) || error == Z_MEM_ERROR)
        Q_out_of_memory("to read NIfTI file '%s'", s_name);
}

namespace {

const int HEADER_BYTES = 348;
const int SINGLE_FILE_OFFSET = 352;
// zlib moves at most this many bytes per call; larger blocks go in pieces.
const size_t IO_CHUNK = 1u << 30;
// zlib's buffer of a compressed input or output: every open allocates it
// (twice over for an output), so it is kept small; a volume much larger than
// it moves through zlib in one call anyway.
const unsigned GZ_BUFFER = 1u << 15;
// A compressed volume is read in blocks of at most this many bytes, so that
// its buffer grows with the samples that actually arrive.
const size_t GZ_BLOCK = 1u << 24;

// One open image source: a gzip stream or a plain file, closed when the
// source goes out of scope (also when a refused file ends the read).
struct Source {
    gzFile gz = nullptr;
    FILE* file = nullptr;
    const char* s_name = "";  // the map's name, for the message of a failed allocation

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() { close(); }

    size_t read(void* p, size_t bytes)
    {
        size_t done = 0;
        char* out = static_cast<char*>(p);
        while (done < bytes) {
            const size_t want = bytes - done < IO_CHUNK ? bytes - done : IO_CHUNK;
            size_t got;
            if (gz) {
                const int n = gzread(gz, out + done, static_cast<unsigned>(want));
                // zlib allocates its buffers and its inflate state at the
                // first read: a file it had no memory for is no short file.
                if (n < 0) Q_nifti_check_gz_memory(gz, s_name);
                got = n > 0 ? static_cast<size_t>(n) : 0;
            } else {
                got = fread(out + done, 1, want, file);
            }
            if (got == 0) break;
            done += got;
        }
        return done;
    }
    void close()
    {
        if (gz) gzclose(gz);
        if (file) fclose(file);
        gz = nullptr;
        file = nullptr;
    }
};

struct FreeFloats {
    void operator()(float* p) const { free(p); }
};

// Reads `bytes` bytes of a compressed source into `buffer` (resized to them),
// growing it block by block as the samples arrive; false when the source ends
// first.
bool read_growing(Source& src, size_t bytes, std::vector<unsigned char>& buffer)
{
    size_t done = 0;
    while (done < bytes) {
        const size_t want = bytes - done < GZ_BLOCK ? bytes - done : GZ_BLOCK;
        if (buffer.capacity() < done + want)
            buffer.reserve(std::min(bytes, std::max(done + want, 2 * buffer.capacity())));
        if (buffer.size() < done + want) buffer.resize(done + want);
        const size_t got = src.read(buffer.data() + done, want);
        done += got;
        if (got < want) return false;
    }
    return true;
}

// The supported sample types and the bit depth that each one requires.
struct SampleType {
    short datatype;
    short bitpix;
};
const SampleType SAMPLE_TYPES[] = {
    {Q_NIFTI_UINT8, 8}, {Q_NIFTI_INT16, 16}, {Q_NIFTI_INT32, 32}, {Q_NIFTI_FLOAT32, 32}};

const SampleType* find_sample_type(short datatype)
{
    for (const SampleType& t : SAMPLE_TYPES)
        if (t.datatype == datatype) return &t;
    return nullptr;
}

void swap_bytes(void* p, size_t size)
{
    unsigned char* b = static_cast<unsigned char*>(p);
    for (size_t i = 0; i < size / 2; i++) {
        const unsigned char t = b[i];
        b[i] = b[size - 1 - i];
        b[size - 1 - i] = t;
    }
}

// Reverses the byte order of n samples of `size` bytes in place.
void swap_block(void* p, size_t n, size_t size)
{
    unsigned char* b = static_cast<unsigned char*>(p);
    if (size == 2) {
        for (size_t i = 0; i < n; i++, b += 2) {
            const unsigned char t = b[0];
            b[0] = b[1];
            b[1] = t;
        }
    } else if (size == 4) {
        for (size_t i = 0; i < n; i++, b += 4) {
            uint32_t v;
            memcpy(&v, b, 4);
            v = __builtin_bswap32(v);
            memcpy(b, &v, 4);
        }
    }
}

template <typename T>
void swap_fields(T* p, int n)
{
    for (int i = 0; i < n; i++) swap_bytes(p + i, sizeof(T));
}

// Brings the fields that the system reads into host byte order; extents,
// session_error, glmax and glmin stay as read.
void swap_header(nifti_1_header* h)
{
    swap_fields(&h->sizeof_hdr, 1);
    swap_fields(h->dim, 8);
    swap_fields(h->pixdim, 8);
    swap_fields(&h->intent_p1, 1);
    swap_fields(&h->intent_p2, 1);
    swap_fields(&h->intent_p3, 1);
    swap_fields(&h->intent_code, 1);
    swap_fields(&h->datatype, 1);
    swap_fields(&h->bitpix, 1);
    swap_fields(&h->slice_start, 1);
    swap_fields(&h->vox_offset, 1);
    swap_fields(&h->scl_slope, 1);
    swap_fields(&h->scl_inter, 1);
    swap_fields(&h->slice_end, 1);
    swap_fields(&h->cal_max, 1);
    swap_fields(&h->cal_min, 1);
    swap_fields(&h->slice_duration, 1);
    swap_fields(&h->toffset, 1);
    swap_fields(&h->qform_code, 1);
    swap_fields(&h->sform_code, 1);
    swap_fields(&h->quatern_b, 1);
    swap_fields(&h->quatern_c, 1);
    swap_fields(&h->quatern_d, 1);
    swap_fields(&h->qoffset_x, 1);
    swap_fields(&h->qoffset_y, 1);
    swap_fields(&h->qoffset_z, 1);
    swap_fields(h->srow_x, 4);
    swap_fields(h->srow_y, 4);
    swap_fields(h->srow_z, 4);
}

// Converts n samples of the file's type (already in host order) to float.
void convert_samples(short datatype, const void* p_in, float* p_out, size_t n)
{
    switch (datatype) {
    case Q_NIFTI_UINT8: {
        const uint8_t* in = static_cast<const uint8_t*>(p_in);
        for (size_t i = 0; i < n; i++) p_out[i] = in[i];
        break;
    }
    case Q_NIFTI_INT16: {
        const int16_t* in = static_cast<const int16_t*>(p_in);
        for (size_t i = 0; i < n; i++) p_out[i] = in[i];
        break;
    }
    case Q_NIFTI_INT32: {
        const int32_t* in = static_cast<const int32_t*>(p_in);
        for (size_t i = 0; i < n; i++) p_out[i] = static_cast<float>(in[i]);
        break;
    }
    default:
        break;
    }
}

// The name's kind by its ending; 0 when it has none of the three.
int kind_of_name(const char* s_name)
{
    if (Q_endsWith(s_name, ".nii.gz")) return Q_NIFTI_KIND_GZ;
    if (Q_endsWith(s_name, ".nii")) return Q_NIFTI_KIND_NII;
    if (Q_endsWith(s_name, ".hdr")) return Q_NIFTI_KIND_PAIR;
    return 0;
}

// Voxel count of one volume and volume count, checked before anything is
// allocated: each grid size at least 1 and every product within int.
void check_dimensions(const nifti_1_header& h, const char* s_name, int* p_length, int* p_volumes)
{
    if (h.dim[0] < 0 || h.dim[0] > 7)
        Q_error("Header of NIfTI file '%s' defines wrong dimensions", s_name);
    int64_t length = 1;
    for (int i = 1; i <= 3; i++) {
        if (h.dim[i] < 1) Q_error("Header of NIfTI file '%s' defines wrong dimensions", s_name);
        length *= h.dim[i];
    }
    int64_t volumes = 1;
    if (h.dim[0] > 3)
        for (int i = 4; i <= h.dim[0]; i++)
            if (h.dim[i] > 1) volumes *= h.dim[i];
    if (length > INT_MAX || volumes > INT_MAX || length * volumes > INT_MAX)
        Q_error("Header of NIfTI file '%s' defines wrong dimensions", s_name);
    *p_length = static_cast<int>(length);
    *p_volumes = static_cast<int>(volumes);
}

// A plain source that is shorter than its samples is refused before the
// volumes are allocated, with the message a short read would give.
void check_plain_size(FILE* file, long offset, size_t volume_bytes, int volumes, const char* s_name)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t start = static_cast<uint64_t>(offset);
    const uint64_t available = size > start ? size - start : 0;
    if (volume_bytes == 0) return;
    const uint64_t complete = available / volume_bytes;
    if (complete < static_cast<uint64_t>(volumes))
        Q_error("Unexpected end of NIfTI file '%s' when reading volume %i", s_name,
                static_cast<int>(complete));
}

// The file that a map name stands for: the name itself when it carries a NIfTI
// ending, else the first existing completion. Writes the path and returns the
// kind; 0 when a name without ending has no existing completion.
int resolve_name(const char* s_name, std::vector<char>& s_path)
{
    int kind = kind_of_name(s_name);
    if (kind) {
        Q_format(s_path.data(), s_path.size(), "%s", s_name);
        return kind;
    }
    static const char* const completions[] = {".nii.gz", ".nii", ".hdr"};
    for (int k = 0; k < 3; k++) {
        if (Q_file_exists("%s%s", s_name, completions[k])) {
            Q_format(s_path.data(), s_path.size(), "%s%s", s_name, completions[k]);
            return k + 1;
        }
    }
    return 0;
}

int load_nifti(nifti_1_header* p_hdr, int* p_volumes, int* p_length, float** vpv_data,
               int max_volumes, const char* s_name)
{
    std::vector<char> s_path(Q_BUFFER);
    const int kind = resolve_name(s_name, s_path);
    if (!kind) Q_error("File '%s' was not found or is not a NIfTI file (unknown extension)", s_name);

    Source src;
    src.s_name = s_name;
    if (kind == Q_NIFTI_KIND_GZ) {
        src.gz = Q_openr_gz_or_die("%s", s_path.data());
        gzbuffer(src.gz, GZ_BUFFER);
    } else {
        src.file = Q_openr_or_die("%s", s_path.data());
    }

    nifti_1_header h;
    if (src.read(&h, HEADER_BYTES) != static_cast<size_t>(HEADER_BYTES))
        Q_error("NIfTI file '%s' has a wrong header size", s_name);

    // dim[0] above 7 as an unsigned number: the file has the other byte order.
    const bool swapped = static_cast<uint16_t>(h.dim[0]) > 7;
    if (swapped) {
        swap_header(&h);
        if (h.sizeof_hdr != HEADER_BYTES)
            Q_error("File '%s' is not a NIfTI file (wrong header size definition)", s_name);
    }
    if (h.magic[0] != 'n' || (h.magic[1] != '+' && h.magic[1] != 'i') || h.magic[2] < '1' ||
        h.magic[2] > '9' || h.magic[3] != '\0')
        Q_error("File '%s' is not a NIfTI file (unknown header type definition)", s_name);

    int length, volumes;
    check_dimensions(h, s_name, &length, &volumes);
    if (volumes > max_volumes) {
        if (max_volumes == 1) Q_error("'%s' does not contain one volume", s_name);
        Q_error("NIfTI file '%s' holds %i volumes, more than the %i expected", s_name, volumes,
                max_volumes);
    }
    // Messages about the samples of a pair name its image as "<header>/.img".
    std::vector<char> s_shown(Q_BUFFER);
    Q_format(s_shown.data(), s_shown.size(), kind == Q_NIFTI_KIND_PAIR ? "%s/.img" : "%s", s_name);
    const SampleType* type = find_sample_type(h.datatype);
    if (!type) Q_error("Header of NIfTI file '%s' defines an unsupported data type", s_shown.data());
    if (h.bitpix != type->bitpix)
        Q_error("Header of NIfTI file '%s' defines a wrong data type", s_shown.data());
    const size_t sample_size = static_cast<size_t>(type->bitpix / 8);
    const size_t volume_bytes = static_cast<size_t>(length) * sample_size;

    // Position at the samples: vox_offset bytes into the single file, or into
    // the image file of a pair (NIfTI-1 lets a pair's data start after byte 0).
    if (!(h.vox_offset >= 0.0f && h.vox_offset < static_cast<float>(LONG_MAX / 2)))
        Q_error("NIfTI file '%s' has a wrong size", s_shown.data());
    const long offset = static_cast<long>(h.vox_offset);
    if (kind == Q_NIFTI_KIND_PAIR) {
        src.close();
        std::vector<char> s_img(Q_BUFFER);
        Q_format(s_img.data(), s_img.size(), "%.*s.img", static_cast<int>(strlen(s_path.data()) - 4),
                 s_path.data());
        src.file = Q_openr_or_die("%s", s_img.data());
    }
    const bool positioned = src.gz ? gzseek(src.gz, offset, SEEK_SET) == offset
                                   : fseek(src.file, offset, SEEK_SET) == 0;
    if (!positioned) Q_error("NIfTI file '%s' has a wrong size", s_shown.data());
    if (src.file) check_plain_size(src.file, offset, volume_bytes, volumes, s_shown.data());

    // The volumes belong to the reader until the whole file has been read:
    // a refused file hands nothing to the caller and leaves nothing behind.
    std::vector<std::unique_ptr<float, FreeFloats>> owned(static_cast<size_t>(volumes));

    // One read per volume. Samples of a plain file go straight into the
    // volume (float) or through one reused buffer; a compressed file's length
    // is unknown until it is read, so its samples arrive in a buffer that
    // grows block by block and a header that claims more samples than the
    // file holds is refused without first reserving memory for all of them.
    std::vector<unsigned char> samples;
    if (type->datatype != Q_NIFTI_FLOAT32 && src.file) samples.resize(volume_bytes);
    for (int v = 0; v < volumes; v++) {
        owned[v].reset(src.file ? Q_malloc_float(static_cast<size_t>(length)) : nullptr);
        void* p_raw;
        bool complete;
        if (src.file) {
            p_raw = type->datatype == Q_NIFTI_FLOAT32 ? static_cast<void*>(owned[v].get())
                                                       : static_cast<void*>(samples.data());
            complete = src.read(p_raw, volume_bytes) == volume_bytes;
        } else {
            complete = read_growing(src, volume_bytes, samples);
            p_raw = samples.data();
        }
        if (!complete)
            Q_error("Unexpected end of NIfTI file '%s' when reading volume %i", s_shown.data(), v);
        if (swapped) swap_block(p_raw, static_cast<size_t>(length), sample_size);
        if (!owned[v]) owned[v].reset(Q_malloc_float(static_cast<size_t>(length)));
        if (type->datatype == Q_NIFTI_FLOAT32) {
            if (p_raw != owned[v].get()) memcpy(owned[v].get(), p_raw, volume_bytes);
        } else {
            convert_samples(type->datatype, p_raw, owned[v].get(), static_cast<size_t>(length));
        }
    }
    src.close();
    for (int v = 0; v < volumes; v++) vpv_data[v] = owned[v].release();
    h.datatype = Q_NIFTI_FLOAT32;
    h.bitpix = 32;

    // Intensity scaling: a slope of 0, or one that is not finite, means none;
    // the header never asks again.
    if (!(h.scl_inter == 0.0f && h.scl_slope == 1.0f)) {
        if (h.scl_slope != 0.0f && std::isfinite(h.scl_slope)) {
            const float slope = h.scl_slope, inter = h.scl_inter;
            for (int v = 0; v < volumes; v++) {
                float* p = vpv_data[v];
                for (int i = 0; i < length; i++) p[i] = slope * p[i] + inter;
            }
        }
        h.scl_slope = 1.0f;
        h.scl_inter = 0.0f;
    }

    *p_hdr = h;
    *p_volumes = volumes;
    *p_length = length;
    return kind;
}

// Determinant of the sform's 3 x 3 part: the affine is invertible unless it is 0.
double sform_determinant(const nifti_1_header& h)
{
    const double a[3][3] = {{h.srow_x[0], h.srow_x[1], h.srow_x[2]},
                            {h.srow_y[0], h.srow_y[1], h.srow_y[2]},
                            {h.srow_z[0], h.srow_z[1], h.srow_z[2]}};
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

bool sform_is_invertible(const nifti_1_header& h)
{
    const double det = sform_determinant(h);
    if (!(std::isfinite(det) && det != 0.0)) return false;
    for (int c = 0; c < 4; c++)
        if (!std::isfinite(h.srow_x[c]) || !std::isfinite(h.srow_y[c]) || !std::isfinite(h.srow_z[c]))
            return false;
    return true;
}

// True when the millimetre point falls into a voxel of the grid.
bool point_on_grid(voxel v, const short* imgdim, const float* size, const float* origin)
{
    const short c[3] = {v.x, v.y, v.z};
    for (int a = 0; a < 3; a++) {
        const float g = (c[a] - origin[a]) / size[a];
        if (!(g > -1.0f && g < static_cast<float>(imgdim[a]))) return false;
    }
    return true;
}

}  // namespace

// The printf-style name of a public function, formatted into s_name.
#define FORMAT_NAME(s_name, p_template)                            \
    std::vector<char> s_name(Q_BUFFER);                            \
    do {                                                           \
        va_list args_;                                             \
        va_start(args_, p_template);                               \
        Q_vformat(s_name.data(), s_name.size(), p_template, args_); \
        va_end(args_);                                             \
    } while (0)

int Q_load_nifti(nifti_1_header* p_hdr, int* p_volumes, int* p_length, float** vpv_data,
                 const char* p_template, ...)
{
    FORMAT_NAME(s_name, p_template);
    return load_nifti(p_hdr, p_volumes, p_length, vpv_data, INT_MAX, s_name.data());
}

int Q_load_nifti_max(nifti_1_header* p_hdr, int* p_volumes, int* p_length, float** vpv_data,
                     int max_volumes, const char* p_template, ...)
{
    FORMAT_NAME(s_name, p_template);
    return load_nifti(p_hdr, p_volumes, p_length, vpv_data, max_volumes, s_name.data());
}

int Q_load_nifti_one_or_die(nifti_1_header* p_hdr, int* p_length, float** pv_data,
                            const char* p_template, ...)
{
    FORMAT_NAME(s_name, p_template);
    int volumes = 0;
    return load_nifti(p_hdr, &volumes, p_length, pv_data, 1, s_name.data());
}

bool Q_nifti_exists(const char* p_template, ...)
{
    FORMAT_NAME(s_name, p_template);
    std::vector<char> s_path(Q_BUFFER);
    return resolve_name(s_name.data(), s_path) != 0 && Q_file_exists("%s", s_path.data());
}

bool Q_same_grid(const nifti_1_header& a, const nifti_1_header& b)
{
    const float* rows_a[3] = {a.srow_x, a.srow_y, a.srow_z};
    const float* rows_b[3] = {b.srow_x, b.srow_y, b.srow_z};
    for (int d = 0; d < 3; d++)
        if (a.dim[d + 1] != b.dim[d + 1] || !(std::fabs(rows_a[d][d] - rows_b[d][d]) <= 1e-3f) ||
            !(std::fabs(rows_a[d][3] - rows_b[d][3]) <= 1e-3f))
            return false;
    return true;
}

std::string Q_grid_text(const nifti_1_header& h)
{
    char text[512];
    Q_format(text, sizeof text, "%d x %d x %d voxels of %g mm at (%g, %g, %g)", h.dim[1], h.dim[2], h.dim[3],
             static_cast<double>(std::fabs(h.srow_x[0])), static_cast<double>(h.srow_x[3]),
             static_cast<double>(h.srow_y[3]), static_cast<double>(h.srow_z[3]));
    return text;
}

std::string Q_space_grid_text(const nifti_1_header& h)
{
    static const char* const SPACES[] = {"no", "scanner", "aligned", "Talairach", "MNI"};
    const std::string space = h.sform_code >= 0 && h.sform_code <= 4
                                  ? std::string(SPACES[h.sform_code]) + " space"
                                  : "the space of sform code " + std::to_string(h.sform_code);
    return space + ", " + Q_grid_text(h);
}

bool Q_read_nifti_header(nifti_1_header* p_hdr, const char* p_template, ...)
{
    FORMAT_NAME(s_name, p_template);
    std::vector<char> s_path(Q_BUFFER);
    if (!resolve_name(s_name.data(), s_path)) return false;
    // gzip reads a plain file as it is.
    errno = 0;
    gzFile gz = gzopen(s_path.data(), "rb");
    Q_nifti_check_gz_memory(gz, s_path.data());
    if (!gz) return false;
    nifti_1_header h;
    const bool read = gzread(gz, &h, HEADER_BYTES) == HEADER_BYTES;
    Q_nifti_check_gz_memory(gz, s_path.data());
    gzclose(gz);
    if (!read) return false;
    if (static_cast<uint16_t>(h.dim[0]) > 7) swap_header(&h);
    if (h.sizeof_hdr != HEADER_BYTES || h.magic[0] != 'n' || (h.magic[1] != '+' && h.magic[1] != 'i'))
        return false;
    *p_hdr = h;
    return true;
}

// A file's device, inode, size and time of change, "" when it does not exist.
static std::string file_place(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0) return "";
    char place[128];
    Q_format(place, sizeof place, "%llu:%llu:%lld:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
             static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    return place;
}

std::string Q_map_signature(const char* p_template, ...)
{
    FORMAT_NAME(s_name, p_template);
    std::vector<char> s_path(Q_BUFFER);
    const int kind = resolve_name(s_name.data(), s_path);
    std::string signature = kind ? file_place(s_path.data()) : "";
    if (signature.empty()) return "";
    if (kind == Q_NIFTI_KIND_PAIR) {
        const std::string header = s_path.data();
        signature += " " + file_place((header.substr(0, header.size() - 4) + ".img").c_str());
    }
    nifti_1_header h;
    if (Q_read_nifti_header(&h, "%s", s_path.data()))
        signature += " " + std::string(h.descrip, strnlen(h.descrip, sizeof h.descrip));
    return signature;
}

void Q_strip_nifti_ending(char* s_name)
{
    static const char* const ENDINGS[] = {".nii.gz", ".nii", ".hdr", ".img"};
    const size_t n = strlen(s_name);
    for (const char* ending : ENDINGS) {
        const size_t e = strlen(ending);
        if (n > e && strcmp(s_name + n - e, ending) == 0) {
            s_name[n - e] = '\0';
            return;
        }
    }
}

void Q_save_nifti(nifti_1_header hdr, short intent_code, float intent_p1, int volumes, int length,
                  float** vpv_data, const char* p_template, ...)
{
    FORMAT_NAME(s_name, p_template);
    std::vector<char> s_path(Q_BUFFER);
    if (Q_endsWith(s_name.data(), ".nii.gz"))
        Q_format(s_path.data(), s_path.size(), "%s", s_name.data());
    else
        Q_format(s_path.data(), s_path.size(), "%s.nii.gz", s_name.data());

    // dim[4] is a 16-bit field: more volumes cannot be described.
    if (volumes > SHRT_MAX) Q_error("NIfTI file '%s' cannot hold %i volumes", s_path.data(), volumes);
    hdr.sizeof_hdr = HEADER_BYTES;
    hdr.dim[0] = volumes > 1 ? 4 : 3;
    hdr.dim[4] = volumes > 1 ? static_cast<short>(volumes) : 1;
    hdr.dim[5] = hdr.dim[6] = hdr.dim[7] = 1;
    hdr.intent_p1 = intent_p1;
    hdr.intent_code = intent_code;
    hdr.vox_offset = SINGLE_FILE_OFFSET;
    memcpy(hdr.magic, "n+1", 4);

    gzFile gz = Q_openw_gz_or_die('R', "%s", s_path.data());
    gzbuffer(gz, GZ_BUFFER);
    const nifti1_extender extender = {{0, 0, 0, 0}};
    bool ok = Q_gzwrite_all(gz, &hdr, HEADER_BYTES) && Q_gzwrite_all(gz, &extender, sizeof extender);
    const size_t volume_bytes = static_cast<size_t>(length > 0 ? length : 0) * sizeof(float);
    for (int v = 0; ok && v < volumes; v++) ok = Q_gzwrite_all(gz, vpv_data[v], volume_bytes);
    // A test may hold the writer here, its temporary written but not yet in
    // place (a worker's map, while the other workers write theirs).
    Q_hook_pause("map-write");
    // A map staged in an output set is named by its place.
    if (Q_closew_gz(gz, ok) != 0) Q_output_error("%s", s_path.data());
    Q_written_note(s_path.data());
}

gsl_matrix* Q_nifti_transf(nifti_1_header hdr)
{
    if (hdr.sform_code != Q_SFORM_MNI && hdr.sform_code != Q_SFORM_TALAIRACH) return nullptr;
    if (!sform_is_invertible(hdr)) Q_error("NIfTI header defines a singular sform transform");
    gsl_matrix* m_a = Q_calloc_matrix(4, 4);
    const float* rows[3] = {hdr.srow_x, hdr.srow_y, hdr.srow_z};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++) gsl_matrix_set(m_a, r, c, rows[r][c]);
    gsl_matrix_set(m_a, 3, 3, 1.0);
    gsl_matrix* m_inv = Q_matrix_inv(m_a);
    Q_free_matrix(m_a);
    if (hdr.sform_code == Q_SFORM_MNI) return m_inv;
    // Talairach image: an MNI point goes to Talairach millimetres first.
    gsl_matrix* m_out = Q_matrix_m2(m_inv, Qm_otherMni2otherTal);
    Q_free_matrix(m_inv);
    return m_out;
}

void Q_trilinear_interp(char* s_in_file, nifti_1_header in_hdr, float* p_in, float* p_out,
                        short* out_imgdim, float* out_srow_diag_pixdim, float* out_srow_col4_nifti0)
{
    if ((in_hdr.sform_code == Q_SFORM_MNI || in_hdr.sform_code == Q_SFORM_TALAIRACH) &&
        !sform_is_invertible(in_hdr))
        Q_error("Header of NIfTI file '%s' defines a singular sform transform", s_in_file);
    gsl_matrix* m_t = Q_nifti_transf(in_hdr);
    if (!m_t)
        Q_error("Header of NIfTI file '%s' specifies a space other than MNI or Talairach. "
                "Please convert the image",
                s_in_file);
    float t[3][4];
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++) t[r][c] = MATRIX(m_t, r, c);
    Q_free_matrix(m_t);

    const int nx = in_hdr.dim[1], ny = in_hdr.dim[2], nz = in_hdr.dim[3];
    const size_t out_length = static_cast<size_t>(out_imgdim[0]) * out_imgdim[1] * out_imgdim[2];
    for (size_t v = 0; v < out_length; v++) {
        const voxel p = Q_voxel_from_index(static_cast<int>(v), out_imgdim, out_srow_diag_pixdim,
                                           out_srow_col4_nifti0);
        const float x = p.x, y = p.y, z = p.z;
        const float ci = t[0][0] * x + t[0][1] * y + t[0][2] * z + t[0][3];
        const float cj = t[1][0] * x + t[1][1] * y + t[1][2] * z + t[1][3];
        const float ck = t[2][0] * x + t[2][1] * y + t[2][2] * z + t[2][3];
        const float fi0 = std::floor(ci), fi1 = std::ceil(ci);
        const float fj0 = std::floor(cj), fj1 = std::ceil(cj);
        const float fk0 = std::floor(ck), fk1 = std::ceil(ck);
        if (!(fi0 >= 0 && fi1 <= nx - 1 && fj0 >= 0 && fj1 <= ny - 1 && fk0 >= 0 && fk1 <= nz - 1)) {
            p_out[v] = 0.0f;
            continue;
        }
        const int i0 = static_cast<int>(fi0), i1 = static_cast<int>(fi1);
        const int j0 = static_cast<int>(fj0), j1 = static_cast<int>(fj1);
        const int k0 = static_cast<int>(fk0), k1 = static_cast<int>(fk1);
        const float di = ci - fi0, dj = cj - fj0, dk = ck - fk0;
        auto at = [&](int i, int j, int k) {
            return p_in[static_cast<size_t>(i) + static_cast<size_t>(nx) * (j + static_cast<size_t>(ny) * k)];
        };
        auto plane = [&](int i) {
            return (1 - dj) * (at(i, j0, k0) * (1 - dk) + at(i, j0, k1) * dk) +
                   dj * (at(i, j1, k0) * (1 - dk) + at(i, j1, k1) * dk);
        };
        p_out[v] = plane(i0) * (1 - di) + plane(i1) * di;
    }
}

void Q_nifti_from_voxels(float** pv_img, int voxels, voxel* v_voxel, float* v_float, short* imgdim,
                         float* srow_diag_pixdim, float* srow_col4_nifti0)
{
    const size_t length = static_cast<size_t>(imgdim[0]) * imgdim[1] * imgdim[2];
    float* p_img = Q_calloc_float(length);
    for (int j = 0; j < voxels; j++) {
        // A point off the grid is skipped rather than written into another row.
        if (!point_on_grid(v_voxel[j], imgdim, srow_diag_pixdim, srow_col4_nifti0)) continue;
        p_img[Q_index_from_voxel(v_voxel[j], imgdim, srow_diag_pixdim, srow_col4_nifti0, 0)] = v_float[j];
    }
    *pv_img = p_img;
}
