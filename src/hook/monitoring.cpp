// The recorder through sys.monitoring (CPython 3.12 and newer). It registers as a monitoring
// tool (id 3 or 4, never one of the ids reserved for debuggers, coverage, profilers and
// optimizers, so a program's own cProfile records beside it) with C callbacks for the start,
// resumption, return, yield, unwinding and throw of Python functions, and with c_calls for
// calls of C functions. Monitoring is process-wide: every thread is recorded, whoever started
// it, from its first event after start; a thread finds its log through a thread-local cache.
//
// The callbacks are objects of a type of their own with a vectorcall slot, which the interpreter
// calls directly (a builtin function would go through its recursion check first). Per event a
// callback reads the clock, looks the code object up in the session's index and appends one
// 16-byte event; an excluded function makes it return DISABLE, after which the interpreter no
// longer calls it for that code.
#include "hook/backend.h"
#include "hook/clock.h"
#include "hook/coroutines.h"
#include "hook/cpython.h"
#include "hook/function_table.h"
#include "hook/greenlets.h"
#include "hook/hot_path.h"
#include "hook/profile_hook.h"
#include "hook/session.h"
#include "hook/stream_writer.h"

#include <pybind11/pybind11.h>

#include <unistd.h>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace quobe::hook {

namespace {

// ---- the process's monitoring state ------------------------------------------------------------

constexpr const char *kToolName = "quobe";
constexpr int kToolIds[] = {3, 4};

struct Monitor {
    int tool = -1;                // the tool id held, or -1
    PyObject *disable = nullptr;  // sys.monitoring.DISABLE (strong)
    PyObject *missing = nullptr;  // sys.monitoring.MISSING (strong)
    bool disabled_any = false;    // a session returned DISABLE: the next one restarts events
    uint64_t generation = 1;      // changes at every install and remove
};
Monitor g_monitor;

struct ThreadCache {
    uint64_t generation = 0;
    ThreadLog *log = nullptr;  // nullptr: this thread is not recorded
};
thread_local ThreadCache t_cache;

PyObject *none() { Py_RETURN_NONE; }

PyObject *disable() {
    g_monitor.disabled_any = true;
    Py_INCREF(g_monitor.disable);
    return g_monitor.disable;
}

// ---- a thread's log
// ------------------------------------------------------------------------------

bool is_alive(PyInterpreterState *interp, PyThreadState *tstate, unsigned long ident) {
    for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp); ts != nullptr;
         ts = PyThreadState_Next(ts)) {
        if (ts == tstate) {
            return cpython::thread_ident(ts) == ident;
        }
    }
    return false;
}

std::unique_ptr<ThreadLog> new_log(PyThreadState *tstate, unsigned long ident) {
    auto log = std::make_unique<ThreadLog>();
    log->tstate = tstate;
    log->ident = ident;
    return log;
}

// The threading.Thread of `ident` (a new reference), or nullptr. Runs no Python code.
PyObject *thread_object(unsigned long ident) {
    PyObject *found = nullptr;
    preserving_error([&] {
        PyObject *name = PyUnicode_FromString("threading");
        if (name == nullptr) {
            return;
        }
        PyObject *module = PyImport_GetModule(name);  // new reference, or nullptr
        Py_DECREF(name);
        if (module == nullptr) {
            return;
        }
        PyObject *active = PyObject_GetAttrString(module, "_active");
        Py_DECREF(module);
        if (active == nullptr) {
            return;
        }
        if (PyDict_Check(active)) {
            PyObject *key = PyLong_FromUnsignedLong(ident);
            if (key != nullptr) {
                found = PyDict_GetItemWithError(active, key);  // borrowed
                Py_XINCREF(found);
                Py_DECREF(key);
            }
        }
        Py_DECREF(active);
    });
    return found;
}

// Whether `code` is threading's own: a thread threading started runs some of it before the
// thread is known to threading, and is recorded from there on, as when threading installs a
// profile function.
bool is_threading_code(PyCodeObject *code) {
    PyObject *file = code->co_filename;
    if (!PyUnicode_Check(file)) {
        return false;
    }
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(file, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    std::string_view path(text, static_cast<std::size_t>(size));
    constexpr std::string_view kTail = "/threading.py";
    return path.size() >= kTail.size() && path.substr(path.size() - kTail.size()) == kTail;
}

// The slow path of a thread's first event in this recording: finds or makes its log. `code` is
// the code the event is about (for a C call, the caller's).
ThreadLog *attach_current(PyCodeObject *code) {
    Session *s = g_state.session;
    ThreadCache &cache = t_cache;
    if (s == nullptr || s->starting || s->stopping || s->pid != static_cast<long>(getpid())) {
        return nullptr;  // no recording, or the parent's copied into a forked child
    }
    unsigned long ident = PyThread_get_thread_ident();
    PyThreadState *tstate = PyThreadState_Get();
    // A thread running at start has its log already. A log of the same thread state and ident
    // that its thread wrote into is of a thread that ended since (the new one took over both).
    auto found = s->thread_index.find(tstate);
    if (found != s->thread_index.end()) {
        ThreadLog *log = found->second;
        if (log->tstate == tstate && log->ident == ident) {
            if (!log->claimed) {
                log->claimed = true;
                cache = {g_monitor.generation, log};
                follow_greenlets_here(*s);
                return log;
            }
            log->ended = true;
            log->tstate = nullptr;
        }
    }
    if (!s->options.threads) {
        cache = {g_monitor.generation, nullptr};
        return nullptr;
    }
    PyObject *thread = thread_object(ident);
    if (thread == nullptr && code != nullptr && is_threading_code(code)) {
        return nullptr;  // asked again at the thread's next event
    }
    ThreadLog *made = nullptr;
    try {
        auto log = new_log(tstate, ident);
        log->claimed = true;
        log->thread = thread;  // takes the reference
        thread = nullptr;
        s->logs.push_back(std::move(log));
        made = s->logs.back().get();
        stream_new_log(*s, *made);
        s->thread_index[tstate] = made;
    } catch (const std::bad_alloc &) {
        Py_XDECREF(thread);
        if (made != nullptr) {
            // Kept, only not indexed: the thread finds it through its cache from now on.
            cache = {g_monitor.generation, made};
        }
        return made;
    }
    cache = {g_monitor.generation, made};
    follow_greenlets_here(*s);
    return made;
}

inline ThreadLog *current(PyCodeObject *code) {
    const ThreadCache &cache = t_cache;
    if (cache.generation == g_monitor.generation) {
        return cache.log;
    }
    return attach_current(code);
}

inline void sample_overhead(ThreadLog &log, int64_t t) {
    if (--log.countdown == 0) {
        log.countdown = kOverheadSample;
        log.overhead_ticks += (ticks() - t) * kOverheadSample;
    }
}

inline uint32_t id_of(Session &s, PyObject *code) {
    return code_id(s, reinterpret_cast<PyCodeObject *>(code), [] {
        return PyEval_GetGlobals();  // borrowed: those of the frame the event is about
    });
}

// ---- the callbacks -----------------------------------------------------------------------------

// The kCoroutine event after the call event of a coroutine's code: its object is the running
// frame's (the callbacks are given no frame).
inline void log_running_coroutine(Session &s, ThreadLog &log, int64_t t, bool first_start) {
    if (PyFrameObject *frame = PyEval_GetFrame()) {  // borrowed
        log_coroutine(s, log.events, t, frame, first_start);
    }
}

// PY_START (kFirst), PY_RESUME (code, offset): a call, or a generator or coroutine resumed.
template <bool kFirst>
PyObject *on_start(PyObject *, PyObject *const *args, size_t, PyObject *) {
    auto *code = reinterpret_cast<PyCodeObject *>(args[0]);
    ThreadLog *log = current(code);
    if (log == nullptr) {
        return none();
    }
    int64_t t = ticks();
    Session &s = *g_state.session;
    uint64_t generation = g_monitor.generation;
    uint32_t id = id_of(s, args[0]);
    if (generation != g_monitor.generation) {
        return none();  // the recording stopped while the function was first seen
    }
    if (excluded(s, id)) {
        return disable();
    }
    log->events.append(t, event_word(kCall, id));
    if (is_coroutine_code(code)) {
        log_running_coroutine(s, *log, t, kFirst);
    }
    sample_overhead(*log, t);
    return none();
}

// PY_THROW (code, offset, exception): a generator or coroutine resumed by throw(). Not one of
// the events DISABLE switches off.
PyObject *on_throw(PyObject *, PyObject *const *args, size_t, PyObject *) {
    auto *code = reinterpret_cast<PyCodeObject *>(args[0]);
    ThreadLog *log = current(code);
    if (log == nullptr) {
        return none();
    }
    int64_t t = ticks();
    Session &s = *g_state.session;
    uint64_t generation = g_monitor.generation;
    uint32_t id = id_of(s, args[0]);
    if (generation != g_monitor.generation || excluded(s, id)) {
        return none();
    }
    log->events.append(t, event_word(kCall, id));
    if (is_coroutine_code(code)) {
        log_running_coroutine(s, *log, t, false);
    }
    sample_overhead(*log, t);
    return none();
}

// A coroutine's frame ends (returns or unwinds): its serial is not needed any more.
inline void forget_running_coroutine(Session &s, const PyCodeObject *code) {
    if (is_coroutine_code(code)) {
        if (PyFrameObject *frame = PyEval_GetFrame()) {
            if (PyObject *coroutine = PyFrame_GetGenerator(frame)) {
                Py_DECREF(coroutine);
                forget_coroutine(s, coroutine);
            }
        }
    }
}

// PY_RETURN (kFinal), PY_YIELD (code, offset, value).
template <bool kFinal>
PyObject *on_return(PyObject *, PyObject *const *args, size_t nargsf, PyObject *) {
    auto *code = reinterpret_cast<PyCodeObject *>(args[0]);
    ThreadLog *log = current(code);
    if (log == nullptr) {
        return none();
    }
    int64_t t = ticks();
    Session &s = *g_state.session;
    if (s.excluding) {
        uint64_t generation = g_monitor.generation;
        uint32_t id = id_of(s, args[0]);
        if (generation != g_monitor.generation) {
            return none();
        }
        if (excluded(s, id)) {
            return disable();
        }
    }
    const bool suspends = !kFinal && is_coroutine_code(code);
    // The innermost frame of a chain that suspends also logs the type of what it yields.
    const bool awaits =
        suspends && PyVectorcall_NARGS(nargsf) >= 3 && !log->events.after_suspension();
    log->events.append(t, event_word(kReturn, suspends ? kSuspended : 0));
    if (kFinal) {
        forget_running_coroutine(s, code);
    }
    if (awaits) {
        uint64_t generation = g_monitor.generation;
        uint32_t type = type_id(s, reinterpret_cast<PyObject *>(Py_TYPE(args[2])));
        if (generation != g_monitor.generation) {
            return none();  // the recording stopped while the type was first seen
        }
        if (type != 0) {
            log->events.append_awaited(t, type);
        }
    }
    sample_overhead(*log, t);
    return none();
}

// PY_UNWIND (code, offset, exception): a function left by an exception, which names its type.
PyObject *on_unwind(PyObject *, PyObject *const *args, size_t nargsf, PyObject *) {
    auto *code = reinterpret_cast<PyCodeObject *>(args[0]);
    ThreadLog *log = current(code);
    if (log == nullptr) {
        return none();
    }
    int64_t t = ticks();
    Session &s = *g_state.session;
    uint64_t generation = g_monitor.generation;
    if (s.excluding) {
        uint32_t id = id_of(s, args[0]);
        if (generation != g_monitor.generation || excluded(s, id)) {
            return none();
        }
    }
    uint32_t type = 0;
    if (PyVectorcall_NARGS(nargsf) >= 3) {
        uint32_t found = exception_type_id(s, reinterpret_cast<PyObject *>(Py_TYPE(args[2])));
        type = found != PointerIndex::kMissing ? found + 1 : 0;
    }
    if (generation != g_monitor.generation) {
        return none();
    }
    log->events.append(t, event_word(kReturnByException, type));
    forget_running_coroutine(s, code);
    sample_overhead(*log, t);
    return none();
}

// CALL (code, offset, callable, arg0): any call; a call of a C function opens a span.
inline PyObject *arg0_of(PyObject *const *args, size_t nargsf) {
    if (PyVectorcall_NARGS(nargsf) < 4 || args[3] == g_monitor.missing) {
        return nullptr;
    }
    return args[3];
}

PyObject *on_call(PyObject *, PyObject *const *args, size_t nargsf, PyObject *) {
    cpython::CFunctionParts parts = cpython::called_c_function(args[2], arg0_of(args, nargsf));
    if (parts.def == nullptr && !PyCFunction_Check(args[2])) {
        return none();  // a Python function, a class, ...: not a C call
    }
    ThreadLog *log = current(reinterpret_cast<PyCodeObject *>(args[0]));
    if (log == nullptr) {
        return none();
    }
    int64_t t = ticks();
    Session &s = *g_state.session;
    uint64_t generation = g_monitor.generation;
    uint32_t id = c_function_id(s, args[2], parts);
    if (generation != g_monitor.generation || excluded(s, id)) {
        return none();
    }
    log->events.append(t, event_word(kCCall, id));
    sample_overhead(*log, t);
    return none();
}

// C_RETURN, C_RAISE (code, offset, callable, arg0): the end of a call CALL announced.
template <EventKind kKind>
PyObject *on_c_end(PyObject *, PyObject *const *args, size_t nargsf, PyObject *) {
    cpython::CFunctionParts parts = cpython::called_c_function(args[2], arg0_of(args, nargsf));
    if (parts.def == nullptr && !PyCFunction_Check(args[2])) {
        return none();
    }
    ThreadLog *log = current(reinterpret_cast<PyCodeObject *>(args[0]));
    if (log == nullptr) {
        return none();
    }
    int64_t t = ticks();
    Session &s = *g_state.session;
    if (s.excluding) {
        uint64_t generation = g_monitor.generation;
        uint32_t id = c_function_id(s, args[2], parts);
        if (generation != g_monitor.generation || excluded(s, id)) {
            return none();
        }
    }
    Event *e = log->events.append(t, event_word(kKind, 0));
    if (kKind == kCReturnByException) {
        // The exception is not passed here; the RAISE event that follows at once names it.
        log->pending_exception = e;
    }
    sample_overhead(*log, t);
    return none();
}

// RAISE (code, offset, exception), with c_calls: names the exception of a C call that raised.
PyObject *on_raise(PyObject *, PyObject *const *args, size_t nargsf, PyObject *) {
    const ThreadCache &cache = t_cache;
    if (cache.generation != g_monitor.generation || cache.log == nullptr) {
        return none();
    }
    ThreadLog &log = *cache.log;
    Event *pending = log.pending_exception;
    log.pending_exception = nullptr;
    if (pending != nullptr && pending == log.events.last() && PyVectorcall_NARGS(nargsf) >= 3) {
        uint32_t found =
            exception_type_id(*g_state.session, reinterpret_cast<PyObject *>(Py_TYPE(args[2])));
        if (found != PointerIndex::kMissing) {
            pending->word = event_word(pending->kind(), found + 1);
        }
    }
    return none();
}

PyObject *on_nothing(PyObject *, PyObject *const *, size_t, PyObject *) { return none(); }

// ---- callback objects ------------------------------------------------------------------------

struct Callback {
    PyObject_HEAD vectorcallfunc vectorcall;
};

PyTypeObject *callback_type() {
    static PyTypeObject *type = nullptr;  // made once, kept for the process's life
    if (type == nullptr) {
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Callback, vectorcall), Py_READONLY,
             nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
            {Py_tp_members, members},
            {Py_tp_doc, const_cast<char *>("a callback of the call recorder's monitoring tool")},
            {0, nullptr},
        };
        static PyType_Spec callback_type_desc = {"_quobe.MonitoringCallback", sizeof(Callback), 0,
                                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
                                                 slots};
        PyObject *made = PyType_FromSpec(&callback_type_desc);
        if (made == nullptr) {
            throw py::error_already_set();
        }
        type = reinterpret_cast<PyTypeObject *>(made);
    }
    return type;
}

py::object make_callback(vectorcallfunc function) {
    auto *callback = PyObject_New(Callback, callback_type());
    if (callback == nullptr) {
        throw py::error_already_set();
    }
    callback->vectorcall = function;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(callback));
}

struct Hooked {
    const char *event;
    vectorcallfunc function;
    bool c_calls;  // only with c_calls
};
constexpr Hooked kHooked[] = {
    {"PY_START", on_start<true>, false},
    {"PY_RESUME", on_start<false>, false},
    {"PY_RETURN", on_return<true>, false},
    {"PY_YIELD", on_return<false>, false},
    {"PY_UNWIND", on_unwind, false},
    {"PY_THROW", on_throw, false},
    {"CALL", on_call, true},
    {"C_RETURN", on_c_end<kCReturn>, true},
    {"C_RAISE", on_c_end<kCReturnByException>, true},
    {"RAISE", on_raise, true},
};

py::module_ monitoring_module() { return py::module_::import("sys").attr("monitoring"); }

// Takes tool id 3 or 4; throws std::runtime_error naming their holders when both are taken.
int take_tool_id(const py::module_ &monitoring) {
    std::string holders;
    for (int id : kToolIds) {
        py::object holder = monitoring.attr("get_tool")(id);
        if (holder.is_none()) {
            monitoring.attr("use_tool_id")(id, kToolName);
            return id;
        }
        holders += (holders.empty() ? "" : " and ") + py::repr(holder).cast<std::string>();
    }
    throw std::runtime_error("cannot record: sys.monitoring tool ids 3 and 4 are both in use (by " +
                             holders + ")");
}

// Turns `events` on for a tool with the given callbacks.
void hook_tool(const py::module_ &monitoring, int tool, bool c_calls, bool floor) {
    py::object events = monitoring.attr("events");
    long mask = 0;
    for (const Hooked &h : kHooked) {
        if (h.c_calls && (!c_calls || floor)) {
            continue;
        }
        py::object event = events.attr(h.event);
        monitoring.attr("register_callback")(tool, event,
                                             make_callback(floor ? on_nothing : h.function));
        mask |= event.cast<long>();
    }
    monitoring.attr("set_events")(tool, mask);
}

// Turns every event of `tool` off, drops its callbacks and gives the id back; each step on its
// own, so that one that fails (a program that replaced a sys.monitoring function) never keeps
// the id taken. Never throws.
void unhook_tool(int tool) {
    preserving_error([&] {
        auto attempt = [](auto &&step) {
            try {
                step();
            } catch (py::error_already_set &) {
                // the interpreter is shutting down, or sys.monitoring was tampered with
            }
        };
        py::object monitoring;
        attempt([&] { monitoring = monitoring_module(); });
        if (!monitoring) {
            return;
        }
        attempt([&] { monitoring.attr("set_events")(tool, 0); });
        for (const Hooked &h : kHooked) {
            attempt([&] {
                py::object event = monitoring.attr("events").attr(h.event);
                monitoring.attr("register_callback")(tool, event, py::none());
            });
        }
        attempt([&] { monitoring.attr("free_tool_id")(tool); });
    });
}

int g_floor_tool = -1;

}  // namespace

// Threads start recorded by themselves: nothing for threading to install.
PyObject *thread_bootstrap_function() { return nullptr; }

namespace backend {

void install(Session &s) {
    py::module_ monitoring = monitoring_module();
    if (g_monitor.disable == nullptr) {
        g_monitor.disable = py::object(monitoring.attr("DISABLE")).release().ptr();
        g_monitor.missing = py::object(monitoring.attr("MISSING")).release().ptr();
    }
    callback_type();
    g_monitor.tool = take_tool_id(monitoring);
    if (g_monitor.disabled_any) {
        // Code an earlier recording excluded is switched off for this tool id until events are
        // restarted (for every tool: the others switch off again what they had).
        monitoring.attr("restart_events")();
        g_monitor.disabled_any = false;
    }
    ++g_monitor.generation;
    // The threads running now, each with its log ready for its first event; the calling thread's
    // first.
    PyThreadState *current = PyThreadState_Get();
    auto add = [&](PyThreadState *ts) {
        unsigned long ident = cpython::thread_ident(ts);
        auto log = new_log(ts, ident);
        log->thread = thread_object(ident);
        s.thread_index[ts] = log.get();
        s.logs.push_back(std::move(log));
        stream_new_log(s, *s.logs.back());
    };
    add(current);
    if (s.options.threads) {
        PyInterpreterState *interp = PyInterpreterState_Get();
        for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp); ts != nullptr;
             ts = PyThreadState_Next(ts)) {
            if (ts != current) {
                add(ts);
            }
        }
    }
    begin_clock(s);
    hook_tool(monitoring, g_monitor.tool, s.options.c_calls, false);
}

void note_gone(Session &s) {
    PyInterpreterState *interp = PyInterpreterState_Get();
    for (auto &log : s.logs) {
        if (log->tstate != nullptr && !is_alive(interp, log->tstate, log->ident)) {
            log->ended = true;
            log->tstate = nullptr;
        }
    }
}

void remove(Session &s) {
    s.stopping = true;
    ++g_monitor.generation;
    if (g_monitor.tool >= 0) {
        unhook_tool(g_monitor.tool);
        g_monitor.tool = -1;
    }
    for (auto &log : s.logs) {
        log->pending_exception = nullptr;
    }
}

ThreadLog *current_log(Session &) {
    const ThreadCache &cache = t_cache;
    return cache.generation == g_monitor.generation ? cache.log : attach_current(nullptr);
}

void set_current_log(Session &, ThreadLog *log) { t_cache = {g_monitor.generation, log}; }

}  // namespace backend

// ---- the benchmark's floor ---------------------------------------------------------------------

void floor_start() {
    if (g_floor_tool >= 0) {
        throw std::runtime_error("the floor is already running");
    }
    py::module_ monitoring = monitoring_module();
    callback_type();
    int tool = take_tool_id(monitoring);
    try {
        hook_tool(monitoring, tool, false, true);
    } catch (...) {
        unhook_tool(tool);
        throw;
    }
    g_floor_tool = tool;
}

void floor_stop() {
    if (g_floor_tool < 0) {
        throw std::runtime_error("the floor is not running");
    }
    unhook_tool(g_floor_tool);
    g_floor_tool = -1;
}

}  // namespace quobe::hook
