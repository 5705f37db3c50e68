"""Spans whose length is not a finite, non-negative number (a call that never finished, clock
trouble): every analysis counts them as calls of length 0, and every command reads a recording
holding them. The commands run end to end through a subprocess."""

from __future__ import annotations

import json
import math
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from collections import defaultdict
from pathlib import Path

import pytest

import _quobe
import quobe

# The calls of the recording as (name, start, end, callees), in microseconds.
ODD_CALLS = [
    (
        "app.main",
        0.0,
        100.0,
        [
            ("app.work", 10.0, 30.0, [("app.leaf", 12.0, 20.0, [])]),
            ("app.stuck", 40.0, math.inf, [("app.inner", 41.0, 45.0, [])]),
            ("app.lost", 50.0, math.nan, []),
        ],
    ),
    # A top-level call that never ends, with a finished callee.
    ("app.never", 200.0, math.inf, [("app.late", 201.0, 205.0, [])]),
    ("app.after", 300.0, 310.0, []),
]

# Self time by function as every output must count it: the odd calls last 0.
SELF_US = {
    "app.main": 80,
    "app.work": 12,
    "app.leaf": 8,
    "app.stuck": 0,
    "app.inner": 4,
    "app.lost": 0,
    "app.never": 0,
    "app.late": 4,
    "app.after": 10,
}


def odd_tree() -> _quobe.Tree:
    """The recorded thread, built as the recorder builds one: discover, then finish at the end."""
    tree = _quobe.Tree("MainThread (1)", {})
    tree.mode = 2  # keep every call
    pending: list[tuple[str, tuple]] = [("call", call) for call in reversed(ODD_CALLS)]
    while pending:
        kind, item = pending.pop()
        if kind == "call":
            name, start, end, callees = item
            tree.discover(name, start, {})
            pending.append(("finish", (name, end)))
            pending.extend(("call", callee) for callee in reversed(callees))
        else:
            tree.finish(item[0], item[1], {})
    tree.extra = {"functions": {}, "wall_start_us": 0.0, "pid": 4242}
    return tree


@pytest.fixture
def odd_recording(tmp_path: Path) -> Path:
    tree = odd_tree()
    root = tree.root
    assert root is not None
    ends = {node.name: node.end for top in root.nodes for node in [top, *top.nodes]}
    assert ends["app.never"] == math.inf and math.isnan(ends["app.lost"])
    path = tmp_path / "odd.quobe"
    quobe.save(quobe.Recording(trees=[tree]), str(path))
    return path


def quobe_cli(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quobe", *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
    )


def flame(record: Path, suffix: str) -> str:
    out = record.with_name("odd" + suffix)
    done = quobe_cli("flame", str(record), "-o", str(out), cwd=record.parent)
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith("quobe: wrote a flame graph of 9 calls")
    text = out.read_text("utf-8")
    assert text
    return text


def test_folded_stacks_and_stats_count_the_same_self_times(odd_recording: Path) -> None:
    by_function: dict[str, int] = defaultdict(int)
    for line in flame(odd_recording, ".folded").splitlines():
        path, count = line.rsplit(" ", 1)
        assert int(count) > 0, line
        by_function[path.split(";")[-1]] += int(count)
    assert by_function == {name: us for name, us in SELF_US.items() if us}

    done = quobe_cli(
        "stats", str(odd_recording), "--json", "--limit", "0", cwd=odd_recording.parent
    )
    assert done.returncode == 0, done.stderr
    rows = {row["function"]: row for row in json.loads(done.stdout)}
    assert {name: row["self_us"] for name, row in rows.items()} == pytest.approx(SELF_US)
    for name in ("app.stuck", "app.lost", "app.never"):
        assert rows[name]["total_us"] == rows[name]["max_us"] == 0.0


@pytest.mark.parametrize("suffix", [".svg", ".html"])
def test_the_picture_draws_the_finite_calls(odd_recording: Path, suffix: str) -> None:
    text = flame(odd_recording, suffix)
    svg = text[text.index("<svg") : text.index("</svg>") + len("</svg>")]
    root = ET.fromstring(svg)
    rects = root.iter("{http://www.w3.org/2000/svg}rect")
    numbers = [float(rect.get(key, "0")) for rect in rects for key in ("x", "y", "width")]
    assert numbers and all(math.isfinite(number) for number in numbers)
    titles = [title.text or "" for title in root.iter("{http://www.w3.org/2000/svg}title")]
    drawn = {title.split("\n")[0] for title in titles}
    assert {"app.main", "app.work", "app.leaf", "app.after"} <= drawn
    assert not re.search(r"\b(nan|inf|NaN|Infinity)\b", svg)


def test_speedscope_closes_an_unfinished_call_where_it_opens(odd_recording: Path) -> None:
    document = json.loads(flame(odd_recording, ".speedscope.json"))
    names = [frame["name"] for frame in document["shared"]["frames"]]
    (profile,) = document["profiles"]
    events = [(e["type"], names[e["frame"]], e["at"]) for e in profile["events"]]
    assert all(math.isfinite(at) for _type, _name, at in events)
    assert len(events) == 2 * len(SELF_US)
    times: dict[str, list[float]] = defaultdict(list)
    for _type, name, at in events:
        times[name].append(at)
    # The unfinished calls close where they open, and so do their callees; the others keep
    # their times.
    assert times["app.stuck"] == times["app.inner"] == [40.0, 40.0]
    assert times["app.never"] == times["app.late"] == [200.0, 200.0]
    assert times["app.lost"] == [50.0, 50.0]
    assert times["app.main"] == [0.0, 100.0] and times["app.work"] == [10.0, 30.0]


def test_chrome_leaves_the_unfinished_calls_out(odd_recording: Path) -> None:
    out = odd_recording.with_name("odd.json")
    done = quobe_cli("chrome", str(odd_recording), "-o", str(out), cwd=odd_recording.parent)
    assert done.returncode == 0, done.stderr
    assert json.loads(out.read_text("utf-8"))


@pytest.mark.parametrize(
    ("start", "end"),
    [(0.0, math.inf), (math.nan, 1.0), (5.0, 1.0), (-math.inf, math.inf), (1.0, math.nan)],
)
def test_stack_tree_and_call_stats_share_one_length_rule(start: float, end: float) -> None:
    """The odd call counts 0 in both, so its caller keeps its whole span as self time."""
    tree = _quobe.Tree("t", {})
    caller = _quobe.Node("caller", 0.0, 100.0)
    odd = _quobe.Node("odd", start, end)
    odd.append(_quobe.Node("callee", 1.0, 3.0))
    caller.append(odd)
    tree.root.append(caller)

    stacks = _quobe.StackTree()
    stacks.add_calls(tree.root)
    boxes = {name: (total, own) for name, _d, _o, _w, total, own, _c in stacks.boxes()}
    assert boxes == {"caller": (100.0, 100.0)}  # the callee is narrowed to nothing in its caller
    assert stacks.total == 100.0
    assert stacks.folded() == "caller 100\ncaller;odd;callee 2\n"

    functions, _edges, recorded, _visited = _quobe.call_stats([tree])
    figures = {name: (total, own) for name, _calls, _primitive, total, own, _max in functions}
    assert figures == {"caller": (100.0, 100.0), "odd": (0.0, 0.0), "callee": (2.0, 2.0)}
    assert recorded == 100.0
