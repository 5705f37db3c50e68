// Binding of the call statistics walk: call_stats(trees, max_depth=0, progress=None).
// It returns (functions, edges, recorded, visited): functions as tuples (name, calls,
// primitive_calls, total, self, max) in the order the walk met them, edges as tuples
// (caller_index, callee_index, calls, primitive_calls, total, self), recorded as the sum of the
// top-level spans and visited as the number of spans counted.
#include "analysis/call_stats.h"
#include "core/tree.h"
#include "module/register.h"
#include "py/errors.h"
#include "py/signals.h"

#include <pybind11/stl.h>

#include <vector>

namespace py = pybind11;

namespace quobe {

namespace {

constexpr const char *kCallStatsDoc =
    "Per-function call statistics of the trees: calls, primitive calls (not made inside a running "
    "call of the same function), total time (a recursion counted once per outermost call), self "
    "time and the longest call; and the same per caller -> callee pair of span names. "
    "max_depth > 0 leaves out the spans deeper than that many levels below the top; progress, "
    "when given, is called with the number of spans counted so far every 65,536 spans.";

py::tuple call_stats(const std::vector<TreePtr> &trees, uint32_t max_depth,
                     const py::object &progress) {
    std::vector<NodePtr> roots;
    roots.reserve(trees.size());
    for (const auto &tree : trees) {
        if (!tree) {
            throw py::type_error("call_stats: every tree must be a Tree, not None");
        }
        roots.push_back(tree->root);
    }
    uint64_t reported = 0;
    const CallStats stats =
        collect_call_stats(roots, call_stats_options(max_depth, progress, reported));
    return call_stats_result(stats);
}

}  // namespace

CallStatsOptions call_stats_options(uint32_t max_depth, const py::object &progress,
                                    uint64_t &reported) {
    CallStatsOptions options;
    options.max_depth = max_depth;
    options.on_progress = [&progress, &reported]() {
        check_signals();
        reported += uint64_t{1} << 16;
        if (!progress.is_none()) {
            progress(reported);
        }
    };
    return options;
}

py::tuple call_stats_result(const CallStats &stats) {
    py::list functions(stats.functions.size());
    std::size_t i = 0;
    for (const auto &f : stats.functions) {
        functions[i++] = py::make_tuple(f.name, f.calls, f.primitive_calls, f.total, f.self, f.max);
    }
    py::list edges(stats.edges.size());
    i = 0;
    for (const auto &e : stats.edges) {
        edges[i++] =
            py::make_tuple(e.caller, e.callee, e.calls, e.primitive_calls, e.total, e.self);
    }
    return py::make_tuple(functions, edges, stats.recorded, stats.visited);
}

void register_analysis(py::module_ &m) {
    m.def("call_stats", &call_stats, kCallStatsDoc, py::arg("trees"), py::arg("max_depth") = 0,
          py::arg("progress") = py::none());
}

}  // namespace quobe
