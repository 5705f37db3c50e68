// DOT export of a tree. DOT nodes are identified by the tree nodes' names, so nodes sharing a name
// are one DOT node; the virtual root (any name beginning "None") is drawn as "+", and the leaf with
// the largest span becomes a record showing its name and span.
//
// The walk is a preorder depth-first walk with an explicit stack, so the depth of a tree never
// reaches the native stack. The nodes on the current path are tracked so that a node linked below
// its own descendant (possible with Node.append) is refused instead of walked forever; a node
// shared by several parents is walked once per path. The walk runs no interpreter code, so the
// names it collects can be held as views into the nodes.
//
// Names are written between double quotes with `"` and `\` escaped; the record label also escapes
// the characters a record label gives a meaning to. The text is appended piece by piece instead of
// going through the formatter line by line; each piece is checked against the formatter's limit,
// so a piece too long to format still fails with the formatter's error.
#include "core/tree.h"
#include "render/format.h"

#include <climits>
#include <cstring>
#include <list>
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

struct DotGraph {
    std::unordered_set<std::string_view> labels;
    std::unordered_map<std::string_view, std::vector<std::string_view>> edges;
    std::string_view longest_name;
    double longest_span = kNoLongestSpan;
    std::size_t edge_count = 0;
};

// A name as %s shows it: up to its first NUL byte.
std::string_view shown(std::string_view name) {
    const void *nul = std::memchr(name.data(), '\0', name.size());
    return nul == nullptr ? name
                          : name.substr(0, static_cast<std::size_t>(
                                               static_cast<const char *>(nul) - name.data()));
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

void append_escaped(std::string &out, std::string_view text, bool in_record) {
    std::size_t run = 0;  // start of the stretch that needs no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (needs_escape(text[i], in_record)) {
            out.append(text.data() + run, i - run);
            out.push_back('\\');
            run = i;
        }
    }
    out.append(text.data() + run, text.size() - run);
}

// The formatter fails on a result longer than INT_MAX bytes; a piece written directly fails the
// same way. The exact escaped length is only worked out when the plain bound could exceed it.
void ensure_formattable(std::size_t fixed, std::string_view a, std::string_view b = {}) {
    constexpr std::size_t kLimit = static_cast<std::size_t>(INT_MAX);
    if (a.size() + b.size() <= (kLimit - fixed) / 2) {
        return;
    }
    if (fixed + escaped_size(a, false) + escaped_size(b, false) > kLimit) {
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

void note_label(DotGraph &graph, const Node &node) {
    graph.labels.insert(node.name);
    // Only leaves compete; a NaN span never wins, and on a tie the leaf met first stays.
    if (node.nodes.empty() && node.span() > graph.longest_span) {
        graph.longest_name = node.name;
        graph.longest_span = node.span();
    }
}

struct Frame {
    const Node *node;
    std::list<NodePtr>::const_iterator next_child;
    std::vector<std::string_view> *edges;  // the node's entry in the edge map, once it has one
};

void collect(DotGraph &graph, const Node &root) {
    graph.longest_name = root.name;
    note_label(graph, root);
    if (root.nodes.empty()) {
        return;
    }
    // Only a node with children can lie on a cycle, so only those are tracked on the path.
    std::unordered_set<const Node *> on_path;
    std::vector<Frame> path;
    on_path.insert(&root);
    path.push_back(Frame{&root, root.nodes.cbegin(), nullptr});
    while (!path.empty()) {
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
        // The edge is recorded before the child's subtree is walked: children of nodes that share
        // a name are gathered under that name in the order the walk meets them.
        if (top.edges == nullptr) {
            top.edges = &graph.edges[top.node->name];
        }
        top.edges->push_back(child->name);
        ++graph.edge_count;
        note_label(graph, *child);
        if (!child->nodes.empty()) {
            if (!on_path.insert(child).second) {
                throw std::invalid_argument(
                    "Tree.to_dot_string: the node graph has a cycle: node " +
                    printable_name(child->name) + " is linked below its own descendant");
            }
            path.push_back(Frame{child, child->nodes.cbegin(), nullptr});  // `top` is stale now
        }
    }
}

void write_node_statements(std::string &out, const DotGraph &graph) {
    std::string longest_attributes;
    if (!names_root(graph.longest_name)) {
        std::string label;
        append_escaped(label, shown(graph.longest_name), true);
        longest_attributes = format_string(kLongestLeafForm, label.c_str(), graph.longest_span);
    }
    for (std::string_view label : graph.labels) {
        if (names_root(label)) {
            out.append(kRootStatement);
        } else {
            const std::string_view text = shown(label);
            ensure_formattable(3, text);
            out.append(kEdgeHead);
            append_escaped(out, text, false);
            out.push_back('"');
            if (label == graph.longest_name) {
                out.append(longest_attributes);
            }
        }
        out.append(kStatementEnd);
    }
}

void write_edge_statements(std::string &out, const DotGraph &graph) {
    for (const auto &entry : graph.edges) {
        const std::string_view parent = entry.first;
        if (names_root(parent)) {
            for (std::string_view child : entry.second) {
                const std::string_view text = shown(child);
                ensure_formattable(kRootEdgeHead.size() + kEdgeEnd.size(), text);
                out.append(kRootEdgeHead);
                append_escaped(out, text, false);
                out.append(kEdgeEnd);
            }
            continue;
        }
        std::string parent_text;
        append_escaped(parent_text, shown(parent), false);
        for (std::string_view child : entry.second) {
            const std::string_view text = shown(child);
            ensure_formattable(kEdgeHead.size() + kEdgeArrow.size() + kEdgeEnd.size(),
                               shown(parent), text);
            out.append(kEdgeHead);
            out.append(parent_text);
            out.append(kEdgeArrow);
            append_escaped(out, text, false);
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

    DotGraph graph;
    collect(graph, *root);

    // A rough size: a short name per node statement and two per edge statement.
    out.reserve(out.size() + graph.labels.size() * 16 + graph.edge_count * 24 + 256);
    write_node_statements(out, graph);
    write_edge_statements(out, graph);
    out.append(kClosing);
    return out;
}

}  // namespace quobe
