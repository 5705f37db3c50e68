// Direct entry points for Tree.discover and Tree.finish, the two calls a tracing layer makes for
// every span.
#pragma once

#include "core/tree.h"

#include <pybind11/pybind11.h>

namespace quobe {

// Replaces the class attributes `discover` and `finish` (already defined on `cls` by the binding
// layer) with method descriptors using the interpreter's vectorcall convention. A call whose
// arguments are exactly a str, a float or an int, and a dict on a constructed Tree goes straight to
// the native method; every other call is handed to the binding layer's own function, so
// conversions, error messages and the checks of `self` stay the binding layer's. The docstrings are
// kept.
void install_event_methods(pybind11::class_<Tree, TreePtr> &cls);

}  // namespace quobe
