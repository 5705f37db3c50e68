// The recording session: everything the call recorder keeps while it records, in one object, and
// the one process-wide state that points at it.
//
// Every hook call runs with the interpreter lock held, so the session's tables need no lock of
// their own. A function's first call takes a strong reference to its code object (or, for a C
// function, to the type it was called on), so that a key names one function for the whole
// recording; a C method's receiver is never held.
#pragma once

#include "hook/event_log.h"
#include "hook/pointer_index.h"
#include "hook/profile_hook.h"

#include <Python.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quobe::hook {

// One event in this many also reads the clock on leaving the hook; the time between the two
// readings, scaled up, is the overhead reported in the statistics.
constexpr uint32_t kOverheadSample = 64;

struct ThreadLog;
class StreamWriter;

// The object a thread's profile function is given (what sys.getprofile() returns while
// recording). Calling it, as sys.setprofile does with a function handed back to it, puts the
// native profile function back on the thread (see hot_path.cpp).
struct LogObject {
    PyObject_HEAD ThreadLog *log;
    // The log the thread's events go to: `log`, or the log of the greenlet running on the
    // thread (greenlets.h).
    ThreadLog *active;
};

struct FunctionEntry {
    // Strong: the code object, or a C callable other than a builtin function; nullptr for a C
    // function known by its method definition.
    PyObject *object = nullptr;
    PyObject *module = nullptr;  // strong: the module name (str), or nullptr
    PyObject *owner = nullptr;   // strong: the type a C method was called on, or nullptr
    const PyMethodDef *def = nullptr;
    uint32_t next_same_def = 0;  // another entry of the same method definition (0: none)
    bool is_c = false;
    // A type: what a suspending coroutine yielded (`object`), named for the await spans of task
    // trees; never called.
    bool is_type = false;
    bool excluded = false;  // matches an exclusion pattern: never logged
};

struct ThreadLog {
    EventLog events;
    PyThreadState *tstate = nullptr;  // nullptr once the thread's profile function went away
    unsigned long ident = 0;
    PyObject *thread = nullptr;  // strong: the threading.Thread, or nullptr
    LogObject *object = nullptr;
    Event *pending_exception = nullptr;
    // The profile function in place before recording started, restored at stop.
    Py_tracefunc previous_func = nullptr;
    PyObject *previous_obj = nullptr;  // strong
    bool replaced = false;  // the program installed its own profile function on the thread
    bool ended = false;     // the thread ended while recording
    bool claimed = false;   // its thread logged into it (sys.monitoring: found its log)
    int64_t replaced_ticks = 0;
    int64_t overhead_ticks = 0;
    // A greenlet's log: what its thread's name is followed by ("greenlet 2 (worker)"); empty
    // for a thread's own log.
    std::string greenlet;
    uint32_t countdown = kOverheadSample;

    ThreadLog() = default;
    ThreadLog(const ThreadLog &) = delete;
    ThreadLog &operator=(const ThreadLog &) = delete;
    ~ThreadLog() {
        Py_XDECREF(thread);
        Py_XDECREF(previous_obj);
    }
};

struct Session {
    StartOptions options;
    int64_t origin_ticks = 0;
    int64_t origin_ns = 0;
    double wall_start_us = 0.0;
    long pid = 0;
    PointerIndex index;  // code object, method definition or C callable -> function entry
    std::vector<FunctionEntry> functions;
    PointerIndex type_index;
    std::vector<PyObject *> exception_types;  // strong
    std::vector<std::unique_ptr<ThreadLog>> logs;
    // sys.monitoring: each thread state's latest log, for a thread's first event.
    std::unordered_map<const PyThreadState *, ThreadLog *> thread_index;
    // Greenlets seen switching (the greenlet object, never dereferenced after it ended) -> the
    // log their calls go to; a thread's first greenlet keeps the thread's log.
    std::unordered_map<const PyObject *, ThreadLog *> greenlets;
    uint32_t greenlet_count = 0;
    // Coroutine objects seen starting (never dereferenced) -> their serial number. A first start
    // always takes a new serial and overwrites the entry, so an address reused by a later
    // coroutine is harmless.
    std::unordered_map<const PyObject *, uint32_t> coroutines;
    uint32_t coroutine_count = 0;
    bool greenlet_watch =
        false;  // threads not yet following greenlet switches look at new functions
    // The writer the recording streams to, or nullptr. Owned: deleted by stop once its thread
    // is joined; left as it is in a forked child.
    StreamWriter *stream = nullptr;
    // A flight recorder's budget (options.ring_bytes), and the descriptor its recording is
    // written to at stop (-1: none; closed with the session).
    std::unique_ptr<Ring> ring;
    int ring_fd = -1;
    bool excluding = false;  // options.exclude holds patterns
    bool starting = true;    // claimed by start(), which is still installing
    bool stopping = false;

    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() {
        if (ring_fd >= 0) {
            close(ring_fd);
        }
        for (FunctionEntry &f : functions) {
            Py_XDECREF(f.object);
            Py_XDECREF(f.module);
            Py_XDECREF(f.owner);
        }
        for (PyObject *type : exception_types) {
            Py_DECREF(type);
        }
    }
};

// The recorder's state in this process.
struct ProcessState {
    Session *session = nullptr;   // the recording of this process, from the moment start claims it
    int64_t clock_origin_ns = 0;  // clock_us() counts from here
    PyTypeObject *log_type = nullptr;  // made once, kept for the process's life
    uint64_t generation = 0;           // changes whenever a recording starts or ends
};

extern ProcessState g_state;

}  // namespace quobe::hook
