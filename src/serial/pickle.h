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

// Reads the dictionary texts of one record. The module ast is imported before the first
// non-empty text and kept for the rest; a text that the native reader does not fully recognise
// goes to ast.literal_eval, unless it is longer than 64 KiB or its brackets nest deeper than 100:
// then it is not read. A text that cannot be read (an Exception from the evaluation) prints
// a warning line on the process's standard output and gives a new empty dictionary; any other
// interpreter exception (KeyboardInterrupt, SystemExit) is thrown on as `interrupted`.
class DictTextReader {
public:
    pybind11::dict read(std::string_view text);

private:
    pybind11::object ast_;
};

// One dictionary text read on its own (a DictTextReader for this text alone).
pybind11::dict deserialize_extra(std::string_view text);

}  // namespace quobe
