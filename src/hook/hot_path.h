// The recorder's profile function and what it calls per event: the function table and the event
// log appends.
#pragma once

#include "hook/session.h"

#include <Python.h>

#include <frameobject.h>

namespace quobe::hook {

// The profile function installed on every recorded thread; `obj` is the thread's LogObject.
int profile_hook(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);

// The trace function a thread gets for one event, to see the exception of an exception-ended
// return. Installed with no object (what sys.gettrace() gives stays the program's).
int exception_trace(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);

// Logs the call of `frame` in `log` as the profile function would.
void log_call(Session &s, ThreadLog &log, PyFrameObject *frame);

// tp_call of the log object: called with (frame, event, arg) by sys.setprofile's caller when a
// program hands the object back to sys.setprofile. Puts the profile function back on the thread,
// marks the gap in the log and logs the event it was called for.
PyObject *log_object_call(PyObject *self, PyObject *args, PyObject *kwargs);

// Runs `fn` with the thread's error indicator saved and restored around it, so that nothing the
// recorder does can leave, change or swallow an exception of the program.
template <class Fn>
void preserving_error(Fn &&fn) {
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    fn();
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace quobe::hook
