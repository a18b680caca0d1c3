// Raw float maps.
#include "Q_rawmap.h"
#include "Q_files.h"

#include <cstdlib>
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

int Q_load_binary(float** data, int length, const char* p_template, ...)
{
    FORMAT_PATH(path, p_template);
    FILE* in = fopen(path.data(), "rb");
    if (!in) return -1;
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    float* values = static_cast<float*>(calloc(n ? n : 1, sizeof(float)));
    if (!values) {
        fclose(in);
        return -2;
    }
    *data = values;
    const size_t got = fread(values, sizeof(float), n, in);
    fclose(in);
    // A trailing partial value may have left some of its bytes in the element
    // after the last whole one; it is not read, so it stays 0.0.
    if (got < n) values[got] = 0.0f;
    return static_cast<int>(got);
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
