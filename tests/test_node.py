"""Node: construction, properties, linking, and the virtual/temporary node factories."""

from __future__ import annotations

import math

import pytest

import _quobe
from _quobe import Node

INF = math.inf


def test_default_node():
    n = Node()
    assert (n.name, n.start, n.end, n.nid, n.nodes) == ("", 0.0, 0.0, 0, [])
    assert n.extra is Node().extra


def test_default_extra_is_shared_until_replaced():
    a, b = Node(), Node()
    a.extra["seen"] = 1
    try:
        assert b.extra == {"seen": 1}
    finally:
        a.extra.clear()


def test_constructor_keeps_the_given_dict():
    d = {"k": 1}
    n = Node("a", 1.0, 2.0, d)
    assert n.extra is d
    d["j"] = 2
    assert n.extra == {"k": 1, "j": 2}


def test_comma_in_name_is_refused_by_constructor_but_not_by_property():
    with pytest.raises(RuntimeError, match="^name cannot contain comma$"):
        Node("a,b")
    n = Node("a")
    n.name = "a,b"
    assert n.name == "a,b"


@pytest.mark.parametrize(
    "start, end, span",
    [(5.0, 2.0, -3.0), (1.0, 1.0, 0.0), (0.0, 1e-07, 1e-07), (-1.5, 2.0, 3.5)],
)
def test_span_is_signed_difference(start, end, span):
    assert Node("a", start, end).span() == span


def test_span_of_infinite_pair_is_nan():
    assert math.isnan(_quobe.create_virtual_node_().span())


@pytest.mark.parametrize("bad", [-1, 2**32, 1.5, "1"])
def test_nid_range_and_type(bad):
    n = Node()
    n.nid = 4294967295
    with pytest.raises(TypeError):
        n.nid = bad
    assert n.nid == 4294967295


@pytest.mark.parametrize("bad", [None, [], "x", 1])
def test_extra_must_be_a_dict(bad):
    with pytest.raises(TypeError):
        Node("a", 0.0, 0.0, bad)
    n = Node("a", 0.0, 0.0, {})
    with pytest.raises(TypeError):
        n.extra = bad
    assert n.extra == {}


def test_extra_accepts_dict_subclass_and_returns_same_object():
    class D(dict):
        pass

    d = D(a=1)
    n = Node("a", 0.0, 0.0, d)
    assert n.extra is d
    other = {}
    n.extra = other
    assert n.extra is other


def test_append_links_by_reference():
    p, c = Node("p"), Node("c")
    p.append(c)
    assert p.nodes[0] is c
    c.start = 9.0
    assert p.nodes[0].start == 9.0
    p.append(c)
    assert [x is c for x in p.nodes] == [True, True]


def test_add_child_is_a_shallow_copy():
    c = Node("c", 1.0, 2.0, {"k": 1})
    c.nid = 7
    g1, g2 = Node("g1"), Node("g2")
    c.append(g1)
    c.append(g2)
    p = Node("p")
    p.add_child(c)
    copy = p.nodes[-1]
    assert copy is not c
    assert (copy.name, copy.start, copy.end, copy.nid) == ("c", 1.0, 2.0, 0)
    assert copy.extra is c.extra
    assert copy.nodes[0] is g1 and copy.nodes[1] is g2
    c.append(Node("late"))
    assert len(copy.nodes) == 2


def test_add_child_applies_comma_rule_and_appends_nothing():
    c = Node("c")
    c.name = "x,y"
    p = Node("p")
    with pytest.raises(RuntimeError, match="name cannot contain comma"):
        p.add_child(c)
    assert p.nodes == []


def test_missing_children_are_refused():
    p = Node("p")
    with pytest.raises(RuntimeError):
        p.add_child(None)
    with pytest.raises(TypeError, match="not None"):
        p.append(None)
    p.nodes = [Node("a")]
    with pytest.raises(TypeError, match="not None"):
        p.nodes = [Node("b"), None]
    assert [n.name for n in p.nodes] == ["a"]


def test_nodes_getter_returns_a_new_list_and_setter_replaces():
    p, a, b = Node("p"), Node("a"), Node("b")
    p.append(a)
    lst = p.nodes
    lst.append(b)
    assert p.nodes == [a]
    p.nodes = (b, a, b)
    assert [n is x for n, x in zip(p.nodes, (b, a, b))] == [True] * 3


def test_name_round_trip_and_invalid_utf8():
    n = Node()
    n.name = "naïve ✓"
    assert n.name == "naïve ✓"
    n.name = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        n.name


def test_create_virtual_node():
    a, b = _quobe.create_virtual_node_(), _quobe.create_virtual_node_()
    assert (a.name, a.start, a.end, a.nid, a.nodes, a.extra) == ("None", INF, INF, 0, [], {})
    assert a is not b and a.extra is not b.extra
    assert _quobe.is_virtual_node_(a)


def test_create_tmp_node():
    a, b = _quobe.create_tmp_node(), _quobe.create_tmp_node()
    assert (a.name, a.start, a.end, a.nid, a.nodes, a.extra) == ("", 0.0, 0.0, 0, [], {})
    assert a.extra is not b.extra and a.extra is not Node().extra
    assert not _quobe.is_virtual_node_(a)


@pytest.mark.parametrize(
    "start, end, virtual",
    [
        (INF, INF, True),
        (INF, -INF, True),
        (-INF, INF, True),
        (-INF, -INF, False),
        (INF, 5.0, False),
        (5.0, INF, False),
        (math.nan, INF, False),
        (INF, math.nan, False),
        (0.0, 0.0, False),
    ],
)
def test_is_virtual_node(start, end, virtual):
    assert _quobe.is_virtual_node_(Node("x", start, end)) is virtual


def test_is_virtual_node_of_none_and_wrong_type():
    assert _quobe.is_virtual_node_(None) is False
    with pytest.raises(TypeError):
        _quobe.is_virtual_node_("node")


def test_child_survives_its_parent():
    p, c = Node("p"), Node("c")
    p.append(c)
    del p
    assert c.name == "c"


def chain(depth, leaf_holder=None):
    root = Node("r")
    cur = root
    for _ in range(depth):
        nxt = Node("n")
        cur.append(nxt)
        cur = nxt
    if leaf_holder is not None:
        leaf_holder.append(cur)
    return root


def test_releasing_a_very_deep_chain_does_not_overflow_the_stack():
    # A recursive release would need one native frame per level; a million levels is far
    # beyond any thread stack.
    holder = []
    root = chain(1_000_000, holder)
    del root
    leaf = holder.pop()
    assert leaf.name == "n" and leaf.nodes == []


def test_release_keeps_nodes_that_are_still_referenced():
    root = Node("r")
    mid = Node("m")
    leaf = Node("l")
    root.append(mid)
    mid.append(leaf)
    keep = mid
    del root
    assert keep.nodes[0] is leaf
