"""Flame graph speed: each output next to the load of the recording it is drawn from.

A recording of 1,000,000 calls in two threads is written the way the recorder writes one:
program-like call trees (300 functions in 30 modules, each function calling a fixed set of
callees in loops, a recursive function among them, up to 40 levels deep). In one process the
benchmark loads it with `quobe.load`, then times the four flame outputs (stack aggregation
included) in interleaved rounds and prints each as a ratio to the load time. The folded and SVG
outputs should take at most half the load time.

The speedscope and HTML outputs are also timed on a recording of 250,000 calls built the same
way: their time per call at 1,000,000 over that at 250,000 is 1.0 for linear growth.

Run: python bench/bench_flame.py [--calls N]
"""

from __future__ import annotations

import argparse
import io
import os
import random
import sys
import tempfile
import time
from collections.abc import Callable
from functools import partial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quobe  # noqa: E402
from _quobe import Tree  # noqa: E402
from common import interleaved_medians, row  # noqa: E402
from quobe.outputs import flame  # noqa: E402

MODULES = 30
PER_MODULE = 10
MAX_DEPTH = 40


def function_names() -> list[str]:
    return [
        f"pkg{m % 5}.mod{m}.Class{f % 3}.method{f}"
        for m in range(MODULES)
        for f in range(PER_MODULE)
    ]


def build_thread(tid: str, calls: int, rng: random.Random) -> Tree:
    """A thread that runs like a program: each function has a fixed body of callees, each
    called in a loop of a few rounds, so that most calls repeat a path seen before; one function
    recurses."""
    names = function_names()
    body = {
        name: [(callee, rng.choice((1, 1, 2, 3, 8))) for callee in rng.sample(names[i + 1 :], 3)]
        if i < len(names) - 12
        else []
        for i, name in enumerate(names)
    }
    recursive = names[40]
    tree = Tree(tid, {}, True, 0)
    tree.mode = 1
    # (name, its pending callees) for each open call
    stack: list[tuple[str, list[str]]] = []
    clock = 0.0
    made = 0
    while made < calls or stack:
        clock += 0.25 + rng.random()
        if not stack:
            name = rng.choice(names[:10])
        elif stack[-1][1] and made < calls:
            name = stack[-1][1].pop()
        else:
            tree.finish(stack.pop()[0], clock, {})
            continue
        if name == recursive and len(stack) < MAX_DEPTH:
            todo = [recursive] * rng.choice((0, 1, 2))
        else:
            todo = [callee for callee, rounds in body[name] for _ in range(rounds)]
            todo = todo[: rng.randint(0, len(todo))] if len(stack) < MAX_DEPTH else []
        tree.discover(name, clock, {})
        stack.append((name, todo))
        made += 1
    tree.extra = {
        "functions": {name: (f"/src/{name.split('.')[1]}.py", i) for i, name in enumerate(names)},
        "wall_start_us": time.time() * 1e6,
        "pid": os.getpid(),
    }
    return tree


def write_recording(path: str, calls: int) -> int:
    """Writes a recording of `calls` calls in two threads; returns how many threads it holds."""
    rng = random.Random(calls)
    main = build_thread("MainThread (1)", calls * 4 // 5, rng)
    worker = build_thread("worker (2)", calls - calls * 4 // 5, rng)
    quobe.save(quobe.Recording(trees=[main, worker]), path)
    return 2


def load(path: str) -> list[Tree]:
    return quobe.load(path).trees


def draw(trees: list[Tree], suffix: str) -> int:
    """Runs the output of `suffix` into memory; returns its size in characters."""
    out = io.StringIO()
    if suffix == ".speedscope.json":
        flame.write_speedscope(trees, out, "bench")
    else:
        sections = flame.build_sections(trees, merge=False)
        if suffix == ".folded":
            flame.write_folded(sections, out)
        elif suffix == ".svg":
            out.write(flame.draw_svg(sections, flame.MIN_BOX_SVG, "bench"))
        else:
            out.write(flame.draw_html(sections, "bench"))
    return len(out.getvalue())


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    small_calls = args.calls // 4
    with tempfile.TemporaryDirectory() as folder:
        paths = {args.calls: os.path.join(folder, "big.quobe")}
        paths[small_calls] = os.path.join(folder, "small.quobe")
        threads = {size: write_recording(path, size) for size, path in paths.items()}
        trees = {size: load(path) for size, path in paths.items()}
        sections = flame.build_sections(trees[args.calls], merge=False)
        print(
            f"flame outputs after quobe.load of {args.calls:,} calls in "
            f"{threads[args.calls]} thread(s) ({os.path.getsize(paths[args.calls]) / 1e6:.1f} MB, "
            f"{sum(s.stacks.size for s in sections):,} call paths); medians of {args.repeat}, "
            f"rounds interleaved"
        )
        sizes = {suffix: draw(trees[args.calls], suffix) for suffix in flame.SUFFIXES}
        del sections
        runs: dict[str, tuple[Callable[[], object], Callable[[], object] | None]] = {}
        for size, path in paths.items():
            runs[f"{size} load"] = (partial(load, path), None)
            for suffix in flame.SUFFIXES:
                runs[f"{size} {suffix}"] = (partial(draw, trees[size], suffix), None)
        times = interleaved_medians(runs, args.repeat)
    load_time = times[f"{args.calls} load"]
    reader = "quobe.load"
    row(f"load ({reader})", load_time * 1e3, "ms")
    for suffix in flame.SUFFIXES:
        target = "  target <= 0.5" if suffix in (".folded", ".svg") else ""
        took = times[f"{args.calls} {suffix}"]
        row(
            f"{suffix} ({sizes[suffix] / 1e6:.1f} MB)",
            took * 1e3,
            "ms",
            f"x{took / load_time:.3f} of the load{target}",
        )
    print(f"growth per call, {args.calls:,} calls over {small_calls:,} (linear: 1.0)")
    for suffix in ("load", ".speedscope.json", ".html"):
        per_big = times[f"{args.calls} {suffix}"] / args.calls
        per_small = times[f"{small_calls} {suffix}"] / small_calls
        row(suffix, per_big / per_small, "", f"{per_big * 1e9:.0f} ns/call at {args.calls:,}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
