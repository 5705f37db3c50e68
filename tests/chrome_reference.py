"""The interpreted Chrome Trace Event writer that quobe.chrome used before its events were written
natively: one `json.dumps` per event dict over `quobe.walk.preorder`. The tests hold the native
writer to its output byte for byte, and bench/bench_chrome.py measures the two side by side."""

from __future__ import annotations

import json
import math
from collections.abc import Sequence
from typing import IO

from _quobe import Tree, is_virtual_node_
from quobe.chrome import PID, TID, UNITS, ChromeSummary, event_args, wall_offsets
from quobe.walk import TICK_MASK, Tick, preorder


def write_chrome_trace_interpreted(
    trees: Tree | Sequence[Tree],
    out: IO[str],
    unit: str = "us",
    tick: Tick | None = None,
    *,
    name: str = "quobe",
) -> ChromeSummary:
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
    seen = 0
    for (pid, tid), tree, offset in zip(places, trees, wall_offsets(trees)):
        root = tree.root
        if root is None:
            continue
        for node, _depth in preorder(root):
            seen += 1
            if tick is not None and not seen & TICK_MASK:
                tick(seen)
            start = node.start
            end = node.end
            if is_virtual_node_(node):
                summary.virtual += 1
                continue
            if not (math.isfinite(start) and math.isfinite(end)):
                summary.non_finite += 1
                continue
            if end < start:
                summary.negative += 1
                continue
            ts = start * scale + offset
            dur = (end - start) * scale
            if not (math.isfinite(ts) and math.isfinite(dur)):  # overflow of the conversion
                summary.non_finite += 1
                continue
            event = {
                "name": node.name,
                "cat": "quobe",
                "ph": "X",
                "ts": ts,
                "dur": dur,
                "pid": pid,
                "tid": tid,
                "args": event_args(node.extra),
            }
            write(",\n" + dumps(event, allow_nan=False))
            summary.events += 1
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
