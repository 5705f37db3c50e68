// Tree equality: the header fields in a fixed order, then the extra dictionaries by their str(),
// then the root hierarchies by their node records. The stack and node identity play no part.
#include "core/tree.h"

#include "serial/pickle.h"
#include "serial/records.h"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace quobe {

namespace {

// A node made without a dict (the call recorder's) reads as an empty one.
bool is_plain_empty_dict(const py::dict &d) {
    return !d || (PyDict_CheckExact(d.ptr()) && PyDict_GET_SIZE(d.ptr()) == 0);
}

std::string extra_text(const py::dict &d) { return d ? dict_text(d) : std::string("{}"); }

bool same_extra_text(const py::dict &a, const py::dict &b) {
    if (is_plain_empty_dict(a) && is_plain_empty_dict(b)) {
        return true;  // both are "{}"; no interpreter call needed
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
