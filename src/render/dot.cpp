// DOT export of a tree. DOT nodes are identified by the tree nodes' names, so nodes sharing a name
// are one DOT node; the virtual root (any name beginning "None") is drawn as "+", and the leaf with
// the largest span becomes a record showing its name and span.
//
// The export runs in three steps:
//  1. A preorder depth-first walk with an explicit stack, so the depth of a tree never reaches the
//     native stack. It lists every visit (a node shared by several parents is visited once per
//     path) with its name, the name's hash and its parent, and finds the longest leaf. The nodes on
//     the current path are tracked, so that a node linked below its own descendant (possible with
//     Node.append) is refused instead of walked forever.
//  2. The label set and the edge map are filled from those lists. Knowing the number of visits
//     first lets both containers be sized once, and the hash computed while the name was at hand
//     spares a second read of the name, which matters on large trees where every read of a
//     scattered node is a cache miss.
//  3. The text is written: node statements and edge groups in the order the walk first met their
//     names (one of the orders the hash containers could give), so the names are read front to
//     back.
// The export runs no interpreter code other than pending signal handlers, which it lets run every
// few thousand steps so that Ctrl-C takes effect promptly. The names are held as views of the
// nodes' own names; a handler that changed any node (its children or name) or released one may
// have left those views stale, so the export then stops with an error instead of reading them.
//
// Names are written between double quotes with `"` and `\` escaped; the record label also escapes
// the characters a record label gives a meaning to. The text is appended piece by piece instead of
// going through the formatter line by line; each piece is checked against the formatter's limit,
// so a piece too long to format still fails with the formatter's error.
#include "core/tree.h"
#include "py/signals.h"
#include "render/format.h"

#include <climits>
#include <cstring>
#include <functional>
#include <list>
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quobe {

namespace {

constexpr const char *kSettingsForm =
    "\tnode [shape=%s margin=0 fontcolor=blue fontsize=9 width=0.5 style=filled]\n"
    "\tedge [fontsize=8]\n\trankdir=LR\n\n";
constexpr const char *kLongestLeafForm =
    "[shape=record color=green style=filled fillcolor=yellow label=\"%s | %.6f \"]";
constexpr std::string_view kOpening = "digraph tree{\n";
constexpr std::string_view kRootStatement =
    "\t\"+\" [shape=\"doublecircle\" color=\"orange\" style=\"filled\" fillcolor=\"green\"]";
constexpr std::string_view kStatementEnd = ";\n";
constexpr std::string_view kRootEdgeHead = "\t\"+\" -> \"";
constexpr std::string_view kEdgeHead = "\t\"";
constexpr std::string_view kEdgeArrow = "\" -> \"";
constexpr std::string_view kEdgeEnd = "\";\n";
constexpr std::string_view kClosing = "}";

constexpr double kNoLongestSpan = -2147483648.0;

// The signal check of the export's loops (see the top of this file).
class ExportGuard {
public:
    void tick() {
        if (signals_.tick() && graph_changes() != changes_) {
            throw std::runtime_error(
                "Tree.to_dot_string: the tree changed while it was being exported (a signal "
                "handler changed or released a node)");
        }
    }

private:
    SignalCheck signals_;
    uint64_t changes_ = graph_changes();
};

// A name together with its hash, computed once.
struct Name {
    std::string_view text;
    std::size_t hash;
};

struct NameHash {
    std::size_t operator()(const Name &name) const noexcept { return name.hash; }
};

struct NameEqual {
    bool operator()(const Name &a, const Name &b) const noexcept {
        return a.hash == b.hash && a.text == b.text;
    }
};

Name name_of(const Node &node) {
    const std::string_view text = node.name;
    return Name{text, std::hash<std::string_view>{}(text)};
}

using LabelSet = std::pmr::unordered_set<Name, NameHash, NameEqual>;
using EdgeList = std::pmr::vector<std::string_view>;
using EdgeMap = std::pmr::unordered_map<Name, EdgeList, NameHash, NameEqual>;

// A visit of a node with children.
struct ParentVisit {
    Name name;
    std::size_t child_count;
};

// What the walk lists, in preorder. visits[0] is the root; for i >= 1, parent_of[i] is the index
// in `parents` of visit i's parent.
struct Walk {
    std::vector<Name> visits;
    std::vector<std::size_t> parent_of;
    std::vector<ParentVisit> parents;
    std::string_view longest_name;
    double longest_span = kNoLongestSpan;
    // The size of the statements if every visit met a new name, escapes not counted: a node
    // statement per visit and an edge statement per visit but the root. Reserving it costs only
    // address space until written.
    std::size_t text_bound = 0;
};

// The label set, the edge map and the edge lists live in one arena that is released at once. The
// two containers are built in the arena itself and never destroyed: everything they own is arena
// memory, so their destructors would only walk every node to hand back memory that the arena
// releases anyway.
struct DotGraph {
    std::pmr::monotonic_buffer_resource arena;
    LabelSet &labels;
    EdgeMap &edges;
    std::vector<bool> first_meeting;  // per visit: the first visit of its name
    std::vector<const EdgeMap::value_type *> edge_groups_met;

    DotGraph()
        : labels(*new (arena.allocate(sizeof(LabelSet), alignof(LabelSet))) LabelSet(&arena)),
          edges(*new (arena.allocate(sizeof(EdgeMap), alignof(EdgeMap))) EdgeMap(&arena)) {
        labels.max_load_factor(1.0f);
        edges.max_load_factor(1.0f);
    }
    DotGraph(const DotGraph &) = delete;
    DotGraph &operator=(const DotGraph &) = delete;
};

// A name as %s shows it: up to its first NUL byte.
std::string_view shown(std::string_view name) {
    const void *nul = std::memchr(name.data(), '\0', name.size());
    return nul == nullptr
               ? name
               : name.substr(
                     0, static_cast<std::size_t>(static_cast<const char *>(nul) - name.data()));
}

// Names beginning with the virtual node's name stand for the root.
bool names_root(std::string_view name) { return name.substr(0, 4) == "None"; }

bool needs_escape(char c, bool in_record) {
    switch (c) {
        case '"':
        case '\\':
            return true;
        case '|':
        case '{':
        case '}':
        case '<':
        case '>':
            return in_record;
        default:
            return false;
    }
}

std::size_t escaped_size(std::string_view text, bool in_record) {
    std::size_t size = text.size();
    for (char c : text) {
        if (needs_escape(c, in_record)) {
            ++size;
        }
    }
    return size;
}

// Appends a name as %s would show it (up to its first NUL byte), with the escapes added.
void append_escaped(std::string &out, std::string_view name, bool in_record) {
    std::size_t run = 0;  // start of the stretch that needs no escape
    std::size_t i = 0;
    for (; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '\0') {
            break;
        }
        if (needs_escape(c, in_record)) {
            out.append(name.data() + run, i - run);
            out.push_back('\\');
            run = i;
        }
    }
    out.append(name.data() + run, i - run);
}

// The formatter fails on a result longer than INT_MAX bytes; a piece written directly fails the
// same way. The exact length of the shown, escaped names is only worked out when the plain bound
// could exceed the limit.
void ensure_formattable(std::size_t fixed, std::string_view a, std::string_view b = {}) {
    constexpr std::size_t kLimit = static_cast<std::size_t>(INT_MAX);
    if (a.size() + b.size() <= (kLimit - fixed) / 2) {
        return;
    }
    if (fixed + escaped_size(shown(a), false) + escaped_size(shown(b), false) > kLimit) {
        throw std::runtime_error("Error during formatting.");
    }
}

// A name fit for an error message: printable ASCII kept, other bytes as \xNN, long names cut.
std::string printable_name(std::string_view name) {
    constexpr std::size_t kShownBytes = 80;
    static const char kHex[] = "0123456789abcdef";
    std::string text = "'";
    for (std::size_t i = 0; i < name.size() && i < kShownBytes; ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            text.push_back(static_cast<char>(byte));
        } else {
            text += "\\x";
            text.push_back(kHex[static_cast<std::size_t>(byte >> 4)]);
            text.push_back(kHex[static_cast<std::size_t>(byte & 0xF)]);
        }
    }
    text += name.size() > kShownBytes ? "'..." : "'";
    return text;
}

void offer_longest_leaf(Walk &walk, const Node &node) {
    // Only leaves compete; a NaN span never wins, and on a tie the leaf met first stays.
    if (node.nodes.empty() && node.span() > walk.longest_span) {
        walk.longest_name = node.name;
        walk.longest_span = node.span();
    }
}

std::size_t node_statement_bound(std::string_view name) {
    return (names_root(name) ? kRootStatement.size() : kEdgeHead.size() + name.size() + 1) +
           kStatementEnd.size();
}

struct Frame {
    const Node *node;
    std::list<NodePtr>::const_iterator next_child;
    std::size_t parent_index;  // this visit's index in Walk::parents
};

Walk walk_tree(const Node &root, ExportGuard &guard) {
    Walk walk;
    // Until a leaf wins, the longest name is the root's own.
    walk.longest_name = root.name;
    walk.visits.push_back(name_of(root));
    walk.parent_of.push_back(0);
    walk.text_bound = node_statement_bound(root.name);
    offer_longest_leaf(walk, root);
    if (root.nodes.empty()) {
        return walk;
    }
    // Only a node with children can lie on a cycle, so only those are tracked on the path.
    std::unordered_set<const Node *> on_path;
    std::vector<Frame> path;
    on_path.insert(&root);
    walk.parents.push_back(ParentVisit{walk.visits.back(), root.nodes.size()});
    path.push_back(Frame{&root, root.nodes.cbegin(), 0});
    while (!path.empty()) {
        guard.tick();
        Frame &top = path.back();
        if (top.next_child == top.node->nodes.cend()) {
            on_path.erase(top.node);
            path.pop_back();
            continue;
        }
        const Node *child = (top.next_child++)->get();
        if (child == nullptr) {
            continue;  // a missing child is never followed
        }
        walk.visits.push_back(name_of(*child));
        walk.parent_of.push_back(top.parent_index);
        walk.text_bound += node_statement_bound(child->name) + kEdgeHead.size() +
                           top.node->name.size() + kEdgeArrow.size() + child->name.size() +
                           kEdgeEnd.size();
        offer_longest_leaf(walk, *child);
        if (!child->nodes.empty()) {
            if (!on_path.insert(child).second) {
                throw std::invalid_argument(
                    "Tree.to_dot_string: the node graph has a cycle through node " +
                    printable_name(child->name) + " (a node linked below its own descendant)");
            }
            walk.parents.push_back(ParentVisit{walk.visits.back(), child->nodes.size()});
            path.push_back(Frame{child, child->nodes.cbegin(), walk.parents.size() - 1});
            // `top` is stale from here on
        }
    }
    return walk;
}

void fill_labels(DotGraph &graph, const Walk &walk, ExportGuard &guard) {
    graph.labels.reserve(walk.visits.size());
    graph.first_meeting.reserve(walk.visits.size());
    for (const Name &name : walk.visits) {
        guard.tick();
        graph.first_meeting.push_back(graph.labels.insert(name).second);
    }
}

// Each child's name goes to the list of its parent's name, in preorder: the edge is listed before
// the child's subtree, so children of nodes that share a name are gathered under that name in the
// order the walk meets them.
void fill_edges(DotGraph &graph, const Walk &walk, ExportGuard &guard) {
    graph.edges.reserve(walk.parents.size());
    std::vector<EdgeList *> list_of_parent;
    list_of_parent.reserve(walk.parents.size());
    for (const ParentVisit &parent : walk.parents) {
        const auto entry = graph.edges.try_emplace(parent.name);
        if (entry.second) {
            entry.first->second.reserve(parent.child_count);
            graph.edge_groups_met.push_back(&*entry.first);
        }
        list_of_parent.push_back(&entry.first->second);
    }
    for (std::size_t i = 1; i < walk.visits.size(); ++i) {
        guard.tick();
        list_of_parent[walk.parent_of[i]]->push_back(walk.visits[i].text);
    }
}

// The record attributes of the longest leaf; none when its name stands for the root.
std::string longest_leaf_attributes(const Walk &walk) {
    if (names_root(walk.longest_name)) {
        return std::string();
    }
    std::string label;
    append_escaped(label, walk.longest_name, true);
    return format_string(kLongestLeafForm, label.c_str(), walk.longest_span);
}

void write_node_statements(std::string &out, const DotGraph &graph, const Walk &walk,
                           const std::string &longest_attributes, ExportGuard &guard) {
    for (std::size_t i = 0; i < walk.visits.size(); ++i) {
        guard.tick();
        if (!graph.first_meeting[i]) {
            continue;
        }
        const std::string_view label = walk.visits[i].text;
        if (names_root(label)) {
            out.append(kRootStatement);
        } else {
            ensure_formattable(3, label);
            out.append(kEdgeHead);
            append_escaped(out, label, false);
            out.push_back('"');
            if (label == walk.longest_name) {
                out.append(longest_attributes);
            }
        }
        out.append(kStatementEnd);
    }
}

void write_edge_statements(std::string &out, const DotGraph &graph, ExportGuard &guard) {
    std::string parent_text;
    for (const auto *group : graph.edge_groups_met) {
        guard.tick();
        const std::string_view parent = group->first.text;
        if (names_root(parent)) {
            for (const std::string_view child : group->second) {
                guard.tick();
                ensure_formattable(kRootEdgeHead.size() + kEdgeEnd.size(), child);
                out.append(kRootEdgeHead);
                append_escaped(out, child, false);
                out.append(kEdgeEnd);
            }
            continue;
        }
        parent_text.clear();
        append_escaped(parent_text, parent, false);
        for (const std::string_view child : group->second) {
            guard.tick();
            ensure_formattable(kEdgeHead.size() + kEdgeArrow.size() + kEdgeEnd.size(), parent,
                               child);
            out.append(kEdgeHead);
            out.append(parent_text);
            out.append(kEdgeArrow);
            append_escaped(out, child, false);
            out.append(kEdgeEnd);
        }
    }
}

}  // namespace

std::string Tree::to_dot_string(const std::string &node_shape) const {
    if (!root) {
        throw std::runtime_error("Tree.to_dot_string: the tree has no root; set root to a Node");
    }
    std::string out(kOpening);
    out += format_string(kSettingsForm, node_shape.c_str());

    // The root is held for the export: a signal handler may replace the tree's root meanwhile.
    const NodePtr held_root = root;
    ExportGuard guard;
    const Walk walk = walk_tree(*held_root, guard);
    DotGraph graph;
    fill_labels(graph, walk, guard);
    fill_edges(graph, walk, guard);

    const std::string longest_attributes = longest_leaf_attributes(walk);
    out.reserve(out.size() + walk.text_bound + longest_attributes.size() + kClosing.size());
    write_node_statements(out, graph, walk, longest_attributes, guard);
    write_edge_statements(out, graph, guard);
    out.append(kClosing);
    return out;
}

}  // namespace quobe
