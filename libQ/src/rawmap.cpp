// Raw float maps.
#include "Q_rawmap.h"
#include "Q_files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#define FORMAT_PATH(path, p_template)                          \
    std::vector<char> path(Q_BUFFER);                          \
    do {                                                       \
        va_list args_;                                         \
        va_start(args_, p_template);                           \
        Q_vformat(path.data(), Q_BUFFER, p_template, args_);   \
        va_end(args_);                                         \
    } while (0)

static bool inside(float mask_value) { return mask_value != 0.0f; }

// Writes n values, then closes; any failure is fatal and leaves the earlier
// file (if any) in place.
static void write_and_close(FILE* out, const float* values, size_t n, const char* path)
{
    const bool written = fwrite(values, sizeof(float), n, out) == n;
    if (fclose(out) != 0 || !written) Q_error("File '%s' not writable", path);
}

int Q_save_binary(const float* data, const float* pmask, int length, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    FILE* out = Q_openw("%s", path.data());
    if (!out) return -1;
    std::vector<float> compact;
    for (int i = 0; i < length; i++)
        if (inside(pmask[i])) compact.push_back(data[i]);
    write_and_close(out, compact.data(), compact.size(), path.data());
    return static_cast<int>(compact.size());
}

int Q_save_binary(const float* data, int length, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    FILE* out = Q_openw("%s", path.data());
    if (!out) return -1;
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    write_and_close(out, data, n, path.data());
    return static_cast<int>(n);
}

// Reads up to count values from value `first` on; -1 when the file cannot be
// opened. Only whole values count; an element that the file ends within is
// set to 0.0, so none of the partial value's bytes stay in the array.
static int read_values(const char* path, float* data, long first, size_t count)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const size_t bytes = count * sizeof(float);
    char* p = reinterpret_cast<char*>(data);
    size_t got = 0;
    while (got < bytes) {
        const ssize_t n = pread(fd, p + got, bytes - got, (off_t)first * (off_t)sizeof(float) + (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got % sizeof(float) != 0) data[got / sizeof(float)] = 0.0f;
    return static_cast<int>(got / sizeof(float));
}

int Q_load_binary(float** data, int length, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    float* values = static_cast<float*>(calloc(n ? n : 1, sizeof(float)));
    if (!values) return -2;
    const int got = read_values(path.data(), values, 0, n);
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
    return read_values(path.data(), data, first, count > 0 ? static_cast<size_t>(count) : 0);
}

int Q_binary_to_nifti(const float* binary, float** nifti, const float* pmask, int length)
{
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    float* full = Q_calloc_float(n);
    *nifti = full;
    int used = 0;
    for (size_t i = 0; i < n; i++)
        if (inside(pmask[i])) full[i] = binary[used++];
    return used;
}

int Q_nifti_to_binary(float** nifti, int length, const float* pmask, float** binary)
{
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    float* compact = Q_calloc_float(n);
    *binary = compact;
    const float* full = nifti[0];
    int copied = 0;
    for (size_t i = 0; i < n; i++)
        if (inside(pmask[i])) compact[copied++] = full[i];
    return copied;
}
