// Tree construction and building from discover/finish events and complete nodes.
#include "core/tree.h"

#include "py/dict.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace quobe {

namespace {

constexpr const char *kMismatchMessage = "stk should be non-empty and name should match!";

[[noreturn]] void throw_missing_top(const char *operation) {
    throw std::runtime_error(std::string("Tree.") + operation +
                             ": the top of the stack is None; set stk to a list of Nodes");
}

// The count never decreases; at its maximum it stays there.
void count_one_more(int32_t &count) {
    if (count != std::numeric_limits<int32_t>::max()) {
        ++count;
    }
}

}  // namespace

Tree::Tree(const std::string &tid_, const pybind11::dict &extra_, bool monotonic_, int32_t capacity,
           double zin_threshold_)
    : tid(tid_), extra(extra_), monotonic(monotonic_), zin_threshold(zin_threshold_) {
    root = create_virtual_node_();
    // A negative capacity widens to an enormous size and fails with std::length_error.
    stk.reserve(static_cast<std::size_t>(static_cast<int64_t>(capacity)));
    stk.push_back(root);
}

Tree::~Tree() {
    // extra goes first (members are destroyed after this body, so release it here), then the
    // stack from the top down; root, tag and tid follow as members.
    extra.release().dec_ref();
    while (!stk.empty()) {
        stk.pop_back();
    }
}

void Tree::discover(const std::string &name, double value, const pybind11::dict &extra_) {
    auto node = std::make_shared<Node>(name, value, 0.0, extra_);
    if (stk.empty()) {
        root = node;
    } else {
        Node *top = stk.back().get();
        if (top == nullptr) {
            throw_missing_top("discover");
        }
        top->append(node);
    }
    stk.push_back(std::move(node));
    count_one_more(count);
}

void Tree::finish(const std::string &name, double value, const pybind11::dict &extra_) {
    if (!stk.empty() && stk.back() == nullptr) {
        throw_missing_top("finish");
    }
    if (stk.empty() || stk.back()->name != name) {
        const char *top_name = stk.empty() ? "" : stk.back()->name.c_str();
        std::printf("\xF0\x9F\x92\x80 debug info: %zu, %s, %s\n", stk.size(), top_name,
                    name.c_str());
        std::fflush(stdout);
        throw std::runtime_error(kMismatchMessage);
    }
    Node *top = stk.back().get();
    bool zero_span_leaf =
        mode == 0 && zin_threshold > std::fabs(value - top->start) && top->nodes.empty();
    if (zero_span_leaf) {
        NodePtr dropped = stk.back();
        dropped->set_name(kTabMarker);
        stk.pop_back();
        if (!stk.empty() && stk.back() != nullptr) {
            stk.back()->unlink_tab_named(dropped);
        }
        return;
    }
    top->end = value;
    if (dict_size(extra_) != 0) {
        // The merge runs interpreter code (a key's __hash__ or __eq__) that may rearrange or
        // clear the stack: hold the node, and pop it only if it is still on top afterwards.
        NodePtr held = stk.back();
        if (!held->extra) {
            held->extra = new_dict();  // a node made without a dict gets one when written
        }
        assign_dict_items(held->extra, extra_);
        if (stk.size() > depth) {
            depth = static_cast<uint32_t>(stk.size());
        }
        if (!stk.empty() && stk.back() == held) {
            stk.pop_back();
        }
        return;
    }
    if (stk.size() > depth) {
        depth = static_cast<uint32_t>(stk.size());
    }
    stk.pop_back();
}

bool Tree::add_node(NodePtr node) {
    if (!node) {
        return false;
    }
    if (zin_threshold > node->end - node->start) {
        return false;
    }
    if (stk.empty()) {
        root = std::move(node);
    } else {
        Node *top = stk.back().get();
        if (top == nullptr) {
            throw_missing_top("add_node");
        }
        top->append(std::move(node));
    }
    count_one_more(count);
    return true;
}

TreePtr create_tmp_tree() {
    pybind11::dict extra;
    return std::make_shared<Tree>(std::string(), extra, true, 1024, 1e-07);
}

}  // namespace quobe
