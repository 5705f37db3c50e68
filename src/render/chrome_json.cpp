// Chrome Trace Event export (see chrome_json.h). Each event is appended to one pending text in the
// json module's layout ('", "' and '": "' separators, keys in the event dict's order), so the
// file is the same byte for byte as the interpreted writer's. Extras made of plain values are
// written here; only the rare extra that needs repr() or a container goes through the sink.
//
// The walk keeps shared references to the nodes it has yet to visit: the sink's calls and signal
// handlers run interpreter code, which may unlink or release nodes, and the walk must neither read
// freed memory nor stop. It visits a node reached by several paths once per path.
#include "render/chrome_json.h"

#include "py/json_value.h"
#include "py/signals.h"
#include "py/text.h"
#include "render/json_text.h"

#include <cmath>
#include <string_view>

namespace quobe {

namespace {

constexpr uint64_t kTickMask = 0xFFFF;  // quobe.walk.TICK_MASK
constexpr std::string_view kEventHead = ",\n{\"name\": ";
constexpr std::string_view kEventKind = ", \"cat\": \"quobe\", \"ph\": \"X\", \"ts\": ";
constexpr std::string_view kDur = ", \"dur\": ";

// The event text after "dur": '", "pid": P, "tid": T, "args": "'.
std::string place_text(const ChromeThread &thread) {
    std::string text = ", \"pid\": ";
    text += thread.pid;
    text += ", \"tid\": ";
    append_json_int(text, thread.tid);
    text += ", \"args\": ";
    return text;
}

}  // namespace

ChromeCounts write_chrome_events(const std::vector<ChromeThread> &threads, double scale,
                                 std::size_t chunk, const ChromeSink &sink) {
    ChromeCounts counts;
    std::string pending;
    pending.reserve(chunk + (chunk >> 3));
    std::vector<NodePtr> stack;
    SignalCheck signals;
    uint64_t seen = 0;
    for (const ChromeThread &thread : threads) {
        if (!thread.root) {
            continue;
        }
        const std::string place = place_text(thread);
        const double offset = thread.offset;
        stack.push_back(thread.root);
        while (!stack.empty()) {
            const NodePtr node = std::move(stack.back());
            stack.pop_back();
            ++seen;
            if (sink.tick && (seen & kTickMask) == 0) {
                sink.tick(seen);
            }
            signals.tick();
            const double start = node->start;
            const double end = node->end;
            bool written = false;
            if (is_virtual_pair(start, end)) {
                ++counts.virtual_nodes;
            } else if (!(std::isfinite(start) && std::isfinite(end))) {
                ++counts.non_finite;
            } else if (end < start) {
                ++counts.negative;
            } else {
                // Two roundings, as the interpreted writer makes them (the build keeps the
                // compiler from fusing them).
                const double ts = start * scale + offset;
                const double dur = (end - start) * scale;
                if (!(std::isfinite(ts) && std::isfinite(dur))) {
                    ++counts.non_finite;
                } else {
                    const std::string &name = node->name;
                    check_utf8(name);  // a name set from bytes fails as reading it would
                    pending.append(kEventHead);
                    append_json_string_utf8(pending, name);
                    pending.append(kEventKind);
                    append_json_float(pending, ts);
                    pending.append(kDur);
                    append_json_float(pending, dur);
                    pending.append(place);
                    if (!append_plain_json_object(pending, node->extra.ptr())) {
                        sink.odd_args(pending, *node);
                    }
                    pending.push_back('}');
                    ++counts.events;
                    written = true;
                }
            }
            if (written && pending.size() >= chunk) {
                sink.flush(pending);
                pending.clear();
            }
            // Children are read once the node is handled, as the interpreted walk reads them
            // when it resumes after the node.
            const ChildList &children = node->nodes;
            for (auto child = children.rbegin(); child != children.rend(); ++child) {
                stack.push_back(*child);
            }
        }
    }
    if (!pending.empty()) {
        sink.flush(pending);
        pending.clear();
    }
    return counts;
}

}  // namespace quobe
