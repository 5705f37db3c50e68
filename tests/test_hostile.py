"""Hostile structures: huge, deep, shared, cyclic and None-riddled node graphs. Every operation
either works or raises a clear exception; none crashes or hangs, and the memory comes back when
the objects go (except for cycles, which keep themselves alive).

Huge cases run only with --run-slow. Cases that could hang run in a child interpreter with a
time limit, so that a hang or a crash fails the test instead of taking pytest down.
"""

from __future__ import annotations

import copy
import gc
import pickle

import pytest

import _quobe
from child import run_child
from native_memory import heap_in_use, sanitized

pytestmark = pytest.mark.slow

# Exceptions that count as a clear refusal.
REFUSALS = (ValueError, TypeError, RuntimeError, IndexError)


class HeapWatch:
    """Checks that native memory taken while a structure lived is given back once it is gone."""

    def __enter__(self):
        gc.collect()
        self.base = heap_in_use()
        return self

    def peak(self) -> int:
        return heap_in_use() - self.base

    def __exit__(self, *exc):
        return False

    def assert_returned(self, peak: int, slack: int = 8 << 20) -> None:
        gc.collect()
        if sanitized():
            return  # the sanitizer's allocator keeps its own books
        left = heap_in_use() - self.base
        assert left < slack, f"{left} bytes still held after release (peak {peak})"


def exercise(tree: _quobe.Tree) -> dict[str, str]:
    """Runs every operation on a tree; returns each outcome as 'ok' or the exception's type."""
    outcomes = {}

    def attempt(label, fn):
        try:
            fn()
            outcomes[label] = "ok"
        except REFUSALS as e:
            outcomes[label] = type(e).__name__
            assert str(e), f"{label}: refusal without a message"

    attempt("str", lambda: (str(tree), tree.root is None or str(tree.root)))
    attempt("dot", tree.to_dot_string)
    attempt("record", lambda: _quobe.deserialize_tree_(_quobe.serialize_tree_(tree)))
    attempt("node record", lambda: _quobe.deserialize_node_(_quobe.serialize_node_(tree.root)))
    attempt("equality", lambda: tree == tree)
    attempt("pickle", lambda: pickle.loads(pickle.dumps(tree)))
    attempt("deepcopy", lambda: copy.deepcopy(tree))
    attempt("consolidate", lambda: _quobe.consolidate(tree.root))
    attempt("discover", lambda: tree.discover("x", 1.0, {}))
    attempt("finish", lambda: tree.finish("x", 2.0, {}))
    attempt("add_node", lambda: tree.add_node(_quobe.Node("y", 1.0, 2.0)))
    return outcomes


# --- depth ---------------------------------------------------------------------------------------


DEPTH = 1_000_000


def test_chain_a_million_deep_built_from_events():
    with HeapWatch() as watch:
        tree = _quobe.Tree("deep", {}, True, 0)
        extra = {}
        for i in range(DEPTH):
            tree.discover("n", float(i), extra)
        for i in range(DEPTH - 1, -1, -1):
            tree.finish("n", float(i) + 1.0, extra)
        assert tree.depth == DEPTH + 1 and tree.count == DEPTH
        record = _quobe.serialize_tree_(tree)
        copy_ = _quobe.deserialize_tree_(record)
        assert copy_ == tree
        assert pickle.loads(pickle.dumps(tree)) == tree
        dot = tree.to_dot_string()
        assert dot.count("->") == DEPTH
        assert str(tree) == f"(🌳 id=deep,c={DEPTH},x=0,d={DEPTH + 1},m=0,o=1)"
        # The top node opened at 0.0 and was finished last, at 1.0.
        root = _quobe.consolidate(tree.root)
        assert (root.start, root.end) == (0.0, 1.0)
        peak = watch.peak()
        del tree, copy_, record, dot, root
        watch.assert_returned(peak)


def test_chain_a_million_deep_built_with_append_and_virtual_nodes():
    with HeapWatch() as watch:
        top = _quobe.create_virtual_node_()
        node = top
        for _ in range(DEPTH):
            child = _quobe.create_virtual_node_()
            node.append(child)
            node = child
        node.append(_quobe.Node("leaf", 1.0, 2.0))
        # consolidate walks the whole chain of single-child virtual nodes to its last one.
        last = _quobe.consolidate(top)
        assert last is node and (node.start, node.end) == (1.0, 2.0)
        record = _quobe.serialize_node_(top)
        assert _quobe.serialize_node_(_quobe.deserialize_node_(record)) == record
        peak = watch.peak()
        del top, node, child, last, record
        watch.assert_returned(peak)


# --- size ----------------------------------------------------------------------------------------


def test_ten_million_nodes():
    groups, leaves = 10_000, 999
    with HeapWatch() as watch:
        tree = _quobe.Tree("big", {}, True, 0)
        extra = {}
        discover, finish = tree.discover, tree.finish
        v = 0.0
        for _ in range(groups):
            discover("g", v, extra)
            for _ in range(leaves):
                discover("l", v, extra)
                v += 1.0
                finish("l", v, extra)
            finish("g", v, extra)
        assert tree.count == groups * (leaves + 1) == 10_000_000
        assert str(tree).startswith("(🌳 id=big,c=10000000,")
        dot = tree.to_dot_string()
        assert dot.count("->") == 10_000_000
        del dot
        root = _quobe.consolidate(tree.root)
        assert (root.start, root.end) == (0.0, v)
        record = _quobe.serialize_tree_(tree)
        copy_ = _quobe.deserialize_tree_(record)
        assert copy_ == tree
        del copy_
        assert pickle.loads(pickle.dumps(tree)) == tree
        peak = watch.peak()
        del tree, record, root, discover, finish
        watch.assert_returned(peak, slack=64 << 20)


# --- sharing -------------------------------------------------------------------------------------


def test_node_shared_under_a_thousand_parents():
    with HeapWatch() as watch:
        shared = _quobe.Node("shared", 1.0, 2.0, {"k": 1})
        for i in range(100):
            shared.append(_quobe.Node(f"s{i}", 1.0, 1.5))
        tree = _quobe.Tree("wide")
        for i in range(1000):
            tree.discover(f"p{i}", float(i), {})
            tree.root.nodes[-1].append(shared)
            tree.finish(f"p{i}", float(i) + 10.0, {})
        outcomes = exercise(tree)
        assert outcomes == {k: "ok" for k in outcomes}
        # Each path is written again: the copy holds a thousand separate copies of the subtree.
        copy_ = _quobe.deserialize_tree_(_quobe.serialize_tree_(tree))
        parents = copy_.root.nodes
        assert len(parents) == len(tree.root.nodes) >= 1000
        assert parents[0].nodes[0] is not parents[1].nodes[0]
        assert _quobe.serialize_tree_(copy_) == _quobe.serialize_tree_(tree)
        dot = tree.to_dot_string()
        # One node statement for the shared node, an edge from each parent.
        assert dot.count('\n\t"shared";') + dot.count('\n\t"shared"[') == 1
        assert dot.count('-> "shared";') == 1000
        peak = watch.peak()
        del tree, copy_, parents, shared, dot
        watch.assert_returned(peak)


# --- cycles --------------------------------------------------------------------------------------


CYCLE_SHAPES = {
    "self": "a = _quobe.Node('a', 1.0, 2.0); a.append(a); top = a",
    "two": "a = _quobe.Node('a', 1.0, 2.0); b = _quobe.Node('b', 1.0, 2.0); "
    "a.append(b); b.append(a); top = a",
    "long behind a deep chain": (
        "top = _quobe.Node('t', 1.0, 2.0); n = top\n"
        "for i in range(500):\n    c = _quobe.Node('c%d' % i, 1.0, 2.0); n.append(c); n = c\n"
        "ring = [_quobe.Node('r%d' % i, 1.0, 2.0) for i in range(100)]\n"
        "n.append(ring[0])\n"
        "for x, y in zip(ring, ring[1:] + ring[:1]):\n    x.append(y)"
    ),
    "virtual self": "a = _quobe.create_virtual_node_(); a.append(a); top = a",
    "virtual two": "a = _quobe.create_virtual_node_(); b = _quobe.create_virtual_node_(); "
    "a.append(b); b.append(a); top = a",
}


@pytest.mark.parametrize("shape", list(CYCLE_SHAPES), ids=list(CYCLE_SHAPES))
def test_cycles_made_with_append_are_refused_or_handled(shape):
    out = run_child(
        """
        import copy, pickle, _quobe
        REFUSALS = (ValueError, TypeError, RuntimeError, IndexError)
        SETUP
        tree = _quobe.Tree('cyc')
        tree.root.append(top)
        def attempt(label, fn):
            try:
                fn()
                print(label, 'ok')
            except REFUSALS as e:
                assert str(e)
                print(label, type(e).__name__)
        attempt('str', lambda: (str(tree), str(top)))
        attempt('serialize_node_', lambda: _quobe.serialize_node_(top))
        attempt('serialize_tree_', lambda: _quobe.serialize_tree_(tree))
        attempt('equality', lambda: tree == tree)
        attempt('pickle', lambda: pickle.dumps(top))
        attempt('copy', lambda: copy.copy(top))
        attempt('dot', tree.to_dot_string)
        attempt('consolidate', lambda: _quobe.consolidate(top))
        attempt('consolidate_root', lambda: _quobe.consolidate(tree.root))
        attempt('add_child', lambda: _quobe.Node('x').add_child(top))
        tree.discover('z', 1.0, {})
        tree.finish('z', 1.0, {})
        print('built', len(tree.root.nodes))
        """.replace("SETUP", CYCLE_SHAPES[shape].replace("\n", "\n        ")),
        timeout=120,
    )
    results = dict(line.split(" ", 1) for line in out.splitlines())
    assert results.pop("built") == "1"
    # Writing a cycle is refused with ValueError; everything else works.
    for label in ("serialize_node_", "serialize_tree_", "equality", "pickle", "copy"):
        assert results.pop(label) == "ValueError", label
    assert set(results.values()) <= {"ok", "ValueError"}, results


def test_cycle_keeps_its_nodes_until_the_caller_breaks_it():
    if sanitized():
        pytest.skip("the sanitizer's allocator keeps its own books")
    gc.collect()
    base = heap_in_use()
    ring = [_quobe.Node(f"r{i}", 1.0, 2.0) for i in range(100_000)]
    for x, y in zip(ring, ring[1:] + ring[:1]):
        x.append(y)
    first = ring[0]
    del ring, x, y
    gc.collect()
    held = heap_in_use() - base
    assert held > 100_000 * 64  # the cycle keeps itself alive
    first.nodes = []  # break it
    del first
    gc.collect()
    assert heap_in_use() - base < held // 10


# --- None smuggled in ----------------------------------------------------------------------------


NONE_SHAPES = {
    "stk [None]": "tree.stk = [None]",
    "stk [root, None]": "tree.stk = [tree.root, None]",
    "root None": "tree.root = None",
    "root None, stk empty": "tree.root = None; tree.stk = []",
    "root None, stk [None]": "tree.root = None; tree.stk = [None]",
}
# The shapes whose stack has None on top.
NONE_ON_TOP = {"stk [None]", "stk [root, None]", "root None, stk [None]"}


@pytest.mark.parametrize("shape", list(NONE_SHAPES), ids=list(NONE_SHAPES))
def test_none_in_stk_and_root(shape):
    out = run_child(
        f"""
        import copy, pickle, _quobe
        REFUSALS = (ValueError, TypeError, RuntimeError, IndexError)
        tree = _quobe.Tree('t')
        tree.discover('a', 1.0, {{}})
        tree.finish('a', 2.0, {{}})
        {NONE_SHAPES[shape]}
        def attempt(label, fn):
            try:
                fn()
                print(label, 'ok')
            except REFUSALS as e:
                assert str(e)
                print(label, type(e).__name__)
        attempt('is_valid', tree.is_valid)
        attempt('get_root', tree.get_root)
        attempt('str', lambda: str(tree))
        attempt('dot', tree.to_dot_string)
        attempt('serialize_tree_', lambda: _quobe.serialize_tree_(tree))
        attempt('record_round_trip', lambda: _quobe.deserialize_tree_(_quobe.serialize_tree_(tree)))
        attempt('serialize_node_', lambda: _quobe.serialize_node_(tree.root))
        attempt('equality', lambda: tree == tree)
        attempt('pickle_round_trip', lambda: pickle.loads(pickle.dumps(tree)))
        attempt('consolidate', lambda: _quobe.consolidate(tree.root))
        attempt('discover', lambda: tree.discover('b', 1.0, {{}}))
        attempt('finish', lambda: tree.finish('b', 2.0, {{}}))
        attempt('add_node', lambda: tree.add_node(_quobe.Node('c', 1.0, 2.0)))
        attempt('stk', lambda: tree.stk)
        del tree
        print('released ok')
        """
    )
    results = dict(line.split(" ", 1) for line in out.splitlines())
    assert results["released"] == "ok"
    assert set(results.values()) <= {"ok", "ValueError", "RuntimeError", "TypeError"}, results
    if shape in NONE_ON_TOP:
        # A None on top of the stack: building refuses with a clear RuntimeError.
        assert results["discover"] == results["finish"] == results["add_node"] == "RuntimeError"
    if shape.startswith("root None"):
        assert results["is_valid"] == "ok" and results["serialize_tree_"] == "ok"
        # The record of a rootless tree has no node, which reading refuses.
        assert results["record_round_trip"] == "ValueError"
