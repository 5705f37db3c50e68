"""A recording in cProfile's own stats format (`python -m quobe pstats FILE -o OUT`).

The file is what `cProfile.Profile.dump_stats` writes: a marshalled dict
{(file, line, function): (primitive calls, calls, self seconds, total seconds, callers)} with
callers {(file, line, function): (calls, primitive calls, self seconds, total seconds)}, so that
`pstats.Stats`, snakeviz and gprof2dot read it. Functions are keyed by their file and first line
from the recording's function table and by their span name (module and qualified name); a
function the table does not place gets the file "~" and line 0, as cProfile places built-ins.
"""

from __future__ import annotations

import marshal
from collections.abc import Sequence
from typing import IO, Any, ClassVar

from _quobe import Tree
from quobe.outputs.base import FileOutput, Written
from quobe.stats import CallProfile, FunctionStats, collect
from quobe.units import plural
from quobe.walk import Tick

Key = tuple[str, int, str]
_US = 1e-6


def function_key(function: FunctionStats) -> Key:
    if function.file is None:
        return ("~", 0, function.function)
    return (function.file, function.line or 0, function.function)


def pstats_dict(profile: CallProfile) -> dict[Key, tuple[Any, ...]]:
    """The stats dict of cProfile for `profile` (times in seconds)."""
    callers: dict[str, dict[Key, tuple[int, int, float, float]]] = {}
    stats: dict[Key, tuple[Any, ...]] = {}
    for f in profile.functions:
        table: dict[Key, tuple[int, int, float, float]] = {}
        callers[f.function] = table
        stats[function_key(f)] = (
            f.primitive_calls,
            f.calls,
            f.self_us * _US,
            f.total_us * _US,
            table,
        )
    for edge in profile.edges:
        callers[edge.callee.function][function_key(edge.caller)] = (
            edge.calls,
            edge.primitive_calls,
            edge.self_us * _US,
            edge.total_us * _US,
        )
    return stats


class Pstats(FileOutput):
    """The marshalled stats dict; `tick` is called while the calls are counted. `counted`: the
    call statistics when they are already counted (from a recording's events); the trees given
    to `write` are not read then."""

    suffixes: ClassVar[tuple[str, ...]] = (".pstats", ".prof")
    binary: ClassVar[bool] = True

    def __init__(self, tick: Tick | None = None, counted: CallProfile | None = None) -> None:
        self.tick = tick
        self.counted = counted
        self.profile: CallProfile | None = None

    def write(self, trees: Sequence[Tree], out: IO[Any]) -> Written:
        profile = self.counted
        if profile is None:
            profile = collect(trees, progress=self.tick)
        self.profile = profile
        out.write(marshal.dumps(pstats_dict(profile)))
        return Written(
            f"the statistics of {plural(len(profile.functions), 'function')}",
            " (read it with python -m pstats, snakeviz or gprof2dot -f pstats)",
        )
