// Building a thread's tree from its event log, through the tree's own discover/finish rules.
#pragma once

#include "core/tree.h"
#include "hook/event_log.h"

#include <pybind11/pytypes.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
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
    // The log's older events were dropped (a flight recorder's ring): the calls still open
    // after them (their call events' words, outermost first) are opened at window_ticks, before
    // the log's first event. nullptr: the log holds everything from the start.
    const std::vector<uint32_t> *window_open = nullptr;
    int64_t window_ticks = 0;
};

struct ReplayResult {
    std::vector<bool> used;  // per function: whether it gave a span that stayed in the tree
    // The times (ticks) between which the thread's profile function was off: from the last
    // event before to the event that marked its return.
    std::vector<std::pair<int64_t, int64_t>> gaps;
    // Spans still open at the end of the log, finished at input.end_ticks.
    std::size_t unfinished = 0;
    // Spans opened at the window's start for calls made before it (see ReplayInput).
    std::size_t before_window = 0;
};

// Replays `log` into `tree` (whose stack holds only its root).
ReplayResult replay(const EventLog &log, const ReplayInput &input, Tree &tree);
// The same for events held in a vector (a recording file's, decoded).
ReplayResult replay(const std::vector<Event> &events, const ReplayInput &input, Tree &tree);

// The same for the events of `log` from the `first`-th up to the `end`-th (a thread's calls
// between two moments).
ReplayResult replay_between(const EventLog &log, std::size_t first, std::size_t end,
                            const ReplayInput &input, Tree &tree);

// Events held in a vector (a recording file's, decoded), read as a log.
struct EventsView {
    const std::vector<Event> &events;
    template <class Fn>
    void for_each(Fn &&fn) const {
        for (const Event &e : events) {
            fn(e);
        }
    }
};

// How a span ended.
enum class SpanEnd { kReturned, kRaised, kUnfinished };

// Whole nanoseconds, given in microseconds: the clock's real resolution, and values whose record
// text is short (at most three decimals) and quick to write.
inline double relative_us(int64_t t, const ReplayInput &input) {
    return std::nearbyint(static_cast<double>(t - input.origin_ticks) * input.ns_per_tick) / 1000.0;
}

// Whether a sink tells the spans opened at a window's start from the others.
template <class Sink, class = void>
struct MarksWindow : std::false_type {};
template <class Sink>
struct MarksWindow<
    Sink, std::void_t<decltype(std::declval<Sink &>().open_before_window(uint32_t{0}, double{0}))>>
    : std::true_type {};

// Whether a sink follows coroutines: it is told the serial of each coroutine resumption span
// right after its open (void coroutine(uint32_t serial)), and that a span about to close ends in
// a suspension rather than a return (void yielded()).
template <class Sink, class = void>
struct FollowsCoroutines : std::false_type {};
template <class Sink>
struct FollowsCoroutines<Sink, std::void_t<decltype(std::declval<Sink &>().coroutine(uint32_t{0}))>>
    : std::true_type {};

// Whether a sink names await spans: it is told, right after the close of a span that ended in a
// suspension, the type the suspending frame yielded, by function index (void awaited(uint32_t)).
// Only the innermost frame of a chain that suspends has it logged.
template <class Sink, class = void>
struct FollowsAwaits : std::false_type {};
template <class Sink>
struct FollowsAwaits<Sink, std::void_t<decltype(std::declval<Sink &>().awaited(uint32_t{0}))>>
    : std::true_type {};

// The pairing of calls and returns that every reader of an event log shares. Spans are reported
// to `sink` as they open and close, innermost first:
//   void open(uint32_t function, double start_us);
//   void close(uint32_t function, double end_us, SpanEnd how, uint32_t exception);
// `function` is a valid index of input.functions (an unknown one is reported as 0), and
// `exception` the event's exception type (index + 1, 0 when not known). Returns of frames that
// were already running when recording started (nothing open in this thread) are ignored, and so
// are the recorder's own frames and the C calls they make. Spans left open at the end are closed
// at input.end_ticks as unfinished. Where the thread's profile function was off for a while (a
// resync event), what was open is closed the same way at the last event before the gap, which
// is added to `gaps`, and the log goes on as if recording began there. A log whose older events
// were dropped first opens the calls still open after them (input.window_open) at
// input.window_ticks, through sink.open_before_window(function, start_us) where the sink has
// it. Coroutine events open and close nothing: only a sink that follows coroutines (see
// FollowsCoroutines) hears of them. Returns the number of spans still open at the end.
template <class Log, class Sink>
std::size_t replay_spans(const Log &log, const ReplayInput &input, Sink &sink,
                         std::vector<std::pair<int64_t, int64_t>> &gaps) {
    const std::vector<ReplayFunction> &functions = *input.functions;
    struct Open {
        uint32_t function;
        bool span;  // false for a skipped frame
    };
    std::vector<Open> open;
    open.reserve(256);

    auto close = [&](const Event &e, SpanEnd how) {
        if (open.empty()) {
            return;  // a frame that was running before recording started
        }
        Open top = open.back();
        open.pop_back();
        if (top.span) {
            sink.close(top.function, relative_us(e.t, input), how,
                       how == SpanEnd::kRaised ? e.index() : 0);
        }
    };
    auto finish_open = [&](int64_t t) {
        const double end = relative_us(t, input);
        std::size_t spans = 0;
        while (!open.empty()) {
            Open top = open.back();
            open.pop_back();
            if (top.span) {
                ++spans;
                sink.close(top.function, end, SpanEnd::kUnfinished, 0);
            }
        }
        return spans;
    };

    auto call = [&](const Event &e, bool before_window) {
        uint32_t index = e.index();
        if (index >= functions.size()) {
            index = 0;
        }
        bool span = !functions[index].skipped;
        if (e.kind() == kCCall && !open.empty() && !open.back().span) {
            span = false;  // a C call made by a skipped frame
        }
        if (span) {
            if constexpr (MarksWindow<Sink>::value) {
                if (before_window) {
                    sink.open_before_window(index, relative_us(e.t, input));
                } else {
                    sink.open(index, relative_us(e.t, input));
                }
            } else {
                sink.open(index, relative_us(e.t, input));
            }
        }
        open.push_back(Open{index, span});
    };

    int64_t last_t = input.origin_ticks;
    if (input.window_open != nullptr) {
        last_t = input.window_ticks;
        for (uint32_t word : *input.window_open) {
            const Event e{input.window_ticks, word, 0};
            if (e.kind() == kCall || e.kind() == kCCall) {
                call(e, true);
            }
        }
    }
    log.for_each([&](const Event &e) {
        const int64_t before = last_t;
        last_t = e.t;
        switch (e.kind()) {
            case kCall:
            case kCCall:
                call(e, false);
                break;
            case kReturn:
                if constexpr (FollowsCoroutines<Sink>::value) {
                    if (e.index() == kSuspended && !open.empty() && open.back().span) {
                        sink.yielded();
                    }
                }
                close(e, SpanEnd::kReturned);
                break;
            case kCReturn:
                close(e, SpanEnd::kReturned);
                break;
            case kReturnByException:
            case kCReturnByException:
                close(e, SpanEnd::kRaised);
                break;
            case kResync:
                finish_open(before);
                gaps.emplace_back(before, e.t);
                break;
            case kCoroutine:
                if (e.awaited()) {
                    if constexpr (FollowsAwaits<Sink>::value) {
                        sink.awaited(e.index() < functions.size() ? e.index() : 0);
                    }
                    break;
                }
                if constexpr (FollowsCoroutines<Sink>::value) {
                    if (!open.empty() && open.back().span) {
                        sink.coroutine(e.index());
                    }
                }
                break;
        }
    });
    return finish_open(input.end_ticks);
}

}  // namespace quobe::hook
