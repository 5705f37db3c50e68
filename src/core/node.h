// Node: one named interval of an n-ary interval tree, with its children.
// Nodes are always handled through std::shared_ptr so that one node can be the child of
// several parents, the root of a tree, an entry of a tree's stack and a script object at once.
#pragma once

#include <pybind11/pytypes.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace quobe {

struct Node;
using NodePtr = std::shared_ptr<Node>;

// The name a dropped zero-span leaf receives just before it is unlinked from its parent.
extern const std::string kTabMarker;
// The name of every virtual node.
extern const std::string kVirtualName;

// The children of a node, in order. Everyone may read it; only Node changes it, so that the
// counts a zero-span drop relies on (see Node) follow every link and unlink.
class ChildList {
public:
    using const_iterator = std::list<NodePtr>::const_iterator;
    using const_reverse_iterator = std::list<NodePtr>::const_reverse_iterator;

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    const_iterator cbegin() const { return items_.cbegin(); }
    const_iterator cend() const { return items_.cend(); }
    const_reverse_iterator rbegin() const { return items_.rbegin(); }
    const_reverse_iterator rend() const { return items_.rend(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const NodePtr &front() const { return items_.front(); }
    const NodePtr &back() const { return items_.back(); }

private:
    friend struct Node;
    std::list<NodePtr> items_;
};

struct Node {
    uint32_t nid = 0;
    // The bookkeeping below lives in the padding after nid, so it costs no memory.
    // Set while `name` equals the tab marker.
    bool tab_named : 1;
    // Set while this node is tab-named and sits in a child list that did not count it (it was
    // renamed while linked, and the parents are not known from here).
    bool tab_untracked : 1;
    // Scratch mark of the cycle collector's walk (module/collector.cpp); clear outside it.
    bool gc_started : 1;
    // How many child-list entries refer to this node; kLinksUnknown once that overflowed.
    uint8_t links = 0;
    // How many entries of `nodes` refer to a tab-named node, counted when they were linked; never
    // below the true number except for untracked nodes. kTabChildrenUnknown once it overflowed.
    uint16_t tab_children : 4;
    // Scratch count of the cycle collector's walk; 0 outside it.
    uint16_t gc_arrivals : 12;
    std::string name;
    double start;
    double end;
    pybind11::dict extra;
    ChildList nodes;

    static constexpr uint8_t kLinksUnknown = UINT8_MAX;
    static constexpr uint16_t kTabChildrenUnknown = 15;
    static constexpr uint16_t kGcArrivalsFull = 4095;

    Node(const std::string &name, double start, double end, const pybind11::dict &extra);
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    // Releases the subtree without recursion and without allocating, so that a chain of any depth
    // can be freed, also when memory has run out.
    ~Node();

    // Every change of the name goes through here: it keeps the tab-named bookkeeping.
    void set_name(std::string new_name);

    double span() const { return end - start; }
    // Links `child` as the last child.
    void append(const NodePtr &child);
    void append(NodePtr &&child);
    void add_child(const Node &other);
    // Replaces the children with `children`, in order.
    void replace_children(std::list<NodePtr> children);
    // Unlinks a dropped zero-span leaf, already renamed to the tab marker, from this node, together
    // with every other tab-named child. Constant time unless this node holds another tab-named
    // child (or a child renamed to the tab marker while linked somewhere exists); only then are
    // the children scanned.
    void unlink_tab_named(const NodePtr &dropped);

    std::string __str__() const;
    std::string __repr__() const;
};

// A count of the changes to any node's children or name and of node releases. A native walk
// that lets interpreter code run midway (a signal handler) compares it before and after to learn
// whether the pointers and name views it holds may have gone stale.
uint64_t graph_changes();
void note_graph_change();

NodePtr create_virtual_node_();
NodePtr create_tmp_node();
bool is_virtual_node_(const NodePtr &node);
bool is_virtual_pair(double start, double end);

// Merges a chain of single-child virtual nodes and widens the last one to its children. `node`
// must not be null.
NodePtr consolidate(const NodePtr &node);

}  // namespace quobe
