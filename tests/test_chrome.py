"""The Chrome Trace Event export (quobe.chrome): the natively written events against the
interpreted writer they replace (tests/chrome_reference.py), byte for byte, on trees that exercise
every rule: which nodes become events, the escapes of names and args, the extras the json module
must write, the unit conversion, several threads and processes, deep and shared trees."""

from __future__ import annotations

import enum
import io
import json
from collections import OrderedDict
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from chrome_reference import write_chrome_trace_interpreted
from test_cli import quobe_cli

import quobe
from _quobe import Node, Tree, chrome_events
from quobe.chrome import ChromeSummary, odd_args, write_chrome_trace


def tree_of(*tops: Node, tid: str = "MainThread (1)", **extra: object) -> Tree:
    tree = Tree(tid, dict(extra))
    root = tree.root
    assert root is not None
    for top in tops:
        root.append(top)
    return tree


def node(name: str, start: float, end: float, *children: Node, **extra: object) -> Node:
    made = Node(name, start, end, dict(extra))
    for child in children:
        made.append(child)
    return made


def recorded_calls() -> list[Tree]:
    """Nested calls as the tree builder makes them from discover/finish events."""
    tree = Tree("MainThread (7)", {"unit": "us"})
    empty: dict[str, Any] = {}
    tree.discover("main", 0.25, empty)
    for i in range(5):
        tree.discover("work", 1.0 + 10 * i, empty)
        tree.discover("leaf", 1.5 + 10 * i, {"rows": i})
        tree.finish("leaf", 4.125 + 10 * i, empty)
        tree.finish("work", 9.0 + 10 * i, {"exception": "KeyError"} if i == 3 else empty)
    tree.finish("main", 60.0, empty)
    return [tree]


ESCAPED_NAMES = [
    'say "hi"',
    "C:\\path\\file.py",
    "".join(chr(c) for c in range(32)) + "\x7f",
    "nul\x00inside",
    "café naïve ÿ",
    "函数.调用",
    "emoji 😀 and 𝄞",
    "",
]


def escaped_names() -> list[Tree]:
    return [tree_of(*(node(name, float(i), i + 0.5) for i, name in enumerate(ESCAPED_NAMES)))]


class Color(enum.IntEnum):
    RED = 1


class Tag(str):
    pass


class Ratio(float):
    pass


class BrokenRepr:
    def __repr__(self) -> str:
        raise RuntimeError("no repr")


class ShownDict(dict):  # type: ignore[type-arg]
    pass


def extras_of_every_kind() -> list[Tree]:
    plain = [
        {"s": "text", "esc": 'q"\\\n\t', "lone": "\ud800 and \udfff", "wide": "é😀"},
        {"i": 0, "neg": -17, "big": 2**63 - 1, "small": -(2**63), "huge": 2**64, "long": -(10**30)},
        {"f": 0.1, "neg0": -0.0, "e16": 1e16, "tiny": 5e-324, "third": 1 / 3, "e-5": 1e-5},
        {"inf": float("inf"), "ninf": float("-inf"), "nan": float("nan")},
        {"t": True, "f": False, "none": None},
    ]
    odd = [
        {"tuple": (1, 2), "list": [1, [2, {"k": None}]], "dict": {"a": {"b": 1.5}}},
        {1: "int key", (1, 2): "tuple key", None: "none key", "s": "str key"},
        {"set": {3}, "bytes": b"\xff", "complex": 1j, "object": BrokenRepr()},
        {"nested inf": [float("inf")], "cycle": (lambda cyc: cyc)(_cyclic())},
        {"enum": Color.RED, "tag": Tag("x"), "ratio": Ratio(0.5)},
        {Tag("tagged key"): 1},
    ]
    tops = [node(f"plain{i}", float(i), i + 1.0, **extra) for i, extra in enumerate(plain)]
    for i, extra in enumerate(odd):
        made = Node(f"odd{i}", 10.0 + i, 11.0 + i, {})
        made.extra = extra
        tops.append(made)
    subclass = Node("dict subclass", 20.0, 21.0, {})
    subclass.extra = ShownDict(a=1)
    tops.append(subclass)
    ordered = Node("ordered", 22.0, 23.0, {})
    ordered.extra = OrderedDict(b=2, a=1)
    tops.append(ordered)
    return [tree_of(*tops)]


def _cyclic() -> list[object]:
    items: list[object] = []
    items.append(items)
    return items


def left_out_nodes() -> list[Tree]:
    """Virtual nodes, non-finite values, spans that end before they start, values whose
    conversion overflows, and their children, which are still walked."""
    inf = float("inf")
    nan = float("nan")
    tops = [
        node("virtual inside", inf, -inf, node("under virtual", 1.0, 2.0)),
        node("nan start", nan, 1.0, node("under nan", 1.0, 2.0)),
        node("inf end", 0.0, inf),
        node("-inf start", -inf, 0.0),
        node("never finished", 5.0, 0.0, node("under negative", 1.0, 2.0)),
        node("zero span", 3.0, 3.0),
        node("ts overflows in s", 1e303, 1e303),
        node("dur overflows", -1.7e308, 1.7e308),
        node("negative zero", -0.0, 0.0),
        node("negative times", -5.0, -1.0),
    ]
    return [tree_of(*tops)]


def threads_and_processes() -> list[Tree]:
    """Trees of two processes started at different wall-clock times, one without a thread name,
    and a pid that is not an int (falls back to 1)."""
    return [
        tree_of(node("a", 0.0, 1.0), tid="MainThread (1)", pid=40, wall_start_us=1.7e15),
        tree_of(node("b", 0.5, 2.0), tid="", pid=40, wall_start_us=1.7e15 + 0.1),
        tree_of(node("c", 0.0, 3.0), tid="w (3)", pid=41, wall_start_us=1.7e15 + 123.456),
        tree_of(node("d", 0.0, 3.0), tid="x (4)", pid=True, wall_start_us=1.7e15 + 1.5),
        tree_of(node("e", 0.0, 3.0), tid="big (5)", pid=2**70, wall_start_us=1.7e15 + 2.5),
    ]


def shared_nodes() -> list[Tree]:
    """One node linked below two parents is an event once per path."""
    shared = node("shared", 2.0, 3.0, node("below shared", 2.25, 2.5), k="v")
    return [tree_of(node("p", 0.0, 5.0, shared), node("q", 1.0, 6.0, shared))]


def empty_trees() -> list[Tree]:
    return [Tree("lonely (1)", {}), tree_of(node("only", 0.0, 1.0), tid="t (2)")]


TREES: dict[str, Callable[[], list[Tree]]] = {
    "recorded calls": recorded_calls,
    "escaped names": escaped_names,
    "extras of every kind": extras_of_every_kind,
    "left-out nodes": left_out_nodes,
    "threads and processes": threads_and_processes,
    "shared nodes": shared_nodes,
    "empty trees": empty_trees,
}


def both_outputs(
    trees: list[Tree], unit: str, name: str = "quobe"
) -> tuple[str, ChromeSummary, str, ChromeSummary]:
    native, interpreted = io.StringIO(), io.StringIO()
    native_summary = write_chrome_trace(trees, native, unit, name=name)
    interpreted_summary = write_chrome_trace_interpreted(trees, interpreted, unit, name=name)
    return native.getvalue(), native_summary, interpreted.getvalue(), interpreted_summary


@pytest.mark.parametrize("unit", ["ns", "us", "ms", "s"])
@pytest.mark.parametrize("make", TREES.values(), ids=list(TREES))
def test_native_events_are_the_interpreted_writers_byte_for_byte(
    make: Callable[[], list[Tree]], unit: str
) -> None:
    native, native_summary, interpreted, interpreted_summary = both_outputs(make(), unit)
    assert native == interpreted
    assert native_summary == interpreted_summary
    json.loads(native)  # and the file is JSON


def test_every_rule_is_met_by_the_table() -> None:
    """The trees above reach each count the summary keeps, and the extras reach both the native
    and the interpreted args, so the byte comparison covers every branch."""
    summaries = [both_outputs(make(), "s")[1] for make in TREES.values()]
    assert all(
        sum(getattr(summary, field) for summary in summaries) > 0
        for field in ("events", "virtual", "non_finite", "negative")
    )
    text = both_outputs(extras_of_every_kind(), "us")[0]
    assert '"lone": "\\ud800 and \\udfff"' in text  # plain, written natively
    assert '"1": "int key"' in text and '"object": "<unrepresentable BrokenRepr' in text


def test_a_name_that_is_not_utf8_fails_as_reading_it_does() -> None:
    bad = Node("x", 0.0, 1.0, {})
    bad.name = b"\xff"  # type: ignore[assignment]
    tree = tree_of(bad)
    with pytest.raises(UnicodeDecodeError) as native:
        write_chrome_trace(tree, io.StringIO())
    with pytest.raises(UnicodeDecodeError) as interpreted:
        write_chrome_trace_interpreted(tree, io.StringIO())
    assert str(native.value) == str(interpreted.value)
    # Left out, it is never read.
    bad.end = -1.0
    assert write_chrome_trace(tree, io.StringIO()).negative == 1


def chain(levels: int) -> Tree:
    tree = Tree("chain", {}, capacity=0)
    empty: dict[str, Any] = {}
    for level in range(levels):
        tree.discover(f"n{level % 7}", float(level), empty)
    for level in range(levels):
        tree.finish(f"n{(levels - 1 - level) % 7}", float(2 * levels - level), empty)
    return tree


def test_a_deep_chain_and_its_progress_ticks_match() -> None:
    tree = chain(100_000)
    ticks: list[list[int]] = [[], []]
    native, interpreted = io.StringIO(), io.StringIO()
    write_chrome_trace(tree, native, "ms", ticks[0].append)
    write_chrome_trace_interpreted(tree, interpreted, "ms", ticks[1].append)
    assert native.getvalue() == interpreted.getvalue()
    assert ticks[0] == ticks[1] != []


class Pieces:
    def __init__(self) -> None:
        self.pieces: list[str] = []

    def write(self, text: str) -> None:
        self.pieces.append(text)


@pytest.mark.parametrize("chunk", [1, 200, 5000])
def test_events_reach_the_output_in_pieces_of_the_chunk_size(chunk: int) -> None:
    tree = recorded_calls()[0]
    threads = [(tree.root, 1, 1, 0.0), (None, 2, 2, 0.0), (tree.root, 3, 4, 0.5)]
    whole, pieces = Pieces(), Pieces()
    counts = chrome_events(threads, 1.0, whole.write, odd_args, None, 1 << 30)
    assert chrome_events(threads, 1.0, pieces.write, odd_args, None, chunk) == counts
    assert len(whole.pieces) == 1
    assert "".join(pieces.pieces) == whole.pieces[0]
    # Every piece but the last ends the event that took it past the chunk size.
    longest_event = max(len(line) for line in whole.pieces[0].split("\n"))
    assert all(chunk <= len(piece) < chunk + longest_event + 2 for piece in pieces.pieces[:-1])


def test_interpreter_code_that_changes_the_tree_midway_is_followed_as_before() -> None:
    """An args repr() that unlinks nodes not yet visited and renames the next one: the walk
    reads each node's children after its event, as the interpreted walk does, and never reads a
    released node."""

    def build() -> Tree:
        later = node("later", 5.0, 6.0, node("gone", 5.1, 5.2))
        changer = Node("changer", 0.0, 1.0, {})

        class Changer:
            def __repr__(self) -> str:
                later.name = "renamed"
                later.nodes = []
                root = tree.root
                assert root is not None
                root.nodes = [changer, later]  # drops "dropped"
                return "changed"

        changer.extra = {"x": Changer()}
        tree = tree_of(changer, node("dropped", 2.0, 3.0), later)
        return tree

    native, interpreted = io.StringIO(), io.StringIO()
    native_summary = write_chrome_trace(build(), native)
    interpreted_summary = write_chrome_trace_interpreted(build(), interpreted)
    assert native.getvalue() == interpreted.getvalue()
    assert native_summary == interpreted_summary
    # The sibling pushed before the change is still visited; the renamed node's old child is not.
    text = native.getvalue()
    assert '"renamed"' in text and '"dropped"' in text and '"gone"' not in text


def test_an_error_of_the_output_stops_the_export() -> None:
    class Full:
        def write(self, text: str) -> int:
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left"):
        write_chrome_trace(recorded_calls(), Full())  # type: ignore[arg-type]


def test_the_command_writes_the_interpreted_writers_file(tmp_path: Path) -> None:
    # What a record can hold: every tree but the one whose extras are objects.
    trees = threads_and_processes() + escaped_names() + left_out_nodes() + recorded_calls()
    path = tmp_path / "odd.quobe"
    quobe.save(quobe.Recording(trees), path)
    done = quobe_cli("chrome", str(path), "--unit", "ms", "-o", "out.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected = io.StringIO()
    summary = write_chrome_trace_interpreted(
        quobe.load(path).trees, expected, "ms", name="odd.quobe"
    )
    assert (tmp_path / "out.json").read_text(encoding="utf-8") == expected.getvalue()
    assert f"wrote {summary.events:,} events" in done.stderr
