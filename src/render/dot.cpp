// Placeholder until this part is implemented.
#include "core/tree.h"

#include <stdexcept>

namespace quobe {

std::string Tree::to_dot_string(const std::string &) const { throw std::logic_error("not implemented"); }

}  // namespace quobe
