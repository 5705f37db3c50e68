// Turning code objects and C functions into span names, once, when recording stops.
#include "hook/naming.h"

#include "hook/cpython.h"
#include "py/text.h"

#include <pybind11/pybind11.h>

#include <map>
#include <set>
#include <utility>

namespace py = pybind11;

namespace quobe::hook {

// Any lookup failure, not just a missing attribute, ends as "" with the error cleared, which lets
// callers chain fallbacks on empty(). The lookup can run Python code, such as a property's getter.
std::string attribute_text(PyObject *object, const char *name) {
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(object, name));
    if (!value) {
        PyErr_Clear();
        return std::string();
    }
    return utf8_text_or(value.ptr(), "");
}

namespace {

constexpr char kUnsafeInName[] = ",[]$\t\n\r";  // and NUL: sizeof counts the terminator
constexpr std::string_view kUnsafe(kUnsafeInName, sizeof kUnsafeInName);
// A tree id also cannot hold "^".
constexpr std::string_view kUnsafeInTid = ",[]$^\t\n\r";

// Replaces byte for byte, so the length stays the same. The unsafe characters are all ASCII, so
// the bytes of a multi-byte UTF-8 character never match. Different texts can become equal: "a,b"
// and "a[b" both give "a_b".
void clean(std::string &text, std::string_view unsafe) {
    for (char &c : text) {
        // NUL needs its own test because kUnsafeInTid, built from a plain literal, stops before
        // the terminator.
        if (c == '\0' || unsafe.find(c) != std::string_view::npos) {
            c = '_';
        }
    }
}

// "/srv/app/run.py" gives "/srv/app"; a path without a slash and one directly under the root both
// give "".
std::string directory_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// pybind11 binds its functions to a capsule, whose type name says nothing to a reader.
void drop_capsule(std::string &qualname) {
    constexpr std::string_view kCapsule = "PyCapsule.";
    if (qualname.compare(0, kCapsule.size(), kCapsule) == 0) {
        qualname.erase(0, kCapsule.size());
    }
}

// module and qualname of a C function known by its method definition.
std::string c_method_base(const FunctionEntry &f) {
    std::string name = f.def->ml_name != nullptr ? f.def->ml_name : "?";
    std::string qualname = name;
    if (f.owner != nullptr) {
        std::string owner = attribute_text(f.owner, "__qualname__");
        if (owner.empty()) {
            // The cast requires a non-null owner to be a type object.
            owner = reinterpret_cast<PyTypeObject *>(f.owner)->tp_name;
        }
        qualname = owner + "." + name;
        // The prefix includes the dot, so it can only match once owner and name are joined.
        drop_capsule(qualname);
    }
    std::string module = utf8_text_or(f.module, "");
    // For a method of list with no module recorded, the owner supplies "builtins", giving
    // "builtins.list.append".
    if (module.empty() && f.owner != nullptr) {
        module = attribute_text(f.owner, "__module__");
    }
    return (module.empty() ? std::string("builtins") : module) + "." + qualname;
}

// module and qualname of any other C callable.
std::string c_callable_base(PyObject *object) {
    std::string qualname = attribute_text(object, "__qualname__");
    if (qualname.empty()) {
        qualname = attribute_text(object, "__name__");
    }
    if (qualname.empty()) {
        // Last resort: the name of the object's type, so the qualname does not stay empty.
        qualname = Py_TYPE(object)->tp_name;
    }
    drop_capsule(qualname);
    std::string module = attribute_text(object, "__module__");
    return (module.empty() ? std::string("builtins") : module) + "." + qualname;
}

}  // namespace

Described describe_function(const FunctionEntry &f, const std::string &own_dir) {
    Described d;
    d.is_c = f.is_c;
    d.is_type = f.is_type;
    if (!f.is_c) {
        cpython::CodeFacts code = cpython::code_facts(f.object);
        // Only the file is moved out; code.qualname is still read below.
        d.file = std::move(code.file);
        d.line = code.first_line;
        std::string module = utf8_text_or(f.module, "");
        if (module.empty()) {
            // No __name__ in its globals: the file's name stands for the module.
            std::size_t slash = d.file.rfind('/');
            module = slash == std::string::npos ? d.file : d.file.substr(slash + 1);
            // The size test keeps a file named just ".py" from yielding an empty module: "run.py"
            // becomes "run", ".py" stays.
            if (module.size() > 3 && module.compare(module.size() - 3, 3, ".py") == 0) {
                module.resize(module.size() - 3);
            }
        }
        d.base = module + "." + code.qualname;
        // Only files directly in own_dir match, not those in its subdirectories. Without the empty
        // test, an empty own_dir would skip every file whose path has no slash.
        d.skipped = !own_dir.empty() && directory_of(d.file) == own_dir;
    } else {
        // All C functions share this one place, so two of them with the same base do not count as
        // a clash in final_names.
        d.file = "~";
        d.line = 0;
        d.base = f.def != nullptr ? c_method_base(f) : c_callable_base(f.object);
    }
    // Only the base is cleaned; the file keeps its real path, which final_names compares.
    clean(d.base, kUnsafe);
    return d;
}

std::string_view span_name_unsafe() { return kUnsafe; }

void clean_span_name(std::string &text) { clean(text, kUnsafe); }

void clean_tree_id(std::string &text) { clean(text, kUnsafeInTid); }

// Needs two passes, since a clash is known only after every place is collected. "app.run" at
// a.py:3 and b.py:9 becomes "a.py:3:app.run" and "b.py:9:app.run"; the same file and line listed
// twice is one place and adds no prefix. Bases must arrive already cleaned.
std::vector<ReplayFunction> final_names(const std::vector<Described> &described) {
    std::map<std::string, std::set<std::pair<std::string, int>>> places;
    for (const Described &d : described) {
        // Skipped functions and types are left out so that they cannot force a prefix on others.
        if (!d.skipped && !d.is_type) {
            places[d.base].emplace(d.file, d.line);
        }
    }
    std::vector<ReplayFunction> out(described.size());
    for (std::size_t i = 0; i < described.size(); ++i) {
        const Described &d = described[i];
        out[i].skipped = d.skipped;
        out[i].is_c = d.is_c;
        // The first two tests mirror the filter above, so places[d.base] finds an existing entry
        // and inserts nothing.
        if (!d.skipped && !d.is_type && places[d.base].size() > 1) {
            std::string place = d.file + ":" + std::to_string(d.line) + ":";
            clean(place, kUnsafe);
            out[i].name = place + d.base;
        } else {
            out[i].name = d.base;
        }
    }
    return out;
}

std::string exception_name(PyObject *type) {
    std::string name = PyType_Check(type)
                           ? std::string(reinterpret_cast<PyTypeObject *>(type)->tp_name)
                           : std::string("?");
    // tp_name of a Python class is its bare name; of a C type, "module.Name": keep the last part.
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        name.erase(0, dot + 1);
    }
    clean(name, kUnsafe);
    return name;
}

// `described` must be empty on entry: results are matched to functions by position, and skipped
// functions keep their slot.
std::vector<ReplayFunction> name_functions(const Session &s, std::vector<Described> &described) {
    described.reserve(s.functions.size());
    for (const FunctionEntry &f : s.functions) {
        described.push_back(describe_function(f, s.options.own_dir));
    }
    return final_names(described);
}

// One name per type in table order, duplicates kept, so an index into exception_types also fits
// the result.
std::vector<std::string> exception_names(const Session &s) {
    std::vector<std::string> names;
    names.reserve(s.exception_types.size());
    for (PyObject *type : s.exception_types) {
        names.push_back(exception_name(type));
    }
    return names;
}

namespace {

std::string tid_of(std::string name, unsigned long ident, const std::string &greenlet) {
    if (name.empty()) {
        name = "Thread";
    }
    std::string tid = name + " (" + std::to_string(ident) + ")";
    if (!greenlet.empty()) {
        tid += " " + greenlet;
    }
    // Cleaning comes last so that it also covers the greenlet text. "MainThread", 42 and "g1" give
    // "MainThread (42) g1".
    clean(tid, kUnsafeInTid);
    return tid;
}

}  // namespace

std::string thread_tid(const ThreadLog &log) {
    std::string name;
    if (log.thread != nullptr) {
        name = attribute_text(log.thread, "name");
    }
    return tid_of(std::move(name), log.ident, log.greenlet);
}

std::string provisional_tid(const ThreadLog &log) {
    std::string name;
    if (log.thread != nullptr) {
        PyObject *type = nullptr;
        PyObject *value = nullptr;
        PyObject *traceback = nullptr;
        // Sets aside an exception already in flight, which the calls below could otherwise
        // disturb.
        PyErr_Fetch(&type, &value, &traceback);
        // Returns a new reference, or null with an error set; that error is dropped by PyErr_Clear
        // below.
        PyObject *dict = PyObject_GenericGetDict(log.thread, nullptr);
        if (dict != nullptr && PyDict_Check(dict)) {
            PyObject *text = PyDict_GetItemString(dict, "_name");  // borrowed
            if (text != nullptr && PyUnicode_Check(text)) {
                // Copied into `name` while `dict` is still held, because `text` is only borrowed
                // from it.
                name = utf8_text_or(text, "");
            }
        }
        Py_XDECREF(dict);
        PyErr_Clear();
        // Takes back the three references from PyErr_Fetch, so they must not be released here.
        PyErr_Restore(type, value, traceback);
    }
    return tid_of(std::move(name), log.ident, log.greenlet);
}

}  // namespace quobe::hook
