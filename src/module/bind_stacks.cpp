// Bindings of the stack aggregation: the StackTree class and the open/close event stream.
// The walks run in native code; only their results (a text, a list of boxes) cross into Python.
#include "analysis/stacks.h"
#include "module/register.h"

#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace quobe {

namespace {

// Exposes merged call stacks to Python and converts native results into strings, lists and tuples.
// A StackTree is filled by add_calls, one root at a time, and then read through folded,
// write_folded or boxes, which take it as const and leave it unchanged. open_close_events needs no
// StackTree: it walks the given roots directly and shares one name table among them. Both routes
// pass each root through root_of, so a None root is refused before the native walk starts.
constexpr const char *kStackTreeDoc =
    "\n    StackTree\n\n    The calls of one or more call trees merged by their path of span "
    "names: one "
    "entry per distinct path, with its number of calls, total time and self time.\n    ";
constexpr const char *kAddCallsDoc =
    "merge the calls under root (its children are the top-level calls) into the stack tree";
constexpr const char *kFoldedDoc =
    "collapsed stacks: one line 'prefix;a;b N' per path with a non-zero self time rounded to an "
    "integer; the numbers add up to the rounded total";
constexpr const char *kWriteFoldedDoc =
    "the collapsed stacks of folded(prefix), passed to write(text) in pieces of whole lines of "
    "about 64 KiB, so that no more than one piece is held at a time";
constexpr const char *kBoxesDoc =
    "flame graph boxes (name, depth, offset, width, total, self, calls) in depth-first order, "
    "heaviest child first, leaving out paths whose width is below min_total";
constexpr const char *kEventsDoc =
    "open/close events of the calls under each root: (frame names, [(events, first, last)]), "
    "events being the items of a JSON array of speedscope open and close events";

// pybind11 turns a None argument into an empty pointer, so the test must come before the
// dereference; the exception reaches Python as ValueError. The reference owns nothing: the
// caller's pointer has to outlive its use.
const Node &root_of(const NodePtr &root) {
    if (!root) {
        throw std::invalid_argument("a root node is required, not None");
    }
    return *root;
}

// A box carries its place in the layout and the index of its entry; name, depth and figures are
// looked up through that index. A box with entry 3 takes them from entries()[3].
py::list boxes_of(const StackTree &stacks, double min_total) {
    std::vector<StackBox> boxes = stacks.layout(min_total);
    // Sized up front with empty slots, so the loop must fill exactly one per box.
    py::list out(boxes.size());
    std::size_t i = 0;
    for (const StackBox &box : boxes) {
        const StackEntry &entry = stacks.entries()[box.entry];
        out[i++] = py::make_tuple(stacks.names().name(entry.name), entry.depth, box.offset,
                                  box.width, entry.total, entry.self, entry.calls);
    }
    return out;
}

// Pieces of this size keep the calls into Python few and the memory held small.
constexpr std::size_t kFoldedChunk = std::size_t{1} << 16;

// Each piece is decoded from UTF-8 separately, which works because pieces end at line ends and
// never inside a character. The return value of write is ignored, and an exception it raises
// leaves through fold.
void write_folded(const StackTree &stacks, const py::object &write, const std::string &prefix) {
    stacks.fold(prefix, kFoldedChunk, [&write](std::string &piece) { write(py::str(piece)); });
}

py::tuple open_close_events(const std::vector<NodePtr> &roots) {
    NameTable frames;
    py::list profiles;
    for (const NodePtr &root : roots) {
        std::string events;
        double first = 0.0;
        double last = 0.0;
        append_open_close_events(events, root_of(root), frames, first, last);
        profiles.append(py::make_tuple(py::str(events), first, last));
    }
    // Built after the loop, once every root has added its names; position i holds the table's name
    // i. With no roots, both lists are empty.
    py::list names(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        names[i] = py::str(frames.name(static_cast<uint32_t>(i)));
    }
    return py::make_tuple(names, profiles);
}

}  // namespace

void register_stacks(py::module_ &m) {
    py::class_<StackTree>(m, "StackTree", kStackTreeDoc)
        .def(py::init<>())
        .def(
            "add_calls",
            [](StackTree &stacks, const NodePtr &root) { stacks.add_calls(root_of(root)); },
            py::arg("root"), kAddCallsDoc)
        .def_property_readonly("total", &StackTree::total)
        .def_property_readonly("calls", &StackTree::calls)
        .def_property_readonly("size",
                               [](const StackTree &stacks) { return stacks.entries().size() - 1; })
        .def("folded", &StackTree::folded, py::arg("prefix") = "", kFoldedDoc)
        .def("write_folded", &write_folded, py::arg("write"), py::arg("prefix") = "",
             kWriteFoldedDoc)
        .def("boxes", &boxes_of, py::arg("min_total") = 0.0, kBoxesDoc);
    m.def("open_close_events", &open_close_events, py::arg("roots"), kEventsDoc);
}

}  // namespace quobe
