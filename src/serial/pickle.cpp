// The extra section of the node and tree records. Writing an empty dictionary is pure native work;
// only a non-empty dictionary asks the interpreter for its str(), and only reading a dictionary
// text calls ast.literal_eval. Those interpreter calls live in the small helpers below.
#include "serial/pickle.h"

#include "core/py_bridge.h"
#include "core/py_errors.h"
#include "serial/literal_reader.h"

#include <pybind11/pybind11.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>

namespace py = pybind11;

namespace quobe {

namespace {

// The extra section of a non-empty dictionary: byte length, "#", str(). Returns the text's length.
std::size_t append_dict_text(std::string &out, const py::dict &extra) {
    std::string text = dict_text(extra);
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, text.size());
    out.append(digits, res.ptr);
    out += '#';
    out += text;
    return text.size();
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
    py::object source = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    if (!source) {
        throw py::error_already_set();
    }
    py::object value = ast.attr("literal_eval")(source);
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

std::string dict_text(py::dict extra) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(extra.ptr()));
    if (!text) {
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return std::string(data, static_cast<std::size_t>(size));
}

void append_extra_section(std::string &out, const py::dict &extra) {
    if (!extra || PyDict_Size(extra.ptr()) == 0) {
        out += "0#";
        return;
    }
    append_dict_text(out, extra);
}

py::str serialize_extra(const py::dict &extra) {
    std::string out;
    append_extra_section(out, extra);
    return py::str(out.data(), out.size());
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
