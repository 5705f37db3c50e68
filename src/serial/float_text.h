// Shortest round-trip text of a double, laid out exactly as Python's repr() lays it out.
#pragma once

#include <string>

namespace quobe {

void append_float_text(std::string &out, double value);
std::string float_text(double value);

}  // namespace quobe
