"""Two recordings side by side (`python -m quobe diff A B`): per function, its calls, self and
total time in each and the changes.

Functions are matched by their qualified name ("module.qualname"), never by their file: the two
recordings may come from different machines or checkouts. A span name that carries its location
("<file>:<line>:<name>", given to functions of one name in different places) counts under its
qualified name, so the functions of one name in one recording are added up into one row.

Call counts are exact (every call is recorded), so a change of even one call is a real change of
the program's behaviour; times are measured and vary from run to run.
"""

from __future__ import annotations

import fnmatch
import math
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

from quobe.conventions import function_name
from quobe.stats import CallProfile, FunctionStats
from quobe.text import printable
from quobe.units import format_duration, plural

SORT_KEYS = ("self", "total", "calls", "relative", "name")
DEFAULT_LIMIT = 30


@dataclass(frozen=True)
class FunctionDiff:
    function: str
    calls_a: int
    calls_b: int
    self_us_a: float
    self_us_b: float
    total_us_a: float
    total_us_b: float
    in_a: bool
    in_b: bool

    @property
    def calls_diff(self) -> int:
        return self.calls_b - self.calls_a

    @property
    def self_us_diff(self) -> float:
        return self.self_us_b - self.self_us_a

    @property
    def total_us_diff(self) -> float:
        return self.total_us_b - self.total_us_a

    @property
    def calls_rel(self) -> float | None:
        return relative(self.calls_b, self.calls_a)

    @property
    def self_rel(self) -> float | None:
        return relative(self.self_us_b, self.self_us_a)

    @property
    def total_rel(self) -> float | None:
        return relative(self.total_us_b, self.total_us_a)

    @property
    def status(self) -> str:
        """ "both", "only A" or "only B"."""
        if self.in_a and self.in_b:
            return "both"
        return "only A" if self.in_a else "only B"

    def as_json(self) -> dict[str, Any]:
        return {
            "function": self.function,
            "status": self.status,
            "calls_a": self.calls_a,
            "calls_b": self.calls_b,
            "self_us_a": self.self_us_a,
            "self_us_b": self.self_us_b,
            "total_us_a": self.total_us_a,
            "total_us_b": self.total_us_b,
            "calls_diff": self.calls_diff,
            "self_us_diff": self.self_us_diff,
            "total_us_diff": self.total_us_diff,
            "calls_rel": self.calls_rel,
            "self_rel": self.self_rel,
            "total_rel": self.total_rel,
        }


def relative(b: float, a: float) -> float | None:
    """(b - a) / a; None where a is 0 (nothing to be relative to) or a value is not finite."""
    if a == 0 or not math.isfinite(a) or not math.isfinite(b):
        return None
    return (b - a) / a


def _by_name(functions: Iterable[FunctionStats]) -> dict[str, tuple[int, float, float]]:
    """Qualified name -> (calls, self, total), the functions sharing a name added up."""
    found: dict[str, tuple[int, float, float]] = {}
    for f in functions:
        key = function_name(f.function)
        calls, own, total = found.get(key, (0, 0.0, 0.0))
        found[key] = (calls + f.calls, own + f.self_us, total + f.total_us)
    return found


def compare(a: CallProfile, b: CallProfile) -> list[FunctionDiff]:
    """One row per function of either profile, in name order."""
    in_a = _by_name(a.functions)
    in_b = _by_name(b.functions)
    rows = []
    for name in sorted(in_a.keys() | in_b.keys()):
        calls_a, self_a, total_a = in_a.get(name, (0, 0.0, 0.0))
        calls_b, self_b, total_b = in_b.get(name, (0, 0.0, 0.0))
        rows.append(
            FunctionDiff(
                name, calls_a, calls_b, self_a, self_b, total_a, total_b, name in in_a, name in in_b
            )
        )
    return rows


def _magnitude(value: float | None) -> float:
    if value is None:
        return math.inf  # a function new in B changed the most, relatively
    return abs(value) if math.isfinite(value) else math.inf


def sorted_diffs(rows: Iterable[FunctionDiff], key: str) -> list[FunctionDiff]:
    """Largest absolute change first by `key` (one of SORT_KEYS; "relative" is the relative
    change of self time, "name" the name order); ties by the change of self time, then name."""
    if key == "name":
        return sorted(rows, key=lambda r: r.function)
    measure: Callable[[FunctionDiff], float] = {
        "self": lambda r: abs(r.self_us_diff),
        "total": lambda r: abs(r.total_us_diff),
        "calls": lambda r: abs(r.calls_diff),
        "relative": lambda r: _magnitude(r.self_rel) if r.self_us_diff else 0.0,
    }[key]
    return sorted(rows, key=lambda r: (-measure(r), -abs(r.self_us_diff), r.function))


def matches(row: FunctionDiff, pattern: str) -> bool:
    """True when the function's name matches the shell-style `pattern` (when it holds *, ? or
    [), or holds it (otherwise)."""
    if any(c in pattern for c in "*?["):
        return fnmatch.fnmatchcase(row.function, pattern)
    return pattern in row.function


# ---------------------------------------------------------------------------------------------
# Text


def signed_count(value: int) -> str:
    return f"{value:+,}" if value else "0"


def signed_duration(us: float, micro: str) -> str:
    if us == 0:
        return "0"
    text = format_duration(us, micro)
    return text if text.startswith("-") else "+" + text


def profile_line(label: str, path: str, profile: CallProfile, micro: str) -> str:
    calls = sum(f.calls for f in profile.functions)
    return (
        f"{label}: {path}: {plural(calls, 'call')} of {plural(len(profile.functions), 'function')}"
        f" in {plural(profile.threads, 'thread')}, "
        f"{format_duration(profile.recorded_us, micro)} recorded"
    )


def counts_line(rows: Sequence[FunctionDiff]) -> str:
    both = sum(1 for r in rows if r.in_a and r.in_b)
    only_a = sum(1 for r in rows if not r.in_b)
    only_b = sum(1 for r in rows if not r.in_a)
    changed = sum(1 for r in rows if r.calls_diff)
    return (
        f"{plural(both, 'function')} in both, {only_a:,} only in A, {only_b:,} only in B; "
        f"{plural(changed, 'function')} called a different number of times"
    )


def table_lines(rows: Sequence[FunctionDiff], micro: str) -> list[str]:
    """The rows as aligned columns under a header line."""
    header = [
        "calls A",
        "calls B",
        "Δcalls",
        "self A",
        "self B",
        "Δself",
        "Δself %",
        "total A",
        "total B",
        "Δtotal",
    ]
    cells = []
    for r in rows:
        cells.append(
            [
                f"{r.calls_a:,}",
                f"{r.calls_b:,}",
                signed_count(r.calls_diff),
                format_duration(r.self_us_a, micro),
                format_duration(r.self_us_b, micro),
                signed_duration(r.self_us_diff, micro),
                _percent_cell(r),
                format_duration(r.total_us_a, micro),
                format_duration(r.total_us_b, micro),
                signed_duration(r.total_us_diff, micro),
            ]
        )
    if micro != "µs":
        header = [h.replace("Δ", "+-") for h in header]
    widths = [len(h) for h in header]
    for row in cells:
        widths = [max(w, len(c)) for w, c in zip(widths, row, strict=True)]
    lines = ["  ".join(h.rjust(w) for h, w in zip(header, widths, strict=True)) + "  function"]
    for row, r in zip(cells, rows, strict=True):
        line = "  ".join(c.rjust(w) for c, w in zip(row, widths, strict=True))
        line += f"  {printable(r.function)}"
        if r.status != "both":
            line += f"  [{r.status}]"
        lines.append(line)
    return lines


def _percent_cell(row: FunctionDiff) -> str:
    if not row.in_a:
        return "new"
    if not row.in_b:
        return "gone"
    if row.self_us_diff == 0:
        return "0"
    rel = row.self_rel
    return "-" if rel is None else f"{100.0 * rel:+.1f}%"
