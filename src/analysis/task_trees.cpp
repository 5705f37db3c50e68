// Task trees from the spans replay_spans reports, with the coroutine serials and suspensions it
// reports besides (see hook/replay.h). Each task's tree is fed in time order through its own
// discover/finish rules, so a task's spans nest as a thread's do although the steps of the
// thread's tasks interleave.
#include "analysis/task_trees.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace py = pybind11;

namespace quobe::analysis {

namespace {

// An await span is "await " and what the innermost coroutine awaited (the type of the object its
// frame yielded); just "await" where that was not recorded (older files).
constexpr const char *kAwait = "await";

class TaskSink {
public:
    TaskSink(const hook::ReplayInput &input, const std::string &tid, double min_duration_us,
             bool one_task = false)
        : one_task_(one_task),
          functions_(*input.functions),
          exception_names_(*input.exception_names),
          tid_(tid),
          min_duration_us_(min_duration_us),
          none_(py::reinterpret_steal<py::dict>(py::handle())) {
        unfinished_["unfinished"] = true;
    }

    void open(uint32_t function, double start_us) {
        open_await();
        settle();
        if (pending_child_) {
            pending_child_ = false;
            end_suspended_child();
        }
        spans_.push_back(Span{function, start_us});
        unsettled_ = true;
    }

    // The span just opened is a resumption of the coroutine `serial`.
    void coroutine(uint32_t serial) {
        open_await();
        if (!unsettled_ || spans_.empty()) {
            return;
        }
        unsettled_ = false;
        Span &span = spans_.back();
        span.serial = serial;
        Span *parent = spans_.size() >= 2 ? &spans_[spans_.size() - 2] : nullptr;
        if (parent != nullptr && parent->kind == Kind::kCoroutine) {
            Task &task = *tasks_[parent->task];
            span.task = parent->task;
            span.kind = Kind::kCoroutine;
            if (!task.chain.empty() && task.chain.back().serial == serial) {
                resume_innermost(task, span.start);  // resumed where it was suspended
                return;
            }
            for (const Link &link : task.chain) {
                if (link.serial == serial) {
                    return;  // resumed on the way to the innermost one
                }
            }
            // A coroutine started (or first seen) inside the task.
            close_await(task, span.start);
            task.tree->discover(name(span.function), span.start, none_);
            task.chain.push_back(Link{serial, span.function});
            return;
        }
        if (one_task_ && !tasks_.empty()) {
            step_of_the_task(span, serial);
            return;
        }
        // A step of a task.
        auto found = task_of_.find(serial);
        std::size_t index;
        if (found == task_of_.end() || tasks_[found->second]->chain.empty()) {
            index = tasks_.size();
            tasks_.push_back(new_task(serial, span.function));
            task_of_[serial] = index;
            Task &task = *tasks_[index];
            task.tree->discover(name(span.function), span.start, none_);
            task.chain.push_back(Link{serial, span.function});
        } else {
            index = found->second;
            if (tasks_[index]->chain.size() == 1) {
                resume_innermost(*tasks_[index], span.start);
            }
        }
        span.task = index;
        span.kind = Kind::kCoroutine;
    }

    // The span about to close (a coroutine's resumption) ends in a suspension, not a return.
    void yielded() {
        open_await();
        settle();
        yielded_ = true;
    }

    // What the span that closed last (a suspension) yielded: the type `type` names.
    void awaited(uint32_t type) {
        if (yielding_task_ != kNoTask && type != 0) {
            Task &task = *tasks_[yielding_task_];
            if (task.awaited == 0) {
                task.awaited = type + 1;
            }
        }
        open_await();
    }

    void close(uint32_t function, double end_us, hook::SpanEnd how, uint32_t exception) {
        open_await();
        settle();
        const bool yielded = yielded_;
        yielded_ = false;
        Span span = spans_.back();
        spans_.pop_back();
        if (pending_child_ &&
            !(yielded && span.kind == Kind::kCoroutine && span.task == pending_task_)) {
            end_suspended_child();
        }
        pending_child_ = false;
        if (span.kind == Kind::kPlain) {
            Tree &tree = *tasks_[span.task]->tree;
            finish_top(tree, name(function), end_us, marks(how, exception));
            return;
        }
        if (span.kind != Kind::kCoroutine) {
            return;
        }
        Task &task = *tasks_[span.task];
        if (how == hook::SpanEnd::kUnfinished) {
            return;  // closed with the task at the end
        }
        const bool outermost = spans_.empty() || spans_.back().kind != Kind::kCoroutine ||
                               spans_.back().task != span.task;
        if (yielded) {
            if (!task.suspended) {
                task.suspended = true;  // the innermost coroutine of the chain
                task.suspended_at = end_us;
                task.awaited = 0;
            }
            yielding_task_ = span.task;
            if (outermost) {
                // Opened at the next event: the type the innermost frame yielded may follow.
                task.suspended = false;
                await_task_ = span.task;
            } else {
                pending_child_ = true;
                pending_task_ = span.task;
                pending_end_ = end_us;
            }
            return;
        }
        task.suspended = false;
        finish_coroutine(task, span.serial, end_us, how, exception);
    }

    // Closes every task at `end_us`: what is still open is unfinished.
    std::vector<TreePtr> finish(double end_us) {
        open_await();
        settle();
        std::vector<TreePtr> trees;
        for (auto &task : tasks_) {
            Tree &tree = *task->tree;
            while (tree.stk.size() > 1) {
                tree.finish(tree.stk.back()->name, end_us, unfinished_);
            }
            trees.push_back(task->tree);
        }
        return trees;
    }

private:
    using SpanEnd = hook::SpanEnd;
    enum class Kind { kOutside, kPlain, kCoroutine };
    struct Span {
        uint32_t function;
        double start;
        uint32_t serial = 0;
        std::size_t task = 0;
        Kind kind = Kind::kOutside;
    };
    struct Link {
        uint32_t serial;
        uint32_t function;
    };
    struct Task {
        TreePtr tree;
        std::vector<Link> chain;  // the task's coroutines not finished, outermost first
        bool awaiting = false;    // an await span is open under the innermost one
        bool suspended = false;   // the chain is suspending since suspended_at
        double suspended_at = 0.0;
        uint32_t awaited = 0;    // what the innermost one awaited: function index + 1, or 0
        std::string await_name;  // of the await span open
    };
    static constexpr std::size_t kNoTask = SIZE_MAX;

    const std::string &name(uint32_t function) const { return functions_[function].name; }

    // With one task: a step of the only task. Its steps are the resumptions of one coroutine
    // whose own spans were left out, which awaits one coroutine after another: a step of
    // another coroutine than the outermost one held starts anew, what is held ends unfinished.
    void step_of_the_task(Span &span, uint32_t serial) {
        Task &task = *tasks_.front();
        span.task = 0;
        span.kind = Kind::kCoroutine;
        if (!task.chain.empty() && task.chain.front().serial == serial) {
            if (task.chain.size() == 1) {
                resume_innermost(task, span.start);
            }
            return;
        }
        close_await(task, span.start);
        while (!task.chain.empty()) {
            finish_top(*task.tree, name(task.chain.back().function), span.start, unfinished_);
            task.chain.pop_back();
        }
        task.tree->discover(name(span.function), span.start, none_);
        task.chain.push_back(Link{serial, span.function});
    }

    std::unique_ptr<Task> new_task(uint32_t serial, uint32_t function) {
        auto task = std::make_unique<Task>();
        py::dict extra;
        extra["task"] = serial;
        extra["thread"] = tid_;
        task->tree = std::make_shared<Tree>(
            tid_ + " task " + std::to_string(serial) + " (" + name(function) + ")", extra, true, 64,
            min_duration_us_);
        task->tree->mode = 0;
        return task;
    }

    // The span opened last is a plain call: a child of the task of its parent, if any.
    void settle() {
        if (!unsettled_) {
            return;
        }
        unsettled_ = false;
        Span &span = spans_.back();
        if (spans_.size() >= 2) {
            const Span &parent = spans_[spans_.size() - 2];
            if (parent.kind != Kind::kOutside) {
                span.kind = Kind::kPlain;
                span.task = parent.task;
                tasks_[span.task]->tree->discover(name(span.function), span.start, none_);
            }
        }
    }

    // The coroutine that suspended went back to its caller, which goes on (an asynchronous
    // generator gave a value): its span ends with that suspension.
    void end_suspended_child() {
        Task &task = *tasks_[pending_task_];
        task.suspended = false;
        finish_top_coroutine(task, pending_end_, SpanEnd::kReturned, 0);
    }

    // Finishes the tree's top span when it is `name` (a mismatch leaves the tree as it is).
    static void finish_top(Tree &tree, const std::string &name, double end_us,
                           const py::dict &extra) {
        if (tree.stk.size() > 1 && tree.stk.back() != nullptr && tree.stk.back()->name == name) {
            tree.finish(name, end_us, extra);
        }
    }

    // The task whose chain suspended whole at the last close opens its await span, named after
    // what its innermost coroutine awaited.
    void open_await() {
        yielding_task_ = kNoTask;
        if (await_task_ == kNoTask) {
            return;
        }
        Task &task = *tasks_[await_task_];
        await_task_ = kNoTask;
        task.await_name = kAwait;
        if (task.awaited != 0) {
            task.await_name += ' ';
            task.await_name += name(task.awaited - 1);
        }
        task.tree->discover(task.await_name, task.suspended_at, none_);
        task.awaiting = true;
    }

    void close_await(Task &task, double at) {
        if (task.awaiting) {
            task.awaiting = false;
            finish_top(*task.tree, task.await_name, at, empty_);
        }
    }

    void resume_innermost(Task &task, double at) { close_await(task, at); }

    const py::dict &marks(SpanEnd how, uint32_t exception) {
        switch (how) {
            case SpanEnd::kReturned:
                return empty_;
            case SpanEnd::kUnfinished:
                return unfinished_;
            case SpanEnd::kRaised:
                break;
        }
        marks_.clear();
        marks_["exception"] = exception != 0 && exception <= exception_names_.size()
                                  ? py::str(exception_names_[exception - 1])
                                  : py::str("?");
        return marks_;
    }

    void finish_top_coroutine(Task &task, double end_us, SpanEnd how, uint32_t exception) {
        close_await(task, end_us);
        if (task.chain.empty()) {
            return;
        }
        Link link = task.chain.back();
        task.chain.pop_back();
        finish_top(*task.tree, name(link.function), end_us, marks(how, exception));
    }

    // The coroutine `serial` returned: what the task holds above it (never resumed since) ends
    // unfinished with it.
    void finish_coroutine(Task &task, uint32_t serial, double end_us, SpanEnd how,
                          uint32_t exception) {
        bool held = false;
        for (const Link &link : task.chain) {
            held = held || link.serial == serial;
        }
        if (!held) {
            return;
        }
        close_await(task, end_us);
        while (task.chain.back().serial != serial) {
            Link link = task.chain.back();
            task.chain.pop_back();
            finish_top(*task.tree, name(link.function), end_us, unfinished_);
        }
        finish_top_coroutine(task, end_us, how, exception);
    }

    const bool one_task_;  // every step is one task's (see one_task_tree)
    const std::vector<hook::ReplayFunction> &functions_;
    const std::vector<std::string> &exception_names_;
    const std::string &tid_;
    double min_duration_us_;
    std::vector<Span> spans_;  // the replay's open spans
    bool unsettled_ = false;   // the last span opened may still be named a coroutine
    bool yielded_ = false;
    // A coroutine suspended inside its caller's resumption: whether the caller suspends too is
    // told by the next span to close.
    bool pending_child_ = false;
    std::size_t pending_task_ = 0;
    double pending_end_ = 0.0;
    std::size_t yielding_task_ = kNoTask;  // of the span that closed last, a suspension
    std::size_t await_task_ = kNoTask;     // whose await span opens at the next event
    std::vector<std::unique_ptr<Task>> tasks_;
    std::unordered_map<uint32_t, std::size_t> task_of_;  // a task's serial -> its index
    const py::dict none_;
    const py::dict empty_;
    py::dict marks_;
    py::dict unfinished_;
};

}  // namespace

std::vector<TreePtr> task_trees(const std::vector<hook::Event> &events,
                                const hook::ReplayInput &input, const std::string &tid,
                                double min_duration_us) {
    TaskSink sink(input, tid, min_duration_us);
    std::vector<std::pair<int64_t, int64_t>> gaps;
    hook::replay_spans(hook::EventsView{events}, input, sink, gaps);
    return sink.finish(hook::relative_us(input.end_ticks, input));
}

TreePtr one_task_tree(const std::vector<hook::Event> &events, const hook::ReplayInput &input,
                      const std::string &tid, double min_duration_us) {
    TaskSink sink(input, tid, min_duration_us, true);
    std::vector<std::pair<int64_t, int64_t>> gaps;
    hook::replay_spans(hook::EventsView{events}, input, sink, gaps);
    std::vector<TreePtr> trees = sink.finish(hook::relative_us(input.end_ticks, input));
    return trees.empty() ? nullptr : trees.front();
}

std::vector<bool> functions_in(const Tree &tree,
                               const std::vector<hook::ReplayFunction> &functions) {
    std::unordered_set<std::string> names;
    std::vector<const Node *> stack;
    if (tree.root != nullptr) {
        stack.push_back(tree.root.get());
    }
    while (!stack.empty()) {
        const Node *node = stack.back();
        stack.pop_back();
        names.insert(node->name);
        for (const NodePtr &child : node->nodes) {
            stack.push_back(child.get());
        }
    }
    std::vector<bool> used(functions.size(), false);
    for (std::size_t i = 0; i < functions.size(); ++i) {
        used[i] = !functions[i].skipped && names.count(functions[i].name) != 0;
    }
    return used;
}

}  // namespace quobe::analysis
