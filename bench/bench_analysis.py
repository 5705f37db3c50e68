"""Analysis speed: per-function statistics and the call graph against loading the recording.

A recording of 1,000,000 calls is written to a temporary file, then, in one process and in
interleaved rounds (so that load on the machine touches every column alike), timed:
  load   quobe.load of the file
  stats  the statistics behind `python -m quobe stats` (the native walk, the rows and the table)
  graph  the call graph behind `python -m quobe graph` (the walk with its caller -> callee pairs
         and the DOT text)
Printed: the median of each and its ratio to the load (target: at most 0.5 for stats and graph).

Two recordings: one shaped like a program's (600 functions in 24 modules with a fixed call graph,
each calling up to four others, some in loops, a few recursive functions, sub-microsecond to
millisecond spans, in two threads), and one recorded by quobe.record from real code (a recursion,
difflib and the pure-Python JSON encoder and decoder).

Run: python bench/bench_analysis.py [--calls N] [--rounds R]
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quobe  # noqa: E402
import quobe  # noqa: E402
from common import interleaved_medians  # noqa: E402
from quobe.outputs.callgraph import call_graph_dot  # noqa: E402
from quobe.stats import collect, sorted_functions, table_lines  # noqa: E402

FUNCTIONS = 600
MODULES = 24


def program_tree(tid: str, calls: int, seed: int) -> _quobe.Tree:
    """A tree of `calls` spans from a fixed call graph walked with a budget."""
    rng = random.Random(seed)
    names = [f"app.mod{i % MODULES}.Part{i % 5}.step_{i}" for i in range(FUNCTIONS)]
    callees = []
    for i in range(FUNCTIONS):
        later = range(i + 1, FUNCTIONS)
        chosen = rng.sample(later, min(len(later), rng.randint(0, 4))) if later else []
        callees.append([(c, rng.choice((1, 1, 1, 2, 3, 8))) for c in chosen])
    recursive = set(range(0, FUNCTIONS, 50))
    functions = {name: (f"/srv/app/mod{i % MODULES}.py", 10 + i) for i, name in enumerate(names)}
    tree = _quobe.Tree(tid, {"functions": functions, "wall_start_us": 0.0, "pid": 1})
    discover = tree.discover
    finish = tree.finish
    clock = 0.0
    made = 0
    # Explicit stack of (function, remaining calls to make as (callee, times) list, depth).
    while made < calls:
        top = rng.randrange(0, 20)
        stack = [(top, list(callees[top]), 0)]
        discover(names[top], clock, {})
        made += 1
        while stack:
            function, todo, depth = stack[-1]
            clock += rng.random() * 0.8
            if made < calls and function in recursive and depth < 8 and rng.random() < 0.6:
                stack.append((function, list(callees[function]), depth + 1))
                discover(names[function], clock, {})
                made += 1
                continue
            if made < calls and todo:
                callee, times = todo[-1]
                if times > 1:
                    todo[-1] = (callee, times - 1)
                else:
                    todo.pop()
                stack.append((callee, list(callees[callee]), 0))
                discover(names[callee], clock, {})
                made += 1
                continue
            clock += rng.random() * 3.0
            finish(names[function], clock, {})
            stack.pop()
    return tree


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def real_workload() -> None:
    """About a million calls of real code: a recursion, difflib on generated text, and the
    pure-Python JSON encoder and decoder."""
    import difflib
    import json

    fib(25)
    rng = random.Random(3)
    words = ["alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"]
    a = [" ".join(rng.choice(words) for _ in range(8)) + "\n" for _ in range(1500)]
    b = [line if rng.random() < 0.9 else line.upper() for line in a]
    for _ in range(2):
        list(difflib.unified_diff(a, b))
        difflib.SequenceMatcher(None, a[:400], b[:400]).ratio()
    data = [{"id": i, "name": rng.choice(words), "tags": words[: i % 5]} for i in range(3000)]
    encoder = json.JSONEncoder(indent=1)  # the indenting encoder runs in Python
    for _ in range(3):
        json.loads(encoder.encode(data))


def record_real_workload(path: str) -> int:
    with quobe.record(threads=False) as recorder:
        real_workload()
    recording = recorder.recording
    quobe.save(recording, path)
    return sum(tree.count for tree in recording.trees)


def write_recording(path: str, calls: int) -> None:
    trees = [
        program_tree("MainThread (1)", calls * 3 // 4, 1),
        program_tree("worker (2)", calls - calls * 3 // 4, 2),
    ]
    quobe.save(quobe.Recording(trees=trees, stats=[]), path)


def measure(path: str, description: str, rounds: int) -> None:
    """Times load, stats and graph on the recording at `path` and prints them side by side."""
    size = os.path.getsize(path)
    recording = quobe.load(path)
    spans = sum(tree.count for tree in recording.trees)

    def stats() -> None:
        profile = collect(recording.trees)
        rows = sorted_functions(profile.functions, "self")[:30]
        table_lines(rows, profile.recorded_us, "us")

    def graph() -> None:
        call_graph_dot(collect(recording.trees), min_percent=1.0)

    medians = interleaved_medians(
        {
            "load": (lambda: quobe.load(path), None),
            "stats": (stats, None),
            "graph": (graph, None),
        },
        rounds,
    )
    profile = collect(recording.trees)
    dot_lines = len(call_graph_dot(profile).splitlines())
    print(
        f"{description}: {spans:,} calls of {len(profile.functions):,} functions "
        f"({len(profile.edges):,} caller -> callee pairs) in {len(recording.trees)} "
        f"thread(s), {size / 1e6:.1f} MB; medians of {rounds} interleaved rounds"
    )
    load = medians["load"]
    print(f"  {'load (quobe.load)':<34} {load * 1e3:>9.1f} ms")
    labels = {"stats": "stats (table of functions)", "graph": "call graph (DOT text)"}
    for name, label in labels.items():
        ratio = medians[name] / load
        verdict = "ok" if ratio <= 0.5 else "OVER the 0.5 target"
        print(f"  {label:<34} {medians[name] * 1e3:>9.1f} ms   {ratio:.3f} x load   {verdict}")
    print(f"  (the call graph at 1 %: {dot_lines:,} DOT lines)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "program.quobe")
        write_recording(path, args.calls)
        measure(path, "program-shaped recording", args.rounds)
        path = os.path.join(folder, "real.quobe")
        record_real_workload(path)
        measure(path, "recorded workload (fib, difflib, json)", args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
