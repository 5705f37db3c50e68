"""The call recorder's cost on real workloads, side by side with its peers in one process.

Workloads (each a function run once per sample):
  fib          a recursive function, fib(N)
  markdown     the Markdown package (PyPI) rendering a generated document
  threads      four threads and the main thread sharing a call-heavy job
  asyncio      coroutines awaiting each other and sleep(0) under asyncio.run
  generators   a pipeline of generators and generator expressions

Rows (every tool records the workload's Python calls; those marked * record C calls too):
  plain             the workload alone
  no-op C hook      a C profile function that returns at once (the physical floor)
  clock-only hook   a C profile function that reads the monotonic clock on call and return
  cProfile *        cProfile.Profile() as `python -m cProfile` uses it (calling thread only)
  quobe recorder    quobe.record()
  yappi             yappi (wall clock, every thread), when installed
  viztracer *       VizTracer (every thread), when installed
  pyinstrument      pyinstrument's sampling profiler (1 ms), when installed

Times are the process's CPU time (every thread). The samples are taken round robin (one of every
row per round) and the median kept. The added
time per call is (row - plain) / the number of Python calls that row's tool records (cProfile
only sees the calling thread). "+output" adds the time each tool then takes to turn what it
recorded into its output: cProfile's stats, the recorder's trees (stop()), viztracer's saved
trace. Memory: resident bytes per recorded call while recording, the
native log's bytes per call, and the heap bytes per node of the finished trees.

Run: python bench/bench_recorder.py   (--quick for smaller workloads and fewer rounds)
Peers come with the optional extra: pip install ".[bench]"
"""

from __future__ import annotations

import asyncio
import cProfile
import ctypes
import gc
import importlib
import os
import statistics
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quobe
from common import rss_bytes
from floor import load_floor

QUICK = "--quick" in sys.argv


def optional(name: str) -> Any:
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


# ---------------------------------------------------------------------------------------------
# Workloads


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def make_markdown_workload() -> Callable[[], object] | None:
    markdown = optional("markdown")
    if markdown is None:
        return None
    parts = []
    for i in range(8 if QUICK else 20):
        parts.append(
            f"# Section {i}\n\nSome *emphasis*, **strong** text, `code` and a [link](http://x/{i}).\n\n"
            "- item one\n- item two with _more_ text\n  - nested\n\n"
            "> a quote\n> over two lines\n\n"
            "    indented code\n    block\n\n"
            "1. first\n2. second\n\n"
        )
    text = "".join(parts)
    return lambda: markdown.markdown(text)


def shared_job(rounds: int) -> int:
    total = 0
    for _ in range(rounds):
        total += sum(step(j) for j in range(20))
        total += fib(8)
    return total


def step(value: int) -> int:
    return value * 2 + 1


def make_threads_workload() -> Callable[[], object]:
    rounds = 60 if QUICK else 150

    def run() -> None:
        workers = [threading.Thread(target=shared_job, args=(rounds,)) for _ in range(4)]
        for worker in workers:
            worker.start()
        shared_job(rounds)
        for worker in workers:
            worker.join()

    return run


async def leaf_task(value: int) -> int:
    await asyncio.sleep(0)
    return step(value) + fib(6)


async def fan_out(width: int) -> int:
    results = await asyncio.gather(*(leaf_task(i) for i in range(width)))
    return sum(results)


def make_asyncio_workload() -> Callable[[], object]:
    batches = 20 if QUICK else 50

    async def main() -> None:
        for _ in range(batches):
            await fan_out(40)

    return lambda: asyncio.run(main())


def numbers(count: int) -> Iterator[int]:
    yield from range(count)


def doubled(source: Iterator[int]) -> Iterator[int]:
    for value in source:
        yield step(value)


def evens(source: Iterator[int]) -> Iterator[int]:
    return (value for value in source if value % 4 == 3)


def make_generators_workload() -> Callable[[], object]:
    count = 20_000 if QUICK else 60_000
    return lambda: sum(evens(doubled(numbers(count))))


def workloads() -> list[tuple[str, Callable[[], object]]]:
    found: list[tuple[str, Callable[[], object]]] = []
    n = 20 if QUICK else 23
    found.append((f"fib({n})", lambda: fib(n)))
    md = make_markdown_workload()
    if md is not None:
        found.append(("markdown", md))
    found.append(("threads", make_threads_workload()))
    found.append(("asyncio", make_asyncio_workload()))
    found.append(("generators", make_generators_workload()))
    return found


# ---------------------------------------------------------------------------------------------
# Tools: each returns the seconds the workload took under it


# CPU time of the process (every thread): on a machine shared with other jobs it varies far less
# than wall time, and none of the workloads waits.
clock = time.process_time


def timed(run: Callable[[], object]) -> float:
    t0 = clock()
    run()
    return clock() - t0


class Tools:
    def __init__(self) -> None:
        self.floor = load_floor()
        self.yappi = optional("yappi")
        viz = optional("viztracer")
        self.VizTracer = getattr(viz, "VizTracer", None) if viz is not None else None
        pyi = optional("pyinstrument")
        self.PyiProfiler = getattr(pyi, "Profiler", None) if pyi is not None else None
        # Time to turn what was recorded into the tool's output (outside the rows' times).
        self.output_seconds: dict[tuple[str, str], list[float]] = {}

    def rows(self) -> list[tuple[str, Callable[[str, Callable[[], object]], float]]]:
        rows: list[tuple[str, Callable[[str, Callable[[], object]], float]]] = [
            ("plain", lambda _w, run: timed(run)),
            ("no-op C hook", lambda _w, run: self.floor_hook("noop", run)),
            ("clock-only hook", lambda _w, run: self.floor_hook("clock", run)),
            ("cProfile", self.cprofile),
            ("quobe recorder", self.quobe),
        ]
        if self.yappi is not None:
            rows.append(("yappi", lambda _w, run: self.yappi_run(run)))
        if self.VizTracer is not None:
            rows.append(("viztracer", self.viztracer))
        if self.PyiProfiler is not None:
            rows.append(("pyinstrument", lambda _w, run: self.pyinstrument(run)))
        return rows

    def floor_hook(self, kind: str, run: Callable[[], object]) -> float:
        floor = self.floor

        def bootstrap(frame: Any, event: str, arg: Any) -> None:
            floor.set_profile(kind)  # replaces this function in the new thread

        threading.setprofile(bootstrap)
        floor.set_profile(kind)
        try:
            return timed(run)
        finally:
            floor.set_profile("none")
            threading.setprofile(None)  # type: ignore[arg-type]

    def cprofile(self, workload: str, run: Callable[[], object]) -> float:
        profile = cProfile.Profile()
        t0 = clock()
        profile.enable()
        run()
        profile.disable()
        t1 = clock()
        profile.create_stats()  # what `python -m cProfile -o` does before writing
        self.output_seconds.setdefault(("cProfile", workload), []).append(clock() - t1)
        return t1 - t0

    def quobe(self, workload: str, run: Callable[[], object]) -> float:
        recorder = quobe.record()
        t0 = clock()
        recorder.start()
        run()
        t1 = clock()
        recorder.stop()
        self.output_seconds.setdefault(("quobe recorder", workload), []).append(clock() - t1)
        return t1 - t0

    def yappi_run(self, run: Callable[[], object]) -> float:
        yappi = self.yappi
        yappi.set_clock_type("wall")
        t0 = clock()
        yappi.start()
        run()
        yappi.stop()
        elapsed = clock() - t0
        yappi.clear_stats()
        return elapsed

    def viztracer(self, workload: str, run: Callable[[], object]) -> float:
        tracer = self.VizTracer(verbose=0, tracer_entries=2_000_000)
        t0 = clock()
        tracer.start()
        run()
        tracer.stop()
        t1 = clock()
        # Its trace as a user gets it: saved to a file.
        with tempfile.TemporaryDirectory() as folder:
            tracer.save(os.path.join(folder, "trace.json"))
        self.output_seconds.setdefault(("viztracer", workload), []).append(clock() - t1)
        tracer.clear()
        return t1 - t0

    def pyinstrument(self, run: Callable[[], object]) -> float:
        profiler = self.PyiProfiler(interval=0.001)
        t0 = clock()
        profiler.start()
        run()
        profiler.stop()
        return clock() - t0


# ---------------------------------------------------------------------------------------------
# Calls each tool records


def recorded_calls(run: Callable[[], object]) -> tuple[int, int]:
    """(Python calls in every thread, Python calls in the calling thread), from the recorder."""
    with quobe.record() as recorder:
        run()
    recording = recorder.recording
    assert recording is not None
    return sum(tree.count for tree in recording.trees), recording.trees[0].count


# ---------------------------------------------------------------------------------------------
# Memory


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()
        )
    ]


def heap_bytes() -> int:
    """Bytes the C heap has handed out (glibc's mallinfo2), or -1 where it is not available."""
    try:
        func = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return -1
    func.restype = _MallInfo2
    info = func()
    return int(info.uordblks + info.hblkhd)


def memory_report() -> None:
    """Run in a fresh process, so that the resident size grows with what recording allocates."""
    n = 22 if QUICK else 25
    gc.collect()
    rss0 = rss_bytes()
    heap0 = heap_bytes()
    holder: dict[str, int] = {}
    recorder = quobe.record()
    recorder.start()
    fib(n)
    holder["rss"] = rss_bytes()
    recording = recorder.stop()
    calls = sum(tree.count for tree in recording.trees)
    gc.collect()
    heap1 = heap_bytes()
    log_bytes = recorder.info["log_bytes"]
    print(f"memory on fib({n}), {calls:,} recorded calls:")
    print(
        f"  while recording, resident:       {(holder['rss'] - rss0) / calls:8.1f} bytes per call"
    )
    print(f"  while recording, the event logs: {log_bytes / calls:8.1f} bytes per call")
    if heap0 >= 0:
        print(f"  finished trees, C heap:          {(heap1 - heap0) / calls:8.1f} bytes per node")
    del recording


# ---------------------------------------------------------------------------------------------


def main() -> None:
    rounds = 3 if QUICK else 5
    tools = Tools()
    rows = tools.rows()
    missing = [
        name
        for name, present in (
            ("yappi", tools.yappi),
            ("viztracer", tools.VizTracer),
            ("pyinstrument", tools.PyiProfiler),
            ("markdown", optional("markdown")),
        )
        if present is None
    ]
    print("call recorder against its peers, median of", rounds, "interleaved rounds")
    if missing:
        print("  not installed (pip install '.[bench]'):", ", ".join(missing))
    summary: list[tuple[str, float, float, float, float, float]] = []
    for workload, run in workloads():
        run()  # warm caches and imports
        all_calls, main_calls = recorded_calls(run)
        samples: dict[str, list[float]] = {name: [] for name, _tool in rows}
        for _ in range(rounds):
            for name, tool in rows:
                gc.collect()
                gc.disable()
                try:
                    samples[name].append(tool(workload, run))
                finally:
                    gc.enable()
        medians = {name: statistics.median(values) for name, values in samples.items()}
        base = medians["plain"]
        print()
        print(
            f"{workload}: {all_calls:,} Python calls ({main_calls:,} in the calling thread); "
            f"plain run {base * 1e3:.1f} ms"
        )
        print(
            f"  {'':<16} {'ms':>8} {'ns/call':>8} {'x no-op':>8} {'x cProfile':>10}"
            f"   {'+output ms':>10} {'ns/call':>8} {'x cProfile':>10}"
        )
        added: dict[str, float] = {}
        with_output: dict[str, float] = {}
        for name, _tool in rows:
            calls = main_calls if name == "cProfile" else all_calls
            added[name] = (medians[name] - base) / calls * 1e9
            output = tools.output_seconds.get((name, workload))
            if output is not None:
                with_output[name] = added[name] + statistics.median(output) / calls * 1e9
        for name, _tool in rows:
            per_call = added[name]
            line = f"  {name:<16} {medians[name] * 1e3:8.1f}"
            if name != "plain":
                line += f" {per_call:8.0f} {per_call / added['no-op C hook']:8.2f}"
                line += f" {per_call / added['cProfile']:10.2f}"
            if name in with_output:
                output_ms = statistics.median(tools.output_seconds[(name, workload)]) * 1e3
                line += f"   {output_ms:10.1f} {with_output[name]:8.0f}"
                line += f" {with_output[name] / with_output['cProfile']:10.2f}"
            print(line)
        recorder = added["quobe recorder"]
        summary.append(
            (
                workload,
                recorder / added["cProfile"],
                recorder / added.get("viztracer", float("nan")),
                recorder / added["no-op C hook"],
                with_output["quobe recorder"] / with_output["cProfile"],
                with_output["quobe recorder"] / with_output.get("viztracer", float("nan")),
            )
        )
    print()
    print("quobe recorder, added time per call as a ratio")
    print("  (targets: <= 1.0 of cProfile, <= 0.3 of viztracer; +output: with each tool's output)")
    print(
        f"  {'workload':<12} {'/cProfile':>10} {'/viztracer':>11} {'/no-op hook':>12}"
        f" {'+output /cProfile':>18} {'+output /viztracer':>19}"
    )
    for workload, to_cprofile, to_viz, to_noop, out_cprofile, out_viz in summary:
        print(
            f"  {workload:<12} {to_cprofile:10.2f} {to_viz:11.2f} {to_noop:12.2f}"
            f" {out_cprofile:18.2f} {out_viz:19.2f}"
        )
    print(flush=True)
    import subprocess

    subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--memory", *sys.argv[1:]], check=True
    )


if __name__ == "__main__":
    if "--memory" in sys.argv:
        memory_report()
    else:
        main()
