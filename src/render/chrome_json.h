// The complete events of a Chrome Trace Event file: one event ("ph": "X") per node with a finite,
// non-negative span, in preorder, each as the json module writes the event dict (the header and
// the closing part of the file are written by quobe.chrome). Virtual nodes, nodes with non-finite
// values (or whose converted values overflow) and nodes that end before they start are left out
// and counted.
#pragma once

#include "core/node.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quobe {

// One tree of the export: its root (null for a tree without one) and where its events go.
struct ChromeThread {
    NodePtr root;
    std::string pid;  // the pid's decimal text
    int64_t tid = 0;
    double offset = 0.0;  // microseconds added to every ts (see quobe.chrome.wall_offsets)
};

struct ChromeCounts {
    uint64_t events = 0;
    uint64_t virtual_nodes = 0;
    uint64_t non_finite = 0;
    uint64_t negative = 0;
};

struct ChromeSink {
    // Receives the pending text once it reaches the chunk size, and the rest at the end; the
    // writer clears it afterwards.
    std::function<void(const std::string &)> flush;
    // Appends the "args" object of a node whose extra is not plain (see append_plain_json_object).
    std::function<void(std::string &, const Node &)> odd_args;
    // Called with the number of nodes met so far, every 65,536 nodes; may be empty.
    std::function<void(uint64_t)> tick;
};

// Writes the events of `threads`, in order, each preceded by ",\n"; `scale` is the microseconds
// per unit of the values. Text goes to the sink in pieces of about `chunk` bytes, so memory does
// not grow with the number of events. Interpreter code run by the sink or by a signal handler may
// change the trees midway: the walk holds the nodes it has yet to visit, and reads a node's
// children only after its event is written, as the interpreted walk of quobe.walk does.
ChromeCounts write_chrome_events(const std::vector<ChromeThread> &threads, double scale,
                                 std::size_t chunk, const ChromeSink &sink);

}  // namespace quobe
