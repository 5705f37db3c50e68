// Tree.discover and Tree.finish through the interpreter's vectorcall convention.
//
// For every call the binding layer's dispatcher builds an argument tuple and an argument vector,
// tries its casters and looks up the type record of `self`, and every attribute access makes a
// bound method object; for the two calls a tracing layer makes per span, that bookkeeping costs
// more than the native work. The method descriptors installed here are looked up without a bound
// object, read the three arguments straight from the interpreter's argument array when they have
// their common exact types (a str, a float or an int, a dict), and hand every other call to the
// binding layer's function unchanged.
#include "module/event_methods.h"

#include "py/text.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace quobe {

namespace {

using EventMethod = void (Tree::*)(const std::string &, double, const py::dict &);

// One per method. Allocated once and never freed: the method descriptor points at `def` and
// `doc` for as long as the class exists, which may be until the process ends.
struct EventEntry {
    const char *name = nullptr;
    EventMethod method = nullptr;
    PyObject *fallback = nullptr;  // the binding layer's function for this method
    std::string doc;
    PyMethodDef def{};
};

EventEntry *discover_entry = nullptr;
EventEntry *finish_entry = nullptr;
PyTypeObject *tree_type = nullptr;

// The Tree behind `self` when `self` is exactly a Tree whose native object was constructed;
// nullptr otherwise (a subclass instance, or one made by __new__ alone), which the binding
// layer's function then deals with.
Tree *constructed_tree(PyObject *self) {
    if (Py_TYPE(self) != tree_type) {
        return nullptr;
    }
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    if (!inst->simple_layout || !inst->simple_holder_constructed) {
        return nullptr;
    }
    return static_cast<Tree *>(inst->simple_value_holder[0]);
}

// Sets the Python error for the exception being handled, through the binding layer's registered
// translators, exactly as its dispatcher does. Call only inside a catch block.
void translate_active_exception() {
    auto &local = py::detail::get_local_internals().registered_exception_translators;
    if (py::detail::apply_exception_translators(local)) {
        return;
    }
    auto &global = py::detail::get_internals().registered_exception_translators;
    if (py::detail::apply_exception_translators(global)) {
        return;
    }
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
}

// Calls the binding layer's function with `self` in front of the positional arguments.
PyObject *call_fallback(const EventEntry &entry, PyObject *self, PyObject *const *args,
                        Py_ssize_t nargs, PyObject *kwnames) {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    const auto count = static_cast<std::size_t>(nargs + nkw);
    PyObject *small[8];
    std::vector<PyObject *> large;
    PyObject **all = small;
    if (count + 1 > sizeof small / sizeof small[0]) {
        try {
            large.resize(count + 1);
        } catch (const std::bad_alloc &) {
            return PyErr_NoMemory();
        }
        all = large.data();
    }
    all[0] = self;
    std::copy(args, args + count, all + 1);
    return PyObject_Vectorcall(entry.fallback, all, static_cast<std::size_t>(nargs) + 1, kwnames);
}

PyObject *event_call(const EventEntry &entry, PyObject *self, PyObject *const *args,
                     Py_ssize_t nargs, PyObject *kwnames) {
    if (kwnames == nullptr && nargs == 3 && PyUnicode_CheckExact(args[0]) &&
        (PyFloat_CheckExact(args[1]) || PyLong_CheckExact(args[1])) && PyDict_Check(args[2])) {
        if (Tree *tree = constructed_tree(self)) {
            double value = 0.0;
            if (PyFloat_CheckExact(args[1])) {
                value = PyFloat_AS_DOUBLE(args[1]);
            } else {
                value = PyLong_AsDouble(args[1]);
                if (value == -1.0 && PyErr_Occurred()) {
                    // Too large for a double: the binding layer refuses it with its own error.
                    PyErr_Clear();
                    return call_fallback(entry, self, args, nargs, kwnames);
                }
            }
            const std::optional<std::string_view> bytes = utf8_if_encodable(args[0]);
            if (!bytes) {
                // Not encodable (a lone surrogate): the binding layer refuses it with its own
                // TypeError.
                return call_fallback(entry, self, args, nargs, kwnames);
            }
            try {
                const std::string name(*bytes);
                (tree->*entry.method)(name, value, py::reinterpret_borrow<py::dict>(args[2]));
            } catch (...) {
                translate_active_exception();
                return nullptr;
            }
            Py_RETURN_NONE;
        }
    }
    return call_fallback(entry, self, args, nargs, kwnames);
}

PyObject *discover_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    return event_call(*discover_entry, self, args, nargs, kwnames);
}

PyObject *finish_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return event_call(*finish_entry, self, args, nargs, kwnames);
}

using FastCall = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

EventEntry *install(py::handle cls, const char *name, EventMethod method, FastCall call) {
    py::object defined = cls.attr("__dict__")[name];
    if (!PyInstanceMethod_Check(defined.ptr())) {
        throw std::logic_error(std::string("Tree.") + name + " is not a bound function");
    }
    auto *entry = new EventEntry;
    entry->name = name;
    entry->method = method;
    entry->fallback = PyInstanceMethod_GET_FUNCTION(defined.ptr());
    Py_INCREF(entry->fallback);
    entry->doc = py::str(py::handle(entry->fallback).attr("__doc__"));
    entry->def.ml_name = name;
    entry->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call));
    entry->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    entry->def.ml_doc = entry->doc.c_str();
    auto descriptor = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &entry->def));
    if (!descriptor) {
        throw py::error_already_set();
    }
    // Replacing the value of an existing key keeps the member's place in the class dictionary.
    cls.attr(name) = descriptor;
    return entry;
}

}  // namespace

void install_event_methods(py::class_<Tree, TreePtr> &cls) {
    tree_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    discover_entry = install(cls, "discover", &Tree::discover, discover_call);
    finish_entry = install(cls, "finish", &Tree::finish, finish_call);
}

}  // namespace quobe
