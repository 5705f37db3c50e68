// The extra section of the node and tree records (this file holds nothing else; its name is the
// one the record family has always used for it). Writing an empty dictionary is pure native work;
// only a non-empty dictionary asks the interpreter for its str(), and only reading a dictionary
// text calls ast.literal_eval. The texts literal_eval is given are bounded in length and nesting:
// its syntax tree costs hundreds of bytes per token, so a long text could take a thousand times
// its size in memory; a text past the bounds gives the warning of an unreadable text instead.
#include "serial/pickle.h"

#include "py/dict.h"
#include "py/errors.h"
#include "py/signals.h"
#include "py/text.h"
#include "serial/literal_reader.h"

#include <pybind11/pybind11.h>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace quobe {

namespace {

// The longest part of a dictionary text that a warning shows, in bytes.
constexpr std::size_t kWarningTextLimit = 200;

// The longest text, in bytes, and the deepest nesting of brackets that ast.literal_eval is given.
// The native reader takes the repr() forms of any length; what it declines is rarely this long.
constexpr std::size_t kMaxEvalLength = std::size_t{1} << 16;
constexpr int kMaxEvalDepth = 100;

// Whether the brackets of `text` nest deeper than `limit`. Brackets inside quotes (with their
// backslash escapes) and comments do not count; the scan stops at the first one past the limit.
bool nested_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote != 0) {
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '#') {
            std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
        } else if (c == '(' || c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// `text` as a warning may show it on a terminal: each control character (C0, DEL, and C1 as
// UTF-8 encodes it) written as a \xNN escape, and a text longer than `limit` bytes cut at a
// character boundary, followed by "..." and its full size. Any other text comes out unchanged.
std::string printable_text(std::string_view text, std::size_t limit) {
    std::size_t shown = text.size();
    if (shown > limit) {
        shown = limit;
        while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) {
            --shown;  // not inside a UTF-8 sequence
        }
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(shown + 32);
    for (std::size_t i = 0; i < shown; ++i) {
        unsigned int byte = static_cast<unsigned char>(text[i]);
        bool control = byte < 0x20 || byte == 0x7F;
        if (byte == 0xC2 && i + 1 < shown) {
            const unsigned int next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
                byte = next;
                control = true;
                ++i;
            }
        }
        if (control) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += static_cast<char>(byte);
        }
    }
    if (shown < text.size()) {
        out += "... (";
        out += std::to_string(text.size());
        out += " bytes)";
    }
    return out;
}

// The warning line of an unreadable dictionary text. It goes to the process's standard output
// through C stdio, not through the interpreter's sys.stdout, and is flushed at once. The text
// comes from a file: its control characters are escaped, so that escape sequences in a record
// never reach the terminal, and a long text is cut.
void print_extra_warning(std::string_view text, const std::string &description) {
    const std::string shown = printable_text(text, kWarningTextLimit);
    const std::string reason = printable_text(description, description.size());
    std::fwrite("warning: ", 1, 9, stdout);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fwrite(", error: ", 1, 9, stdout);
    std::fwrite(reason.data(), 1, reason.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ast.literal_eval of the text, turned into a dictionary (dict(value) unless it already is one).
py::dict literal_eval_dict(const py::object &ast, std::string_view text) {
    py::object value = ast.attr("literal_eval")(str_from_utf8(text));
    if (PyDict_Check(value.ptr())) {
        return py::reinterpret_borrow<py::dict>(value);
    }
    py::object converted = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), value.ptr()));
    if (!converted) {
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::dict>(converted);
}

}  // namespace

void serialize_extra(std::string &out, const py::dict &extra) {
    if (dict_size(extra) == 0) {
        out += "0#";
        return;
    }
    const std::string text = dict_text(extra);
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, text.size());
    out.append(digits, res.ptr);
    out += '#';
    out += text;
}

py::dict DictTextReader::read(std::string_view text) {
    if (text.empty()) {
        return new_dict();
    }
    if (!ast_) {
        // A failed import is not a fault of the text: it reaches the caller.
        try {
            ast_ = py::module_::import("ast");
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_Exception)) {
                throw interrupted(err);
            }
            throw;
        }
    }
    if (PyObject *native = read_dict_literal(text)) {
        return py::reinterpret_steal<py::dict>(native);
    }
    if (text.size() > kMaxEvalLength) {
        print_extra_warning(text, "ValueError: a text of " + std::to_string(text.size()) +
                                      " bytes that is not a plain dictionary of literals is not "
                                      "evaluated (the limit is " +
                                      std::to_string(kMaxEvalLength) + ")");
        return new_dict();
    }
    if (nested_deeper_than(text, kMaxEvalDepth)) {
        print_extra_warning(text, "ValueError: a text nested deeper than " +
                                      std::to_string(kMaxEvalDepth) +
                                      " that is not a plain dictionary of literals is not "
                                      "evaluated");
        return new_dict();
    }
    try {
        return literal_eval_dict(ast_, text);
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_Exception)) {
            throw interrupted(err);  // an interrupt or an exit is not an unreadable text
        }
        print_extra_warning(text, describe_python_error(err));
    } catch (const std::exception &err) {
        print_extra_warning(text, err.what());
    }
    return new_dict();
}

py::dict deserialize_extra(std::string_view text) { return DictTextReader().read(text); }

}  // namespace quobe
