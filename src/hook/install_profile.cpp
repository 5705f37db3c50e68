// The recorder as each thread's C profile function (CPython 3.11): installing it on threads
// (those running at start, and new ones through threading.setprofile or, for threads started by
// _thread.start_new_thread, through the recorder's wrapper of it), removing it, and the log
// object a thread's profile function is given.
#include "hook/backend.h"
#include "hook/clock.h"
#include "hook/cpython.h"
#include "hook/greenlets.h"
#include "hook/hot_path.h"
#include "hook/profile_hook.h"
#include "hook/session.h"
#include "hook/stream_writer.h"

#include <pybind11/pybind11.h>

#include <unistd.h>
#include <memory>
#include <stdexcept>

namespace py = pybind11;

namespace quobe::hook {

namespace {

// ---- the log object a thread's profile function is given -------------------------------------

void log_object_dealloc(PyObject *self) {
    auto *object = reinterpret_cast<LogObject *>(self);
    Session *s = g_state.session;
    if (ThreadLog *log = object->log) {
        log->object = nullptr;
        object->log = nullptr;
        // The thread dropped its profile function. When it did so with Python code running, the
        // program replaced it (sys.setprofile, cProfile); with no frame left, the thread ended.
        PyThreadState *current = cpython::current_thread_state();
        if (s != nullptr && !s->stopping && current != nullptr && current == log->tstate) {
            if (cpython::has_frame(current)) {
                log->replaced = true;
                log->replaced_ticks = ticks();
            } else {
                log->ended = true;
            }
        } else if (s != nullptr && !s->stopping) {
            log->ended = true;
        }
        log->tstate = nullptr;
        if (s != nullptr && !s->greenlets.empty()) {
            // The thread's greenlets end with its recording.
            for (auto &other : s->logs) {
                if (other->object == object) {
                    other->object = nullptr;
                    other->replaced = log->replaced;
                    other->replaced_ticks = log->replaced_ticks;
                    other->ended = other->ended || log->ended;
                    other->tstate = nullptr;
                }
            }
        }
        object->active = nullptr;
    }
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject *log_type() {
    if (g_state.log_type == nullptr) {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(log_object_dealloc)},
            {Py_tp_call, reinterpret_cast<void *>(log_object_call)},
            {Py_tp_doc, const_cast<char *>("the call recorder's log of one thread; handed back "
                                           "to sys.setprofile, it resumes recording the thread")},
            {0, nullptr},
        };
        static PyType_Spec log_type_desc = {"_quobe.ThreadLog", sizeof(LogObject), 0,
                                            Py_TPFLAGS_DEFAULT, slots};
        PyObject *type = PyType_FromSpec(&log_type_desc);
        if (type == nullptr) {
            throw py::error_already_set();
        }
        g_state.log_type = reinterpret_cast<PyTypeObject *>(type);
    }
    return g_state.log_type;
}

// ---- installing ------------------------------------------------------------------------------

// Makes the log of a thread and installs the profile function on it. `thread` is borrowed.
ThreadLog *attach(Session &s, PyThreadState *tstate, unsigned long ident, PyObject *thread) {
    auto owned = std::make_unique<ThreadLog>();
    ThreadLog *log = owned.get();
    log->tstate = tstate;
    log->ident = ident;
    if (thread != nullptr && thread != Py_None) {
        Py_INCREF(thread);
        log->thread = thread;
    }
    auto *object = PyObject_New(LogObject, log_type());
    if (object == nullptr) {
        throw py::error_already_set();
    }
    object->log = log;
    object->active = log;
    log->object = object;
    s.logs.push_back(std::move(owned));
    stream_new_log(s, *log);
    if (cpython::profile_function(tstate) != nullptr) {
        log->previous_func = cpython::profile_function(tstate);
        log->previous_obj = cpython::profile_object(tstate);
        Py_XINCREF(log->previous_obj);
    }
    int failed = cpython::set_profile(tstate, profile_hook, reinterpret_cast<PyObject *>(object));
    Py_DECREF(object);  // the thread holds it now, or it goes
    if (failed != 0) {
        throw py::error_already_set();
    }
    return log;
}

bool is_thread_of(PyInterpreterState *interp, PyThreadState *tstate) {
    for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp); ts != nullptr;
         ts = PyThreadState_Next(ts)) {
        if (ts == tstate) {
            return true;
        }
    }
    return false;
}

// A thread whose log object someone still holds (a program that saved sys.getprofile()) but
// whose profile function is no longer the recorder's, nor the log object handed back to
// sys.setprofile: its recording stopped at its last event.
void note_profile_functions_gone(Session &s) {
    PyInterpreterState *interp = PyInterpreterState_Get();
    for (auto &log : s.logs) {
        if (log->object == nullptr || log->tstate == nullptr || log->replaced || log->ended) {
            continue;
        }
        PyThreadState *ts = log->tstate;
        if (!is_thread_of(interp, ts) || cpython::thread_ident(ts) != log->ident) {
            log->ended = true;
            continue;
        }
        auto *object = reinterpret_cast<PyObject *>(log->object);
        if (cpython::profile_function(ts) == profile_hook ||
            cpython::profiles_through_python(ts, object)) {
            continue;
        }
        const Event *last = log->events.last();
        log->replaced = true;
        log->replaced_ticks = last != nullptr ? last->t : s.origin_ticks;
    }
}

// Removes the profile function from every thread that still has it, restoring what was there
// before recording started.
void detach_all(Session &s) {
    s.stopping = true;
    PyInterpreterState *interp = PyInterpreterState_Get();
    for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp); ts != nullptr;
         ts = PyThreadState_Next(ts)) {
        if (cpython::trace_function(ts) == exception_trace) {
            preserving_error([&] { cpython::set_trace(ts, nullptr, nullptr); });
        }
        PyObject *current = cpython::profile_object(ts);
        bool ours = cpython::profile_function(ts) == profile_hook;
        if (!ours && current != nullptr && Py_TYPE(current) == g_state.log_type) {
            ours = true;  // a log object handed back to sys.setprofile
        }
        if (!ours) {
            continue;
        }
        auto *object = reinterpret_cast<LogObject *>(current);
        ThreadLog *log = object != nullptr ? object->log : nullptr;
        Py_tracefunc func = log != nullptr ? log->previous_func : nullptr;
        PyObject *arg = log != nullptr ? log->previous_obj : nullptr;
        preserving_error([&] { cpython::set_profile(ts, func, arg); });
    }
    // Log objects someone else still holds (sys.getprofile()) no longer point at the logs.
    for (auto &log : s.logs) {
        if (log->object != nullptr) {
            log->object->log = nullptr;
            log->object->active = nullptr;
            log->object = nullptr;
        }
        log->pending_exception = nullptr;
    }
}

PyObject *thread_bootstrap(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    PyThreadState *tstate = PyThreadState_Get();
    Session *s = g_state.session;
    // A session still starting attaches every thread itself; one copied into a forked child
    // belongs to the parent.
    if (s == nullptr || s->starting || s->stopping || !s->options.threads ||
        s->pid != static_cast<long>(getpid()) || nargs != 3 || !PyFrame_Check(args[0])) {
        if (cpython::set_profile(tstate, nullptr, nullptr) != 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    try {
        // The thread's threading.Thread, if it has one: threading.current_thread() would make
        // one up for a thread started through _thread.
        unsigned long ident = PyThread_get_thread_ident();
        py::object active = py::module_::import("threading").attr("_active");
        py::object current = active.attr("get")(py::int_(ident));
        ThreadLog *log = attach(*s, tstate, ident, current.ptr());
        follow_greenlets_here(*s);
        // The call this function was called for is the thread's first: log it as the hook would.
        if (PyUnicode_Check(args[1]) && PyUnicode_CompareWithASCIIString(args[1], "call") == 0) {
            log_call(*s, *log, reinterpret_cast<PyFrameObject *>(args[0]));
        }
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject *thread_bootstrap_function() {
    static PyMethodDef def = {
        "_recorder_thread_start",
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(thread_bootstrap)),
        METH_FASTCALL,
        "_recorder_thread_start(frame: object, event: str, arg: object) -> None\n\n"
        "installs the call recorder in a new thread (given to threading.setprofile)"};
    static PyObject *function = nullptr;
    if (function == nullptr) {
        function = PyCFunction_NewEx(&def, nullptr, nullptr);  // kept for the process's life
        if (function == nullptr) {
            throw py::error_already_set();
        }
    }
    return function;
}

namespace {

// threading's profile function before recording started, restored when it stops.
PyObject *g_previous_thread_profile = nullptr;
bool g_threading_set = false;

}  // namespace

namespace backend {

void install(Session &s) {
    const StartOptions &options = s.options;
    log_type();
    PyThreadState *current = PyThreadState_Get();
    py::object threading = py::module_::import("threading");
    py::dict active_threads;
    if (options.threads) {
        active_threads = py::dict(threading.attr("_active"));
        g_previous_thread_profile = threading.attr("getprofile")().release().ptr();
        // Threads started from now on install the profile function themselves.
        threading.attr("setprofile")(py::handle(thread_bootstrap_function()));
        g_threading_set = true;
    }
    py::object current_thread = threading.attr("current_thread")();
    begin_clock(s);
    attach(s, current, PyThread_get_thread_ident(), current_thread.ptr());
    if (options.threads) {
        PyInterpreterState *interp = PyInterpreterState_Get();
        for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp); ts != nullptr;
             ts = PyThreadState_Next(ts)) {
            if (ts == current || cpython::profile_function(ts) == profile_hook) {
                continue;
            }
            py::int_ ident(cpython::thread_ident(ts));
            PyObject *thread = PyDict_GetItem(active_threads.ptr(), ident.ptr());  // borrowed
            attach(s, ts, cpython::thread_ident(ts), thread);
        }
    }
    // Recording runs: what threading had is put back by the recorder's Python side at stop.
    g_threading_set = false;
    Py_CLEAR(g_previous_thread_profile);
}

void note_gone(Session &s) { note_profile_functions_gone(s); }

void remove(Session &s) {
    detach_all(s);
    if (g_threading_set) {
        // install() failed after handing threading the bootstrap: give back what it had.
        g_threading_set = false;
        preserving_error([&] {
            PyObject *previous =
                g_previous_thread_profile != nullptr ? g_previous_thread_profile : Py_None;
            try {
                py::module_::import("threading").attr("setprofile")(py::handle(previous));
            } catch (py::error_already_set &) {
                // the error being raised says more
            }
        });
    }
    Py_CLEAR(g_previous_thread_profile);
}

ThreadLog *current_log(Session &) {
    PyThreadState *tstate = PyThreadState_Get();
    if (cpython::profile_function(tstate) != profile_hook) {
        return nullptr;
    }
    return reinterpret_cast<LogObject *>(cpython::profile_object(tstate))->active;
}

void set_current_log(Session &, ThreadLog *log) {
    PyThreadState *tstate = PyThreadState_Get();
    if (cpython::profile_function(tstate) == profile_hook) {
        reinterpret_cast<LogObject *>(cpython::profile_object(tstate))->active = log;
    }
}

}  // namespace backend

// ---- the benchmark's floor ---------------------------------------------------------------------

namespace {

int floor_profile(PyObject *, PyFrameObject *, int, PyObject *) { return 0; }

}  // namespace

// Per thread, as the recorder's profile function: each thread to measure calls it.
void floor_start() { PyEval_SetProfile(floor_profile, nullptr); }

void floor_stop() { PyEval_SetProfile(nullptr, nullptr); }

}  // namespace quobe::hook
