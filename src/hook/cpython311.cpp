// CPython 3.11: the recorder runs as each thread's C-level profile function, and reaches into the
// thread state for what the stable API does not give per thread.
#include "hook/cpython.h"

#include "py/text.h"

namespace quobe::hook::cpython {

PyThreadState *current_thread_state() { return _PyThreadState_UncheckedGet(); }

Py_tracefunc profile_function(PyThreadState *tstate) { return tstate->c_profilefunc; }
PyObject *profile_object(PyThreadState *tstate) { return tstate->c_profileobj; }
int set_profile(PyThreadState *tstate, Py_tracefunc func, PyObject *obj) {
    return _PyEval_SetProfile(tstate, func, obj);
}

Py_tracefunc trace_function(PyThreadState *tstate) { return tstate->c_tracefunc; }
int set_trace(PyThreadState *tstate, Py_tracefunc func, PyObject *obj) {
    return _PyEval_SetTrace(tstate, func, obj);
}

bool suspending(PyFrameObject *frame) {
    PyObject *generator = PyFrame_GetGenerator(frame);  // new reference, or nullptr
    if (generator == nullptr) {
        return false;
    }
    // A yield marks the generator suspended before the profile function hears of it; a return
    // leaves it executing. -1 is the interpreter's FRAME_SUSPENDED.
    const bool suspended = reinterpret_cast<PyGenObject *>(generator)->gi_frame_state == -1;
    Py_DECREF(generator);
    return suspended;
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

bool profiles_through_python(PyThreadState *tstate, PyObject *obj) {
    // sys.setprofile installs its caller with the Python function as the object.
    return tstate->c_profileobj == obj && tstate->c_profilefunc != nullptr;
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

}  // namespace quobe::hook::cpython
