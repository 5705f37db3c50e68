// The extra section, the dictionary part of the node and tree records: "0#" for an empty
// dictionary, otherwise the byte length of the dictionary's str(), "#", and that text. The
// records' writers and readers go through serialize_extra and deserialize_extra only.
#pragma once

#include <pybind11/pytypes.h>

#include <string>
#include <string_view>

namespace quobe {

// Appends the extra section of `extra` to `out`; an empty dictionary makes no interpreter call.
void serialize_extra(std::string &out, const pybind11::dict &extra);
// Reads a dictionary text with ast.literal_eval; an unreadable text prints a warning line on
// the process's standard output and gives a new empty dictionary.
pybind11::dict deserialize_extra(std::string_view text);

}  // namespace quobe
