// The calling thread's calls since a mark, replayed from its log while recording goes on (see
// cut.h). Every entry point runs with the interpreter lock held, as the hook does, so the log
// is not written while it is read.
#include "hook/cut.h"

#include "hook/backend.h"
#include "hook/clock.h"
#include "hook/naming.h"
#include "hook/replay.h"
#include "hook/session.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace py = pybind11;

namespace quobe::hook {

namespace {

Session &running_session() {
    Session *s = g_state.session;
    if (s == nullptr || s->starting) {
        throw std::runtime_error("no recording is running");
    }
    if (s->stream != nullptr) {
        throw std::runtime_error("a streamed recording keeps no events to read again");
    }
    return *s;
}

}  // namespace

ThreadMark thread_mark() {
    Session &s = running_session();
    ThreadMark mark;
    mark.generation = g_state.generation;
    ThreadLog *log = backend::current_log(s);
    if (log != nullptr) {
        mark.log = reinterpret_cast<uintptr_t>(log);
        mark.events = log->events.size();
    }
    return mark;
}

TreePtr cut_thread(const ThreadMark &mark, double min_duration_us) {
    Session &s = running_session();
    if (mark.generation != g_state.generation) {
        throw std::runtime_error("the mark was taken in another recording");
    }
    const ClockPair now = read_clock_pair();
    ThreadLog *log = backend::current_log(s);
    // Naming runs Python code (a thread's name is a property), which this thread logs too: the
    // calls read are those logged before it, named by a table taken after.
    const std::size_t end = log != nullptr ? log->events.size() : 0;
    // A log other than the mark's began after it (the thread's first event then): all of it.
    std::size_t first =
        log != nullptr && reinterpret_cast<uintptr_t>(log) == mark.log ? mark.events : 0;
    const double scale = ns_per_tick(load_clock_pair(), now);
    std::vector<Described> described;
    std::vector<ReplayFunction> functions = name_functions(s, described);
    std::vector<std::string> exceptions = exception_names(s);

    py::dict extra;
    std::string tid = log != nullptr ? thread_tid(*log) : std::string();
    auto tree = std::make_shared<Tree>(tid, extra, true, 1024, min_duration_us);
    tree->mode = 0;
    if (log == nullptr) {
        return tree;
    }
    ReplayInput input;
    input.functions = &functions;
    input.exception_names = &exceptions;
    input.origin_ticks = s.origin_ticks;
    input.ns_per_tick = scale;
    input.end_ticks = now.ticks;
    if (log->events.lost() != 0) {
        input.end_ticks = std::min(input.end_ticks, log->events.first_lost_t());
    }
    ReplayResult replayed = replay_between(log->events, first, end, input, *tree);
    py::dict table;
    for (std::size_t i = 0; i < replayed.used.size(); ++i) {
        if (replayed.used[i]) {
            table[py::str(functions[i].name)] =
                py::make_tuple(py::str(described[i].file), described[i].line);
        }
    }
    extra["functions"] = table;
    extra["wall_start_us"] = s.wall_start_us;
    extra["pid"] = py::int_(s.pid);
    if (min_duration_us > 0.0) {
        extra["min_duration_us"] = min_duration_us;
    }
    if (std::size_t lost = log->events.lost(); lost != 0) {
        extra["events_lost"] = py::int_(lost);
    }
    return tree;
}

void discard() {
    Session *current = g_state.session;
    if (current == nullptr || current->starting) {
        throw std::runtime_error("no recording is running");
    }
    if (current->stream != nullptr) {
        throw std::runtime_error("a streamed recording ends with stop");
    }
    std::unique_ptr<Session> session(current);
    ++g_state.generation;
    backend::note_gone(*session);
    backend::remove(*session);
    g_state.session = nullptr;
}

}  // namespace quobe::hook
