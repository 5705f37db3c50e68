// Per-function call statistics over recorded trees: one entry per span name, and one per
// caller -> callee pair of names.
//
// The rules follow the ones profilers of the interpreter use, so that the figures can be handed to
// their tools unchanged:
//  - calls counts every span; primitive calls only those not made while the same function (or,
//    for an edge, the same caller -> callee pair) is already running further up the path.
//  - self is a span minus the spans of its direct children (never below 0), summed, and never
//    above total (the sums may differ in their last bits, or spans may stick out of their
//    callers: self is then capped at total).
//  - total adds a span only when it is the outermost running span of its function (or pair), so a
//    recursion is counted once per outermost call and total never exceeds the time recorded.
//  - max is the longest single span.
// A span with a non-finite or negative length counts as a call of length 0 (span_length.h).
#pragma once

#include "core/node.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quobe {

struct FunctionCalls {
    std::string name;
    uint64_t calls = 0;
    uint64_t primitive_calls = 0;
    double total = 0.0;
    double self = 0.0;
    double max = 0.0;
};

struct EdgeCalls {
    uint32_t caller = 0;  // index into CallStats::functions
    uint32_t callee = 0;
    uint64_t calls = 0;
    uint64_t primitive_calls = 0;
    double total = 0.0;
    double self = 0.0;
};

struct CallStats {
    // In the order the walk first met them.
    std::vector<FunctionCalls> functions;
    std::vector<EdgeCalls> edges;
    // The sum of the top-level spans: the time the trees record.
    double recorded = 0.0;
    // Spans visited.
    uint64_t visited = 0;
};

struct CallStatsOptions {
    // Spans deeper than this many levels below the top are not counted (their time still counts
    // in their parents' totals and is kept out of their parents' self time); 0 for no limit.
    uint32_t max_depth = 0;
    // Called every few ten thousand spans; may throw to stop the walk.
    std::function<void()> on_progress;
};

// Walks every root's spans once per path (a node shared by several parents counts once for each).
// A virtual root stands for its children; any other root is a top-level span itself. Null roots
// are skipped. Throws std::invalid_argument when a node is reached again below itself.
// Memory and time are linear in the spans visited; the walk does not recurse.
CallStats collect_call_stats(const std::vector<NodePtr> &roots, const CallStatsOptions &options);

}  // namespace quobe
