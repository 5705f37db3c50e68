// What the recorder needs of the interpreter beyond its stable API, in version-neutral terms. One
// file implements it per interpreter line (cpython311.cpp: CPython 3.11's per-thread profile and
// trace functions; cpython312.cpp: 3.12 and newer, where the recorder hooks in through
// sys.monitoring and needs no profile or trace function); nothing else in the recorder touches
// the interpreter's private parts.
#pragma once

#include <Python.h>

#include <frameobject.h>

#include <string>

namespace quobe::hook::cpython {

// The thread state of the calling thread, or nullptr when it has none (no error set).
PyThreadState *current_thread_state();

#if PY_VERSION_HEX < 0x030C0000
// The profile function (and its object, borrowed) installed on a thread.
Py_tracefunc profile_function(PyThreadState *tstate);
PyObject *profile_object(PyThreadState *tstate);
// Installs `func` with `obj` as the thread's profile function (nullptr removes it). -1 with an
// exception set on failure.
int set_profile(PyThreadState *tstate, Py_tracefunc func, PyObject *obj);

// Whether the generator or coroutine `frame` runs is suspending (its return event is a yield or
// an await), not ending.
bool suspending(PyFrameObject *frame);

// The same for the thread's trace function.
Py_tracefunc trace_function(PyThreadState *tstate);
int set_trace(PyThreadState *tstate, Py_tracefunc func, PyObject *obj);
#endif

// The thread's identity as threading.get_ident() gives it.
unsigned long thread_ident(PyThreadState *tstate);

// Whether the thread is running Python code (has a frame).
bool has_frame(PyThreadState *tstate);

#if PY_VERSION_HEX < 0x030C0000
// Whether `obj` is the object of the thread's profile function (for sys.setprofile's, the
// Python-level function it calls).
bool profiles_through_python(PyThreadState *tstate, PyObject *obj);
#endif

// A code object's file, first line and qualified name.
struct CodeFacts {
    std::string file;
    int first_line = 0;
    std::string qualname;
};
CodeFacts code_facts(PyObject *code);

// What identifies a C function the profile function is told about: its method definition, and
// what it is bound to (borrowed; nullptr for none), or nullptr for a callable of another kind.
struct CFunctionParts {
    const PyMethodDef *def = nullptr;
    PyObject *self = nullptr;
    PyObject *module = nullptr;  // the function's __module__ as stored (borrowed), or nullptr
};
CFunctionParts c_function_parts(PyObject *func);

#if PY_VERSION_HEX >= 0x030C0000
// The same for a callable that sys.monitoring's CALL event names with its first argument
// (`arg0`, borrowed): a builtin function, or a method descriptor called on `arg0` (which the
// profile function of 3.11 was shown as a method bound to it). `def` is nullptr for any other
// callable (a Python function, a class, ...), which is not a C call.
CFunctionParts called_c_function(PyObject *callable, PyObject *arg0);
#endif

}  // namespace quobe::hook::cpython
