"""Pickling and copying of Node, Tree and ForestStats through their record texts."""

from __future__ import annotations

import copy
import math
import pickle
import time

import pytest

from _quobe import (
    ForestStats,
    Node,
    Tree,
    deserialize_node_,
    serialize_forest_,
    serialize_node_,
    serialize_tree_,
)
from child import run_child
from shared import (
    EXAMPLE_FIELDS,
    EXAMPLE_RECORD,
    JOB42_RECORD,
    JOB_RECORD,
    SEP,
    fields_of,
    make_job42_tree,
    make_job_node,
    make_node,
    make_stats,
)

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def record(*fields: str, prefix: str = "f1^") -> str:
    return prefix + SEP.join(fields)


def valid_fields() -> list[str]:
    return ["5", "10", "20", "30", "40", "50", "60", "70", "1", "0", "tpl", "1"]


def all_nodes(node: Node) -> list[Node]:
    found, stack = [], [node]
    while stack:
        current = stack.pop()
        found.append(current)
        stack.extend(reversed(current.nodes))
    return found


# --- Every class: the state is the record, round trips, __setstate__ ------------------------


def node_fields(node: Node) -> list[tuple]:
    return [(n.name, n.start, n.end, n.nid, n.extra) for n in all_nodes(node)]


def tree_view(tree: Tree) -> tuple:
    return (
        tree.tid,
        tree.mode,
        tree.count,
        tree.depth,
        tree.extra,
        [n.name for n in tree.root.nodes],
    )


# Per class: a factory of the worked example, its record, the writer, and a view of what an
# instance holds with the view of the worked example.
CLASSES = {
    "ForestStats": (
        lambda: make_stats(**EXAMPLE_FIELDS),
        EXAMPLE_RECORD,
        serialize_forest_,
        fields_of,
        EXAMPLE_FIELDS,
    ),
    "Node": (
        make_job_node,
        JOB_RECORD,
        serialize_node_,
        node_fields,
        [
            ("job", 0.0, 10.5, 1, {"k": "v"}),
            ("a", 1.0, 2.0, 2, {}),
            ("b", 3.0, 4.0, 3, {}),
            ("c", 3.5, 3.75, 4, {"n": 1}),
        ],
    ),
    "Tree": (
        make_job42_tree,
        JOB42_RECORD,
        serialize_tree_,
        tree_view,
        ("job42", 0, 1, 2, {"host": "x"}, ["step"]),
    ),
}
CLASS_OF = {"ForestStats": ForestStats, "Node": Node, "Tree": Tree}


@pytest.mark.parametrize("name", CLASSES)
def test_state_is_exactly_the_record(name):
    make, record_text, serialize, _view, _expected = CLASSES[name]
    original = make()
    assert serialize(original) == record_text
    assert original.__getstate__() == record_text
    reduced = original.__reduce_ex__(2)
    assert reduced[1] == (CLASS_OF[name],)
    assert reduced[2] == record_text


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", CLASSES)
def test_pickle_round_trip(name, protocol):
    make, record_text, serialize, view, expected = CLASSES[name]
    original = make()
    back = pickle.loads(pickle.dumps(original, protocol=protocol))
    assert type(back) is CLASS_OF[name]
    assert back is not original
    assert view(back) == expected
    assert serialize(back) == serialize(original) == record_text
    if name == "Tree":
        assert back == original


@pytest.mark.parametrize("name", CLASSES)
def test_setstate_returns_none_and_fills_a_new_instance(name):
    _make, record_text, serialize, view, expected = CLASSES[name]
    cls = CLASS_OF[name]
    fresh = cls.__new__(cls)
    assert fresh.__setstate__(record_text) is None
    assert view(fresh) == expected
    assert serialize(fresh) == record_text


def test_setstate_fills_a_single_node_without_children():
    fresh = Node.__new__(Node)
    assert fresh.__setstate__("n1*[a,1.0,2.0,7$0#]") is None
    assert (fresh.name, fresh.start, fresh.end, fresh.nid, fresh.extra, fresh.nodes) == (
        "a",
        1.0,
        2.0,
        7,
        {},
        [],
    )


@pytest.mark.parametrize("kind", ["bytes", "int", "None", "list"])
@pytest.mark.parametrize("name", CLASSES)
def test_setstate_with_non_str_raises_type_error(name, kind):
    record_text = CLASSES[name][1]
    bad = {"bytes": record_text.encode(), "int": 5, "None": None, "list": [record_text]}[kind]
    cls = CLASS_OF[name]
    fresh = cls.__new__(cls)
    with pytest.raises(TypeError):
        fresh.__setstate__(bad)


@pytest.mark.parametrize(
    ("name", "state", "error", "match"),
    [
        ("ForestStats", "", ValueError, None),
        ("ForestStats", "f1^1", ValueError, None),
        ("ForestStats", record(*valid_fields()[:11], "x"), ValueError, None),
        ("ForestStats", record("99999999999999999999", *valid_fields()[1:]), IndexError, None),
        ("ForestStats", "f1^" + "x" * 200, ValueError, None),
        ("Node", "no star here", ValueError, "^no star here$"),
        ("Node", "n1*", ValueError, "no node"),
        ("Tree", "x1^whole text", ValueError, "^x1\\^whole text$"),
        ("Tree", "t1^a,,0,0,1,1,1e-07,0#%n1*", ValueError, "no node"),
    ],
)
def test_setstate_with_bad_record_raises_reader_error(name, state, error, match):
    cls = CLASS_OF[name]
    fresh = cls.__new__(cls)
    with pytest.raises(error, match=match):
        fresh.__setstate__(state)


# --- ForestStats pickling -------------------------------------------------------------------


def test_init_time_survives_pickling_and_a_new_record_gets_the_clock():
    original = ForestStats()
    time.sleep(0.002)
    before = time.time_ns() // 1000
    back = pickle.loads(pickle.dumps(original))
    fresh = ForestStats()
    after = time.time_ns() // 1000
    assert back.init_time_us == original.init_time_us < before
    assert before <= fresh.init_time_us <= after


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy])
def test_copies_are_complete_and_independent(example_stats, duplicate):
    dup = duplicate(example_stats)
    assert dup is not example_stats
    assert fields_of(dup) == EXAMPLE_FIELDS
    dup.dio_bytes_r = -1
    dup.enabled = False
    dup.quobe_tpl = "other"
    dup.init_time_us = 0
    assert fields_of(example_stats) == EXAMPLE_FIELDS
    example_stats.sio_bytes_w = 55
    assert dup.sio_bytes_w == 0


def test_failed_unpickling_returns_no_object(example_stats):
    example_stats.quobe_tpl = "plain"
    data = pickle.dumps(example_stats, protocol=4)
    # Same length, so the pickle framing stays valid while the record loses its "^".
    assert data.count(b"f1^") == 1
    tampered = data.replace(b"f1^", b"f1|")
    with pytest.raises(ValueError, match=r'no "\^"'):
        pickle.loads(tampered)


def test_pickled_in_a_container_with_large_template():
    stats = make_stats(quobe_tpl="line ✓\n" * 200_000, nio_bytes_r=8)
    payload = {"stats": stats, "list": [stats, 1]}
    back = pickle.loads(pickle.dumps(payload))
    assert back["stats"] is back["list"][0]
    assert fields_of(back["stats"]) == fields_of(stats)


# --- Node pickling --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "duplicate", [copy.copy, copy.deepcopy, lambda n: pickle.loads(pickle.dumps(n))]
)
def test_node_copies_are_new_objects_throughout(job_node, duplicate):
    dup = duplicate(job_node)
    originals = all_nodes(job_node)
    copies = all_nodes(dup)
    assert len(copies) == len(originals)
    for original, new in zip(originals, copies):
        assert new is not original
        assert new.extra is not original.extra
        assert new.extra == original.extra
    # Changing the copy leaves the original alone, and the other way round.
    dup.nodes[1].nodes[0].name = "changed"
    dup.nodes[0].extra["new"] = 1
    dup.append(Node("added", 5.0, 6.0, {}))
    job_node.nodes[0].start = -1.0
    assert serialize_node_(job_node) == JOB_RECORD.replace("[a,1.0", "[a,-1.0")
    assert dup.nodes[0].start == 1.0
    assert [n.name for n in dup.nodes] == ["a", "b", "added"]


def test_node_shared_by_two_parents_comes_back_as_separate_copies():
    shared = make_node("shared", 1.0, 2.0, 9, {"s": 1})
    top = make_node("top", 0.0, 3.0, 1)
    left = make_node("left", 0.5, 2.5, 2)
    right = make_node("right", 0.5, 2.5, 3)
    left.append(shared)
    right.append(shared)
    top.append(left)
    top.append(right)
    dup = copy.deepcopy(top)
    assert serialize_node_(dup) == serialize_node_(top)
    left_copy, right_copy = dup.nodes[0].nodes[0], dup.nodes[1].nodes[0]
    assert left_copy is not right_copy
    left_copy.name = "only left"
    assert right_copy.name == "shared"


@pytest.mark.parametrize(
    ("start", "end"),
    [(math.inf, math.inf), (-math.inf, math.inf), (-0.0, 1e-07), (1e16, 5e-324), (math.nan, 0.1)],
)
def test_node_special_floats_survive_pickling(start, end):
    node = Node("f", start, end, {})
    back = pickle.loads(pickle.dumps(node))
    for original, new in [(start, back.start), (end, back.end)]:
        if math.isnan(original):
            assert math.isnan(new)
        else:
            assert new == original
            assert math.copysign(1.0, new) == math.copysign(1.0, original)


def test_node_extra_that_cannot_be_read_back_becomes_empty_with_a_warning(capfd):
    class Opaque:
        pass

    node = Node("x", 1.0, 2.0, {"o": Opaque()})
    node.append(Node("child", 1.5, 1.6, {"fine": [1, 2]}))
    state = pickle.dumps(node)
    capfd.readouterr()
    back = pickle.loads(state)
    out = capfd.readouterr().out
    assert out.startswith("warning: {'o': <")
    assert ", error: " in out
    assert out.endswith("\n") and out.count("\n") == 1
    assert back.extra == {}
    assert back.nodes[0].extra == {"fine": [1, 2]}


def test_node_deep_chain_round_trips():
    depth = 200_000
    top = Node("n", 0.0, 1.0, {})
    tail = top
    for i in range(depth - 1):
        child = Node("n", float(i), 1.0, {})
        tail.append(child)
        tail = child
    back = pickle.loads(pickle.dumps(top))
    assert serialize_node_(back) == serialize_node_(top)
    level, current = 1, back
    while current.nodes:
        (current,) = current.nodes
        level += 1
    assert level == depth


@pytest.mark.parametrize("shape", ["self", "two", "deep"])
def test_node_cycle_is_refused_with_value_error(shape):
    a = Node("a", 0.0, 1.0, {})
    if shape == "self":
        a.append(a)
        closing = a
    elif shape == "two":
        b = Node("b", 0.0, 1.0, {})
        a.append(b)
        b.append(a)
        closing = b
    else:
        tail = a
        for i in range(1000):
            child = Node(f"c{i}", 0.0, 1.0, {})
            tail.append(child)
            tail = child
        tail.append(a)
        closing = tail
    try:
        for action in (serialize_node_, pickle.dumps, copy.copy, copy.deepcopy, Node.__getstate__):
            with pytest.raises(ValueError):
                action(a)
    finally:
        closing.nodes = []  # break the cycle so the nodes can be freed


def test_node_in_a_tree_cycle_is_refused():
    tree = Tree("t")
    loop = Node("loop", 0.0, 1.0, {})
    loop.append(loop)
    tree.root.append(loop)
    try:
        with pytest.raises(ValueError):
            pickle.dumps(tree)
        with pytest.raises(ValueError):
            copy.deepcopy(tree)
    finally:
        loop.nodes = []


# --- Tree pickling --------------------------------------------------------------------------


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy])
def test_tree_copies_are_equal_and_independent(job42_tree, duplicate):
    dup = duplicate(job42_tree)
    assert dup == job42_tree
    assert dup.root is not job42_tree.root
    assert dup.root.nodes[0] is not job42_tree.root.nodes[0]
    assert dup.extra is not job42_tree.extra
    dup.extra["host"] = "y"
    dup.root.nodes[0].end = 9.0
    dup.discover("more", 3.0, {})
    dup.finish("more", 4.0, {})
    assert serialize_tree_(job42_tree) == JOB42_RECORD
    assert dup != job42_tree


def test_tree_with_varied_header_round_trips():
    tree = Tree("t-ü", {"commas, ^ # %": [1, "x,y"]}, True, 16, 0.5)
    tree.mode = 2
    tree.non_mono()
    for name, start, end in [("a", 1.0, 3.0), ("b", 1.5, 2.0), ("c", 4.0, 4.0)]:
        tree.discover(name, start, {"n": name})
        if name == "b":
            tree.finish("b", end, {})
            tree.finish("a", 3.0, {"done": True})
        elif name == "c":
            tree.finish("c", end, {})
    tree.count = -3
    back = pickle.loads(pickle.dumps(tree))
    assert back == tree
    assert serialize_tree_(back) == serialize_tree_(tree)
    assert back.mode == 2 and back.count == -3
    assert serialize_tree_(back).startswith("t1^t-ü,,2,-3,")


def test_tree_open_nodes_are_not_carried_by_the_copy():
    tree = Tree("open")
    tree.discover("outer", 1.0, {})
    tree.discover("inner", 2.0, {})
    dup = copy.deepcopy(tree)
    assert dup == tree
    assert [n.name for n in tree.stk] == ["None", "outer", "inner"]
    assert not any(n.name in ("outer", "inner") for n in dup.stk)
    # The open nodes themselves are part of the hierarchy and are copied as nodes.
    assert [n.name for n in dup.root.nodes] == ["outer"]
    assert dup.root.nodes[0] is not tree.root.nodes[0]


def test_tree_extra_that_cannot_be_read_back_becomes_empty_with_a_warning(capfd):
    tree = Tree("w", {"fn": len})
    state = pickle.dumps(tree)
    capfd.readouterr()
    back = pickle.loads(state)
    out = capfd.readouterr().out
    assert out.startswith("warning: {'fn': <built-in function len>}, error: ")
    assert back.extra == {}
    assert back.tid == "w"


def test_tree_without_root_cannot_be_unpickled():
    tree = Tree("rootless")
    tree.root = None
    state = tree.__getstate__()
    assert state.endswith("%n1*")
    with pytest.raises(ValueError):
        pickle.loads(pickle.dumps(tree))


def test_mixed_objects_pickled_together(job42_tree, job_node):
    stats = make_stats(**EXAMPLE_FIELDS)
    back_tree, back_node, back_stats = pickle.loads(pickle.dumps((job42_tree, job_node, stats)))
    assert back_tree == job42_tree
    assert serialize_node_(back_node) == serialize_node_(job_node)
    assert serialize_forest_(back_stats) == EXAMPLE_RECORD
    assert deserialize_node_(JOB_RECORD).name == "job"


# --- every protocol, subclasses and direct calls of the reduction --------------------------------


def test_every_protocol_and_direct_reduction_on_classes_and_subclasses():
    # Before these reductions existed, some of these calls ended the process: run them in a child.
    out = run_child(
        """
        import copy, pickle, _quobe

        class SubNode(_quobe.Node): pass
        class SubTree(_quobe.Tree): pass
        class SubStats(_quobe.ForestStats): pass

        def make(cls):
            if issubclass(cls, _quobe.Node):
                obj = cls("a", 1.0, 2.0, {"k": 1})
                obj.append(_quobe.Node("b", 1.5, 1.75))
            elif issubclass(cls, _quobe.Tree):
                obj = cls("job", {"x": 2})
                obj.discover("a", 1.0, {})
                obj.finish("a", 2.0, {})
            else:
                obj = cls()
                obj.quobe_tpl = "tpl"
            return obj

        for cls in (_quobe.Node, _quobe.Tree, _quobe.ForestStats, SubNode, SubTree, SubStats):
            obj = make(cls)
            state = obj.__getstate__()
            if cls.__module__ == "__main__":
                obj.note = "an instance attribute"
            protocols = range(pickle.HIGHEST_PROTOCOL + 1)
            copies = [pickle.loads(pickle.dumps(obj, p)) for p in protocols]
            copies += [copy.copy(obj), copy.deepcopy(obj)]
            for reduced in [obj.__reduce__()] + [obj.__reduce_ex__(p) for p in range(6)]:
                assert reduced[1] == (cls,) and reduced[2] == state, reduced
                assert len(reduced) == 3
                copies.append(reduced[0](*reduced[1]))
                copies[-1].__setstate__(reduced[2])
            for c in copies:
                assert type(c) is cls and c.__getstate__() == state
                assert not hasattr(c, "note")  # the pickle holds the class and the record only
            print(cls.__name__, len(copies))
        """
    )
    assert [line.split()[0] for line in out.splitlines()] == [
        "Node",
        "Tree",
        "ForestStats",
        "SubNode",
        "SubTree",
        "SubStats",
    ]


@pytest.mark.parametrize("cls", [Node, Tree, ForestStats])
def test_reduction_of_an_instance_made_by_new_alone_raises(cls):
    empty = cls.__new__(cls)
    for call in (empty.__reduce__, lambda: empty.__reduce_ex__(0), lambda: pickle.dumps(empty, 0)):
        with pytest.raises(TypeError, match="made by __new__ alone"):
            call()
