// Building a thread's tree from its event log, through the tree's own discover/finish rules.
#pragma once

#include "core/tree.h"
#include "hook/event_log.h"

#include <pybind11/pytypes.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quobe::hook {

struct ReplayFunction {
    std::string name;
    bool skipped = false;  // the recorder's own code: no span, its callees still recorded
    bool is_c = false;
};

struct ReplayInput {
    const std::vector<ReplayFunction> *functions = nullptr;
    // Exception type names; an exception-ended event names entry index - 1 (0: not known).
    const std::vector<std::string> *exception_names = nullptr;
    // Event times are ticks; a span's value is (t - origin_ticks) * ns_per_tick / 1000 us.
    int64_t origin_ticks = 0;
    double ns_per_tick = 1.0;
    // Where spans still open at the end of the log are finished.
    int64_t end_ticks = 0;
};

// Replays `log` into `tree` (whose stack holds only its root). Returns the function indexes that
// gave a span, one flag per function.
std::vector<bool> replay(const EventLog &log, const ReplayInput &input, Tree &tree);

}  // namespace quobe::hook
