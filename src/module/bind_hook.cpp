// Binding of the call recorder: private entry points for python/quobe/recorder.py, and the
// recorder's clock.
#include "hook/profile_hook.h"
#include "module/register.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace quobe {

namespace {

constexpr const char *kClockDoc =
    "microseconds (float, sub-microsecond resolution) on the call recorder's clock: since the "
    "start of the latest recording, or since the module was loaded when none has started";

py::tuple stop_recording(double min_duration_us) {
    hook::Recorded recorded = hook::stop(min_duration_us);
    py::list trees;
    for (TreePtr &tree : recorded.trees) {
        trees.append(py::cast(std::move(tree)));
    }
    py::list replaced;
    for (const hook::ReplacedProfiler &r : recorded.replaced) {
        replaced.append(py::make_tuple(r.tid, r.at_us));
    }
    py::dict info;
    info["events"] = recorded.events;
    info["log_bytes"] = recorded.log_bytes;
    info["lost_events"] = recorded.lost_events;
    info["profiler_replaced"] = replaced;
    return py::make_tuple(trees, py::cast(std::move(recorded.stats)), info);
}

}  // namespace

void register_hook(py::module_ &m) {
    m.def("clock_us", &hook::clock_us, kClockDoc);
    m.def(
        "_recorder_start",
        [](bool threads, bool c_calls, const std::string &own_dir) {
            hook::StartOptions options;
            options.threads = threads;
            options.c_calls = c_calls;
            options.own_dir = own_dir;
            hook::start(options);
        },
        py::arg("threads"), py::arg("c_calls"), py::arg("own_dir"));
    m.def("_recorder_stop", &stop_recording, py::arg("min_duration_us"));
    m.def("_recorder_active", &hook::active);
    m.def("_recorder_log_bytes", &hook::log_bytes);
    m.def("_recorder_after_fork_in_child", &hook::after_fork_in_child);
    m.add_object("_recorder_thread_start",
                 py::reinterpret_borrow<py::object>(hook::thread_bootstrap_function()));
}

}  // namespace quobe
