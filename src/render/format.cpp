// Placeholder until this part is implemented.
#include "render/format.h"

#include <stdexcept>

namespace quobe {

std::string format_string(const char *, ...) { throw std::logic_error("not implemented"); }

}  // namespace quobe
