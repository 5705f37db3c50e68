// printf-style formatting into a std::string. The formatter runs twice: once without a buffer to
// learn the length, once into a buffer of exactly that size, so no result is ever cut short.
#include "render/format.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace quobe {

std::string format_string(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        throw std::runtime_error("Error during formatting.");
    }
    const std::size_t size = static_cast<std::size_t>(length);
    std::vector<char> buffer(size + 1, '\0');
    const int written = std::vsnprintf(buffer.data(), size + 1, fmt, args);
    va_end(args);
    if (written < 0) {
        throw std::runtime_error("Error during formatting.");
    }
    return std::string(buffer.data(), size);
}

}  // namespace quobe
