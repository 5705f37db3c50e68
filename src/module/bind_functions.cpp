// Module-level functions, registered after the classes in their published order.
#include "core/node.h"
#include "core/tree.h"
#include "module/register.h"
#include "module/transform_source.h"
#include "py/text.h"
#include "serial/records.h"
#include "serial/vesk.h"
#include "stats/runtime.h"
#include "stats/uuid_pool.h"

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace quobe {

namespace {

constexpr const char *kIsVirtualDoc = "check if the node is virtual or not";
constexpr const char *kConsolidateDoc = "\nmerge virtual nodes into one\n";
constexpr const char *kModDoc =
    "load python module with a string-type module_name, and optionally get its "
    "attribute(class/function...), without exception(None will be returned in case of "
    "exception)";
constexpr const char *kExeDoc =
    "\nexecute python statement s with locals dictionary l, and return l\n";
constexpr const char *kUuidDoc =
    "\na fast uuid generator by caching.\n\ncall uuid() for the first time will pre-generate "
    "10240 uuids in memory\n\ncall it before the business logic starts to run\n";

// The functions below take a Node or Tree that may arrive as None; the binding layer refuses it.
NodePtr consolidate_node(const NodePtr &node) {
    if (!node) {
        throw py::type_error("consolidate: a Node is required, not None");
    }
    return consolidate(node);
}

// The UTF-8 bytes of a tree record, lent to Python through the buffer protocol: a file can be
// written from them, and checked, without a copy into a bytes object.
struct RecordBytes {
    std::string text;
};

}  // namespace

void register_functions(py::module_ &m) {
    // Takes str (as UTF-8), bytes and bytearray without copying them; an unencodable str is a
    // TypeError.
    m.def("vesk_transform", [](const TransformSource &text) { return vesk_transform_text(text); });
    m.def("vesk_recover", [](const py::str &text) { return vesk_recover_text(text); });
    m.def("create_virtual_node_", &create_virtual_node_);
    m.def("create_tmp_node", &create_tmp_node);
    m.def("create_tmp_tree", &create_tmp_tree);
    m.def("is_virtual_node_", &is_virtual_node_, kIsVirtualDoc);
    m.def("consolidate", &consolidate_node, kConsolidateDoc);
    m.def("time_s", &time_s);
    m.def("time_ms", &time_ms);
    m.def("time_us", &time_us);
    m.def("serialize_node_", &serialize_node_);
    m.def("serialize_tree_", &serialize_tree_or_refuse);
    m.def("serialize_forest_", &serialize_forest_);
    m.def("deserialize_node_", &deserialize_node_);
    m.def("deserialize_tree_", &deserialize_tree_);
    m.def("deserialize_forest_", &deserialize_forest_);
    m.def("mod", &mod, kModDoc, py::arg("module_name") = "", py::arg("attr") = "",
          py::arg("verbose").noconvert() = true);
    m.def("_exe", &_exe, kExeDoc, py::arg("s") = "", py::arg("l") = py::dict());
    m.def("uuid", &uuid, kUuidDoc);
    // The buffer a recording file takes a tree record from; registered after the public classes.
    py::class_<RecordBytes>(m, "_RecordBytes", py::buffer_protocol())
        .def(py::init<>())
        .def_buffer([](RecordBytes &record) {
            return py::buffer_info(record.text.data(), 1, py::format_descriptor<uint8_t>::format(),
                                   1, {static_cast<py::ssize_t>(record.text.size())}, {1}, true);
        });
    m.def(
        "_serialize_tree_bytes",
        [](const TreePtr &tree) {
            if (!tree) {
                throw py::type_error("_serialize_tree_bytes: a Tree is required, not None");
            }
            RecordBytes record{tree_record_text(*tree)};
            check_utf8(record.text);  // what serialize_tree_ would refuse
            return record;
        },
        "the UTF-8 bytes of serialize_tree_(tree), as a read-only buffer");
}

}  // namespace quobe
