// JSON text as Python's json module writes it with its defaults (ensure_ascii): strings in
// double quotes with every character outside printable ASCII escaped, integers in decimal and
// finite floats as repr() writes them. Writers that must match the module's output byte for byte
// build their text from these pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quobe {

// Appends the escape of one character that is not printable ASCII, or that is `"` or `\`: the
// short escapes \" \\ \b \f \n \r \t, else \uXXXX in lower-case hex (a character above U+FFFF as
// its UTF-16 surrogate pair; a lone surrogate as itself).
void append_json_escape(std::string &out, uint32_t code_point);

// Whether the module writes a character as itself.
inline bool json_plain(uint32_t code_point) {
    return code_point >= 0x20 && code_point <= 0x7E && code_point != '"' && code_point != '\\';
}

// A string of code units (Latin-1 bytes, UCS-2 or UCS-4: the interpreter's three str layouts),
// quoted and escaped. Runs that need no escape are appended at once.
template <typename Unit>
void append_json_string_units(std::string &out, const Unit *units, std::size_t count) {
    out.push_back('"');
    std::size_t run = 0;  // start of the stretch written as is
    for (std::size_t i = 0; i < count; ++i) {
        const auto code_point = static_cast<uint32_t>(units[i]);
        if (!json_plain(code_point)) {
            for (std::size_t k = run; k < i; ++k) {
                out.push_back(static_cast<char>(units[k]));
            }
            append_json_escape(out, code_point);
            run = i + 1;
        }
    }
    for (std::size_t k = run; k < count; ++k) {
        out.push_back(static_cast<char>(units[k]));
    }
    out.push_back('"');
}

// Latin-1 and ASCII strings: the stretches are copied as blocks.
template <>
void append_json_string_units<uint8_t>(std::string &out, const uint8_t *units, std::size_t count);

// UTF-8 text, quoted and escaped. `text` must be valid UTF-8 (see is_utf8 in py/text.h).
void append_json_string_utf8(std::string &out, std::string_view text);

void append_json_int(std::string &out, int64_t value);

// A finite float as repr() writes it ("1.0", "1e+16", "-0.0").
void append_json_float(std::string &out, double value);

}  // namespace quobe
