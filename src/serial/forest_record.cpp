// Placeholder until this part is implemented.
#include "serial/records.h"

#include <stdexcept>

namespace quobe {

pybind11::str serialize_forest_(const ForestStats &) { throw std::logic_error("not implemented"); }
ForestStats deserialize_forest_(const pybind11::str &) { throw std::logic_error("not implemented"); }

}  // namespace quobe
