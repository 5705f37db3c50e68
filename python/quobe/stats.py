"""Where the time goes: per-function statistics of a recording, and `python -m quobe stats`.

One row per function (span name), merged over the recording's threads: calls, total time
(inclusive; a recursion counted once per outermost call, as cProfile counts it), self time (the
time not spent in recorded callees), mean (total per outermost call), the longest call, and the
function's file and first line from the tree's function table. The counting itself is the native
walk `_quobe.call_stats`, which also gives every caller -> callee pair for the call graph and the
pstats export.
"""

from __future__ import annotations

import argparse
import fnmatch
import json
import sys
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any, TextIO

from _quobe import Tree, call_stats
from quobe.outline import printable
from quobe.progress import Progress
from quobe.units import format_duration, format_percent, micro_sign, plural
from quobe.walk import select_trees

SORT_KEYS = ("self", "total", "calls", "max")
DEFAULT_LIMIT = 30
SUMMARY_TOP = 10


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
        }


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


def function_locations(trees: Iterable[Tree]) -> dict[str, tuple[str, int]]:
    """Span name -> (file, first line), from the function tables in the trees' extras."""
    found: dict[str, tuple[str, int]] = {}
    for tree in trees:
        table = tree.extra.get("functions")
        if not isinstance(table, dict):
            continue
        for name, place in table.items():
            if (
                isinstance(name, str)
                and isinstance(place, tuple | list)
                and len(place) == 2
                and isinstance(place[0], str)
                and isinstance(place[1], int)
            ):
                found.setdefault(name, (place[0], place[1]))
    return found


def collect(
    trees: Sequence[Tree],
    *,
    max_depth: int = 0,
    progress: Callable[[int], None] | None = None,
) -> CallProfile:
    """The call statistics of `trees` together (trees without a root are skipped)."""
    counted = [tree for tree in trees if tree.root is not None]
    functions_raw, edges_raw, recorded, spans = call_stats(counted, max_depth, progress)
    places = function_locations(counted)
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
    return CallProfile(functions, edges, recorded, spans, len(counted))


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


def _headline(profile: CallProfile, micro: str) -> str:
    calls = sum(f.calls for f in profile.functions)
    return (
        f"{plural(calls, 'call')} of {plural(len(profile.functions), 'function')} in "
        f"{plural(profile.threads, 'thread')}, {format_duration(profile.recorded_us, micro)} "
        "recorded"
    )


def table_lines(
    rows: Sequence[FunctionStats], recorded_us: float, micro: str, *, mean: bool = True
) -> list[str]:
    """The rows as aligned columns under a header line."""
    header = ["calls", "total", "self", "self %"] + (["mean"] if mean else []) + ["max"]
    cells = []
    for f in rows:
        row = [
            f"{f.calls:,}",
            format_duration(f.total_us, micro),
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
    recording: Any,
    n: int = SUMMARY_TOP,
    *,
    micro: str = "µs",
    progress: Callable[[int], None] | None = None,
) -> list[str]:
    """The end-of-run summary: the `n` functions with the most self time, over every thread of
    `recording` (anything with a `trees` list)."""
    profile = collect(recording.trees, progress=progress)
    if not profile.functions:
        return ["no calls were recorded"]
    top = sorted_functions(profile.functions, "self")[:n]
    lines = [f"top {len(top)} functions by self time ({_headline(profile, micro)}):"]
    lines.extend("  " + line for line in table_lines(top, profile.recorded_us, micro, mean=False))
    return lines


# ---------------------------------------------------------------------------------------------
# The sub-command


def add_thread_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--thread",
        metavar="THREAD",
        help="only this thread: its tree id, name or ident (default: every thread merged)",
    )


def register(commands: Any, add_common: Callable[[argparse.ArgumentParser], None]) -> None:
    parser = commands.add_parser(
        "stats",
        help="per-function statistics: calls, total and self time, mean, max",
        description="One row per function, merged over threads: calls, total time (inclusive, "
        "a recursion counted once per outermost call), self time, its share of the recorded "
        "time, mean (total per outermost call), the longest call, and file:line.",
    )
    parser.add_argument("file", metavar="FILE", help="recording to read")
    add_thread_option(parser)
    parser.add_argument(
        "--sort",
        choices=SORT_KEYS,
        default="self",
        help="order of the rows, largest first (default self)",
    )
    parser.add_argument(
        "--limit",
        type=int,
        default=DEFAULT_LIMIT,
        metavar="N",
        help=f"rows to show, 0 for all (default {DEFAULT_LIMIT})",
    )
    parser.add_argument(
        "--filter",
        metavar="PATTERN",
        help="only functions whose name (module first) or file contains PATTERN, or matches it "
        "when it holds *, ? or [",
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help="print a JSON list of objects with the keys function, file, line, calls, total_us, "
        "self_us, max_us",
    )
    add_common(parser)
    parser.set_defaults(handler=run_command)


def load_profile(args: argparse.Namespace, label: str, max_depth: int = 0) -> CallProfile:
    """The call statistics of the trees that the command's FILE and --thread name, with progress
    on stderr while the file is read and the calls are counted."""
    from quobe.cli import CliError, load_recording

    recording = load_recording(args.file, args.progress)
    try:
        trees = select_trees(recording.trees, args.thread)
    except LookupError as error:
        raise CliError(str(error)) from None
    progress = Progress(label, args.progress)
    profile = collect(trees, max_depth=max_depth, progress=progress.tick)
    progress.done(profile.spans)
    return profile


def run_command(args: argparse.Namespace) -> int:
    from quobe.cli import CliError

    if args.limit < 0:
        raise CliError("--limit takes a number of 0 (no limit) or more")
    profile = load_profile(args, "quobe stats")
    rows = profile.functions
    if args.filter is not None:
        rows = [f for f in rows if matches(f, args.filter)]
    rows = sorted_functions(rows, args.sort)
    shown = rows[: args.limit] if args.limit else rows
    out = sys.stdout
    if args.json:
        json.dump([f.as_json() for f in shown], out, indent=1)
        out.write("\n")
        return 0
    write_table(out, profile, rows, shown, args)
    return 0


def write_table(
    out: TextIO,
    profile: CallProfile,
    rows: list[FunctionStats],
    shown: list[FunctionStats],
    args: argparse.Namespace,
) -> None:
    micro = micro_sign(out)
    out.write(_headline(profile, micro) + "\n")
    if not profile.functions:
        out.write("no calls were recorded\n")
        return
    if not rows:
        out.write(f"no function matches {args.filter!r}\n")
        return
    order = f"sorted by {args.sort}"
    if len(shown) < len(rows):
        order += f"; the first {len(shown):,} of {len(rows):,} (--limit 0 for all)"
    elif args.filter is not None:
        order += f"; {plural(len(rows), 'function')} match {args.filter!r}"
    out.write(order + "\n\n")
    for line in table_lines(shown, profile.recorded_us, micro):
        out.write(line + "\n")
