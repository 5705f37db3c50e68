// Stack aggregation: the calls of one or more call trees merged by their path of span names into
// a stack tree (one entry per distinct path, with its number of calls, total and self time), and
// the open/close event stream of a call tree. Flame graphs and collapsed stacks are drawn from
// the stack tree; the event stream feeds evented profiles.
//
// Every walk keeps its own explicit stack, so the depth of a call tree never reaches the native
// stack, and each is linear in the nodes it visits.
#pragma once

#include "analysis/index_table.h"
#include "core/node.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quobe {

// Interns span names: equal names share one id, ids count up from 0 in order of first sight.
class NameTable {
public:
    uint32_t intern(const std::string &name);
    const std::string &name(uint32_t id) const { return names_[id]; }
    std::size_t size() const { return names_.size(); }

private:
    std::deque<std::string> names_;  // a deque keeps the strings the views below point into
    std::unordered_map<std::string_view, uint32_t> ids_;
};

struct StackEntry {
    uint32_t name = 0;    // id in the stack tree's name table
    uint32_t parent = 0;  // entry index; the root (entry 0) is its own parent
    uint32_t depth = 0;   // 0 for the root, 1 for a top-level call
    uint64_t calls = 0;
    double total = 0.0;              // sum of the spans of the calls on this path (span_length)
    double self = 0.0;               // the part of those spans not covered by their callees
    std::vector<uint32_t> children;  // entry indices, in order of first call
    uint32_t last_callee = 0;        // the entry the latest call from this path went to
};

// One box of a flame graph: a stack entry with its horizontal place, in the same unit as the
// spans. The width is the entry's total unless its callees add up to more than their caller
// (clock trouble, a hand-built tree): then they are narrowed in proportion to fit inside it.
struct StackBox {
    uint32_t entry;
    double offset;
    double width;
};

class StackTree {
public:
    StackTree();

    // Merges the calls under `root` (its children are the top-level calls; the root itself is
    // not counted) into this stack tree.
    void add_calls(const Node &root);

    // Calls one at a time, as a replay of an event log reports them (hook::replay_spans): spans
    // open and close innermost first, named by id in this tree's name table (intern). A span
    // shorter than `min_duration` that kept no callee is left out, as the tree's finish rule drops
    // it. Entries are made when their first kept call closes, callers first, so they come in the
    // order add_calls gives the same calls.
    void open_call(uint32_t name, double start);
    void close_call(double end, double min_duration);
    uint32_t intern(const std::string &name) { return names_.intern(name); }

    // The same for a replay that keeps its own open calls and applies the rule for short spans
    // itself (EventCallStats): the entry of a call of `name` from the entry `parent` (0: a
    // top-level call), made if new; and one kept call of `span`, `self` of it its own, counted
    // on `entry`. Entries are to be asked for callers first, when their first kept call closes.
    uint32_t entry_of(uint32_t parent, uint32_t name) {
        // Calls in a loop repeat the previous callee: a comparison spares the lookup.
        const uint32_t last = entries_[parent].last_callee;
        if (last != 0 && entries_[last].name == name) {
            return last;
        }
        const uint32_t index = child_of(parent, name);
        entries_[parent].last_callee = index;
        return index;
    }
    void add_call(uint32_t entry, double span, double self) {
        StackEntry &counted = entries_[entry];
        counted.calls += 1;
        counted.total += span;
        counted.self += self;
        if (counted.parent == 0) {
            entries_[0].total += span;
        }
        entries_[0].calls = ++calls_;
    }

    const std::vector<StackEntry> &entries() const { return entries_; }
    const NameTable &names() const { return names_; }
    double total() const { return entries_[0].total; }
    uint64_t calls() const { return calls_; }

    // Collapsed stacks: one line "prefix;a;b;c N" per path whose self time, rounded to an
    // integer, is not zero; the frames of `prefix` (may be empty) come first. The rounding is
    // cumulative, so the numbers add up to the rounded total. Semicolons inside names become "_".
    std::string folded(const std::string &prefix) const;

    // The same lines, handed to `flush` in pieces: whenever the pending text reaches `chunk`
    // bytes after a line, `flush` receives it (whole lines only) and it is cleared, and once more
    // at the end if anything is left. Memory stays within one path plus one piece, however many
    // lines the paths add up to.
    void fold(const std::string &prefix, std::size_t chunk,
              const std::function<void(std::string &)> &flush) const;

    // The boxes of a flame graph in depth-first order, the children of an entry from the
    // heaviest to the lightest; entries whose total is below `min_total` are left out with their
    // subtrees (`min_total` applies to the drawn width). The root is not a box.
    std::vector<StackBox> layout(double min_total) const;

private:
    uint32_t child_of(uint32_t parent, uint32_t name);

    NameTable names_;
    std::vector<StackEntry> entries_;
    IndexTable child_index_;  // (parent << 32 | name) -> entry
    uint64_t calls_ = 0;

    struct OpenCall {
        uint32_t name;
        uint32_t entry;  // 0 until its entry is made
        double start;
        double callees;
        bool kept_callee;
    };
    std::vector<OpenCall> open_;
    std::size_t made_ = 0;  // open calls (from the outermost) whose entries are made
};

// Open/close events of the calls under `root` as the items of a JSON array (without the
// brackets): {"type":"O","frame":F,"at":T} and {"type":"C","frame":F,"at":T}, frames numbered by
// `frames`. The times are made to nest and never decrease: a call opens no earlier than the
// previous event and closes no later than its caller; one whose end is not a finite time after
// it opens (span_length.h) closes where it opens.
// `first` and `last` receive the first and last event times (unchanged when there is none).
void append_open_close_events(std::string &out, const Node &root, NameTable &frames, double &first,
                              double &last);

}  // namespace quobe
