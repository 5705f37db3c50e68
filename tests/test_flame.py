"""Flame graphs: the stack aggregation against a Python model, the four output formats, the
pictures in headless Chromium, and `python -m quobe flame` end to end."""

from __future__ import annotations

import io
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import pytest

import quobe
from _quobe import Node, StackTree, Tree, open_close_events
from native_memory import sanitized
from quobe.outputs import flame
from quobe.walk import select_trees

SVG_NS = "{http://www.w3.org/2000/svg}"

# A call: (name, start, end, callees).
Call = tuple[str, float, float, list[Any]]


def build_tree(tid: str, calls: Sequence[Call], functions: dict[str, tuple[str, int]]) -> Tree:
    """A recorded thread as the recorder lays it out: the top-level calls under the root."""
    tree = Tree(tid, {})
    tree.mode = 1  # keep zero-span calls
    pending: list[tuple[str, Any]] = [("call", call) for call in reversed(calls)]
    while pending:
        kind, item = pending.pop()
        if kind == "call":
            name, start, end, callees = item
            tree.discover(name, start, {})
            pending.append(("finish", (name, end)))
            pending.extend(("call", callee) for callee in reversed(callees))
        else:
            tree.finish(item[0], item[1], {})
    tree.extra = {"functions": dict(functions), "wall_start_us": 0.0, "pid": os.getpid()}
    return tree


def write_recording(path: Path, trees: Sequence[Tree]) -> None:
    quobe.save(quobe.Recording(trees=list(trees)), str(path))


def reference_stacks(roots: Sequence[Node]) -> dict[tuple[str, ...], list[float]]:
    """path -> [calls, total, self], by a plain recursive walk."""
    out: dict[tuple[str, ...], list[float]] = {}

    def span(node: Node) -> float:
        value = node.end - node.start
        return value if value > 0 else 0.0

    def visit(node: Node, path: tuple[str, ...]) -> None:
        here = (*path, node.name)
        entry = out.setdefault(here, [0, 0.0, 0.0])
        entry[0] += 1
        entry[1] += span(node)
        entry[2] += max(0.0, span(node) - sum(span(child) for child in node.nodes))
        for child in node.nodes:
            visit(child, here)

    for root in roots:
        for node in root.nodes:
            visit(node, ())
    return out


def boxes_by_path(boxes: list[tuple[str, int, float, float, float, float, int]]) -> dict[Any, Any]:
    """The boxes (depth-first) keyed by their path of names, checking the layout on the way:
    each box lies inside its caller's box and callees follow heaviest first."""
    out: dict[tuple[str, ...], tuple[int, float, float, float]] = {}
    stack: list[tuple[str, float, float]] = []  # (name, offset, width)
    last_sibling: dict[tuple[str, ...], tuple[float, tuple[float, float]]] = {}
    for name, depth, offset, width, total, own, calls in boxes:
        assert 0 < width <= total
        assert 1 <= depth <= len(stack) + 1
        del stack[depth - 1 :]
        path = tuple(item[0] for item in stack) + (name,)
        parent = stack[-1] if stack else None
        if parent is not None:
            assert parent[1] - 1e-6 <= offset and offset + width <= parent[1] + parent[2] + 1e-6
        previous = last_sibling.get(path[:-1])
        if previous is not None:
            assert offset == pytest.approx(previous[0] + previous[1][0])
            assert total <= previous[1][1]
        elif parent is not None:
            assert offset == pytest.approx(parent[1])
        last_sibling[path[:-1]] = (offset, (width, total))
        last_sibling.pop(path, None)
        assert path not in out
        out[path] = (calls, total, own, offset)
        stack.append((name, offset, width))
    return out


def random_calls(rng: random.Random, names: Sequence[str], count: int) -> list[Call]:
    """Nested calls with gaps between siblings, some recursion and zero-span calls."""
    made = 0

    def calls_in(start: float, end: float, depth: int) -> list[Call]:
        nonlocal made
        out: list[Call] = []
        t = start
        while made < count and t < end and rng.random() < 0.8 and depth < 12:
            begin = t + rng.choice([0.0, rng.uniform(0, (end - t) / 3)])
            finish = begin + rng.choice([0.0, rng.uniform(0, (end - begin) / 2)])
            made += 1
            out.append((rng.choice(names), begin, finish, calls_in(begin, finish, depth + 1)))
            t = finish
        return out

    return calls_in(0.0, 1e6, 0)


FUNCTIONS = {
    "app.main": ("/src/app.py", 1),
    "app.work": ("/src/app.py", 10),
    "app.helper": ("/src/app.py", 20),
    "lib.util.parse": ("/lib/util.py", 5),
    "lib.util.emit;x": ("/lib/util.py", 9),
    "builtins.len": ("~", 0),
}


@pytest.fixture
def two_threads() -> list[Tree]:
    main_calls: list[Call] = [
        (
            "app.main",
            0.0,
            1000.0,
            [
                ("app.work", 10.0, 610.0, [("lib.util.parse", 20.0, 420.0, [])]),
                ("app.work", 620.0, 820.0, [("app.work", 630.0, 730.0, [])]),
                ("builtins.len", 830.0, 830.5, []),
                ("lib.util.emit;x", 900.0, 990.0, []),
            ],
        ),
        ("app.helper", 1000.0, 1001.25, []),
    ]
    worker_calls: list[Call] = [("app.helper", 5.0, 305.0, [("lib.util.parse", 6.0, 106.0, [])])]
    return [
        build_tree("MainThread (1)", main_calls, FUNCTIONS),
        build_tree("worker (2)", worker_calls, FUNCTIONS),
    ]


# ---------------------------------------------------------------------------------------------
# The stack tree


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("merge", [False, True])
def test_stack_tree_matches_the_model(seed: int, merge: bool) -> None:
    rng = random.Random(seed)
    names = ["a", "b", "c", "d"][: 2 + seed % 3]
    trees = [build_tree(f"t{i}", random_calls(rng, names, 300), {}) for i in range(3)]
    groups = [trees] if merge else [[tree] for tree in trees]
    for group in groups:
        stacks = StackTree()
        for tree in group:
            assert tree.root is not None
            stacks.add_calls(tree.root)
        expected = reference_stacks([tree.root for tree in group if tree.root is not None])
        got = boxes_by_path(stacks.boxes())
        # Paths without time are no boxes; every other path is one.
        assert set(got) == {path for path, entry in expected.items() if entry[1] > 0}
        for path, (calls, total, own, _offset) in got.items():
            assert calls == expected[path][0]
            assert total == pytest.approx(expected[path][1], rel=1e-9, abs=1e-6)
            assert own == pytest.approx(expected[path][2], rel=1e-9, abs=1e-6)
        assert stacks.size == len(expected)
        assert stacks.calls == sum(entry[0] for entry in expected.values())
        top_total = sum(entry[1] for path, entry in expected.items() if len(path) == 1)
        assert stacks.total == pytest.approx(top_total)


def test_spans_that_are_negative_or_exceed_their_caller() -> None:
    """A negative or NaN span counts as zero; callees longer than their caller leave it no self
    time rather than a negative one."""
    calls: list[Call] = [
        ("a", 0.0, 10.0, [("b", 0.0, 8.0, []), ("c", 5.0, 15.0, [])]),
        ("d", 20.0, 19.0, []),
        ("e", 30.0, math.nan, []),
    ]
    stacks = StackTree()
    root = build_tree("t", calls, {}).root
    assert root is not None
    stacks.add_calls(root)
    laid_out = boxes_by_path(stacks.boxes())
    got = {path: (total, own) for path, (_c, total, own, _o) in laid_out.items()}
    assert got == {("a",): (10.0, 0.0), ("a", "b"): (8.0, 8.0), ("a", "c"): (10.0, 10.0)}
    # In the picture the callees are narrowed to fit inside their caller.
    widths = {box[0]: box[3] for box in stacks.boxes()}
    assert widths == pytest.approx({"a": 10.0, "c": 10.0 * 10 / 18, "b": 10.0 * 8 / 18})
    assert stacks.calls == 5
    assert stacks.size == 5


def test_min_total_leaves_out_light_paths_with_their_callees(two_threads: list[Tree]) -> None:
    stacks = StackTree()
    assert two_threads[0].root is not None
    stacks.add_calls(two_threads[0].root)
    kept = boxes_by_path(stacks.boxes(150.0))
    assert set(kept) == {
        ("app.main",),
        ("app.main", "app.work"),
        ("app.main", "app.work", "lib.util.parse"),
    }
    # The heaviest callee comes first: work (800) before emit (90) and len (0.5).
    names = [box[0] for box in stacks.boxes() if box[1] == 2]
    assert names == ["app.work", "lib.util.emit;x", "builtins.len"]


def test_a_call_chain_deeper_than_any_native_stack() -> None:
    depth = 200_000
    tree = Tree("deep", {}, True, 0)
    for _ in range(depth):
        tree.discover("f", 0.0, {})
    for _ in range(depth):
        tree.finish("f", 1.0, {})
    assert tree.root is not None
    stacks = StackTree()
    stacks.add_calls(tree.root)
    assert (stacks.size, stacks.calls, stacks.total) == (depth, depth, 1.0)
    boxes = stacks.boxes()
    assert len(boxes) == depth and boxes[-1][1] == depth
    lines = stacks.folded().splitlines()
    assert len(lines) == 1 and lines[0].count(";") == depth - 1 and lines[0].endswith(" 1")
    names, profiles = open_close_events([tree.root])
    events = json.loads("[" + profiles[0][0] + "]")
    assert names == ["f"] and len(events) == 2 * depth
    del tree, stacks  # freed without recursion too


def test_add_calls_refuses_a_missing_root() -> None:
    with pytest.raises(ValueError, match="root node is required"):
        StackTree().add_calls(None)  # type: ignore[arg-type]


# ---------------------------------------------------------------------------------------------
# Collapsed stacks


def parse_folded(text: str) -> dict[str, int]:
    out: dict[str, int] = {}
    for line in text.splitlines():
        match = re.fullmatch(r"(.+) (\d+)", line)
        assert match, line
        assert match.group(1) not in out, "one line per stack"
        out[match.group(1)] = int(match.group(2))
    return out


def test_folded_stacks_add_up_to_the_total(two_threads: list[Tree]) -> None:
    sections = flame.build_sections(two_threads, merge=False)
    for section in sections:
        lines = parse_folded(section.stacks.folded())
        assert sum(lines.values()) == round(section.stacks.total)
    main = parse_folded(sections[0].stacks.folded())
    # Self times in whole microseconds; a semicolon inside a name does not split it.
    assert main["app.main;app.work;lib.util.parse"] == 400
    assert main["app.main;app.work;app.work"] == 100
    assert main["app.main;lib.util.emit_x"] == 90
    assert "app.main;builtins.len" not in main or main["app.main;builtins.len"] <= 1
    assert all(not key.startswith("MainThread") for key in main)

    # With several threads, each line starts with its thread.
    text = written(lambda out: flame.write_folded(sections, out))
    threads = {key.split(";", 1)[0] for key in parse_folded(text)}
    assert threads == {"MainThread (1)", "worker (2)"}


@pytest.mark.parametrize(
    ("merge", "expected"),
    [
        (
            False,
            "MainThread (1);app.main 110\n"
            "MainThread (1);app.main;app.work 300\n"
            "MainThread (1);app.main;app.work;lib.util.parse 400\n"
            "MainThread (1);app.main;app.work;app.work 100\n"
            "MainThread (1);app.main;lib.util.emit_x 90\n"
            "MainThread (1);app.helper 1\n"
            "worker (2);app.helper 200\n"
            "worker (2);app.helper;lib.util.parse 100\n",
        ),
        (
            True,
            "app.main 110\n"
            "app.main;app.work 300\n"
            "app.main;app.work;lib.util.parse 400\n"
            "app.main;app.work;app.work 100\n"
            "app.main;lib.util.emit_x 90\n"
            "app.helper 201\n"
            "app.helper;lib.util.parse 100\n",
        ),
    ],
)
def test_folded_text_byte_for_byte(merge: bool, expected: str, two_threads: list[Tree]) -> None:
    sections = flame.build_sections(two_threads, merge=merge)
    assert written(lambda out: flame.write_folded(sections, out)) == expected


def test_folded_lines_are_written_in_pieces_of_whole_lines() -> None:
    calls: list[Call] = [(f"mod.f{i:05d}\u00e9", 2.0 * i, 2.0 * i + 1.0, []) for i in range(20_000)]
    root = build_tree("t", calls, {}).root
    assert root is not None
    stacks = StackTree()
    stacks.add_calls(root)
    pieces: list[str] = []
    stacks.write_folded(pieces.append, "a;b")
    whole = stacks.folded("a;b")
    assert "".join(pieces) == whole and whole.count("\n") == 20_000
    # Several pieces, each of whole lines and none much above 64 KiB.
    assert len(pieces) > 3
    assert all(piece.endswith("\n") and len(piece.encode()) < (64 << 10) + 100 for piece in pieces)
    empty: list[str] = []
    StackTree().write_folded(empty.append)
    assert empty == []


def test_threads_merged_or_picked_by_name(two_threads: list[Tree], tmp_path: Path) -> None:
    merged = tmp_path / "merged.folded"
    assert flame.write_flame(two_threads, str(merged), merge=True) == (10, 1)
    lines = parse_folded(merged.read_text("utf-8"))
    # One section, no thread frames: both threads' app.helper calls on one line.
    assert lines["app.helper"] == round(1.25 + 200)
    assert lines["app.helper;lib.util.parse"] == 100
    assert sum(lines.values()) == round(1001.25 + 300)

    for wanted in ("worker", "worker (2)", "2"):
        assert [tree.tid for tree in select_trees(two_threads, wanted)] == ["worker (2)"]
    with pytest.raises(LookupError, match="no thread 'work'"):
        select_trees(two_threads, "work")


def test_folded_rounding_keeps_the_sum_for_many_small_calls() -> None:
    calls: list[Call] = [("a", i * 1.0, i * 1.0 + 0.3, []) for i in range(1000)]
    calls += [("b", 2000.0 + i, 2000.0 + i + 0.45, []) for i in range(10)]
    stacks = StackTree()
    root = build_tree("t", calls, {}).root
    assert root is not None
    stacks.add_calls(root)
    lines = parse_folded(stacks.folded("thread;one"))
    assert lines == {"thread_one;a": 300, "thread_one;b": 4}  # 0.3 x 1000, 0.45 x 10 = 4.5 -> 4
    assert sum(lines.values()) == round(stacks.total)


def written(write: Any) -> str:
    buffer = io.StringIO()
    write(buffer)
    return buffer.getvalue()


# ---------------------------------------------------------------------------------------------
# speedscope


def check_speedscope(document: dict[str, Any]) -> list[list[tuple[str, str, float]]]:
    """Checks the file against speedscope's documented structure; returns each profile's events
    as (type, frame name, at)."""
    assert document["$schema"] == "https://www.speedscope.app/file-format-schema.json"
    frames = document["shared"]["frames"]
    assert isinstance(frames, list) and frames
    for frame in frames:
        assert isinstance(frame["name"], str)
        assert set(frame) <= {"name", "file", "line", "col"}
        if "line" in frame:
            assert isinstance(frame["file"], str) and isinstance(frame["line"], int)
    assert len({frame["name"] for frame in frames}) == len(frames)
    assert 0 <= document.get("activeProfileIndex", 0) < len(document["profiles"])
    out = []
    for profile in document["profiles"]:
        assert profile["type"] == "evented"
        assert isinstance(profile["name"], str)
        assert profile["unit"] in ("none", "nanoseconds", "microseconds", "milliseconds", "seconds")
        assert profile["startValue"] <= profile["endValue"]
        open_frames: list[int] = []
        last = profile["startValue"]
        events = []
        for event in profile["events"]:
            assert set(event) == {"type", "frame", "at"}
            assert 0 <= event["frame"] < len(frames)
            assert last <= event["at"] <= profile["endValue"], "events are ordered in time"
            last = event["at"]
            if event["type"] == "O":
                open_frames.append(event["frame"])
            else:
                assert event["type"] == "C"
                assert open_frames.pop() == event["frame"], "open and close events nest"
            events.append((event["type"], frames[event["frame"]]["name"], event["at"]))
        assert not open_frames
        out.append(events)
    return out


def test_speedscope_profiles_follow_the_calls(two_threads: list[Tree]) -> None:
    text = written(lambda out: flame.write_speedscope(two_threads, out, "demo"))
    document = json.loads(text)
    profiles = check_speedscope(document)
    assert [p["name"] for p in document["profiles"]] == ["MainThread (1)", "worker (2)"]
    frames = {frame["name"]: frame for frame in document["shared"]["frames"]}
    assert frames["app.work"] == {"name": "app.work", "file": "/src/app.py", "line": 10}
    assert frames["builtins.len"] == {"name": "builtins.len"}
    opened = [(name, at) for kind, name, at in profiles[0] if kind == "O"]
    assert opened == [
        ("app.main", 0.0),
        ("app.work", 10.0),
        ("lib.util.parse", 20.0),
        ("app.work", 620.0),
        ("app.work", 630.0),
        ("builtins.len", 830.0),
        ("lib.util.emit;x", 900.0),
        ("app.helper", 1000.0),
    ]
    assert profiles[1][-1] == ("C", "app.helper", 305.0)
    assert document["profiles"][0]["endValue"] == 1001.25


def test_speedscope_events_nest_even_when_the_spans_do_not() -> None:
    """Callees that start before their caller, overlap each other or outlast their caller are
    clamped so that the events still nest and never go back in time."""
    calls: list[Call] = [
        ("a", 10.0, 20.0, [("b", 5.0, 12.0, []), ("c", 11.0, 25.0, [("d", 30.0, 40.0, [])])]),
        ("e", 15.0, 14.0, []),
        ("f", math.nan, 50.0, []),
    ]
    tree = build_tree("t", calls, {})
    text = written(lambda out: flame.write_speedscope([tree], out, "odd"))
    (events,) = check_speedscope(json.loads(text))
    assert [(kind, name) for kind, name, _at in events] == [
        ("O", "a"), ("O", "b"), ("C", "b"), ("O", "c"), ("O", "d"), ("C", "d"), ("C", "c"),
        ("C", "a"), ("O", "e"), ("C", "e"), ("O", "f"), ("C", "f"),
    ]  # fmt: skip
    assert [at for _kind, _name, at in events] == [10, 10, 12, 12, 20, 20, 20, 20, 20, 20, 20, 50]


# ---------------------------------------------------------------------------------------------
# The picture


def svg_boxes(root: ET.Element) -> list[dict[str, Any]]:
    out = []
    for section in root.iter(SVG_NS + "g"):
        if section.get("class") != "section":
            continue
        for g in section.iter(SVG_NS + "g"):
            if g.get("class") != "f":
                continue
            rect = g.find(SVG_NS + "rect")
            text = g.find(SVG_NS + "text")
            title = g.find(SVG_NS + "title")
            assert rect is not None and text is not None and title is not None
            out.append(
                {
                    "section": section.get("id"),
                    "tip": title.text or "",
                    "label": text.text or "",
                    "x": float(rect.get("x", "nan")),
                    "y": float(rect.get("y", "nan")),
                    "width": float(rect.get("width", "nan")),
                    "fill": rect.get("fill", ""),
                }
            )
    return out


def test_svg_draws_each_thread_with_widths_by_time(two_threads: list[Tree]) -> None:
    sections = flame.build_sections(two_threads, merge=False)
    root = ET.fromstring(flame.draw_svg(sections, flame.MIN_BOX_SVG, "demo"))
    boxes = svg_boxes(root)
    inner = flame.WIDTH - 2 * flame.MARGIN
    assert {box["section"] for box in boxes} == {"section-0", "section-1"}
    by_name = {(b["section"], b["tip"].split("\n")[0], b["y"]): b for b in boxes}
    main = by_name[("section-0", "app.main", min(b["y"] for b in boxes))]
    total = 1001.25
    assert main["width"] == pytest.approx(inner * 1000 / total, abs=0.01)
    assert main["x"] == pytest.approx(flame.MARGIN)
    # The worker's section has its own scale: its one top call spans the full width.
    worker = [b for b in boxes if b["section"] == "section-1"]
    assert max(b["width"] for b in worker) == pytest.approx(inner, abs=0.01)
    assert min(b["y"] for b in worker) > max(b["y"] for b in boxes if b["section"] == "section-0")
    for box in boxes:
        name = box["tip"].split("\n")[0]
        # The label is the name or its start, and fits its box.
        assert name.startswith(box["label"].removesuffix("..")) and "..." not in box["label"]
        assert len(box["label"]) * flame.CHAR_WIDTH <= box["width"]
    parse = next(b for b in boxes if b["tip"].startswith("lib.util.parse\n"))
    assert parse["tip"].split("\n")[1:] == [
        "/lib/util.py:5",
        "total 400 µs (40 %), self 400 µs, 1 call",
    ]
    # One colour family (hue) per module, several modules several hues.
    hues: dict[str, set[str]] = {}
    for box in boxes:
        file = FUNCTIONS[box["tip"].split("\n")[0]][0]
        hues.setdefault(file, set()).add(box["fill"].split(",")[0])
    assert all(len(family) == 1 for family in hues.values())
    assert len({next(iter(family)) for family in hues.values()}) == len(hues)


def test_the_page_draws_the_picture_in_the_same_colours() -> None:
    # Module b has more time than module a, but only in calls too narrow for the SVG.
    tiny: list[Call] = [(f"b.f{i}", 2000 + 2.0 * i, 2001.9 + 2.0 * i, []) for i in range(2500)]
    calls: list[Call] = [("c.main", 0.0, 10_000.0, [("a.big", 0.0, 1500.0, []), *tiny])]
    sections = flame.build_sections([build_tree("t", calls, {})], merge=False)
    svg = svg_boxes(ET.fromstring(flame.draw_svg(sections, flame.MIN_BOX_SVG, "x")))
    page = flame.draw_html(sections, "x")
    drawn = re.search(r"<svg.*</svg>", page, re.S)
    assert drawn is not None
    in_page = {(b["section"], b["x"], b["y"]): b for b in svg_boxes(ET.fromstring(drawn[0]))}
    # The page keeps finer boxes; every box of the SVG is in it with the same place and colour.
    assert len(in_page) > len(svg)
    for box in svg:
        assert in_page[(box["section"], box["x"], box["y"])] == box


def test_svg_escapes_names_and_leaves_out_characters_xml_cannot_hold() -> None:
    name = "m.<lambda>&\"'\x01"
    tree = build_tree("t <&>", [(name, 0.0, 5.0, [])], {})
    svg = flame.draw_svg(flame.build_sections([tree], merge=False), 0.3, "x")
    root = ET.fromstring(svg)
    (box,) = svg_boxes(root)
    assert box["tip"].startswith("m.<lambda>&\"'\N{REPLACEMENT CHARACTER}\n")


def test_an_empty_thread_draws_an_empty_section() -> None:
    tree = Tree("idle (3)", {})
    svg = flame.draw_svg(flame.build_sections([tree], merge=False), 0.3, "x")
    assert "no calls recorded" in svg and ET.fromstring(svg) is not None
    text = written(lambda out: flame.write_speedscope([tree], out, "x"))
    document = json.loads(text)
    assert document["profiles"][0]["events"] == []
    assert flame.build_sections([tree], merge=False)[0].stacks.folded() == ""


# ---------------------------------------------------------------------------------------------
# In the browser

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
needs_chromium = pytest.mark.skipif(
    CHROMIUM is None and not os.environ.get("QUOBE_REQUIRE_CHROMIUM"),
    reason="headless Chromium is not installed",
)


def chromium(*args: str, timeout: float = 180) -> subprocess.CompletedProcess[str]:
    assert CHROMIUM is not None, "QUOBE_REQUIRE_CHROMIUM is set but chromium is missing"
    return subprocess.run(
        [
            CHROMIUM,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--hide-scrollbars",
            "--no-first-run",
            "--enable-logging=stderr",
            "--v=0",
            *args,
        ],
        capture_output=True,
        text=True,
        timeout=timeout,
        # The browser is not ours: keep the sanitizer runtimes of the sanitized suite out of it.
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
    )


def console_errors(stderr: str) -> list[str]:
    return [
        line
        for line in stderr.splitlines()
        if "CONSOLE" in line or "Uncaught" in line or "SyntaxError" in line
    ]


def drawn_colours(png: Path) -> tuple[set[tuple[int, ...]], float]:
    """The distinct colours of a screenshot and the share of its pixels that are not the page's
    background or white."""
    from PIL import Image

    with Image.open(png) as image:
        rgb = image.convert("RGB")
        counts = rgb.getcolors(maxcolors=rgb.width * rgb.height)
        size = rgb.width * rgb.height
    assert counts is not None
    # Saturated colours only: the page's background, white, grey and black text do not count.
    coloured: dict[tuple[int, ...], int] = {}
    for count, colour in counts:
        assert isinstance(colour, tuple)
        if max(colour) - min(colour) > 40:
            coloured[colour[:3]] = count
    return set(coloured), sum(coloured.values()) / size


def program_calls(rng: random.Random, start: float, end: float, depth: int) -> list[Call]:
    """Calls that fill most of [start, end], split among a few callees, `depth` levels down."""
    if depth == 0:
        return []
    weights = [rng.random() + 0.1 for _ in range(rng.randint(1, 4))]
    slot = (end - start) / sum(weights)
    out: list[Call] = []
    t = start
    for weight in weights:
        begin, finish = t + 0.05 * weight * slot, t + 0.95 * weight * slot
        name = rng.choice(list(FUNCTIONS))
        out.append((name, begin, finish, program_calls(rng, begin, finish, depth - 1)))
        t += weight * slot
    return out


@pytest.fixture
def busy_threads() -> list[Tree]:
    rng = random.Random(7)
    return [
        build_tree("MainThread (1)", program_calls(rng, 0.0, 50_000.0, 7), FUNCTIONS),
        build_tree("worker (2)", program_calls(rng, 100.0, 20_000.0, 5), FUNCTIONS),
    ]


@needs_chromium
@pytest.mark.parametrize("suffix", [".svg", ".html"])
def test_the_picture_renders_in_chromium(
    suffix: str, busy_threads: list[Tree], tmp_path: Path
) -> None:
    out = tmp_path / ("flame" + suffix)
    flame.write_flame(busy_threads, str(out), name="busy")
    shot = tmp_path / "shot.png"
    done = chromium(f"--screenshot={shot}", "--window-size=1200,700", out.resolve().as_uri())
    assert shot.exists(), done.stderr
    assert console_errors(done.stderr) == []
    colours, share = drawn_colours(shot)
    # Boxes in many shades, covering a good part of the page.
    assert len(colours) >= 20 and share > 0.1, (len(colours), share)


@needs_chromium
def test_the_page_zooms_into_a_box_on_click(two_threads: list[Tree], tmp_path: Path) -> None:
    page = tmp_path / "flame.html"
    flame.write_flame(two_threads, str(page), name="zoom")
    # A script after the page's own: click "lib.util.parse", then the section's caption, and
    # write what the boxes looked like each time into the document.
    probe = textwrap.dedent(
        """
        <script>
        window.addEventListener("load", function () {
          var report = [];
          window.onerror = function (m) { report.push("error " + m); };
          function state() {
            var out = [];
            document.querySelectorAll("#section-0 g.f").forEach(function (g) {
              var name = g.querySelector("title").textContent.split("\\n")[0];
              var rect = g.querySelector("rect");
              out.push(name + "@" + g.dataset.d + ":" + (g.style.display === "none" ? "hidden" :
                rect.getAttribute("x") + "+" + rect.getAttribute("width")));
            });
            return out.join(" ");
          }
          var target = Array.from(document.querySelectorAll("#section-0 g.f")).find(function (g) {
            return g.querySelector("title").textContent.startsWith("lib.util.parse");
          });
          target.querySelector("rect").dispatchEvent(new MouseEvent("click", {bubbles: true}));
          report.push("zoomed " + state());
          document.querySelector("#section-0 .caption").dispatchEvent(
            new MouseEvent("click", {bubbles: true}));
          report.push("reset " + state());
          var pre = document.createElement("pre");
          pre.id = "probe";
          pre.textContent = report.join("\\n");
          document.body.appendChild(pre);
        });
        </script>
        """
    )
    page.write_text(page.read_text("utf-8").replace("</body>", probe + "</body>"), "utf-8")
    drawn_svg = re.search(r"<svg.*</svg>", page.read_text("utf-8"), re.S)
    assert drawn_svg is not None
    before = svg_boxes(ET.fromstring(drawn_svg[0]))
    # A window as wide as the picture is drawn, so that the page lays the boxes out again
    # where the SVG has them.
    done = chromium(
        "--virtual-time-budget=5000",
        "--run-all-compositor-stages-before-draw",
        f"--window-size={flame.WIDTH},800",
        "--dump-dom",
        page.resolve().as_uri(),
    )
    assert console_errors(done.stderr) == []
    match = re.search(r'<pre id="probe">(.*?)</pre>', done.stdout, re.S)
    assert match, done.stdout[-2000:]
    lines = match.group(1).splitlines()
    assert [line.split(" ")[0] for line in lines] == ["zoomed", "reset"], lines
    zoomed = dict(item.rsplit(":", 1) for item in lines[0].split(" ")[1:])
    inner = flame.WIDTH - 2 * flame.MARGIN
    full = f"{flame.MARGIN:.2f}+{inner:.2f}"
    # The clicked box and its callers span the width; the rest of the section is hidden.
    assert zoomed["app.main@1"] == full
    assert zoomed["lib.util.parse@3"] == full
    assert [key for key, value in zoomed.items() if value != "hidden"] == [
        "app.main@1",
        "app.work@2",
        "lib.util.parse@3",
    ]
    # The caption puts every box back where it was drawn.
    reset = [item.rsplit(":", 1)[1] for item in lines[1].split(" ")[1:]]
    drawn = [f"{b['x']:.2f}+{b['width']:.2f}" for b in before if b["section"] == "section-0"]
    assert reset == drawn


# ---------------------------------------------------------------------------------------------
# The command line


def quobe_cli(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quobe", *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
    )


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["-o", "out.png"], "cannot tell the format of out.png"),
        (["-o", "out.json"], "cannot tell the format of out.json"),
        (["-o", "out.svg", "--thread", "nobody"], "no thread 'nobody' in the recording"),
    ],
)
def test_flame_refuses_with_one_line(
    args: list[str], message: str, two_threads: list[Tree], tmp_path: Path
) -> None:
    record = tmp_path / "rec.quobe"
    write_recording(record, two_threads[:1])
    done = quobe_cli("flame", str(record), *args, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("quobe: error: ")
    assert message in done.stderr
    assert not (tmp_path / args[1]).exists()


def test_flame_needs_an_output(tmp_path: Path) -> None:
    done = quobe_cli("flame", "rec.quobe", cwd=tmp_path)
    assert done.returncode == 2 and "-o/--output" in done.stderr


@pytest.mark.skipif(
    sanitized(), reason="the sanitizer's runtime reserves far more address space than the limit"
)
def test_flame_writes_the_folded_lines_of_a_deep_chain_in_little_memory(tmp_path: Path) -> None:
    """Each path of a 20,000-deep chain has self time, so the lines add up to 400 MB: they are
    written as they come, under an address-space limit well below that."""
    depth = 20_000
    tree = Tree("MainThread (1)", {"pid": 1})
    for k in range(depth):
        tree.discover("f", float(k), {})
    for k in reversed(range(depth)):
        tree.finish("f", float(2 * depth - k), {})
    record = tmp_path / "deep.quobe"
    write_recording(record, [tree])
    del tree
    out = tmp_path / "deep.folded"

    def limit_memory() -> None:
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (384 << 20, resource.RLIM_INFINITY))

    done = subprocess.run(
        [sys.executable, "-m", "quobe", "flame", str(record), "-o", out.name],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
        preexec_fn=limit_memory,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == "quobe: wrote a flame graph of 20,000 calls in 1 section to deep.folded\n"
    lines = 0
    size = 0
    with out.open("rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            lines += piece.count(b"\n")
            size += len(piece)
        f.seek(size - 2 * depth - 3)
        last = f.read()
    out.unlink()  # 400 MB
    assert lines == depth
    assert size == sum(2 * k + 2 for k in range(1, depth + 1))  # "f;" * (k - 1) + "f 2\n"
    assert last == b"\n" + b"f;" * (depth - 1) + b"f 2\n"


PROGRAM = textwrap.dedent(
    """
    import json, difflib, textwrap

    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    data = [{"id": i, "text": textwrap.fill("word " * (i % 40), 30)} for i in range(300)]
    text = json.dumps(data, indent=1)
    assert json.loads(text) == data
    lines = text.splitlines()
    list(difflib.unified_diff(lines, [l.upper() for l in lines[::3]], lineterm=""))
    print(fib(16))
    """
)


def test_flame_end_to_end_on_a_recorded_program(tmp_path: Path) -> None:
    """Record a program that uses json, textwrap and difflib, then draw it in every format."""
    script = tmp_path / "work.py"
    script.write_text(PROGRAM, encoding="utf-8")
    record = tmp_path / "work.quobe"
    done = quobe_cli("run", "-o", str(record), str(script), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    trees = quobe.load(str(record)).trees
    outputs = {suffix: tmp_path / ("work" + suffix) for suffix in flame.SUFFIXES}
    for out in outputs.values():
        done = quobe_cli("flame", str(record), "-o", str(out), cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert done.stderr.startswith("quobe: wrote a flame graph of ")

    stacks = StackTree()
    for tree in trees:
        assert tree.root is not None
        stacks.add_calls(tree.root)
    assert stacks.calls > 1000

    folded = parse_folded(outputs[".folded"].read_text("utf-8"))
    assert sum(folded.values()) == pytest.approx(stacks.total, abs=len(trees))
    # The recursion is a chain of fib frames; json's encoder and difflib's diff are there too.
    assert any(re.search(r"(^|;)([\w.]*fib)(;[\w.]*fib){5}", key) for key in folded)
    assert any("JSONEncoder.encode" in key for key in folded)
    assert any("unified_diff" in key for key in folded)

    document = json.loads(outputs[".speedscope.json"].read_text("utf-8"))
    profiles = check_speedscope(document)
    assert sum(len(events) for events in profiles) == 2 * stacks.calls

    boxes = svg_boxes(ET.fromstring(outputs[".svg"].read_text("utf-8")))
    assert any(box["tip"].split("\n")[0].endswith("fib") for box in boxes)
    page = outputs[".html"].read_text("utf-8")
    assert page.startswith("<!DOCTYPE html>") and "http://" not in page.replace(
        "http://www.w3.org/2000/svg", ""
    )


@needs_chromium
def test_the_page_fills_the_window_picks_threads_and_searches(
    busy_threads: list[Tree], tmp_path: Path
) -> None:
    page = tmp_path / "flame.html"
    flame.write_flame(busy_threads, str(page), name="busy")
    text = page.read_text("utf-8")
    # The legend names the heaviest module first, in the colour family its boxes are drawn in.
    assert 'class="bar legend"' in text and '<i style="background:hsl(' in text
    probe = textwrap.dedent(
        """
        <script>
        window.addEventListener("load", function () {
          var out = {errors: []};
          window.onerror = function (m) { out.errors.push(String(m)); };
          function shown() {
            return Array.from(document.querySelectorAll("g.section")).map(function (s) {
              return s.style.display !== "none"; });
          }
          var svg = document.querySelector("svg");
          out.width = +svg.getAttribute("width");
          out.window = document.documentElement.clientWidth;
          out.options = Array.from(document.querySelectorAll("#thread option")).map(function (o) {
            return o.value; });
          out.shown = shown();
          var search = document.getElementById("search");
          search.value = "util";
          search.dispatchEvent(new Event("input"));
          out.marked = Array.from(document.querySelectorAll("g.f.match")).map(function (g) {
            return g.querySelector("title").textContent.split("\\n")[0]; });
          out.matched = document.getElementById("matched").textContent;
          document.getElementById("reset").click();
          out.after_reset = document.querySelectorAll("g.f.match").length;
          var picker = document.getElementById("thread");
          picker.value = "1";
          picker.dispatchEvent(new Event("change"));
          out.picked = shown();
          picker.value = "all";
          picker.dispatchEvent(new Event("change"));
          out.all = shown();
          var pre = document.createElement("pre");
          pre.id = "probe";
          pre.textContent = JSON.stringify(out);
          document.body.appendChild(pre);
        });
        </script>
        """
    )
    page.write_text(text.replace("</body>", probe + "</body>"), "utf-8")
    done = chromium(
        "--virtual-time-budget=5000",
        "--window-size=1600,900",
        "--dump-dom",
        page.resolve().as_uri(),
    )
    assert console_errors(done.stderr) == []
    match = re.search(r'<pre id="probe">(.*?)</pre>', done.stdout, re.S)
    assert match, done.stdout[-2000:]
    import html

    seen = json.loads(html.unescape(match.group(1)))
    assert seen["errors"] == []
    assert seen["width"] == seen["window"] > flame.WIDTH
    # MainThread is the heavier thread: first in the picker, and the one shown.
    assert seen["options"] == ["0", "1", "all"]
    assert seen["shown"] == [True, False]
    assert seen["marked"] and all("util" in name for name in seen["marked"])
    assert re.fullmatch(r"matched: [\d.]+ % of MainThread \(1\)", seen["matched"])
    assert seen["after_reset"] == 0
    assert seen["picked"] == [False, True] and seen["all"] == [True, True]
