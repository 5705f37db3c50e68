// Placeholder until this part is implemented.
#include "stats/uuid_pool.h"

#include <stdexcept>

namespace quobe {

std::string uuid() { throw std::logic_error("not implemented"); }

}  // namespace quobe
