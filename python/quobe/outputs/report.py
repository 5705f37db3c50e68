"""One self-contained page of a recording (`python -m quobe report FILE -o report.html`).

The page holds a summary (time, calls, threads, processes, the recorder's overhead), a sortable
and searchable table of the functions, a zoomable flame graph of one thread at a time (the
heaviest first), the callers and callees of the function picked in the table or the flame graph,
and a timeline of the threads (each one's first and last event and its busy time). Everything in
it is counted before it is written: one row per function, one box per call path, one entry per
caller -> callee pair and one per thread, so its size does not grow with the number of calls. The
figures are a JSON block read by the page's own script (no network access); the names in it are
text, never markup.
"""

from __future__ import annotations

import html
import json
from collections.abc import Sequence
from dataclasses import dataclass
from importlib import resources
from typing import IO, Any, ClassVar

from _quobe import ForestStats, StackTree, Tree
from quobe.outputs.base import FileOutput, Written
from quobe.outputs.flame import Palette, module_key
from quobe.stats import CallProfile, collect, collect_counts
from quobe.units import plural

__all__ = ["Report", "ReportPage", "ThreadTimes", "from_events", "from_trees", "page"]

# Call paths narrower than this share of their thread's time are left out of the page: on a
# screen 5,000 pixels wide they are under half a pixel until zoomed into.
MIN_BOX_SHARE = 1e-4
# And no thread brings more boxes than this (the threshold is raised until it fits).
MAX_BOXES = 60_000
# Modules named in the legend of colours.
LEGEND_MODULES = 12


@dataclass
class ThreadTimes:
    """One thread: its calls merged by path and when it ran (microseconds from the start)."""

    title: str
    pid: int | None
    first_us: float | None
    last_us: float | None
    stacks: StackTree


@dataclass
class Report:
    name: str
    profile: CallProfile
    threads: list[ThreadTimes]
    processes: int
    # The recorder's own time, from the statistics records (None when the file holds none).
    overhead_us: float | None
    cut_short: str | None = None


def _overhead(stats: Sequence[ForestStats]) -> float | None:
    return float(sum(s.overhead_us for s in stats)) if stats else None


def from_events(counted: dict[str, Any], name: str) -> Report:
    """The report of what `quobe.recording.load_stacks(..., calls=True)` made from a file's
    events (one process: threads that opened no span are left out of the flame graph)."""
    threads = [
        ThreadTimes(
            thread["tid"] or f"thread {index + 1}",
            thread["pid"],
            thread.get("first_us"),
            thread.get("last_us"),
            stacks,
        )
        for index, (thread, stacks) in enumerate(
            zip(counted["threads"], counted["stacks"], strict=True)
        )
        if thread["opened"]
    ]
    pids = {thread["pid"] for thread in counted["threads"]}
    return Report(
        name,
        collect_counts(counted),
        threads,
        max(len(pids), len(counted["stats"])),
        _overhead(counted["stats"]),
        counted["cut_short"],
    )


def from_trees(
    trees: Sequence[Tree], stats: Sequence[ForestStats], name: str, cut_short: str | None = None
) -> Report:
    """The report of trees (a file of tree records, of several processes, or one thread)."""
    threads = []
    pids = set()
    for index, tree in enumerate(trees):
        pid = tree.extra.get("pid")
        if isinstance(pid, int):
            pids.add(pid)
        root = tree.root
        if root is None:
            continue
        stacks = StackTree()
        stacks.add_calls(root)
        if stacks.calls == 0:
            continue
        calls = root.nodes
        first = min((node.start for node in calls), default=None)
        last = max((node.end for node in calls), default=None)
        title = tree.tid or f"thread {index + 1}"
        threads.append(
            ThreadTimes(title, pid if isinstance(pid, int) else None, first, last, stacks)
        )
    return Report(
        name,
        collect(trees),
        threads,
        max(len(pids), len(stats), 1 if threads else 0),
        _overhead(stats),
        cut_short,
    )


# ---------------------------------------------------------------------------------------------
# The page


def _round(value: float) -> float:
    """Microseconds to the nanosecond: enough for the page, and shorter JSON."""
    return round(value, 3)


def _thread_boxes(
    stacks: StackTree, index_of: dict[str, int], extra: list[str]
) -> list[list[float]]:
    total = stacks.total
    share = MIN_BOX_SHARE
    boxes = stacks.boxes(total * share if total > 0 else 0.0)
    while len(boxes) > MAX_BOXES and total > 0:
        share *= 4
        boxes = stacks.boxes(total * share)
    out = []
    for name, depth, offset, width, span, own, calls in boxes:
        index = index_of.get(name)
        if index is None:  # a path whose name the statistics do not know (not expected)
            index = index_of[name] = len(index_of)
            extra.append(name)
        out.append([index, depth, _round(offset), _round(width), _round(span), _round(own), calls])
    return out


def page_data(report: Report) -> dict[str, Any]:
    """What the page's script draws, as JSON-ready values."""
    profile = report.profile
    functions = profile.functions
    index_of = {f.function: k for k, f in enumerate(functions)}
    extra: list[str] = []
    threads = sorted(report.threads, key=lambda t: (-t.stacks.total, t.title))
    places = {f.function: (f.file, f.line or 0) for f in functions if f.file is not None}
    thread_rows = []
    for thread in threads:
        thread_rows.append(
            {
                "title": thread.title,
                "pid": thread.pid,
                "first": None if thread.first_us is None else _round(thread.first_us),
                "last": None if thread.last_us is None else _round(thread.last_us),
                "busy": _round(thread.stacks.total),
                "calls": thread.stacks.calls,
                "boxes": _thread_boxes(thread.stacks, index_of, extra),
            }
        )
    names = [f.function for f in functions] + extra
    # Colours as the flame graph pages give them: one hue per module, heaviest module first.
    weights: dict[str, float] = {}
    for f in functions:
        key = module_key(f.function, places)
        weights[key] = weights.get(key, 0.0) + f.self_us
    palette = Palette()
    palette.rank(weights)
    colours = [palette.colour(module_key(name, places), name) for name in names]
    legend = [
        [key, f"hsl({palette.hues[key]:.0f},65%,64%)"]
        for key in sorted(weights, key=lambda k: (-weights[k], k))[:LEGEND_MODULES]
    ]
    firsts = [t.first_us for t in threads if t.first_us is not None]
    lasts = [t.last_us for t in threads if t.last_us is not None]
    wall = max(lasts) - min(firsts) if firsts and lasts else None
    return {
        "name": report.name,
        "summary": {
            "recorded_us": _round(profile.recorded_us),
            "wall_us": None if wall is None else _round(wall),
            "calls": profile.spans,
            "functions": len(functions),
            "threads": len(report.threads),
            "processes": report.processes,
            "overhead_us": report.overhead_us,
            "min_duration_us": profile.min_duration_us,
            "cut_short": report.cut_short,
        },
        "functions": [
            [
                f.function,
                f.file,
                f.line,
                f.calls,
                _round(f.self_us),
                _round(f.total_us),
                _round(f.max_us),
            ]
            for f in functions
        ]
        + [[name, None, None, 0, 0.0, 0.0, 0.0] for name in extra],
        "colours": colours,
        "legend": legend,
        "edges": [
            [index_of[e.caller.function], index_of[e.callee.function], e.calls, _round(e.total_us)]
            for e in profile.edges
        ],
        "threads": thread_rows,
    }


def script_json(data: Any) -> str:
    """`data` as JSON that cannot end the script block holding it or start markup in it."""
    text = json.dumps(data, ensure_ascii=True, separators=(",", ":"), allow_nan=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _template() -> str:
    return resources.files("quobe.outputs").joinpath("report_page.html").read_text("utf-8")


def page(report: Report) -> str:
    """The whole page."""
    title = f"Profile of {report.name}"
    return (
        _template()
        .replace("{{TITLE}}", html.escape(title, quote=True))
        .replace("{{DATA}}", script_json(page_data(report)))
    )


class ReportPage(FileOutput):
    """The report as an .html file; `report` is made beforehand (from events or trees)."""

    suffixes: ClassVar[tuple[str, ...]] = (".html", ".htm")

    def __init__(self, report: Report) -> None:
        self.report = report

    def write(self, trees: Sequence[Tree], out: IO[Any]) -> Written:
        out.write(page(self.report))
        profile = self.report.profile
        return Written(
            f"a report of {plural(profile.spans, 'call')} in "
            f"{plural(len(self.report.threads), 'thread')}"
        )
