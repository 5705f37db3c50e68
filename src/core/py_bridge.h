// The few interpreter calls the tree core makes, kept in one place so that the building paths
// show at a glance where they touch the interpreter.
#pragma once

#include <pybind11/cast.h>  // defines the handle::cast instances that pytypes.h uses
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

inline int64_t dict_size(const pybind11::dict &d) { return PyDict_Size(d.ptr()); }

// Assigns every item of `source` into `target` by item assignment, in `source`'s iteration
// order. Throws pybind11::error_already_set when an assignment fails; earlier items stay.
// `target` is taken by value: a key's __hash__ or __eq__ may replace the field that held the
// dictionary, and the dictionary must outlive the assignments all the same.
inline void assign_dict_items(pybind11::dict target, const pybind11::dict &source) {
    if (target.ptr() == source.ptr()) {
        return;  // every item is already in place
    }
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(source.ptr(), &pos, &key, &value)) {
        // The assignment may run interpreter code that changes `source`; hold the pair meanwhile.
        pybind11::object k = pybind11::reinterpret_borrow<pybind11::object>(key);
        pybind11::object v = pybind11::reinterpret_borrow<pybind11::object>(value);
        if (PyObject_SetItem(target.ptr(), k.ptr(), v.ptr()) != 0) {
            throw pybind11::error_already_set();
        }
    }
}

}  // namespace quobe
