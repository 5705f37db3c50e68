// Placeholder until this part is implemented.
#include "serial/split.h"

#include <stdexcept>

namespace quobe {

std::vector<std::string_view> split(std::string_view, std::string_view, int32_t) { throw std::logic_error("not implemented"); }

}  // namespace quobe
