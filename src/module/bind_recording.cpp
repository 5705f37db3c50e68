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

py::tuple read_recording2(const py::object &buffer) {
    stream::ReadRecording read;
    {
        ByteView view(buffer);
        try {
            read = stream::read_recording(view.bytes());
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
    info["complete"] = read.complete;
    if (read.complete) {
        info["cut_short"] = py::none();
    } else {
        py::dict cut;
        cut["calls"] = read.calls;
        cut["threads"] = read.threads;
        cut["covered_us"] = read.covered_us;
        cut["inside_frame"] = read.torn;
        info["cut_short"] = cut;
    }
    return py::make_tuple(trees, stats, info);
}

}  // namespace

void register_recording(py::module_ &m) {
    m.def("_read_recording2", &read_recording2, py::arg("buffer"),
          "(trees, stats, info) of a whole recording file of version 2 (bytes, bytearray or "
          "memoryview, read in place); ValueError with a one-line detail for a damaged file");
}

}  // namespace quobe
