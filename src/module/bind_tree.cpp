// Binding of Tree, held by std::shared_ptr. __eq__ is a plain method taking a tree reference, so
// comparing a tree with something that is neither a Tree nor None raises TypeError.
#include "core/tree.h"
#include "module/collector.h"
#include "module/event_methods.h"
#include "module/register.h"
#include "serial/records.h"

#include <pybind11/stl.h>

#include <vector>

namespace py = pybind11;

namespace quobe {

namespace {

// Publishes Tree to Python with its fields, methods and pickling, then swaps two of those methods
// for faster entry points. Registration order matters: the class is created with its collector
// hooks, the ordinary bindings are added, and install_event_methods comes last because it builds
// on them. Pickling goes through a string, written by serialize_tree_or_refuse and read back by
// deserialize_tree_.
constexpr const char *kTreeDoc =
    "\n    Tree\n\n    In Quobe, tree is a nary interval tree, plus a stack and map. Different "
    "from the traditional BS, AVL, RB Tree or interval tree, tree in Quobe is a strictly "
    "insertion-time-ordered tree from top to bottom and from left to right. The values could be "
    "monotonic or not monotonic, which is marked by a `monotonic` member variable.\n\n    ";
constexpr const char *kIsValidDoc = "check if it is a valid quobe";
constexpr const char *kAddNodeDoc =
    "add a new complete node into the tree, and return true if added or false is not";
constexpr const char *kNonMonoDoc = "mark tree as non-monotonic";
constexpr const char *kDeserializeDoc = "deserialize string to a Tree object itself";
constexpr const char *kModeDoc =
    "\n        0 - concise mode. do not record zero-span node [default]\n        1 - verbose "
    "mode. record zero-span node when extra is not empty\n        2 - debug mode. always record "
    "zero span node\n        ";
constexpr const char *kCountDoc =
    "the total number of the childen not including the virtual root node";
constexpr const char *kDepthDoc = "the max depth of the nary tree, where virtual root has depth 1";

}  // namespace

// A None tree arrives as an empty pointer, which must not be dereferenced; it is turned into a
// TypeError here. Pickling calls this too, so both report it alike.
py::str serialize_tree_or_refuse(const TreePtr &tree) {
    if (!tree) {
        throw py::type_error("serialize_tree_: a Tree is required, not None");
    }
    return serialize_tree_(*tree);
}

void register_tree(py::module_ &m) {
    // The set-up callback runs while the type is being built, so the collector flag and traverse
    // function are in place before any instance is allocated. The holder must stay a shared_ptr,
    // since the traverse function reads it as one and checks its use count.
    py::class_<Tree, TreePtr> cls(m, "Tree", kTreeDoc, py::custom_type_setup(&collect_tree_cycles));
    // Reading stk converts a copy of the vector into a new list, so tree.stk.append(node) leaves
    // the native stack as it was; assigning a whole list replaces it.
    cls.def(py::init<const std::string &, const py::dict &, bool, int32_t, double>(),
            py::arg("tid") = "", py::arg("extra") = py::dict(), py::arg("monotonic") = true,
            py::arg("capacity") = 1024, py::arg("zin_threshold") = 1e-07)
        .def("is_valid", &Tree::is_valid, kIsValidDoc)
        .def("get_root", &Tree::get_root)
        .def("add_node", &Tree::add_node, py::arg("node") = py::none(), kAddNodeDoc)
        .def("discover", &Tree::discover)
        .def("finish", &Tree::finish)
        .def("__repr__", &Tree::repr)
        .def("__str__", &Tree::repr)
        .def("__eq__", &Tree::__eq__)
        .def("to_dot_string", &Tree::to_dot_string, py::arg("node_shape") = "circle")
        .def("non_mono", &Tree::non_mono, kNonMonoDoc)
        .def("deserialize", &Tree::deserialize, kDeserializeDoc)
        .def_readwrite("extra", &Tree::extra)
        .def_readwrite("tid", &Tree::tid)
        .def_readwrite("root", &Tree::root)
        .def_property(
            "stk", [](const Tree &tree) { return tree.stk; },
            [](Tree &tree, std::vector<NodePtr> stack) { tree.stk = std::move(stack); })
        .def_readwrite("mode", &Tree::mode, kModeDoc)
        .def_readwrite("count", &Tree::count, kCountDoc)
        .def_readwrite("depth", &Tree::depth, kDepthDoc)
        .def(py::pickle([](const TreePtr &tree) { return serialize_tree_or_refuse(tree); },
                        [](const py::str &state) { return deserialize_tree_(state); }));
    // Must follow the definitions above: it takes discover and finish from the class dictionary,
    // keeps them as fallbacks and throws if either is not a pybind11 function. For example,
    // discover("a", 1, {}) on an exact Tree takes the short path, while a call on a subclass
    // instance goes to the fallback.
    install_event_methods(cls);
}

}  // namespace quobe
