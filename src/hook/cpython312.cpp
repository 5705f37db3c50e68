// CPython 3.12 and newer: the recorder hooks in through sys.monitoring (monitoring.cpp), so of
// the interpreter's internals it only reads code objects, builtin functions and method
// descriptors, and a thread's identity.
#include "hook/cpython.h"

#include "py/text.h"

namespace quobe::hook::cpython {

PyThreadState *current_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

unsigned long thread_ident(PyThreadState *tstate) { return tstate->thread_id; }

bool has_frame(PyThreadState *tstate) {
    PyFrameObject *frame = PyThreadState_GetFrame(tstate);
    if (frame == nullptr) {
        return false;
    }
    Py_DECREF(frame);
    return true;
}

CodeFacts code_facts(PyObject *code_object) {
    auto *code = reinterpret_cast<PyCodeObject *>(code_object);
    CodeFacts facts;
    facts.file = utf8_text_or(code->co_filename, "?");
    facts.first_line = code->co_firstlineno;
    facts.qualname = utf8_text_or(code->co_qualname, "?");
    return facts;
}

CFunctionParts c_function_parts(PyObject *func) {
    CFunctionParts parts;
    if (PyCFunction_Check(func)) {
        auto *c = reinterpret_cast<PyCFunctionObject *>(func);
        parts.def = c->m_ml;
        parts.self = c->m_self;
        parts.module = c->m_module;
    }
    return parts;
}

CFunctionParts called_c_function(PyObject *callable, PyObject *arg0) {
    if (Py_IS_TYPE(callable, &PyMethodDescr_Type)) {
        CFunctionParts parts;
        // Called with no receiver (a TypeError follows): not a call of the method.
        if (arg0 != nullptr) {
            parts.def = reinterpret_cast<PyMethodDescrObject *>(callable)->d_method;
            parts.self = arg0;
        }
        return parts;
    }
    return c_function_parts(callable);
}

}  // namespace quobe::hook::cpython
