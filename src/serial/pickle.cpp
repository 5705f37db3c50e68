// Placeholder until this part is implemented.
#include "serial/pickle.h"

#include <stdexcept>

namespace quobe {

void append_extra_section(std::string &, const pybind11::dict &) { throw std::logic_error("not implemented"); }
pybind11::str serialize_extra(const pybind11::dict &) { throw std::logic_error("not implemented"); }
pybind11::dict deserialize_extra(std::string_view) { throw std::logic_error("not implemented"); }

}  // namespace quobe
