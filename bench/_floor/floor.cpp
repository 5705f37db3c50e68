// A tiny extension used only by the benchmarks: no-op bindings with the same signatures as the
// module's hot calls, so that the binding layer's own cost can be measured side by side.
#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace {

struct Floor {
    void pair(const std::string &, double, const py::dict &) {}
};

}  // namespace

PYBIND11_MODULE(_quobe_floor, m) {
    py::class_<Floor>(m, "Floor")
        .def(py::init<>())
        .def("discover", &Floor::pair)
        .def("finish", &Floor::pair);
    m.def("str20", []() { return std::string("61abcdefghijklmnopqr"); });
    m.def("noop", []() {});
}
