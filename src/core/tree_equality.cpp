// Placeholder until this part is implemented.
#include "core/tree.h"

#include <stdexcept>

namespace quobe {

bool Tree::__eq__(const TreePtr &) const { throw std::logic_error("not implemented"); }

}  // namespace quobe
