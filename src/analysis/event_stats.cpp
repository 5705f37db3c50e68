/*
 * Counts spans as a replay opens and closes them, keeping only the open ones in a stack. Opening
 * finds the shared tally of the function and of its caller's pair and notes whether the span is
 * the outermost of each; closing decides whether the span is kept and adds its figures. The
 * tallies, the opening order and the totals carry over from thread to thread, while the path and
 * the per-thread name cache start afresh. Finishing puts the tallies in opening order and
 * renumbers them.
 */
#include "analysis/event_stats.h"

#include "analysis/span_length.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string_view>

namespace quobe {

namespace {
constexpr uint32_t kNone = UINT32_MAX;
// The low 16 bits of a count are all zero once in 65536 steps.
constexpr uint64_t kProgressMask = (uint64_t{1} << 16) - 1;
}  // namespace

// Function indexes are local to one thread's input, so the cache from them to shared tallies is
// rebuilt here. Only a pointer to the names is kept, so they must outlive the replay.
void EventCallStats::begin_thread(const hook::ReplayInput &input, double min_duration_us,
                                  StackTree *stacks) {
    names_ = input.functions;
    local_.assign(names_->size(), LocalFunction{kNone, 0});
    min_duration_ = min_duration_us;
    path_.clear();
    stacks_ = stacks;
    stack_made_ = 0;
}

uint32_t EventCallStats::function_of(const std::string &name) {
    const std::string_view text(name);
    const auto added = static_cast<uint32_t>(functions_.size());
    // The table stores the new index before its tally exists, so the push below has to follow at
    // once to keep the two in step. Names are compared because different names may share a hash.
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

uint32_t EventCallStats::edge_of(uint32_t caller, uint32_t callee) {
    // The key holds the whole pair, so equal keys mean the same pair and the match test can be
    // constant: caller 2 and callee 5 give 0x200000005.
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

void EventCallStats::open(uint32_t function, double start_us) {
    LocalFunction &local = local_[function];
    if (local.tally == kNone) {
        const std::string &name = (*names_)[function].name;
        local.tally = function_of(name);
        if (stacks_ != nullptr) {
            local.stack_name = stacks_->intern(name);
        }
    }
    const uint32_t global = local.tally;
    // Spans that are dropped later are counted as open too. This cannot spoil the flag of a kept
    // span, since its callers are kept with it.
    const bool outermost_function = functions_[global].open++ == 0;
    uint32_t edge = kNone;
    bool outermost_edge = false;
    if (!path_.empty()) {
        OpenSpan &caller = path_.back();
        // Calls in a loop meet the same callee again and again.
        if (caller.last_callee != global) {
            caller.last_callee = global;
            caller.last_edge = edge_of(caller.function, global);
        }
        edge = caller.last_edge;
        outermost_edge = edges_[edge].open++ == 0;
    }
    path_.push_back(OpenSpan{global, edge, opened_++, start_us, 0.0, kNone, kNone,
                             outermost_function, outermost_edge, false, local.stack_name, 0});
}

// Runs after the span has left the path, so the path holds just its callers. With A and B open and
// no entries made, closing C makes A, B under A, then C under B; a later callee of B skips the
// loop. Entry 0 is the parent of outermost spans and also marks an entry not made yet.
void EventCallStats::add_stack_call(const OpenSpan &span, double length) {
    // The entries of the span's callers first (all kept, since it is), then its own unless an
    // earlier kept callee made it.
    for (; stack_made_ < path_.size(); ++stack_made_) {
        OpenSpan &caller = path_[stack_made_];
        const uint32_t parent = stack_made_ == 0 ? 0 : path_[stack_made_ - 1].stack_entry;
        caller.stack_entry = stacks_->entry_of(parent, caller.stack_name);
    }
    const uint32_t entry =
        span.stack_entry != 0
            ? span.stack_entry
            : stacks_->entry_of(path_.empty() ? 0 : path_.back().stack_entry, span.stack_name);
    stacks_->add_call(entry, length, self_length(length, span.children));
}

void EventCallStats::close(uint32_t, double end_us, hook::SpanEnd, uint32_t) {
    // Copied, because the pop destroys the element.
    const OpenSpan span = path_.back();
    path_.pop_back();
    stack_made_ = std::min(stack_made_, path_.size());
    FunctionTally &tally = functions_[span.function];
    --tally.open;
    if (span.edge != kNone) {
        --edges_[span.edge].open;
    }
    // The tree's finish rule: a short span that kept no callee is dropped.
    if (min_duration_ > std::fabs(end_us - span.start) && !span.kept_callee) {
        return;
    }
    const double length = span_length(span.start, end_us);
    const std::size_t depth = path_.size() + 1;
    if (!path_.empty()) {
        path_.back().kept_callee = true;
        path_.back().children += length;
    }
    if (stacks_ != nullptr) {
        add_stack_call(span, length);
    }
    const uint32_t limit = options_.max_depth;
    if (limit != 0 && depth > limit) {
        // Below the depth limit nothing is counted: of these spans only the lengths of the
        // limit's direct callees count, in their caller's self time.
        return;
    }
    // Callees close before their callers, so closing order is not opening order; the smallest
    // opening number restores it.
    tally.first = std::min(tally.first, span.order);
    ++tally.calls.calls;
    tally.calls.primitive_calls += span.outermost_function ? 1 : 0;
    tally.calls.max = std::max(tally.calls.max, length);
    const double self = self_length(length, span.children);
    tally.calls.self += self;
    // For f lasting 10 with an inner f lasting 4, total is 10, self is 4 + 6, and one of the two
    // calls is primitive.
    if (span.outermost_function) {
        tally.calls.total += length;
    }
    if (span.edge != kNone) {
        EdgeTally &pair = edges_[span.edge];
        pair.first = std::min(pair.first, span.order);
        ++pair.calls.calls;
        pair.calls.primitive_calls += span.outermost_edge ? 1 : 0;
        pair.calls.self += self;
        if (span.outermost_edge) {
            pair.calls.total += length;
        }
    }
    if (path_.empty()) {
        recorded_ += length;
    }
    if ((++visited_ & kProgressMask) == 0 && options_.on_progress) {
        options_.on_progress();
    }
}

CallStats EventCallStats::finish() {
    // In the tree walk's order: by the opening of each one's first kept span (preorder).
    std::vector<uint32_t> order;
    // Functions met only in dropped spans or below the depth limit have no calls and are left out.
    for (uint32_t i = 0; i < functions_.size(); ++i) {
        if (functions_[i].calls.calls != 0) {
            order.push_back(i);
        }
    }
    std::sort(order.begin(), order.end(),
              [this](uint32_t a, uint32_t b) { return functions_[a].first < functions_[b].first; });
    // Maps old indexes to output positions, so that the edges can follow the reordering below.
    std::vector<uint32_t> renumbered(functions_.size(), kNone);
    CallStats result;
    result.functions.reserve(order.size());
    for (uint32_t i : order) {
        renumbered[i] = static_cast<uint32_t>(result.functions.size());
        FunctionCalls &calls = functions_[i].calls;
        calls.self = std::min(calls.self, calls.total);  // see collect_call_stats
        // Moves the names out, so the figures can be taken only once.
        result.functions.push_back(std::move(calls));
    }
    order.clear();
    for (uint32_t i = 0; i < edges_.size(); ++i) {
        if (edges_[i].calls.calls != 0) {
            order.push_back(i);
        }
    }
    std::sort(order.begin(), order.end(),
              [this](uint32_t a, uint32_t b) { return edges_[a].first < edges_[b].first; });
    result.edges.reserve(order.size());
    for (uint32_t i : order) {
        EdgeCalls calls = edges_[i].calls;
        calls.caller = renumbered[calls.caller];
        calls.callee = renumbered[calls.callee];
        calls.self = std::min(calls.self, calls.total);
        result.edges.push_back(calls);
    }
    result.recorded = recorded_;
    result.visited = visited_;
    return result;
}

}  // namespace quobe

namespace quobe {
// The logs the recorder keeps and the reader decodes.
template EventCallStats::Thread EventCallStats::add_thread<hook::EventLog>(
    const hook::EventLog &, const hook::ReplayInput &, double);
template uint64_t add_thread_stacks<hook::EventLog>(StackTree &, const hook::EventLog &,
                                                    const hook::ReplayInput &, double);
}  // namespace quobe
