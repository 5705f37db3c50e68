// Binding of Node. Nodes are held by std::shared_ptr: the same node object can be a child of
// several parents and a script object at once.
#include "core/node.h"
#include "module/collector.h"
#include "module/register.h"
#include "serial/records.h"

#include <pybind11/stl.h>

#include <vector>

namespace py = pybind11;

namespace quobe {

namespace {

// Gives Python access to the nodes of a tree through shared pointers, so a node lives as long as a
// parent or a script object holds it. pybind11 turns None into a null pointer, so the small
// functions here refuse it before a child is linked or dereferenced. Children are read and
// replaced as whole lists, while append and add_child put in one at a time.
constexpr const char *kNodeDoc =
    "\n    Node\n\n    Node is a nary interval tree node with the following member variables:\n"
    "        nid - node id, unique in a tree\n        name - node name\n"
    "        start - start value\n        end - end value\n"
    "        extra - a dictionary of extra information\n"
    "        nodes - childen of the current node\n\n"
    "    When value is time itself, the start and end are timestamps. When value is not time, for "
    "instance network traffic, the time stamp can be stored in the extra dictionary.\n    ";

constexpr const char *kAppendDoc = "append as current node's children by referencing";
constexpr const char *kAddChildDoc = "add as current node's children by shallow-copying";

// Python gets a new list at each read, though its nodes are the real children. Appending to that
// list leaves the node unchanged; use append, or assign the whole list to `nodes`.
std::vector<NodePtr> children_of(const Node &node) {
    return std::vector<NodePtr>(node.nodes.begin(), node.nodes.end());
}

void replace_children(Node &node, const std::vector<NodePtr> &children) {
    // Every child is checked before anything is replaced, so a None in the list leaves the old
    // children in place.
    for (const auto &child : children) {
        if (!child) {
            throw py::type_error("Node.nodes: every child must be a Node, not None");
        }
    }
    node.replace_children(std::list<NodePtr>(children.begin(), children.end()));
}

void append_child(Node &node, const NodePtr &child) {
    if (!child) {
        throw py::type_error("Node.append: the child must be a Node, not None");
    }
    node.append(child);
}

void add_child_copy(Node &node, const NodePtr &other) {
    if (!other) {
        throw std::runtime_error("Node.add_child: a Node is required, not None");
    }
    node.add_child(*other);
}

}  // namespace

void register_node(py::module_ &m) {
    py::class_<Node, NodePtr>(m, "Node", kNodeDoc, py::custom_type_setup(&collect_node_cycles))
        .def(py::init<const std::string &, double, double, const py::dict &>(),
             py::arg("name") = "", py::arg("start") = 0.0, py::arg("end") = 0.0,
             py::arg("extra") = py::dict())
        .def("__str__", &Node::__str__)
        .def("__repr__", &Node::__repr__)
        .def_readwrite("nid", &Node::nid)
        .def_property(
            "extra",
            [](Node &node) {
                // Nodes built by the call recorder have no dict until one is asked for.
                if (!node.extra) {
                    // The new dict is stored in the node, so that node.extra["a"] = 1 is still
                    // there at the next read. The test is for a missing dict: one that exists but
                    // is empty is kept.
                    node.extra = py::dict();
                }
                return node.extra;
            },
            [](Node &node, py::dict extra) { node.extra = std::move(extra); })
        .def_readwrite("start", &Node::start)
        .def_readwrite("end", &Node::end)
        .def_property("nodes", &children_of, &replace_children)
        .def_property(
            "name", [](const Node &node) -> const std::string & { return node.name; },
            [](Node &node, std::string name) { node.set_name(std::move(name)); })
        .def("span", &Node::span)
        .def("append", &append_child, kAppendDoc)
        .def("add_child", &add_child_copy, kAddChildDoc)
        .def(py::pickle([](const NodePtr &node) { return serialize_node_(node); },
                        [](const py::str &state) { return deserialize_node_(state); }));
}

}  // namespace quobe
