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

// The longest text, in bytes, and the deepest nesting of brackets that ast.literal_eval is given.
// The native reader takes the repr() forms of any length; what it declines is rarely this long.
constexpr std::size_t kMaxEvalLength = std::size_t{1} << 16;
constexpr int kMaxEvalDepth = 100;
// A text refused for its length is quoted in the warning up to this many bytes and "...".
constexpr std::size_t kQuotedLength = 200;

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

// The start of a long text, cut before a UTF-8 continuation byte, followed by "...".
std::string quoted_start(std::string_view text) {
    std::size_t end = kQuotedLength;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    std::string out(text.substr(0, end));
    out += "...";
    return out;
}

// The warning line of an unreadable dictionary text. It goes to the process's standard output
// through C stdio, not through the interpreter's sys.stdout, and is flushed at once.
void print_extra_warning(std::string_view text, const std::string &description) {
    std::fwrite("warning: ", 1, 9, stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fwrite(", error: ", 1, 9, stdout);
    std::fwrite(description.data(), 1, description.size(), stdout);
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
        return py::dict();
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
        print_extra_warning(quoted_start(text),
                            "ValueError: a text of " + std::to_string(text.size()) +
                                " bytes that is not a plain dictionary of literals is not "
                                "evaluated (the limit is " +
                                std::to_string(kMaxEvalLength) + ")");
        return py::dict();
    }
    if (nested_deeper_than(text, kMaxEvalDepth)) {
        print_extra_warning(text, "ValueError: a text nested deeper than " +
                                      std::to_string(kMaxEvalDepth) +
                                      " that is not a plain dictionary of literals is not "
                                      "evaluated");
        return py::dict();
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
    return py::dict();
}

py::dict deserialize_extra(std::string_view text) { return DictTextReader().read(text); }

}  // namespace quobe
