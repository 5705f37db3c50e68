// One registration function per class or group; the module entry calls them in order.
#pragma once

#include "analysis/call_stats.h"

#include "core/tree.h"
#include "module/instance_guard.h"

#include <pybind11/pybind11.h>

namespace quobe {

void register_forest_stats(pybind11::module_ &m);
void register_tree(pybind11::module_ &m);
void register_node(pybind11::module_ &m);
void register_functions(pybind11::module_ &m);
void register_hook(pybind11::module_ &m);
void register_stacks(pybind11::module_ &m);
void register_analysis(pybind11::module_ &m);
void register_chrome(pybind11::module_ &m);
void register_recording(pybind11::module_ &m);

// The options of a call statistics count that checks for signals and calls `progress` (unless
// None) with the spans counted so far, kept in `reported`; and the count as call_stats gives it:
// (functions, edges, recorded, spans).
CallStatsOptions call_stats_options(uint32_t max_depth, const pybind11::object &progress,
                                    uint64_t &reported);
pybind11::tuple call_stats_result(const CallStats &stats);

// serialize_tree_ of a Tree argument that may be None; None is refused with TypeError.
pybind11::str serialize_tree_or_refuse(const TreePtr &tree);

}  // namespace quobe
