// Pending signal handlers in long native loops, and the exception that stops such a loop.
#pragma once

#include <pybind11/pytypes.h>

#include <cstdint>

namespace quobe {

// An interpreter exception that stops a native loop for a reason other than the data: a
// KeyboardInterrupt or SystemExit, or whatever a signal handler raised. Readers that meet it stop
// and leave their target as it was before the call; the binding layer hands it on like any
// other interpreter error.
class interrupted : public pybind11::error_already_set {
public:
    interrupted() = default;  // takes the interpreter's current error
    explicit interrupted(const pybind11::error_already_set &err) : error_already_set(err) {}
};

// Runs the pending signal handlers now; an exception they raise becomes `interrupted`.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw interrupted();
    }
}

// Long native loops call tick() once per node: every kInterval nodes it runs the pending signal
// handlers, so that Ctrl-C takes effect promptly. A handler runs interpreter code, which may
// change or drop what the loop walks: a loop holds what it still needs across tick().
class SignalCheck {
public:
    static constexpr uint32_t kInterval = 2048;
    // Returns true when it ran the check (and so possibly a handler).
    bool tick() {
        if (--left_ != 0) {
            return false;
        }
        left_ = kInterval;
        check_signals();
        return true;
    }

private:
    uint32_t left_ = kInterval;
};

}  // namespace quobe
