// The call statistics walk: a preorder walk with an explicit stack of pending nodes and a path of
// open spans. A node's span is added to its function and edge when it is entered; its self time
// and its total are added when the walk leaves it, which happens lazily, when the next pending
// node is no deeper than it (or the walk ends).
//
// The pending stack holds its own references to the nodes it will visit and the path holds the
// nodes it is inside, so the progress callback may run interpreter code that changes or drops
// the trees: the walk carries on over what it holds and never reads a freed node.
//
// Functions are found by name and edges by the pair of function indexes packed into 64 bits, both
// in open-addressing tables (one probe sequence in one array, no node per entry: with hundreds of
// thousands of spans a second, every cache miss of a chained map shows). The number of open
// spans of each function and pair on the path tells whether a span is the outermost one.
// Paths shorter than kCycleCheckDepth cannot close a cycle unnoticed for long: past that depth
// the nodes on the path are kept in a set, and a node met again below itself is refused.
#include "analysis/call_stats.h"

#include "analysis/index_table.h"
#include "analysis/span_length.h"

#include <functional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace quobe {

namespace {

constexpr std::size_t kCycleCheckDepth = 4096;
constexpr uint64_t kProgressMask = (uint64_t{1} << 16) - 1;
constexpr uint32_t kNoEdge = UINT32_MAX;
// A function's or an edge's figures together with its number of open spans on the path, so
// that a visit touches one record.
struct FunctionTally {
    FunctionCalls calls;
    uint32_t open = 0;
};

struct EdgeTally {
    EdgeCalls calls;
    uint32_t open = 0;
};

struct Pending {
    NodePtr node;
    uint32_t depth;  // 1 for a top-level span
};

struct Open {
    NodePtr node;
    uint32_t function;
    uint32_t edge;
    double length;
    double children = 0.0;  // the summed lengths of the direct children
    uint32_t last_callee;   // the function of the last child entered, and its edge
    uint32_t last_edge;
    bool outermost_function;
    bool outermost_edge;
};

class Walk {
public:
    explicit Walk(const CallStatsOptions &options) : options_(options) {}

    void add_root(const NodePtr &root) {
        if (!root) {
            return;
        }
        if (is_virtual_node_(root)) {
            push_children(*root, 1);
        } else {
            pending_.push_back(Pending{root, 1});
        }
        run();
    }

    CallStats finish() {
        CallStats result;
        result.functions.reserve(functions_.size());
        for (auto &tally : functions_) {
            cap_self(tally.calls);
            result.functions.push_back(std::move(tally.calls));
        }
        result.edges.reserve(edges_.size());
        for (auto &tally : edges_) {
            cap_self(tally.calls);
            result.edges.push_back(tally.calls);
        }
        result.recorded = recorded_;
        result.visited = visited_;
        return result;
    }

private:
    // The self time of the calls of a function (or pair) lies inside their outermost calls, so it
    // cannot exceed their total; but the two are sums in different orders (the inner calls' self
    // times are added one by one, the outer calls' lengths whole), so the last bits may disagree,
    // and spans that stick out of their callers add self time outside the total. Readers of
    // these figures rely on self <= total.
    template <typename Calls>
    static void cap_self(Calls &calls) {
        if (calls.self > calls.total) {
            calls.self = calls.total;
        }
    }

    void push_children(const Node &node, uint32_t depth) {
        const auto &children = node.nodes;
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (*it) {
                pending_.push_back(Pending{*it, depth});
            }
        }
    }

    void run() {
        while (!pending_.empty()) {
            Pending next = std::move(pending_.back());
            pending_.pop_back();
            while (path_.size() >= next.depth) {
                leave();
            }
            enter(std::move(next.node));
            if ((++visited_ & kProgressMask) == 0 && options_.on_progress) {
                options_.on_progress();
            }
        }
        while (!path_.empty()) {
            leave();
        }
    }

    uint32_t function_of(const std::string &name) {
        const std::string_view text(name);
        const auto added = static_cast<uint32_t>(functions_.size());
        const uint32_t found = function_index_.find_or_add(
            std::hash<std::string_view>{}(text),
            [this, text](uint32_t index) { return functions_[index].calls.name == text; }, added);
        if (found != IndexTable::kEmpty) {
            return found;
        }
        FunctionTally tally;
        tally.calls.name = name;
        functions_.push_back(std::move(tally));
        return added;
    }

    uint32_t edge_of(uint32_t caller, uint32_t callee) {
        const uint64_t key = (uint64_t{caller} << 32) | callee;
        const auto added = static_cast<uint32_t>(edges_.size());
        const uint32_t found = edge_index_.find_or_add(
            key, [](uint32_t) { return true; }, added);
        if (found != IndexTable::kEmpty) {
            return found;
        }
        EdgeTally tally;
        tally.calls.caller = caller;
        tally.calls.callee = callee;
        edges_.push_back(tally);
        return added;
    }

    void enter(NodePtr node) {
        const double length = span_length(*node);
        const uint32_t function = function_of(node->name);
        FunctionTally &tally = functions_[function];
        const bool outermost_function = tally.open++ == 0;
        ++tally.calls.calls;
        tally.calls.primitive_calls += outermost_function ? 1 : 0;
        if (length > tally.calls.max) {
            tally.calls.max = length;
        }

        uint32_t edge = kNoEdge;
        bool outermost_edge = false;
        if (path_.empty()) {
            recorded_ += length;
        } else {
            Open &parent = path_.back();
            parent.children += length;
            // Calls in a loop meet the same callee again and again.
            if (parent.last_callee != function) {
                parent.last_callee = function;
                parent.last_edge = edge_of(parent.function, function);
            }
            edge = parent.last_edge;
            EdgeTally &pair = edges_[edge];
            outermost_edge = pair.open++ == 0;
            ++pair.calls.calls;
            pair.calls.primitive_calls += outermost_edge ? 1 : 0;
        }

        if (path_.size() >= kCycleCheckDepth && !on_deep_path_.insert(node.get()).second) {
            throw std::invalid_argument(
                "a node is linked below itself, so its calls cannot be counted");
        }

        const auto depth = static_cast<uint32_t>(path_.size() + 1);
        Open open{std::move(node), function,           edge,          length, 0.0, kNoEdge,
                  kNoEdge,         outermost_function, outermost_edge};
        const Node &entered = *open.node;
        if (options_.max_depth != 0 && depth >= options_.max_depth) {
            for (const auto &child : entered.nodes) {
                if (child) {
                    open.children += span_length(*child);
                }
            }
        } else {
            push_children(entered, depth + 1);
        }
        path_.push_back(std::move(open));
    }

    void leave() {
        Open &open = path_.back();
        const double self = self_length(open.length, open.children);
        FunctionTally &tally = functions_[open.function];
        tally.calls.self += self;
        if (open.outermost_function) {
            tally.calls.total += open.length;
        }
        --tally.open;
        if (open.edge != kNoEdge) {
            EdgeTally &pair = edges_[open.edge];
            pair.calls.self += self;
            if (open.outermost_edge) {
                pair.calls.total += open.length;
            }
            --pair.open;
        }
        if (path_.size() > kCycleCheckDepth) {
            on_deep_path_.erase(open.node.get());
        }
        path_.pop_back();
    }

    const CallStatsOptions &options_;
    std::vector<Pending> pending_;
    std::vector<Open> path_;
    std::unordered_set<const Node *> on_deep_path_;

    IndexTable function_index_;
    std::vector<FunctionTally> functions_;

    IndexTable edge_index_;
    std::vector<EdgeTally> edges_;

    double recorded_ = 0.0;
    uint64_t visited_ = 0;
};

}  // namespace

CallStats collect_call_stats(const std::vector<NodePtr> &roots, const CallStatsOptions &options) {
    Walk walk(options);
    for (const auto &root : roots) {
        walk.add_root(root);
    }
    return walk.finish();
}

}  // namespace quobe
