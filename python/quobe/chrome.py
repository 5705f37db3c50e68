"""Trees (the threads of a recording) as Chrome Trace Event JSON, for chrome://tracing and
Perfetto.

Every node with a finite, non-negative span becomes one complete event ("ph": "X") with `ts` and
`dur` in microseconds, converted from the tree's value unit. The event's `args` are the node's
extra entries; a value that JSON cannot hold (a tuple key, a set, an object, an infinite float) is
written as its repr. Virtual nodes (the virtual root), nodes with non-finite values and nodes
that end before they start (never finished) are left out and counted. The events are written by
native code (`_quobe.chrome_events`), byte for byte as `json.dumps` writes each event dict, and
reach the output in pieces of a few MB, so the size of the tree does not matter for memory; only
an extra holding more than plain values under str keys goes through `event_args` here.
"""

from __future__ import annotations

import json
import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import IO, Any

from _quobe import Tree, chrome_events
from quobe.units import TIME_UNITS
from quobe.walk import Tick

# Microseconds per unit of the tree's values.
UNITS = TIME_UNITS

PID = 1
TID = 1


@dataclass
class ChromeSummary:
    events: int = 0
    virtual: int = 0
    non_finite: int = 0
    negative: int = 0

    @property
    def left_out(self) -> int:
        return self.virtual + self.non_finite + self.negative


def holds_json(value: object) -> bool:
    """True when `value` is made only of what JSON holds exactly: None, bools, ints, finite
    floats, strings, lists and tuples of those, dicts with string keys. Containers met twice
    (a cycle, or sharing that JSON would duplicate) count as not holdable."""
    stack = [value]
    containers: set[int] = set()
    while stack:
        item = stack.pop()
        if item is None or isinstance(item, (bool, int, str)):
            continue
        if isinstance(item, float):
            if not math.isfinite(item):
                return False
            continue
        if isinstance(item, (list, tuple, dict)):
            if id(item) in containers:
                return False
            containers.add(id(item))
            if isinstance(item, dict):
                if not all(isinstance(key, str) for key in item):
                    return False
                stack.extend(item.values())
            else:
                stack.extend(item)
            continue
        return False
    return True


def safe_repr(value: object) -> str:
    try:
        return repr(value)
    except Exception as error:  # a broken __repr__ must not stop the export
        return f"<unrepresentable {type(value).__qualname__}: {type(error).__name__}>"


def event_args(extra: dict[Any, Any]) -> dict[str, Any]:
    args: dict[str, Any] = {}
    for key, value in extra.items():
        name = key if isinstance(key, str) else safe_repr(key)
        args[name] = value if holds_json(value) else safe_repr(value)
    return args


def odd_args(extra: dict[Any, Any]) -> str:
    """The "args" text of an extra that the native writer leaves to the json module: one with a
    key that is not a str, or a value that is not a plain str, int, float, bool or None."""
    return json.dumps(event_args(extra), allow_nan=False)


def wall_offsets(trees: Sequence[Tree]) -> list[float]:
    """Microseconds from the earliest recording start to each tree's ("wall_start_us" in its
    extra): trees merged from several processes started at different times, and their values
    count from their own start. All 0.0 unless every tree has a wall-clock start."""
    starts = [tree.extra.get("wall_start_us") for tree in trees]
    if not all(type(start) is float and math.isfinite(start) for start in starts):
        return [0.0] * len(trees)
    first = min(starts)  # type: ignore[type-var]
    return [start - first for start in starts]  # type: ignore[operator]


def write_chrome_trace(
    trees: Tree | Sequence[Tree],
    out: IO[str],
    unit: str = "us",
    tick: Tick | None = None,
    *,
    name: str = "quobe",
) -> ChromeSummary:
    """Write `trees` (one tree, or the trees of a recording: one per thread) as a Trace Event
    JSON object to `out`; values are in `unit` (a key of UNITS). Each tree is a thread of its
    own, named by the tree's id, in the process given by its extra's "pid" (else 1). The process
    is called `name` (the program or recording), with its pid when there are several."""
    if isinstance(trees, Tree):
        trees = [trees]
    scale = UNITS[unit]
    summary = ChromeSummary()
    write = out.write
    dumps = json.dumps
    single = len(trees) == 1
    pids: dict[int, None] = {}
    places: list[tuple[int, int]] = []
    for index, tree in enumerate(trees):
        recorded_pid = tree.extra.get("pid") if not single else None
        pid = recorded_pid if type(recorded_pid) is int else PID
        places.append((pid, TID + index))
        pids.setdefault(pid)
    header = []
    for pid in pids:
        label = name if len(pids) == 1 else f"{name} (process {pid})"
        header.append(
            {"name": "process_name", "ph": "M", "pid": pid, "tid": TID, "args": {"name": label}}
        )
    for (pid, tid), tree in zip(places, trees, strict=True):
        if tree.tid:
            header.append(
                {
                    "name": "thread_name",
                    "ph": "M",
                    "pid": pid,
                    "tid": tid,
                    "args": {"name": tree.tid},
                }
            )
    write('{"traceEvents":[\n' + ",\n".join(dumps(event) for event in header))
    threads = [
        (tree.root, pid, tid, offset)
        for (pid, tid), tree, offset in zip(places, trees, wall_offsets(trees))
    ]
    counts = chrome_events(threads, scale, write, odd_args, tick)
    summary.events, summary.virtual, summary.non_finite, summary.negative = counts
    other = {
        "tree": str(trees[0]) if single else [str(tree) for tree in trees],
        "unit": unit,
        "events": summary.events,
        "left_out": {
            "virtual": summary.virtual,
            "non_finite": summary.non_finite,
            "negative": summary.negative,
        },
    }
    write('\n],\n"displayTimeUnit":"ms",\n"otherData":' + dumps(other) + "}\n")
    return summary
