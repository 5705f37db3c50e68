// Placeholder until this part is implemented.
#include "core/tree.h"

#include <stdexcept>

namespace quobe {

std::string Node::__str__() const { throw std::logic_error("not implemented"); }
std::string Node::__repr__() const { throw std::logic_error("not implemented"); }
std::string Tree::repr() const { throw std::logic_error("not implemented"); }

}  // namespace quobe
