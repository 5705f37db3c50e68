// Span names: what the recorder calls a code object, a C function, a thread and an exception
// type, and the characters a span name cannot hold.
#pragma once

#include "hook/replay.h"
#include "hook/session.h"

#include <string>
#include <string_view>
#include <vector>

namespace quobe::hook {

// Characters a span name cannot hold: "," is refused by the tree, "[", "]" and "$" are
// structure in the node record, a lone tab marks a dropped node, line breaks and NUL would break
// the one-line record. The one list of them (exported to Python as SPAN_NAME_UNSAFE).
std::string_view span_name_unsafe();

// `text` with each character of span_name_unsafe() replaced by "_".
void clean_span_name(std::string &text);

// `text` with each character a tree id cannot hold (those of span_name_unsafe() and "^")
// replaced by "_".
void clean_tree_id(std::string &text);

// Where a function was defined and its module.qualname.
struct Described {
    std::string base;  // module.qualname
    std::string file;
    int line = 0;
    bool skipped = false;
    bool is_c = false;
    // A type an await names: named module.qualname whatever function shares that name.
    bool is_type = false;
};

// What a function of the session is named from; `skipped` when its file lies directly in
// `own_dir`.
Described describe_function(const FunctionEntry &f, const std::string &own_dir);

// Final span names, one per described function: module.qualname, or file:line:module.qualname
// for every function that shares its module.qualname with a different function (another file or
// first line). Pure: the recorder at stop and the recording file's reader name alike.
std::vector<ReplayFunction> final_names(const std::vector<Described> &described);

// final_names of every function of the session; `described` receives what each was named from.
std::vector<ReplayFunction> name_functions(const Session &s, std::vector<Described> &described);

// The bare names of the session's exception types.
std::vector<std::string> exception_names(const Session &s);

// The bare name of one exception type (as exception_names gives it).
std::string exception_name(PyObject *type);

// The str attribute `name` of `object` as UTF-8, or "" (no such attribute, not a str).
std::string attribute_text(PyObject *object, const char *name);

// "name (ident)" of a thread's log.
std::string thread_tid(const ThreadLog &log);

// thread_tid as far as it can be known without running Python code (the name the thread had
// when it was made, read from its instance dictionary), for a thread first seen while
// recording.
std::string provisional_tid(const ThreadLog &log);

}  // namespace quobe::hook
