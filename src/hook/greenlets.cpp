#include "hook/greenlets.h"

#include "hook/backend.h"
#include "hook/hot_path.h"
#include "hook/naming.h"
#include "hook/stream_writer.h"

#include <unistd.h>

#include <memory>
#include <new>
#include <string>

namespace quobe::hook {

namespace {

// Per thread: whether the tracer is in place, and the tracer it replaced (strong, or nullptr).
struct ThreadTracer {
    bool installed = false;
    PyObject *previous = nullptr;
};
thread_local ThreadTracer t_tracer;

PyObject *g_tracer = nullptr;  // the tracer (a builtin function), made once

PyObject *greenlet_module() {
    static PyObject *name = PyUnicode_InternFromString("greenlet");  // kept for good
    if (name == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return PyImport_GetModule(name);  // new reference, or nullptr
}

bool is_dead(PyObject *greenlet) {
    PyObject *dead = PyObject_GetAttrString(greenlet, "dead");
    if (dead == nullptr) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(dead);
    Py_DECREF(dead);
    if (truth < 0) {
        PyErr_Clear();
    }
    return truth > 0;
}

// "greenlet N (run)": N counts the greenlets of the recording; run is what it runs.
std::string greenlet_label(Session &s, PyObject *greenlet) {
    std::string label = "greenlet " + std::to_string(++s.greenlet_count);
    PyObject *run = PyObject_GetAttrString(greenlet, "run");
    if (run == nullptr) {
        PyErr_Clear();
        return label;
    }
    std::string name = attribute_text(run, "__qualname__");
    Py_DECREF(run);
    if (!name.empty()) {
        label += " (" + name + ")";
    }
    return label;
}

// The log of a greenlet first seen running on the thread of `current`.
ThreadLog *new_greenlet_log(Session &s, const ThreadLog &current, PyObject *greenlet) {
    auto log = std::make_unique<ThreadLog>();
    log->tstate = current.tstate;
    log->ident = current.ident;
    log->object = current.object;
    log->claimed = true;
    log->greenlet = greenlet_label(s, greenlet);
    log->thread = current.thread;
    Py_XINCREF(log->thread);
    s.logs.push_back(std::move(log));
    ThreadLog *made = s.logs.back().get();
    stream_new_log(s, *made);
    return made;
}

void on_switch(PyObject *origin, PyObject *target) {
    Session *s = g_state.session;
    if (s == nullptr || s->starting || s->stopping || s->pid != static_cast<long>(getpid())) {
        return;
    }
    ThreadLog *current = backend::current_log(*s);
    if (current == nullptr) {
        return;
    }
    try {
        auto &logs = s->greenlets;
        auto found = logs.find(origin);
        if (is_dead(origin)) {
            // Its address may serve a new greenlet from now on.
            if (found != logs.end()) {
                logs.erase(found);
            }
            if (!current->greenlet.empty()) {
                current->ended = true;
            }
        } else if (found == logs.end()) {
            logs.emplace(origin, current);
        }
        ThreadLog *next = nullptr;
        auto known = logs.find(target);
        if (known != logs.end()) {
            next = known->second;
        } else {
            next = new_greenlet_log(*s, *current, target);
            logs.emplace(target, next);
        }
        if (next != current) {
            current->pending_exception = nullptr;
            backend::set_current_log(*s, next);
        }
    } catch (const std::bad_alloc &) {
        // The calls go on into the log they went to.
    }
}

// greenlet's tracer: called with (event, (origin, target)) before each switch or throw.
PyObject *tracer(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs == 2 && PyTuple_Check(args[1]) && PyTuple_GET_SIZE(args[1]) == 2) {
        preserving_error(
            [&] { on_switch(PyTuple_GET_ITEM(args[1], 0), PyTuple_GET_ITEM(args[1], 1)); });
    }
    PyObject *previous = t_tracer.previous;
    if (previous != nullptr && previous != Py_None) {
        return PyObject_Vectorcall(previous, args, static_cast<std::size_t>(nargs), nullptr);
    }
    Py_RETURN_NONE;
}

PyMethodDef g_tracer_def = {"_quobe_greenlet_tracer",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tracer)),
                            METH_FASTCALL, "Follows greenlet switches for the recorder."};

bool install_here(PyObject *module) {
    if (t_tracer.installed) {
        return true;
    }
    if (g_tracer == nullptr) {
        g_tracer = PyCFunction_New(&g_tracer_def, nullptr);
        if (g_tracer == nullptr) {
            PyErr_Clear();
            return false;
        }
    }
    PyObject *settrace = PyObject_GetAttrString(module, "settrace");
    if (settrace == nullptr) {
        PyErr_Clear();
        return false;  // not imported as far as that yet
    }
    PyObject *previous = PyObject_CallOneArg(settrace, g_tracer);
    Py_DECREF(settrace);
    if (previous == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (previous == g_tracer) {
        Py_DECREF(previous);  // still there from an earlier recording: what it hands on stays
    } else {
        Py_XSETREF(t_tracer.previous, previous);
    }
    t_tracer.installed = true;
    return true;
}

}  // namespace

void follow_greenlets_here(Session &s) {
    // Threads the recorder attaches from another thread, and greenlet imported later, are
    // caught at a thread's next new function.
    s.greenlet_watch = true;
    preserving_error([&] {
        PyObject *module = greenlet_module();
        if (module != nullptr) {
            install_here(module);
            Py_DECREF(module);
        }
    });
}

void greenlet_module_seen(Session &s) {
    // Any new function after greenlet's own first one may find it imported.
    if (s.greenlet_watch && !t_tracer.installed) {
        preserving_error([&] {
            PyObject *found = greenlet_module();
            if (found != nullptr) {
                install_here(found);
                Py_DECREF(found);
            }
        });
    }
}

void unfollow_greenlets_here() {
    if (!t_tracer.installed) {
        return;
    }
    preserving_error([&] {
        PyObject *module = greenlet_module();
        if (module == nullptr) {
            return;
        }
        PyObject *gettrace = PyObject_GetAttrString(module, "gettrace");
        PyObject *current = gettrace != nullptr ? PyObject_CallNoArgs(gettrace) : nullptr;
        Py_XDECREF(gettrace);
        if (current == g_tracer) {
            // Ours is on top: put back what was there.
            PyObject *previous = t_tracer.previous != nullptr ? t_tracer.previous : Py_None;
            PyObject *settrace = PyObject_GetAttrString(module, "settrace");
            PyObject *done =
                settrace != nullptr ? PyObject_CallOneArg(settrace, previous) : nullptr;
            Py_XDECREF(done);
            Py_XDECREF(settrace);
            if (done != nullptr) {
                Py_CLEAR(t_tracer.previous);
                t_tracer.installed = false;
            }
        }
        Py_XDECREF(current);
        Py_DECREF(module);
    });
}

}  // namespace quobe::hook
