// Float text of the records: the shortest decimal that reads back to the same double, laid out as
// Python's repr() lays it out. std::to_chars gives the shortest digits in scientific form; the
// layout is then rebuilt here, so no interpreter call is made per value.
#include "serial/float_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quobe {

namespace {

// Fixed notation for decimal exponents in [kFixedMinExp, kFixedMaxExp], scientific otherwise.
constexpr int kFixedMinExp = -4;
constexpr int kFixedMaxExp = 15;

}  // namespace

void append_float_text(std::string &out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Scientific shortest form: "-d.ddde-XX" at most 1 + 17 + 1 + 5 characters.
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char *p = sci;
    const char *const stop = res.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // Collect the significant digits (without the point) and the decimal exponent.
    char digits[24];
    std::size_t ndigits = 0;
    while (p < stop && *p != 'e') {
        if (*p != '.') {
            digits[ndigits++] = *p;
        }
        ++p;
    }
    int exponent = 0;
    if (p < stop) {
        ++p;  // 'e'
        bool negative = *p == '-';
        ++p;  // the exponent's sign, always written by to_chars
        for (; p < stop; ++p) {
            exponent = exponent * 10 + (*p - '0');
        }
        if (negative) {
            exponent = -exponent;
        }
    }

    if (exponent >= kFixedMinExp && exponent <= kFixedMaxExp) {
        if (exponent < 0) {
            // 0.000ddd
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, ndigits);
            return;
        }
        auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (ndigits <= int_len) {
            out.append(digits, ndigits);
            out.append(int_len - ndigits, '0');
            out += ".0";
        } else {
            out.append(digits, int_len);
            out += '.';
            out.append(digits + int_len, ndigits - int_len);
        }
        return;
    }
    // Scientific: "d[.ddd]e+XX" with a signed exponent of at least two digits.
    out += digits[0];
    if (ndigits > 1) {
        out += '.';
        out.append(digits + 1, ndigits - 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    char exp_text[8];
    auto exp_res = std::to_chars(exp_text, exp_text + sizeof exp_text, magnitude);
    if (exp_res.ptr - exp_text < 2) {
        out += '0';
    }
    out.append(exp_text, exp_res.ptr);
}

std::string float_text(double value) {
    std::string out;
    append_float_text(out, value);
    return out;
}

}  // namespace quobe
