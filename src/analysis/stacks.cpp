// Stack aggregation and the open/close event stream (see stacks.h).
// A child entry is found by one hash lookup keyed by (parent entry, name id), so merging costs a
// constant per call whatever the fan-out; names are interned once per distinct string.
#include "analysis/stacks.h"

#include "analysis/span_length.h"

#include "serial/float_text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <stdexcept>

namespace quobe {

namespace {

using ChildIter = std::list<NodePtr>::const_iterator;

// Callers of a collapsed stack are separated by ";": a semicolon inside a name would split it.
void append_frame(std::string &out, const std::string &name) {
    std::size_t from = out.size();
    out += name;
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), ';', '_');
}

}  // namespace

uint32_t NameTable::intern(const std::string &name) {
    auto found = ids_.find(std::string_view(name));
    if (found != ids_.end()) {
        return found->second;
    }
    if (names_.size() >= std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("too many distinct span names");
    }
    auto id = static_cast<uint32_t>(names_.size());
    names_.push_back(name);
    ids_.emplace(std::string_view(names_.back()), id);
    return id;
}

StackTree::StackTree() { entries_.emplace_back(); }

uint32_t StackTree::child_of(uint32_t parent, uint32_t name) {
    if (entries_.size() >= IndexTable::kEmpty) {
        throw std::length_error("too many distinct call paths");
    }
    // The key is the whole (parent, name) pair, so an equal hash is the same path.
    const uint64_t key = (static_cast<uint64_t>(parent) << 32) | name;
    const auto index = static_cast<uint32_t>(entries_.size());
    const uint32_t found = child_index_.find_or_add(
        key, [](uint32_t) { return true; }, index);
    if (found != IndexTable::kEmpty) {
        return found;
    }
    StackEntry entry;
    entry.name = name;
    entry.parent = parent;
    entry.depth = entries_[parent].depth + 1;
    entries_.push_back(std::move(entry));
    entries_[parent].children.push_back(index);
    return index;
}

void StackTree::add_calls(const Node &root) {
    struct Frame {
        const Node *node;
        ChildIter next;
        uint32_t entry;
        double span;
        double callees;  // sum of the spans of the children visited so far
    };
    std::vector<Frame> stack;
    stack.push_back({&root, root.nodes.begin(), 0, 0.0, 0.0});
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.node->nodes.end()) {
            if (stack.size() > 1) {
                entries_[top.entry].self += self_length(top.span, top.callees);
            }
            stack.pop_back();
            continue;
        }
        const Node &child = **top.next;
        ++top.next;
        double span = span_length(child);
        uint32_t parent = top.entry;
        top.callees += span;
        // Calls in a loop repeat the previous callee: a name comparison spares the lookups.
        uint32_t index = entries_[parent].last_callee;
        if (index == 0 || names_.name(entries_[index].name) != child.name) {
            index = child_of(parent, names_.intern(child.name));
            entries_[parent].last_callee = index;
        }
        StackEntry &entry = entries_[index];
        entry.calls += 1;
        entry.total += span;
        if (parent == 0) {
            entries_[0].total += span;
        }
        ++calls_;
        // `top` may dangle after this push.
        stack.push_back({&child, child.nodes.begin(), index, span, 0.0});
    }
    entries_[0].calls = calls_;
}

void StackTree::open_call(uint32_t name, double start) {
    open_.push_back(OpenCall{name, 0, start, 0.0, false});
}

void StackTree::close_call(double end, double min_duration) {
    const std::size_t at = open_.size() - 1;
    const OpenCall call = open_[at];
    open_.pop_back();
    if (min_duration > std::fabs(end - call.start) && !call.kept_callee) {
        made_ = std::min(made_, open_.size());
        return;
    }
    // The entries of this call's callers (all kept, since they have a kept callee), then its own.
    for (; made_ < at; ++made_) {
        OpenCall &made = open_[made_];
        made.entry = entry_of(made_ == 0 ? 0 : open_[made_ - 1].entry, made.name);
    }
    // Its own entry is made already when an earlier call it made was kept.
    const uint32_t entry =
        made_ > at ? call.entry : entry_of(at == 0 ? 0 : open_[at - 1].entry, call.name);
    made_ = at;
    const double span = span_length(call.start, end);
    add_call(entry, span, self_length(span, call.callees));
    if (at != 0) {
        open_[at - 1].callees += span;
        open_[at - 1].kept_callee = true;
    }
}

std::string StackTree::folded(const std::string &prefix) const {
    std::string out;
    fold(prefix, std::numeric_limits<std::size_t>::max(),
         [&out](std::string &piece) { out.swap(piece); });
    return out;
}

void StackTree::fold(const std::string &prefix, std::size_t chunk,
                     const std::function<void(std::string &)> &flush) const {
    std::string out;
    std::string path;
    append_frame(path, prefix);
    // Running sum of self times in output order: each line gets the increase of its rounding.
    double running = 0.0;
    long long printed = 0;
    struct Frame {
        uint32_t entry;
        std::size_t next_child;
        std::size_t path_length;  // length of `path` before this entry's frame was added
    };
    std::vector<Frame> stack;
    stack.push_back({0, 0, path.size()});
    while (!stack.empty()) {
        Frame &top = stack.back();
        const StackEntry &entry = entries_[top.entry];
        if (top.next_child == entry.children.size()) {
            path.resize(top.path_length);
            stack.pop_back();
            continue;
        }
        uint32_t index = entry.children[top.next_child++];
        const StackEntry &child = entries_[index];
        std::size_t length = path.size();
        if (!path.empty()) {
            path += ';';
        }
        append_frame(path, names_.name(child.name));
        running += child.self;
        // Past 2^62 (spans of 10^5 years and more in microseconds) no count is printed: the
        // rounding would overflow.
        long long rounded = running < 0x1p62 ? std::llround(running) : printed;
        if (rounded != printed) {
            out += path;
            out += ' ';
            out += std::to_string(rounded - printed);
            out += '\n';
            printed = rounded;
            if (out.size() >= chunk) {
                flush(out);
                out.clear();
            }
        }
        stack.push_back({index, 0, length});
    }
    if (!out.empty()) {
        flush(out);
    }
}

std::vector<StackBox> StackTree::layout(double min_total) const {
    std::vector<StackBox> boxes;
    std::vector<StackBox> pending;
    pending.push_back({0, 0.0, entries_[0].total});
    std::vector<uint32_t> order;
    while (!pending.empty()) {
        StackBox box = pending.back();
        pending.pop_back();
        if (box.entry != 0) {
            boxes.push_back(box);
        }
        const StackEntry &entry = entries_[box.entry];
        double callees = 0.0;
        for (uint32_t child : entry.children) {
            callees += entries_[child].total;
        }
        double scale = callees > box.width ? box.width / callees : 1.0;
        order.clear();
        for (uint32_t child : entry.children) {
            double width = entries_[child].total * scale;
            // Widths are finite unless the spans add up past the largest double.
            if (width >= min_total && width > 0.0 && std::isfinite(width)) {
                order.push_back(child);
            }
        }
        std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
            return entries_[a].total > entries_[b].total;
        });
        // Offsets from the left, then pushed in reverse so the heaviest child comes out first.
        std::size_t base = pending.size();
        double offset = box.offset;
        for (uint32_t child : order) {
            double width = entries_[child].total * scale;
            pending.push_back({child, offset, width});
            offset += width;
        }
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(base), pending.end());
    }
    return boxes;
}

void append_open_close_events(std::string &out, const Node &root, NameTable &frames, double &first,
                              double &last) {
    struct Frame {
        const Node *node;
        ChildIter next;
        uint32_t frame;
        double close;  // the time this call closes at; its callees stay within it
    };
    constexpr double kNoLimit = std::numeric_limits<double>::infinity();
    std::vector<Frame> stack;
    stack.push_back({&root, root.nodes.begin(), 0, kNoLimit});
    bool any = false;
    double at = 0.0;  // time of the latest event
    auto append_event = [&out](char type, uint32_t frame, double time) {
        if (out.size() > 0 && out.back() != '[') {
            out += ',';
        }
        out += "{\"type\":\"";
        out += type;
        out += "\",\"frame\":";
        out += std::to_string(frame);
        out += ",\"at\":";
        append_float_text(out, time);
        out += '}';
    };
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.node->nodes.end()) {
            if (stack.size() > 1) {
                at = top.close;
                append_event('C', top.frame, at);
            }
            stack.pop_back();
            continue;
        }
        const Node &child = **top.next;
        ++top.next;
        double limit = top.close;
        double open = child.start;
        if (!any) {
            at = std::isfinite(open) ? open : 0.0;
            first = at;
            any = true;
        }
        // Not before the previous event (a NaN start fails the test and takes `at`), and not
        // after the caller closes.
        if (!(open >= at) || !std::isfinite(open)) {
            open = at;
        }
        if (open > limit) {
            open = limit;
        }
        // From where it opens, a call lasts as long as span_length allows: one that would end
        // before that, or never, closes where it opens. It closes no later than its caller.
        // `open` is finite, so `close` is.
        double close = span_length(open, child.end) > 0.0 ? child.end : open;
        if (close > limit) {
            close = limit;
        }
        uint32_t frame = frames.intern(child.name);
        at = open;
        append_event('O', frame, at);
        stack.push_back({&child, child.nodes.begin(), frame, close});
    }
    if (any) {
        last = at;
    }
}

}  // namespace quobe
