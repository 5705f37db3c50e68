// Small runtime services for the calling script: wall-clock readings, a module loader that never
// raises, and a statement executor.
#pragma once

#include <pybind11/pytypes.h>

#include <cstdint>
#include <string>

namespace quobe {

uint64_t time_us();
uint64_t time_ms();
uint64_t time_s();

pybind11::object mod(const pybind11::str &module_name, const pybind11::str &attr, bool verbose);
pybind11::dict _exe(const std::string &source, const pybind11::dict &locals);

}  // namespace quobe
