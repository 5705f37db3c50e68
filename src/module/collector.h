// Cycle-collector support for Node and Tree: the interpreter's collector learns which extra
// dictionaries a Node or Tree object keeps alive through its native part, so that cycles running
// through those dictionaries (a node's extra holding the node, a tree's extra holding the tree, a
// child's extra holding its parent) are freed.
#pragma once

#include <pybind11/pybind11.h>

namespace quobe {

// Type set-ups for pybind11::custom_type_setup: the class takes part in the cycle collector.
void collect_node_cycles(PyHeapTypeObject *heap_type);
void collect_tree_cycles(PyHeapTypeObject *heap_type);

// Lets the walk behind the collector grow between collections (see collector.cpp). Called once
// at module initialisation.
void install_collector_hooks();

}  // namespace quobe
