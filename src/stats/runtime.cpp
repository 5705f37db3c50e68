// Placeholder until this part is implemented.
#include "stats/runtime.h"

#include <stdexcept>

namespace quobe {

uint64_t time_us() { throw std::logic_error("not implemented"); }
uint64_t time_ms() { throw std::logic_error("not implemented"); }
uint64_t time_s() { throw std::logic_error("not implemented"); }
pybind11::object mod(const pybind11::str &, const pybind11::str &, bool) { throw std::logic_error("not implemented"); }
pybind11::dict _exe(const std::string &, const pybind11::dict &) { throw std::logic_error("not implemented"); }

}  // namespace quobe
