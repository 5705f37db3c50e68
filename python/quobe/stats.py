"""Where the time goes: per-function statistics of a recording (`python -m quobe stats`).

One row per function (span name), merged over the recording's threads: calls, total time
(inclusive; a recursion counted once per outermost call, as cProfile counts it), self time (the
time not spent in recorded callees), mean (total per outermost call), the longest call, and the
function's file and first line from the tree's function table. The counting itself is the native
walk `_quobe.call_stats`, which also gives every caller -> callee pair for the call graph and the
pstats export.
"""

from __future__ import annotations

import fnmatch
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, replace
from typing import Any

from _quobe import Tree, call_stats
from quobe.conventions import functions_of, min_duration_of
from quobe.recording import Recording
from quobe.text import printable
from quobe.units import format_duration, format_percent, plural

SORT_KEYS = ("self", "total", "calls", "max")
DEFAULT_LIMIT = 30
SUMMARY_TOP = 10
AWAIT = "await"  # a task tree's await spans: this, or this, a space and what was awaited


def is_await(name: str) -> bool:
    """Whether `name` is that of a task tree's await span."""
    return name == AWAIT or name.startswith(AWAIT + " ")


@dataclass(frozen=True)
class FunctionStats:
    function: str
    file: str | None
    line: int | None
    calls: int
    primitive_calls: int
    total_us: float
    self_us: float
    max_us: float
    # Task trees only: the wall time from each call's first start to its final return, summed.
    wall_us: float | None = None

    @property
    def mean_us(self) -> float:
        """Total time per outermost call."""
        return self.total_us / self.primitive_calls if self.primitive_calls else 0.0

    @property
    def location(self) -> str:
        if self.file is None:
            return ""
        return f"{self.file}:{self.line}" if self.line else self.file

    def as_json(self) -> dict[str, Any]:
        return {
            "function": self.function,
            "file": self.file,
            "line": self.line,
            "calls": self.calls,
            "total_us": self.total_us,
            "self_us": self.self_us,
            "max_us": self.max_us,
        } | ({} if self.wall_us is None else {"wall_us": self.wall_us})


@dataclass(frozen=True)
class CallEdge:
    caller: FunctionStats
    callee: FunctionStats
    calls: int
    primitive_calls: int
    total_us: float
    self_us: float


@dataclass(frozen=True)
class CallProfile:
    functions: list[FunctionStats]
    edges: list[CallEdge]
    # The sum of the top-level spans of the trees counted.
    recorded_us: float
    spans: int
    threads: int
    # The largest --min-duration threshold (microseconds) the trees were recorded with, if any.
    min_duration_us: float | None = None


def function_locations(trees: Iterable[Tree]) -> dict[str, tuple[str, int]]:
    """Span name -> (file, first line), from the function tables in the trees' extras."""
    found: dict[str, tuple[str, int]] = {}
    for tree in trees:
        for name, place in functions_of(tree).items():
            found.setdefault(name, place)
    return found


def collect(
    trees: Sequence[Tree],
    *,
    max_depth: int = 0,
    progress: Callable[[int], None] | None = None,
) -> CallProfile:
    """The call statistics of `trees` together (trees without a root are skipped)."""
    counted = [tree for tree in trees if tree.root is not None]
    thresholds = [t for t in map(min_duration_of, counted) if t is not None]
    return _profile(
        call_stats(counted, max_depth, progress),
        function_locations(counted),
        len(counted),
        max(thresholds, default=None),
    )


def collect_tasks(trees: Sequence[Tree]) -> CallProfile:
    """The call statistics of task trees (`quobe.recording.load_tasks`): a coroutine's call is
    one invocation, from its first start to its final return, and its `wall_us` sums those
    times; the await spans are no rows."""
    profile = collect(trees)
    wall: dict[str, float] = {}
    for tree in trees:
        if tree.root is None:
            continue
        stack = list(tree.root.nodes)
        while stack:
            node = stack.pop()
            wall[node.name] = wall.get(node.name, 0.0) + max(node.end - node.start, 0.0)
            stack.extend(node.nodes)
    functions = [
        replace(f, wall_us=wall.get(f.function, 0.0))
        for f in profile.functions
        if not is_await(f.function)
    ]
    return replace(profile, functions=functions)


def collect_counts(counts: dict[str, Any]) -> CallProfile:
    """The call statistics that `quobe.recording.load_counts` counted from a file's events."""
    return _profile(
        counts["calls"], counts["places"], len(counts["threads"]), counts["min_duration_us"]
    )


def _profile(
    counted: tuple[Any, ...],
    places: dict[str, tuple[str, int]],
    threads: int,
    min_duration_us: float | None,
) -> CallProfile:
    functions_raw, edges_raw, recorded, spans = counted
    functions = []
    for name, calls, primitive, total, self_time, longest in functions_raw:
        file, line = places.get(name, (None, None))
        functions.append(
            FunctionStats(name, file, line, calls, primitive, total, self_time, longest)
        )
    edges = [
        CallEdge(functions[caller], functions[callee], calls, primitive, total, self_time)
        for caller, callee, calls, primitive, total, self_time in edges_raw
    ]
    return CallProfile(functions, edges, recorded, spans, threads, min_duration_us)


def sorted_functions(functions: Iterable[FunctionStats], key: str) -> list[FunctionStats]:
    """Largest first by `key` (one of SORT_KEYS); ties by total time, then by name."""
    field = {"self": "self_us", "total": "total_us", "calls": "calls", "max": "max_us"}[key]
    return sorted(functions, key=lambda f: (-getattr(f, field), -f.total_us, f.function))


def matches(function: FunctionStats, pattern: str) -> bool:
    """True when the function's name (which starts with its module) or its file matches
    `pattern`: a shell-style pattern if it holds *, ? or [, else a part of either."""
    texts = [function.function]
    if function.file is not None:
        texts.append(function.file)
    if any(c in pattern for c in "*?["):
        return any(fnmatch.fnmatchcase(text, pattern) for text in texts)
    return any(pattern in text for text in texts)


# ---------------------------------------------------------------------------------------------
# Text


def headline(profile: CallProfile, micro: str) -> str:
    """ "N calls of M functions in T threads, D recorded"; with several threads the recorded
    time is their sum, and the line says so."""
    calls = sum(f.calls for f in profile.functions)
    summed = ", summed over the threads" if profile.threads > 1 else ""
    return (
        f"{plural(calls, 'call')} of {plural(len(profile.functions), 'function')} in "
        f"{plural(profile.threads, 'thread')}, {format_duration(profile.recorded_us, micro)} "
        f"recorded{summed}"
    )


def filtered_note(profile: CallProfile, micro: str) -> str | None:
    """The note under the table of a recording that dropped short calls."""
    if profile.min_duration_us is None:
        return None
    return (
        f"calls shorter than {format_duration(profile.min_duration_us, micro)} that made no "
        "recorded call were dropped (--min-duration): their time is in their callers' self time"
    )


def table_lines(
    rows: Sequence[FunctionStats], recorded_us: float, micro: str, *, mean: bool = True
) -> list[str]:
    """The rows as aligned columns under a header line; a "wall" column when the rows have
    wall times (task trees)."""
    wall = any(f.wall_us is not None for f in rows)
    header = (
        ["calls", "total"]
        + (["wall"] if wall else [])
        + ["self", "self %"]
        + (["mean"] if mean else [])
        + ["max"]
    )
    cells = []
    for f in rows:
        row = [f"{f.calls:,}", format_duration(f.total_us, micro)]
        if wall:
            row.append("" if f.wall_us is None else format_duration(f.wall_us, micro))
        row += [
            format_duration(f.self_us, micro),
            format_percent(f.self_us, recorded_us),
        ]
        if mean:
            row.append(format_duration(f.mean_us, micro))
        row.append(format_duration(f.max_us, micro))
        cells.append((row, f))
    widths = [len(h) for h in header]
    for row, _f in cells:
        widths = [max(w, len(c)) for w, c in zip(widths, row, strict=True)]
    lines = ["  ".join(h.rjust(w) for h, w in zip(header, widths, strict=True)) + "  function"]
    for row, f in cells:
        line = "  ".join(c.rjust(w) for c, w in zip(row, widths, strict=True))
        line += f"  {printable(f.function)}"
        if f.location:
            line += f"  {printable(f.location)}"
        lines.append(line)
    return lines


def summary_lines(
    recording: Recording,
    n: int = SUMMARY_TOP,
    *,
    micro: str = "µs",
    progress: Callable[[int], None] | None = None,
) -> list[str]:
    """The end-of-run summary: the `n` functions with the most self time, over every thread of
    `recording`."""
    profile = collect(recording.trees, progress=progress)
    if not profile.functions:
        return ["no calls were recorded"]
    top = sorted_functions(profile.functions, "self")[:n]
    lines = [f"top {plural(len(top), 'function')} by self time ({headline(profile, micro)}):"]
    lines.extend("  " + line for line in table_lines(top, profile.recorded_us, micro, mean=False))
    return lines
