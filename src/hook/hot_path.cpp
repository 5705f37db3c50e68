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
#include "hook/coroutines.h"
#include "hook/cpython.h"
#include "hook/function_table.h"

#include <new>

namespace quobe::hook {

namespace {

inline PyCodeObject *frame_code(PyFrameObject *frame) {
    PyCodeObject *code = PyFrame_GetCode(frame);
    Py_DECREF(code);  // the frame holds it
    return code;
}

inline uint32_t frame_code_id(Session &s, PyFrameObject *frame, PyCodeObject *code) {
    return code_id(s, code, [&] {
        PyObject *globals = PyFrame_GetGlobals(frame);
        Py_XDECREF(globals);  // the frame holds them
        PyErr_Clear();
        return globals;
    });
}

inline uint32_t frame_code_id(Session &s, PyFrameObject *frame) {
    return frame_code_id(s, frame, frame_code(frame));
}

// A coroutine's frame is at its first instruction that traces (its first RESUME) only when it
// starts; a resumption stands at the RESUME after a yield, a throw() at the yield itself.
inline bool first_start(PyFrameObject *frame, PyCodeObject *code) {
    return PyFrame_GetLasti(frame) / static_cast<int>(sizeof(_Py_CODEUNIT)) ==
           code->_co_firsttraceable;
}

inline void log_call_event(Session &s, ThreadLog &log, int64_t t, uint32_t id, PyFrameObject *frame,
                           PyCodeObject *code) {
    log.events.append(t, event_word(kCall, id));
    if (is_coroutine_code(code)) {
        log_coroutine(s, log.events, t, frame, first_start(frame, code));
    }
}

inline uint32_t c_id(Session &s, PyObject *func) {
    return c_function_id(s, func, cpython::c_function_parts(func));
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
                         ? reinterpret_cast<LogObject *>(profile)->active
                         : nullptr;
    if (log != nullptr && log->pending_exception != nullptr && g_state.session != nullptr) {
        // Only the last event of a log may change (a streamed log hands the others over).
        if (what == PyTrace_EXCEPTION && log->pending_exception == log->events.last() &&
            arg != nullptr && PyTuple_Check(arg) && PyTuple_GET_SIZE(arg) >= 1) {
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
    uint64_t generation = g_state.generation;
    PyCodeObject *code = frame_code(frame);
    uint32_t id = frame_code_id(s, frame, code);
    if (generation == g_state.generation && !excluded(s, id)) {
        log_call_event(s, log, t, id, frame, code);
    }
}

int profile_hook(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) {
    ThreadLog *log = reinterpret_cast<LogObject *>(obj)->active;
    if (log == nullptr) {
        return 0;
    }
    Session &s = *g_state.session;
    // A function's first call may run Python code (naming it for --exclude), during which the
    // recording may stop: then neither the session nor the log may be touched.
    const uint64_t generation = g_state.generation;
    int64_t t;
    switch (what) {
        case PyTrace_CALL: {
            t = ticks();
            PyCodeObject *code = frame_code(frame);
            uint32_t id = frame_code_id(s, frame, code);
            if (generation != g_state.generation || excluded(s, id)) {
                return 0;
            }
            log_call_event(s, *log, t, id, frame, code);
            break;
        }
        case PyTrace_RETURN: {
            t = ticks();
            if (s.excluding) {
                uint32_t id = frame_code_id(s, frame);
                if (generation != g_state.generation || excluded(s, id)) {
                    return 0;
                }
            }
            // A coroutine that suspends keeps its serial; one that returns or raises is done.
            const bool coroutine = is_coroutine_code(frame_code(frame));
            const bool suspends = coroutine && arg != nullptr && cpython::suspending(frame);
            if (coroutine && !suspends) {
                forget_frame_coroutine(s, frame);
            }
            if (suspends) {
                // The innermost frame of a chain that suspends also logs the type of what it
                // yields (`arg`).
                const bool awaits = !log->events.after_suspension();
                log->events.append(t, event_word(kReturn, kSuspended));
                if (awaits) {
                    uint32_t type = type_id(s, reinterpret_cast<PyObject *>(Py_TYPE(arg)));
                    if (generation != g_state.generation) {
                        return 0;  // the recording stopped while the type was first seen
                    }
                    if (type != 0) {
                        log->events.append_awaited(t, type);
                    }
                }
            } else if (arg != nullptr) {
                log->events.append(t, event_word(kReturn, 0));
            } else if (Event *e = log->events.append(t, event_word(kReturnByException, 0))) {
                arm_exception_capture(*log, e);
            }
            break;
        }
        case PyTrace_C_CALL: {
            if (!s.options.c_calls) {
                return 0;
            }
            t = ticks();
            uint32_t id = c_id(s, arg);
            if (generation != g_state.generation || excluded(s, id)) {
                return 0;
            }
            log->events.append(t, event_word(kCCall, id));
            break;
        }
        case PyTrace_C_RETURN:
            if (!s.options.c_calls) {
                return 0;
            }
            t = ticks();
            if (s.excluding) {
                uint32_t id = c_id(s, arg);
                if (generation != g_state.generation || excluded(s, id)) {
                    return 0;
                }
            }
            log->events.append(t, event_word(kCReturn, 0));
            break;
        case PyTrace_C_EXCEPTION: {
            if (!s.options.c_calls) {
                return 0;
            }
            t = ticks();
            if (s.excluding) {
                uint32_t id = c_id(s, arg);
                if (generation != g_state.generation || excluded(s, id)) {
                    return 0;
                }
            }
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
    ThreadLog *log = object->active;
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
