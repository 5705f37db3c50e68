"""The Python companion package: re-exports, spans, the traced decorator and the call recorder."""

from __future__ import annotations

import asyncio
import io
import itertools
import os
import subprocess
import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import _quobe
import pytest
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


def test_span_uses_the_modules_microsecond_clock_by_default(tree: _quobe.Tree) -> None:
    before = _quobe.time_us()
    with quobe.span(tree, "timed"):
        pass
    after = _quobe.time_us()
    tree.mode = 1  # so that even a span of 0 microseconds stays
    with quobe.span(tree, "timed again"):
        pass
    node = top_level(tree)[-1]
    assert before <= node.start <= node.end <= after + 10_000_000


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


def test_record_nests_python_calls_with_name_file_and_line() -> None:
    with quobe.record(clock=ticking_clock()) as recording:
        Service().handle(1)
    tree = recording.tree
    assert outline_of(tree) == [
        (1, "Service.handle"),
        (2, "middle"),
        (3, "leaf"),
        (3, "leaf"),
    ]
    handle = top_level(tree)[0]
    assert handle.extra == {"file": __file__, "line": Service.handle.__code__.co_firstlineno}
    assert handle.nodes[0].nodes[0].extra["line"] == leaf.__code__.co_firstlineno
    assert recording.mismatches == 0
    assert names(tree.stk) == ["None"]
    # The new tree has an extra dict of its own, not the constructor's shared default.
    assert tree.extra is not _quobe.Tree().extra


def test_record_into_a_given_tree_under_an_open_span(tree: _quobe.Tree) -> None:
    clock = ticking_clock()
    with quobe.span(tree, "request", clock=clock), quobe.record(tree, clock=clock):
        leaf(1)
    assert outline_of(tree) == [(1, "request"), (2, "leaf")]


def test_record_leaves_out_its_own_machinery_but_not_spans_opened_inside(tree: _quobe.Tree) -> None:
    clock = ticking_clock()

    def work() -> None:
        with quobe.span(tree, "step", clock=clock):
            leaf(1)

    with quobe.record(tree, clock=clock) as recording:
        work()
    assert [name for _depth, name in outline_of(tree)] == [
        work.__qualname__,
        "step",
        "leaf",
    ]
    assert recording.mismatches == 0


def test_record_c_calls_only_when_asked() -> None:
    data = [3, 1, 2]
    with quobe.record(clock=ticking_clock()) as python_only:
        sorted(data, key=leaf)
        len(data)
    assert [name for _depth, name in outline_of(python_only.tree)] == ["leaf"] * 3

    with quobe.record(c_calls=True, clock=ticking_clock()) as with_c:
        sorted(data, key=leaf)
        len(data)
        _quobe.time_us()
    assert outline_of(with_c.tree) == [
        (1, "sorted"),
        (2, "leaf"),
        (2, "leaf"),
        (2, "leaf"),
        (1, "len"),
        (1, "_quobe.time_us"),
    ]
    assert top_level(with_c.tree)[0].extra == {"builtin": True}


def test_record_closes_spans_of_calls_left_by_an_exception() -> None:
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

    with pytest.raises(ZeroDivisionError):
        with quobe.record(c_calls=True, clock=ticking_clock()) as recording:
            assert catcher() == "caught"
            convert()  # a C call that raises: closed by its c_exception event
    assert outline_of(recording.tree) == [
        (1, catcher.__qualname__),
        (2, explode.__qualname__),
        (1, convert.__qualname__),
        (2, "divmod"),
    ]
    assert names(recording.tree.stk) == ["None"]


def test_record_applies_the_trees_zero_span_rule() -> None:
    concise = _quobe.Tree("concise", {})
    with quobe.record(concise, clock=constant_clock):
        middle(1)
    # Every call lasts 0: leaves are dropped first, then middle, now childless, too.
    assert top_level(concise) == [] and concise.count == 3

    verbose = _quobe.Tree("verbose", {})
    verbose.mode = 1
    with quobe.record(verbose, clock=constant_clock):
        middle(1)
    assert outline_of(verbose) == [(1, "middle"), (2, "leaf"), (2, "leaf")]


def test_record_restores_the_previous_profile_function() -> None:
    seen: list[str] = []

    def outer_profile(frame: Any, event: str, arg: Any) -> None:
        if event == "call":
            seen.append(frame.f_code.co_name)

    sys.setprofile(outer_profile)
    try:
        with quobe.record(clock=ticking_clock()):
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

    with quobe.record(clock=ticking_clock()) as recording:
        assert list(numbers()) == [1, 2]
    # Started, resumed twice (the last resumption ends it).
    assert [name for _depth, name in outline_of(recording.tree)] == [numbers.__qualname__] * 3


def test_recorder_cannot_be_entered_twice_at_once_but_can_be_reused() -> None:
    recorder = quobe.record(clock=ticking_clock())
    with pytest.raises(RuntimeError, match="already recording"), recorder:
        recorder.__enter__()
    assert sys.getprofile() is None
    with recorder:
        leaf(1)
    with recorder:
        leaf(2)
    assert names(top_level(recorder.tree)) == ["leaf", "leaf"]


def test_record_finishes_spans_left_open_when_recording_stops() -> None:
    recorder = quobe.record(clock=ticking_clock())

    def start() -> None:
        recorder.__enter__()

    def stop() -> None:
        recorder.__exit__(None, None, None)

    def session() -> None:
        # Recording starts in one call and stops in a later one, while `session` is still open.
        start()
        leaf(1)
        stop()

    session()
    leaf_call, stop_call = top_level(recorder.tree)
    assert (leaf_call.name, stop_call.name) == ("leaf", stop.__qualname__)
    assert "unfinished" not in leaf_call.extra
    assert stop_call.extra["unfinished"] is True
    assert names(recorder.tree.stk) == ["None"]


def test_record_counts_closes_that_the_tree_refuses(capfd: pytest.CaptureFixture[str]) -> None:
    tree = _quobe.Tree("shared", {})
    clock = ticking_clock()

    def opens_a_span() -> None:
        # A span opened inside a recorded call and left open breaks the nesting of that call.
        quobe.span(tree, "dangling", clock=clock).__enter__()

    with quobe.record(tree, clock=clock) as recording:
        opens_a_span()
    assert recording.mismatches == 1
    assert "debug info" in capfd.readouterr().out  # the tree's own line on refusing the close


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
    namespace: dict[str, Any] = {}
    exec(code, namespace)
    func = namespace["f"]
    func.__code__ = func.__code__.replace(co_qualname=raw)
    with quobe.record(clock=ticking_clock()) as recording:
        func()
    (node,) = top_level(recording.tree)
    assert node.name == clean
    # The cleaned name survives the tree record.
    again = _quobe.deserialize_tree_(_quobe.serialize_tree_(recording.tree))
    assert names(top_level(again)) == [clean]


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
    assert lines[0] == "(🌳 id=job42,c=7,x=0,d=3,m=1,o=1)"
    assert any(
        line.startswith("validate  ") and line.endswith("exception=ValueError") for line in lines
    )
    assert any(line.startswith("load  ") and line.endswith("rows=3") for line in lines)
