// The ForestStats record: "f1^" and the twelve fields in declaration order, separated by "🆃".
// It is assembled natively in one buffer; the template is copied unchanged, so the whole record
// becomes a str only if the template is UTF-8.
#include "serial/records.h"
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

constexpr std::string_view kForestSeparator = "\xF0\x9F\x86\x83";  // U+1F183
constexpr std::size_t kForestFieldCount = 12;

constexpr const char *kForestFieldNames[kForestFieldCount] = {
    "init_time_us", "dio_bytes_r", "dio_bytes_w", "sio_bytes_r",
    "sio_bytes_w",  "nio_bytes_r", "nio_bytes_w", "overhead_us",
    "enabled",      "attach_timestamp", "quobe_tpl", "fast_fail"};

// Strict UTF-8 decoding into a str; invalid bytes raise the interpreter's UnicodeDecodeError.
py::str decode_utf8_strict(const std::string &bytes) {
    PyObject *text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                          "strict");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

// The field text as it goes into an error message: at most 40 bytes, cut on a character start.
std::string quoted_excerpt(std::string_view field) {
    constexpr std::size_t kMaxShown = 40;
    if (field.size() <= kMaxShown) {
        return "'" + std::string(field) + "'";
    }
    std::size_t cut = kMaxShown;
    while (cut > 0 && (static_cast<unsigned char>(field[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "'" + std::string(field.substr(0, cut)) + "...'";
}

// Reads field `index` with std::stoll or std::stoi rules (base 10, leading white space skipped,
// sign allowed, anything after the number ignored), naming the field when it is refused.
template <typename Int, typename Convert>
Int read_number(const std::vector<std::string_view> &fields, std::size_t index, Convert convert,
                const char *range) {
    const std::string text(fields[index]);
    const std::string where = std::string("ForestStats record field ") +
                              std::to_string(index + 1) + " (" + kForestFieldNames[index] + ")";
    try {
        return static_cast<Int>(convert(text));
    } catch (const std::invalid_argument &) {
        throw std::invalid_argument(where + " is not a number: " + quoted_excerpt(text));
    } catch (const std::out_of_range &) {
        throw std::out_of_range(where + " is out of the " + range + " range: " +
                                quoted_excerpt(text));
    }
}

int64_t read_counter(const std::vector<std::string_view> &fields, std::size_t index) {
    return read_number<int64_t>(
        fields, index, [](const std::string &s) { return std::stoll(s, nullptr, 10); },
        "signed 64-bit");
}

bool read_flag(const std::vector<std::string_view> &fields, std::size_t index) {
    return read_number<int>(
               fields, index, [](const std::string &s) { return std::stoi(s, nullptr, 10); },
               "signed 32-bit") != 0;
}

}  // namespace

py::str serialize_forest_(const ForestStats &stats) {
    const int64_t counters[] = {stats.init_time_us, stats.dio_bytes_r, stats.dio_bytes_w,
                                stats.sio_bytes_r,  stats.sio_bytes_w, stats.nio_bytes_r,
                                stats.nio_bytes_w,  stats.overhead_us};
    std::string out;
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
    out += stats.fast_fail ? '1' : '0';
    return decode_utf8_strict(out);
}

ForestStats deserialize_forest_(const py::str &record) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(record.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    const std::string_view s(data, static_cast<std::size_t>(size));

    if (s.find('^') == std::string_view::npos) {
        throw std::invalid_argument("ForestStats record has no \"^\" after its prefix");
    }
    // The prefix (kind letter and version) is not examined.
    const std::vector<std::string_view> halves = split(s, "^", 1);
    const std::string_view rest = halves.size() > 1 ? halves[1] : std::string_view();
    const std::vector<std::string_view> fields = split(rest, kForestSeparator);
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
    stats.quobe_tpl.assign(fields[10].data(), fields[10].size());
    stats.fast_fail = read_flag(fields, 11);
    // Fields beyond the twelfth are ignored.
    return stats;
}

}  // namespace quobe
