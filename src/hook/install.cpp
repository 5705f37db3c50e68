// Starting and stopping a recording: the session's claim, its options, the hook put in place
// and taken away through the backend, and what a fork leaves in the child.
#include "hook/assemble.h"
#include "hook/backend.h"
#include "hook/clock.h"
#include "hook/profile_hook.h"
#include "hook/session.h"
#include "py/clock.h"

#include <pybind11/pybind11.h>

#include <unistd.h>
#include <memory>
#include <stdexcept>

namespace py = pybind11;

namespace quobe::hook {

ProcessState g_state{nullptr, monotonic_ns(), nullptr, 0};

void begin_clock(Session &s) {
    ClockPair origin = read_clock_pair();
    s.origin_ticks = origin.ticks;
    s.origin_ns = origin.ns;
    s.wall_start_us = static_cast<double>(wall_clock_us());
    g_state.clock_origin_ns = s.origin_ns;
}

bool active() { return g_state.session != nullptr; }

double clock_us() { return static_cast<double>(monotonic_ns() - g_state.clock_origin_ns) / 1000.0; }

std::size_t log_bytes() {
    std::size_t total = 0;
    if (g_state.session != nullptr) {
        for (const auto &log : g_state.session->logs) {
            total += log->events.bytes_reserved();
        }
    }
    return total;
}

void start(const StartOptions &options) {
    if (g_state.session != nullptr) {
        throw std::runtime_error(g_state.session->starting
                                     ? "a recording is starting in this process"
                                     : "a recording is already running in this process");
    }
    // Claimed before any Python code runs (imports, threading.setprofile), during which another
    // thread may call start too.
    auto session = std::make_unique<Session>();
    g_state.session = session.get();
    ++g_state.generation;
    try {
        session->options = options;
        session->excluding = !options.exclude.empty();
        session->pid = static_cast<long>(getpid());
        // Entry 0 stands for any function the table had no room for.
        FunctionEntry none;
        none.object = Py_None;
        none.is_c = true;
        Py_INCREF(Py_None);
        session->functions.push_back(none);
        backend::install(*session);
    } catch (...) {
        ++g_state.generation;
        backend::remove(*session);
        g_state.session = nullptr;
        throw;
    }
    session->starting = false;
    session.release();  // g_state.session owns it
}

Recorded stop(double min_duration_us) {
    Session *current = g_state.session;
    if (current == nullptr) {
        throw std::runtime_error("no recording is running");
    }
    if (current->starting) {
        throw std::runtime_error("the recording is still starting");
    }
    std::unique_ptr<Session> session(current);
    ++g_state.generation;
    const ClockPair stopped = read_clock_pair();
    backend::note_gone(*session);
    backend::remove(*session);
    g_state.session = nullptr;
    return assemble(*session, stopped, min_duration_us);
}

void after_fork_in_child() {
    if (g_state.session == nullptr) {
        return;
    }
    // The child's copy of the recording is the parent's: drop the hook and the copy, never
    // build or write anything from it. A recording started in the child from now on is the
    // child's own, its new threads included.
    std::unique_ptr<Session> session(g_state.session);
    ++g_state.generation;
    backend::remove(*session);
    g_state.session = nullptr;
}

bool fail_next_allocation() {
    if (g_state.session == nullptr) {
        return false;
    }
    ThreadLog *log = backend::current_log(*g_state.session);
    if (log == nullptr) {
        return false;
    }
    log->events.fail_next_allocation();
    return true;
}

}  // namespace quobe::hook
