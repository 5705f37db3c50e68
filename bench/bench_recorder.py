"""The call recorder's cost on real workloads, side by side with its peers in one process.

Workloads (each a function run once per sample):
  fib          a recursive function, fib(N)
  markdown     the Markdown package (PyPI) rendering a generated document
  threads      four threads and the main thread sharing a call-heavy job
  asyncio      coroutines awaiting each other and sleep(0) under asyncio.run
  generators   a pipeline of generators and generator expressions

Rows (every tool records the workload's Python calls; those marked * record C calls too):
  plain             the workload alone
  no-op C hook      a C profile function that returns at once (the physical floor on 3.11; on
                    3.12+ the interpreter runs it through its sys.monitoring legacy layer)
  no-op monitoring  3.12+: sys.monitoring C callbacks that return at once (bench/_floor)
  clock-only hook   a C profile function that reads the monotonic clock on call and return
  cProfile *        cProfile.Profile() as `python -m cProfile` uses it (calling thread only)
  quobe recorder    quobe.record()
  quobe floor       the module's own floor, when it has one: _quobe._recorder_floor_start()
                    installs do-nothing C hooks of the recorder's mechanism (3.11: a profile
                    function on the calling thread; 3.12+: sys.monitoring callbacks for
                    PY_START/RESUME/RETURN/YIELD/UNWIND/THROW), _recorder_floor_stop() removes them
  exclude=*         quobe.record(exclude=["*"]): every function excluded, when record() takes it
  yappi             yappi (wall clock, every thread), when installed
  viztracer *       VizTracer (every thread), when installed
  pyinstrument      pyinstrument's sampling profiler (1 ms), when installed

Times are the process's CPU time (every thread). The samples are taken round robin (one of every
row per round, each round starting at the next row) and the median kept. The added time per call is
(row - plain) / the number of Python calls that row's tool records (cProfile's own count of them:
through 3.11 it only sees the calling thread). "+output" adds the time each tool then takes to turn
what it recorded into its output: cProfile's stats, the recorder's trees (stop()), viztracer's
saved trace. Memory: resident bytes per recorded call while recording, the native log's bytes per
call, and the heap bytes per node of the finished trees.

The run ends with one table for this interpreter: per workload the added ns per call of cProfile,
the recorder and the floors, recorder/cProfile and recorder/floor against their targets
(recorder/cProfile <= 1.0 on 3.11, <= 0.75 on 3.12, <= 0.5 on 3.13; recorder/floor < 2), and the
added time with exclude=["*"] as a percentage of recording fully (target on 3.12+: <= 5 %).

Run: python bench/bench_recorder.py   (--quick for smaller workloads and fewer rounds)
Options: --quick; --no-peers (leave out yappi, viztracer, pyinstrument); --no-memory;
  --summary-file PATH (also write the interpreter's table there);
  --emulate (code-path check only: Python stand-ins for a missing floor and exclude=, labelled
  EMULATED in every line; their figures are not measurements of either).
Every interpreter side by side: bench/run_all_versions.sh (see there).
Peers come with the optional extra: pip install ".[bench]"
"""

from __future__ import annotations

import asyncio
import cProfile
import ctypes
import gc
import importlib
import os
import platform
import statistics
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any, NamedTuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quobe
import quobe
from common import rss_bytes
from floor import load_floor

QUICK = "--quick" in sys.argv
NO_PEERS = "--no-peers" in sys.argv
EMULATE = "--emulate" in sys.argv
MONITORING = sys.version_info >= (3, 12)

# The recorder's added time per call as a ratio of cProfile's, per interpreter (the last entry
# holds for newer ones), and as a ratio of its mechanism's floor; the added time with every
# function excluded as a percentage of recording them (3.12+).
CPROFILE_TARGETS = {(3, 11): 1.0, (3, 12): 0.75, (3, 13): 0.5}
FLOOR_TARGET = 2.0
EXCLUDE_TARGET_PERCENT = 5.0


def cprofile_target() -> float:
    version = sys.version_info[:2]
    known = sorted(CPROFILE_TARGETS)
    return CPROFILE_TARGETS[max((v for v in known if v <= version), default=known[0])]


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


def _monitoring_stand_in() -> tuple[Callable[[], None], Callable[[], None]]:
    """Python callbacks in place of the module's floor, to run its code path where the module
    has none: only with --emulate, and never reported as the floor."""
    if not MONITORING:

        def noop(frame: Any, event: str, arg: Any) -> None:
            return None

        return (lambda: sys.setprofile(noop)), (lambda: sys.setprofile(None))
    monitoring = sys.monitoring  # type: ignore[attr-defined]
    names = ("PY_START", "PY_RESUME", "PY_RETURN", "PY_YIELD", "PY_UNWIND", "PY_THROW")
    state: dict[str, int] = {}

    def start() -> None:
        tool = next(i for i in range(6) if monitoring.get_tool(i) is None)
        monitoring.use_tool_id(tool, "quobe bench stand-in")
        mask = 0
        for name in names:
            event = getattr(monitoring.events, name)
            monitoring.register_callback(tool, event, lambda *args: None)
            mask |= event
        monitoring.set_events(tool, mask)
        state["tool"] = tool

    def stop() -> None:
        tool = state.pop("tool")
        monitoring.set_events(tool, 0)
        for name in names:
            monitoring.register_callback(tool, getattr(monitoring.events, name), None)
        monitoring.free_tool_id(tool)

    return start, stop


def _takes_exclude() -> bool:
    try:
        quobe.record(exclude=["*"])  # type: ignore[call-arg]
    except TypeError:
        return False
    return True


class Tools:
    def __init__(self) -> None:
        self.floor = load_floor()
        # The module's floor of its own mechanism (see the docstring), or a stand-in (--emulate).
        self.quobe_floor: tuple[Callable[[], None], Callable[[], None]] | None = None
        self.quobe_floor_emulated = False
        if hasattr(_quobe, "_recorder_floor_start"):
            self.quobe_floor = (_quobe._recorder_floor_start, _quobe._recorder_floor_stop)
        elif EMULATE:
            self.quobe_floor = _monitoring_stand_in()
            self.quobe_floor_emulated = True
        self.exclude_emulated = False
        self.record_excluding: Callable[[], Any] | None = None
        if _takes_exclude():
            self.record_excluding = lambda: quobe.record(exclude=["*"])  # type: ignore[call-arg]
        elif EMULATE:
            self.record_excluding = quobe.record  # records fully: the code path only
            self.exclude_emulated = True
        self.yappi = None if NO_PEERS else optional("yappi")
        viz = None if NO_PEERS else optional("viztracer")
        self.VizTracer = getattr(viz, "VizTracer", None) if viz is not None else None
        pyi = None if NO_PEERS else optional("pyinstrument")
        self.PyiProfiler = getattr(pyi, "Profiler", None) if pyi is not None else None
        # Time to turn what was recorded into the tool's output (outside the rows' times).
        self.output_seconds: dict[tuple[str, str], list[float]] = {}

    def rows(self) -> list[tuple[str, Callable[[str, Callable[[], object]], float]]]:
        rows: list[tuple[str, Callable[[str, Callable[[], object]], float]]] = [
            ("plain", lambda _w, run: timed(run)),
            ("no-op C hook", lambda _w, run: self.floor_hook("noop", run)),
        ]
        if MONITORING:
            rows.append(("no-op monitoring", lambda _w, run: self.monitoring_floor(run)))
        rows += [
            ("clock-only hook", lambda _w, run: self.floor_hook("clock", run)),
            ("cProfile", self.cprofile),
            ("quobe recorder", self.quobe),
        ]
        if self.quobe_floor is not None:
            rows.append((self.quobe_floor_row, lambda _w, run: self.quobe_floor_run(run)))
        if self.record_excluding is not None:
            rows.append((self.exclude_row, self.quobe_excluding))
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

    def monitoring_floor(self, run: Callable[[], object]) -> float:
        self.floor.set_monitoring(True)
        try:
            return timed(run)
        finally:
            self.floor.set_monitoring(False)

    @property
    def quobe_floor_row(self) -> str:
        return "EMULATED floor" if self.quobe_floor_emulated else "quobe floor"

    @property
    def exclude_row(self) -> str:
        return "EMULATED exclude" if self.exclude_emulated else "exclude=*"

    def quobe_floor_run(self, run: Callable[[], object]) -> float:
        assert self.quobe_floor is not None
        start, stop = self.quobe_floor
        # A profile function belongs to one thread: each new thread installs its own, as the
        # recorder does (threading.setprofile). sys.monitoring covers every thread at once.
        per_thread = not MONITORING

        def bootstrap(frame: Any, event: str, arg: Any) -> None:
            start()  # replaces this function in the new thread

        if per_thread:
            threading.setprofile(bootstrap)
        start()
        try:
            return timed(run)
        finally:
            stop()
            if per_thread:
                threading.setprofile(None)  # type: ignore[arg-type]

    def quobe_excluding(self, workload: str, run: Callable[[], object]) -> float:
        assert self.record_excluding is not None
        recorder = self.record_excluding()
        t0 = clock()
        recorder.start()
        run()
        t1 = clock()
        recorder.stop()
        return t1 - t0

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


def cprofile_calls(run: Callable[[], object]) -> int:
    """Python calls cProfile records: the calling thread's through 3.11, every thread's from 3.12
    on (where it listens through sys.monitoring). Its entries of C functions are left out."""
    profile = cProfile.Profile()
    profile.enable()
    run()
    profile.disable()
    profile.create_stats()
    stats: dict[tuple[str, int, str], tuple[Any, ...]] = profile.stats  # type: ignore[attr-defined]
    return sum(value[1] for (filename, _line, _name), value in stats.items() if filename != "~")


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
# This interpreter's table


class VersionRow(NamedTuple):
    workload: str
    calls: int  # Python calls in every thread (cProfile's own count: the calling thread's)
    plain_ms: float
    cprofile: float  # added ns per call
    recorder: float
    floor: float | None  # the module's floor (or its EMULATED stand-in), when there is one
    hook: float | None  # bench/_floor's no-op hook of the recorder's mechanism
    excluding: float | None  # the recorder with exclude=["*"]


def _verdict(value: float, ok: bool) -> str:
    return f"{value:.3f} {'ok' if ok else 'OVER'}"


def version_table(rows: list[VersionRow], tools: Tools) -> str:
    target = cprofile_target()
    mechanism = "sys.monitoring" if MONITORING else "profile function"
    lines = [
        f"CPython {platform.python_version()}: quobe recorder, added ns per recorded call "
        f"(median of interleaved rounds; {'quick' if QUICK else 'full'} workloads)"
    ]
    if tools.quobe_floor is None:
        lines.append("  floor: not available in this build (no _quobe._recorder_floor_start)")
    elif tools.quobe_floor_emulated:
        lines.append("  floor: EMULATED by Python callbacks (code path only, NOT the floor)")
    if tools.record_excluding is None:
        lines.append("  exclude: not available (quobe.record() takes no exclude=)")
    elif tools.exclude_emulated:
        lines.append("  exclude: EMULATED by a full recording (code path only, NOT a measurement)")
    lines.append(
        f"  C hook: bench/_floor's do-nothing {mechanism} hook, for reference "
        "(recorder/floor uses the module's floor)"
    )
    lines.append(
        "  calls: Python calls in every thread; cProfile's figure is per Python call it records "
        "(3.11: the calling thread's)"
    )
    exclude_target = f"<={EXCLUDE_TARGET_PERCENT:g}%" if MONITORING else "3.12+"
    header = (
        f"  {'workload':<12} {'calls':>9} {'plain ms':>9} {'cProfile':>9} {'recorder':>9}"
        f" {'floor':>7} {'C hook':>7}   {f'rec/cProfile <={target:g}':>18}"
        f" {f'rec/floor <{FLOOR_TARGET:g}':>13} {f'exclude-all % ({exclude_target})':>22}"
    )
    lines.append(header)
    for row in rows:
        to_cprofile = row.recorder / row.cprofile
        floor = "n/a" if row.floor is None else f"{row.floor:.0f}"
        hook = "n/a" if row.hook is None else f"{row.hook:.0f}"
        to_floor = (
            "n/a"
            if row.floor is None
            else _verdict(row.recorder / row.floor, row.recorder / row.floor < FLOOR_TARGET)
        )
        if row.excluding is None:
            excluding = "n/a"
        else:
            percent = row.excluding / row.recorder * 100
            excluding = f"{percent:.1f}"
            if MONITORING:
                excluding += " ok" if percent <= EXCLUDE_TARGET_PERCENT else " OVER"
        lines.append(
            f"  {row.workload:<12} {row.calls:>9,} {row.plain_ms:>9.1f} {row.cprofile:>9.0f}"
            f" {row.recorder:>9.0f} {floor:>7} {hook:>7}"
            f"   {_verdict(to_cprofile, to_cprofile <= target):>18} {to_floor:>13}"
            f" {excluding:>22}"
        )
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------


def main() -> None:
    rounds = 5 if QUICK else 7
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
    if NO_PEERS:
        missing = [name for name in missing if name == "markdown"]
    print("call recorder against its peers, median of", rounds, "interleaved rounds")
    print(f"  CPython {platform.python_version()} ({sys.executable})")
    if missing:
        print("  not installed (pip install '.[bench]'):", ", ".join(missing))
    if tools.quobe_floor_emulated or tools.exclude_emulated:
        print("  EMULATED rows are Python stand-ins that only run the code path: not measurements")
    summary: list[tuple[str, float, float, float, float, float]] = []
    versions: list[VersionRow] = []
    for workload, run in workloads():
        run()  # warm caches and imports
        all_calls, main_calls = recorded_calls(run)
        cprofile_count = cprofile_calls(run)
        samples: dict[str, list[float]] = {name: [] for name, _tool in rows}
        for index in range(rounds):
            # Each round starts at another row, so that no row always runs right after the same
            # neighbour (whose leftovers in the caches and the heap it would always pay for).
            shift = index % len(rows)
            for name, tool in rows[shift:] + rows[:shift]:
                gc.collect()
                gc.disable()
                try:
                    samples[name].append(tool(workload, run))
                finally:
                    gc.enable()
                if MONITORING and name != "plain":
                    # From 3.12 on, a change of the events listened to makes each code object
                    # instrument itself anew the next time it runs: a tool pays that when it
                    # starts, and this untimed run pays it when the tool has stopped, so that the
                    # next sample (plain above all) starts from code without instrumentation.
                    run()
        medians = {name: statistics.median(values) for name, values in samples.items()}
        base = medians["plain"]
        print()
        print(
            f"{workload}: {all_calls:,} Python calls ({main_calls:,} in the calling thread, "
            f"{cprofile_count:,} recorded by cProfile); "
            f"plain run {base * 1e3:.1f} ms"
        )
        print(
            f"  {'':<16} {'ms':>8} {'ns/call':>8} {'x no-op':>8} {'x cProfile':>10}"
            f"   {'+output ms':>10} {'ns/call':>8} {'x cProfile':>10}"
        )
        added: dict[str, float] = {}
        with_output: dict[str, float] = {}
        for name, _tool in rows:
            calls = cprofile_count if name == "cProfile" else all_calls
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
        versions.append(
            VersionRow(
                workload=workload,
                calls=all_calls,
                plain_ms=base * 1e3,
                cprofile=added["cProfile"],
                recorder=recorder,
                floor=added.get(tools.quobe_floor_row),
                hook=added.get("no-op monitoring" if MONITORING else "no-op C hook"),
                excluding=added.get(tools.exclude_row),
            )
        )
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
    print()
    table = version_table(versions, tools)
    print(table, flush=True)
    if "--summary-file" in sys.argv:
        with open(sys.argv[sys.argv.index("--summary-file") + 1], "w") as out:
            out.write(table + "\n")
    print(flush=True)
    if "--no-memory" in sys.argv:
        return
    import subprocess

    subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--memory", *sys.argv[1:]], check=True
    )


if __name__ == "__main__":
    if "--memory" in sys.argv:
        memory_report()
    else:
        main()
