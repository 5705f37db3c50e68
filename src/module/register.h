// One registration function per class or group; the module entry calls them in order.
#pragma once

#include "core/tree.h"
#include "module/instance_guard.h"

#include <pybind11/pybind11.h>

namespace quobe {

void register_forest_stats(pybind11::module_ &m);
void register_tree(pybind11::module_ &m);
void register_node(pybind11::module_ &m);
void register_functions(pybind11::module_ &m);
void register_hook(pybind11::module_ &m);
void register_stacks(pybind11::module_ &m);
void register_analysis(pybind11::module_ &m);
void register_chrome(pybind11::module_ &m);
void register_recording(pybind11::module_ &m);

// serialize_tree_ of a Tree argument that may be None; None is refused with TypeError.
pybind11::str serialize_tree_or_refuse(const TreePtr &tree);

}  // namespace quobe
