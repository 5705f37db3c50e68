// What the readers of a recording compute, counted straight from event logs: per-function call
// statistics (EventCallStats) and stack trees (add_thread_stacks).
//
// Per-function call statistics counted straight from event logs, without building trees: the
// figures collect_call_stats gives for the trees those logs would replay into, in memory bounded
// by the distinct functions, caller -> callee pairs and the deepest stack, whatever the number of
// calls.
//
// A span is counted when it closes. Whether it is kept follows the tree's finish rule for
// recorded trees: a span shorter than the minimum duration that kept no callee is dropped, and so
// is its time from its caller's callees. Every kept span's callers are kept too (they have a kept
// callee), so the open spans are exactly the path the tree walk would be on, and the figures are
// added in the order the tree walk adds them: the same sums, to the last bit.
#pragma once

#include "analysis/call_stats.h"
#include "analysis/index_table.h"
#include "analysis/stacks.h"
#include "hook/replay.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quobe {

class EventCallStats {
public:
    explicit EventCallStats(CallStatsOptions options) : options_(std::move(options)) {}

    // Counts one thread's events (a hook::EventLog, or any log with its for_each), its functions
    // named by input.functions; spans shorter than `min_duration_us` that kept no callee are left
    // out, as the tree drops them.
    // What the replay of one thread met besides its spans.
    struct Thread {
        std::vector<std::pair<int64_t, int64_t>> gaps;  // see hook::replay_spans
        std::size_t unfinished = 0;                     // spans still open at the end
        uint64_t opened = 0;                            // spans opened, kept or not
    };

    template <class Log>
    Thread add_thread(const Log &log, const hook::ReplayInput &input, double min_duration_us) {
        return count_thread(log, input, min_duration_us, nullptr);
    }

    // The same, with every kept span also merged into `stacks` in the one replay (as
    // add_thread_stacks merges them): the open spans and the rule for short spans serve both.
    template <class Log>
    Thread add_thread(const Log &log, const hook::ReplayInput &input, double min_duration_us,
                      StackTree &stacks) {
        return count_thread(log, input, min_duration_us, &stacks);
    }

    // The figures, functions and pairs in the order the tree walk first meets them.
    CallStats finish();

    // The replay's sink.
    void open(uint32_t function, double start_us);
    void close(uint32_t function, double end_us, hook::SpanEnd how, uint32_t exception);

private:
    template <class Log>
    Thread count_thread(const Log &log, const hook::ReplayInput &input, double min_duration_us,
                        StackTree *stacks) {
        begin_thread(input, min_duration_us, stacks);
        Thread thread;
        const uint64_t before = opened_;
        thread.unfinished = hook::replay_spans(log, input, *this, thread.gaps);
        thread.opened = opened_ - before;
        path_.clear();
        stacks_ = nullptr;
        return thread;
    }

    struct FunctionTally {
        FunctionCalls calls;
        uint32_t open = 0;
        uint64_t first = UINT64_MAX;  // the opening order of its first kept span
    };
    struct EdgeTally {
        EdgeCalls calls;
        uint32_t open = 0;
        uint64_t first = UINT64_MAX;
    };
    struct OpenSpan {
        uint32_t function;
        uint32_t edge;
        uint64_t order;
        double start;
        double children = 0.0;  // the summed lengths of the kept direct callees
        uint32_t last_callee;   // the function of the last callee opened, and its pair
        uint32_t last_edge;
        bool outermost_function;
        bool outermost_edge;
        bool kept_callee = false;
        uint32_t stack_name = 0;   // with a stack tree: the name's id in it
        uint32_t stack_entry = 0;  // and its entry, once made (see add_stack_call)
    };
    struct LocalFunction {
        uint32_t tally;       // index in functions_
        uint32_t stack_name;  // id in the stack tree's name table (with one)
    };

    void begin_thread(const hook::ReplayInput &input, double min_duration_us, StackTree *stacks);
    uint32_t function_of(const std::string &name);
    uint32_t edge_of(uint32_t caller, uint32_t callee);
    void add_stack_call(const OpenSpan &span, double length);

    CallStatsOptions options_;
    const std::vector<hook::ReplayFunction> *names_ = nullptr;
    std::vector<LocalFunction> local_;  // by the thread's function index
    double min_duration_ = 0.0;
    std::vector<OpenSpan> path_;
    StackTree *stacks_ = nullptr;  // the thread's stack tree, when one is made as well
    std::size_t stack_made_ = 0;   // open spans (from the outermost) whose entries are made
    IndexTable function_index_;
    std::vector<FunctionTally> functions_;
    IndexTable edge_index_;
    std::vector<EdgeTally> edges_;
    double recorded_ = 0.0;
    uint64_t visited_ = 0;
    uint64_t opened_ = 0;
};

// The replay's sink that merges a thread's spans into a stack tree, with the same rule for short
// spans as the tree (see StackTree::open_call).
class StackSink {
public:
    StackSink(StackTree &stacks, const std::vector<hook::ReplayFunction> &functions,
              double min_duration_us)
        : stacks_(stacks),
          functions_(functions),
          names_(functions.size(), UINT32_MAX),
          min_duration_(min_duration_us) {}

    void open(uint32_t function, double start_us) {
        ++opened_;
        uint32_t &name = names_[function];
        if (name == UINT32_MAX) {
            name = stacks_.intern(functions_[function].name);
        }
        stacks_.open_call(name, start_us);
    }
    void close(uint32_t, double end_us, hook::SpanEnd, uint32_t) {
        stacks_.close_call(end_us, min_duration_);
    }
    uint64_t opened() const { return opened_; }

private:
    StackTree &stacks_;
    const std::vector<hook::ReplayFunction> &functions_;
    std::vector<uint32_t> names_;  // function index -> name id, made on first use
    double min_duration_;
    uint64_t opened_ = 0;
};

// Merges one thread's calls into `stacks` straight from its events. Returns the number of spans
// opened, kept or not.
template <class Log>
uint64_t add_thread_stacks(StackTree &stacks, const Log &log, const hook::ReplayInput &input,
                           double min_duration_us) {
    StackSink sink(stacks, *input.functions, min_duration_us);
    std::vector<std::pair<int64_t, int64_t>> gaps;
    hook::replay_spans(log, input, sink, gaps);
    return sink.opened();
}

}  // namespace quobe
