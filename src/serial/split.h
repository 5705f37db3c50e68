// split: the one cutting rule that every record reader relies on.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace quobe {

constexpr int32_t kNoSplitLimit = std::numeric_limits<int32_t>::max();

// Pieces of `text` between occurrences of `sep`, at most `max_splits` cuts. The pieces are views
// into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view sep,
                                    int32_t max_splits = kNoSplitLimit);

}  // namespace quobe
