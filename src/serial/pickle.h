// The extra section shared by the node and tree records: "0#" for an empty dictionary,
// otherwise the byte length of the dictionary's str(), "#", and that text.
#pragma once

#include <pybind11/pytypes.h>

#include <string>
#include <string_view>

namespace quobe {

// str() of a dictionary as UTF-8 bytes (the text both the extra section and tree equality use).
// `extra` is taken by value: the values' __repr__ may replace the field that held the dictionary,
// and the dictionary must stay alive while its text is made.
std::string dict_text(pybind11::dict extra);

// Appends the extra section of `extra` to `out`; an empty dictionary makes no interpreter call.
void append_extra_section(std::string &out, const pybind11::dict &extra);
pybind11::str serialize_extra(const pybind11::dict &extra);

// Reads the dictionary texts of one record. The module ast is imported before the first
// non-empty text and kept for the rest; a text that the native reader does not fully recognise
// goes to ast.literal_eval. A text that cannot be read (an Exception from the evaluation) prints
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
