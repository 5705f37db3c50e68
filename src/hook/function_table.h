// The session's function table: what a call's event names, keyed by code object, C method
// definition or other C callable, and the table of exception types. Shared by both hooks; the
// per-event path is an inline index look-up, the first call of a function takes the slow path.
#pragma once

#include "hook/cpython.h"
#include "hook/session.h"

#include <Python.h>

namespace quobe::hook {

// Slow path of code_id: adds the code object. `globals` (borrowed, may be nullptr) are the
// globals of the frame running it, whose __name__ names the module.
uint32_t add_code(Session &s, PyCodeObject *code, PyObject *globals);

// Slow path of c_function_id.
uint32_t add_c_function(Session &s, PyObject *func, const cpython::CFunctionParts &parts,
                        PyObject *owner, uint32_t first);

// The id of a code object; `globals_of` gives its frame's globals (borrowed), asked only the first
// time the code is seen.
template <class GlobalsOf>
inline uint32_t code_id(Session &s, PyCodeObject *code, GlobalsOf &&globals_of) {
    uint32_t id = s.index.find(code);
    return id != PointerIndex::kMissing ? id : add_code(s, code, globals_of());
}

// A method called on an instance is profiled through a bound object made for that one call, so
// C functions are known by their method definition, which outlives such objects, and by the
// type they were called on (the same definition serves subclasses, under their own names). The
// receiver itself is never kept.
inline PyObject *owner_of(PyObject *self) {
    if (self == nullptr || PyModule_Check(self)) {
        return nullptr;
    }
    return PyType_Check(self) ? self : reinterpret_cast<PyObject *>(Py_TYPE(self));
}

inline uint32_t c_function_id(Session &s, PyObject *func, const cpython::CFunctionParts &parts) {
    const void *key = parts.def != nullptr ? static_cast<const void *>(parts.def) : func;
    uint32_t id = s.index.find(key);
    PyObject *owner = owner_of(parts.self);
    if (id != PointerIndex::kMissing && s.functions[id].owner == owner) {
        return id;
    }
    return add_c_function(s, func, parts, owner, id);
}

// Slow path of type_id.
uint32_t add_type(Session &s, PyObject *type);

// The function index naming `type` (an object's type, borrowed), as the await spans of task
// trees name it; 0 when there was no room for it. The first time may run Python code (naming it
// for a streamed recording).
inline uint32_t type_id(Session &s, PyObject *type) {
    uint32_t id = s.index.find(type);
    return id != PointerIndex::kMissing ? id : add_type(s, type);
}

// The index of an exception type in the session's type table, or PointerIndex::kMissing when
// there was no memory for it.
uint32_t exception_type_id(Session &s, PyObject *type);

// Whether a function is left out of the recording (run --exclude).
inline bool excluded(const Session &s, uint32_t id) {
    return s.excluding && s.functions[id].excluded;
}

}  // namespace quobe::hook
