// Cycle-collector support for Node and Tree.
//
// The collector finds garbage by subtracting, from each object's reference count, the references
// that other tracked objects report through their traverse function. A report must therefore
// stand for a reference that exists, and no reference may be reported twice; anything not
// reported is taken for a reference from outside, which keeps its target alive (safe, but a cycle
// through it is not freed). Native nodes are shared: one node can sit under several parents, be
// a tree's root and on its stack, and be held by its own Python object, all at once, so the
// reference a node holds to its extra dictionary belongs to no single Python object in general.
//
// It does belong to one when every owner of the node is accounted for inside what that object
// alone keeps alive. A Node or Tree object reports the extra dictionaries of exactly those native
// nodes, its region: the object's own node when the object is its only owner (for a tree: the
// tree's extra, and a root or stack entry whose owners are all the tree's own references), then,
// repeatedly, any node all of whose owners are child-list entries of region nodes (plus, for a
// tree, the tree's own references). It is a trial deletion confined to the native graph: a region
// node dies when the object does, and since all its owners lead back to this object, no other
// object's region holds it, so each dictionary reference is reported once at most. A node with an
// owner elsewhere (its own Python object, a parent outside, a temporary of a running call) stays
// out, and so does everything reachable only through it: its dictionary counts as held from
// outside until that owner goes. A cycle of native nodes never enters a region.
//
// The walk allocates nothing: it counts the owners it has seen in scratch fields of the nodes
// and keeps the region's nodes in a list reserved beforehand, resetting every count before it
// returns. A region larger than that list is not entered beyond it (which is safe). The list
// grows only between collections, in a gc callback, because the collector traverses each object
// more than once per collection and must get the same reports every time. Nothing is cleared by
// these types themselves: every cycle through a native node passes through an extra dictionary,
// whose own clear breaks it.

#include "module/collector.h"

#include "core/node.h"
#include "core/tree.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace py = pybind11;

namespace quobe {

namespace {

// The region's nodes whose children are to be or have been looked at; its capacity changes only
// in resize_region_list(), outside any collection.
std::vector<const Node *> g_region;
// Set when a region did not fit: the next collection starts with a larger list.
bool g_region_short = false;
// The longest the list has been since the last full collection began.
std::size_t g_region_peak = 0;

constexpr std::size_t kInitialRegion = 4096;

// Called as a collection begins. A list that was too short doubles; one that the last full
// collection used less than an eighth of halves, so that the memory a large structure needed goes
// back once the structure is gone.
void resize_region_list(bool full_collection) {
    const std::size_t capacity = g_region.capacity();
    std::size_t wanted = capacity;
    if (g_region_short) {
        wanted = std::max(kInitialRegion, 2 * capacity);
    } else if (full_collection && capacity > kInitialRegion && g_region_peak < capacity / 8) {
        wanted = std::max(kInitialRegion, capacity / 2);
    }
    g_region_short = false;
    if (full_collection) {
        g_region_peak = 0;
    }
    if (wanted == capacity) {
        return;
    }
    try {
        std::vector<const Node *> resized;
        resized.reserve(wanted);
        g_region.swap(resized);
    } catch (const std::bad_alloc &) {
        // Regions stay limited to the present size.
    }
}

// The native object behind a pybind11 instance, or nullptr while it holds none.
template <typename T>
const std::shared_ptr<T> *held(PyObject *self) {
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    if (!inst->simple_layout || !inst->simple_holder_constructed) {
        return nullptr;
    }
    return reinterpret_cast<const std::shared_ptr<T> *>(&inst->simple_value_holder[1]);
}

// One traversal: reports each region node's extra dictionary to the collector's visitor.
class RegionWalk {
public:
    RegionWalk(visitproc visit, void *arg) : visit_(visit), arg_(arg), base_(g_region.size()) {}
    RegionWalk(const RegionWalk &) = delete;
    RegionWalk &operator=(const RegionWalk &) = delete;

    // Every count the walk raised goes back to 0: those of the children of the listed nodes here,
    // those of the starting points by the caller.
    ~RegionWalk() {
        for (std::size_t i = base_; i < g_region.size(); ++i) {
            for (const NodePtr &child : g_region[i]->nodes) {
                if (child) {
                    child->gc_arrivals = 0;
                }
            }
        }
        g_region_peak = std::max(g_region_peak, g_region.size());
        g_region.resize(base_);
    }

    // An owner of `node` among the starting points (a tree's root and stack entries).
    static void count_owner(Node *node) {
        if (node != nullptr && node->gc_arrivals != Node::kGcArrivalsFull) {
            ++node->gc_arrivals;
        }
    }

    // Enters `node` when all its owners have been counted.
    void enter_if_owned(const NodePtr &node) {
        if (node && node->gc_arrivals != Node::kGcArrivalsFull &&
            node.use_count() == node->gc_arrivals) {
            enter(*node);
        }
    }

    void enter(const Node &node) {
        report(node.extra.ptr());
        if (node.nodes.empty()) {
            return;
        }
        if (g_region.size() == g_region.capacity()) {
            g_region_short = true;  // its children are left out, which is safe
            return;
        }
        g_region.push_back(&node);
    }

    // Looks at the children of every listed node, in order; the list grows as nodes enter.
    void spread() {
        for (std::size_t i = base_; i < g_region.size() && result_ == 0; ++i) {
            for (const NodePtr &child : g_region[i]->nodes) {
                if (!child || child->gc_arrivals == Node::kGcArrivalsFull) {
                    continue;
                }
                ++child->gc_arrivals;
                // The count reaches the number of owners at most once, so a node enters once.
                enter_if_owned(child);
            }
        }
    }

    int result() const { return result_; }

private:
    void report(PyObject *object) {
        if (object != nullptr && result_ == 0) {
            result_ = visit_(object, arg_);
        }
    }

    visitproc visit_;
    void *arg_;
    std::size_t base_;
    int result_ = 0;
};

int traverse_node(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    const NodePtr *holder = held<Node>(self);
    if (holder == nullptr || !*holder || holder->use_count() != 1) {
        return 0;
    }
    RegionWalk walk(visit, arg);
    walk.enter(**holder);
    walk.spread();
    return walk.result();
}

int traverse_tree(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    const TreePtr *holder = held<Tree>(self);
    if (holder == nullptr || !*holder || holder->use_count() != 1) {
        return 0;
    }
    const Tree &tree = **holder;
    if (tree.extra) {
        Py_VISIT(tree.extra.ptr());
    }
    int result = 0;
    {
        RegionWalk walk(visit, arg);
        RegionWalk::count_owner(tree.root.get());
        for (const NodePtr &entry : tree.stk) {
            RegionWalk::count_owner(entry.get());
        }
        // A node held only by the tree starts the region, once however often the tree holds it.
        auto start = [&walk](const NodePtr &node) {
            if (node && !node->gc_started) {
                node->gc_started = true;
                walk.enter_if_owned(node);
            }
        };
        start(tree.root);
        for (const NodePtr &entry : tree.stk) {
            start(entry);
        }
        walk.spread();
        result = walk.result();
    }
    // The walk has reset the counts below the starting points; these are reset here.
    auto reset = [](Node *node) {
        if (node != nullptr) {
            node->gc_arrivals = 0;
            node->gc_started = false;
        }
    };
    reset(tree.root.get());
    for (const NodePtr &entry : tree.stk) {
        reset(entry.get());
    }
    return result;
}

}  // namespace

void collect_node_cycles(PyHeapTypeObject *heap_type) {
    auto *type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &traverse_node;
}

void collect_tree_cycles(PyHeapTypeObject *heap_type) {
    auto *type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &traverse_tree;
}

void install_collector_hooks() {
    try {
        g_region.reserve(kInitialRegion);
    } catch (const std::bad_alloc &) {
        g_region_short = true;
    }
    py::cpp_function on_collection(
        [](const py::str &phase, const py::dict &info) {
            if (phase.equal(py::str("start"))) {
                py::object generation = info.attr("get")("generation");
                resize_region_list(generation.equal(py::int_(2)));
            }
        },
        py::name("_resize_collector_region"));
    py::module_::import("gc").attr("callbacks").attr("append")(on_collection);
}

}  // namespace quobe
