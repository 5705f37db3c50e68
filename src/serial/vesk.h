// Base64 (RFC 4648, section 4) and the keyless reversible vesk transform built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pytypes.h>

namespace quobe {

std::string base64_encode(const unsigned char *data, int32_t len);
// Empty optional when the text's length is not a multiple of 4.
std::optional<std::string> base64_decode(std::string_view text);

// vesk_recover of UTF-8 bytes.
std::string vesk_recover(std::string_view text);

// The bytes of vesk_transform's argument (read by the caster in module/transform_source.h): a view
// of bytes, a bytearray or an ASCII str, or the UTF-8 form of any other str, written from its
// characters into `storage`.
struct TransformSource {
    std::unique_ptr<unsigned char[]> storage;
    std::string_view bytes;
};
// Fills `source` from a str, bytes or bytearray; false for any other object and for a str that
// cannot be encoded as UTF-8 (a lone surrogate).
bool load_transform_source(PyObject *object, TransformSource &source);

// vesk_transform, built directly as a str (its output is always valid UTF-8).
pybind11::str vesk_transform_text(const TransformSource &source);
// vesk_recover of a str, read from its code points where that avoids building its UTF-8 form; a
// str that cannot be encoded as UTF-8 (a lone surrogate) raises UnicodeEncodeError.
std::string vesk_recover_text(const pybind11::str &text);

}  // namespace quobe
