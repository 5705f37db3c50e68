// Base64 (RFC 4648, section 4) and the keyless reversible vesk transform built on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pytypes.h>

namespace quobe {

std::string base64_encode(const unsigned char *data, int32_t len);
// Empty optional when the text's length is not a multiple of 4.
std::optional<std::string> base64_decode(std::string_view text);

std::string vesk_transform(std::string_view bytes);
// The same text as vesk_transform, built directly as a str (what strict UTF-8 decoding of
// vesk_transform's bytes gives).
pybind11::str vesk_transform_text(std::string_view bytes);
std::string vesk_recover(std::string_view text);

}  // namespace quobe
