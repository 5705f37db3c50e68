// Module entry of _quobe: the attributes, then the classes and functions in registration order.
// PYBIND11_MODULE checks the interpreter version and turns registration failures into ImportError.
#include "module/register.h"

#ifndef QUOBE_VERSION
#error "QUOBE_VERSION is defined by the build (CMakeLists.txt), from pyproject.toml"
#endif

namespace py = pybind11;

namespace {

constexpr const char *kModuleDoc =
    "\n    Quobe (A Interval Tree Library for structural time series data)\n\n    Quobe is a high "
    "performance nary Interval Tree library designed for structural time series data.\n\n    ";

// Pickle protocols 0 and 1 reduce an object through copyreg, which calls the binding layer's
// base type with the object; that base cannot make instances and ends the process. A reducer
// registered for each class gives every protocol the reduction that protocols 2 and above make
// by default (the class, and the record text from __getstate__), so those pickles are unchanged.
py::tuple reduce_to_record(const py::object &self) {
    py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
}

void register_pickle_reducers(py::module_ &m) {
    py::object register_reducer = py::module_::import("copyreg").attr("pickle");
    py::cpp_function reducer(&reduce_to_record);
    for (const char *name : {"ForestStats", "Tree", "Node"}) {
        register_reducer(m.attr(name), reducer);
    }
}

}  // namespace

PYBIND11_MODULE(_quobe, m) {
    m.attr("__doc__") = kModuleDoc;
    m.attr("__version__") = QUOBE_VERSION;
    m.attr("__author__") = "Quobe developers";
    m.attr("__date__") = "2021-06-01";
    m.attr("__credits__") = "Quobe contributors";

    quobe::register_forest_stats(m);
    quobe::register_tree(m);
    quobe::register_node(m);
    quobe::register_functions(m);
    register_pickle_reducers(m);
    quobe::register_hook(m);
}
