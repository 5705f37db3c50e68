// Module entry of _quobe: the attributes, then the classes and functions in registration order.
// PYBIND11_MODULE checks the interpreter version and turns registration failures into ImportError.
#include "module/register.h"

namespace py = pybind11;

namespace {

constexpr const char *kModuleDoc =
    "\n    Quobe (A Interval Tree Library for structural time series data)\n\n    Quobe is a high "
    "performance nary Interval Tree library designed for structural time series data.\n\n    ";

}  // namespace

PYBIND11_MODULE(_quobe, m) {
    m.attr("__doc__") = kModuleDoc;
    m.attr("__version__") = "0.0.4";
    m.attr("__author__") = "Quobe developers";
    m.attr("__date__") = "2021-06-01";
    m.attr("__credits__") = "Quobe contributors";

    quobe::register_forest_stats(m);
    quobe::register_tree(m);
    quobe::register_node(m);
    quobe::register_functions(m);
}
