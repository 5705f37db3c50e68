// Building a thread's tree from its event log, through the tree's own discover/finish rules.
#pragma once

#include "core/tree.h"
#include "hook/event_log.h"

#include <pybind11/pytypes.h>

#include <cstdint>
#include <string>
#include <utility>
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

struct ReplayResult {
    std::vector<bool> used;  // per function: whether it gave a span that stayed in the tree
    // The times (ticks) between which the thread's profile function was off: from the last
    // event before to the event that marked its return.
    std::vector<std::pair<int64_t, int64_t>> gaps;
    // Spans still open at the end of the log, finished at input.end_ticks.
    std::size_t unfinished = 0;
};

// Replays `log` into `tree` (whose stack holds only its root).
ReplayResult replay(const EventLog &log, const ReplayInput &input, Tree &tree);
// The same for events held in a vector (a recording file's, decoded).
ReplayResult replay(const std::vector<Event> &events, const ReplayInput &input, Tree &tree);

}  // namespace quobe::hook
