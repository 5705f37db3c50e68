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

struct Node {
    uint32_t nid = 0;
    // Set while `name` equals the tab marker; kept in the padding after nid, so it costs no memory.
    bool tab_named = false;
    std::string name;
    double start;
    double end;
    pybind11::dict extra;
    std::list<NodePtr> nodes;

    Node(const std::string &name, double start, double end, const pybind11::dict &extra);
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    // Releases the subtree without recursion, so that a chain of any depth can be freed.
    ~Node();

    // Every change of the name goes through here: it keeps the count of tab-named nodes that
    // lets a zero-span drop skip the search of its parent's children in the common case.
    void set_name(std::string new_name);

    double span() const { return end - start; }
    void append(const NodePtr &child);
    void add_child(const Node &other);

    std::string __str__() const;
    std::string __repr__() const;
};

// Number of live nodes whose name is exactly the tab marker.
std::size_t tab_named_node_count();

NodePtr create_virtual_node_();
NodePtr create_tmp_node();
bool is_virtual_node_(const NodePtr &node);
bool is_virtual_pair(double start, double end);

// Merges a chain of single-child virtual nodes and widens the last one to its children. `node`
// must not be null.
NodePtr consolidate(const NodePtr &node);

}  // namespace quobe
