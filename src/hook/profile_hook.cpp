// The recorder's profile function and its session.
//
// Per event the profile function reads the clock, looks the code object (or C function) up in
// the session's index and appends one 16-byte event to the thread's log; nothing else. Every hook
// call runs with the interpreter lock held, so the session's tables need no lock of their own.
// A function's first call also takes a strong reference to its code object (or C function) and
// the module name of its globals, so that an address names one function for the whole recording.
//
// An exception-ended return does not show the exception to a profile function (the interpreter
// saves it before the call). For that one event the thread gets a trace function too, which the
// interpreter calls with the exception when it reaches the caller's frame, and which removes
// itself on its first call of any kind.
#include "hook/profile_hook.h"

#include "hook/clock.h"
#include "hook/event_log.h"
#include "hook/pointer_index.h"
#include "hook/replay.h"
#include "py/clock.h"
#include "py/text.h"

#include <pybind11/pybind11.h>

#include <frameobject.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace py = pybind11;

namespace quobe::hook {

namespace {

// One event in this many also reads the clock on leaving the hook; the time between the two
// readings, scaled up, is the overhead reported in the statistics.
constexpr uint32_t kOverheadSample = 64;

struct ThreadLog;

struct LogObject {
    PyObject_HEAD ThreadLog *log;
};

struct FunctionEntry {
    PyObject *object = nullptr;  // strong: the code object or the C function
    PyObject *module = nullptr;  // strong: __name__ of a Python function's globals, or nullptr
    bool is_c = false;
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
    int64_t replaced_ticks = 0;
    int64_t overhead_ticks = 0;
    uint32_t countdown = kOverheadSample;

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
    PointerIndex index;
    std::vector<FunctionEntry> functions;
    PointerIndex type_index;
    std::vector<PyObject *> exception_types;  // strong
    std::vector<std::unique_ptr<ThreadLog>> logs;
    bool stopping = false;

    ~Session() {
        for (FunctionEntry &f : functions) {
            Py_XDECREF(f.object);
            Py_XDECREF(f.module);
        }
        for (PyObject *type : exception_types) {
            Py_DECREF(type);
        }
    }
};

Session *g_session = nullptr;
bool g_forked = false;
int64_t g_clock_origin_ns = monotonic_ns();
PyTypeObject *g_log_type = nullptr;

int profile_hook(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);
int exception_trace(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);

// ---- the log object a thread's profile function is given -------------------------------------

void log_object_dealloc(PyObject *self) {
    auto *object = reinterpret_cast<LogObject *>(self);
    if (ThreadLog *log = object->log) {
        log->object = nullptr;
        object->log = nullptr;
        // The thread dropped its profile function. When it did so with Python code running, the
        // program replaced it (sys.setprofile, cProfile); with no frame left, the thread ended.
        PyThreadState *current = _PyThreadState_UncheckedGet();
        if (g_session != nullptr && !g_session->stopping && current != nullptr &&
            current == log->tstate) {
            PyFrameObject *frame = PyThreadState_GetFrame(current);
            if (frame != nullptr) {
                Py_DECREF(frame);
                log->replaced = true;
                log->replaced_ticks = ticks();
            } else {
                log->ended = true;
            }
        } else if (g_session != nullptr && !g_session->stopping) {
            log->ended = true;
        }
        log->tstate = nullptr;
    }
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject *log_type() {
    if (g_log_type == nullptr) {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(log_object_dealloc)},
            {Py_tp_doc, const_cast<char *>("the call recorder's log of one thread")},
            {0, nullptr},
        };
        static PyType_Spec spec = {"_quobe.ThreadLog", sizeof(LogObject), 0, Py_TPFLAGS_DEFAULT,
                                   slots};
        PyObject *type = PyType_FromSpec(&spec);
        if (type == nullptr) {
            throw py::error_already_set();
        }
        g_log_type = reinterpret_cast<PyTypeObject *>(type);  // kept for the process's life
    }
    return g_log_type;
}

// ---- the function table ----------------------------------------------------------------------

// Runs `fn` with the thread's error indicator saved and restored around it, so that nothing the
// hook does can leave, change or swallow an exception of the program.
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

uint32_t add_function(Session &s, const void *key, PyObject *object, PyObject *module, bool is_c) {
    uint32_t id = static_cast<uint32_t>(s.functions.size());
    if (id >= (UINT32_MAX >> kKindBits)) {
        Py_XDECREF(module);
        return 0;
    }
    try {
        s.functions.push_back(FunctionEntry{object, module, is_c});
        s.index.insert(key, id);
    } catch (const std::bad_alloc &) {
        if (s.functions.size() > id) {
            s.functions.pop_back();
        }
        Py_XDECREF(module);
        return 0;
    }
    Py_INCREF(object);
    return id;
}

uint32_t code_id(Session &s, PyCodeObject *code, PyFrameObject *frame) {
    uint32_t id = s.index.find(code);
    if (id != PointerIndex::kMissing) {
        return id;
    }
    PyObject *module = nullptr;
    preserving_error([&] {
        PyObject *globals = PyFrame_GetGlobals(frame);
        if (globals != nullptr) {
            if (PyDict_Check(globals)) {
                PyObject *name = PyDict_GetItemString(globals, "__name__");  // borrowed
                if (name != nullptr && PyUnicode_Check(name)) {
                    Py_INCREF(name);
                    module = name;
                }
            }
            Py_DECREF(globals);
        }
    });
    return add_function(s, code, reinterpret_cast<PyObject *>(code), module, false);
}

uint32_t c_function_id(Session &s, PyObject *func) {
    // A method called on an instance is profiled through a bound object made for that one call,
    // so C functions are known by their method definition, which outlives such objects.
    const void *key = func;
    if (PyCFunction_Check(func)) {
        key = reinterpret_cast<PyCFunctionObject *>(func)->m_ml;
    }
    uint32_t id = s.index.find(key);
    if (id != PointerIndex::kMissing) {
        return id;
    }
    return add_function(s, key, func, nullptr, true);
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

// ---- the profile function ----------------------------------------------------------------------

void arm_exception_capture(ThreadLog &log, Event *event) {
    PyThreadState *tstate = log.tstate;
    if (tstate == nullptr || log.object == nullptr) {
        return;
    }
    if (tstate->c_tracefunc == exception_trace) {
        log.pending_exception = event;  // still armed from an earlier return
        return;
    }
    if (tstate->c_tracefunc != nullptr) {
        return;  // the program traces this thread itself; the type stays unknown
    }
    log.pending_exception = event;
    preserving_error([&] {
        if (_PyEval_SetTrace(tstate, exception_trace, reinterpret_cast<PyObject *>(log.object)) !=
            0) {
            log.pending_exception = nullptr;
        }
    });
}

int exception_trace(PyObject *obj, PyFrameObject *, int what, PyObject *arg) {
    auto *object = reinterpret_cast<LogObject *>(obj);
    ThreadLog *log = object->log;
    if (log != nullptr && log->pending_exception != nullptr && g_session != nullptr) {
        if (what == PyTrace_EXCEPTION && arg != nullptr && PyTuple_Check(arg) &&
            PyTuple_GET_SIZE(arg) >= 1) {
            uint32_t id = exception_type_id(*g_session, PyTuple_GET_ITEM(arg, 0));
            if (id != PointerIndex::kMissing) {
                Event *e = log->pending_exception;
                e->word = event_word(e->kind(), id + 1);
            }
        }
        log->pending_exception = nullptr;
    }
    preserving_error([] { _PyEval_SetTrace(PyThreadState_Get(), nullptr, nullptr); });
    return 0;
}

inline void log_event(ThreadLog &log, int64_t t, uint32_t word) { log.events.append(t, word); }

int profile_hook(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) {
    ThreadLog *log = reinterpret_cast<LogObject *>(obj)->log;
    if (log == nullptr) {
        return 0;
    }
    Session &s = *g_session;
    int64_t t;
    switch (what) {
        case PyTrace_CALL: {
            t = ticks();
            PyCodeObject *code = PyFrame_GetCode(frame);
            Py_DECREF(code);  // the frame holds it
            log_event(*log, t, event_word(kCall, code_id(s, code, frame)));
            break;
        }
        case PyTrace_RETURN: {
            t = ticks();
            if (arg != nullptr) {
                log_event(*log, t, event_word(kReturn, 0));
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
            log_event(*log, t, event_word(kCCall, c_function_id(s, arg)));
            break;
        case PyTrace_C_RETURN:
            if (!s.options.c_calls) {
                return 0;
            }
            t = ticks();
            log_event(*log, t, event_word(kCReturn, 0));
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
    log->object = object;
    s.logs.push_back(std::move(owned));
    if (tstate->c_profilefunc != nullptr) {
        log->previous_func = tstate->c_profilefunc;
        log->previous_obj = tstate->c_profileobj;
        Py_XINCREF(log->previous_obj);
    }
    int failed = _PyEval_SetProfile(tstate, profile_hook, reinterpret_cast<PyObject *>(object));
    Py_DECREF(object);  // the thread holds it now, or it goes
    if (failed != 0) {
        throw py::error_already_set();
    }
    return log;
}

// Removes the profile function from every thread that still has it, restoring what was there
// before recording started.
void detach_all(Session &s) {
    s.stopping = true;
    PyInterpreterState *interp = PyInterpreterState_Get();
    for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp); ts != nullptr;
         ts = PyThreadState_Next(ts)) {
        if (ts->c_tracefunc == exception_trace) {
            preserving_error([&] { _PyEval_SetTrace(ts, nullptr, nullptr); });
        }
        if (ts->c_profilefunc != profile_hook) {
            continue;
        }
        auto *object = reinterpret_cast<LogObject *>(ts->c_profileobj);
        ThreadLog *log = object != nullptr ? object->log : nullptr;
        Py_tracefunc func = log != nullptr ? log->previous_func : nullptr;
        PyObject *arg = log != nullptr ? log->previous_obj : nullptr;
        preserving_error([&] { _PyEval_SetProfile(ts, func, arg); });
    }
    // Log objects someone else still holds (sys.getprofile()) no longer point at the logs.
    for (auto &log : s.logs) {
        if (log->object != nullptr) {
            log->object->log = nullptr;
            log->object = nullptr;
        }
        log->pending_exception = nullptr;
    }
}

PyObject *thread_bootstrap(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    PyThreadState *tstate = PyThreadState_Get();
    Session *s = g_session;
    if (s == nullptr || s->stopping || g_forked || !s->options.threads || nargs != 3 ||
        !PyFrame_Check(args[0])) {
        if (_PyEval_SetProfile(tstate, nullptr, nullptr) != 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    try {
        py::object current = py::module_::import("threading").attr("current_thread")();
        ThreadLog *log = attach(*s, tstate, PyThread_get_thread_ident(), current.ptr());
        // The call this function was called for is the thread's first: log it as the hook would.
        if (PyUnicode_Check(args[1]) && PyUnicode_CompareWithASCIIString(args[1], "call") == 0) {
            auto *frame = reinterpret_cast<PyFrameObject *>(args[0]);
            int64_t t = ticks();
            PyCodeObject *code = PyFrame_GetCode(frame);
            Py_DECREF(code);
            log_event(*log, t, event_word(kCall, code_id(*s, code, frame)));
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

// ---- names -------------------------------------------------------------------------------------

std::string attribute_text(PyObject *object, const char *name) {
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(object, name));
    if (!value) {
        PyErr_Clear();
        return std::string();
    }
    return utf8_text_or(value.ptr(), "");
}

// Characters a span name cannot carry: "," is refused by the tree, "[", "]" and "$" are
// structure in the node record, a lone tab marks a dropped node, line breaks and NUL would break
// the one-line record.
void clean(std::string &text, const char *unsafe) {
    for (char &c : text) {
        if (c == '\0' || std::strchr(unsafe, c) != nullptr) {
            c = '_';
        }
    }
}

constexpr const char *kUnsafeInName = ",[]$\t\n\r";
constexpr const char *kUnsafeInTid = ",[]$^\t\n\r";

struct Described {
    std::string base;  // module.qualname
    std::string file;
    int line = 0;
    bool skipped = false;
    bool is_c = false;
};

std::string directory_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

Described describe(const FunctionEntry &f, const std::string &own_dir) {
    Described d;
    d.is_c = f.is_c;
    if (!f.is_c) {
        auto *code = reinterpret_cast<PyCodeObject *>(f.object);
        d.file = utf8_text_or(code->co_filename, "?");
        d.line = code->co_firstlineno;
        std::string module = utf8_text_or(f.module, "");
        if (module.empty()) {
            // No __name__ in its globals: the file's name stands for the module.
            std::size_t slash = d.file.rfind('/');
            module = slash == std::string::npos ? d.file : d.file.substr(slash + 1);
            if (module.size() > 3 && module.compare(module.size() - 3, 3, ".py") == 0) {
                module.resize(module.size() - 3);
            }
        }
        d.base = module + "." + utf8_text_or(code->co_qualname, "?");
        d.skipped = !own_dir.empty() && directory_of(d.file) == own_dir;
    } else {
        d.file = "~";
        d.line = 0;
        std::string qualname = attribute_text(f.object, "__qualname__");
        if (qualname.empty()) {
            qualname = attribute_text(f.object, "__name__");
        }
        if (qualname.empty()) {
            qualname = Py_TYPE(f.object)->tp_name;
        }
        // pybind11 binds its functions to a capsule, whose type name says nothing to a reader.
        constexpr const char kCapsule[] = "PyCapsule.";
        if (qualname.compare(0, sizeof kCapsule - 1, kCapsule) == 0) {
            qualname.erase(0, sizeof kCapsule - 1);
        }
        std::string module = attribute_text(f.object, "__module__");
        if (module.empty() && PyCFunction_Check(f.object)) {
            PyObject *self = PyCFunction_GET_SELF(f.object);
            if (self != nullptr && PyModule_Check(self)) {
                module = attribute_text(self, "__name__");
            } else if (self != nullptr) {
                PyObject *type =
                    PyType_Check(self) ? self : reinterpret_cast<PyObject *>(Py_TYPE(self));
                module = attribute_text(type, "__module__");
            }
        }
        if (module.empty()) {
            module = "builtins";
        }
        d.base = module + "." + qualname;
    }
    clean(d.base, kUnsafeInName);
    return d;
}

// Final span names: module.qualname, or file:line:module.qualname for every function that shares
// its module.qualname with a different function (another file or first line).
std::vector<ReplayFunction> name_functions(const Session &s, std::vector<Described> &described) {
    described.reserve(s.functions.size());
    for (const FunctionEntry &f : s.functions) {
        described.push_back(describe(f, s.options.own_dir));
    }
    std::map<std::string, std::set<std::pair<std::string, int>>> places;
    for (const Described &d : described) {
        if (!d.skipped) {
            places[d.base].emplace(d.file, d.line);
        }
    }
    std::vector<ReplayFunction> out(described.size());
    for (std::size_t i = 0; i < described.size(); ++i) {
        const Described &d = described[i];
        out[i].skipped = d.skipped;
        out[i].is_c = d.is_c;
        if (!d.skipped && places[d.base].size() > 1) {
            std::string place = d.file + ":" + std::to_string(d.line) + ":";
            clean(place, kUnsafeInName);
            out[i].name = place + d.base;
        } else {
            out[i].name = d.base;
        }
    }
    return out;
}

std::string thread_tid(const ThreadLog &log) {
    std::string name;
    if (log.thread != nullptr) {
        name = attribute_text(log.thread, "name");
    }
    if (name.empty()) {
        name = "Thread";
    }
    std::string tid = name + " (" + std::to_string(log.ident) + ")";
    clean(tid, kUnsafeInTid);
    return tid;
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

bool active() { return g_session != nullptr; }
bool forked() { return g_forked; }

double clock_us() { return static_cast<double>(monotonic_ns() - g_clock_origin_ns) / 1000.0; }

std::size_t log_bytes() {
    std::size_t total = 0;
    if (g_session != nullptr) {
        for (const auto &log : g_session->logs) {
            total += log->events.bytes_reserved();
        }
    }
    return total;
}

void start(const StartOptions &options) {
    if (g_session != nullptr) {
        throw std::runtime_error("a recording is already running in this process");
    }
    auto session = std::make_unique<Session>();
    session->options = options;
    session->pid = static_cast<long>(getpid());
    // Entry 0 stands for any function the table had no room for.
    session->functions.push_back(FunctionEntry{Py_None, nullptr, true});
    Py_INCREF(Py_None);
    log_type();

    PyThreadState *current = PyThreadState_Get();
    py::object threading = py::module_::import("threading");
    py::dict active_threads;
    if (options.threads) {
        active_threads = py::dict(threading.attr("_active"));
        // Threads started from now on install the profile function themselves.
        threading.attr("setprofile")(py::handle(thread_bootstrap_function()));
    }
    py::object current_thread = threading.attr("current_thread")();

    ClockPair origin = read_clock_pair();
    session->origin_ticks = origin.ticks;
    session->origin_ns = origin.ns;
    session->wall_start_us = static_cast<double>(wall_clock_us());
    g_clock_origin_ns = session->origin_ns;
    g_session = session.release();
    try {
        attach(*g_session, current, PyThread_get_thread_ident(), current_thread.ptr());
        if (options.threads) {
            PyInterpreterState *interp = PyInterpreterState_Get();
            for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp); ts != nullptr;
                 ts = PyThreadState_Next(ts)) {
                if (ts == current) {
                    continue;
                }
                py::int_ ident(ts->thread_id);
                PyObject *thread = PyDict_GetItem(active_threads.ptr(), ident.ptr());  // borrowed
                attach(*g_session, ts, ts->thread_id, thread);
            }
        }
    } catch (...) {
        Session *s = g_session;
        detach_all(*s);
        g_session = nullptr;
        delete s;
        throw;
    }
}

Recorded stop(double min_duration_us) {
    if (g_session == nullptr) {
        throw std::runtime_error("no recording is running");
    }
    std::unique_ptr<Session> session(g_session);
    Session &s = *session;
    const ClockPair stopped = read_clock_pair();
    detach_all(s);
    // Ticks to nanoseconds over the longest baseline at hand: from the module's load to now.
    const double scale = ns_per_tick(load_clock_pair(), stopped);
    auto relative_us = [&](int64_t t) {
        return std::nearbyint(static_cast<double>(t - s.origin_ticks) * scale) / 1000.0;
    };
    g_session = nullptr;

    Recorded out;
    std::vector<Described> described;
    std::vector<ReplayFunction> functions = name_functions(s, described);
    std::vector<std::string> exception_names;
    exception_names.reserve(s.exception_types.size());
    for (PyObject *type : s.exception_types) {
        exception_names.push_back(PyType_Check(type)
                                      ? std::string(reinterpret_cast<PyTypeObject *>(type)->tp_name)
                                      : std::string("?"));
        // tp_name of a Python class is its bare name; of a C type, "module.Name": keep the last
        // part.
        std::string &name = exception_names.back();
        std::size_t dot = name.rfind('.');
        if (dot != std::string::npos) {
            name.erase(0, dot + 1);
        }
        clean(name, kUnsafeInName);
    }

    py::int_ pid(s.pid);
    double overhead_ticks = 0.0;
    for (const auto &log : s.logs) {
        out.events += log->events.size();
        out.log_bytes += log->events.bytes_reserved();
        out.lost_events += log->events.lost();
        overhead_ticks += static_cast<double>(log->overhead_ticks);

        std::string tid = thread_tid(*log);
        py::dict extra;
        auto tree = std::make_shared<Tree>(tid, extra, true, 1024, min_duration_us);
        tree->mode = 0;
        ReplayInput input;
        input.functions = &functions;
        input.exception_names = &exception_names;
        input.origin_ticks = s.origin_ticks;
        input.ns_per_tick = scale;
        input.end_ticks = stopped.ticks;
        if (log->replaced) {
            input.end_ticks = log->replaced_ticks;
        } else if (const Event *last = log->events.last(); last != nullptr && log->ended) {
            input.end_ticks = last->t;  // the thread ended: nothing of it ran later
        }
        std::vector<bool> used = replay(log->events, input, *tree);

        py::dict table;
        for (std::size_t i = 0; i < used.size(); ++i) {
            if (used[i]) {
                table[py::str(functions[i].name)] =
                    py::make_tuple(py::str(described[i].file), described[i].line);
            }
        }
        extra["functions"] = table;
        extra["wall_start_us"] = s.wall_start_us;
        extra["pid"] = pid;
        if (log->replaced) {
            double at = relative_us(log->replaced_ticks);
            extra["profiler_replaced_us"] = at;
            out.replaced.push_back(ReplacedProfiler{tid, at});
        }
        out.trees.push_back(std::move(tree));
    }
    out.stats.init_time_us = static_cast<int64_t>(s.wall_start_us);
    out.stats.overhead_us = static_cast<int64_t>(overhead_ticks * scale / 1000.0);
    out.stats.enabled = true;
    return out;
}

void after_fork_in_child() {
    if (g_session == nullptr) {
        return;
    }
    g_forked = true;
    // The child's copy of the recording is the parent's: drop the profile function and the
    // copy, never build or write anything from it.
    std::unique_ptr<Session> session(g_session);
    detach_all(*session);
    g_session = nullptr;
}

}  // namespace quobe::hook
