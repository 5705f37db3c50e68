// The wall clock, read in one place: ForestStats' creation time and the time_* functions.
#pragma once

#include <chrono>
#include <cstdint>

namespace quobe {

// Microseconds since the Unix epoch, by the system clock.
inline int64_t wall_clock_us() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

}  // namespace quobe
