// Binding of the recording file's native reader (version 2): python/quobe/recording.py hands it
// the whole file and wraps what it refuses in RecordingError.
#include "module/register.h"
#include "serial/stream_reader.h"

#include <pybind11/stl.h>

#include <string_view>

namespace py = pybind11;

namespace quobe {

namespace {

// The bytes of a bytes, bytearray or memoryview, read in place: the exporter keeps them from
// moving (a bytearray cannot be resized) until the view is released.
class ByteView {
public:
    explicit ByteView(const py::object &source) {
        if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
    }
    ByteView(const ByteView &) = delete;
    ByteView &operator=(const ByteView &) = delete;
    ~ByteView() { PyBuffer_Release(&view_); }
    std::string_view bytes() const {
        return std::string_view(static_cast<const char *>(view_.buf),
                                static_cast<std::size_t>(view_.len));
    }

private:
    Py_buffer view_{};
};

// What a file cut short holds (None for a complete one).
py::object cut_short_info(const stream::ReadRecording &read) {
    if (read.complete) {
        return py::none();
    }
    py::dict cut;
    cut["calls"] = read.calls;
    cut["threads"] = read.threads;
    cut["covered_us"] = read.covered_us;
    cut["inside_frame"] = read.torn;
    return std::move(cut);
}

py::tuple read_recording2(const py::object &buffer, bool tasks) {
    stream::ReadRecording read;
    {
        ByteView view(buffer);
        try {
            read = stream::read_recording(view.bytes(), tasks);
        } catch (const stream::Corrupted &error) {
            throw py::value_error(error.what());
        }
    }
    py::list trees;
    for (TreePtr &tree : read.trees) {
        trees.append(py::cast(std::move(tree)));
    }
    py::list stats;
    for (ForestStats &s : read.stats) {
        stats.append(py::cast(std::move(s)));
    }
    py::dict info;
    info["frames"] = read.frames;
    info["processes"] = read.processes;
    info["threads"] = read.threads;  // trees replayed from process sections; the rest are records
    info["complete"] = read.complete;
    info["cut_short"] = cut_short_info(read);
    return py::make_tuple(trees, stats, info);
}

// Reads `buffer` into `profile`; false when the file holds several processes, tree records or
// sections of one task per thread (the caller reads the trees instead).
bool count_events(const py::object &buffer, stream::ReadProfile &profile,
                  stream::ReadRecording &read) {
    {
        ByteView view(buffer);
        try {
            read = stream::read_profile(view.bytes(), profile);
        } catch (const stream::Corrupted &error) {
            throw py::value_error(error.what());
        }
    }
    return !profile.saved_trees && !profile.task_sections && read.processes == 1;
}

// What the trees' extras would tell besides the counted figures, as a dict.
py::dict counted_dict(stream::ReadProfile &profile, stream::ReadRecording &read) {
    py::list threads;
    for (const stream::ProfileThread &t : profile.threads) {
        py::dict thread;
        thread["tid"] = t.tid;
        thread["pid"] = t.pid;
        thread["opened"] = t.opened;
        thread["replaced_us"] = t.replaced_us ? py::object(py::float_(*t.replaced_us)) : py::none();
        py::list gaps;
        for (const auto &[from, to] : t.gaps) {
            gaps.append(py::make_tuple(from, to));
        }
        thread["gaps"] = gaps;
        thread["lost"] = t.lost;
        thread["lost_at_us"] = t.lost_at_us;
        thread["dropped"] = t.dropped;
        thread["dropped_until_us"] = t.dropped_until_us;
        thread["first_us"] = t.first_us ? py::object(py::float_(*t.first_us)) : py::none();
        thread["last_us"] = t.last_us ? py::object(py::float_(*t.last_us)) : py::none();
        threads.append(thread);
    }
    py::dict places;
    for (const auto &[name, place] : profile.places) {
        places[py::str(name)] = py::make_tuple(place.first, place.second);
    }
    py::list stats;
    for (ForestStats &s : read.stats) {
        stats.append(py::cast(std::move(s)));
    }
    py::dict result;
    result["threads"] = threads;
    result["places"] = places;
    result["min_duration_us"] = profile.min_duration_us > 0.0
                                    ? py::object(py::float_(profile.min_duration_us))
                                    : py::none();
    result["stats"] = stats;
    result["cut_short"] = cut_short_info(read);
    return result;
}

// Counted from the events when the file holds one recorded process and no tree records; None
// otherwise (the caller reads the trees).
py::object read_profile2(const py::object &buffer, uint32_t max_depth, const py::object &progress) {
    uint64_t reported = 0;
    stream::ReadProfile profile(call_stats_options(max_depth, progress, reported));
    stream::ReadRecording read;
    if (!count_events(buffer, profile, read)) {
        return py::none();
    }
    py::tuple counted = call_stats_result(profile.calls.finish());
    py::dict result = counted_dict(profile, read);
    result["calls"] = counted;
    return std::move(result);
}

// The stack trees of the threads (or of all threads merged), made from the events under the
// same condition as read_profile2.
py::object read_stacks2(const py::object &buffer, bool merge, bool calls) {
    uint64_t reported = 0;
    stream::ReadProfile profile(call_stats_options(0, py::none(), reported));
    profile.stacks = true;
    profile.merge_stacks = merge;
    profile.stack_calls = calls;
    stream::ReadRecording read;
    if (!count_events(buffer, profile, read)) {
        return py::none();
    }
    py::list stacks;
    for (StackTree &tree : profile.stack_trees) {
        stacks.append(py::cast(std::move(tree)));
    }
    py::dict result = counted_dict(profile, read);
    result["stacks"] = stacks;
    if (calls) {
        result["calls"] = call_stats_result(profile.calls.finish());
    }
    return std::move(result);
}

}  // namespace

void register_recording(py::module_ &m) {
    m.def("_read_profile2", &read_profile2, py::arg("buffer"), py::arg("max_depth") = 0,
          py::arg("progress") = py::none(),
          "The call statistics of a recording file of version 2 counted from its events, "
          "without trees: a dict of 'calls' (as call_stats gives them), 'threads', 'places', "
          "'min_duration_us', 'stats' and 'cut_short'; None when the file holds several "
          "processes, tree records or one asyncio task's events per thread (a web request's). "
          "ValueError with a one-line detail for a damaged file");
    m.def("_read_stacks2", &read_stacks2, py::arg("buffer"), py::arg("merge") = false,
          py::arg("calls") = false,
          "The calls of a recording file of version 2 merged by their path of span names, from "
          "its events without trees: a dict as _read_profile2 gives, with 'stacks' (a StackTree "
          "per thread in the order of 'threads', or one for all threads with merge) in place of "
          "'calls' (or besides them, with calls); None where _read_profile2 gives None");
    m.def("_read_recording2", &read_recording2, py::arg("buffer"), py::arg("tasks") = false,
          "(trees, stats, info) of a whole recording file of version 2 (bytes, bytearray or "
          "memoryview, read in place); with tasks, the task trees of its threads instead of "
          "their trees. ValueError with a one-line detail for a damaged file");
}

}  // namespace quobe
