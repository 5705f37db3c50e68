// The identifier pool behind uuid(): random 16-character bodies made in one batch, served one
// per call behind the month-and-day prefix of the day the module was loaded.
#pragma once

#include <string>

namespace quobe {

std::string uuid();

}  // namespace quobe
