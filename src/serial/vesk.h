// Base64 (RFC 4648, section 4) and the keyless reversible vesk transform built on it.
#pragma once

#include <cstdint>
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

// The argument of vesk_transform as the interpreter object: a str that can be encoded as UTF-8
// (taken as its UTF-8 bytes, read from its characters without building that form), bytes or
// bytearray (taken as they are).
struct TransformSource {
    pybind11::handle object;
};
bool is_transform_source(PyObject *object);

// The same text as vesk_transform, built directly as a str (what strict UTF-8 decoding of
// vesk_transform's bytes gives).
pybind11::str vesk_transform_text(TransformSource source);
// vesk_recover of a str, read from its code points where that avoids building its UTF-8 form; a
// str that cannot be encoded as UTF-8 (a lone surrogate) raises UnicodeEncodeError.
std::string vesk_recover_text(const pybind11::str &text);

}  // namespace quobe

namespace pybind11::detail {

// Accepts what a std::string parameter accepts (str, bytes, bytearray; a str with a lone
// surrogate is no match, so the binding layer raises TypeError), without copying it.
template <>
struct type_caster<quobe::TransformSource> {
    PYBIND11_TYPE_CASTER(quobe::TransformSource, const_name("str"));

    bool load(handle src, bool /*convert*/) {
        if (!src || !quobe::is_transform_source(src.ptr())) {
            return false;
        }
        value.object = src;
        return true;
    }

    static handle cast(const quobe::TransformSource &src, return_value_policy, handle) {
        return src.object.inc_ref();
    }
};

}  // namespace pybind11::detail
