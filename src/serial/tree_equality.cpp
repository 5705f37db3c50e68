// Tree equality: the header fields in a fixed order, then the extra dictionaries by their str(),
// then the root hierarchies by their node records (which is why it lives beside the records). The
// stack and node identity play no part.
#include "core/tree.h"

#include "py/dict.h"
#include "serial/records.h"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace quobe {

namespace {

// A dictionary whose str() is "{}" without asking: empty and of the plain type (a subclass may
// show itself differently), or absent (a node the call recorder made has no dict until one is
// asked for).
bool shows_as_empty_braces(const py::dict &d) {
    return !d || (PyDict_CheckExact(d.ptr()) && dict_size(d) == 0);
}

std::string extra_text(const py::dict &d) { return d ? dict_text(d) : std::string("{}"); }

bool same_extra_text(const py::dict &a, const py::dict &b) {
    if (shows_as_empty_braces(a) && shows_as_empty_braces(b)) {
        return true;  // no interpreter call needed
    }
    return extra_text(a) == extra_text(b);
}

}  // namespace

bool Tree::__eq__(const TreePtr &other) const {
    if (!other) {
        return false;
    }
    const Tree &o = *other;
    if (tid != o.tid || tag != o.tag) {
        return false;
    }
    if (mode != o.mode || count != o.count || depth != o.depth || monotonic != o.monotonic) {
        return false;
    }
    if (!(zin_threshold == o.zin_threshold)) {
        return false;  // a NaN threshold is unequal to everything, itself included
    }
    if (!same_extra_text(extra, o.extra)) {
        return false;
    }
    std::string mine;
    std::string theirs;
    append_node_record(mine, root);
    append_node_record(theirs, o.root);
    return mine == theirs;
}

}  // namespace quobe
