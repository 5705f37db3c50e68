// A tiny extension used only by the benchmarks: no-op bindings with the same signatures as the
// module's hot calls, so that the binding layer's own cost can be measured side by side.
#include <pybind11/pybind11.h>

#include <ctime>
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
}
