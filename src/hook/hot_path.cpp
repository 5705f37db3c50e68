// The profile function. Per event it reads the clock, looks the code object (or C function) up
// in the session's index and appends one 16-byte event to the thread's log; nothing else.
//
// An exception-ended return does not show the exception to a profile function (the interpreter
// saves it before the call). For that one event the thread gets a trace function too, which the
// interpreter calls with the exception when it reaches the caller's frame, and which removes
// itself on its first call of any kind. It is installed with no object: sys.gettrace() gives the
// trace object, and a program must see None there (what it set) and be able to hand that back;
// the trace function finds the thread's log through the thread's profile object instead.
#include "hook/hot_path.h"

#include "hook/clock.h"
#include "hook/cpython.h"

#include <new>

namespace quobe::hook {

namespace {

// ---- the function table ----------------------------------------------------------------------

uint32_t add_function(Session &s, const void *key, FunctionEntry entry, bool in_index) {
    uint32_t id = static_cast<uint32_t>(s.functions.size());
    bool fits = id < (UINT32_MAX >> kKindBits);
    if (fits) {
        try {
            s.functions.push_back(entry);
            if (in_index) {
                s.index.insert(key, id);
            }
        } catch (const std::bad_alloc &) {
            if (s.functions.size() > id) {
                s.functions.pop_back();
            }
            fits = false;
        }
    }
    if (!fits) {
        Py_XDECREF(entry.module);
        return 0;
    }
    Py_XINCREF(entry.object);
    Py_XINCREF(entry.owner);
    return id;
}

uint32_t code_id_slow(Session &s, PyCodeObject *code, PyFrameObject *frame) {
    FunctionEntry entry;
    entry.object = reinterpret_cast<PyObject *>(code);
    preserving_error([&] {
        PyObject *globals = PyFrame_GetGlobals(frame);
        if (globals != nullptr) {
            if (PyDict_Check(globals)) {
                PyObject *name = PyDict_GetItemString(globals, "__name__");  // borrowed
                if (name != nullptr && PyUnicode_Check(name)) {
                    Py_INCREF(name);
                    entry.module = name;
                }
            }
            Py_DECREF(globals);
        }
    });
    return add_function(s, code, entry, true);
}

inline uint32_t code_id(Session &s, PyCodeObject *code, PyFrameObject *frame) {
    uint32_t id = s.index.find(code);
    return id != PointerIndex::kMissing ? id : code_id_slow(s, code, frame);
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

uint32_t c_function_id_slow(Session &s, PyObject *func, const cpython::CFunctionParts &parts,
                            PyObject *owner, uint32_t first) {
    if (parts.def == nullptr) {
        FunctionEntry entry;
        entry.object = func;
        entry.is_c = true;
        return add_function(s, func, entry, true);
    }
    uint32_t last = first;
    for (uint32_t id = first; id != PointerIndex::kMissing;) {
        if (s.functions[id].owner == owner) {
            return id;
        }
        last = id;
        id = s.functions[id].next_same_def != 0 ? s.functions[id].next_same_def
                                                : PointerIndex::kMissing;
    }
    FunctionEntry entry;
    entry.def = parts.def;
    entry.owner = owner;
    entry.is_c = true;
    preserving_error([&] {
        if (parts.module != nullptr && PyUnicode_Check(parts.module)) {
            Py_INCREF(parts.module);
            entry.module = parts.module;
        } else if (parts.self != nullptr && PyModule_Check(parts.self)) {
            entry.module = PyModule_GetNameObject(parts.self);  // new reference, or nullptr
        }
    });
    uint32_t id = add_function(s, parts.def, entry, first == PointerIndex::kMissing);
    if (id != 0 && first != PointerIndex::kMissing) {
        s.functions[last].next_same_def = id;
    }
    return id;
}

inline uint32_t c_function_id(Session &s, PyObject *func) {
    cpython::CFunctionParts parts = cpython::c_function_parts(func);
    const void *key = parts.def != nullptr ? static_cast<const void *>(parts.def) : func;
    uint32_t id = s.index.find(key);
    PyObject *owner = owner_of(parts.self);
    if (id != PointerIndex::kMissing && s.functions[id].owner == owner) {
        return id;
    }
    return c_function_id_slow(s, func, parts, owner, id);
}

uint32_t exception_type_id(Session &s, PyObject *type) {
    uint32_t id = s.type_index.find(type);
    if (id != PointerIndex::kMissing) {
        return id;
    }
    id = static_cast<uint32_t>(s.exception_types.size());
    try {
        s.exception_types.push_back(type);
        s.type_index.insert(type, id);
    } catch (const std::bad_alloc &) {
        if (s.exception_types.size() > id) {
            s.exception_types.pop_back();
        }
        return PointerIndex::kMissing;
    }
    Py_INCREF(type);
    return id;
}

// ---- exception-ended returns -------------------------------------------------------------------

void arm_exception_capture(ThreadLog &log, Event *event) {
    PyThreadState *tstate = log.tstate;
    if (tstate == nullptr || log.object == nullptr) {
        return;
    }
    Py_tracefunc current = cpython::trace_function(tstate);
    if (current == exception_trace) {
        log.pending_exception = event;  // still armed from an earlier return
        return;
    }
    if (current != nullptr) {
        return;  // the program traces this thread itself; the type stays unknown
    }
    log.pending_exception = event;
    preserving_error([&] {
        if (cpython::set_trace(tstate, exception_trace, nullptr) != 0) {
            log.pending_exception = nullptr;
        }
    });
}

}  // namespace

int exception_trace(PyObject *, PyFrameObject *, int what, PyObject *arg) {
    PyThreadState *tstate = PyThreadState_Get();
    // The log object is the profile object, the native profile function's or (handed back to
    // sys.setprofile) the one sys.setprofile's caller calls.
    PyObject *profile = cpython::profile_object(tstate);
    ThreadLog *log = profile != nullptr && Py_TYPE(profile) == g_state.log_type
                         ? reinterpret_cast<LogObject *>(profile)->log
                         : nullptr;
    if (log != nullptr && log->pending_exception != nullptr && g_state.session != nullptr) {
        if (what == PyTrace_EXCEPTION && arg != nullptr && PyTuple_Check(arg) &&
            PyTuple_GET_SIZE(arg) >= 1) {
            uint32_t id = exception_type_id(*g_state.session, PyTuple_GET_ITEM(arg, 0));
            if (id != PointerIndex::kMissing) {
                Event *e = log->pending_exception;
                e->word = event_word(e->kind(), id + 1);
            }
        }
        log->pending_exception = nullptr;
    }
    preserving_error([&] { cpython::set_trace(tstate, nullptr, nullptr); });
    return 0;
}

// ---- the profile function ----------------------------------------------------------------------

void log_call(Session &s, ThreadLog &log, PyFrameObject *frame) {
    int64_t t = ticks();
    PyCodeObject *code = PyFrame_GetCode(frame);
    Py_DECREF(code);  // the frame holds it
    log.events.append(t, event_word(kCall, code_id(s, code, frame)));
}

int profile_hook(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) {
    ThreadLog *log = reinterpret_cast<LogObject *>(obj)->log;
    if (log == nullptr) {
        return 0;
    }
    Session &s = *g_state.session;
    int64_t t;
    switch (what) {
        case PyTrace_CALL: {
            t = ticks();
            PyCodeObject *code = PyFrame_GetCode(frame);
            Py_DECREF(code);  // the frame holds it
            log->events.append(t, event_word(kCall, code_id(s, code, frame)));
            break;
        }
        case PyTrace_RETURN: {
            t = ticks();
            if (arg != nullptr) {
                log->events.append(t, event_word(kReturn, 0));
            } else if (Event *e = log->events.append(t, event_word(kReturnByException, 0))) {
                arm_exception_capture(*log, e);
            }
            break;
        }
        case PyTrace_C_CALL:
            if (!s.options.c_calls) {
                return 0;
            }
            t = ticks();
            log->events.append(t, event_word(kCCall, c_function_id(s, arg)));
            break;
        case PyTrace_C_RETURN:
            if (!s.options.c_calls) {
                return 0;
            }
            t = ticks();
            log->events.append(t, event_word(kCReturn, 0));
            break;
        case PyTrace_C_EXCEPTION: {
            if (!s.options.c_calls) {
                return 0;
            }
            t = ticks();
            if (Event *e = log->events.append(t, event_word(kCReturnByException, 0))) {
                arm_exception_capture(*log, e);
            }
            break;
        }
        default:
            return 0;
    }
    if (--log->countdown == 0) {
        log->countdown = kOverheadSample;
        log->overhead_ticks += (ticks() - t) * kOverheadSample;
    }
    return 0;
}

// ---- the log object handed back to sys.setprofile ---------------------------------------------

namespace {

int trace_event_of(PyObject *name) {
    static const struct {
        const char *text;
        int what;
    } kEvents[] = {{"call", PyTrace_CALL},
                   {"return", PyTrace_RETURN},
                   {"c_call", PyTrace_C_CALL},
                   {"c_return", PyTrace_C_RETURN},
                   {"c_exception", PyTrace_C_EXCEPTION}};
    if (!PyUnicode_Check(name)) {
        return -1;
    }
    for (const auto &event : kEvents) {
        if (PyUnicode_CompareWithASCIIString(name, event.text) == 0) {
            return event.what;
        }
    }
    return -1;
}

}  // namespace

PyObject *log_object_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *frame = nullptr;
    PyObject *event = nullptr;
    PyObject *arg = nullptr;
    static const char *kNames[] = {"frame", "event", "arg", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:ThreadLog", const_cast<char **>(kNames),
                                     &frame, &event, &arg)) {
        return nullptr;
    }
    auto *object = reinterpret_cast<LogObject *>(self);
    ThreadLog *log = object->log;
    Session *s = g_state.session;
    PyThreadState *tstate = PyThreadState_Get();
    bool installed_here = cpython::profile_function(tstate) != profile_hook &&
                          cpython::profiles_through_python(tstate, self);
    if (log == nullptr || s == nullptr || s->stopping || log->tstate != tstate) {
        // A log of a recording that ended, or of another thread: step aside for good.
        if (installed_here && cpython::set_profile(tstate, nullptr, nullptr) != 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    if (!installed_here) {
        Py_RETURN_NONE;  // called some other way: the profile function logs this thread itself
    }
    // What was open before the gap is closed there; the log goes on as if it began now.
    log->pending_exception = nullptr;
    log->events.append(ticks(), event_word(kResync, 0));
    if (cpython::set_profile(tstate, profile_hook, self) != 0) {
        return nullptr;
    }
    int what = trace_event_of(event);
    if (what == PyTrace_CALL && PyFrame_Check(frame)) {
        log_call(*s, *log, reinterpret_cast<PyFrameObject *>(frame));
    } else if (what >= 0 && what != PyTrace_CALL) {
        // A return is logged as a normal one: after the gap nothing is open for it to close.
        profile_hook(self, reinterpret_cast<PyFrameObject *>(frame), what, arg);
    }
    Py_RETURN_NONE;
}

}  // namespace quobe::hook
