// A path in a buffer of the library's working size (Q_BUFFER), and the way
// the modules that name files (files, outputs, launch, rawmap) take a path
// given printf-style: formatted into such a buffer (a path that does not fit
// is a fatal error, Q_vformat). Internal to libQ.
#ifndef Q_PATH_BUFFER_H
#define Q_PATH_BUFFER_H

#include "Q_strings.h"

#include <cstdarg>
#include <vector>

struct Q_path_buffer {
    std::vector<char> text = std::vector<char>(Q_BUFFER);
    const char* c_str() const { return text.data(); }
    char* data() { return text.data(); }
};

// Declares path, formatted from p_template and the variable arguments that
// follow it in the function that uses it.
#define FORMAT_PATH(path, p_template)                             \
    Q_path_buffer path;                                           \
    do {                                                          \
        va_list args_;                                            \
        va_start(args_, p_template);                              \
        Q_vformat(path.data(), Q_BUFFER, p_template, args_);      \
        va_end(args_);                                            \
    } while (0)

#endif
