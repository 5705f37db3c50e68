// JSON text pieces (see json_text.h). The escapes follow the json module's C encoder: the same
// short escapes, lower-case hex digits, and characters above U+FFFF split into surrogate pairs.
#include "render/json_text.h"

#include "serial/float_text.h"

#include <charconv>

namespace quobe {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_u_escape(std::string &out, uint32_t unit) {
    const char text[6] = {'\\',
                          'u',
                          kHexDigits[(unit >> 12) & 0xF],
                          kHexDigits[(unit >> 8) & 0xF],
                          kHexDigits[(unit >> 4) & 0xF],
                          kHexDigits[unit & 0xF]};
    out.append(text, sizeof text);
}

}  // namespace

void append_json_escape(std::string &out, uint32_t code_point) {
    switch (code_point) {
        case '"':
            out.append("\\\"");
            return;
        case '\\':
            out.append("\\\\");
            return;
        case '\b':
            out.append("\\b");
            return;
        case '\f':
            out.append("\\f");
            return;
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        case '\t':
            out.append("\\t");
            return;
        default:
            break;
    }
    if (code_point >= 0x10000) {
        const uint32_t offset = code_point - 0x10000;
        append_u_escape(out, 0xD800 | (offset >> 10));
        append_u_escape(out, 0xDC00 | (offset & 0x3FF));
        return;
    }
    append_u_escape(out, code_point);
}

// Units are one byte wide here, so a stretch can be appended straight from the input. Bytes from
// 0x80 up are Latin-1 code points, not UTF-8, and are escaped one by one.
template <>
void append_json_string_units<uint8_t>(std::string &out, const uint8_t *units, std::size_t count) {
    const char *text = reinterpret_cast<const char *>(units);
    out.push_back('"');
    // Everything before `run` is already written. For a"b the quote at index 1 flushes a, adds the
    // escape and sets `run` to 2; the append after the loop writes b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!json_plain(units[i])) {
            out.append(text + run, i - run);
            append_json_escape(out, units[i]);
            run = i + 1;
        }
    }
    out.append(text + run, count - run);
    out.push_back('"');
}

void append_json_string_utf8(std::string &out, std::string_view text) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    out.push_back('"');
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            if (!json_plain(lead)) {
                out.append(text.data() + run, i - run);
                append_json_escape(out, lead);
                run = i + 1;
            }
            ++i;
            continue;
        }
        // A multi-byte sequence; the text is valid UTF-8, so its length follows from the lead.
        uint32_t code_point;
        std::size_t length;
        if (lead < 0xE0) {
            code_point = lead & 0x1Fu;
            length = 2;
        } else if (lead < 0xF0) {
            code_point = lead & 0x0Fu;
            length = 3;
        } else {
            code_point = lead & 0x07u;
            length = 4;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC. `i + k`
        // is not compared with `size`, so the text must not end inside a sequence.
        for (std::size_t k = 1; k < length; ++k) {
            code_point = (code_point << 6) | (bytes[i + k] & 0x3Fu);
        }
        // No multi-byte character is plain, so the pending stretch is flushed and `run` restarts
        // after the whole sequence.
        out.append(text.data() + run, i - run);
        append_json_escape(out, code_point);
        i += length;
        run = i;
    }
    out.append(text.data() + run, size - run);
    out.push_back('"');
}

void append_json_int(std::string &out, int64_t value) {
    // The longest int64_t text, -9223372036854775808, has 20 characters, so the conversion always
    // fits. to_chars adds no NUL, hence the append by end pointer.
    char text[24];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

// NaN and infinities would come out as nan and inf, which are not JSON, so callers must keep them
// away.
void append_json_float(std::string &out, double value) {
    char text[kFloatTextMax];
    out.append(text, write_float_text(text, value));
}

}  // namespace quobe
