// The dictionary calls of the native code: size, item assignment and str(). The tree core's
// building paths use only the first two, so they show at a glance where they touch the
// interpreter.
#pragma once

#include "py/text.h"

#include <pybind11/cast.h>  // defines the handle::cast instances that pytypes.h uses
#include <pybind11/pytypes.h>

#include <cstdint>
#include <string>

namespace quobe {

// A new empty dictionary. Out of memory raises MemoryError (pybind11::error_already_set), not
// the RuntimeError that pybind11::dict() raises.
inline pybind11::dict new_dict() {
    PyObject *made = PyDict_New();
    if (made == nullptr) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::dict>(made);
}

// The number of items; a released reference counts as empty. No interpreter code runs.
inline int64_t dict_size(const pybind11::dict &d) {
    return d.ptr() == nullptr ? 0 : static_cast<int64_t>(PyDict_Size(d.ptr()));
}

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

// str() of a dictionary as UTF-8 bytes (the text both the extra section and tree equality use).
// `d` is taken by value: the values' __repr__ may replace the field that held the dictionary,
// and the dictionary must stay alive while its text is made.
inline std::string dict_text(pybind11::dict d) {
    pybind11::object text = pybind11::reinterpret_steal<pybind11::object>(PyObject_Str(d.ptr()));
    if (!text) {
        throw pybind11::error_already_set();
    }
    return std::string(utf8_of(text));
}

}  // namespace quobe
