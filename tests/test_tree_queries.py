"""Tree queries (validity, root, stack, counters) and tree equality."""

from __future__ import annotations

import math

import pytest

import _quobe as q


def built(events, tid="t", **kwargs):
    tree = q.Tree(tid, **kwargs)
    for kind, name, value in events:
        getattr(tree, kind)(name, value, {})
    return tree


EVENTS = [
    ("discover", "a", 1.0),
    ("discover", "b", 1.5),
    ("finish", "b", 2.0),
    ("finish", "a", 3.0),
    ("discover", "c", 4.0),
    ("finish", "c", 5.0),
]


# ---------------------------------------------------------------------------------------------
# queries


def test_new_tree_state():
    tree = q.Tree()
    assert tree.is_valid()
    root = tree.get_root()
    assert root is tree.root and root.name == "None" and q.is_virtual_node_(root)
    stack = tree.stk
    assert isinstance(stack, list) and len(stack) == 1 and stack[0] is root
    assert (tree.count, tree.depth) == (0, 1)


def test_validity_needs_a_root_and_a_stack():
    tree = q.Tree()
    tree.root = None
    assert not tree.is_valid() and tree.get_root() is None and tree.root is None
    assert len(tree.stk) == 1  # setting the root leaves the stack alone

    tree = q.Tree()
    tree.stk = []
    assert not tree.is_valid() and tree.get_root() is not None

    tree = q.Tree()
    stray = q.Node("stray", 1.0, 2.0, {})
    tree.stk = [stray]  # nothing else is examined
    assert tree.is_valid()


def test_root_property_returns_and_takes_the_same_object():
    tree = q.Tree()
    node = q.Node("r", 1.0, 2.0, {})
    old_stack = tree.stk
    tree.root = node
    assert tree.root is node and tree.get_root() is node
    assert tree.stk[0] is old_stack[0] and tree.stk[0] is not node


def test_stack_property_is_a_copy_of_the_same_nodes():
    tree = q.Tree()
    tree.discover("a", 1.0, {})
    stack = tree.stk
    assert [n.name for n in stack] == ["None", "a"]
    stack[1].start = 0.5  # the node objects are shared
    assert tree.root.nodes[0].start == 0.5
    stack.append(q.Node("x"))  # the list is not
    assert len(tree.stk) == 2

    first, second = q.Node("first"), q.Node("second")
    tree.stk = (first, second)  # any sequence; the last item is the top
    assert [n.name for n in tree.stk] == ["first", "second"]
    tree.discover("child", 2.0, {})
    assert [n.name for n in second.nodes] == ["child"]


def test_count_and_depth_follow_building():
    tree = built(EVENTS)
    assert (tree.count, tree.depth) == (3, 3)
    tree.discover("z", 9.0, {})
    tree.finish("z", 9.0, {})  # dropped as a zero-span leaf: counted, no depth
    assert (tree.count, tree.depth) == (4, 3)


@pytest.mark.parametrize(
    "field, good, bad",
    [
        ("count", [-(2**31), 0, 2**31 - 1], [2**31, -(2**31) - 1, 2**40, 1.5, "3", None]),
        ("depth", [0, 1, 2**31, 2**32 - 1], [-1, 2**32, 2**64, 1.5, "3", None]),
    ],
)
def test_counter_ranges(field, good, bad):
    tree = q.Tree()
    for value in good:
        setattr(tree, field, value)
        assert getattr(tree, field) == value
    setattr(tree, field, 7)
    for value in bad:
        with pytest.raises(TypeError):
            setattr(tree, field, value)
        assert getattr(tree, field) == 7


def test_docstrings():
    assert (
        q.Tree.count.__doc__
        == "the total number of the childen not including the virtual root node"
    )
    assert q.Tree.depth.__doc__ == "the max depth of the nary tree, where virtual root has depth 1"
    assert q.Tree.is_valid.__doc__.endswith("\ncheck if it is a valid quobe\n")
    assert q.Tree.deserialize.__doc__.endswith("\ndeserialize string to a Tree object itself\n")


# ---------------------------------------------------------------------------------------------
# equality


def test_equal_trees():
    assert q.Tree() == q.Tree()
    assert q.create_tmp_tree() == q.Tree()
    assert built(EVENTS) == built(EVENTS)
    assert not (built(EVENTS) != built(EVENTS))
    tree = built(EVENTS)
    assert tree == tree


def test_stack_is_not_compared():
    a = built(EVENTS)
    b = built(EVENTS)
    b.stk = [b.root, b.root.nodes[0]]
    assert a == b
    b.stk = []
    assert a == b


def test_separately_built_hierarchies_compare_by_content():
    a, b = q.Tree("x"), q.Tree("x")
    a.root.append(q.Node("n", 1.0, 2.0, {"k": [1, 2]}))
    b.root.append(q.Node("n", 1.0, 2.0, {"k": [1, 2]}))
    assert a == b
    shared = q.Node("n", 1.0, 2.0, {"k": [1, 2]})
    c = q.Tree("x")
    c.root.append(shared)
    assert a == c
    c.root.append(shared)
    assert a != c


def _set_tag(tree):
    tree.deserialize(q.serialize_tree_(tree).replace("t1^t,,", "t1^t,tagged,", 1))


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda t: setattr(t, "tid", "other"), id="tid"),
        pytest.param(lambda t: setattr(t, "tid", "t\x00"), id="tid-longer"),
        pytest.param(_set_tag, id="tag"),
        pytest.param(lambda t: setattr(t, "mode", 1), id="mode"),
        pytest.param(lambda t: setattr(t, "count", 4), id="count"),
        pytest.param(lambda t: setattr(t, "depth", 9), id="depth"),
        pytest.param(lambda t: t.non_mono(), id="monotonic"),
        pytest.param(lambda t: t.extra.update({"k": 1}), id="extra"),
        pytest.param(lambda t: setattr(t.root.nodes[0], "end", 3.5), id="node-end"),
        pytest.param(lambda t: setattr(t.root.nodes[0], "nid", 1), id="node-nid"),
        pytest.param(lambda t: setattr(t.root.nodes[0], "name", "A"), id="node-name"),
        pytest.param(lambda t: t.root.nodes[0].extra.update({"x": None}), id="node-extra"),
        pytest.param(lambda t: t.root.nodes[1].append(q.Node("d", 4.5, 4.6, {})), id="node-child"),
        pytest.param(lambda t: setattr(t.root, "nodes", t.root.nodes[::-1]), id="child-order"),
        pytest.param(lambda t: setattr(t, "root", None), id="rootless"),
    ],
)
def test_each_difference_makes_trees_unequal(change):
    a, b = built(EVENTS, extra={}), built(EVENTS, extra={})
    assert a == b
    change(b)
    assert a != b and b != a and not (a == b)


def test_threshold_compared_as_doubles():
    assert q.Tree(zin_threshold=0.5) != q.Tree(zin_threshold=0.25)
    assert q.Tree(zin_threshold=0.0) == q.Tree(zin_threshold=-0.0)
    nan_tree = q.Tree(zin_threshold=math.nan)
    assert nan_tree != nan_tree
    assert not (nan_tree == nan_tree)


def test_extra_compared_by_its_text():
    first, second = {"a": 1, "b": 2}, {"b": 2, "a": 1}
    assert first == second
    assert q.Tree("x", first) != q.Tree("x", second)  # insertion order shows in str()
    assert q.Tree("x", {"a": 1}) != q.Tree("x", {"a": 1.0})  # equal values, different text
    assert q.Tree("x", {"a": math.nan}) == q.Tree("x", {"a": math.nan})  # same text

    class Same:
        def __repr__(self):
            return "S"

    assert q.Tree("x", {"a": Same()}) == q.Tree("x", {"a": Same()})


def test_node_extras_compared_by_text_too():
    a, b = q.Tree("x"), q.Tree("x")
    a.root.append(q.Node("n", 1.0, 2.0, {"a": 1, "b": 2}))
    b.root.append(q.Node("n", 1.0, 2.0, {"b": 2, "a": 1}))
    assert a != b


def test_errors_while_forming_texts_propagate():
    class Broken:
        def __repr__(self):
            raise ArithmeticError("no text")

    with pytest.raises(ArithmeticError, match="no text"):
        q.Tree("x", {"a": Broken()}) == q.Tree("x", {"a": 1})  # noqa: B015
    a, b = q.Tree("x"), q.Tree("x")
    a.root.extra["v"] = Broken()
    with pytest.raises(ArithmeticError, match="no text"):
        a == b  # noqa: B015
    # An earlier difference decides before any text is formed.
    assert q.Tree("y", {"a": Broken()}) != q.Tree("x", {"a": Broken()})


def test_rootless_trees():
    a, b = q.Tree("x"), q.Tree("x")
    a.root = None
    assert a != b
    b.root = None
    assert a == b


def test_comparison_with_none_and_other_types():
    tree = q.Tree()
    assert (tree == None) is False  # noqa: E711
    assert (tree != None) is True  # noqa: E711
    assert tree.__eq__(None) is False
    for other in (1, "t1^", 2.5, q.Node(), [tree]):
        with pytest.raises(TypeError):
            tree == other  # noqa: B015
    with pytest.raises(TypeError):
        hash(tree)
    assert q.Tree.__hash__ is None


def test_cycle_refused_by_equality():
    a, b = q.Tree("c"), q.Tree("c")
    loop = q.Node("loop", 0.0, 1.0, {})
    loop.append(loop)
    a.root.append(loop)
    with pytest.raises(ValueError, match=r"cycle of 1 node: 'loop' -> 'loop'"):
        a == b  # noqa: B015
    with pytest.raises(ValueError, match="cycle"):
        b == a  # noqa: B015
