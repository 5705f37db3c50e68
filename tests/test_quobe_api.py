"""The Python companion package: re-exports, spans, the traced decorator and the call recorder."""

from __future__ import annotations

import asyncio
import io
import itertools
import math
import os
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import _quobe
import quobe
from quobe.chrome import holds_json, write_chrome_trace
from quobe.outline import write_outline
from quobe.recorder import clean_name
from quobe.walk import longest_spans, preorder


def ticking_clock(start: int = 1) -> Callable[[], float]:
    """A clock that advances by 1.0 on every reading."""
    counter = itertools.count(start)
    return lambda: float(next(counter))


def constant_clock() -> float:
    return 5.0


def names(nodes: list[_quobe.Node]) -> list[str]:
    return [node.name for node in nodes]


def top_level(tree: _quobe.Tree) -> list[_quobe.Node]:
    root = tree.root
    assert root is not None
    return root.nodes


def outline_of(tree: _quobe.Tree) -> list[tuple[int, str]]:
    """(depth, name) of every node below the virtual root, in preorder."""
    root = tree.root
    assert root is not None
    return [(depth, node.name) for node, depth in preorder(root) if depth > 0]


@pytest.fixture
def tree() -> _quobe.Tree:
    # Always a dict of our own: the constructor's default extra is shared by every tree.
    return _quobe.Tree("api", {})


# ---------------------------------------------------------------------------------------------
# Re-exports


def test_public_names_of_the_native_module_are_reexported_as_the_same_objects() -> None:
    public = {name for name in dir(_quobe) if not name.startswith("_")}
    assert public <= set(quobe.__all__)
    for name in public:
        assert getattr(quobe, name) is getattr(_quobe, name), name
    assert quobe.__version__ == _quobe.__version__
    for name in quobe.__all__:
        assert hasattr(quobe, name), name


# ---------------------------------------------------------------------------------------------
# span


def test_span_discovers_on_enter_and_finishes_on_exit(tree: _quobe.Tree) -> None:
    clock = ticking_clock()
    with quobe.span(tree, "outer", clock=clock) as extra:
        assert names(tree.stk) == ["None", "outer"]
        extra["rows"] = 3
        with quobe.span(tree, "inner", {"stage": "parse"}, clock):
            assert names(tree.stk) == ["None", "outer", "inner"]
    (outer,) = top_level(tree)
    (inner,) = outer.nodes
    assert (outer.start, outer.end, inner.start, inner.end) == (1.0, 4.0, 2.0, 3.0)
    # The dict handed out by the span is the node's own extra.
    assert outer.extra == {"rows": 3}
    assert inner.extra == {"stage": "parse"}
    assert names(tree.stk) == ["None"]
    assert (tree.count, tree.depth) == (2, 3)


def test_span_keeps_the_given_extra_dict_and_gives_each_span_a_new_one(tree: _quobe.Tree) -> None:
    given: dict[str, Any] = {"k": 1}
    with quobe.span(tree, "a", given, ticking_clock()) as extra:
        assert extra is given
    with quobe.span(tree, "b", clock=ticking_clock(10)) as first:
        pass
    with quobe.span(tree, "c", clock=ticking_clock(20)) as second:
        pass
    assert first is not second
    a, b, c = top_level(tree)
    assert a.extra is given
    assert b.extra is first and c.extra is second


@pytest.mark.parametrize(
    ("error", "type_name"),
    [
        (ValueError("bad"), "ValueError"),
        (KeyboardInterrupt(), "KeyboardInterrupt"),
        (SystemExit(3), "SystemExit"),
    ],
)
def test_span_records_the_exception_type_and_lets_it_propagate(
    tree: _quobe.Tree, error: BaseException, type_name: str
) -> None:
    with pytest.raises(type(error)):
        with quobe.span(tree, "failing", {"before": 1}, ticking_clock()):
            raise error
    (node,) = top_level(tree)
    assert node.extra == {"before": 1, quobe.EXCEPTION_KEY: type_name}
    assert node.end == 2.0
    assert names(tree.stk) == ["None"]


def test_span_of_zero_length_is_dropped_in_mode_0_and_kept_in_mode_1(tree: _quobe.Tree) -> None:
    with quobe.span(tree, "instant", clock=constant_clock):
        pass
    assert top_level(tree) == [] and tree.count == 1
    tree.mode = 1
    with quobe.span(tree, "instant", clock=constant_clock):
        pass
    assert names(top_level(tree)) == ["instant"]


def test_span_reports_the_trees_own_errors(tree: _quobe.Tree) -> None:
    with pytest.raises(RuntimeError, match="name cannot contain comma"):
        with quobe.span(tree, "a,b", clock=ticking_clock()):
            pytest.fail("the block must not run")
    assert tree.count == 0 and names(tree.stk) == ["None"]
    # Closing spans in the wrong order is refused by the tree at the second exit.
    outer = quobe.span(tree, "outer", clock=ticking_clock())
    inner = quobe.span(tree, "inner", clock=ticking_clock())
    outer.__enter__()
    inner.__enter__()
    with pytest.raises(RuntimeError, match="name should match"):
        outer.__exit__(None, None, None)


def test_span_uses_the_recorders_clock_by_default(tree: _quobe.Tree) -> None:
    before = quobe.clock_us()
    with quobe.span(tree, "timed"):
        pass
    after = quobe.clock_us()
    node = top_level(tree)[-1]
    # Floats with sub-microsecond resolution, so that even a short span lasts more than 0.
    assert isinstance(node.start, float)
    assert before <= node.start < node.end <= after


def test_span_accepts_any_numeric_clock(tree: _quobe.Tree) -> None:
    readings = iter([10, 12.5])  # an int, then a float
    with quobe.span(tree, "mixed", clock=lambda: next(readings)):
        pass
    (node,) = top_level(tree)
    assert (node.start, node.end) == (10.0, 12.5)


# ---------------------------------------------------------------------------------------------
# traced


def test_traced_records_each_call_under_the_qualified_name(tree: _quobe.Tree) -> None:
    @quobe.traced(tree, clock=ticking_clock())
    def add(a: int, b: int = 1) -> int:
        return a + b

    assert add(1) == 2 and add(2, b=5) == 7
    assert names(top_level(tree)) == [add.__qualname__] * 2
    assert add.__qualname__.endswith("<locals>.add")
    assert add.__name__ == "add" and add.__wrapped__ is not None  # type: ignore[attr-defined]


def test_traced_with_a_name_and_an_exception(tree: _quobe.Tree) -> None:
    class Store:
        @quobe.traced(tree, "store.load", clock=ticking_clock())
        def load(self, key: str) -> str:
            raise KeyError(key)

    with pytest.raises(KeyError):
        Store().load("x")
    (node,) = top_level(tree)
    assert node.name == "store.load"
    assert node.extra == {quobe.EXCEPTION_KEY: "KeyError"}


def test_traced_refuses_what_cannot_be_one_span(tree: _quobe.Tree) -> None:
    def numbers() -> Iterator[int]:
        yield 1

    async def later() -> None:
        await asyncio.sleep(0)

    for func in (numbers, later):
        with pytest.raises(TypeError, match="cannot time"):
            quobe.traced(tree)(func)
    with pytest.raises(RuntimeError, match="name cannot contain comma"):
        quobe.traced(tree, "a,b")(lambda: None)


# ---------------------------------------------------------------------------------------------
# record


def leaf(value: int) -> int:
    return value + 1


def middle(value: int) -> int:
    return leaf(value) + leaf(value)


class Service:
    def handle(self, value: int) -> int:
        return middle(value)


def span_name(func: Callable[..., Any]) -> str:
    """The name the recorder gives the spans of a Python function."""
    return f"{func.__module__}.{func.__qualname__}"


def recorded_tree(recorder: quobe.Recorder) -> _quobe.Tree:
    """The one tree of a recording of the calling thread."""
    recording = recorder.recording
    assert recording is not None
    (tree,) = recording.trees
    return tree


def test_record_nests_python_calls_with_names_and_a_function_table() -> None:
    wall_before = time.time() * 1e6
    with quobe.record(threads=False) as recorder:
        Service().handle(1)
    tree = recorded_tree(recorder)
    assert outline_of(tree) == [
        (1, span_name(Service.handle)),
        (2, span_name(middle)),
        (3, span_name(leaf)),
        (3, span_name(leaf)),
    ]
    assert span_name(leaf) == "test_quobe_api.leaf"
    assert tree.tid == f"{threading.current_thread().name} ({threading.get_ident()})"
    # File and first line once per function, for every name in the tree, and no extra per span.
    assert tree.extra["functions"] == {
        span_name(Service.handle): (__file__, Service.handle.__code__.co_firstlineno),
        span_name(middle): (__file__, middle.__code__.co_firstlineno),
        span_name(leaf): (__file__, leaf.__code__.co_firstlineno),
    }
    assert tree.extra["pid"] == os.getpid()
    assert tree.extra["wall_start_us"] == pytest.approx(wall_before, abs=5e6)
    handle = top_level(tree)[0]
    first, second = handle.nodes[0].nodes
    assert 0 <= handle.start < first.start < first.end <= second.start < second.end < handle.end
    assert names(tree.stk) == ["None"]
    # Every span has a dict of its own: writing one changes no other.
    assert first.extra == {} and second.extra == {}
    first.extra["note"] = 1
    assert second.extra == {} and handle.extra == {}
    # The record of such a tree reads back as the same tree.
    assert _quobe.deserialize_tree_(_quobe.serialize_tree_(tree)) == tree
    (stats,) = recorder.recording.stats  # type: ignore[union-attr]
    assert stats.enabled and stats.overhead_us >= 0
    assert stats.init_time_us == int(tree.extra["wall_start_us"])


def test_spans_and_recorded_calls_share_one_clock(tree: _quobe.Tree) -> None:
    def work() -> None:
        with quobe.span(tree, "step"):
            leaf(1)

    with quobe.record(threads=False) as recorder:
        work()
    # The span's own machinery is not recorded; the calls around and inside it are.
    recorded = recorded_tree(recorder)
    assert outline_of(recorded) == [(1, span_name(work)), (2, span_name(leaf))]
    (step,) = top_level(tree)
    (work_call,) = top_level(recorded)
    (leaf_call,) = work_call.nodes
    assert work_call.start <= step.start <= leaf_call.start
    assert leaf_call.end <= step.end <= work_call.end


def test_record_c_calls_only_when_asked() -> None:
    data = [3, 1, 2]
    with quobe.record(threads=False) as python_only:
        sorted(data, key=leaf)
        len(data)
    assert [name for _depth, name in outline_of(recorded_tree(python_only))] == [
        span_name(leaf)
    ] * 3

    with quobe.record(threads=False, c_calls=True) as with_c:
        sorted(data, key=leaf)
        len(data)
        data.append(4)
        time.sleep(0)
        _quobe.time_us()
    tree = recorded_tree(with_c)
    assert outline_of(tree) == [
        (1, "builtins.sorted"),
        (2, span_name(leaf)),
        (2, span_name(leaf)),
        (2, span_name(leaf)),
        (1, "builtins.len"),
        (1, "builtins.list.append"),
        (1, "time.sleep"),
        (1, "_quobe.time_us"),
    ]
    assert tree.extra["functions"]["builtins.len"] == ("~", 0)
    assert all(node.extra == {} for node in top_level(tree))


def test_record_marks_calls_left_by_an_exception() -> None:
    def explode() -> None:
        raise ValueError("no")

    def catcher() -> str:
        try:
            explode()
        except ValueError:
            return "caught"
        return "missed"

    def convert() -> tuple[int, int]:
        return divmod(1, 0)

    def relay() -> None:
        convert()

    with pytest.raises(ZeroDivisionError):
        with quobe.record(threads=False, c_calls=True) as recorder:
            assert catcher() == "caught"
            relay()  # through a C call and two Python frames
    tree = recorded_tree(recorder)
    assert [(depth, node.name, node.extra) for node, depth in preorder(tree.root) if depth] == [
        (1, span_name(catcher), {}),
        (2, span_name(explode), {"exception": "ValueError"}),
        (1, span_name(relay), {"exception": "ZeroDivisionError"}),
        (2, span_name(convert), {"exception": "ZeroDivisionError"}),
        (3, "builtins.divmod", {"exception": "ZeroDivisionError"}),
    ]
    assert names(tree.stk) == ["None"]
    assert sys.gettrace() is None


def quick() -> int:
    return 1


def slow() -> None:
    time.sleep(0.003)


def quick_then_slow() -> None:
    quick()
    slow()


def test_min_duration_drops_short_calls_that_made_no_recorded_call() -> None:
    with quobe.record(threads=False, min_duration=1000.0) as recorder:
        quick_then_slow()
        quick()
    tree = recorded_tree(recorder)
    assert outline_of(tree) == [(1, span_name(quick_then_slow)), (2, span_name(slow))]
    assert tree.mode == 0 and tree.count == 4
    assert set(tree.extra["functions"]) == {span_name(quick_then_slow), span_name(slow)}


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def test_record_keeps_every_call_by_default_however_short() -> None:
    with quobe.record(threads=False) as recorder:
        fib(15)
    tree = recorded_tree(recorder)
    nodes = [node for node, depth in preorder(tree.root) if depth]
    assert len(nodes) == tree.count == 1973  # every call of fib(15)
    assert all(node.end > node.start for node in nodes)


@pytest.mark.parametrize("duration", [-1.0, math.nan, math.inf, "x"])
def test_record_refuses_a_bad_min_duration(duration: Any) -> None:
    with pytest.raises((ValueError, TypeError)):
        quobe.record(min_duration=duration)


def test_record_restores_the_previous_profile_function() -> None:
    seen: list[str] = []

    def outer_profile(frame: Any, event: str, arg: Any) -> None:
        if event == "call":
            seen.append(frame.f_code.co_name)

    sys.setprofile(outer_profile)
    try:
        with quobe.record(threads=False):
            leaf(1)
        assert sys.getprofile() is outer_profile
        leaf(2)
    finally:
        sys.setprofile(None)
    assert "leaf" in seen  # the call after recording


def test_record_records_each_resumption_of_a_generator() -> None:
    def numbers() -> Iterator[int]:
        yield 1
        yield 2

    with quobe.record(threads=False) as recorder:
        assert list(numbers()) == [1, 2]
    # Started, resumed twice (the last resumption ends it).
    assert [name for _depth, name in outline_of(recorded_tree(recorder))] == [
        span_name(numbers)
    ] * 3


def test_one_recording_at_a_time_and_a_recorder_can_be_reused() -> None:
    recorder = quobe.record(threads=False)
    other = quobe.record(threads=False)
    with recorder:
        with pytest.raises(RuntimeError, match="already recording"):
            recorder.start()
        with pytest.raises(RuntimeError, match="already running"):
            other.start()
    with pytest.raises(RuntimeError, match="not recording"):
        recorder.stop()
    assert sys.getprofile() is None
    with recorder:
        leaf(1)
    first = recorded_tree(recorder)
    with recorder:
        leaf(2)
        leaf(3)
    assert names(top_level(first)) == [span_name(leaf)]
    assert names(top_level(recorded_tree(recorder))) == [span_name(leaf)] * 2


def test_record_finishes_calls_left_open_when_recording_stops() -> None:
    recorder = quobe.record(threads=False)

    def stop() -> None:
        recorder.stop()

    def session() -> None:
        # Recording starts in one call and stops in a later one, while `session` is still open.
        recorder.start()
        leaf(1)
        stop()

    session()
    leaf_call, stop_call = top_level(recorded_tree(recorder))
    assert (leaf_call.name, stop_call.name) == (span_name(leaf), span_name(stop))
    assert leaf_call.extra == {}
    assert stop_call.extra == {"unfinished": True}


@pytest.mark.parametrize(
    ("raw", "clean"),
    [
        ("a,b", "a_b"),
        ("f[0]", "f_0_"),
        ("x$y", "x_y"),
        ("\t", "_"),
        ("a\nb\x00", "a_b_"),
        ("Service.handle", "Service.handle"),
    ],
)
def test_span_names_are_cleaned_of_record_structure(raw: str, clean: str) -> None:
    assert clean_name(raw) == clean
    code = compile("def f():\n    return 1\n", "<gen>", "exec")
    namespace: dict[str, Any] = {"__name__": "gen$mod"}
    exec(code, namespace)
    func = namespace["f"]
    func.__code__ = func.__code__.replace(co_qualname=raw)
    with quobe.record(threads=False) as recorder:
        func()
    tree = recorded_tree(recorder)
    (node,) = top_level(tree)
    assert node.name == "gen_mod." + clean
    assert list(tree.extra["functions"]) == [node.name]
    # The cleaned name survives the tree record.
    again = _quobe.deserialize_tree_(_quobe.serialize_tree_(tree))
    assert names(top_level(again)) == [node.name]


def test_functions_sharing_a_name_are_told_apart_by_file_and_line() -> None:
    made = []
    for place in ("one.py", "two.py"):
        namespace: dict[str, Any] = {"__name__": "plugins"}
        exec(compile("def hook():\n    return 1\n", place, "exec"), namespace)
        made.append(namespace["hook"])
    with quobe.record(threads=False) as recorder:
        for func in made:
            func()
        leaf(1)
    tree = recorded_tree(recorder)
    assert names(top_level(tree)) == [
        "one.py:1:plugins.hook",
        "two.py:1:plugins.hook",
        span_name(leaf),
    ]
    assert tree.extra["functions"]["two.py:1:plugins.hook"] == ("two.py", 1)


# ---------------------------------------------------------------------------------------------
# Walks over deep and wide trees


def build_chain(levels: int) -> _quobe.Tree:
    tree = _quobe.Tree("chain", {}, capacity=0)
    discover = tree.discover
    finish = tree.finish
    empty: dict[str, Any] = {}
    for level in range(levels):
        discover("n", float(level), empty)
    for level in range(levels):
        finish("n", float(2 * levels - level), empty)
    return tree


class CountingSink(io.StringIO):
    def __init__(self) -> None:
        super().__init__()
        self.lines = 0
        self.size = 0

    def write(self, text: str) -> int:
        self.lines += text.count("\n")
        self.size += len(text)
        return len(text)


def test_preorder_walks_a_chain_a_million_levels_deep() -> None:
    levels = 1_000_000
    tree = build_chain(levels)
    root = tree.root
    assert root is not None
    depths = [depth for _node, depth in preorder(root)]
    assert len(depths) == levels + 1 and depths[-1] == levels


def check_deep_outline_and_longest(levels: int) -> None:
    tree = build_chain(levels)
    root = tree.root
    assert root is not None
    longest = longest_spans(root, 3)
    # The outermost node spans the most; the virtual root (infinite) is left out.
    assert [node.start for node in longest] == [0.0, 1.0, 2.0]
    sink = CountingSink()
    assert write_outline(tree, sink) == levels
    assert sink.lines == levels + 1
    # Past a fixed indentation the level is shown as a number, so the size stays linear.
    assert sink.size < 150 * levels


def test_outline_and_longest_spans_of_a_deep_chain() -> None:
    check_deep_outline_and_longest(100_000)


@pytest.mark.slow
def test_outline_and_longest_spans_of_a_chain_a_million_levels_deep() -> None:
    check_deep_outline_and_longest(1_000_000)


def test_chrome_export_streams_a_deep_chain() -> None:
    levels = 100_000
    tree = build_chain(levels)
    sink = CountingSink()
    summary = write_chrome_trace(tree, sink, "us")
    assert (summary.events, summary.virtual) == (levels, 1)


@pytest.mark.parametrize(
    ("value", "holds"),
    [
        ({"a": [1, 2.5, None, True, "s"]}, True),
        ((1, 2), True),
        (float("inf"), False),
        (float("nan"), False),
        ({1: "a"}, False),
        ({1, 2}, False),
        (b"x", False),
        (1j, False),
        ([[[[[]]]]], True),
    ],
)
def test_values_that_json_holds(value: object, holds: bool) -> None:
    assert holds_json(value) is holds


def test_a_list_that_contains_itself_is_not_json() -> None:
    cyclic: list[object] = []
    cyclic.append(cyclic)
    assert holds_json(cyclic) is False


def test_the_instrumentation_example_runs() -> None:
    example = Path(__file__).resolve().parents[1] / "examples" / "instrument.py"
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    own = [
        str(Path(quobe.__file__).resolve().parents[1]),
        str(Path(_quobe.__file__).resolve().parent),
    ]
    inherited = [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(own + inherited)
    done = subprocess.run(
        [sys.executable, str(example)],
        env=env,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "(🌳 id=job42,c=6,x=0,d=3,m=1,o=1)"
    # The recorded call, in the outline of the recorded tree.
    assert any(line.startswith("__main__.main.<locals>.parse  ") for line in lines)
    assert any(
        line.startswith("validate  ") and line.endswith("exception=ValueError") for line in lines
    )
    assert any(line.startswith("load  ") and line.endswith("rows=3") for line in lines)
