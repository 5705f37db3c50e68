// Binding of the Chrome Trace Event writer: chrome_events(threads, scale, write, odd_args,
// tick=None, chunk=4 MiB). quobe.chrome writes the file's header and closing part around it.
#include "module/register.h"
#include "py/text.h"
#include "render/chrome_json.h"

#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace quobe {

namespace {

// Turns Python tuples into ChromeThread records, wraps the Python callables in a ChromeSink and
// lets write_chrome_events drive the work. While it walks the nodes, control comes back into
// Python through the sink: flush hands over finished text, odd_args asks for the JSON of unusual
// extras, and tick reports progress. The sink's lambdas hold references to chrome_events'
// arguments, so the sink must not outlive that call.
constexpr const char *kChromeEventsDoc =
    "Write the complete events of the trees' nodes, each preceded by ',\\n', through "
    "write(text) in pieces of about `chunk` characters. threads holds (root or None, pid, tid, "
    "offset) per tree; scale is the microseconds per unit of the values. odd_args(extra) "
    "returns the JSON text of the args of a node whose extra holds more than str keys with "
    "str, int, float, bool or None values; tick, when given, is called with the number of "
    "nodes met every 65,536 nodes. Returns (events, virtual, non_finite, negative).";

constexpr std::size_t kDefaultChunk = std::size_t{4} << 20;

using ThreadItem = std::tuple<NodePtr, py::int_, int64_t, double>;

py::tuple chrome_events(const std::vector<ThreadItem> &items, double scale, const py::object &write,
                        const py::object &odd_args, const py::object &tick, std::size_t chunk) {
    std::vector<ChromeThread> threads;
    threads.reserve(items.size());
    for (const ThreadItem &item : items) {
        ChromeThread thread;
        thread.root = std::get<0>(item);
        // The pid goes through Python's str, so an int of any size keeps all its digits. The bytes
        // are copied into a std::string before the temporary str goes away.
        thread.pid = std::string(utf8_of(py::str(py::handle(std::get<1>(item)))));
        thread.tid = std::get<2>(item);
        thread.offset = std::get<3>(item);
        threads.push_back(std::move(thread));
    }
    ChromeSink sink;
    // py::str decodes the piece as UTF-8, so a piece must end on a whole character; a split one
    // would raise here.
    sink.flush = [&write](const std::string &text) { write(py::str(text)); };
    sink.odd_args = [&odd_args](std::string &out, const Node &node) {
        // A node without a dict is passed a new empty one, and the node itself stays as it was.
        py::object text = odd_args(node.extra ? node.extra : py::dict());
        out.append(utf8_of(text));
    };
    if (!tick.is_none()) {
        sink.tick = [&tick](uint64_t seen) { tick(seen); };
    }
    // A chunk of 0 means the default, 4 << 20 = 4,194,304.
    const ChromeCounts counts =
        write_chrome_events(threads, scale, chunk == 0 ? kDefaultChunk : chunk, sink);
    return py::make_tuple(counts.events, counts.virtual_nodes, counts.non_finite, counts.negative);
}

}  // namespace

void register_chrome(py::module_ &m) {
    m.def("chrome_events", &chrome_events, py::arg("threads"), py::arg("scale"), py::arg("write"),
          py::arg("odd_args"), py::arg("tick") = py::none(), py::arg("chunk") = kDefaultChunk,
          kChromeEventsDoc);
}

}  // namespace quobe
