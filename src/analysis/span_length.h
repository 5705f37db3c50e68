// The length of a span as every analysis counts it, so that statistics, stack trees, flame
// graphs and event streams agree on the same recording.
//
// A span lasts end minus start; one whose length is negative, infinite or not a number (clock
// trouble, a call that never finished, a hand-built node) counts as a call of length 0. Every
// length is thus finite and not negative, and so are their sums short of the largest double.
#pragma once

#include "core/node.h"

#include <cmath>

namespace quobe {

inline double span_length(double start, double end) {
    const double length = end - start;
    return std::isfinite(length) && length > 0.0 ? length : 0.0;
}

inline double span_length(const Node &node) { return span_length(node.start, node.end); }

// The part of a span not covered by its callees' summed lengths: never negative.
inline double self_length(double length, double callees) {
    return length > callees ? length - callees : 0.0;
}

}  // namespace quobe
