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

Call-count gates (the counting and the baseline file are python/quobe/gate.py):
`--quobe-baseline FILE` writes how often each test called each function (the calls under the test
function in its call phase), `--quobe-compare FILE` fails each test that called some function
more than `--quobe-max-increase` percent (default 10) more often than FILE says, and the marker
`@pytest.mark.quobe(max_calls={"pkg.mod.function": 40, "pkg.db.*": 100})` fails a test that calls
a function more often than that; a glob limits the sum of the calls of the functions it matches.
Counts are exact: the same code makes the same counts on every run. These record the call phase
of the tests they check (and only of those), with or without `--quobe`. Under xdist each worker
records and checks its own tests, and the counts reach the baseline through the tests' reports.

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
from quobe.gate import (
    DEFAULT_MAX_INCREASE,
    BaselineError,
    Counts,
    call_counts,
    check_max_calls,
    check_max_increase,
    function_span_names,
    growth_report,
    max_calls_report,
    parse_max_calls,
    parse_max_increase,
    read_baseline,
    write_baseline,
)
from quobe.merge import unique_names
from quobe.text import printable
from quobe.units import plural
from quobe.walk import preorder

DEFAULT_PATH = "pytest.quobe"
PHASES = ("setup", "call", "teardown")
SLOWEST = 5
TOP_FUNCTIONS = 3
# A phase span stands for no function of its own.
NO_SOURCE = ("~", 0)
MARKER = "quobe"
# Tests named in the notes of the summary, at most.
LISTED = 10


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
    group.addoption(
        "--quobe-baseline",
        action="store",
        default=None,
        metavar="FILE",
        dest="quobe_baseline",
        help="write how often each test called each function to FILE (JSON)",
    )
    group.addoption(
        "--quobe-compare",
        action="store",
        default=None,
        metavar="FILE",
        dest="quobe_compare",
        help="fail each test that calls a function more often than the baseline FILE allows",
    )
    group.addoption(
        "--quobe-max-increase",
        action="store",
        default=None,
        metavar="PERCENT",
        dest="quobe_max_increase",
        help=f"growth of a function's calls that --quobe-compare lets pass "
        f"(default {DEFAULT_MAX_INCREASE:g})",
    )


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        f"{MARKER}(max_calls={{name or glob: calls}}): fail the test when it calls a function "
        "(a glob: the functions it matches, summed) more often than that",
    )
    slowest = config.getoption("quobe_slowest")
    if slowest < 0:
        raise pytest.UsageError("--quobe-slowest takes a number of 0 or more")
    here = config.invocation_params.dir
    path = config.getoption("quobe_path")
    gate = _gate_options(config, here)
    config.pluginmanager.register(
        TestRecorder(
            Path(here, path) if path is not None else None,
            slowest,
            config.getoption("quobe_c_calls"),
            gate,
        ),
        "quobe-recorder",
    )


@dataclass
class GateOptions:
    # Where to write the counts, None for nowhere (also in an xdist worker: the controller
    # writes what the workers' reports carry).
    baseline_path: Path | None = None
    # The counts to compare with, and the file they came from.
    compare: dict[str, Counts] | None = None
    compare_path: Path | None = None
    max_increase: float = DEFAULT_MAX_INCREASE
    # Whether every test's calls are counted (else only those of tests with the marker).
    count_all: bool = False
    worker: bool = False


def _gate_options(config: pytest.Config, here: Path) -> GateOptions:
    gate = GateOptions(worker=hasattr(config, "workerinput"))
    increase = config.getoption("quobe_max_increase")
    compare = config.getoption("quobe_compare")
    baseline = config.getoption("quobe_baseline")
    if increase is not None:
        if compare is None:
            raise pytest.UsageError("quobe: error: --quobe-max-increase goes with --quobe-compare")
        try:
            gate.max_increase = parse_max_increase(increase)
        except ValueError:
            raise pytest.UsageError(
                f"quobe: error: --quobe-max-increase takes a percent of 0 or more, not {increase!r}"
            ) from None
    if compare is not None:
        gate.compare_path = Path(here, compare)
        try:
            gate.compare = read_baseline(gate.compare_path)
        except FileNotFoundError:
            raise pytest.UsageError(
                f"quobe: error: no baseline at {compare} (write one with --quobe-baseline)"
            ) from None
        except BaselineError as error:
            raise pytest.UsageError(f"quobe: error: {error}") from None
    if baseline is not None:
        gate.baseline_path = Path(here, baseline)
        if gate.baseline_path.is_dir():
            raise pytest.UsageError(f"quobe: error: --quobe-baseline {baseline} is a folder")
    gate.count_all = compare is not None or baseline is not None
    return gate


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

    def __init__(
        self, path: Path | None, slowest: int, c_calls: bool, gate: GateOptions | None = None
    ) -> None:
        # None: no recording file, only the call phases that the gate counts are recorded.
        self.path = path
        self.gate = gate if gate is not None else GateOptions()
        # Counts of the call phase just recorded, until its report takes them.
        self.counts: dict[str, Counts] = {}
        # What the tests' reports said (in an xdist controller, the workers' reports).
        self.baseline: dict[str, Counts] = {}
        self.left_out: list[str] = []
        self.checked = 0
        self.exceeded: list[str] = []
        self.unchecked: list[str] = []
        self.uncounted: list[str] = []
        self.baseline_error: str | None = None
        self.slowest = slowest
        self.c_calls = c_calls
        self.tests: dict[str, _Test] = {}
        self.stopped_because: str | None = None
        self.saved: tuple[int, int] | None = None
        self.save_error: str | None = None
        self.slow: list[SlowTest] = []

    # -- recording -------------------------------------------------------------------------

    def _phase(self, item: pytest.Item, name: str) -> Generator[None, Any, None]:
        count = name == "call" and (
            self.gate.count_all or item.get_closest_marker(MARKER) is not None
        )
        if (self.path is None and not count) or self.stopped_because is not None:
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
        if count:
            self.counts[item.nodeid] = call_counts(recording.trees, _test_names(item))
        if self.path is None:
            return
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

    # -- the gate ------------------------------------------------------------------------------

    @pytest.hookimpl(hookwrapper=True, tryfirst=True)
    def pytest_runtest_makereport(
        self, item: pytest.Item, call: pytest.CallInfo[None]
    ) -> Generator[None, Any, None]:
        outcome = yield
        if call.when != "call":
            return
        report: pytest.TestReport = outcome.get_result()
        counts = self.counts.pop(item.nodeid, None)
        # Applied once pytest's own hooks made the report what it is (an xfail, a skip).
        if not report.passed or hasattr(report, "wasxfail"):
            return
        gate = self.gate
        failures = []
        marker = item.get_closest_marker(MARKER)
        limits = None
        if marker is not None:
            try:
                if marker.args or set(marker.kwargs) != {"max_calls"}:
                    raise ValueError("takes max_calls={function name or glob: calls} only")
                limits = parse_max_calls(marker.kwargs["max_calls"])
            except ValueError as error:
                failures.append(f"quobe: error: the {MARKER} marker of {item.nodeid}: {error}")
        # What the report tells the session (in an xdist controller, the worker's report).
        state = None
        if counts is None:
            if gate.count_all or limits is not None:
                state = "uncounted"
        else:
            if gate.baseline_path is not None:
                report.quobe_calls = counts  # type: ignore[attr-defined]
            if gate.compare is not None:
                before = gate.compare.get(item.nodeid)
                state = "unchecked" if before is None else "checked"
                if before is not None:
                    grown = check_max_increase(before, counts, gate.max_increase)
                    if grown:
                        state = "grew"
                        where = gate.compare_path.name if gate.compare_path else ""
                        failures.append(growth_report(item.nodeid, grown, where, gate.max_increase))
            if limits:
                exceeded = check_max_calls(limits, counts)
                if exceeded:
                    failures.append(max_calls_report(item.nodeid, exceeded))
        if failures:
            report.outcome = "failed"
            report.longrepr = "\n\n".join(failures)
        if state is not None:
            report.quobe_gate = state  # type: ignore[attr-defined]

    def _gate_report(self, report: pytest.TestReport) -> None:
        nodeid = report.nodeid
        calls = getattr(report, "quobe_calls", None)
        if self.gate.baseline_path is not None:
            if report.passed and isinstance(calls, dict):
                self.baseline[nodeid] = calls
            elif report.failed:
                self.left_out.append(nodeid)
        state = getattr(report, "quobe_gate", None)
        if state in ("checked", "grew"):
            self.checked += 1
        if state == "grew":
            self.exceeded.append(nodeid)
        # A test that failed for another reason (its marker) is no note.
        if state == "unchecked" and report.passed:
            self.unchecked.append(nodeid)
        if state == "uncounted" and report.passed:
            self.uncounted.append(nodeid)

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        if report.when == "call":
            self._gate_report(report)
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
        baseline = self.gate.baseline_path
        if baseline is not None and not self.gate.worker:
            try:
                baseline.parent.mkdir(parents=True, exist_ok=True)
                write_baseline(baseline, self.baseline)
            except OSError as error:
                self.baseline_error = f"cannot write {baseline}: {error.strerror or error}"
                # A run asked for a baseline that it did not write fails, whatever its tests did.
                if session.exitstatus == pytest.ExitCode.OK:
                    session.exitstatus = pytest.ExitCode.USAGE_ERROR
        if self.path is None:
            return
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

    def _gate_summary(self) -> list[str]:
        gate = self.gate
        lines = []
        if gate.compare is not None and gate.compare_path is not None:
            where = gate.compare_path.name
            lines.append(
                f"call counts of {plural(self.checked, 'test')} checked against {where}: "
                f"{len(self.exceeded):,} grew beyond +{gate.max_increase:g}%"
            )
            if self.unchecked and not self.checked:
                lines.append(
                    f"note: no test of this session is in {where}: "
                    "is it the baseline of another suite?"
                )
            if self.unchecked:
                lines.append(
                    f"note: {plural(len(self.unchecked), 'test')} with no baseline in {where} "
                    "passed unchecked:"
                )
                lines += _listed(self.unchecked)
        if self.uncounted:
            lines.append(
                f"note: the calls of {plural(len(self.uncounted), 'test')} could not be "
                "counted (not recorded): passed unchecked:"
            )
            lines += _listed(self.uncounted)
        if gate.baseline_path is not None and not gate.worker:
            if self.baseline_error is not None:
                lines.append(f"quobe: error: {self.baseline_error}")
            else:
                lines.append(
                    f"call counts of {plural(len(self.baseline), 'test')} written to "
                    f"{gate.baseline_path}"
                )
            if self.left_out:
                lines.append(
                    f"note: {plural(len(self.left_out), 'test')} failed and "
                    f"{'is' if len(self.left_out) == 1 else 'are'} left out:"
                )
                lines += _listed(self.left_out)
        return lines

    def pytest_terminal_summary(self, terminalreporter: Any) -> None:
        write = terminalreporter.write_line
        gate_lines = self._gate_summary()
        if self.path is None and not gate_lines and self.stopped_because is None:
            return
        terminalreporter.section("quobe")
        if self.stopped_because is not None:
            write(f"quobe: tests were not recorded from some point on: {self.stopped_because}")
        for line in gate_lines:
            write(line)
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


def _listed(nodeids: list[str]) -> list[str]:
    lines = [f"  {printable(nodeid)}" for nodeid in nodeids[:LISTED]]
    if len(nodeids) > LISTED:
        lines.append(f"  and {len(nodeids) - LISTED:,} more")
    return lines


def _test_names(item: pytest.Item) -> set[str]:
    """The span names of the test's function, if it has one."""
    try:
        function = getattr(item, "obj", None)
    except Exception:  # a test item's own property, which may raise anything
        return set()
    return function_span_names(function) if function is not None else set()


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
