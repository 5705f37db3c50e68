// Placeholder until this part is implemented.
#include "core/node.h"

#include <stdexcept>

namespace quobe {

NodePtr consolidate(const NodePtr &) { throw std::logic_error("not implemented"); }

}  // namespace quobe
