// Consolidation: a chain of nested single-child virtual nodes is walked down to its last virtual
// node, which then takes the span of its children. The walk is a loop; since Node.append can link
// a node under its own descendant, the loop also watches for a chain that comes back on itself.
#include "core/node.h"
#include "py/signals.h"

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
    // Pending signal handlers run every few thousand steps; one may change or drop the chain, so
    // the walk holds the node it stands on and reads the next link afresh after each check.
    NodePtr current = node;
    const Node *checkpoint = node.get();
    std::size_t steps_since_checkpoint = 0;
    std::size_t checkpoint_interval = 1;
    SignalCheck signals;
    uint64_t changes = graph_changes();
    while (Node *next = next_in_virtual_chain(*current)) {
        if (next == checkpoint) {
            throw std::invalid_argument(
                "consolidate: the single-child virtual nodes form a cycle (a node was appended "
                "below its own descendant)");
        }
        current = current->nodes.front();
        if (++steps_since_checkpoint == checkpoint_interval) {
            checkpoint = next;
            steps_since_checkpoint = 0;
            checkpoint_interval *= 2;
        }
        if (signals.tick() && graph_changes() != changes) {
            // A handler changed nodes: the checkpoint may be gone (and its address reused), so
            // the cycle watch starts afresh from here.
            changes = graph_changes();
            checkpoint = current.get();
            steps_since_checkpoint = 0;
            checkpoint_interval = 1;
        }
    }

    Node &last = *current;
    if (!is_virtual_pair(last.start, last.end) || last.nodes.empty()) {
        return current;
    }
    // Each test sees the values left by the earlier children. Comparisons with NaN are false, so
    // a NaN child value only lands while the bound is still infinite, and a NaN bound stays.
    // `current` keeps the last node alive. A signal handler that changed any node meanwhile may
    // have released the child the iterator stands on, so the widening stops there.
    changes = graph_changes();
    std::size_t seen = 0;
    for (auto it = last.nodes.begin(); it != last.nodes.end(); ++it) {
        const Node *child = it->get();
        if (child != nullptr) {
            if (std::isinf(last.start) || last.start > child->start) {
                last.start = child->start;
            }
            if (std::isinf(last.end) || child->end > last.end) {
                last.end = child->end;
            }
        }
        if (++seen % SignalCheck::kInterval == 0) {
            check_signals();
            if (graph_changes() != changes) {
                throw std::runtime_error(
                    "consolidate: the node graph changed while its children were read (a signal "
                    "handler changed it)");
            }
        }
    }
    return current;
}

}  // namespace quobe
