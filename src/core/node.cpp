// Node construction, linking and release, and the virtual/temporary node factories.
#include "core/node.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quobe {

const std::string kTabMarker = "\t";
const std::string kVirtualName = "None";

namespace {

// Live nodes named exactly "\t". Only ever touched with the interpreter lock held.
std::size_t g_tab_named_nodes = 0;
// See graph_changes(); likewise only touched with the interpreter lock held.
uint64_t g_graph_changes = 0;

}  // namespace

std::size_t tab_named_node_count() { return g_tab_named_nodes; }

uint64_t graph_changes() { return g_graph_changes; }
void note_graph_change() { ++g_graph_changes; }

Node::Node(const std::string &name_, double start_, double end_, const pybind11::dict &extra_)
    : name(name_), start(start_), end(end_), extra(extra_) {
    if (name.find(',') != std::string::npos) {
        throw std::runtime_error("name cannot contain comma");
    }
    if (name == kTabMarker) {
        tab_named = true;
        ++g_tab_named_nodes;
    }
}

Node::~Node() {
    ++g_graph_changes;
    if (tab_named) {
        --g_tab_named_nodes;
    }
    if (nodes.empty()) {
        return;
    }
    // Releasing a child whose last reference is ours would release its children in turn, one
    // native frame per level. Instead, children we own alone hand their own children to a work
    // list before they go, so the depth of the subtree never reaches the native stack.
    std::vector<NodePtr> pending;
    for (auto &child : nodes) {
        pending.push_back(std::move(child));
    }
    nodes.clear();
    while (!pending.empty()) {
        NodePtr child = std::move(pending.back());
        pending.pop_back();
        if (child && child.use_count() == 1 && !child->nodes.empty()) {
            for (auto &grandchild : child->nodes) {
                pending.push_back(std::move(grandchild));
            }
            child->nodes.clear();
        }
    }
}

void Node::set_name(std::string new_name) {
    ++g_graph_changes;
    bool now_tab = new_name == kTabMarker;
    if (now_tab != tab_named) {
        if (now_tab) {
            ++g_tab_named_nodes;
        } else {
            --g_tab_named_nodes;
        }
        tab_named = now_tab;
    }
    name = std::move(new_name);
}

void Node::append(const NodePtr &child) {
    ++g_graph_changes;
    nodes.push_back(child);
}

void Node::add_child(const Node &other) {
    auto copy = std::make_shared<Node>(other.name, other.start, other.end, other.extra);
    copy->nodes = other.nodes;
    ++g_graph_changes;
    nodes.push_back(std::move(copy));
}

NodePtr create_virtual_node_() {
    pybind11::dict extra;
    constexpr double inf = std::numeric_limits<double>::infinity();
    return std::make_shared<Node>(kVirtualName, inf, inf, extra);
}

NodePtr create_tmp_node() {
    pybind11::dict extra;
    return std::make_shared<Node>(std::string(), 0.0, 0.0, extra);
}

bool is_virtual_pair(double start, double end) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (start == inf) {
        return end == inf || end == -inf;
    }
    if (start == -inf) {
        return end == inf;
    }
    return false;
}

bool is_virtual_node_(const NodePtr &node) {
    return node != nullptr && is_virtual_pair(node->start, node->end);
}

}  // namespace quobe
