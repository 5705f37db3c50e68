// Placeholder until this part is implemented.
#include "serial/records.h"

#include <stdexcept>

namespace quobe {

pybind11::str serialize_tree_(const TreePtr &) { throw std::logic_error("not implemented"); }
TreePtr deserialize_tree_(const pybind11::str &) { throw std::logic_error("not implemented"); }
void Tree::deserialize(const pybind11::str &) { throw std::logic_error("not implemented"); }

}  // namespace quobe
