// The record family: node record "n1*", tree record "t1^" and ForestStats record "f1^".
#pragma once

#include "core/node.h"
#include "core/tree.h"
#include "stats/forest_stats.h"

#include <pybind11/pytypes.h>

#include <string>
#include <string_view>

namespace quobe {

// Appends the node record of `node` ("n1*" alone for a missing node) to `out`.
void append_node_record(std::string &out, const NodePtr &node);
pybind11::str serialize_node_(const NodePtr &node);
NodePtr deserialize_node_(const pybind11::str &record);

class DictTextReader;

// Reads a node record held as UTF-8 bytes into a new node graph. The dictionary texts go through
// `dicts` when given (one reader for a whole tree record), otherwise through a reader of its own.
NodePtr read_node_record(std::string_view record, DictTextReader *dicts = nullptr);
// Checks the shape of a node record without building anything or converting its name, start,
// end and nid fields: the "*", the version, at least one node, four fields before each "$",
// a "#" after it and an extra length that stays inside the text. Throws what read_node_record
// would throw for those faults.
void check_node_record(std::string_view record);

// The tree record of `tree` as UTF-8 bytes.
std::string tree_record_text(const Tree &tree);
pybind11::str serialize_tree_(const Tree &tree);
TreePtr deserialize_tree_(const pybind11::str &record);

pybind11::str serialize_forest_(const ForestStats &stats);
ForestStats deserialize_forest_(const pybind11::str &record);

}  // namespace quobe
