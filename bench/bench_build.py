"""Tree building: one discover+finish pair against the binding floor and a plain-Python builder,
and resident memory per node.

Run: python bench/bench_build.py   (add --quick for smaller sizes)
"""

from __future__ import annotations

import gc
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quobe  # noqa: E402
from common import interleaved_medians, row, rss_bytes  # noqa: E402
from floor import load_floor  # noqa: E402


class PyNode:
    __slots__ = ("nid", "name", "start", "end", "extra", "nodes")

    def __init__(self, name, start, end, extra):
        if "," in name:
            raise RuntimeError("name cannot contain comma")
        self.nid = 0
        self.name = name
        self.start = start
        self.end = end
        self.extra = extra
        self.nodes = []


class PyTree:
    """The same building semantics as _quobe.Tree, in plain Python."""

    __slots__ = ("root", "stk", "mode", "count", "depth", "zin_threshold")

    def __init__(self):
        self.root = PyNode("None", float("inf"), float("inf"), {})
        self.stk = [self.root]
        self.mode = 0
        self.count = 0
        self.depth = 1
        self.zin_threshold = 1e-07

    def discover(self, name, value, extra):
        node = PyNode(name, value, 0.0, extra)
        self.stk[-1].nodes.append(node)
        self.stk.append(node)
        self.count += 1

    def finish(self, name, value, extra):
        stk = self.stk
        top = stk[-1]
        if top.name != name:
            raise RuntimeError("stk should be non-empty and name should match!")
        if self.mode == 0 and self.zin_threshold > abs(value - top.start) and not top.nodes:
            top.name = "\t"
            stk.pop()
            kids = stk[-1].nodes
            if kids and kids[-1] is top:
                kids.pop()
            else:
                kids[:] = [k for k in kids if k.name != "\t"]
            return
        top.end = value
        if extra:
            top.extra.update(extra)
        if len(stk) > self.depth:
            self.depth = len(stk)
        stk.pop()


def fanout_events(n, fanout=10, finish_extra=None):
    """Events of a heap-shaped tree of n nodes (children of i are fanout*i+1 ...)."""
    events = []
    empty = {}
    fin = finish_extra if finish_extra is not None else empty
    stack = [(0, False)]
    t = 0.0
    while stack:
        i, done = stack.pop()
        t += 1.0
        if done:
            events.append((False, f"n{i % 1000}", t, fin))
            continue
        events.append((True, f"n{i % 1000}", t, {}))
        stack.append((i, True))
        first = fanout * i + 1
        for c in range(min(first + fanout, n) - 1, first - 1, -1):
            stack.append((c, False))
    return events


def chain_events(depth):
    ev = [(True, "c", float(i), {}) for i in range(depth)]
    ev += [(False, "c", float(depth + i), {}) for i in range(depth)]
    return ev


def flat_events(n):
    ev = []
    for i in range(n):
        v = float(i)
        ev.append((True, "s", v, {}))
        ev.append((False, "s", v if i % 2 else v + 0.5, {}))
    return ev


def replay(events, discover, finish):
    for disc, name, value, extra in events:
        (discover if disc else finish)(name, value, extra)


def replay_loop_only(events, discover, finish):
    """The replay loop without the calls: its cost is subtracted from every column."""
    for disc, _name, _value, _extra in events:
        _ = discover if disc else finish


def hold_a_dropped_node(tree, holder):
    """Drops a zero-span leaf and keeps a reference to it, as a script that looked at it would."""
    tree.discover("held", 0.0, {})
    holder["held"] = tree.stk[-1]
    tree.finish("held", 0.0, {})


def measure(events, repeat, hold_dropped=False):
    floor = load_floor().Floor()
    holder = {}

    def native():
        t = _quobe.Tree("b", {}, True)
        if hold_dropped:
            hold_a_dropped_node(t, holder)
        replay(events, t.discover, t.finish)
        holder["t"] = t

    def floor_run():
        replay(events, floor.discover, floor.finish)

    def python():
        t = PyTree()
        if hold_dropped:
            hold_a_dropped_node(t, holder)
        replay(events, t.discover, t.finish)
        holder["t"] = t

    def drop():
        holder.clear()

    def loop_only():
        replay_loop_only(events, floor.discover, floor.finish)

    pairs = len(events) / 2
    native()  # warm-up build
    drop()
    # Small workloads get more rounds, so that every column sums to a comparable time.
    rounds = max(repeat, int(repeat * 100_000 / pairs))
    seconds = interleaved_medians(
        {
            "loop": (loop_only, None),
            "native": (native, drop),
            "floor": (floor_run, None),
            "python": (python, drop),
        },
        rounds,
    )
    loop = seconds["loop"] / pairs * 1e9
    return {
        name: value / pairs * 1e9 - (0 if name == "loop" else loop)
        for name, value in seconds.items()
    }


def memory_child(kind, n):
    """Runs in a subprocess: RSS growth per node for a flat-ish tree of n nodes."""
    shared = {"k": 1}
    before = rss_bytes()
    if kind == "native":
        t = _quobe.Tree("m", {}, True)
    else:
        t = PyTree()
    for _ in range(n // 10):
        t.discover("p", 0.0, shared)
        for _ in range(9):
            t.discover("c", 0.0, shared)
            t.finish("c", 1.0, {})
        t.finish("p", 1.0, {})
    after = rss_bytes()
    print((after - before) / n)


def main():
    quick = "--quick" in sys.argv
    if len(sys.argv) > 2 and sys.argv[1] == "--memory-child":
        memory_child(sys.argv[2], int(sys.argv[3]))
        return
    scale = 10 if quick else 1
    repeat = 5
    # Events are made when their workload runs and frozen out of the garbage collector's sight,
    # so that the collection before every sample does not walk millions of event tuples.
    workloads = [
        ("fan-out 10, 10,000 nodes, empty extras", lambda: fanout_events(10_000 // scale)),
        ("fan-out 10, 100,000 nodes, empty extras", lambda: fanout_events(100_000 // scale)),
        # The same shape ten times larger: a flat cost per pair shows that building is linear.
        ("fan-out 10, 1,000,000 nodes, empty extras", lambda: fanout_events(1_000_000 // scale)),
        (
            "fan-out 10, 100,000 nodes, 2-item finish dict",
            lambda: fanout_events(100_000 // scale, finish_extra={"rows": 3, "ok": True}),
        ),
        ("chain 10,000 deep", lambda: chain_events(10_000 // scale)),
        (
            "1,000,000 flat siblings, half zero-span (mode 0)",
            lambda: flat_events(1_000_000 // scale),
        ),
        # A drop scans its parent's children only when that parent holds another tab-named child;
        # a dropped node kept alive elsewhere does not count.
        (
            "40,000 flat siblings, half zero-span, a dropped node held",
            lambda: flat_events(40_000 // scale),
            True,
        ),
    ]
    print(
        "Tree building: ns per discover+finish pair, net of the replay loop "
        f"(median of at least {repeat} interleaved rounds)"
    )
    print(
        f"  {'workload':<52} {'loop':>6} {'native':>8} {'floor':>8} {'python':>8} {'nat/floor':>10} {'nat/py':>8}"  # noqa: E501
    )
    for label, make_events, *hold in workloads:
        events = make_events()
        gc.freeze()
        r = measure(events, repeat, hold_dropped=bool(hold))
        del events
        gc.unfreeze()
        print(
            f"  {label:<52} {r['loop']:>6.0f} {r['native']:>8.0f} {r['floor']:>8.0f} {r['python']:>8.0f}"  # noqa: E501
            f" {r['native'] / r['floor']:>10.2f} {r['native'] / r['python']:>8.2f}"
        )
    n = 1_000_000 // scale
    print(f"Resident memory per node, tree of {n:,} nodes (short names, shared extra dict)")
    for kind in ("native", "python"):
        out = subprocess.run(
            [sys.executable, __file__, "--memory-child", kind, str(n)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        row(kind, float(out), "bytes")


if __name__ == "__main__":
    main()
