// Coroutine identity in the event stream: the call event of a coroutine's start or resumption is
// followed by a kCoroutine event naming the coroutine object by its serial number, so that a
// reader can join the resumptions of one coroutine (see analysis/task_trees.h). Code that is not
// a coroutine costs one flag test per call.
#pragma once

#include "hook/event_log.h"
#include "hook/session.h"

#include <Python.h>

#include <cstdint>
#include <new>

namespace quobe::hook {

// Native coroutines, generator-based ones (types.coroutine) and asynchronous generators. Plain
// generators are left out: they are not awaited, and a chain of them is no task.
constexpr int kCoroutineFlags = CO_COROUTINE | CO_ITERABLE_COROUTINE | CO_ASYNC_GENERATOR;

inline bool is_coroutine_code(const PyCodeObject *code) {
    return (code->co_flags & kCoroutineFlags) != 0;
}

// The serial number of `coroutine` (never dereferenced): a new one at a first start, and at a
// resumption of one not seen starting (it started before recording, or its entry was lost).
inline uint32_t coroutine_serial(Session &s, const PyObject *coroutine, bool first_start) {
    if (!first_start) {
        auto found = s.coroutines.find(coroutine);
        if (found != s.coroutines.end()) {
            return found->second;
        }
    }
    // Serials start at 1 and stay within an event's index bits.
    s.coroutine_count = (s.coroutine_count + 1) & (UINT32_MAX >> kKindBits);
    if (s.coroutine_count == 0) {
        s.coroutine_count = 1;
    }
    const uint32_t serial = s.coroutine_count;
    try {
        s.coroutines[coroutine] = serial;
    } catch (const std::bad_alloc &) {
        // Its resumptions take new serials: each shows as a coroutine of its own.
    }
    return serial;
}

// The coroutine finished: its entry goes, so that the table holds the live coroutines only.
inline void forget_coroutine(Session &s, const PyObject *coroutine) {
    s.coroutines.erase(coroutine);
}

// The coroutine of `frame` (a coroutine code's) finished: its entry goes.
inline void forget_frame_coroutine(Session &s, PyFrameObject *frame) {
    if (PyObject *coroutine = PyFrame_GetGenerator(frame)) {  // new reference, or nullptr
        Py_DECREF(coroutine);
        forget_coroutine(s, coroutine);
    }
}

// Logs the kCoroutine event after a call event at `t` whose frame is `frame`'s (a coroutine
// code's). Does nothing when the frame has no coroutine object.
inline void log_coroutine(Session &s, EventLog &events, int64_t t, PyFrameObject *frame,
                          bool first_start) {
    PyObject *coroutine = PyFrame_GetGenerator(frame);  // new reference, or nullptr
    if (coroutine == nullptr) {
        return;
    }
    Py_DECREF(coroutine);  // the frame belongs to it
    events.append(t, event_word(kCoroutine, coroutine_serial(s, coroutine, first_start)));
}

}  // namespace quobe::hook
