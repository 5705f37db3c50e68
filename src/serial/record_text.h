// Pieces shared by the node and tree records: the record's bytes to and from str, numbers read
// by the std::stoi/std::stod rules with messages that say which field was wrong, and the node
// record reader itself, which works on the UTF-8 bytes in place.
#pragma once

#include "core/node.h"

#include <pybind11/pytypes.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quobe {

// The assembled record as a str, decoded strictly: bytes that are not UTF-8 (a name set from
// bytes) raise UnicodeDecodeError.
pybind11::str record_to_str(const std::string &bytes);
// The UTF-8 bytes of a str, held by the str itself; an unencodable str raises UnicodeEncodeError.
std::string_view record_bytes(const pybind11::str &text);

// std::stoi rules, base 10: leading white space, optional sign, the longest run of digits; the
// rest is ignored. No digits: std::invalid_argument; beyond int32: std::out_of_range.
int32_t read_int32(std::string_view text, const char *record, const char *field);
// std::stod rules (decimal, hexadecimal, inf, nan). No number: std::invalid_argument; a value
// beyond the double range: std::out_of_range. Subnormal values read back as themselves.
double read_double(std::string_view text, const char *record, const char *field);

// A short, quoted excerpt of record text for error messages; never cuts a UTF-8 sequence.
std::string quote_excerpt(std::string_view text);

class DictTextReader;

// Reads a node record held as UTF-8 bytes into a new node graph. The dictionary texts go through
// `dicts` when given (one reader for a whole tree record), otherwise through a reader of its own.
NodePtr read_node_record(std::string_view record, DictTextReader *dicts = nullptr);
// Checks the shape of a node record without building anything or converting its name, start,
// end and nid fields: the "*", the version, at least one node, four fields before each "$",
// a "#" after it and an extra length that stays inside the text. Throws what read_node_record
// would throw for those faults.
void check_node_record(std::string_view record);

}  // namespace quobe
