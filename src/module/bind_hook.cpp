// Binding of the call recorder: private entry points for python/quobe/recorder.py, and the
// recorder's clock.
#include "hook/cut.h"
#include "hook/naming.h"
#include "hook/profile_hook.h"
#include "module/register.h"

#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace quobe {

namespace {

// Translates between the recorder's C++ structs and plain Python values. Options go in through
// _recorder_start, and _recorder_stop gives back trees, statistics and a dict of details. In
// between, Python can take a mark of a thread or a task as a tuple and hand it back later, to get
// what was recorded since either as a cut or as the bytes of a file. The tuple's order is the only
// link between taking a mark and using it, so both sides must change together.
constexpr const char *kClockDoc =
    "microseconds (float, sub-microsecond resolution) on the call recorder's clock: since the "
    "start of the latest recording, or since the module was loaded when none has started";

// Returns (trees, stats, info). Each struct of the result is flattened to a tuple, so the Python
// side depends on the order of the fields: (tid, at_us) for a replaced profiler, (tid, count,
// at_us) for lost events and (tid, count, until_us) for dropped ones.
py::tuple stop_recording(double min_duration_us) {
    hook::Recorded recorded = hook::stop(min_duration_us);
    py::list trees;
    for (TreePtr &tree : recorded.trees) {
        // Moves each pointer into its Python object, so recorded.trees must not be read after this
        // loop.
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
    py::list lost;
    for (const hook::LostEvents &l : recorded.lost) {
        lost.append(py::make_tuple(l.tid, l.count, l.at_us));
    }
    info["lost"] = lost;
    py::list dropped;
    for (const hook::DroppedEvents &d : recorded.dropped) {
        dropped.append(py::make_tuple(d.tid, d.count, d.until_us));
    }
    info["dropped"] = dropped;
    // The three keys exist only for a streamed recording. A reader must check for them first: a
    // missing write_error means nothing was streamed, while None means no write failed.
    if (recorded.streamed) {
        info["streamed_bytes"] = recorded.streamed_bytes;
        info["streamed_frames"] = recorded.streamed_frames;
        // Both branches are made py::object because py::none and py::str have no common type for
        // the conditional operator.
        info["write_error"] = recorded.write_error.empty()
                                  ? py::object(py::none())
                                  : py::object(py::str(recorded.write_error));
    }
    return py::make_tuple(trees, py::cast(std::move(recorded.stats)), info);
}

// Trees that stay alive until the process ends (see keep_until_exit). Reached from this
// pointer, never freed: the interpreter's finalization and the leak checker see them as in use.
std::vector<TreePtr> *g_kept_trees = nullptr;

// Holds `trees` for the rest of the process: `python -m quobe run` hands over the recording it
// has written, so that neither the cycle collector (a tree with another owner is not walked)
// nor the release of millions of nodes at exit costs the program's run any time.
void keep_until_exit(const std::vector<TreePtr> &trees) {
    // Made at the first call; later calls add to the same vector, so trees handed over earlier
    // stay held.
    if (g_kept_trees == nullptr) {
        g_kept_trees = new std::vector<TreePtr>();
    }
    for (const TreePtr &tree : trees) {
        if (tree) {
            g_kept_trees->push_back(tree);
        }
    }
}

// Lends the bytes object's own buffer without a copy, so the view is valid only while that object
// lives. The callers below use it within one call, during which their argument keeps the object
// alive.
std::string_view bytes_view(const py::bytes &bytes) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size as well lets the data contain zero bytes; without the size pointer,
    // Python would refuse them with a ValueError.
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) {
        throw py::error_already_set();
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// The file's pieces in one bytes object, the one copy made of them: it is written from.
py::bytes file_bytes(const hook::ThreadFile &file) {
    const std::size_t size = file.head.size() + file.events.size() + file.tail.size();
    // A null source gives a bytes object of the right size with its contents not yet set. It may
    // be filled in place only because no other code has seen it yet.
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (out == nullptr) {
        throw py::error_already_set();
    }
    char *at = PyBytes_AS_STRING(out);
    // The order of the pieces is their order in the file. With sizes 100, 5000 and 40 they land at
    // offsets 0, 100 and 5100, and fill the 5140 bytes exactly.
    for (const std::string *piece : {&file.head, &file.events, &file.tail}) {
        std::memcpy(at, piece->data(), piece->size());
        at += piece->size();
    }
    // The new object's one reference is passed on to the result; borrowing here would add a second
    // one and leak the bytes.
    return py::reinterpret_steal<py::bytes>(out);
}

}  // namespace

void register_hook(py::module_ &m) {
    m.def("clock_us", &hook::clock_us, kClockDoc);
    m.def(
        "clean_span_name",
        [](std::string name) {
            // `name` is this lambda's own copy and is changed in place, so the caller's str stays
            // as it was.
            hook::clean_span_name(name);
            return name;
        },
        py::arg("name"),
        "`name` with each character a span name cannot hold (SPAN_NAME_UNSAFE) replaced by "
        "\"_\"");
    // The length is given explicitly, so a zero character in the set would not cut the string
    // short.
    m.attr("SPAN_NAME_UNSAFE") =
        py::str(hook::span_name_unsafe().data(), hook::span_name_unsafe().size());
    m.def(
        "_recorder_start",
        [](bool threads, bool c_calls, const std::string &own_dir, std::vector<std::string> exclude,
           std::optional<int> stream_fd, bool keep_events, double min_duration_us,
           std::size_t ring_bytes) {
            hook::StartOptions options;
            options.threads = threads;
            options.c_calls = c_calls;
            options.own_dir = own_dir;
            options.exclude = std::move(exclude);
            // None becomes -1, since 0 is a valid descriptor and could not stand for "no stream".
            options.stream_fd = stream_fd.value_or(-1);
            options.keep_events = keep_events;
            options.min_duration_us = min_duration_us;
            options.ring_bytes = ring_bytes;
            hook::start(options);
        },
        py::arg("threads"), py::arg("c_calls"), py::arg("own_dir"),
        py::arg("exclude") = std::vector<std::string>(), py::arg("stream_fd") = py::none(),
        py::arg("keep_events") = false, py::arg("min_duration_us") = 0.0,
        py::arg("ring_bytes") = 0);
    m.def("_recorder_stop", &stop_recording, py::arg("min_duration_us"));
    m.def("_recorder_active", &hook::active);
    m.def("_recorder_thread_mark", []() {
        hook::ThreadMark mark = hook::thread_mark();
        // The log is passed as a plain integer, so a mark held by Python keeps nothing alive.
        return py::make_tuple(mark.generation, mark.log, mark.events);
    });
    m.def(
        "_recorder_cut_thread",
        [](std::tuple<uint64_t, uintptr_t, std::size_t> mark, double min_duration_us) {
            hook::ThreadMark m;
            // std::tie assigns by position, in the order _recorder_thread_mark returns:
            // generation, log, events.
            std::tie(m.generation, m.log, m.events) = mark;
            return hook::cut_thread(m, min_duration_us);
        },
        py::arg("mark"), py::arg("min_duration_us"));
    m.def(
        "_recorder_thread_file",
        [](std::tuple<uint64_t, uintptr_t, std::size_t> mark, const py::bytes &extra_json) {
            hook::ThreadMark m;
            std::tie(m.generation, m.log, m.events) = mark;
            return file_bytes(hook::thread_file(m, bytes_view(extra_json)));
        },
        py::arg("mark"), py::arg("extra_json"));
    m.def("_recorder_task_mark", []() {
        hook::TaskMark mark = hook::task_mark();
        // The first three values are the thread's mark, and the four after them belong to the
        // task. Both task functions below unpack all seven in this order.
        return py::make_tuple(mark.thread.generation, mark.thread.log, mark.thread.events, mark.t,
                              mark.serial, mark.function, mark.frames);
    });
    m.def(
        "_recorder_cut_task",
        [](std::tuple<uint64_t, uintptr_t, std::size_t, int64_t, uint32_t, uint32_t, uint32_t> mark,
           double min_duration_us) {
            hook::TaskMark m;
            std::tie(m.thread.generation, m.thread.log, m.thread.events, m.t, m.serial, m.function,
                     m.frames) = mark;
            return hook::cut_task(m, min_duration_us);
        },
        py::arg("mark"), py::arg("min_duration_us"));
    m.def(
        "_recorder_task_file",
        [](std::tuple<uint64_t, uintptr_t, std::size_t, int64_t, uint32_t, uint32_t, uint32_t> mark,
           const py::bytes &extra_json) {
            hook::TaskMark m;
            std::tie(m.thread.generation, m.thread.log, m.thread.events, m.t, m.serial, m.function,
                     m.frames) = mark;
            return file_bytes(hook::task_file(m, bytes_view(extra_json)));
        },
        py::arg("mark"), py::arg("extra_json"));
    m.def("_recorder_discard", &hook::discard);
    m.def("_recorder_log_bytes", &hook::log_bytes);
    m.def("_recorder_after_fork_in_child", &hook::after_fork_in_child);
    m.def("_recorder_before_fork", &hook::before_fork);
    m.def("_recorder_after_fork_in_parent", &hook::after_fork_in_parent);
    m.def("_recorder_fail_next_allocation", &hook::fail_next_allocation);
    m.def("_recorder_keep_until_exit", &keep_until_exit, py::arg("trees"));
    // How the recorder hooks the interpreter: "profile" (each thread's C profile function, which
    // threads started later get through threading.setprofile and _recorder_thread_start) or
    // "monitoring" (sys.monitoring, which sees every thread by itself).
    if (PyObject *bootstrap = hook::thread_bootstrap_function()) {
        m.attr("_RECORDER_HOOK") = "profile";
        // Borrowing takes a reference of the module's own and leaves the hook's untouched. In the
        // "monitoring" case this attribute does not exist, so Python code must look at
        // _RECORDER_HOOK before using it.
        m.add_object("_recorder_thread_start", py::reinterpret_borrow<py::object>(bootstrap));
    } else {
        m.attr("_RECORDER_HOOK") = "monitoring";
    }
    m.def("_recorder_floor_start", &hook::floor_start,
          "starts the benchmark's floor: the recorder's mechanism with a callback that returns "
          "at once");
    m.def("_recorder_floor_stop", &hook::floor_stop, "stops the benchmark's floor");
}

}  // namespace quobe
