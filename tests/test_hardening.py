"""Regression tests for faults found by fuzzing, the sanitizer runs, the leak stress and the
hostile-structure runs: each case once reached undefined behaviour or leaked."""

from __future__ import annotations

import copy
import gc
import pickle

import pytest

import _quobe
from native_memory import heap_in_use, sanitized

# --- instances made by __new__ alone --------------------------------------------------------------

NODE_USES = [
    ("nid", lambda n: n.nid),
    ("name", lambda n: n.name),
    ("start", lambda n: n.start),
    ("extra", lambda n: n.extra),
    ("nodes", lambda n: n.nodes),
    ("set name", lambda n: setattr(n, "name", "x")),
    ("set nid", lambda n: setattr(n, "nid", 3)),
    ("set nodes", lambda n: setattr(n, "nodes", [])),
    ("span", lambda n: n.span()),
    ("str", str),
    ("repr", repr),
    ("append self", lambda n: n.append(_quobe.Node())),
    ("add_child", lambda n: n.add_child(_quobe.Node())),
    ("as child", lambda n: _quobe.Node().append(n)),
    ("as copied child", lambda n: _quobe.Node().add_child(n)),
    ("in nodes", lambda n: setattr(_quobe.Node(), "nodes", [n])),
    ("serialize_node_", _quobe.serialize_node_),
    ("is_virtual_node_", _quobe.is_virtual_node_),
    ("consolidate", _quobe.consolidate),
    ("__getstate__", lambda n: n.__getstate__()),
    ("pickle", pickle.dumps),
    ("copy", copy.copy),
    ("as root", lambda n: setattr(_quobe.Tree(), "root", n)),
    ("in stk", lambda n: setattr(_quobe.Tree(), "stk", [n])),
    ("add_node", lambda n: _quobe.Tree().add_node(n)),
]

TREE_USES = [
    ("is_valid", lambda t: t.is_valid()),
    ("get_root", lambda t: t.get_root()),
    ("root", lambda t: t.root),
    ("stk", lambda t: t.stk),
    ("tid", lambda t: t.tid),
    ("set mode", lambda t: setattr(t, "mode", 1)),
    ("discover", lambda t: t.discover("a", 1.0, {})),
    ("finish", lambda t: t.finish("a", 1.0, {})),
    ("str", str),
    ("to_dot_string", lambda t: t.to_dot_string()),
    ("deserialize", lambda t: t.deserialize("")),
    ("eq self", lambda t: t == _quobe.Tree()),
    ("eq other", lambda t: _quobe.Tree() == t),
    ("serialize_tree_", _quobe.serialize_tree_),
    ("pickle", pickle.dumps),
]

STATS_USES = [
    ("getter", lambda f: f.get_dio_bytes_r()),
    ("property", lambda f: f.quobe_tpl),
    ("set property", lambda f: setattr(f, "enabled", True)),
    ("load_tpl", lambda f: f.load_tpl("/nonexistent")),
    ("serialize_forest_", _quobe.serialize_forest_),
    ("pickle", pickle.dumps),
]


@pytest.mark.parametrize(
    "cls, use",
    [(_quobe.Node, u) for _, u in NODE_USES]
    + [(_quobe.Tree, u) for _, u in TREE_USES]
    + [(_quobe.ForestStats, u) for _, u in STATS_USES],
    ids=[f"Node-{n}" for n, _ in NODE_USES]
    + [f"Tree-{n}" for n, _ in TREE_USES]
    + [f"ForestStats-{n}" for n, _ in STATS_USES],
)
def test_instance_made_by_new_alone_is_refused_with_type_error(cls, use):
    empty = cls.__new__(cls)
    with pytest.raises(TypeError, match="made by __new__ alone"):
        use(empty)
    del empty
    gc.collect()


@pytest.mark.parametrize(
    "obj",
    [
        _quobe.deserialize_node_("n1*[a,1.0,2.0,3$8#{'k': 1}[b,1.5,1.75,4$0#]]"),
        _quobe.deserialize_tree_("t1^job,,1,2,3,0,0.5,0#%n1*[None,inf,inf,0$0#[a,1.0,2.0,0$0#]]"),
        _quobe.deserialize_forest_("f1^5🆃1🆃2🆃3🆃4🆃5🆃6🆃7🆃1🆃0🆃tpl🆃1"),
    ],
    ids=["Node", "Tree", "ForestStats"],
)
def test_new_then_setstate_still_fills_the_instance(obj):
    cls = type(obj)
    state = obj.__getstate__()
    fresh = cls.__new__(cls)
    fresh.__setstate__(state)
    assert fresh.__getstate__() == state
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(obj, protocol)).__getstate__() == state
    assert copy.deepcopy(obj).__getstate__() == state


@pytest.mark.parametrize(
    "make, state",
    [
        (lambda: _quobe.Node("a", 1.0, 2.0), "n1*[b,5.0,6.0,9$0#]"),
        (lambda: _quobe.Tree("a"), "t1^other,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]"),
        (_quobe.ForestStats, "f1^5🆃1🆃2🆃3🆃4🆃5🆃6🆃7🆃1🆃0🆃tpl🆃1"),
    ],
    ids=["Node", "Tree", "ForestStats"],
)
def test_setstate_on_a_live_object_leaves_it_and_leaks_nothing(make, state):
    obj = make()
    before = obj.__getstate__()
    assert obj.__setstate__(state) is None
    assert obj.__getstate__() == before
    if sanitized():
        return  # the sanitizer run's leak check covers this
    for _ in range(2000):
        obj.__setstate__(state)
    gc.collect()
    base = heap_in_use()
    for _ in range(20000):
        obj.__setstate__(state)
    gc.collect()
    # A leaked object per call would be well over 20000 * 48 bytes.
    assert heap_in_use() - base < 200_000


# --- interpreter code that changes the object while the module works on it -----------------------


class Rigged:
    """A dictionary key or value that runs `action` when hashed, compared or shown."""

    def __init__(self, action, label="rigged"):
        self.action, self.label, self.fired = action, label, True  # armed by setting fired False

    def _fire(self):
        if not self.fired:
            self.fired = True
            self.action()

    def __hash__(self):
        self._fire()
        return hash(self.label)

    def __eq__(self, other):
        self._fire()
        return self is other

    def __repr__(self):
        self._fire()
        return self.label


@pytest.mark.parametrize(
    "change",
    [
        lambda t, n: setattr(t, "stk", []),
        lambda t, n: setattr(t, "stk", [t.root, n, _quobe.Node("other")]),
        lambda t, n: setattr(t, "stk", [None]),
        lambda t, n: t.discover("inner", 2.0, {}),
        lambda t, n: setattr(n, "extra", {}),
        lambda t, n: setattr(t, "root", None),
    ],
    ids=["clear stk", "push onto stk", "None stk", "discover", "replace node extra", "drop root"],
)
def test_finish_survives_a_key_that_changes_the_tree_during_the_merge(change):
    tree = _quobe.Tree("t")
    # The node's dictionary has no other owner: replacing node.extra during the merge would free
    # the dictionary being written into, unless finish holds it.
    tree.discover("a", 1.0, {"seen": 0})
    node = tree.stk[-1]
    key = Rigged(lambda t=tree, n=node: change(t, n))
    merged = {key: 1}
    key.fired = False
    tree.finish("a", 5.0, merged)
    assert key.fired
    assert node.end == 5.0
    gc.collect()
    str(tree)
    _quobe.serialize_tree_(tree)
    assert len(tree.stk) <= 3
    del tree, node, merged, key
    gc.collect()


def test_finish_pops_the_finished_node_when_the_merge_leaves_the_stack_alone():
    tree = _quobe.Tree("t")
    tree.discover("a", 1.0, {})
    key = Rigged(lambda: None)
    merged = {key: 1}
    key.fired = False
    tree.finish("a", 2.0, merged)
    assert [n.name for n in tree.stk] == ["None"] and tree.depth == 2


@pytest.mark.parametrize("how", ["node extra", "node nodes", "tree extra", "tree root"])
def test_writers_survive_a_value_whose_repr_replaces_what_is_being_written(how):
    tree = _quobe.Tree("t", {"x": 0})
    tree.discover("a", 1.0, {})
    tree.finish("a", 2.0, {})
    node = tree.root.nodes[0]
    node.append(_quobe.Node("child", 1.0, 1.5))

    def change():
        if how == "node extra":
            node.extra = {}
        elif how == "node nodes":
            node.nodes = []
        elif how == "tree extra":
            tree.extra = {}
        else:
            tree.root = None

    value = Rigged(change, "v" * 50)
    if how.startswith("node"):
        node.extra = {"k": value}
    else:
        tree.extra = {"k": value}
    value.fired = False
    record = _quobe.serialize_tree_(tree)
    assert value.fired
    assert "'k': " + "v" * 50 in record
    # The writer saw the dictionary it started with; what followed reflects the change.
    # Equality, the node writer and copying meet the same value again; none may fail.
    value.fired = False
    tree == _quobe.Tree("t", {"x": 0})  # noqa: B015
    value.fired = False
    _quobe.serialize_node_(node)
    value.fired = False
    copy.copy(node)


# --- found by fuzzing the node record reader -----------------------------------------------------


def test_extra_length_that_cuts_a_character_gives_a_name_that_refuses_to_show(capfd):
    # The length 9 ends inside "é": the dictionary text is not UTF-8 (a warning and an empty
    # dictionary), and the rest of the character starts the next node's name. Reading goes on
    # without reading past the data; the name is not UTF-8, so it shows and writes as
    # UnicodeDecodeError instead of producing text.
    record = "n1*[a,1.0,2.0,0$9#{'k': 'xé'}[b,1.0,2.0,0$0#]]"
    assert len(b"{'k': 'x") == 8  # the 9th byte is the first of "é"
    node = _quobe.deserialize_node_(record)
    assert "warning: " in capfd.readouterr().out
    assert node.extra == {}
    child = node.nodes[0]
    with pytest.raises(UnicodeDecodeError):
        child.name  # noqa: B018
    for show in (lambda: str(child), lambda: _quobe.serialize_node_(node)):
        with pytest.raises(UnicodeDecodeError):
            show()


# --- found by the sanitizer run's leak check ------------------------------------------------------


def test_mod_failure_report_is_one_line_without_the_traceback(capfd):
    # Formatting the traceback walked the frames with PyFrame_GetBack, which made frame objects
    # for the frames still running; the interpreter lost some of them. The report now holds the
    # error's type and message only.
    assert _quobe.mod("quobe_no_such_module_for_hardening") is None
    out = capfd.readouterr().out
    assert (
        out
        == "mod,129,: ModuleNotFoundError: No module named 'quobe_no_such_module_for_hardening'\n"
    )
    assert _quobe.mod("os", "no_such_attr_for_hardening") is None
    assert capfd.readouterr().out.count("\n") == 1
