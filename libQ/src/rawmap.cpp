// Raw float maps.
#include "Q_rawmap.h"
#include "Q_files.h"
#include "Q_outputs.h"
#include "path_buffer.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#ifdef KZM_FRONTEND
#include "Q_status.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#endif

// Saves and loads maps of raw floats whose file paths are given printf-style. Values are written
// either all of them or only where a mask entry is nonzero, and the two conversion functions
// expand a compacted map or rebuild one by walking the mask in the same order. inside is the one
// mask test shared by saving and both conversions, so a compacted file lines up with them only
// while that test stays the same. Reads use pread at a float offset and stop at end of file or on
// error, so a short file yields fewer values than asked for. Under KZM_FRONTEND a map can also be
// stored as one zlib stream and inflated again into a caller's buffer of the same float count.
static bool inside(float mask_value) { return mask_value != 0.0f; }

// Writes n values, then closes; any failure is fatal and leaves the earlier
// file (if any) in place. The file completed joins the record of durable
// writes (Q_outputs.h).
static void write_and_close(FILE* out, const float* values, size_t n, const char* path)
{
    // Q_closew_or_die is given whether fwrite wrote all n values, so a short write is handled like
    // a failed close; the path is noted only after that call returns.
    Q_closew_or_die(out, fwrite(values, sizeof(float), n, out) == n);
    Q_written_note(path);
}

int Q_save_binary(const float* data, const float* pmask, int length, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    // The path is already formatted, so it goes through "%s" and any % in it is taken literally.
    FILE* out = Q_openw("%s", path.data());
    if (!out) return -1;
    // The mask's order is kept, so Q_binary_to_nifti with the same mask and length puts each value
    // back at its voxel. For example, mask {0,2,0,1} and data {a,b,c,d} write b then d and return
    // 2.
    std::vector<float> compact;
    for (int i = 0; i < length; i++)
        if (inside(pmask[i])) compact.push_back(data[i]);
    write_and_close(out, compact.data(), compact.size(), path.data());
    // Returns the number of floats written, which is 0 when no mask entry is nonzero; -1 only when
    // opening fails.
    return static_cast<int>(compact.size());
}

int Q_save_binary(const float* data, int length, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    FILE* out = Q_openw("%s", path.data());
    if (!out) return -1;
    // A negative length writes an empty file and returns 0.
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    write_and_close(out, data, n, path.data());
    return static_cast<int>(n);
}

int Q_read_binary_fd(int fd, float* data, long first, int count)
{
    const size_t bytes = (count > 0 ? static_cast<size_t>(count) : 0) * sizeof(float);
    char* p = reinterpret_cast<char*>(data);
    size_t got = 0;
    while (got < bytes) {
        // The offset counts floats from the file's start plus the bytes already read, so a short
        // read resumes where it stopped.
        const ssize_t n = pread(fd, p + got, bytes - got, (off_t)first * (off_t)sizeof(float) + (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file and any other negative result an error; either one ends the read
        // with what was got so far.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // When the file's end cuts a float, that float is partly overwritten; it is zeroed and not
    // counted. For example, 10 bytes give 2 values and set data[2] to 0.
    if (got % sizeof(float) != 0) data[got / sizeof(float)] = 0.0f;
    return static_cast<int>(got / sizeof(float));
}

// Reads up to count values from value `first` on; -1 when the file cannot be
// opened.
static int read_values(const char* path, float* data, long first, size_t count)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int got = Q_read_binary_fd(fd, data, first, static_cast<int>(count));
    close(fd);
    return got;
}

int Q_load_binary(float** data, int length, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    // Allocating at least one float gives a usable pointer even for length 0, and values past the
    // end of a short file stay 0.
    float* values = static_cast<float*>(calloc(n ? n : 1, sizeof(float)));
    if (!values) return -2;
    const int got = read_values(path.data(), values, 0, n);
    // Returns -1 when the file cannot be opened, after freeing the buffer, and -2 when allocation
    // fails. Otherwise the caller owns *data, and got may be below length when the file is
    // shorter.
    if (got < 0) {
        free(values);
        return -1;
    }
    *data = values;
    return got;
}

int Q_read_binary(float* data, long first, int count, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    // first counts floats, not bytes, so value first of the file lands in data[0].
    return read_values(path.data(), data, first, count > 0 ? static_cast<size_t>(count) : 0);
}

int Q_binary_to_nifti(const float* binary, float** nifti, const float* pmask, int length)
{
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    float* full = Q_calloc_float(n);
    *nifti = full;
    int used = 0;
    // binary must hold one value for each nonzero mask entry, and that count is returned.
    for (size_t i = 0; i < n; i++)
        if (inside(pmask[i])) full[i] = binary[used++];
    return used;
}

int Q_nifti_to_binary(float** nifti, int length, const float* pmask, float** binary)
{
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    float* compact = Q_calloc_float(n);
    *binary = compact;
    // Only the first volume of nifti is read.
    const float* full = nifti[0];
    int copied = 0;
    for (size_t i = 0; i < n; i++)
        if (inside(pmask[i])) compact[copied++] = full[i];
    return copied;
}

#ifdef KZM_FRONTEND
// ---------------------------------------------------------------------------
// Compressed raw float maps

// Writes all length bytes, repeating a write that a signal interrupted;
// returns the number of bytes written (fewer after any other failure).
static size_t full_write(int fd, const char* data, size_t length)
{
    size_t written = 0;
    while (written < length) {
        const ssize_t r = write(fd, data + written, length - written);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        written += static_cast<size_t>(r);
    }
    return written;
}

static size_t map_bytes(int n) { return n > 0 ? static_cast<size_t>(n) * sizeof(float) : 0; }

int Q_save_binary_Z(const float* values, int n, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    const size_t raw = map_bytes(n);
    // Room for the worst case, so that incompressible maps are saved too.
    uLongf packed = compressBound(static_cast<uLong>(raw));
    std::vector<Bytef> stream(packed);
    // On success packed shrinks from the bound to the stream's real length, which is written and
    // returned. A compression failure returns -2 before any file is touched.
    if (compress2(stream.data(), &packed, reinterpret_cast<const Bytef*>(values),
                  static_cast<uLong>(raw), 9) != Z_OK)
        return -2;
    const int fd = open(path.data(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return -1;
    // The error of the write or of the close that failed.
    Q_output_failure failure;
    failure.path = path.data();
    // errno is cleared so that a short write that sets no error is still recorded, as EIO.
    errno = 0;
    if (full_write(fd, reinterpret_cast<const char*>(stream.data()), packed) != packed)
        failure.error = errno != 0 ? errno : EIO;
    // A close error is kept only when the write succeeded, so the first failure is the one
    // reported.
    if (close(fd) != 0 && failure.error == 0) failure.error = errno;
    if (failure.error != 0) {
        Q_remove_partial(path.data());
        Q_error("%s", Q_output_error_text(path.data(), failure).c_str());
    }
    return static_cast<int>(packed);
}

int Q_load_binary_Z(float** out, int n, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    FILE* in = fopen(path.data(), "rb");
    if (!in) return -1;
    const size_t raw = map_bytes(n);
    // The writer's stream of n floats is at most this long; a longer file is
    // cut here and then fails to decompress.
    const size_t room = compressBound(static_cast<uLong>(raw));
    Bytef* stream = static_cast<Bytef*>(malloc(room));
    if (!stream) {
        fclose(in);
        return -2;
    }
    const size_t length = fread(stream, 1, room, in);
    fclose(in);
    printf("loadLength %d\n", static_cast<int>(length));
    // out is checked only after the file has been read; in that case the result is -3 and nothing
    // is decompressed.
    if (!out) {
        free(stream);
        return -3;
    }
    // produced starts as the capacity of *out in bytes, n floats; uncompress sets it to the bytes
    // produced, so whole floats are returned. A stream that was cut, or one holding more than n
    // floats, fails here.
    uLongf produced = static_cast<uLongf>(raw);
    const int z = uncompress(reinterpret_cast<Bytef*>(*out), &produced, stream,
                             static_cast<uLong>(length));
    free(stream);
    if (z == Z_OK) return static_cast<int>(produced / sizeof(float));
    static const struct {
        int code;
        const char* name;
    } errors[] = {{Z_MEM_ERROR, "Z_MEM_ERROR"}, {Z_DATA_ERROR, "Z_DATA_ERROR"},
                  {Z_BUF_ERROR, "Z_BUF_ERROR"}};
    // A zlib code missing from this list prints nothing; every failure returns -4.
    for (const auto& e : errors)
        if (z == e.code) printf("%s\n", e.name);
    return -4;
}
#endif
