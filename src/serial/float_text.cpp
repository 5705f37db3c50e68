// Placeholder until this part is implemented.
#include "serial/float_text.h"

#include <stdexcept>

namespace quobe {

void append_float_text(std::string &, double) { throw std::logic_error("not implemented"); }
std::string float_text(double) { throw std::logic_error("not implemented"); }

}  // namespace quobe
