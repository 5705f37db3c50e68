// The function table's slow paths: a function's first call, and the exclusion patterns it is
// matched against then, once.
#include "hook/function_table.h"

#include "hook/greenlets.h"

#include "hook/hot_path.h"
#include "hook/naming.h"
#include "hook/stream_writer.h"

#include <fnmatch.h>

#include <new>

namespace quobe::hook {

namespace {

// Whether a function named `d` matches one of the session's exclusion patterns: a pattern
// holding "/" is matched against the file the function is defined in, any other against
// module.qualname.
bool matches_exclusion(const Session &s, const Described &d) {
    for (const std::string &pattern : s.options.exclude) {
        const std::string &subject = pattern.find('/') != std::string::npos ? d.file : d.base;
        if (fnmatch(pattern.c_str(), subject.c_str(), 0) == 0) {
            return true;
        }
    }
    return false;
}

uint32_t add_function(Session &s, const void *key, FunctionEntry entry, bool in_index) {
    Described d;
    if (s.excluding || s.stream != nullptr) {
        // Naming a C method may run Python code (a type's __qualname__), during which another
        // thread may stop the recording: the session is touched again only if it still runs.
        // A streamed recording describes each function here, once, for the stream.
        uint64_t generation = g_state.generation;
        preserving_error([&] { d = describe_function(entry, s.options.own_dir); });
        if (generation != g_state.generation) {
            Py_XDECREF(entry.module);
            return 0;
        }
        entry.excluded = s.excluding && !entry.is_type && matches_exclusion(s, d);
    }
    uint32_t id = static_cast<uint32_t>(s.functions.size());
    bool fits = id < (UINT32_MAX >> kKindBits);
    if (fits) {
        try {
            s.functions.push_back(entry);
            if (in_index) {
                s.index.insert(key, id);
            }
        } catch (const std::bad_alloc &) {
            if (s.functions.size() > id) {
                s.functions.pop_back();
            }
            fits = false;
        }
    }
    if (!fits) {
        Py_XDECREF(entry.module);
        return 0;
    }
    Py_XINCREF(entry.object);
    Py_XINCREF(entry.owner);
    if (s.stream != nullptr) {
        s.stream->note_function(d);
    }
    return id;
}

}  // namespace

uint32_t add_code(Session &s, PyCodeObject *code, PyObject *globals) {
    FunctionEntry entry;
    entry.object = reinterpret_cast<PyObject *>(code);
    preserving_error([&] {
        if (globals != nullptr && PyDict_Check(globals)) {
            PyObject *name = PyDict_GetItemString(globals, "__name__");  // borrowed
            if (name != nullptr && PyUnicode_Check(name)) {
                Py_INCREF(name);
                entry.module = name;
            }
        }
    });
    if (s.greenlet_watch) {
        greenlet_module_seen(s);
    }
    return add_function(s, code, entry, true);
}

uint32_t add_c_function(Session &s, PyObject *func, const cpython::CFunctionParts &parts,
                        PyObject *owner, uint32_t first) {
    if (parts.def == nullptr) {
        FunctionEntry entry;
        entry.object = func;
        entry.is_c = true;
        return add_function(s, func, entry, true);
    }
    uint32_t last = first;
    for (uint32_t id = first; id != PointerIndex::kMissing;) {
        if (s.functions[id].owner == owner) {
            return id;
        }
        last = id;
        id = s.functions[id].next_same_def != 0 ? s.functions[id].next_same_def
                                                : PointerIndex::kMissing;
    }
    FunctionEntry entry;
    entry.def = parts.def;
    entry.owner = owner;
    entry.is_c = true;
    preserving_error([&] {
        if (parts.module != nullptr && PyUnicode_Check(parts.module)) {
            Py_INCREF(parts.module);
            entry.module = parts.module;
        } else if (parts.self != nullptr && PyModule_Check(parts.self)) {
            entry.module = PyModule_GetNameObject(parts.self);  // new reference, or nullptr
        }
    });
    uint32_t id = add_function(s, parts.def, entry, first == PointerIndex::kMissing);
    if (id != 0 && first != PointerIndex::kMissing) {
        s.functions[last].next_same_def = id;
    }
    return id;
}

uint32_t add_type(Session &s, PyObject *type) {
    FunctionEntry entry;
    entry.object = type;
    entry.is_c = true;
    entry.is_type = true;
    return add_function(s, type, entry, true);
}

uint32_t exception_type_id(Session &s, PyObject *type) {
    uint32_t id = s.type_index.find(type);
    if (id != PointerIndex::kMissing) {
        return id;
    }
    id = static_cast<uint32_t>(s.exception_types.size());
    try {
        s.exception_types.push_back(type);
        s.type_index.insert(type, id);
    } catch (const std::bad_alloc &) {
        if (s.exception_types.size() > id) {
            s.exception_types.pop_back();
        }
        return PointerIndex::kMissing;
    }
    Py_INCREF(type);
    if (s.stream != nullptr) {
        s.stream->note_exception(type);
    }
    return id;
}

}  // namespace quobe::hook
