"""The native call recorder against real programs: every thread, exact call counts, and what a
program can do to it (recursion errors, its own profiler, fork)."""

from __future__ import annotations

import ast
import collections
import cProfile
import difflib
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
from collections.abc import Callable
from pathlib import Path

import pytest

import _quobe
import quobe
from quobe.walk import preorder


def leaf() -> int:
    return 1


def work(calls: int) -> None:
    for _ in range(calls):
        leaf()


LEAF = f"{__name__}.leaf"
# From CPython 3.12 on the recorder is a sys.monitoring tool, beside the program's own profile
# and trace functions; on 3.11 it is each thread's profile function.
MONITORING = _quobe._RECORDER_HOOK == "monitoring"


def span_nodes(tree: _quobe.Tree) -> list[_quobe.Node]:
    root = tree.root
    assert root is not None
    return [node for node, depth in preorder(root) if depth]


def name_counts(tree: _quobe.Tree) -> collections.Counter[str]:
    return collections.Counter(node.name for node in span_nodes(tree))


def only_tree(recorder: quobe.Recorder) -> _quobe.Tree:
    assert recorder.recording is not None
    (tree,) = recorder.recording.trees
    return tree


# ---------------------------------------------------------------------------------------------
# Counts


def text_workload() -> None:
    data = {"rows": [{"id": i, "tags": ["a", "b"], "score": i / 7} for i in range(40)]}
    # json's encoder in Python, thousands of calls (json.dumps with an indent takes the C encoder
    # from 3.13 on; an encoder's iterencode without the one-shot flag never does).
    text = "".join(json.JSONEncoder(indent=1, sort_keys=True).iterencode(data))
    assert json.loads(text) == data
    before = [f"line {i}\n" for i in range(60)]
    after = [line if i % 7 else "changed\n" for i, line in enumerate(before)]
    assert list(difflib.unified_diff(before, after))
    textwrap.fill(" ".join(["word"] * 200), width=37)
    # Pure Python on every version (3.13's json encodes indented output in C).
    assert ast.dump(ast.parse("def f(a, b):\n    return [a + b * i for i in range(9)]\n" * 60))


def cprofile_counts(func: Callable[[], None]) -> dict[tuple[str, int], int]:
    profile = cProfile.Profile()
    profile.enable()
    func()
    profile.disable()
    counts: dict[tuple[str, int], int] = collections.Counter()
    for entry in profile.getstats():
        code = entry.code
        if isinstance(code, str):
            continue  # a C function
        counts[(code.co_filename, code.co_firstlineno)] += entry.callcount
    return counts


def recorded_counts(func: Callable[[], None]) -> dict[tuple[str, int], int]:
    with quobe.record(threads=False) as recorder:
        func()
    tree = only_tree(recorder)
    functions = tree.extra["functions"]
    counts: dict[tuple[str, int], int] = collections.Counter()
    for name, number in name_counts(tree).items():
        counts[functions[name]] += number
    return counts


def test_call_counts_equal_cprofiles_on_stdlib_code() -> None:
    text_workload()  # warm every cache, so that both runs make the same calls
    # No collection in between: its callbacks (other libraries' Python code) would run in one
    # run and not the other.
    gc.disable()
    try:
        expected = cprofile_counts(text_workload)
        got = recorded_counts(text_workload)
    finally:
        gc.enable()
    assert sum(expected.values()) > 2000
    assert got == expected


# ---------------------------------------------------------------------------------------------
# Threads


def test_every_thread_is_recorded_into_its_own_tree() -> None:
    go = threading.Event()

    def waits_then_works() -> None:
        go.wait()
        work(50)

    early = threading.Thread(target=waits_then_works, name="early,one")  # running at start
    early.start()
    recorder = quobe.record()
    recorder.start()
    go.set()
    late = threading.Thread(target=work, args=(30,), name="late")  # started while recording
    late.start()
    short = threading.Thread(target=work, args=(10,), name="short")  # ends before stop
    short.start()
    short.join()
    work(20)
    late.join()
    early.join()
    recording = recorder.stop()

    by_name = {tree.tid.split(" (")[0]: tree for tree in recording.trees}
    assert {"MainThread", "early_one", "late", "short"} <= set(by_name)
    expected = {"MainThread": 20, "early_one": 50, "late": 30, "short": 10}
    for name, calls in expected.items():
        tree = by_name[name]
        assert name_counts(tree)[LEAF] == calls, name
        assert tree.extra["functions"][LEAF] == (__file__, leaf.__code__.co_firstlineno)
    assert by_name["late"].tid == f"late ({late.ident})"
    assert by_name["early_one"].tid == f"early_one ({early.ident})"
    # Threads started later begin with their run method; the one running at start with the
    # calls it made after.
    assert span_nodes(by_name["late"])[0].name == "threading.Thread.run"
    assert recording.trees[0].tid.startswith("MainThread (")
    assert threading.getprofile() is None and sys.getprofile() is None
    assert len(recording.stats) == 1


def test_threads_false_records_the_calling_thread_only() -> None:
    with quobe.record(threads=False) as recorder:
        thread = threading.Thread(target=work, args=(5,))
        thread.start()
        thread.join()
        work(3)
    assert name_counts(only_tree(recorder))[LEAF] == 3


# ---------------------------------------------------------------------------------------------
# What the program does


def dive(depth: int) -> int:
    return dive(depth + 1)


def survive_recursion() -> None:
    try:
        dive(0)
    except RecursionError:
        pass
    leaf()


def test_a_recursion_error_does_not_stop_recording() -> None:
    # The deep recursion allocates enough to start a collection, whose callbacks (weakref and
    # other libraries' gc callbacks) are calls too; keep them out of the recorded shape.
    gc.disable()
    try:
        with quobe.record(threads=False) as recorder:
            survive_recursion()
            leaf()
    finally:
        gc.enable()
    tree = only_tree(recorder)
    survive, after = tree.root.nodes  # type: ignore[union-attr]
    assert after.name == LEAF
    assert [node.name for node in survive.nodes] == [f"{__name__}.dive", LEAF]
    dives = [node for node in span_nodes(tree) if node.name.endswith(".dive")]
    assert len(dives) > 100
    marks = collections.Counter(node.extra.get("exception") for node in dives)
    # At the very limit the interpreter may refuse the recorder's look at the exception (an audit
    # hook cannot run there): those few innermost calls say "?".
    assert set(marks) <= {"RecursionError", "?"} and marks["?"] <= 5, marks
    assert dives[0].extra == {"exception": "RecursionError"}


def install_cprofile() -> cProfile.Profile:
    profile = cProfile.Profile()
    profile.enable()
    return profile


def install_python_profile() -> None:
    sys.setprofile(lambda frame, event, arg: None)


@pytest.mark.parametrize("install", [install_cprofile, install_python_profile])
def test_a_program_that_installs_its_own_profiler_keeps_or_stops_that_threads_recording(
    install: Callable[[], object], capsys: pytest.CaptureFixture[str]
) -> None:
    other_done = threading.Event()
    proceed = threading.Event()
    installed: list[object] = []

    def other() -> None:
        proceed.wait()
        work(7)
        other_done.set()

    def takes_over() -> None:
        leaf()
        installed.append(install())
        leaf()  # no longer seen by the recorder

    thread = threading.Thread(target=other, name="other")
    thread.start()
    try:
        with quobe.record() as recorder:
            leaf()
            takes_over()
            proceed.set()
            other_done.wait()
    finally:
        for profile in installed:
            if isinstance(profile, cProfile.Profile):
                profile.disable()
        sys.setprofile(None)
        thread.join()
    recording = recorder.recording
    assert recording is not None
    main, other_tree = recording.trees[0], recording.trees[1]
    first, taking = main.root.nodes[:2]  # type: ignore[index]
    assert first.name == LEAF and taking.name.endswith("<locals>.takes_over")
    if MONITORING:
        # Both record: the program's profiler saw its calls, the recorder every call.
        if isinstance(installed[0], cProfile.Profile):
            stats = installed[0].getstats()
            assert any(getattr(entry.code, "co_name", None) == "leaf" for entry in stats)
        assert [node.name for node in taking.nodes].count(LEAF) == 2
        assert "unfinished" not in taking.extra
        assert "profiler_replaced_us" not in main.extra
        assert name_counts(other_tree)[LEAF] == 7
        assert "installed its own profiler" not in capsys.readouterr().err
        return
    assert taking.extra == {"unfinished": True}
    replaced = main.extra["profiler_replaced_us"]
    assert taking.nodes[0].end <= replaced == taking.end
    # The other thread is recorded as before.
    assert name_counts(other_tree)[LEAF] == 7
    assert "profiler_replaced_us" not in other_tree.extra
    err = capsys.readouterr().err
    assert f"installed its own profiler on thread {main.tid}" in err
    assert err.count("installed its own profiler") == 1


FORK_SCRIPT = """
import os, sys
import quobe

def leaf(x):
    return x

with quobe.record() as rec:
    leaf(1)
    pid = os.fork()
    if pid == 0:
        leaf(2)
        recording = rec.stop()
        print("child", rec.forked, len(recording.trees), sys.getprofile() is None, flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
    leaf(3)
tree = rec.recording.trees[0]
values = []
stack = list(tree.root.nodes)
while stack:
    node = stack.pop()
    if node.name == "__main__.leaf":
        values.append(node.start)
    stack.extend(node.nodes)
print("parent", rec.forked, len(values), tree.extra["pid"] == os.getpid())
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_forked_child_stops_recording_and_leaves_the_parents_alone(tmp_path: Path) -> None:
    script = tmp_path / "forks.py"
    script.write_text(FORK_SCRIPT, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["child True 0 True", "parent False 2 True"]
    assert done.stderr == ""


# ---------------------------------------------------------------------------------------------
# The event methods take ints as they take floats


def test_discover_and_finish_take_ints_like_floats() -> None:
    with_ints = _quobe.Tree("t", {})
    with_floats = _quobe.Tree("t", {})
    for tree, values in ((with_ints, (1, 2, 5, 9)), (with_floats, (1.0, 2.0, 5.0, 9.0))):
        tree.discover("outer", values[0], {})
        tree.discover("inner", values[1], {})
        tree.finish("inner", values[2], {})
        tree.finish("outer", values[3], {"done": True})
    assert with_ints == with_floats
    (outer,) = with_ints.root.nodes  # type: ignore[union-attr]
    assert (outer.start, outer.end) == (1.0, 9.0) and isinstance(outer.start, float)
    # An int beyond a double's range is refused as before, by the binding layer.
    with pytest.raises(TypeError):
        with_ints.discover("huge", 10**400, {})
    assert with_ints.count == 2
