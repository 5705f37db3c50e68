// Base64 (RFC 4648, section 4) and the keyless reversible vesk transform built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/cast.h>
#include <pybind11/pytypes.h>

namespace quobe {

std::string base64_encode(const unsigned char *data, int32_t len);
// Empty optional when the text's length is not a multiple of 4.
std::optional<std::string> base64_decode(std::string_view text);

std::string vesk_transform(std::string_view bytes);
std::string vesk_recover(std::string_view text);

// The bytes of vesk_transform's argument: a view of bytes, a bytearray or an ASCII str, or the
// UTF-8 form of any other str, written from its characters into `storage`.
struct TransformSource {
    std::unique_ptr<unsigned char[]> storage;
    std::string_view bytes;
};
// Fills `source` from a str, bytes or bytearray; false for any other object and for a str that
// cannot be encoded as UTF-8 (a lone surrogate).
bool load_transform_source(PyObject *object, TransformSource &source);

// The same text as vesk_transform, built directly as a str (what strict UTF-8 decoding of
// vesk_transform's bytes gives).
pybind11::str vesk_transform_text(const TransformSource &source);
// vesk_recover of a str, read from its code points where that avoids building its UTF-8 form; a
// str that cannot be encoded as UTF-8 (a lone surrogate) raises UnicodeEncodeError.
std::string vesk_recover_text(const pybind11::str &text);

}  // namespace quobe

namespace pybind11::detail {

// Accepts what a std::string parameter accepts (str, bytes, bytearray; a str with a lone
// surrogate is no match, so the binding layer raises TypeError), without copying bytes.
template <>
struct type_caster<quobe::TransformSource> {
    PYBIND11_TYPE_CASTER(quobe::TransformSource, const_name("str"));

    bool load(handle src, bool /*convert*/) { return src && quobe::load_transform_source(src.ptr(), value); }
};

}  // namespace pybind11::detail
