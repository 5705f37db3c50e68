// Module entry of _quobe: the attributes, then the classes and functions in registration order.
// PYBIND11_MODULE checks the interpreter version and turns registration failures into ImportError.
#include "module/collector.h"
#include "module/register.h"

#include <stdexcept>

#ifndef QUOBE_VERSION
#error "QUOBE_VERSION is defined by the build (CMakeLists.txt), from pyproject.toml"
#endif

namespace py = pybind11;

// The binding layer's shared state (its internals) has a layout version: 4 on 3.11, the one other
// pybind11 2.x modules built for 3.11 share, and 5 from 3.12 on, which pybind11 2.x requires there.
// pybind11 chooses it from the Python headers; a build that sets another one stops here.
static_assert(PY_VERSION_HEX >= 0x030C0000 ? PYBIND11_INTERNALS_VERSION == 5
                                           : PYBIND11_INTERNALS_VERSION == 4,
              "pybind11 internals version: 4 on Python 3.11, 5 from 3.12 on");

namespace {

constexpr const char *kModuleDoc =
    "\n    Quobe (A Interval Tree Library for structural time series data)\n\n    Quobe is a high "
    "performance nary Interval Tree library designed for structural time series data.\n\n    ";

// Without a reduction of its own, a class gets object's: for protocols 0 and 1 (and a direct call
// of __reduce__) that goes through copyreg, which calls the binding layer's base type with the
// object, and that base cannot make instances and ends the process. Each class therefore defines
// __reduce_ex__ and __reduce__, which every protocol, every subclass and every direct call reach:
// the reduction that protocols 2 and above make by default, the class of the object (a subclass
// comes back as itself) and the record text from __getstate__, nothing else.
py::tuple reduce_to_record(const py::object &self) {
    py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
}

void define_reduction(py::module_ &m, const char *class_name) {
    py::object cls = m.attr(class_name);
    cls.attr("__reduce_ex__") = py::cpp_function(
        [](const py::object &self, int /*protocol*/) { return reduce_to_record(self); },
        py::name("__reduce_ex__"), py::is_method(cls));
    cls.attr("__reduce__") =
        py::cpp_function([](const py::object &self) { return reduce_to_record(self); },
                         py::name("__reduce__"), py::is_method(cls));
}

}  // namespace

PYBIND11_MODULE(_quobe, m) {
    // The C++ runtime sets up its exception handling state for a thread (thread-local storage
    // that a library loaded at run time gets only when first used) and its unwinder's caches on
    // the first throw. Throw once now, so that the first real failure of this thread, a
    // std::bad_alloc when memory has run out included, can be thrown without allocating.
    try {
        throw std::runtime_error("warming up exception handling");
    } catch (const std::runtime_error &) {
    }
    m.attr("__doc__") = kModuleDoc;
    m.attr("__version__") = QUOBE_VERSION;
    m.attr("__author__") = "Quobe developers";
    m.attr("__date__") = "2021-06-01";
    m.attr("__credits__") = "Quobe contributors";

    quobe::register_forest_stats(m);
    quobe::register_tree(m);
    quobe::register_node(m);
    quobe::register_functions(m);
    for (const char *name : {"ForestStats", "Tree", "Node"}) {
        define_reduction(m, name);
    }
    quobe::install_collector_hooks();
    quobe::register_hook(m);
    quobe::register_stacks(m);
    quobe::register_analysis(m);
    quobe::register_chrome(m);
    quobe::register_recording(m);
}
