// The record family: node record "n1*", tree record "t1^" and ForestStats record "f1^".
#pragma once

#include "core/node.h"
#include "core/tree.h"
#include "stats/forest_stats.h"

#include <pybind11/pytypes.h>

#include <string>

namespace quobe {

// Appends the node record of `node` ("n1*" alone for a missing node) to `out`.
void append_node_record(std::string &out, const NodePtr &node);
pybind11::str serialize_node_(const NodePtr &node);
NodePtr deserialize_node_(const pybind11::str &record);

pybind11::str serialize_tree_(const TreePtr &tree);
TreePtr deserialize_tree_(const pybind11::str &record);

pybind11::str serialize_forest_(const ForestStats &stats);
ForestStats deserialize_forest_(const pybind11::str &record);

}  // namespace quobe
