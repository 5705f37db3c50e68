// The number reader and the excerpt helper shared by the node, tree and ForestStats records.
#include "serial/record_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace quobe {

namespace {

constexpr std::size_t kExcerptBytes = 60;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[noreturn]] void throw_bad_number(const char *record, const char *field, std::string_view text,
                                   bool out_of_range) {
    std::string message = std::string(record) + ": " + field +
                          (out_of_range ? " is out of range: " : " is not a number: ") +
                          quote_excerpt(text);
    if (out_of_range) {
        throw std::out_of_range(message);
    }
    throw std::invalid_argument(message);
}

template <typename Int>
Int read_integer(std::string_view text, const char *record, const char *field) {
    static_assert(std::numeric_limits<Int>::is_signed && sizeof(Int) <= 8);
    std::size_t k = 0;
    while (k < text.size() && is_space(text[k])) {
        ++k;
    }
    bool negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
        negative = text[k] == '-';
        ++k;
    }
    // The magnitude is gathered unsigned; the most negative value has one more unit than the
    // most positive.
    using Magnitude = uint64_t;
    const Magnitude limit =
        static_cast<Magnitude>(std::numeric_limits<Int>::max()) + (negative ? 1 : 0);
    const std::size_t first_digit = k;
    Magnitude magnitude = 0;
    bool too_big = false;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
        const auto digit = static_cast<Magnitude>(text[k] - '0');
        if (!too_big) {
            too_big = magnitude > (limit - digit) / 10;
            magnitude = magnitude * 10 + digit;
        }
    }
    if (k == first_digit) {
        throw_bad_number(record, field, text, false);
    }
    if (too_big) {
        throw_bad_number(record, field, text, true);
    }
    if (negative) {
        // 0 - magnitude in the unsigned type, then back: exact for every value down to the minimum.
        return static_cast<Int>(static_cast<int64_t>(Magnitude{0} - magnitude));
    }
    return static_cast<Int>(magnitude);
}

}  // namespace

std::string quote_excerpt(std::string_view text) {
    if (text.size() <= kExcerptBytes) {
        return "'" + std::string(text) + "'";
    }
    std::size_t cut = kExcerptBytes;
    // Step back over UTF-8 continuation bytes so that the excerpt stays valid text.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "'" + std::string(text.substr(0, cut)) + "...'";
}

int32_t read_int32(std::string_view text, const char *record, const char *field) {
    return read_integer<int32_t>(text, record, field);
}

int64_t read_int64(std::string_view text, const char *record, const char *field) {
    return read_integer<int64_t>(text, record, field);
}

double read_double(std::string_view text, const char *record, const char *field) {
    // Fast path: the whole field is a plain decimal number, inf or nan.
    double value = 0.0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
        return value;
    }
    // Everything else (white space, "+", hexadecimal, trailing text, range) as strtod sees it.
    std::string copy(text);
    char *stop = nullptr;
    errno = 0;
    value = std::strtod(copy.c_str(), &stop);
    if (stop == copy.c_str()) {
        throw_bad_number(record, field, text, false);
    }
    if (errno == ERANGE && (value == 0.0 || value == HUGE_VAL || value == -HUGE_VAL)) {
        throw_bad_number(record, field, text, true);
    }
    return value;
}

}  // namespace quobe
