"""Node and Tree objects take part in the cycle collector: a cycle that runs through the extra
dictionaries their native parts hold is freed by gc.collect(), and whatever is still reachable,
shared nodes included, keeps its contents."""

from __future__ import annotations

import gc
import random
import weakref

import pytest

from _quobe import Node, Tree
from native_memory import heap_in_use, sanitized


class Marker:
    """Stands in a dictionary of the structure; its weak reference tells whether it was freed."""


def marked(extra: dict) -> weakref.ref:
    marker = Marker()
    extra["marker"] = marker
    return weakref.ref(marker)


def node(name: str) -> Node:
    return Node(name, 1.0, 2.0, {})


def self_cycle():
    n = node("n")
    n.extra["self"] = n
    return marked(n.extra)


def child_holds_parent():
    parent, child = node("p"), node("c")
    parent.append(child)
    child.extra["parent"] = parent
    return marked(child.extra)


def tree_holds_itself():
    tree = Tree("t", {})
    tree.extra["tree"] = tree
    return marked(tree.extra)


def open_node_holds_its_tree():
    tree = Tree("t", {})
    extra: dict = {}
    tree.discover("a", 1.0, extra)
    tree.discover("b", 2.0, {})
    extra["tree"] = tree
    return marked(extra)


def finished_node_holds_its_tree():
    tree = Tree("t", {})
    tree.discover("a", 1.0, {})
    extra: dict = {}
    tree.discover("b", 2.0, extra)
    tree.finish("b", 3.0, {})
    tree.finish("a", 4.0, {})
    extra["tree"] = tree
    return marked(extra)


def node_shared_by_two_parents_holds_the_top():
    top, left, right, shared = node("top"), node("l"), node("r"), node("s")
    top.append(left)
    top.append(right)
    left.append(shared)
    right.append(shared)
    shared.extra["top"] = top
    return marked(shared.extra)


def node_added_twice_to_a_tree_holds_the_tree():
    tree = Tree("t", {})
    tree.discover("a", 1.0, {})
    shared = node("s")
    tree.add_node(shared)
    tree.add_node(shared)
    shared.extra["tree"] = tree
    return marked(shared.extra)


def two_trees_hold_each_other():
    first, second = Tree("1", {}), Tree("2", {})
    first.extra["other"] = second
    second.discover("x", 1.0, {"other": first})
    return marked(second.extra)


def node_deep_below_its_tree():
    tree = Tree("t", {})
    for _ in range(10_000):
        tree.discover("d", 1.0, {})
    extra: dict = {}
    tree.discover("leaf", 1.0, extra)
    tree.finish("leaf", 2.0, {})
    extra["tree"] = tree
    return marked(extra)


GARBAGE = [
    self_cycle,
    child_holds_parent,
    tree_holds_itself,
    open_node_holds_its_tree,
    finished_node_holds_its_tree,
    node_shared_by_two_parents_holds_the_top,
    node_added_twice_to_a_tree_holds_the_tree,
    two_trees_hold_each_other,
    node_deep_below_its_tree,
]


@pytest.mark.parametrize("build", GARBAGE, ids=[b.__name__ for b in GARBAGE])
def test_unreachable_cycle_through_extras_is_freed(build):
    ref = build()
    gc.collect()
    if ref() is not None:
        # A region larger than the collector's walk has seen so far is entered from the next
        # collection on.
        for _ in range(10):
            gc.collect()
    assert ref() is None


def test_cycle_reachable_from_outside_keeps_its_contents():
    parent, child, other = node("p"), node("c"), node("o")
    parent.append(child)
    other.append(child)  # shared with a parent outside the cycle
    child.extra["parent"] = parent
    ref = marked(child.extra)
    tree = Tree("t", {})
    tree.discover("a", 1.0, {})
    tree.add_node(parent)
    tree.extra["tree"] = tree
    tree_ref = marked(tree.extra)
    held_tree = weakref.ref(tree)
    del parent, child, tree
    gc.collect()
    assert ref() is not None
    assert held_tree() is None and tree_ref() is None  # the tree's own cycle went
    (child,) = other.nodes
    assert child.extra["marker"] is ref()
    assert child.extra["parent"].nodes[0] is child


@pytest.mark.parametrize("seed", range(6))
def test_random_shared_graphs_keep_everything_reachable(seed):
    """Random nodes and trees, linked as children (shared, repeated, in cycles) and through extras;
    a random part stays referenced. After a collection, everything reachable from what stayed is
    intact."""
    rng = random.Random(seed)
    nodes = [Node(f"n{i}", 1.0, 2.0, {"id": i}) for i in range(60)]
    trees = [Tree(f"t{i}", {"id": 100 + i}) for i in range(6)]
    for tree in trees:
        tree.root.extra["id"] = "root"
    for _ in range(120):
        rng.choice(nodes).append(rng.choice(nodes))
    for tree in trees:
        for _ in range(rng.randrange(4)):
            tree.discover("open", 1.0, {"id": rng.randrange(1000)})
        for _ in range(rng.randrange(4)):
            tree.add_node(rng.choice(nodes))
    objects = nodes + trees
    for obj in objects:
        for k in range(rng.randrange(3)):
            obj.extra[f"ref{k}"] = rng.choice(objects)
    kept = rng.sample(objects, 5)
    del nodes, trees, objects, obj, tree
    gc.collect()

    # Walk what is reachable from the kept objects, through children, roots, stacks and extras.
    seen: set[int] = set()
    pending = list(kept)
    reachable_extras = []
    while pending:
        obj = pending.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        reachable_extras.append(obj.extra)
        if isinstance(obj, Tree):
            pending.extend(n for n in [obj.root, *obj.stk] if n is not None)
        else:
            pending.extend(obj.nodes)
        pending.extend(v for v in obj.extra.values() if isinstance(v, (Node, Tree)))
    for extra in reachable_extras:
        assert "id" in extra, extra  # a dictionary the collector wrongly cleared is empty


def test_many_self_referencing_nodes_give_their_memory_back():
    if sanitized():
        pytest.skip("the sanitizer's allocator keeps its own books")
    gc.collect()
    base = heap_in_use()
    for _ in range(20_000):
        n = Node("n", 1.0, 2.0, {"payload": "x" * 10_000})
        n.extra["self"] = n
    del n
    gc.collect()
    assert heap_in_use() - base < 20 << 20  # 20,000 nodes of 10 KB each held would be 200 MB
