// Reading the text of any record kind: numbers by the std::stoi, std::stoll and std::stod rules,
// and the excerpts that error messages quote. Every reader of the record family reports a refused
// field in the same words: "<record>: <field> is not a number: '<excerpt>'" (std::invalid_argument)
// or "<record>: <field> is out of range: '<excerpt>'" (std::out_of_range).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quobe {

// The integer rules of std::stoi and std::stoll, base 10: leading white space, optional sign,
// the longest run of digits; the rest is ignored. No digits: std::invalid_argument; beyond the
// type's range: std::out_of_range.
int32_t read_int32(std::string_view text, const char *record, const char *field);
int64_t read_int64(std::string_view text, const char *record, const char *field);
// std::stod rules (decimal, hexadecimal, inf, nan). No number: std::invalid_argument; a value
// beyond the double range: std::out_of_range. Subnormal values read back as themselves.
double read_double(std::string_view text, const char *record, const char *field);

// A short, quoted excerpt of record text for error messages; never cuts a UTF-8 sequence.
std::string quote_excerpt(std::string_view text);

}  // namespace quobe
