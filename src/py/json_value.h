// Interpreter values as JSON text, for the values whose text needs no interpreter code: exact str,
// int, float, bool and None, and dictionaries holding only those under str keys. Anything else (a
// subclass, a container, an int beyond 64 bits) is left to the json module, whose output these
// pieces reproduce byte for byte (see render/json_text.h).
#pragma once

#include "render/json_text.h"

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quobe {

// An exact str, quoted and escaped as the json module does by default; a lone surrogate is escaped
// like any other character.
inline void append_json_str(std::string &out, PyObject *text) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) != 0) {
        throw pybind11::error_already_set();
    }
#endif
    const auto count = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    const void *data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            append_json_string_units(out, static_cast<const uint8_t *>(data), count);
            return;
        case PyUnicode_2BYTE_KIND:
            append_json_string_units(out, static_cast<const uint16_t *>(data), count);
            return;
        default:
            append_json_string_units(out, static_cast<const uint32_t *>(data), count);
            return;
    }
}

// Appends the text of a plain value and returns true, or returns false with `out` unchanged. A
// float that JSON cannot hold (infinite, not a number) is written as the string of its repr(),
// as the chrome export writes every value JSON cannot hold.
inline bool append_plain_json_value(std::string &out, PyObject *value) {
    if (value == Py_None) {
        out.append("null");
    } else if (value == Py_True) {
        out.append("true");
    } else if (value == Py_False) {
        out.append("false");
    } else if (PyUnicode_CheckExact(value)) {
        append_json_str(out, value);
    } else if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0) {
            return false;
        }
        append_json_int(out, static_cast<int64_t>(number));
    } else if (PyFloat_CheckExact(value)) {
        const double number = PyFloat_AS_DOUBLE(value);
        if (std::isfinite(number)) {
            append_json_float(out, number);
        } else if (std::isnan(number)) {
            out.append("\"nan\"");
        } else {
            out.append(number > 0 ? "\"inf\"" : "\"-inf\"");
        }
    } else {
        return false;
    }
    return true;
}

// Appends an exact dict of plain values under exact str keys as a JSON object, with the json
// module's default separators, and returns true; returns false with `out` unchanged for any other
// dict. A null reference counts as an empty dict. No interpreter code runs.
inline bool append_plain_json_object(std::string &out, PyObject *dict) {
    if (dict == nullptr || (PyDict_CheckExact(dict) && PyDict_GET_SIZE(dict) == 0)) {
        out.append("{}");
        return true;
    }
    if (!PyDict_CheckExact(dict)) {
        return false;
    }
    const std::size_t mark = out.size();
    out.push_back('{');
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t pos = 0;
    bool first = true;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!first) {
            out.append(", ");
        }
        first = false;
        if (!PyUnicode_CheckExact(key)) {
            out.resize(mark);
            return false;
        }
        append_json_str(out, key);
        out.append(": ");
        if (!append_plain_json_value(out, value)) {
            out.resize(mark);
            return false;
        }
    }
    out.push_back('}');
    return true;
}

}  // namespace quobe
