// The few interpreter calls the tree core makes, kept in one place so that the building paths
// show at a glance where they touch the interpreter.
#pragma once

#include <pybind11/cast.h>  // defines the handle::cast instances that pytypes.h uses
#include <pybind11/pytypes.h>

#include <cstdint>

namespace quobe {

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

// Runs the handlers of signals that arrived meanwhile (Ctrl-C among them); throws
// pybind11::error_already_set when a handler raised, so that a long native walk stops there.
inline void run_pending_signal_handlers() {
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace quobe
