// Placeholder until this part is implemented.
#include "serial/records.h"

#include <stdexcept>

namespace quobe {

void append_node_record(std::string &, const NodePtr &) { throw std::logic_error("not implemented"); }
pybind11::str serialize_node_(const NodePtr &) { throw std::logic_error("not implemented"); }
NodePtr deserialize_node_(const pybind11::str &) { throw std::logic_error("not implemented"); }

}  // namespace quobe
