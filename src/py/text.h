// Text across the interpreter boundary: the UTF-8 bytes of a str, a str made from UTF-8 bytes, and
// texts for messages that never fail. Every native file that turns a str into bytes or bytes into
// a str goes through here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quobe {

// The UTF-8 bytes of a str, held by the str itself (valid while the str lives). A str that cannot
// be encoded (a lone surrogate) raises UnicodeEncodeError.
inline std::string_view utf8_of(pybind11::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        throw pybind11::error_already_set();
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// The same bytes, or nothing (with the interpreter's error cleared) for a str that cannot be
// encoded.
inline std::optional<std::string_view> utf8_if_encodable(pybind11::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// A str of UTF-8 bytes, decoded strictly: bytes that are not UTF-8 raise UnicodeDecodeError.
inline pybind11::str str_from_utf8(std::string_view bytes) {
    PyObject *text =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text == nullptr) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

// Whether `bytes` is UTF-8 as the interpreter's strict decoder takes it: no overlong forms, no
// surrogates, nothing above U+10FFFF. Runs of ASCII are checked eight bytes at a time.
inline bool is_utf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const unsigned char *const end = p + bytes.size();
    while (p < end) {
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::ptrdiff_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (end - p < length || p[1] < low || p[1] > high) {
            return false;
        }
        for (std::ptrdiff_t k = 2; k < length; ++k) {
            if ((p[k] & 0xC0) != 0x80) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

// Checks `bytes` as strictly as str_from_utf8 does, without making a str: bytes that are not
// UTF-8 raise the same UnicodeDecodeError.
inline void check_utf8(std::string_view bytes) {
    if (!is_utf8(bytes)) {
        str_from_utf8(bytes);  // raises the decoder's own error
    }
}

// The UTF-8 bytes of a str for a message; characters that cannot be encoded are written as
// backslash escapes, so that reporting never fails.
inline std::string message_text(const pybind11::str &text) {
    PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (bytes == nullptr) {
        PyErr_Clear();
        return "?";
    }
    std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

// A str's UTF-8 text for a name or a path that must always come out (a lone surrogate written as
// a backslash escape), or `fallback` for a null pointer or anything that is not a str.
inline std::string utf8_text_or(PyObject *text, const char *fallback) {
    if (text == nullptr || !PyUnicode_Check(text)) {
        return fallback;
    }
    if (std::optional<std::string_view> bytes = utf8_if_encodable(text)) {
        return std::string(*bytes);
    }
    return message_text(pybind11::reinterpret_borrow<pybind11::str>(text));
}

// UTF-8 bytes as the interpreter's repr() shows them, for a message (bytes that are not UTF-8
// appear as escapes); "'?'" when even that fails.
inline std::string repr_for_message(std::string_view bytes) {
    pybind11::object text = pybind11::reinterpret_steal<pybind11::object>(PyUnicode_DecodeUTF8(
        bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace"));
    pybind11::object shown;
    if (text) {
        shown = pybind11::reinterpret_steal<pybind11::object>(PyObject_Repr(text.ptr()));
    }
    if (!shown) {
        PyErr_Clear();
        return "'?'";
    }
    if (std::optional<std::string_view> data = utf8_if_encodable(shown)) {
        return std::string(*data);
    }
    return "'?'";
}

}  // namespace quobe
