"""Typed use of the whole public API, checked by `mypy --strict` and also run.

Every `assert_type` pins what a type checker infers from the stubs of `_quobe` and the annotations
of `quobe`; the plain asserts check that the running objects agree.
"""

from __future__ import annotations

import pickle
from collections.abc import Callable, Hashable
from typing import Any, assert_type

import _quobe
import quobe
from quobe import ForestStats, Node, Recorder, Recording, Span, Tree


def check_node() -> None:
    node = Node("load", 1.0, 2.5, {"rows": 3})
    assert_type(node.name, str)
    assert_type(node.start, float)
    assert_type(node.nid, int)
    assert_type(node.extra, dict[Any, Any])
    assert_type(node.nodes, list[Node])
    assert_type(node.span(), float)
    node.append(Node("child", 1.0, 2.0))
    node.add_child(Node("copy", 1.5, 2.0))
    node.nodes = (Node("only", 1.0, 2.0),)  # any sequence of nodes replaces the children
    assert [child.name for child in node.nodes] == ["only"]
    assert node.span() == 1.5
    assert_type(_quobe.is_virtual_node_(node), bool)
    assert_type(_quobe.create_virtual_node_(), Node)
    assert_type(_quobe.create_tmp_node(), Node)
    assert_type(_quobe.consolidate(node), Node)


def check_tree() -> None:
    tree = Tree("job", {}, monotonic=True, capacity=16, zin_threshold=1e-07)
    tree.discover("step", 1.0, {})
    tree.finish("step", 2.0, {"ok": True})
    assert_type(tree.root, Node | None)
    assert_type(tree.get_root(), Node | None)
    assert_type(tree.stk, list[Node])
    assert_type(tree.count, int)
    assert_type(tree.add_node(Node("late", 3.0, 4.0)), bool)
    assert_type(tree.to_dot_string(node_shape="box"), str)
    assert_type(tree == _quobe.create_tmp_tree(), bool)
    assert_type(Tree.__hash__, None)
    unhashable: object = tree
    assert not isinstance(unhashable, Hashable)
    root = tree.root
    assert root is not None and root.nodes[0].name == "step"
    record = _quobe.serialize_tree_(tree)
    assert_type(record, str)
    again = _quobe.deserialize_tree_(record)
    assert_type(again, Tree)
    assert again == tree
    copy: Tree = pickle.loads(pickle.dumps(tree))
    assert copy == tree


def check_stats_and_functions() -> None:
    stats = ForestStats()
    stats.dio_bytes_r = 10
    assert_type(stats.get_dio_bytes_r(), int)
    assert_type(stats.enabled, bool)
    assert_type(_quobe.serialize_forest_(stats), str)
    assert_type(_quobe.deserialize_forest_(_quobe.serialize_forest_(stats)), ForestStats)
    assert_type(_quobe.serialize_node_(None), str)
    assert_type(_quobe.time_us(), int)
    assert_type(_quobe.mod("os", "sep", verbose=False), Any)
    assert_type(_quobe._exe("x = 1", {}), dict[str, Any])
    assert_type(_quobe.vesk_recover(_quobe.vesk_transform("text")), str)
    assert_type(_quobe.uuid(), str)
    assert_type(_quobe.__version__, str)


def check_spans() -> None:
    ticks = iter(range(1, 100))

    def clock() -> float:
        return float(next(ticks))

    tree = Tree("spans", {})
    with quobe.span(tree, "outer", clock=clock) as extra:
        assert_type(extra, dict[str, Any])
        extra["rows"] = 3
    assert_type(quobe.span(tree, "x"), Span)

    @quobe.traced(tree, clock=clock)
    def double(value: int) -> int:
        return 2 * value

    keeps_signature: Callable[[int], int] = double
    assert_type(double(21), int)
    assert keeps_signature(21) == 42
    root = tree.root
    assert root is not None
    assert [node.name for node in root.nodes] == ["outer"] + ["check_spans.<locals>.double"] * 2


def check_recorder() -> None:
    def leaf(value: int) -> int:
        return value + 1

    with quobe.record(threads=False) as recorder:
        leaf(1)
    assert_type(recorder, Recorder)
    recording = recorder.recording
    assert recording is not None
    assert_type(recording, Recording)
    assert_type(recording.trees, list[Tree])
    assert_type(recording.stats, list[ForestStats])
    root = recording.trees[0].root
    assert root is not None
    assert [node.name for node in root.nodes] == ["__main__.check_recorder.<locals>.leaf"]
    assert_type(quobe.clock_us(), float)
    assert_type(recorder.events_lost, int)
    assert_type(_quobe.clean_span_name("a,b"), str)
    assert _quobe.clean_span_name("a,b") == "a_b"
    assert_type(_quobe.SPAN_NAME_UNSAFE, str)


def main() -> None:
    check_node()
    check_tree()
    check_stats_and_functions()
    check_spans()
    check_recorder()


if __name__ == "__main__":
    main()
