// Wall-clock readings, the module loader that reports failures instead of raising, and the
// statement executor. The interpreter calls sit in the small helpers at the top.
#include "stats/runtime.h"

#include "py/clock.h"
#include "py/errors.h"
#include "py/text.h"

#include <pybind11/pybind11.h>

#include <cstdio>
#include <exception>
#include <string>

namespace py = pybind11;

namespace quobe {

namespace {

constexpr const char kCodingLine[] = "# -*- coding: utf-8 -*-\n";

py::object import_module_named(const py::str &module_name) {
    const py::module_ importlib = py::module_::import("importlib");
    return importlib.attr("import_module")(module_name);
}

void clear_pending_error() { PyErr_Clear(); }

bool is_empty_text(const py::str &text) { return PyUnicode_GetLength(text.ptr()) == 0; }

// "mod,129,<attr>: <description>" on the process's standard output, flushed.
void report_mod_failure(const py::str &attr, const char *description) {
    const std::string name = message_text(attr);
    std::fputs("mod,129,", stdout);
    std::fwrite(name.data(), 1, name.size(), stdout);
    std::fputs(": ", stdout);
    std::fputs(description, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The globals of the executing interpreter frame, or those of __main__ when none is executing.
py::dict caller_globals() {
    if (PyObject *globals = PyEval_GetGlobals()) {
        return py::reinterpret_borrow<py::dict>(globals);
    }
    return py::module_::import("__main__").attr("__dict__").cast<py::dict>();
}

// Compiles `source` as statements (file-input mode) and runs it; the value is discarded.
void run_statements(const std::string &source, const py::dict &globals, const py::dict &locals) {
    if (source.find('\0') != std::string::npos) {
        // The compiler takes a C string: refuse rather than run a truncated text.
        PyErr_SetString(PyExc_SyntaxError, "source code string cannot contain null bytes");
        throw py::error_already_set();
    }
    PyObject *result =
        PyRun_StringFlags(source.c_str(), Py_file_input, globals.ptr(), locals.ptr(), nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(result);
}

}  // namespace

uint64_t time_us() { return static_cast<uint64_t>(wall_clock_us()); }
uint64_t time_ms() { return time_us() / 1000; }
uint64_t time_s() { return time_us() / 1000000; }

py::object mod(const py::str &module_name, const py::str &attr, bool verbose) {
    // Every failure ends here: the error indicator is cleared by catching, and None returned.
    try {
        py::object module = import_module_named(module_name);
        if (is_empty_text(attr)) {
            return module;
        }
        return module.attr(attr);
    } catch (const py::error_already_set &e) {
        if (verbose) {
            report_mod_failure(attr, describe_python_error(e).c_str());
        }
    } catch (const std::exception &e) {
        clear_pending_error();
        if (verbose) {
            report_mod_failure(attr, e.what());
        }
    }
    return py::none();
}

py::dict _exe(const std::string &source, const py::dict &locals) {
    const py::dict globals = caller_globals();
    run_statements(kCodingLine + source, globals, locals);
    return locals;
}

}  // namespace quobe
