"""Greenlets take turns on one thread: each greenlet's calls are recorded in a tree of its own
(named after its thread and the greenlet), so that a switch never closes or opens a span of
another greenlet, and calls after the greenlets finished stay where they were made. The
greenlet module's own switch tracing is followed, and handed on to a tracer the program set."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import quobe
from quobe.walk import preorder

greenlet = pytest.importorskip("greenlet")

# Two greenlets switching back and forth, then a call made by the module itself.
PROGRAM = textwrap.dedent(
    """
    from greenlet import greenlet

    def inner(n):
        return n + 1

    def first():
        inner(1)
        second_greenlet.switch()
        inner(2)

    def second():
        inner(3)
        first_greenlet.switch()
        inner(4)

    def after():
        return 0

    def main():
        global first_greenlet, second_greenlet
        first_greenlet = greenlet(first)
        second_greenlet = greenlet(second)
        first_greenlet.switch()
        second_greenlet.switch()
        after()
    """
)


def calls_by_tree(trees: list) -> dict[str, list[tuple[int, str]]]:
    """Each tree's spans as (depth, short name), in order of start."""
    found = {}
    for tree in trees:
        spans = []
        for node, depth in preorder(tree.root):
            if depth > 0:
                spans.append((node.start, depth, node.name.rsplit(".", 1)[-1]))
        found[tree.tid] = [(depth, name) for _start, depth, name in sorted(spans)]
    return found


def check_split(trees: list) -> None:
    by_tree = calls_by_tree(trees)
    greenlet_trees = {tid: spans for tid, spans in by_tree.items() if " greenlet " in tid}
    assert sorted(spans[0] for spans in greenlet_trees.values()) == [(1, "first"), (1, "second")]
    for spans in greenlet_trees.values():
        # Its own two calls of inner, nested in it, and nothing of the other greenlet.
        assert spans[1:] == [(2, "inner"), (2, "inner")], spans
    main = [spans for tid, spans in by_tree.items() if " greenlet " not in tid]
    names = [name for spans in main for _depth, name in spans]
    assert "after" in names
    assert not {"first", "second", "inner"} & set(names)


def test_greenlets_of_a_run_get_trees_of_their_own(tmp_path: Path) -> None:
    """Under `quobe run` greenlet is imported after recording started (streamed recording)."""
    (tmp_path / "prog.py").write_text(PROGRAM + "\nmain()\n")
    ran = subprocess.run(
        [sys.executable, "-m", "quobe", "run", "--quiet", "-o", "rec.quobe", "prog.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert ran.returncode == 0, ran.stderr
    check_split(quobe.load(tmp_path / "rec.quobe").trees)


def test_greenlets_imported_before_recording_and_the_programs_tracer() -> None:
    namespace: dict = {}
    exec(compile(PROGRAM, "greenlet_program", "exec"), namespace)
    seen: list[str] = []

    def program_tracer(event: str, args: tuple) -> None:
        seen.append(event)

    greenlet.settrace(program_tracer)
    try:
        with quobe.record() as recorder:
            namespace["main"]()
        assert greenlet.gettrace() is program_tracer  # put back at stop
        # The program's tracer saw every switch while recording, through the recorder's.
        assert seen.count("switch") >= 5
    finally:
        greenlet.settrace(None)
    check_split(recorder.recording.trees)


@pytest.mark.parametrize("running_at_start", [False, True])
def test_greenlets_in_another_thread(running_at_start: bool) -> None:
    namespace: dict = {}
    exec(compile(PROGRAM, "greenlet_program", "exec"), namespace)
    go = threading.Event()

    def work() -> None:
        go.wait()
        namespace["main"]()

    worker = threading.Thread(target=work, name="worker")
    if running_at_start:
        worker.start()
    with quobe.record() as recorder:
        if not running_at_start:
            worker.start()
        go.set()
        worker.join()
    trees = [tree for tree in recorder.recording.trees if tree.tid.startswith("worker")]
    check_split(trees)
    assert greenlet.gettrace() is None


def test_killed_and_failing_greenlets_end_their_trees() -> None:
    """A greenlet killed while suspended (GreenletExit thrown into it) and one that raises end
    their own trees; the recording goes on in the main greenlet."""

    def suspended() -> None:
        greenlet.getcurrent().parent.switch()

    def failing() -> None:
        raise KeyError("x")

    def tail() -> int:
        return 1

    with quobe.record() as recorder:
        g = greenlet.greenlet(suspended)
        g.switch()
        g.throw(greenlet.GreenletExit)
        with pytest.raises(KeyError):
            greenlet.greenlet(failing).switch()
        tail()
    by_tree = calls_by_tree(recorder.recording.trees)
    assert any(spans[:1] == [(1, "suspended")] for spans in by_tree.values())
    assert any(spans[:1] == [(1, "failing")] for spans in by_tree.values())
    main = [spans for tid, spans in by_tree.items() if " greenlet " not in tid]
    assert any((name == "tail") for spans in main for _d, name in spans)
