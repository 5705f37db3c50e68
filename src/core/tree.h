// Tree: an insertion-ordered n-ary interval tree built from nested discover/finish events.
// It keeps a stack of open nodes; each discovered node becomes the last child of the node on top.
#pragma once

#include "core/node.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quobe {

struct Tree;
using TreePtr = std::shared_ptr<Tree>;

struct Tree {
    // Members are destroyed in reverse order: extra, stack, root, tag, tid.
    std::string tid;
    std::string tag;
    NodePtr root;
    std::vector<NodePtr> stk;
    pybind11::dict extra;
    int32_t mode = 0;
    int32_t count = 0;
    uint32_t depth = 1;
    bool monotonic;
    double zin_threshold;

    Tree(const std::string &tid, const pybind11::dict &extra, bool monotonic, int32_t capacity,
         double zin_threshold);
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    ~Tree();

    void discover(const std::string &name, double value, const pybind11::dict &extra);
    void finish(const std::string &name, double value, const pybind11::dict &extra);
    bool add_node(NodePtr node);
    void non_mono() { monotonic = false; }

    bool is_valid() const { return root != nullptr && !stk.empty(); }
    NodePtr get_root() const { return root; }
    // (see serial/tree_equality.cpp)
    bool __eq__(const TreePtr &other) const;

    std::string repr() const;
    std::string to_dot_string(const std::string &node_shape) const;

    // Reads a tree record into this tree (see serial/tree_record.cpp).
    void deserialize(const pybind11::str &record);
};

TreePtr create_tmp_tree();

}  // namespace quobe
