// The node record "n1*[name,start,end,nid$extra children]". The writer assembles the whole
// record in one native buffer with an explicit stack, so depth never reaches the native stack,
// and makes a str of it once. The reader walks the UTF-8 bytes of the record in place, once.
#include "serial/records.h"

#include "py/dict.h"
#include "py/signals.h"
#include "py/text.h"
#include "serial/float_text.h"
#include "serial/pickle.h"
#include "serial/record_text.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace quobe {

namespace {

// Paths shorter than this are not checked for cycles: a cycle makes the path grow without end,
// so it is caught once the repeated nodes reach this depth, while ordinary trees pay nothing.
constexpr std::size_t kCycleCheckDepth = 64;
// Names listed in full in a cycle message before it is shortened.
constexpr std::size_t kCycleNamesShown = 12;

[[noreturn]] void throw_cycle(const std::vector<const Node *> &path, const Node *repeated) {
    // The nearest earlier occurrence of the repeated node closes the cycle. Both occurrences lie
    // at or beyond the checked depth, so the nodes between them are distinct.
    std::size_t from = path.size();
    while (from > 0 && path[from - 1] != repeated) {
        --from;
    }
    from = from == 0 ? 0 : from - 1;
    std::vector<const Node *> cycle(path.begin() + static_cast<std::ptrdiff_t>(from), path.end());
    // Name it from the node through which the path first entered it.
    std::unordered_set<const Node *> members(cycle.begin(), cycle.end());
    const Node *entry = repeated;
    for (const Node *node : path) {
        if (members.count(node) != 0) {
            entry = node;
            break;
        }
    }
    std::size_t shift = 0;
    while (shift < cycle.size() && cycle[shift] != entry) {
        ++shift;
    }
    std::rotate(cycle.begin(), cycle.begin() + static_cast<std::ptrdiff_t>(shift % cycle.size()),
                cycle.end());
    cycle.push_back(cycle.front());
    std::string message = "the node graph contains a cycle of " + std::to_string(cycle.size() - 1) +
                          " node" + (cycle.size() == 2 ? "" : "s") + ": ";
    for (std::size_t k = 0; k < cycle.size(); ++k) {
        if (cycle.size() > kCycleNamesShown && k == kCycleNamesShown / 2) {
            message += "... -> ";
            k = cycle.size() - kCycleNamesShown / 2;
        }
        message += repr_for_message(cycle[k]->name);
        if (k + 1 < cycle.size()) {
            message += " -> ";
        }
    }
    throw std::invalid_argument(message);
}

void append_node_head(std::string &out, const Node &node) {
    // The fixed-size part after the name goes through one small buffer and one append.
    char tail[3 * kFloatTextMax + 8];
    char *p = tail;
    *p++ = ',';
    p = write_float_text(p, node.start);
    *p++ = ',';
    p = write_float_text(p, node.end);
    *p++ = ',';
    p = std::to_chars(p, p + 10, node.nid).ptr;
    *p++ = '$';
    out += '[';
    out += node.name;
    out.append(tail, p);
    serialize_extra(out, node.extra);
}

// Writes the node text of `top` and its subtree, depth first, a node before its children. A node
// shared by several parents is written once per path. A missing child is skipped.
void append_node_text(std::string &out, const NodePtr &top) {
    struct Step {
        NodePtr node;
        bool close;
    };
    std::vector<Step> work;
    std::vector<const Node *> path;
    std::unordered_set<const Node *> deep_path;  // path entries at kCycleCheckDepth and beyond
    work.push_back({top, false});
    // A signal handler may change or drop nodes between two steps: the work list holds every node
    // it will still visit and, through the close steps, every node on the path.
    SignalCheck signals;
    while (!work.empty()) {
        Step step = std::move(work.back());
        work.pop_back();
        if (step.close) {
            out += ']';
            if (path.size() > kCycleCheckDepth) {
                deep_path.erase(path.back());
            }
            path.pop_back();
            continue;
        }
        signals.tick();
        const Node *node = step.node.get();
        if (path.size() >= kCycleCheckDepth && !deep_path.insert(node).second) {
            throw_cycle(path, node);
        }
        path.push_back(node);
        // The extra's str() may run interpreter code; the step keeps the node alive meanwhile,
        // and its children are read only afterwards.
        append_node_head(out, *node);
        work.push_back({std::move(step.node), true});
        const auto &kids = node->nodes;
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
            if (*it) {
                work.push_back({*it, false});
            }
        }
    }
}

constexpr const char *kNodeRecord = "node record";

// Checks the version between the kind letter and the first "*" and returns the position of that
// "*"; the body of the record follows it.
std::size_t check_version(std::string_view s) {
    const std::size_t star = s.find('*');
    if (star == std::string_view::npos) {
        throw std::invalid_argument(std::string(s));
    }
    std::string_view version_text = star >= 1 ? s.substr(1, star - 1) : std::string_view();
    int32_t version = read_int32(version_text, kNodeRecord, "version");
    if (version != 1) {
        throw std::invalid_argument("node record: unsupported version " + std::to_string(version) +
                                    " (only version 1 is known)");
    }
    return star;
}

// The first four comma-separated fields of a node head; further fields are ignored.
struct HeadFields {
    std::string_view field[4];
};

// Cuts the head gathered before the "$" at byte `at` of the record.
HeadFields cut_head(std::string_view pending, std::size_t at) {
    HeadFields head;
    bool complete = !pending.empty();
    std::size_t begin = 0;
    for (int k = 0; k < 4 && complete; ++k) {
        complete = begin <= pending.size();  // past the end: fewer than four fields
        std::size_t comma = pending.find(',', begin);
        std::size_t stop = comma == std::string_view::npos ? pending.size() : comma;
        head.field[k] = complete ? pending.substr(begin, stop - begin) : std::string_view();
        begin = comma == std::string_view::npos ? pending.size() + 1 : comma + 1;
    }
    if (!complete) {
        throw std::invalid_argument(
            "node record: a node needs name,start,end,nid before '$' at byte " +
            std::to_string(at) + ", found " + quote_excerpt(pending));
    }
    return head;
}

// The place of a node's dictionary text in the body.
struct ExtraText {
    std::size_t begin;
    std::size_t length;
};

// Reads the "length#" after the "$" at body position `dollar` (byte `at` of the record) and checks
// that the dictionary text it announces lies inside the body.
ExtraText cut_extra(std::string_view body, std::size_t dollar, std::size_t at) {
    std::size_t hash = body.find('#', dollar + 1);
    if (hash == std::string_view::npos) {
        throw std::invalid_argument("node record: the '$' at byte " + std::to_string(at) +
                                    " has no '#' after it");
    }
    int32_t length =
        read_int32(body.substr(dollar + 1, hash - dollar - 1), kNodeRecord, "extra length");
    if (length < 0) {
        throw std::invalid_argument("node record: negative extra length " + std::to_string(length) +
                                    " at byte " + std::to_string(at + 1));
    }
    ExtraText extra{hash + 1, static_cast<std::size_t>(length)};
    if (extra.length > body.size() - extra.begin) {
        throw std::invalid_argument("node record: extra length " + std::to_string(length) +
                                    " at byte " + std::to_string(at + 1) +
                                    " runs past the end of the record");
    }
    return extra;
}

// What reading makes of the record: each "[" links a new temporary node below the open one, "]"
// closes it (the scratch root at the bottom is never closed), and each head fills the open node.
// The nodes being built are reachable from nothing but the reading call, so a signal handler that
// runs meanwhile cannot change them; an exception it raises drops them all.
class NodeBuilder {
public:
    explicit NodeBuilder(DictTextReader &dicts) : scratch_(create_virtual_node_()), dicts_(dicts) {
        open_.push_back(scratch_.get());
    }

    void open_node() {
        NodePtr node = create_tmp_node();
        Node *raw = node.get();
        open_.back()->append(std::move(node));
        open_.push_back(raw);
    }
    void close_node() {
        if (open_.size() >= 2) {
            open_.pop_back();
        }
    }
    void fill_node(const HeadFields &head, std::string_view extra_text) {
        Node &node = *open_.back();
        node.set_name(std::string(head.field[0]));
        node.start = read_double(head.field[1], kNodeRecord, "start");
        node.end = read_double(head.field[2], kNodeRecord, "end");
        node.nid = static_cast<uint32_t>(read_int32(head.field[3], kNodeRecord, "nid"));
        if (!extra_text.empty()) {
            node.extra = dicts_.read(extra_text);
        }
    }
    bool has_node() const { return !scratch_->nodes.empty(); }
    NodePtr first_node() const { return scratch_->nodes.front(); }

private:
    NodePtr scratch_;
    DictTextReader &dicts_;
    std::vector<Node *> open_;
};

// What checking makes of it: only the height the builder's stack would have, and whether a node
// was opened directly below the scratch root.
class ShapeCheck {
public:
    void open_node() {
        if (open_ == 1) {
            has_node_ = true;
        }
        ++open_;
    }
    void close_node() {
        if (open_ >= 2) {
            --open_;
        }
    }
    void fill_node(const HeadFields &, std::string_view) {}
    bool has_node() const { return has_node_; }

private:
    std::size_t open_ = 1;
    bool has_node_ = false;
};

// Walks a node record once, handing its structure to `nodes` (a NodeBuilder or a ShapeCheck).
// Both follow the same steps, so the check refuses exactly the shapes that reading refuses.
template <class Nodes>
void walk_node_record(std::string_view s, Nodes &nodes) {
    const std::size_t star = check_version(s);
    const std::string_view body = s.substr(star + 1);
    const std::size_t n = body.size();
    std::string pending;  // the head text since the last "[", "]" or dictionary text
    SignalCheck signals;
    std::size_t i = 0;
    while (i < n) {
        const char c = body[i];
        if (c == '[') {
            signals.tick();
            nodes.open_node();
            ++i;
        } else if (c == ']') {
            nodes.close_node();
            ++i;
        } else if (c == '$') {
            const std::size_t at = star + 1 + i;
            const HeadFields head = cut_head(pending, at);
            const ExtraText extra = cut_extra(body, i, at);
            nodes.fill_node(head, body.substr(extra.begin, extra.length));
            pending.clear();
            i = extra.begin + extra.length;
        } else {
            std::size_t j = i + 1;
            while (j < n && body[j] != '[' && body[j] != ']' && body[j] != '$') {
                ++j;
            }
            pending.append(body.data() + i, j - i);
            i = j;
        }
    }
    if (!nodes.has_node()) {
        throw std::invalid_argument("node record: no node after '*' in " + quote_excerpt(s));
    }
}

}  // namespace

NodePtr read_node_record(std::string_view record, DictTextReader *dicts) {
    DictTextReader own_dicts;
    NodeBuilder builder(dicts != nullptr ? *dicts : own_dicts);
    walk_node_record(record, builder);
    return builder.first_node();
}

void check_node_record(std::string_view record) {
    ShapeCheck check;
    walk_node_record(record, check);
}

void append_node_record(std::string &out, const NodePtr &node) {
    out += "n1*";
    if (node) {
        append_node_text(out, node);
    }
}

py::str serialize_node_(const NodePtr &node) {
    std::string out;
    append_node_record(out, node);
    return str_from_utf8(out);
}

NodePtr deserialize_node_(const py::str &record) { return read_node_record(utf8_of(record)); }

}  // namespace quobe
