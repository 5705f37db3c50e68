// Node construction, linking and release, and the virtual/temporary node factories.
#include "core/node.h"

#include "py/dict.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quobe {

const std::string kTabMarker = "\t";
const std::string kVirtualName = "None";

namespace {

// Tab-named nodes that sit in a child list which did not count them. While there is one, no
// parent's count can be trusted and a zero-span drop scans its parent's children. Only a rename
// of a linked node to the tab marker makes one. Only ever touched with the interpreter lock held.
std::size_t g_untracked_tab_nodes = 0;

// See graph_changes(); likewise only touched with the interpreter lock held.
uint64_t g_graph_changes = 0;

}  // namespace

uint64_t graph_changes() { return g_graph_changes; }
void note_graph_change() { ++g_graph_changes; }

Node::Node(const std::string &name_, double start_, double end_, const pybind11::dict &extra_)
    : tab_named(false),
      tab_untracked(false),
      gc_started(false),
      tab_children(0),
      gc_arrivals(0),
      name(name_),
      start(start_),
      end(end_),
      extra(extra_) {
    if (name.find(',') != std::string::npos) {
        throw std::runtime_error("name cannot contain comma");
    }
    tab_named = name == kTabMarker;
}

namespace {

void count_link(Node &parent, Node &child) {
    if (child.links != Node::kLinksUnknown) {
        ++child.links;
    }
    if (child.tab_named && parent.tab_children != Node::kTabChildrenUnknown) {
        ++parent.tab_children;
    }
}

// A node leaves one child list of `parent` (parent may be null: a list being released).
void count_unlink(Node *parent, Node &child) {
    if (parent != nullptr && child.tab_named && !child.tab_untracked &&
        parent->tab_children != Node::kTabChildrenUnknown && parent->tab_children > 0) {
        --parent->tab_children;
    }
    if (child.links != Node::kLinksUnknown && child.links > 0) {
        --child.links;
        if (child.links == 0 && child.tab_untracked) {
            child.tab_untracked = false;
            --g_untracked_tab_nodes;
        }
    }
}

}  // namespace

Node::~Node() {
    ++g_graph_changes;
    if (tab_untracked) {
        --g_untracked_tab_nodes;
    }
    if (nodes.items_.empty()) {
        return;
    }
    // Releasing a child whose last reference is ours would release its children in turn, one
    // native frame per level. Instead, children we own alone hand their own children over to the
    // work list before they go, so the depth of the subtree never reaches the native stack. The
    // work list is made of the child lists' own entries, moved by splicing: releasing allocates
    // nothing, so it also works when memory has run out.
    std::list<NodePtr> pending;
    pending.splice(pending.end(), nodes.items_);
    while (!pending.empty()) {
        NodePtr child = std::move(pending.front());
        pending.pop_front();
        if (!child) {
            continue;
        }
        count_unlink(nullptr, *child);
        if (child.use_count() == 1 && !child->nodes.items_.empty()) {
            pending.splice(pending.begin(), child->nodes.items_);
            child->tab_children = 0;
        }
    }
}

void Node::set_name(std::string new_name) {
    ++g_graph_changes;
    const bool now_tab = new_name == kTabMarker;
    if (now_tab != tab_named) {
        tab_named = now_tab;
        if (now_tab && links > 0) {
            // The lists that hold this node counted it as not tab-named.
            tab_untracked = true;
            ++g_untracked_tab_nodes;
        } else if (!now_tab && tab_untracked) {
            tab_untracked = false;
            --g_untracked_tab_nodes;
        }
        // A list that counted this node as tab-named now counts one too many, which only costs a
        // scan at its next drop.
    }
    name = std::move(new_name);
}

void Node::append(const NodePtr &child) {
    ++g_graph_changes;
    nodes.items_.push_back(child);
    if (child) {
        count_link(*this, *child);
    }
}

void Node::append(NodePtr &&child) {
    ++g_graph_changes;
    Node *raw = child.get();
    nodes.items_.push_back(std::move(child));
    if (raw != nullptr) {
        count_link(*this, *raw);
    }
}

void Node::add_child(const Node &other) {
    auto copy = std::make_shared<Node>(other.name, other.start, other.end, other.extra);
    std::list<NodePtr> children(other.nodes.items_);
    copy->replace_children(std::move(children));
    append(std::move(copy));
}

void Node::replace_children(std::list<NodePtr> children) {
    ++g_graph_changes;
    nodes.items_.swap(children);
    tab_children = 0;
    for (const NodePtr &child : nodes.items_) {
        if (child) {
            count_link(*this, *child);
        }
    }
    // `children` now holds the former children: take them off the books before they go (their
    // release may run interpreter code).
    for (const NodePtr &child : children) {
        if (child) {
            count_unlink(nullptr, *child);
        }
    }
}

void Node::unlink_tab_named(const NodePtr &dropped) {
    ++g_graph_changes;
    auto &kids = nodes.items_;
    // The dropped node was renamed while linked, so it is untracked; when it is the only untracked
    // node, sits here once as the last child and this node counts no tab-named child, it is the
    // only child to remove.
    if (tab_children == 0 && dropped) {
        if (dropped->links == 0 && g_untracked_tab_nodes == 0) {
            return;  // linked nowhere, and no tab-named child here
        }
        if (dropped->links == 1 && dropped->tab_untracked && g_untracked_tab_nodes == 1 &&
            !kids.empty() && kids.back() == dropped) {
            NodePtr held = std::move(kids.back());
            kids.pop_back();
            count_unlink(this, *held);
            return;
        }
    }
    // Scan: every tab-named child goes. They are moved aside first and released only when the
    // books are right, since a release may run interpreter code.
    std::list<NodePtr> removed;
    for (auto it = kids.begin(); it != kids.end();) {
        auto next = std::next(it);
        if (*it && (*it)->tab_named) {
            removed.splice(removed.end(), kids, it);
        }
        it = next;
    }
    for (const NodePtr &child : removed) {
        count_unlink(this, *child);
    }
    tab_children = 0;
}

NodePtr create_virtual_node_() {
    pybind11::dict extra = new_dict();
    constexpr double inf = std::numeric_limits<double>::infinity();
    return std::make_shared<Node>(kVirtualName, inf, inf, extra);
}

NodePtr create_tmp_node() {
    pybind11::dict extra = new_dict();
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
