// Binding of ForestStats: a plain record owned exclusively by its Python object.
#include "module/register.h"
#include "serial/records.h"
#include "stats/forest_stats.h"

namespace py = pybind11;

namespace quobe {

namespace {

// Exposes a C++ record to Python: its fields are read and written in place, its get_ methods are
// called directly, and pickling goes through the record's serialized form. serialize_forest_ makes
// the pickle's state and deserialize_forest_ builds a new object from it, the same pair that the
// module also offers as functions.
constexpr const char *kForestStatsDoc =
    "\n    ForestStats\n\n    ForestStats contains many trees for system statistics collection.\n"
    "    It is a map like data structure to store all the structural time series data and cache "
    "data.\n    The mapping relation is defined as:\n        id => key => interval tree\n\n    ";

}  // namespace

// No holder type is named, so pybind11 holds each object by std::unique_ptr, and C++ code cannot
// share ownership of it through a std::shared_ptr. Assigning to a field converts the Python value
// to the field's C++ type and raises TypeError when that fails. A new field needs its line here to
// be visible in Python, and survives pickling only if both serializing functions carry it.
void register_forest_stats(py::module_ &m) {
    py::class_<ForestStats>(m, "ForestStats", kForestStatsDoc)
        .def(py::init<>())
        .def("load_tpl", &ForestStats::load_tpl)
        .def("get_dio_bytes_r", &ForestStats::get_dio_bytes_r)
        .def("get_dio_bytes_w", &ForestStats::get_dio_bytes_w)
        .def("get_sio_bytes_r", &ForestStats::get_sio_bytes_r)
        .def("get_sio_bytes_w", &ForestStats::get_sio_bytes_w)
        .def("get_nio_bytes_r", &ForestStats::get_nio_bytes_r)
        .def("get_nio_bytes_w", &ForestStats::get_nio_bytes_w)
        .def_readwrite("dio_bytes_r", &ForestStats::dio_bytes_r)
        .def_readwrite("dio_bytes_w", &ForestStats::dio_bytes_w)
        .def_readwrite("sio_bytes_r", &ForestStats::sio_bytes_r)
        .def_readwrite("sio_bytes_w", &ForestStats::sio_bytes_w)
        .def_readwrite("nio_bytes_r", &ForestStats::nio_bytes_r)
        .def_readwrite("nio_bytes_w", &ForestStats::nio_bytes_w)
        .def_readwrite("overhead_us", &ForestStats::overhead_us)
        .def_readwrite("enabled", &ForestStats::enabled)
        .def_readwrite("attach_timestamp", &ForestStats::attach_timestamp)
        .def_readwrite("quobe_tpl", &ForestStats::quobe_tpl)
        .def_readwrite("fast_fail", &ForestStats::fast_fail)
        .def_readwrite("init_time_us", &ForestStats::init_time_us)
        .def(py::pickle([](const ForestStats &stats) { return serialize_forest_(stats); },
                        [](const py::str &state) { return deserialize_forest_(state); }));
}

}  // namespace quobe
