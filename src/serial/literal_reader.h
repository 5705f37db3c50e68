// A native reader for the dictionary texts of the extra section: the texts str() gives for a
// dictionary of literals. It builds exactly the objects ast.literal_eval builds for them, and
// declines every text it does not fully recognise, so that the caller can hand that text to
// ast.literal_eval unchanged.
#pragma once

#include <Python.h>

#include <string_view>

namespace quobe {

// The dictionary that `text` (UTF-8) stands for, as a new reference; every container in it is a
// new object. Returns nullptr, with no interpreter error set, when the text is anything other
// than a dictionary display made of the literal forms repr() writes (str, bytes, int, float,
// complex, True, False, None, tuple, list, dict, set, unary minus and plus), when it is nested
// deeper than the reader goes, or when building it would fail (an unhashable key, an int with
// too many digits): ast.literal_eval then decides, with its own result, warning or error.
// Runs no interpreter code beyond the constructors of built-in types.
PyObject *read_dict_literal(std::string_view text);

}  // namespace quobe
