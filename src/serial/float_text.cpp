// Float text of the records: the shortest decimal that reads back to the same double, laid out as
// Python's repr() lays it out. std::to_chars gives the shortest digits in scientific form; the
// layout is then rebuilt here, so no interpreter call is made per value.
#include "serial/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace quobe {

namespace {

// Fixed notation for decimal exponents in [kFixedMinExp, kFixedMaxExp], scientific otherwise.
constexpr int kFixedMinExp = -4;
constexpr int kFixedMaxExp = 15;

// Below this magnitude doubles lie less than 0.0005 apart, so a multiple of 0.001 has no shorter
// decimal that reads back to it.
constexpr double kThousandthsLimit = 1099511627776.0;  // 2**40

// The text of a nonzero `value` that is a whole number of thousandths below kThousandthsLimit
// (as the recorder's values are: nanoseconds given in microseconds), written straight from
// the integer count of thousandths; nullptr for any other value. The decimal k/1000 with its
// trailing zeros cut reads back to `value` (the division k / 1000.0 is correctly rounded) and no
// shorter decimal does, so it is the text repr() gives, in fixed notation (0.001 <= |value| <
// 1e16).
char *write_thousandths(char *out, double value) {
    double magnitude = std::fabs(value);
    if (!(magnitude < kThousandthsLimit) || value == 0.0) {
        return nullptr;
    }
    double scaled = std::nearbyint(magnitude * 1000.0);
    if (scaled / 1000.0 != magnitude) {
        return nullptr;
    }
    auto count = static_cast<uint64_t>(scaled);
    uint64_t whole = count / 1000;
    auto frac = static_cast<unsigned>(count % 1000);
    if (value < 0) {
        *out++ = '-';
    }
    out = std::to_chars(out, out + 20, whole).ptr;
    *out++ = '.';
    if (frac == 0) {
        *out++ = '0';
        return out;
    }
    char digits[3] = {static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                      static_cast<char>('0' + frac % 10)};
    int length = frac % 100 == 0 ? 1 : frac % 10 == 0 ? 2 : 3;
    std::memcpy(out, digits, static_cast<std::size_t>(length));
    return out + length;
}

}  // namespace

char *write_float_text(char *out, double value) {
    if (char *end = write_thousandths(out, value)) {
        return end;
    }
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
