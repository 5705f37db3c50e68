// Float text of the records: the shortest decimal that reads back to the same double, laid out as
// Python's repr() lays it out. std::to_chars gives the shortest digits in scientific form; the
// layout is then rebuilt here, so no interpreter call is made per value.
#include "serial/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace quobe {

namespace {

// Fixed notation for decimal exponents in [kFixedMinExp, kFixedMaxExp], scientific otherwise.
constexpr int kFixedMinExp = -4;
constexpr int kFixedMaxExp = 15;

}  // namespace

char *write_float_text(char *out, double value) {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::isinf(value)) {
        if (value < 0) {
            *out++ = '-';
        }
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    // Scientific shortest form: "-d.ddde-XXX", at most 24 characters.
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char *p = sci;
    const char *const stop = res.ptr;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    // The significant digits (without the point) and the decimal exponent.
    char digits[24];
    std::size_t ndigits = 0;
    while (p < stop && *p != 'e') {
        if (*p != '.') {
            digits[ndigits++] = *p;
        }
        ++p;
    }
    int exponent = 0;
    bool negative_exponent = false;
    if (p < stop) {
        ++p;  // 'e'
        negative_exponent = *p == '-';
        ++p;  // the exponent's sign, always written by to_chars
        for (; p < stop; ++p) {
            exponent = exponent * 10 + (*p - '0');
        }
    }
    int signed_exponent = negative_exponent ? -exponent : exponent;

    if (signed_exponent >= kFixedMinExp && signed_exponent <= kFixedMaxExp) {
        if (signed_exponent < 0) {
            // 0.000ddd
            *out++ = '0';
            *out++ = '.';
            for (int k = -1; k > signed_exponent; --k) {
                *out++ = '0';
            }
            std::memcpy(out, digits, ndigits);
            return out + ndigits;
        }
        auto int_len = static_cast<std::size_t>(signed_exponent) + 1;
        if (ndigits <= int_len) {
            std::memcpy(out, digits, ndigits);
            out += ndigits;
            for (std::size_t k = ndigits; k < int_len; ++k) {
                *out++ = '0';
            }
            *out++ = '.';
            *out++ = '0';
        } else {
            std::memcpy(out, digits, int_len);
            out += int_len;
            *out++ = '.';
            std::memcpy(out, digits + int_len, ndigits - int_len);
            out += ndigits - int_len;
        }
        return out;
    }
    // Scientific: "d[.ddd]e+XX" with a signed exponent of at least two digits.
    *out++ = digits[0];
    if (ndigits > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, ndigits - 1);
        out += ndigits - 1;
    }
    *out++ = 'e';
    *out++ = negative_exponent ? '-' : '+';
    if (exponent < 10) {
        *out++ = '0';
    }
    return std::to_chars(out, out + 4, exponent).ptr;
}

void append_float_text(std::string &out, double value) {
    char text[kFloatTextMax];
    out.append(text, write_float_text(text, value));
}

}  // namespace quobe
