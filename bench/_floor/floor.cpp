// A tiny extension used only by the benchmarks: no-op bindings with the same signatures as the
// module's hot calls, so that the binding layer's own cost can be measured side by side.
#include <pybind11/pybind11.h>

#include <ctime>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

struct Floor {
    void pair(const std::string &, double, const py::dict &) {}
};

// Profile functions for the physical floor of a C-level recorder: one that does nothing, and one
// that only reads the monotonic clock on the events a recorder timestamps.
int noop_profile(PyObject *, PyFrameObject *, int, PyObject *) { return 0; }

volatile long g_clock_sink = 0;

int clock_profile(PyObject *, PyFrameObject *, int what, PyObject *) {
    if (what == PyTrace_CALL || what == PyTrace_RETURN) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        g_clock_sink = g_clock_sink + ts.tv_nsec;
    }
    return 0;
}

#if PY_VERSION_HEX >= 0x030C0000
// The floor of a sys.monitoring recorder: C callbacks (a METH_FASTCALL builtin returning None)
// for the events a recorder of Python calls listens to, under a free tool id.
PyObject *noop_event(PyObject *, PyObject *const *, Py_ssize_t) { Py_RETURN_NONE; }

PyMethodDef noop_event_def = {
    "noop_event", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(noop_event)),
    METH_FASTCALL, nullptr};

const char *const kFloorEvents[] = {"PY_START", "PY_RESUME", "PY_RETURN",
                                    "PY_YIELD", "PY_UNWIND", "PY_THROW"};

int g_floor_tool = -1;

void set_monitoring_floor(bool on) {
    py::object monitoring = py::module_::import("sys").attr("monitoring");
    py::object events = monitoring.attr("events");
    if (on == (g_floor_tool >= 0)) {
        return;
    }
    if (on) {
        int tool = -1;
        for (int id = 0; id < 6 && tool < 0; ++id) {
            if (monitoring.attr("get_tool")(id).is_none()) {
                tool = id;
            }
        }
        if (tool < 0) {
            throw std::runtime_error("no free sys.monitoring tool id");
        }
        monitoring.attr("use_tool_id")(tool, "quobe bench floor");
        py::object callback =
            py::reinterpret_steal<py::object>(PyCFunction_New(&noop_event_def, nullptr));
        if (!callback) {
            throw py::error_already_set();
        }
        int mask = 0;
        for (const char *name : kFloorEvents) {
            monitoring.attr("register_callback")(tool, events.attr(name), callback);
            mask |= events.attr(name).cast<int>();
        }
        monitoring.attr("set_events")(tool, mask);
        g_floor_tool = tool;
    } else {
        monitoring.attr("set_events")(g_floor_tool, 0);
        for (const char *name : kFloorEvents) {
            monitoring.attr("register_callback")(g_floor_tool, events.attr(name), py::none());
        }
        monitoring.attr("free_tool_id")(g_floor_tool);
        g_floor_tool = -1;
    }
}
#endif

}  // namespace

PYBIND11_MODULE(_quobe_floor, m) {
    py::class_<Floor>(m, "Floor")
        .def(py::init<>())
        .def("discover", &Floor::pair)
        .def("finish", &Floor::pair);
    m.def("str20", []() { return std::string("61abcdefghijklmnopqr"); });
    m.def("noop", []() {});
    // Installs (or with None removes) a floor profile function on the calling thread.
    m.def("set_profile", [](const std::string &kind) {
        if (kind == "noop") {
            PyEval_SetProfile(noop_profile, nullptr);
        } else if (kind == "clock") {
            PyEval_SetProfile(clock_profile, nullptr);
        } else {
            PyEval_SetProfile(nullptr, nullptr);
        }
    });
#if PY_VERSION_HEX >= 0x030C0000
    // Turns the sys.monitoring floor on or off (every thread of the interpreter).
    m.def("set_monitoring", &set_monitoring_floor);
#endif
}
