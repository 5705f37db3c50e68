// Shortest round-trip text of a double, laid out exactly as Python's repr() lays it out.
#pragma once

#include <string>

namespace quobe {

// The longest float text: "-2.2250738585072014e-308" and "-0.00012345678901234567" are 24 and
// 23 characters.
constexpr int kFloatTextMax = 32;

// Writes the float text at `out` (room for kFloatTextMax characters) and returns its end.
char *write_float_text(char *out, double value);
void append_float_text(std::string &out, double value);

}  // namespace quobe
