// Events to spans. A call opens a span and the matching return closes it; returns of frames that
// were already running when recording started (nothing open in this thread) are ignored, and so
// are the recorder's own frames and the C calls they make. Spans left open at the end are
// finished at the end of the log with {"unfinished": True}. Where the thread's profile function
// was off for a while (a resync event), what was open is finished the same way at the last event
// before the gap, and the log goes on as if recording began there: returns of frames that
// started before are ignored. The thread's log is only ever a sound prefix of its calls when
// events were lost (see EventLog::append), so no return is paired with another call.
#include "hook/replay.h"

#include <pybind11/pybind11.h>

#include <cmath>

namespace py = pybind11;

namespace quobe::hook {

namespace {

struct Open {
    uint32_t function;
    const Node *node;  // the span's node while open, or nullptr for a skipped frame
};

// Whether the span just finished stayed in the tree: the tree unlinks (and frees) a dropped
// leaf, so a kept one is its parent's last child. Only addresses are compared.
bool kept(const Tree &tree, const Node *node) {
    if (tree.stk.empty() || tree.stk.back() == nullptr) {
        return false;
    }
    const auto &siblings = tree.stk.back()->nodes;
    return !siblings.empty() && siblings.back().get() == node;
}

// Whole nanoseconds, given in microseconds: the clock's real resolution, and values whose record
// text is short (at most three decimals) and quick to write.
double relative_us(int64_t t, const ReplayInput &input) {
    return std::nearbyint(static_cast<double>(t - input.origin_ticks) * input.ns_per_tick) / 1000.0;
}

// The replay of the events that `each_event(fn)` hands to fn, in order.
template <class EachEvent>
ReplayResult replay_events(EachEvent &&each_event, const ReplayInput &input, Tree &tree) {
    // A function is in the tree when one of its spans outlived the tree's finish rule.
    const std::vector<ReplayFunction> &functions = *input.functions;
    const std::vector<std::string> &exception_names = *input.exception_names;
    ReplayResult result;
    std::vector<bool> &used = result.used;
    used.assign(functions.size(), false);
    std::vector<Open> open;
    open.reserve(256);
    // Spans carry no extra of their own; a node's dict is made only when something is written.
    const py::dict none = py::reinterpret_steal<py::dict>(py::handle());
    const py::dict empty;
    py::dict marks;  // reused: finish copies its items into the node's own dict

    auto close = [&](const Event &e, bool by_exception) {
        if (open.empty()) {
            return;  // a frame that was running before recording started
        }
        Open top = open.back();
        open.pop_back();
        if (top.node == nullptr) {
            return;
        }
        const std::string &name = functions[top.function].name;
        if (!by_exception) {
            tree.finish(name, relative_us(e.t, input), empty);
        } else {
            uint32_t type = e.index();
            marks.clear();
            if (type != 0 && type <= exception_names.size()) {
                marks["exception"] = py::str(exception_names[type - 1]);
            } else {
                marks["exception"] = py::str("?");
            }
            tree.finish(name, relative_us(e.t, input), marks);
        }
        if (kept(tree, top.node)) {
            used[top.function] = true;
        }
    };

    auto finish_open = [&](int64_t t) -> std::size_t {
        std::size_t spans = 0;
        if (open.empty()) {
            return spans;
        }
        py::dict unfinished;
        unfinished["unfinished"] = true;
        double end = relative_us(t, input);
        while (!open.empty()) {
            Open top = open.back();
            open.pop_back();
            if (top.node != nullptr) {
                ++spans;
                tree.finish(functions[top.function].name, end, unfinished);
                if (kept(tree, top.node)) {
                    used[top.function] = true;
                }
            }
        }
        return spans;
    };

    int64_t last_t = input.origin_ticks;
    each_event([&](const Event &e) {
        int64_t before = last_t;
        last_t = e.t;
        switch (e.kind()) {
            case kCall:
            case kCCall: {
                uint32_t index = e.index();
                if (index >= functions.size()) {
                    index = 0;
                }
                const ReplayFunction &f = functions[index];
                bool span = !f.skipped;
                if (e.kind() == kCCall && !open.empty() && open.back().node == nullptr) {
                    span = false;  // a C call made by a skipped frame
                }
                const Node *node = nullptr;
                if (span) {
                    tree.discover(f.name, relative_us(e.t, input), none);
                    node = tree.stk.back().get();
                }
                open.push_back(Open{index, node});
                break;
            }
            case kReturn:
            case kCReturn:
                close(e, false);
                break;
            case kReturnByException:
            case kCReturnByException:
                close(e, true);
                break;
            case kResync:
                finish_open(before);
                result.gaps.emplace_back(before, e.t);
                break;
        }
    });
    result.unfinished = finish_open(input.end_ticks);
    return result;
}

}  // namespace

ReplayResult replay(const EventLog &log, const ReplayInput &input, Tree &tree) {
    return replay_events([&](auto &&fn) { log.for_each(fn); }, input, tree);
}

ReplayResult replay(const std::vector<Event> &events, const ReplayInput &input, Tree &tree) {
    return replay_events(
        [&](auto &&fn) {
            for (const Event &e : events) {
                fn(e);
            }
        },
        input, tree);
}

}  // namespace quobe::hook
