"""Tree construction and building from discover/finish events and complete nodes."""

from __future__ import annotations

import math

import pytest

import _quobe
from _quobe import Node, Tree, deserialize_node_

MISMATCH = "^stk should be non-empty and name should match!$"


@pytest.fixture
def tree():
    return Tree("t", {})


def test_new_tree_defaults():
    t = Tree()
    assert t.tid == "" and t.mode == 0 and t.count == 0 and t.depth == 1
    root = t.root
    assert (root.name, root.start, root.end, root.nodes) == ("None", math.inf, math.inf, [])
    assert len(t.stk) == 1 and t.stk[0] is root
    assert t.is_valid()
    assert t.extra is Tree().extra


def test_discover_finish_keeps_node_and_merges_extra(tree):
    d = {}
    tree.discover("A", 1.0, d)
    tree.finish("A", 3.0, {"rows": 3})
    (a,) = tree.root.nodes
    assert (a.name, a.start, a.end) == ("A", 1.0, 3.0)
    assert a.extra is d and d == {"rows": 3}
    assert tree.count == 1 and tree.depth == 2
    assert tree.stk == [tree.root]


def test_finish_overwrites_existing_keys_in_iteration_order(tree):
    d = {"a": 1, "b": 2}
    tree.discover("A", 1.0, d)
    tree.finish("A", 2.0, {"b": 20, "c": 30})
    assert list(d.items()) == [("a", 1), ("b", 20), ("c", 30)]


def test_same_dict_for_discover_and_finish(tree):
    d = {"x": 1}
    tree.discover("A", 1.0, d)
    tree.finish("A", 2.0, d)
    assert d == {"x": 1}


def test_nested_events_order_and_depth(tree):
    tree.discover("a", 1.0, {})
    tree.discover("b", 1.5, {})
    tree.finish("b", 2.5, {})
    tree.discover("c", 3.0, {})
    tree.discover("d", 3.1, {})
    tree.finish("d", 3.2, {})
    tree.finish("c", 4.5, {})
    tree.finish("a", 5.0, {})
    (a,) = tree.root.nodes
    assert [n.name for n in a.nodes] == ["b", "c"]
    assert [n.name for n in a.nodes[1].nodes] == ["d"]
    assert tree.count == 4 and tree.depth == 4


@pytest.mark.parametrize(
    "mode, start, end, kept",
    [
        (0, 5.0, 5.0, False),
        (1, 5.0, 5.0, True),
        (2, 5.0, 5.0, True),
        (7, 5.0, 5.0, True),
        (0, 0.0, 1e-07, True),  # a difference equal to the threshold is not below it
        (0, 0.0, 5e-08, False),
        (0, 5.0, 5.0 - 5e-08, False),  # absolute difference
        (0, math.nan, 1.0, True),  # NaN difference never counts as zero
    ],
)
def test_zero_span_policy(tree, mode, start, end, kept):
    tree.mode = mode
    tree.discover("Z", start, {"k": 1})
    tree.finish("Z", end, {"f": 2})
    assert tree.count == 1
    assert tree.stk == [tree.root]
    if kept:
        (z,) = tree.root.nodes
        assert z.end == end and z.extra == {"k": 1, "f": 2} and tree.depth == 2
    else:
        assert tree.root.nodes == [] and tree.depth == 1


def test_dropped_node_keeps_its_values_but_is_renamed(tree):
    d = {"k": 1}
    tree.discover("Z", 5.0, d)
    z = tree.stk[-1]
    tree.finish("Z", 5.0, {"f": 2})
    assert z.name == "\t" and z.end == 0.0 and d == {"k": 1}


def test_zero_span_node_with_children_stays(tree):
    tree.discover("P", 1.0, {})
    tree.add_node(Node("c", 1.0, 2.0))
    tree.finish("P", 1.0, {})
    (p,) = tree.root.nodes
    assert p.name == "P" and p.end == 1.0


def test_drop_removes_other_tab_named_siblings(tree):
    tree.root.append(Node("X", 1.0, 2.0))
    tree.root.append(Node("\t", 1.0, 2.0))
    tree.root.append(Node("Y", 1.0, 2.0))
    tree.discover("Z", 5.0, {})
    tree.finish("Z", 5.0, {})
    assert [n.name for n in tree.root.nodes] == ["X", "Y"]


def test_drop_when_leaf_is_not_last_child(tree):
    tree.discover("Z", 5.0, {})
    z = tree.stk[-1]
    tree.root.nodes = [z, Node("after", 1.0, 2.0)]
    tree.finish("Z", 5.0, {})
    assert [n.name for n in tree.root.nodes] == ["after"]


def test_drop_when_leaf_is_linked_twice(tree):
    tree.discover("Z", 5.0, {})
    z = tree.stk[-1]
    tree.root.append(z)
    tree.finish("Z", 5.0, {})
    assert tree.root.nodes == []


def test_drop_with_a_tab_named_node_elsewhere(tree):
    elsewhere = Node("\t")
    tree.root.append(Node("X", 1.0, 2.0))
    tree.discover("Z", 5.0, {})
    tree.finish("Z", 5.0, {})
    assert [n.name for n in tree.root.nodes] == ["X"]
    assert elsewhere.name == "\t"


def test_renaming_away_from_tab_is_tracked(tree):
    n = Node("\t", 1.0, 2.0)
    n.name = "kept"
    tree.root.append(n)
    tree.discover("Z", 5.0, {})
    tree.finish("Z", 5.0, {})
    assert tree.root.nodes == [n]


# Each drop removes every tab-named child of its parent, however the tab names came about;
# `setup` gets the tree (with A open under the root) and returns the nodes expected under A after
# a zero-span leaf under A is dropped.
def _held_dropped_node(tree):
    tree.discover("old", 1.0, {})
    held = tree.stk[-1]
    tree.finish("old", 1.0, {})
    tree.stk[-1].append(Node("X", 1.0, 2.0))
    return ["X"], held


def _renamed_while_linked(tree):
    a = tree.stk[-1]
    n = Node("n", 1.0, 2.0)
    a.append(n)
    a.append(Node("X", 1.0, 2.0))
    n.name = "\t"
    return ["X"], n


def _renamed_away_while_linked(tree):
    a = tree.stk[-1]
    n = Node("\t", 1.0, 2.0)
    a.append(n)
    n.name = "kept"
    return ["kept"], n


def _dropped_node_also_linked_elsewhere(tree):
    other = Node("other", 1.0, 2.0)
    tree.discover("z", 1.0, {})
    other.append(tree.stk[-1])
    tree.finish("z", 1.0, {})
    # Dropped under A; under `other` it stays, tab-named, until a drop there.
    assert [n.name for n in other.nodes] == ["\t"]
    tree.stk[-1].append(other)
    tree.stk = [*tree.stk, other]
    tree.discover("w", 2.0, {})
    tree.finish("w", 2.0, {})
    assert other.nodes == []
    tree.stk = tree.stk[:-1]
    return ["other"], other


def _children_set_with_tab_names(tree):
    tree.stk[-1].nodes = [Node("\t", 1.0, 2.0), Node("X", 1.0, 2.0), Node("\t", 1.0, 2.0)]
    return ["X"], None


def _read_from_a_record(tree):
    read = deserialize_node_("n1*[A2,1.0,2.0,0$0#[\t,1.0,2.0,0$0#][X,1.0,2.0,0$0#]]")
    tree.stk[-1].nodes = read.nodes
    return ["X"], read


def _many_tab_named_siblings(tree):
    a = tree.stk[-1]
    for i in range(40):
        a.append(Node("\t" if i % 2 else f"k{i}", 1.0, 2.0))
    return [f"k{i}" for i in range(0, 40, 2)], None


DROP_SETUPS = [
    _held_dropped_node,
    _renamed_while_linked,
    _renamed_away_while_linked,
    _dropped_node_also_linked_elsewhere,
    _children_set_with_tab_names,
    _read_from_a_record,
    _many_tab_named_siblings,
]


@pytest.mark.parametrize("setup", DROP_SETUPS, ids=[s.__name__.strip("_") for s in DROP_SETUPS])
def test_drop_removes_exactly_the_tab_named_children_of_its_parent(tree, setup):
    tree.discover("A", 0.0, {})
    expected, keep_alive = setup(tree)
    for _ in range(3):  # the first drop, and the ones after it
        tree.discover("Z", 5.0, {})
        tree.finish("Z", 5.0, {})
        assert [n.name for n in tree.stk[-1].nodes] == expected
    tree.discover("Y", 5.0, {})
    tree.finish("Y", 6.0, {})
    assert [n.name for n in tree.stk[-1].nodes] == [*expected, "Y"]
    del keep_alive


@pytest.mark.parametrize("add", ["discover", "add_node"])
def test_count_stays_at_its_maximum(tree, add):
    tree.count = 2**31 - 1
    for _ in range(2):
        if add == "discover":
            tree.discover("a", 1.0, {})
        else:
            assert tree.add_node(Node("a", 1.0, 2.0))
        assert tree.count == 2**31 - 1


def test_drop_of_only_stack_entry(tree):
    tree.stk = []
    tree.discover("solo", 1.0, {})
    assert tree.root.name == "solo"
    tree.finish("solo", 1.0, {})
    assert tree.stk == [] and tree.root.name == "\t" and tree.count == 1


def test_finish_name_mismatch(tree, capfd):
    tree.discover("A", 1.0, {})
    with pytest.raises(RuntimeError, match=MISMATCH):
        tree.finish("B", 2.0, {})
    assert capfd.readouterr().out == "💀 debug info: 2, A, B\n"
    assert tree.stk[-1].name == "A" and tree.stk[-1].end == 0.0


def test_finish_on_empty_stack(tree, capfd):
    tree.stk = []
    with pytest.raises(RuntimeError, match=MISMATCH):
        tree.finish("B", 2.0, {})
    assert capfd.readouterr().out == "💀 debug info: 0, , B\n"


def test_finishing_the_virtual_root_empties_the_stack(tree):
    old = tree.root
    tree.finish("None", 9.0, {})
    assert old.end == 9.0 and tree.stk == [] and not tree.is_valid()
    tree.discover("new", 1.0, {})
    assert tree.root.name == "new" and tree.count == 1


def test_failed_merge_leaves_node_open(tree):
    class Refusing(dict):
        def __setitem__(self, key, value):
            if key == "bad":
                raise KeyError("refused")
            super().__setitem__(key, value)

    d = Refusing()
    tree.discover("A", 1.0, d)
    with pytest.raises(KeyError):
        tree.finish("A", 2.0, {"ok": 1, "bad": 2, "later": 3})
    a = tree.stk[-1]
    assert a.name == "A" and a.end == 2.0 and dict(d) == {"ok": 1}
    assert tree.depth == 1


def test_discover_with_comma_changes_nothing(tree):
    with pytest.raises(RuntimeError, match="^name cannot contain comma$"):
        tree.discover("a,b", 1.0, {})
    assert tree.count == 0 and tree.stk == [tree.root] and tree.root.nodes == []


def test_discover_on_empty_stack_replaces_root(tree):
    tree.stk = []
    tree.discover("r", 1.0, {})
    assert tree.root.name == "r" and tree.stk == [tree.root]


@pytest.mark.parametrize("op", ["discover", "finish", "add_node"])
def test_none_on_top_of_stack_is_refused(tree, op):
    tree.stk = [tree.root, None]
    args = (Node("n", 1.0, 2.0),) if op == "add_node" else ("n", 1.0, {})
    with pytest.raises(RuntimeError, match="None"):
        getattr(tree, op)(*args)
    assert tree.count == 0 and tree.root.nodes == []


def test_add_node(tree):
    assert tree.add_node(Node("bad", 2.0, 1.0)) is False
    assert tree.add_node() is False
    assert tree.add_node(None) is False
    assert tree.count == 0
    n = Node("ok", 1.0, 2.0)
    assert tree.add_node(n) is True
    assert tree.root.nodes[-1] is n and tree.count == 1 and tree.stk == [tree.root]
    assert tree.depth == 1
    assert tree.add_node(Node("nan", math.nan, 1.0)) is True


def test_add_node_under_open_node_and_on_empty_stack(tree):
    tree.discover("open", 1.0, {})
    n = Node("inner", 1.0, 2.0)
    tree.add_node(n)
    assert tree.stk[-1].nodes == [n]
    tree.stk = []
    m = Node("r", 1.0, 2.0)
    assert tree.add_node(m) and tree.root is m


def test_non_mono_and_monotonic_not_consulted():
    t = Tree("m", {}, True)
    t.discover("a", 5.0, {})
    t.finish("a", 1.0, {})
    assert t.root.nodes[0].span() == -4.0
    t.non_mono()
    t.discover("b", 1.0, {})
    t.finish("b", 2.0, {})
    assert len(t.root.nodes) == 2


def test_capacity_zero_and_growth():
    t = Tree("c", {}, True, 0)
    for i in range(3000):
        t.discover(f"n{i}", float(i), {})
    for i in reversed(range(3000)):
        t.finish(f"n{i}", float(i) + 1.0, {})
    assert t.depth == 3001 and t.count == 3000


def test_negative_capacity_is_refused():
    with pytest.raises(ValueError):
        Tree("x", {}, True, -1)


@pytest.mark.parametrize(
    "kwargs",
    [{"extra": []}, {"tid": 5}, {"capacity": 2**31}, {"capacity": 1.5}, {"zin_threshold": "x"}],
)
def test_constructor_argument_types(kwargs):
    with pytest.raises(TypeError):
        Tree(**kwargs)


@pytest.mark.parametrize("args", [("a", "1", {}), ("a", 1.0, []), (1, 1.0, {}), ("a", 1.0)])
def test_event_argument_types(tree, args):
    with pytest.raises(TypeError):
        tree.discover(*args)
    with pytest.raises(TypeError):
        tree.finish(*args)


def test_mode_and_tid_properties(tree):
    tree.mode = 2
    tree.tid = "renamed"
    assert (tree.mode, tree.tid) == (2, "renamed")
    d = {}
    tree.extra = d
    assert tree.extra is d


def test_create_tmp_tree():
    a, b = _quobe.create_tmp_tree(), _quobe.create_tmp_tree()
    assert a.extra is not b.extra and a.extra == {}
    assert _quobe.is_virtual_node_(a.root) and a.stk == [a.root]
    assert (a.tid, a.mode, a.count, a.depth) == ("", 0, 0, 1)


def test_flat_drops_and_deep_chain_build():
    t = Tree("flat", {})
    for i in range(200_000):
        t.discover("z", float(i), {})
        t.finish("z", float(i), {})
    assert t.root.nodes == [] and t.count == 200_000
    d = Tree("deep", {}, True, 0)
    n = 1_000_000
    for _ in range(n):
        d.discover("n", 0.0, {})
    for _ in range(n):
        d.finish("n", 1.0, {})
    assert d.depth == n + 1
    del d  # releases a million-level chain without recursion


# ---------------------------------------------------------------------------------------------
# Argument forms. Exact str/float/dict arguments take a direct path into the tree; every other
# form the binding layer accepts must build exactly the same tree, and every form it refuses must
# still be refused with TypeError.


class Text(str):
    pass


class Number(float):
    pass


class Table(dict):
    pass


class FloatLike:
    def __float__(self):
        return 2.0


@pytest.mark.parametrize(
    "name, start, end",
    [
        ("é🌳", 1.0, 2.0),
        (Text("é🌳"), 1.0, 2.0),
        ("é🌳", True, 2),
        ("é🌳", Number(1.0), Number(2.0)),
        ("é🌳", 1.0, FloatLike()),
    ],
    ids=["exact", "str-subclass", "int-and-bool", "float-subclass", "dunder-float"],
)
@pytest.mark.parametrize("extra_type", [dict, Table])
def test_every_accepted_argument_form_builds_the_same_tree(name, start, end, extra_type):
    extra = extra_type(k=1)
    tree = Tree("t", {})
    tree.discover(name, start, extra)
    tree.finish(name, end, extra_type(done=True))
    [node] = tree.root.nodes
    assert (node.name, node.start, node.end) == ("é🌳", 1.0, 2.0)
    assert node.extra is extra and dict(extra) == {"k": 1, "done": True}
    assert (tree.count, tree.depth, tree.stk) == (1, 2, [tree.root])


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.discover(name="a", value=1.0, extra={}),
        lambda t: t.discover("a", 1.0, extra={}),
        lambda t: t.discover("a", 1.0, {}, None),
        lambda t: t.discover(*(["a"] * 12)),
        lambda t: Tree.discover(Node("n", 0.0, 1.0), "a", 1.0, {}),
        lambda t: Tree.discover(),
        lambda t: Tree.__new__(Tree).discover("a", 1.0, {}),
        lambda t: t.discover("\ud800", 1.0, {}),
    ],
    ids=[
        "keywords",
        "one-keyword",
        "too-many",
        "many",
        "foreign-self",
        "no-self",
        "unconstructed-self",
        "lone-surrogate",
    ],
)
def test_refused_argument_forms_change_nothing(tree, call):
    with pytest.raises(TypeError):
        call(tree)
    assert tree.count == 0 and tree.stk == [tree.root] and tree.root.nodes == []


def test_unbound_calls_and_subclasses_build_trees():
    class Recording(Tree):
        def __init__(self):
            super().__init__("sub", {})
            self.seen = []

        def discover(self, name, value, extra):
            self.seen.append(name)
            super().discover(name, value, extra)

    sub = Recording()
    sub.discover("a", 1.0, {})
    Tree.finish(sub, "a", 2.0, {})
    plain = Tree("t", {})
    Tree.discover(plain, "a", 1.0, {})
    plain.finish("a", 2.0, {})
    assert sub.seen == ["a"]
    for tree in (sub, plain):
        [node] = tree.root.nodes
        assert (node.name, node.start, node.end, tree.count) == ("a", 1.0, 2.0, 1)


@pytest.mark.parametrize("extra_type", [dict, Table])
def test_event_calls_hold_no_extra_references(extra_type):
    import sys

    name, extra, finish_extra = "leak-check", extra_type(), extra_type(x=1)
    before = [sys.getrefcount(o) for o in (name, extra, finish_extra)]
    tree = Tree("t", {})
    for _ in range(100):
        tree.discover(name, 1.0, extra)
        tree.finish(name, 2.0, finish_extra)
        tree.discover(name, 1.0, extra)
        tree.finish(name, 1.0, finish_extra)  # dropped
        with pytest.raises(RuntimeError):
            tree.finish(name + "?", 1.0, finish_extra)
    del tree
    assert [sys.getrefcount(o) for o in (name, extra, finish_extra)] == before
