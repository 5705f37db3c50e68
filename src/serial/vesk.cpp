// Placeholder until this part is implemented.
#include "serial/vesk.h"

#include <stdexcept>

namespace quobe {

std::string base64_encode(const unsigned char *, int32_t) { throw std::logic_error("not implemented"); }
std::optional<std::string> base64_decode(std::string_view) { throw std::logic_error("not implemented"); }
std::string vesk_transform(std::string_view) { throw std::logic_error("not implemented"); }
std::string vesk_recover(std::string_view) { throw std::logic_error("not implemented"); }

}  // namespace quobe
