"""Interrupts and exits pass through the record readers, which then leave their target as it was;
long native walks let pending signal handlers run, and a handler that changes or drops what is
being walked does not break the walk."""

from __future__ import annotations

import ast
import signal
import time

import pytest

import _quobe as q

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")

EXTRA = "{'rows': 3, 'ok': True}"
FALLBACK_EXTRA = "{'s': set()}"  # read by literal_eval, not natively


def flat_node_text(n: int, extra: str = EXTRA) -> str:
    child = f"[n,0.0,1.0,1${len(extra.encode())}#{extra}]"
    return "n1*[None,inf,inf,0$0#" + child * n + "]"


def tree_record(node_text: str, extra: str = "") -> str:
    return f"t1^after,tag,5,6,7,0,0.5,{len(extra.encode())}#{extra}%{node_text}"


class Raising(BaseException):
    """A BaseException that is neither an interrupt nor an exit."""


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit, Raising])
def test_interrupts_and_exits_from_evaluation_propagate(exc, monkeypatch, capfd):
    def raising(text):
        raise exc("from literal_eval")

    monkeypatch.setattr(ast, "literal_eval", raising)
    record = flat_node_text(3, FALLBACK_EXTRA)
    with pytest.raises(exc):
        q.deserialize_node_(record)
    with pytest.raises(exc):
        q.deserialize_tree_(tree_record(record))
    assert capfd.readouterr().out == ""  # no warning line: an interrupt is no unreadable text


@pytest.mark.parametrize("exc", [ValueError, MemoryError, RecursionError, SyntaxError])
def test_failures_of_evaluation_still_warn_and_give_an_empty_dict(exc, monkeypatch, capfd):
    def raising(text):
        raise exc("bad text")

    monkeypatch.setattr(ast, "literal_eval", raising)
    node = q.deserialize_node_(flat_node_text(2, FALLBACK_EXTRA))
    assert [child.extra for child in node.nodes] == [{}, {}]
    line = f"warning: {FALLBACK_EXTRA}, error: {exc.__name__}: bad text\n"
    assert capfd.readouterr().out == line * 2


def snapshot(tree):
    # The record holds every field the reader assigns; extra and root are compared by identity.
    return q.serialize_tree_(tree), tree.extra, tree.root


def assert_unchanged(tree, before):
    record, extra, root = before
    assert q.serialize_tree_(tree) == record
    assert tree.extra is extra and tree.root is root


@pytest.fixture
def receiving_tree():
    tree = q.Tree("before", {"k": 1})
    tree.discover("open", 1.0, {"x": [1]})
    tree.discover("inner", 1.5, {})
    tree.finish("inner", 1.75, {})
    return tree


@pytest.mark.parametrize("where", ["tree extra", "node extra"])
def test_interrupt_during_tree_deserialize_leaves_the_tree_as_it_was(
    where, receiving_tree, monkeypatch
):
    def interrupted(text):
        raise KeyboardInterrupt

    monkeypatch.setattr(ast, "literal_eval", interrupted)
    if where == "tree extra":
        record = tree_record(flat_node_text(2), FALLBACK_EXTRA)
    else:
        record = tree_record(flat_node_text(2, FALLBACK_EXTRA), EXTRA)
    before = snapshot(receiving_tree)
    with pytest.raises(KeyboardInterrupt):
        receiving_tree.deserialize(record)
    assert_unchanged(receiving_tree, before)
    receiving_tree.finish("open", 2.0, {})  # the stack still works


def test_a_bad_number_still_assigns_the_fields_before_it(receiving_tree):
    # The partial-update rule for described failures is unchanged: tid and tag are assigned, the
    # count that fails and everything after it are not.
    with pytest.raises(ValueError):
        receiving_tree.deserialize("t1^after,tag,5,x,7,0,0.5,0#%n1*[None,inf,inf,0$0#]")
    assert q.serialize_tree_(receiving_tree).startswith("t1^after,tag,5,2,3,1,1e-07,8#{'k': 1}%")
    assert receiving_tree.extra == {"k": 1}


TICK = 0.001  # seconds between alarms: many land during any walk that takes 30 ms or more


class Alarm:
    """Fires SIGALRM every `every` seconds while `op` runs, calls `handler` for each, and counts
    those calls. Repeated firing keeps the tests sound when the machine's speed varies."""

    def __init__(self, handler):
        self.handler = handler
        self.during = 0
        self.running = False

    def _on_signal(self, signum, frame):
        if self.running:  # a signal that lands after op returned does nothing
            self.during += 1
            self.handler()

    def run(self, op, every):
        previous = signal.signal(signal.SIGALRM, self._on_signal)
        try:
            signal.setitimer(signal.ITIMER_REAL, every, every)
            self.running = True
            try:
                return op()
            finally:
                self.running = False
                signal.setitimer(signal.ITIMER_REAL, 0)
        finally:
            signal.signal(signal.SIGALRM, previous)


def interrupt_once():
    """Ctrl-C: a KeyboardInterrupt from the first alarm; the alarms stop there."""
    signal.setitimer(signal.ITIMER_REAL, 0)
    raise KeyboardInterrupt


def duration(op) -> float:
    t0 = time.perf_counter()
    op()
    return time.perf_counter() - t0


def long_record(min_seconds: float = 0.05) -> str:
    """A record of native extras whose reading takes at least min_seconds on this machine."""
    n = 20_000
    while True:
        record = tree_record(flat_node_text(n), EXTRA)
        if duration(lambda r=record: q.deserialize_tree_(r)) >= min_seconds or n >= 2_000_000:
            return record
        n *= 2


def test_ctrl_c_stops_a_long_native_read(receiving_tree):
    record = long_record()

    before = snapshot(receiving_tree)
    alarm = Alarm(interrupt_once)
    with pytest.raises(KeyboardInterrupt):
        alarm.run(lambda: receiving_tree.deserialize(record), TICK)
    assert alarm.during == 1
    assert_unchanged(receiving_tree, before)
    with pytest.raises(KeyboardInterrupt):
        Alarm(interrupt_once).run(lambda: q.deserialize_tree_(record), TICK)


def long_enough(make, op, min_seconds: float = 0.03):
    """A fresh make(n) for the smallest n (doubling) whose op takes at least min_seconds here,
    and that time. (A fresh one: consolidation changes what it walks.)"""
    n = 50_000
    while True:
        subject = make(n)
        took = duration(lambda s=subject: op(s))
        if took >= min_seconds or n >= 8_000_000:
            return make(n), took
        n *= 2


def wide_tree(n: int):
    """A tree of n nodes read from a record: groups of 100 under the root."""
    group = "[p,0.0,1.0,1$0#" + "[c,0.1,0.2,2$0#]" * 99 + "]"
    return q.deserialize_tree_(
        "t1^wide,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#" + group * (n // 100) + "]"
    )


def virtual_chain(n: int):
    return q.deserialize_node_(
        "n1*" + "[None,inf,inf,0$0#" * n + "[leaf,1.0,2.0,1$0#]" + "]" * (n + 1)
    )


def virtual_fan(n: int):
    return q.deserialize_node_("n1*[None,inf,inf,0$0#" + "[c,1.0,2.0,1$0#]" * n + "]")


# Each case: what to build, the walk, and the errors the walk may end with once its subject
# changed under it.
CASES = {
    "dot": (wide_tree, lambda tree: tree.to_dot_string(), (RuntimeError,)),
    "write": (wide_tree, q.serialize_tree_, ()),
    "equality": (wide_tree, lambda tree: tree == tree, ()),
    "consolidate chain": (virtual_chain, q.consolidate, ()),
    "consolidate fan": (virtual_fan, q.consolidate, (RuntimeError,)),
}


def _drop_children(subject):
    if isinstance(subject, q.Tree):
        groups = subject.root.nodes
        for group in groups[:3]:
            group.nodes = []
            group.name = "renamed"
        del groups
        subject.root.nodes = []
    else:
        subject.nodes = []


def _drop_root(subject):
    if isinstance(subject, q.Tree):
        subject.root = q.Node("other", 0.0, 1.0)
    else:
        _drop_children(subject)


@pytest.mark.parametrize("change", [_drop_children, _drop_root], ids=["children", "root"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_handler_that_changes_the_walked_structure_does_not_break_the_walk(case, change):
    make, op, errors = CASES[case]
    subject, took = long_enough(make, op)
    alarm = Alarm(lambda: change(subject))
    try:
        alarm.run(lambda: op(subject), TICK)
    except errors:
        pass
    assert alarm.during >= 1, f"no signal landed during a {took * 1e3:.0f} ms walk"
    op(subject)  # the changed structure is still whole


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_stops_a_long_walk(case):
    make, op, _ = CASES[case]
    subject, _ = long_enough(make, op)

    with pytest.raises(KeyboardInterrupt):
        Alarm(interrupt_once).run(lambda: op(subject), TICK)
