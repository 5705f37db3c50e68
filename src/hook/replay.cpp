// Event logs to trees: each span reported by the shared pairing of calls and returns
// (replay_spans in replay.h) goes into the tree through its discover/finish rules. Spans left open
// are finished with {"unfinished": True}, and those that ended by an exception with
// {"exception": type name}. The thread's log is only ever a sound prefix of its calls when events
// were lost (see EventLog::append), so no return is paired with another call.
#include "hook/replay.h"

#include <pybind11/pybind11.h>

#include <cmath>

namespace py = pybind11;

namespace quobe::hook {

namespace {

// Spans into the tree, through its discover/finish rules.
class TreeSink {
public:
    TreeSink(const ReplayInput &input, Tree &tree, std::vector<bool> &used)
        : functions_(*input.functions),
          exception_names_(*input.exception_names),
          tree_(tree),
          used_(used),
          none_(py::reinterpret_steal<py::dict>(py::handle())) {
        unfinished_["unfinished"] = true;
    }

    void open(uint32_t function, double start_us) {
        tree_.discover(functions_[function].name, start_us, none_);
        nodes_.push_back(tree_.stk.back().get());
    }

    // A call made before the window: the bottom of the open spans until it closes.
    void open_before_window(uint32_t function, double start_us) {
        open(function, start_us);
        ++before_window_open_;
        ++before_window_;
    }

    void close(uint32_t function, double end_us, SpanEnd how, uint32_t exception) {
        const Node *node = nodes_.back();
        const bool before_window = nodes_.size() <= before_window_open_;
        nodes_.pop_back();
        const std::string &name = functions_[function].name;
        if (before_window) {
            --before_window_open_;
            marks_.clear();
            marks_["before_window"] = true;
        }
        switch (how) {
            case SpanEnd::kReturned:
                tree_.finish(name, end_us, before_window ? marks_ : empty_);
                break;
            case SpanEnd::kRaised:
                if (!before_window) {
                    marks_.clear();
                }
                marks_["exception"] = exception != 0 && exception <= exception_names_.size()
                                          ? py::str(exception_names_[exception - 1])
                                          : py::str("?");
                tree_.finish(name, end_us, marks_);
                break;
            case SpanEnd::kUnfinished:
                if (before_window) {
                    marks_["unfinished"] = true;
                    tree_.finish(name, end_us, marks_);
                } else {
                    tree_.finish(name, end_us, unfinished_);
                }
                break;
        }
        if (kept(node)) {
            used_[function] = true;
        }
    }

    std::size_t before_window() const { return before_window_; }

private:
    // Whether the span just finished stayed in the tree: the tree unlinks (and frees) a dropped
    // leaf, so a kept one is its parent's last child. Only addresses are compared.
    bool kept(const Node *node) const {
        if (tree_.stk.empty() || tree_.stk.back() == nullptr) {
            return false;
        }
        const auto &siblings = tree_.stk.back()->nodes;
        return !siblings.empty() && siblings.back().get() == node;
    }

    const std::vector<ReplayFunction> &functions_;
    const std::vector<std::string> &exception_names_;
    Tree &tree_;
    std::vector<bool> &used_;
    std::vector<const Node *> nodes_;     // the open spans' nodes
    std::size_t before_window_open_ = 0;  // of them, the bottom ones opened before the window
    std::size_t before_window_ = 0;       // spans opened before the window
    // Spans carry no extra of their own; a node's dict is made only when something is written.
    const py::dict none_;
    const py::dict empty_;
    py::dict marks_;  // reused: finish copies its items into the node's own dict
    py::dict unfinished_;
};

// A part of a log's events.
struct LogPart {
    const EventLog &log;
    std::size_t first;
    std::size_t end;
    template <class Fn>
    void for_each(Fn &&fn) const {
        log.for_each_between(first, end, fn);
    }
};

template <class Log>
ReplayResult replay_into(const Log &log, const ReplayInput &input, Tree &tree) {
    // A function is in the tree when one of its spans outlived the tree's finish rule.
    ReplayResult result;
    result.used.assign(input.functions->size(), false);
    TreeSink sink(input, tree, result.used);
    result.unfinished = replay_spans(log, input, sink, result.gaps);
    result.before_window = sink.before_window();
    return result;
}

}  // namespace

ReplayResult replay(const EventLog &log, const ReplayInput &input, Tree &tree) {
    return replay_into(log, input, tree);
}

ReplayResult replay_between(const EventLog &log, std::size_t first, std::size_t end,
                            const ReplayInput &input, Tree &tree) {
    return replay_into(LogPart{log, first, end}, input, tree);
}

ReplayResult replay(const std::vector<Event> &events, const ReplayInput &input, Tree &tree) {
    return replay_into(EventsView{events}, input, tree);
}

}  // namespace quobe::hook
