// One-line descriptions of interpreter errors, for the lines the module prints itself (the
// dictionary reader's warning, mod's failure line).
#pragma once

#include "py/text.h"

#include <pybind11/pybind11.h>

#include <string>

namespace quobe {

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
