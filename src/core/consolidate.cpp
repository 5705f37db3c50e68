// Consolidation: a chain of nested single-child virtual nodes is walked down to its last virtual
// node, which then takes the span of its children. The walk is a loop; since Node.append can link
// a node under its own descendant, the loop also watches for a chain that comes back on itself.
#include "core/node.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace quobe {

namespace {

// The next node of a single-child virtual chain, or null where the chain ends. A missing child
// is not followed.
Node *next_in_virtual_chain(const Node &node) {
    if (!is_virtual_pair(node.start, node.end) || node.nodes.size() != 1) {
        return nullptr;
    }
    Node *child = node.nodes.front().get();
    if (child == nullptr || !is_virtual_pair(child->start, child->end)) {
        return nullptr;
    }
    return child;
}

}  // namespace

NodePtr consolidate(const NodePtr &node) {
    // Walk down the chain. A checkpoint node is kept and moved forward at steps 1, 2, 4, 8, ...
    // (Brent's scheme): a chain that comes back on itself meets its checkpoint again within a
    // number of steps linear in the chain's length, and no memory is needed beyond two pointers.
    const NodePtr *current = &node;
    const Node *checkpoint = node.get();
    std::size_t steps_since_checkpoint = 0;
    std::size_t checkpoint_interval = 1;
    while (Node *next = next_in_virtual_chain(**current)) {
        if (next == checkpoint) {
            throw std::invalid_argument(
                "consolidate: the single-child virtual nodes form a cycle (a node was appended "
                "below its own descendant)");
        }
        current = &(*current)->nodes.front();
        if (++steps_since_checkpoint == checkpoint_interval) {
            checkpoint = next;
            steps_since_checkpoint = 0;
            checkpoint_interval *= 2;
        }
    }

    Node &last = **current;
    if (!is_virtual_pair(last.start, last.end) || last.nodes.empty()) {
        return *current;
    }
    // Each test sees the values left by the earlier children. Comparisons with NaN are false, so
    // a NaN child value only lands while the bound is still infinite, and a NaN bound stays.
    for (const NodePtr &child : last.nodes) {
        if (!child) {
            continue;
        }
        if (std::isinf(last.start) || last.start > child->start) {
            last.start = child->start;
        }
        if (std::isinf(last.end) || child->end > last.end) {
            last.end = child->end;
        }
    }
    return *current;
}

}  // namespace quobe
