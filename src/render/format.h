// printf-style formatting into a std::string: measure first, then format.
#pragma once

#include <string>

namespace quobe {

// Formats `fmt` with the C library's printf rules. Throws std::runtime_error
// "Error during formatting." when the formatter reports failure.
std::string format_string(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace quobe
