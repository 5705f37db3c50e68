"""The call recorder where a program or the machine works against it: forks that record again,
receivers of C methods, a profile function saved and put back, memory running out, and two
starts at once."""

from __future__ import annotations

import _thread
import collections
import gc
import os
import re
import subprocess
import sys
import threading
import weakref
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
only_per_thread_hook = pytest.mark.skipif(
    MONITORING, reason="the per-thread profile function of CPython 3.11"
)
# What start calls of Python code, where a test makes it fail or run another start.
START_CALLS = (sys.monitoring, "set_events") if MONITORING else (threading, "setprofile")


def spans(tree: _quobe.Tree) -> list[_quobe.Node]:
    root = tree.root
    assert root is not None
    return [node for node, depth in preorder(root) if depth]


def only_tree(recorder: quobe.Recorder) -> _quobe.Tree:
    assert recorder.recording is not None
    (tree,) = recorder.recording.trees
    return tree


# ---------------------------------------------------------------------------------------------
# Span names: one list of unsafe characters, in the native module


def test_span_name_cleaning_is_the_native_modules() -> None:
    assert _quobe.SPAN_NAME_UNSAFE == ",[]$\t\n\r\x00"
    raw = "a,b[c]d$e\tf\ng\rh\x00i"
    assert _quobe.clean_span_name(raw) == "a_b_c_d_e_f_g_h_i"
    assert quobe.recorder.clean_name(raw) == "a_b_c_d_e_f_g_h_i"
    assert _quobe.clean_span_name("é.ok:1") == "é.ok:1"
    with pytest.raises(TypeError):
        _quobe.clean_span_name(None)  # type: ignore[arg-type]


# ---------------------------------------------------------------------------------------------
# A new recording in a forked child records the child's threads


CHILD_THREAD_SCRIPT = """
import os, sys, threading
import quobe

def leaf(x):
    return x

def work():
    for i in range(25):
        leaf(i)

with quobe.record() as rec:
    leaf(0)
    pid = os.fork()
    if pid == 0:
        with quobe.record() as again:
            thread = threading.Thread(target=work, name="child-worker")
            thread.start()
            thread.join()
        counts = {}
        for tree in again.recording.trees:
            name = tree.tid.split(" (")[0]
            stack, n = list(tree.root.nodes), 0
            while stack:
                node = stack.pop()
                n += node.name == "__main__.leaf"
                stack.extend(node.nodes)
            counts[name] = n
        print("child", counts.get("child-worker"), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
print("parent", len(rec.recording.trees))
"""


FOLLOWED_CHILD_THREAD_SCRIPT = """
import os, threading
import quobe

def leaf(x):
    return x

def work():
    for i in range(25):
        leaf(i)

with quobe.record(follow_children=True) as rec:
    pid = os.fork()
    if pid == 0:
        thread = threading.Thread(target=work, name="child-worker")
        thread.start()
        thread.join()
        os._exit(0)
    os.waitpid(pid, 0)
for tree in rec.recording.trees:
    if tree.tid.startswith(f"{pid}/child-worker ("):
        stack, n = list(tree.root.nodes), 0
        while stack:
            node = stack.pop()
            n += node.name == "__main__.leaf"
            stack.extend(node.nodes)
        print("child", n)
print("parent", len(rec.recording.trees))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.parametrize(
    ("script_text", "expected"),
    [
        (CHILD_THREAD_SCRIPT, ["child 25", "parent 1"]),
        # The child follower starts the child's own recording after the fork.
        (FOLLOWED_CHILD_THREAD_SCRIPT, ["child 25", "parent 3"]),
    ],
    ids=["record-again", "follow-children"],
)
def test_a_recording_started_in_a_forked_child_records_its_new_threads(
    tmp_path: Path, script_text: str, expected: list[str]
) -> None:
    script = tmp_path / "forks.py"
    script.write_text(script_text, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == expected


# ---------------------------------------------------------------------------------------------
# C calls: names without keeping the receivers alive


class Box(list):  # type: ignore[type-arg]
    """A list that takes weak references."""


def test_recording_c_calls_keeps_no_receiver_alive() -> None:
    refs: list[weakref.ref[Box]] = []
    with quobe.record(threads=False, c_calls=True) as recorder:
        box = Box()
        box.append(1)
        refs.append(weakref.ref(box))
        del box
        gc.collect()
        alive_while_recording = refs[0]() is not None
        [].append(2)
        {}.get("x")
    assert not alive_while_recording
    counts = collections.Counter(node.name for node in spans(only_tree(recorder)))
    # The same method seen through two receiver types gives one name per type.
    assert counts[f"{__name__}.Box.append"] == 1
    assert counts["builtins.list.append"] == 2  # refs.append and [].append
    assert counts["builtins.dict.get"] == 1
    assert counts["builtins.len"] == 0


# ---------------------------------------------------------------------------------------------
# A profile function saved and put back


def save_clear_restore() -> None:
    saved = sys.getprofile()
    sys.setprofile(None)
    leaf()  # not seen
    sys.setprofile(saved)


def test_a_profile_function_taken_away_leaves_a_monitoring_recording_alone(
    capsys: pytest.CaptureFixture[str],
) -> None:
    if not MONITORING:
        pytest.skip("on 3.11 the recorder is the profile function taken away")
    held: list[object] = []
    with quobe.record(threads=False) as recorder:
        leaf()
        save_clear_restore()
        held.append(sys.getprofile())
        sys.setprofile(None)
        leaf()
    tree = only_tree(recorder)
    names = [node.name for node in spans(tree)]
    assert names.count(LEAF) == 3  # the one in the gap too
    assert "profiler_paused_us" not in tree.extra and "profiler_replaced_us" not in tree.extra
    assert not any(node.extra for node in spans(tree))
    assert held == [None] and capsys.readouterr().err == ""


@only_per_thread_hook
def test_putting_the_recorders_profile_function_back_resumes_recording(
    capsys: pytest.CaptureFixture[str],
) -> None:
    with quobe.record(threads=False) as recorder:
        leaf()
        save_clear_restore()
        leaf()
        work(3)
    tree = only_tree(recorder)
    names = [node.name for node in spans(tree)]
    # One call before the gap, four after it; the one in the gap is not seen.
    assert names.count(LEAF) == 5
    first, paused = tree.root.nodes[:2]  # type: ignore[index]
    assert first.name == LEAF
    assert paused.name.endswith(".save_clear_restore")
    assert paused.extra == {"unfinished": True}
    # After the gap, nothing of what was running before is paired with a later return.
    after = tree.root.nodes[2:]  # type: ignore[index]
    assert [node.name for node in after] == [LEAF, f"{__name__}.work"]
    assert all(not node.nodes for node in spans(tree) if node.name == LEAF)
    (gap,) = tree.extra["profiler_paused_us"]
    assert paused.start <= gap[0] <= gap[1] <= after[0].start
    assert sys.getprofile() is None
    assert "installed its own profiler" not in capsys.readouterr().err


@only_per_thread_hook
def test_a_profile_function_saved_and_never_put_back_is_reported_at_stop(
    capsys: pytest.CaptureFixture[str],
) -> None:
    held: list[object] = []
    recorder = quobe.record(threads=False)
    recorder.start()
    leaf()
    held.append(sys.getprofile())
    sys.setprofile(None)
    leaf()
    recording = recorder.stop()
    (tree,) = recording.trees
    assert [node.name for node in spans(tree)] == [LEAF]
    at = tree.extra["profiler_replaced_us"]
    assert at >= tree.root.nodes[0].end  # type: ignore[index]
    assert f"thread {tree.tid}" in capsys.readouterr().err
    assert held[0] is not None and sys.getprofile() is None


# ---------------------------------------------------------------------------------------------
# Events lost for lack of memory


def test_events_lost_for_lack_of_memory_end_the_threads_log_and_are_reported(
    capsys: pytest.CaptureFixture[str],
) -> None:
    def calls_then_runs_out() -> None:
        work(10)
        _quobe._recorder_fail_next_allocation()
        work(5000)  # more events than one chunk of the log holds

    with quobe.record(threads=False) as recorder:
        calls_then_runs_out()
    tree = only_tree(recorder)
    assert recorder.events_lost > 0
    assert recorder.info["lost_events"] == recorder.events_lost
    # The log ends at the first lost event: every leaf is a leaf, and what was open then is
    # unfinished; no return was paired with the wrong call.
    assert all(not node.nodes for node in spans(tree) if node.name == LEAF)
    (outer,) = tree.root.nodes  # type: ignore[misc]
    assert outer.name.endswith(".calls_then_runs_out")
    assert outer.extra == {"unfinished": True}
    assert {node.name for node in outer.nodes} == {f"{__name__}.work"}
    first_work, last_work = outer.nodes[0], outer.nodes[-1]
    assert [node.name for node in first_work.nodes] == [LEAF] * 10
    assert last_work.extra == {"unfinished": True}
    assert tree.extra["events_lost"] == recorder.events_lost
    err = capsys.readouterr().err
    assert f"{recorder.events_lost:,} events of thread {tree.tid} were lost" in err


def test_no_events_lost_says_nothing(capsys: pytest.CaptureFixture[str]) -> None:
    with quobe.record(threads=False) as recorder:
        work(3)
    assert recorder.events_lost == 0
    assert "events_lost" not in only_tree(recorder).extra
    assert capsys.readouterr().err == ""


# ---------------------------------------------------------------------------------------------
# Two starts at once


def test_a_start_claims_the_recorder_before_running_python_code(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    real_call = getattr(*START_CALLS)
    nested: list[BaseException | None] = []

    def setprofile_then_start_again(*args: object) -> None:
        real_call(*args)
        if not nested:
            # Another start while the first one runs Python code: as a second thread would.
            try:
                _quobe._recorder_start(False, False, "")
                nested.append(None)
            except RuntimeError as exc:
                nested.append(exc)

    monkeypatch.setattr(*START_CALLS, setprofile_then_start_again)
    recorder = quobe.record()
    recorder.start()
    monkeypatch.undo()
    leaf()
    recorder.stop()
    assert isinstance(nested[0], RuntimeError)
    assert not _quobe._recorder_active()


def test_a_start_that_fails_releases_the_recorder(monkeypatch: pytest.MonkeyPatch) -> None:
    def refuses(*args: object) -> None:
        raise OSError("no")

    monkeypatch.setattr(*START_CALLS, refuses)
    with pytest.raises(OSError):
        _quobe._recorder_start(True, False, "")
    assert not _quobe._recorder_active()
    if MONITORING:  # the tool id taken is given back, though the program broke set_events
        assert sys.monitoring.get_tool(3) is None and sys.monitoring.get_tool(4) is None
    monkeypatch.undo()
    with quobe.record(threads=False) as recorder:
        leaf()
    assert [node.name for node in spans(only_tree(recorder))] == [LEAF]


# ---------------------------------------------------------------------------------------------
# The trace function that sees the exception of an exception-ended return


class Flaky:
    @property
    def value(self) -> int:
        raise AttributeError("value")


def raises() -> None:
    raise ValueError("raised")


def swallowed_then_save_clear_restore() -> tuple[object, object]:
    # hasattr swallows the property's exception in C: no trace event reaches the caller's frame.
    # One statement on one line: no line event comes in between either.
    found, seen = hasattr(Flaky(), "value"), sys.gettrace()
    sys.settrace(None)
    leaf()
    sys.settrace(seen)
    assert not found
    return seen, sys.gettrace()


def test_the_program_never_sees_the_recorders_trace_function() -> None:
    with quobe.record(threads=False) as recorder:
        seen, after = swallowed_then_save_clear_restore()
        try:
            raises()
        except ValueError:
            pass
    assert seen is None and after is None and sys.gettrace() is None
    exceptions = {node.name: node.extra.get("exception") for node in spans(only_tree(recorder))}
    assert exceptions[f"{__name__}.raises"] == "ValueError"
    # Through sys.monitoring the exception of every exception-ended call is seen.
    flaky = ("AttributeError",) if MONITORING else ("AttributeError", "?")
    assert exceptions[f"{__name__}.Flaky.value"] in flaky


def test_the_programs_own_trace_function_is_never_displaced() -> None:
    events: list[str] = []

    def tracer(frame: object, event: str, arg: object) -> None:
        events.append(event)

    with quobe.record(threads=False):
        found, mine = hasattr(Flaky(), "value"), sys.settrace(tracer) or sys.gettrace()
        leaf()
        sys.settrace(None)
        sys.settrace(tracer)
        still = (hasattr(Flaky(), "value"), sys.gettrace())[1]
        sys.settrace(None)
    assert not found and mine is tracer and still is tracer
    assert "call" in events


# ---------------------------------------------------------------------------------------------
# Threads started through _thread


def raw_threads(count: int, calls: int) -> None:
    done = _thread.allocate_lock()
    left = [count]

    def body(n: int, *, times: int) -> None:
        work(times)
        with guard:
            left[0] -= 1
            if left[0] == 0:
                done.release()

    guard = _thread.allocate_lock()
    done.acquire()
    for n in range(count):
        _thread.start_new_thread(body, (n,), {"times": calls})
    done.acquire()


def test_threads_started_through_thread_module_are_recorded() -> None:
    originals = (_thread.start_new_thread, _thread.start_new)  # type: ignore[attr-defined]
    threads_before = threading.active_count()
    with quobe.record() as recorder:
        raw_threads(4, 5)
        assert threading.active_count() == threads_before  # no thread made up for them
    assert (_thread.start_new_thread, _thread.start_new) == originals  # type: ignore[attr-defined]
    assert recorder.recording is not None
    others = [tree for tree in recorder.recording.trees if tree.tid.startswith("Thread (")]
    assert len(others) == 4
    for tree in others:
        (body,) = tree.root.nodes  # type: ignore[misc]
        assert body.name.endswith(".raw_threads.<locals>.body")
        assert [node.name for node in body.nodes[0].nodes] == [LEAF] * 5


@only_per_thread_hook
def test_a_threading_thread_started_through_the_wrapped_start_is_recorded_once(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    # threading's own reference to the low-level start function, replaced by the raw one.
    if sys.version_info < (3, 13):
        name, raw = "_start_new_thread", _thread.start_new_thread
    else:
        name, raw = "_start_joinable_thread", _thread.start_joinable_thread
    with quobe.record() as recorder:
        monkeypatch.setattr(threading, name, raw)
        thread = threading.Thread(target=work, args=(3,), name="wrapped")
        thread.start()
        thread.join()
    monkeypatch.undo()
    assert recorder.recording is not None
    trees = [tree for tree in recorder.recording.trees if tree.tid.startswith("wrapped")]
    assert len(trees) == 1 and "profiler_replaced_us" not in trees[0].extra
    assert [node.name for node in spans(trees[0])].count(LEAF) == 3
    assert "installed its own profiler" not in capsys.readouterr().err


def test_a_raw_thread_that_raises_is_reported_as_without_recording(tmp_path: Path) -> None:
    text = (
        "import _thread, time\n"
        "def fails():\n"
        "    raise ValueError('in thread')\n"
        "_thread.start_new_thread(fails, ())\n"
        "time.sleep(0.5)\n"
    )
    script = tmp_path / "raw.py"
    script.write_text(text)
    plain = subprocess.run([sys.executable, str(script)], capture_output=True, text=True)
    under_recorder = (
        f"import quobe, runpy\nwith quobe.record():\n    runpy.run_path({str(script)!r})"
    )
    recorded = subprocess.run(
        [sys.executable, "-c", under_recorder], capture_output=True, text=True
    )
    if sys.version_info < (3, 13):
        assert "Exception ignored in thread started by: <function fails" in plain.stderr
    else:
        assert "Exception ignored in thread started by <function fails" in plain.stderr
    addresses = re.compile("0x[0-9a-f]+")
    assert addresses.sub("", recorded.stderr) == addresses.sub("", plain.stderr)
