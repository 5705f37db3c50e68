// One-line descriptions of interpreter errors, for the lines the module prints itself (the
// dictionary reader's warning, mod's failure line).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace quobe {

// The UTF-8 bytes of a str for a message; characters that cannot be encoded are written as
// backslash escapes, so that reporting never fails.
inline std::string message_text(const pybind11::str &text) {
    PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (bytes == nullptr) {
        PyErr_Clear();
        return "?";
    }
    std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

// "TypeName: message" of a caught interpreter error, on one line. pybind11's what() would add the
// traceback's frames, and walking them materializes frame objects of the frames still running,
// which the interpreter does not always release; the type and the message are all we report.
inline std::string describe_python_error(const pybind11::error_already_set &err) {
    std::string description;
    pybind11::handle type = err.type();
    if (type && PyType_Check(type.ptr())) {
        description = reinterpret_cast<PyTypeObject *>(type.ptr())->tp_name;
    } else {
        description = "Exception";
    }
    description += ": ";
    pybind11::handle value = err.value();
    if (value) {
        PyObject *text = PyObject_Str(value.ptr());
        if (text != nullptr) {
            description += message_text(pybind11::reinterpret_steal<pybind11::str>(text));
        } else {
            PyErr_Clear();
            description += "<exception str() failed>";
        }
    }
    return description;
}

}  // namespace quobe
