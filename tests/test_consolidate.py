"""consolidate: merging chains of single-child virtual nodes and widening the last one."""

from __future__ import annotations

import math

import pytest

import _quobe
from _quobe import Node, consolidate, create_virtual_node_, is_virtual_node_

INF = math.inf
NAN = math.nan


def virtual(*children, start=INF, end=INF, name="None"):
    v = Node(name, start, end)
    for child in children:
        v.append(child)
    return v


def span_of(n):
    return (n.start, n.end)


def same_floats(a, b):
    return all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b, strict=True))


def test_docstring():
    assert "\nmerge virtual nodes into one\n" in consolidate.__doc__


def test_chain_is_walked_down_to_its_last_virtual_node():
    v2 = virtual(Node("a", 2.0, 3.0), Node("b", 1.0, 4.0))
    v1 = virtual(v2)
    result = consolidate(v1)
    assert result is v2
    assert span_of(v2) == (1.0, 4.0)
    assert span_of(v1) == (INF, INF) and is_virtual_node_(v1)
    assert [span_of(c) for c in v2.nodes] == [(2.0, 3.0), (1.0, 4.0)]


def test_virtual_child_keeps_the_end_infinite():
    v = virtual(Node("a", 1.0, 2.0), create_virtual_node_())
    assert consolidate(v) is v
    assert span_of(v) == (1.0, INF)


def test_single_real_child_widens_the_virtual_node_itself():
    v = virtual(Node("a", 1.0, 2.0))
    assert consolidate(v) is v
    assert span_of(v) == (1.0, 2.0)
    assert not is_virtual_node_(v)


def real_leaf():
    n = Node("real", 1.0, 2.0)
    return n, n


def childless_virtual():
    v = virtual()
    return v, v


def chain_to_childless_virtual():
    inner = virtual()
    return virtual(inner), inner


@pytest.mark.parametrize("made", [real_leaf, childless_virtual, chain_to_childless_virtual])
def test_nothing_to_widen_returns_a_node_unchanged(made):
    top, expected = made()
    before = span_of(expected)
    assert consolidate(top) is expected
    assert span_of(expected) == before
    assert span_of(top) == before


def test_real_node_with_children_is_not_widened():
    n = Node("real", 5.0, 6.0)
    n.append(Node("a", 1.0, 9.0))
    assert consolidate(n) is n
    assert span_of(n) == (5.0, 6.0)


@pytest.mark.parametrize("start, end", [(INF, INF), (INF, -INF), (-INF, INF)])
def test_every_virtual_pair_is_widened(start, end):
    v = virtual(Node("a", 3.0, 4.0), Node("b", 2.0, 5.0), start=start, end=end)
    assert consolidate(v) is v
    assert span_of(v) == (2.0, 5.0)


def test_minus_infinity_pair_is_not_virtual_and_stays():
    n = virtual(Node("a", 3.0, 4.0), start=-INF, end=-INF)
    assert consolidate(n) is n
    assert span_of(n) == (-INF, -INF)


def test_chain_stops_at_a_real_child():
    real = Node("real", 1.0, 2.0)
    real.append(Node("below", 0.0, 9.0))
    v = virtual(real)
    assert consolidate(v) is v
    assert span_of(v) == (1.0, 2.0)
    assert span_of(real) == (1.0, 2.0)


def test_chain_stops_at_a_virtual_node_with_two_children():
    inner = virtual(Node("a", 1.0, 2.0), Node("b", 3.0, 4.0))
    top = virtual(virtual(inner, Node("c", 0.0, 10.0)))
    middle = top.nodes[0]
    assert consolidate(top) is middle
    # The middle node has two children: the virtual inner one (start inf) and c. The inner one is
    # taken first while the bounds are infinite, then c replaces both.
    assert span_of(middle) == (0.0, 10.0)
    assert span_of(inner) == (INF, INF)


@pytest.mark.parametrize(
    "children, expected",
    [
        pytest.param([(3.0, 4.0), (1.0, 2.0), (2.0, 9.0)], (1.0, 9.0), id="min-start-max-end"),
        pytest.param(
            [(NAN, 5.0), (1.0, 6.0)], (NAN, 6.0), id="nan-start-taken-while-infinite-then-kept"
        ),
        pytest.param(
            [(1.0, NAN), (0.0, 7.0)], (0.0, NAN), id="nan-end-taken-while-infinite-then-kept"
        ),
        pytest.param(
            [(1.0, 2.0), (NAN, NAN)], (1.0, 2.0), id="nan-child-after-finite-changes-nothing"
        ),
        pytest.param([(-INF, 2.0), (1.0, 3.0)], (1.0, 3.0), id="infinite-bound-is-replaced-again"),
        pytest.param([(5.0, 1.0)], (5.0, 1.0), id="inverted-child-span"),
    ],
)
def test_widening_rules(children, expected):
    v = virtual(*(Node(f"c{i}", s, e) for i, (s, e) in enumerate(children)))
    assert consolidate(v) is v
    assert same_floats(span_of(v), expected)


def test_root_of_a_built_tree():
    t = _quobe.Tree("t")
    t.discover("a", 1.0, {})
    t.finish("a", 2.0, {})
    t.discover("b", 3.0, {})
    t.finish("b", 5.0, {})
    root = t.root
    assert consolidate(root) is root
    assert span_of(t.root) == (1.0, 5.0)
    assert not is_virtual_node_(t.root)


def test_shared_last_node_is_seen_by_every_holder():
    v2 = virtual(Node("a", 1.0, 2.0))
    p1, p2 = virtual(v2), Node("p", 0.0, 10.0)
    p2.append(v2)
    consolidate(p1)
    assert span_of(p2.nodes[0]) == (1.0, 2.0)


def test_none_is_refused_with_type_error():
    with pytest.raises(TypeError, match="consolidate: a Node is required, not None"):
        consolidate(None)


@pytest.mark.parametrize("value", [1, "node", _quobe.Tree("t")])
def test_other_arguments_are_refused(value):
    with pytest.raises(TypeError):
        consolidate(value)


@pytest.mark.parametrize("tail, loop", [(0, 1), (0, 2), (0, 7), (3, 1), (5, 4), (100, 37)])
def test_cycle_of_single_child_virtual_nodes_raises(tail, loop):
    nodes = [create_virtual_node_() for _ in range(tail + loop)]
    for parent, child in zip(nodes, nodes[1:]):
        parent.append(child)
    nodes[-1].append(nodes[tail])  # close the loop
    with pytest.raises(ValueError, match="cycle"):
        consolidate(nodes[0])
    assert all(span_of(n) == (INF, INF) for n in nodes)
    for n in nodes:  # break the loop so the nodes can be released
        n.nodes = []


def test_cycle_through_a_node_with_two_children_is_widened_once():
    v = create_virtual_node_()
    v.append(v)
    v.append(Node("a", 1.0, 2.0))
    assert consolidate(v) is v
    assert span_of(v) == (1.0, 2.0)
    v.nodes = []


def test_chain_of_a_million_virtual_nodes():
    depth = 1_000_000
    top = create_virtual_node_()
    last = top
    for _ in range(depth - 1):
        child = create_virtual_node_()
        last.append(child)
        last = child
    last.append(Node("leaf", 1.0, 2.0))
    assert consolidate(top) is last
    assert span_of(last) == (1.0, 2.0)
    assert span_of(top) == (INF, INF)
