"""The call recorder's cost per recorded call, side by side with no profiling and with a plain
sys.setprofile callback that does nothing.

The workload is a loop that makes N calls of a one-line Python function. Every row is the median
of several runs of that loop, taken round robin; the cost per call is (row - no profiling) / N.
Rows:

  no profiling                     the loop alone
  no-op profile callback           sys.setprofile with a callback that returns at once
  recorder, list of tuples         a plain-Python recorder that appends (name, clock, extra) events
  recorder into the binding floor  the quobe recorder, calling no-op pybind11 discover/finish
  recorder into a Tree, mode 0     the quobe recorder as shipped (time_us clock, drops calls < 1 us)
  recorder into a Tree, mode 1     the same, keeping every call
  recorder with C calls            the quobe recorder with c_calls=True, on a loop of N len() calls

Run: python bench/bench_recorder.py   (add --quick for a smaller N)
"""

from __future__ import annotations

import os
import statistics
import sys
from collections.abc import Callable
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quobe
import quobe
from common import median_time, row
from floor import load_floor


def leaf(value: int) -> int:
    return value


def python_loop(n: int) -> None:
    for i in range(n):
        leaf(i)


def c_loop(n: int) -> None:
    data = [1, 2, 3]
    for _ in range(n):
        len(data)


def noop_profile(frame: Any, event: str, arg: Any) -> None:
    return None


def make_list_recorder(
    events: list[tuple[str, str, float, dict[str, Any]]],
) -> Callable[[Any, str, Any], None]:
    """The plain-Python equivalent: every call and return appended to a list."""
    clock = _quobe.time_us
    append = events.append
    empty: dict[str, Any] = {}

    def profile(frame: Any, event: str, arg: Any) -> None:
        if event == "call":
            code = frame.f_code
            append(
                (
                    "call",
                    code.co_qualname,
                    clock(),
                    {"file": code.co_filename, "line": code.co_firstlineno},
                )
            )
        elif event == "return":
            append(("return", frame.f_code.co_qualname, clock(), empty))

    return profile


def main() -> None:
    quick = "--quick" in sys.argv
    n = 50_000 if quick else 200_000
    repeat = 5 if quick else 7
    floor = load_floor()

    def profiled(profile: Callable[[Any, str, Any], object]) -> Callable[[], None]:
        def run() -> None:
            sys.setprofile(profile)
            python_loop(n)
            sys.setprofile(None)

        return run

    def recorded(
        target: Any, loop: Callable[[int], None], c_calls: bool = False
    ) -> Callable[[], None]:
        def run() -> None:
            with quobe.record(target(), c_calls=c_calls):
                loop(n)

        return run

    def new_tree(mode: int) -> Callable[[], _quobe.Tree]:
        def make() -> _quobe.Tree:
            tree = _quobe.Tree("bench", {})
            tree.mode = mode
            return tree

        return make

    kept: dict[int, int] = {}

    def count_kept(mode: int) -> None:
        tree = new_tree(mode)()
        with quobe.record(tree):
            python_loop(n)
        root = tree.root
        assert root is not None
        kept[mode] = len(root.nodes[0].nodes) if root.nodes else 0

    events: list[tuple[str, str, float, dict[str, Any]]] = []
    configs: list[tuple[str, Callable[[], None], Callable[[], object] | None]] = [
        ("no profiling", lambda: python_loop(n), None),
        ("no-op profile callback", profiled(noop_profile), None),
        (
            "recorder, list of tuples (plain Python)",
            profiled(make_list_recorder(events)),
            events.clear,
        ),
        ("recorder into the binding floor", recorded(floor.Floor, python_loop), None),
        ("recorder into a Tree, mode 0 (as shipped)", recorded(new_tree(0), python_loop), None),
        ("recorder into a Tree, mode 1 (keeps all)", recorded(new_tree(1), python_loop), None),
        ("C loop, no profiling", lambda: c_loop(n), None),
        ("C loop, recorder with C calls", recorded(new_tree(0), c_loop, c_calls=True), None),
    ]
    # Round robin: one sample of every configuration per round, so that load from other
    # processes on the machine spreads over all rows alike.
    samples: dict[str, list[float]] = {label: [] for label, _fn, _setup in configs}
    for _round in range(repeat):
        for label, fn, setup in configs:
            samples[label].append(median_time(fn, 1, setup=setup))
    medians = {label: statistics.median(values) for label, values in samples.items()}
    rows = [(label, medians[label]) for label, _fn, _setup in configs[:6]]
    c_base = medians["C loop, no profiling"]
    c_recorded = medians["C loop, recorder with C calls"]
    count_kept(0)
    count_kept(1)

    base = rows[0][1]
    noop = rows[1][1] - base
    print(f"recorder overhead: {n:,} calls of a one-line function, median of {repeat} runs")
    print(f"  {'':<52} {'us/call':>12}        x no-op callback")
    for label, seconds in rows:
        extra = seconds - base
        note = "" if label == "no profiling" else f"{extra / noop:6.1f}x"
        row(label, extra / n * 1e6, "us", note)
    row(
        "recorder with C calls, per len() call",
        (c_recorded - c_base) / n * 1e6,
        "us",
        f"{(c_recorded - c_base) / noop:6.1f}x",
    )
    print(f"  loop alone: {base / n * 1e9:.0f} ns per iteration")
    print(f"  calls kept by the tree: mode 0 {kept[0]:,} of {n:,}, mode 1 {kept[1]:,} of {n:,}")


if __name__ == "__main__":
    main()
