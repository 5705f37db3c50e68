"""pytest plugin: `pytest --quobe[=FILE]` records every test as a tree of its own.

Registered through the `pytest11` entry point, it does nothing unless `--quobe` is given. Then the
Python calls of each test phase (setup, call, teardown) are recorded on the test's thread, and
each test becomes one tree of one recording (FILE, default "pytest.quobe"): the tree id is the
test id (with the characters a tree id cannot hold replaced by "_"; the exact id is in the tree's
extra under "test", with "outcome"), and the tree's top spans are the phases, named "setup",
"call" and "teardown", each holding the calls made in it. A phase that raised (a failed assertion,
a skip) has {"exception": type name} as its extra, as recorded calls have.

At the end of the session the slowest tests are listed with the functions that took most of their
time by self time (time in a function's own code, not in the calls it recorded).

One recording runs at a time in a process: tests that record with `quobe.record` themselves, or
a session that runs under `python -m quobe run`, cannot be recorded this way, and the plugin then
says so and stops recording.
"""

from __future__ import annotations

import os
import time
from collections.abc import Generator, Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

from _quobe import ForestStats, Node, Tree, is_virtual_node_
from quobe.conventions import EXCEPTION_KEY, FUNCTIONS_KEY, clean_tree_id, functions_of
from quobe.merge import unique_names
from quobe.text import printable
from quobe.walk import preorder

DEFAULT_PATH = "pytest.quobe"
PHASES = ("setup", "call", "teardown")
SLOWEST = 5
TOP_FUNCTIONS = 3
# A phase span stands for no function of its own.
NO_SOURCE = ("~", 0)


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("quobe", "recording tests with quobe")
    group.addoption(
        "--quobe",
        action="store",
        nargs="?",
        const=DEFAULT_PATH,
        default=None,
        metavar="FILE",
        dest="quobe_path",
        help=f"record every test's calls as a tree of one recording (default {DEFAULT_PATH})",
    )
    group.addoption(
        "--quobe-slowest",
        action="store",
        type=int,
        default=SLOWEST,
        metavar="N",
        dest="quobe_slowest",
        help=f"slowest tests to list at the end, 0 for none (default {SLOWEST})",
    )
    group.addoption(
        "--quobe-c-calls",
        action="store_true",
        default=False,
        dest="quobe_c_calls",
        help="also record calls into C functions",
    )


def pytest_configure(config: pytest.Config) -> None:
    path = config.getoption("quobe_path")
    if path is None:
        return
    slowest = config.getoption("quobe_slowest")
    if slowest < 0:
        raise pytest.UsageError("--quobe-slowest takes a number of 0 or more")
    target = Path(config.invocation_params.dir, path)
    config.pluginmanager.register(
        TestRecorder(target, slowest, config.getoption("quobe_c_calls")), "quobe-recorder"
    )


def tree_id(nodeid: str) -> str:
    return clean_tree_id(nodeid)


@dataclass
class _Phase:
    name: str
    wall_start_us: float
    elapsed_us: float
    exception: str | None
    recording: Any


@dataclass
class _Test:
    nodeid: str
    phases: list[_Phase] = field(default_factory=list)
    outcome: str = "passed"


@dataclass
class SlowTest:
    nodeid: str
    outcome: str
    duration_us: float
    # (function, self time in µs), largest first.
    top: list[tuple[str, float]]


class TestRecorder:
    """The session's recorder: one `quobe.record` per test phase, assembled into trees at the
    end of the session."""

    __test__ = False  # not a test class, whatever its name

    def __init__(self, path: Path, slowest: int, c_calls: bool) -> None:
        self.path = path
        self.slowest = slowest
        self.c_calls = c_calls
        self.tests: dict[str, _Test] = {}
        self.stopped_because: str | None = None
        self.saved: tuple[int, int] | None = None
        self.save_error: str | None = None
        self.slow: list[SlowTest] = []

    # -- recording -------------------------------------------------------------------------

    def _phase(self, item: pytest.Item, name: str) -> Generator[None, Any, None]:
        if self.stopped_because is not None:
            yield
            return
        from quobe.recorder import record

        recorder = record(threads=False, c_calls=self.c_calls)
        wall_start_us = time.time_ns() / 1000.0
        started = time.perf_counter_ns()
        try:
            recorder.start()
        except RuntimeError as error:  # another recording runs in this process
            self.stopped_because = str(error)
            yield
            return
        outcome = yield
        try:
            recording = recorder.stop()
        except RuntimeError as error:  # the test stopped or replaced the recording itself
            self.stopped_because = str(error)
            return
        elapsed_us = (time.perf_counter_ns() - started) / 1000.0
        excinfo = outcome.excinfo
        exception = excinfo[0].__name__ if excinfo is not None else None
        test = self.tests.get(item.nodeid)
        if test is None:
            test = self.tests[item.nodeid] = _Test(item.nodeid)
        test.phases.append(_Phase(name, wall_start_us, elapsed_us, exception, recording))

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_setup(self, item: pytest.Item) -> Generator[None, Any, None]:
        yield from self._phase(item, "setup")

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_call(self, item: pytest.Item) -> Generator[None, Any, None]:
        yield from self._phase(item, "call")

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_teardown(self, item: pytest.Item) -> Generator[None, Any, None]:
        yield from self._phase(item, "teardown")

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        test = self.tests.get(report.nodeid)
        if test is None:
            return
        if report.failed:
            test.outcome = "failed" if report.when == "call" else "error"
        elif test.outcome != "passed":
            return
        elif hasattr(report, "wasxfail"):
            test.outcome = "xfailed" if report.skipped else "xpassed"
        elif report.skipped:
            test.outcome = "skipped"

    # -- the recording file and the report ---------------------------------------------------

    def pytest_sessionfinish(self, session: pytest.Session) -> None:
        from quobe.recording import Recording, save

        trees = self._trees()
        stats = self._stats()
        self.slow = slowest_tests(trees, self.slowest)
        try:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            save(Recording(trees, [stats] if stats is not None else []), str(self.path))
        except OSError as error:
            self.save_error = f"cannot write {self.path}: {error.strerror or error}"
            return
        self.saved = (len(trees), sum(tree.count for tree in trees))

    def _stats(self) -> ForestStats | None:
        """One statistics record for the session: the first phase's start, every phase's
        overhead."""
        records = [
            stats
            for test in self.tests.values()
            for phase in test.phases
            for stats in phase.recording.stats
        ]
        if not records:
            return None
        total = ForestStats()
        total.init_time_us = records[0].init_time_us
        total.overhead_us = sum(stats.overhead_us for stats in records)
        total.enabled = True
        return total

    def _trees(self) -> list[Tree]:
        # Names stay unique across every phase's recording before the phases become trees.
        unique_names(
            [
                tree
                for test in self.tests.values()
                for p in test.phases
                for tree in p.recording.trees
            ]
        )
        return [tree_of_test(test) for test in self.tests.values() if test.phases]

    def pytest_terminal_summary(self, terminalreporter: Any) -> None:
        write = terminalreporter.write_line
        terminalreporter.section("quobe")
        if self.stopped_because is not None:
            write(f"quobe: tests were not recorded from some point on: {self.stopped_because}")
        if self.save_error is not None:
            write(f"quobe: error: {self.save_error}")
            return
        if self.saved is None:
            return
        tests, spans = self.saved
        write(f"recording of {tests:,} tests ({spans:,} spans) written to {self.path}")
        if not self.slow:
            return
        write(f"slowest {len(self.slow)} tests, with their top functions by self time:")
        for slow in self.slow:
            write(f"{_ms(slow.duration_us):>12}  {printable(slow.nodeid)} ({slow.outcome})")
            for name, own in slow.top:
                write(f"{'':>12}    {_ms(own):>12}  {printable(name)}")


def _ms(us: float) -> str:
    return f"{us / 1000.0:,.3f} ms"


def _shift(roots: Iterable[Node], offset: float) -> None:
    for root in roots:
        for node, _depth in preorder(root):
            node.start += offset
            node.end += offset


def tree_of_test(test: _Test) -> Tree:
    """The tree of one test: its phases as top spans, each over the calls recorded in it."""
    wall_start = test.phases[0].wall_start_us
    functions: dict[str, Any] = {}
    tree = Tree(
        tree_id(test.nodeid),
        {
            FUNCTIONS_KEY: functions,
            "wall_start_us": wall_start,
            "pid": os.getpid(),
            "test": test.nodeid,
            "outcome": test.outcome,
        },
    )
    root = tree.root
    assert root is not None  # a new tree has its virtual root
    count = 0
    depth = 1
    for phase in test.phases:
        start = phase.wall_start_us - wall_start
        extra = {EXCEPTION_KEY: phase.exception} if phase.exception is not None else {}
        span = Node(phase.name, start, start + phase.elapsed_us, extra)
        functions[phase.name] = NO_SOURCE
        count += 1
        for recorded in phase.recording.trees:
            recorded_root = recorded.root
            if recorded_root is None:
                continue
            tops = recorded_root.nodes if is_virtual_node_(recorded_root) else [recorded_root]
            recorded_start = recorded.extra.get("wall_start_us", phase.wall_start_us)
            _shift(tops, recorded_start - wall_start)
            for top in tops:
                span.append(top)
                span.end = max(span.end, top.end)
            functions.update(functions_of(recorded))
            count += recorded.count
            depth = max(depth, recorded.depth + 1)
        root.append(span)
    tree.count = count
    tree.depth = depth
    return tree


def slowest_tests(trees: Iterable[Tree], limit: int) -> list[SlowTest]:
    from quobe.stats import collect

    found = []
    for tree in trees:
        phases = tree.root.nodes if tree.root is not None else []
        if not phases:
            continue
        # The time of the phases themselves: pytest's own work between them (making reports,
        # formatting a failure) is not the test's.
        duration = sum(phase.end - phase.start for phase in phases)
        own = [
            (function.function, function.self_us)
            for function in collect([tree]).functions
            if function.function not in PHASES and function.self_us > 0
        ]
        own.sort(key=lambda item: (-item[1], item[0]))
        found.append(
            SlowTest(
                str(tree.extra.get("test", tree.tid)),
                str(tree.extra.get("outcome", "")),
                duration,
                own[:TOP_FUNCTIONS],
            )
        )
    found.sort(key=lambda slow: -slow.duration_us)
    return found[:limit]
