// The ForestStats record: "f1^" and the twelve fields in declaration order, separated by "🆃".
// It is assembled natively in one buffer; the template is copied unchanged, so the whole record
// becomes a str only if the template is UTF-8.
#include "serial/records.h"

#include "py/text.h"
#include "serial/record_text.h"
#include "serial/split.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace quobe {

namespace {

// Four bytes in UTF-8, which is why the writer sizes its buffer with size() and not with a count
// of characters.
constexpr std::string_view kForestSeparator = "\xF0\x9F\x86\x83";  // U+1F183
// Sizes the name table and is the least number of fields the reader accepts. The writer's buffer
// sum and the "expected 12" message spell their counts out, so a new field means changing those
// too.
constexpr std::size_t kForestFieldCount = 12;

constexpr const char *kForestRecord = "ForestStats record";
// The fields as error messages name them, in record order.
constexpr const char *kForestFields[kForestFieldCount] = {
    "field 1 (init_time_us)",      "field 2 (dio_bytes_r)", "field 3 (dio_bytes_w)",
    "field 4 (sio_bytes_r)",       "field 5 (sio_bytes_w)", "field 6 (nio_bytes_r)",
    "field 7 (nio_bytes_w)",       "field 8 (overhead_us)", "field 9 (enabled)",
    "field 10 (attach_timestamp)", "field 11 (quobe_tpl)",  "field 12 (fast_fail)"};

// One index picks both the text and its name, so index 7 is reported as "field 8 (overhead_us)".
// The index is not checked here; the caller must have verified the field count first.
int64_t read_counter(const std::vector<std::string_view> &fields, std::size_t index) {
    return read_int64(fields[index], kForestRecord, kForestFields[index]);
}

// Any nonzero integer counts as true, so "2" reads like "1", though the writer emits only "0" or
// "1".
bool read_flag(const std::vector<std::string_view> &fields, std::size_t index) {
    return read_int32(fields[index], kForestRecord, kForestFields[index]) != 0;
}

}  // namespace

py::str serialize_forest_(const ForestStats &stats) {
    // The order here is the record order and must match indexes 0 to 7 in the reader.
    const int64_t counters[] = {stats.init_time_us, stats.dio_bytes_r, stats.dio_bytes_w,
                                stats.sio_bytes_r,  stats.sio_bytes_w, stats.nio_bytes_r,
                                stats.nio_bytes_w,  stats.overhead_us};
    std::string out;
    // An upper bound that avoids regrowth: the prefix, eight counters of at most 20 characters
    // ("-9223372036854775808") with one to spare, three flags, eleven separators and the template.
    out.reserve(3 + 8 * 21 + 3 * 2 + 11 * kForestSeparator.size() + stats.quobe_tpl.size());
    out += "f1^";
    for (int64_t counter : counters) {
        out += std::to_string(counter);
        out += kForestSeparator;
    }
    out += stats.enabled ? '1' : '0';
    out += kForestSeparator;
    out += stats.attach_timestamp ? '1' : '0';
    out += kForestSeparator;
    out += stats.quobe_tpl;
    out += kForestSeparator;
    // The last field takes no separator, which leaves eleven between twelve fields.
    out += stats.fast_fail ? '1' : '0';
    return str_from_utf8(out);
}

ForestStats deserialize_forest_(const py::str &record) {
    const std::string_view s = utf8_of(record);

    if (s.find('^') == std::string_view::npos) {
        throw std::invalid_argument("ForestStats record has no \"^\" after its prefix");
    }
    // The prefix (kind letter and version) is not examined.
    const std::vector<std::string_view> halves = split(s, "^", 1);
    const std::string_view rest = halves.size() > 1 ? halves[1] : std::string_view();
    const std::vector<std::string_view> fields = split(rest, kForestSeparator);
    // Must come before the reads below, which index up to fields[11] unchecked.
    if (fields.size() < kForestFieldCount) {
        throw std::invalid_argument("ForestStats record has " + std::to_string(fields.size()) +
                                    (fields.size() == 1 ? " field" : " fields") +
                                    " after \"^\", expected 12");
    }

    ForestStats stats;
    stats.init_time_us = read_counter(fields, 0);
    stats.dio_bytes_r = read_counter(fields, 1);
    stats.dio_bytes_w = read_counter(fields, 2);
    stats.sio_bytes_r = read_counter(fields, 3);
    stats.sio_bytes_w = read_counter(fields, 4);
    stats.nio_bytes_r = read_counter(fields, 5);
    stats.nio_bytes_w = read_counter(fields, 6);
    stats.overhead_us = read_counter(fields, 7);
    stats.enabled = read_flag(fields, 8);
    stats.attach_timestamp = read_flag(fields, 9);
    // The fields are views into the record's text, so the template is copied into a string that
    // the result owns.
    stats.quobe_tpl.assign(fields[10].data(), fields[10].size());
    stats.fast_fail = read_flag(fields, 11);
    // Fields beyond the twelfth are ignored.
    return stats;
}

}  // namespace quobe
