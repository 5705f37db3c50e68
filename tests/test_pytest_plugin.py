"""The pytest plugin, run through pytest's own pytester: `--quobe[=FILE]` records each test."""

from __future__ import annotations

import pytest

import quobe
from quobe.walk import preorder

pytest_plugins = ["pytester"]

SUITE = """
import json
import time

import pytest


def busy(ms):
    end = time.perf_counter() + ms / 1000
    while time.perf_counter() < end:
        pass


def parse_many(n):
    return [json.loads('{"a": [1, 2, 3]}') for _ in range(n)]


@pytest.fixture
def resource():
    busy(5)
    yield "r"
    busy(3)


def test_slow(resource):
    # Well above what a failing test's report costs under the sanitizers (~150 ms), so that
    # this test is the slowest on any machine.
    busy(500)
    parse_many(10)


def test_fails():
    busy(1)
    assert parse_many(1) == []


@pytest.mark.parametrize("n", [1, 2])
def test_quick(n):
    assert len(parse_many(n)) == n


@pytest.mark.skip(reason="not today")
def test_skipped():
    pass
"""


def names_below(node: quobe.Node) -> set[str]:
    return {child.name for child, _depth in preorder(node)} - {node.name}


@pytest.fixture
def suite(pytester: pytest.Pytester) -> pytest.Pytester:
    pytester.makepyfile(test_suite=SUITE)
    return pytester


def test_each_test_is_a_tree_of_its_phases(suite: pytest.Pytester) -> None:
    result = suite.runpytest("--quobe=out/tests.quobe", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=3, failed=1, skipped=1)
    recording = quobe.load(str(suite.path / "out" / "tests.quobe"))
    trees = {tree.extra["test"]: tree for tree in recording.trees}
    assert list(trees) == [
        "test_suite.py::test_slow",
        "test_suite.py::test_fails",
        "test_suite.py::test_quick[1]",
        "test_suite.py::test_quick[2]",
        "test_suite.py::test_skipped",
    ]
    # A tree id cannot hold brackets; the exact test id is in the extra.
    assert trees["test_suite.py::test_quick[2]"].tid == "test_suite.py::test_quick_2_"
    assert {tree.extra["outcome"] for tree in recording.trees} == {"passed", "failed", "skipped"}
    assert trees["test_suite.py::test_fails"].extra["outcome"] == "failed"

    slow = trees["test_suite.py::test_slow"]
    setup, call, teardown = slow.root.nodes
    assert [setup.name, call.name, teardown.name] == ["setup", "call", "teardown"]
    assert setup.start >= 0 and setup.end <= call.start and call.end <= teardown.start
    # Fixture code runs in setup and teardown, the test function in call.
    assert "test_suite.resource" in names_below(setup)
    assert "test_suite.resource" in names_below(teardown)
    assert {"test_suite.test_slow", "test_suite.busy", "json.loads"} <= names_below(call)
    assert "test_suite.test_slow" not in names_below(setup)
    assert call.end - call.start >= 60_000
    for phase in (setup, call, teardown):
        for node, _depth in preorder(phase):
            assert phase.start <= node.start <= node.end <= phase.end
            assert node.name in slow.extra["functions"]
    assert slow.count == sum(1 for top in slow.root.nodes for _ in preorder(top))
    assert slow.extra["wall_start_us"] > 1.6e15 and isinstance(slow.extra["pid"], int)

    failed_call = trees["test_suite.py::test_fails"].root.nodes[1]
    assert failed_call.extra == {"exception": "AssertionError"}
    skipped = trees["test_suite.py::test_skipped"].root.nodes
    assert [phase.name for phase in skipped] == ["setup", "teardown"]
    assert skipped[0].extra == {"exception": "Skipped"}
    assert len(recording.stats) == 1 and recording.stats[0].enabled

    # The slowest test comes first, with its busiest function by self time.
    lines = result.stdout.lines
    start = lines.index(next(line for line in lines if "slowest 5 tests" in line))
    assert "test_suite.py::test_slow (passed)" in lines[start + 1]
    assert lines[start + 2].split()[-1] == "test_suite.busy"
    assert any("written to" in line and "tests.quobe" in line for line in lines)


def test_off_unless_asked(suite: pytest.Pytester) -> None:
    result = suite.runpytest("-p", "no:cacheprovider")
    result.assert_outcomes(passed=3, failed=1, skipped=1)
    assert not list(suite.path.glob("*.quobe"))
    # The plugin is loaded (listed among the plugins) but prints no section of its own.
    result.stdout.fnmatch_lines(["plugins:*quobe-*"])
    result.stdout.no_fnmatch_line("*= quobe =*")
    # The option comes from the installed entry point.
    assert "--quobe=[FILE]" in suite.runpytest("--help").stdout.str()


def test_default_file_and_slowest_count(suite: pytest.Pytester) -> None:
    result = suite.runpytest("--quobe", "--quobe-slowest=2", "-k", "quick or slow")
    result.assert_outcomes(passed=3, deselected=2)
    recording = quobe.load(str(suite.path / "pytest.quobe"))
    assert len(recording.trees) == 3
    result.stdout.fnmatch_lines(["*slowest 2 tests*", "*test_slow (passed)*"])
    assert sum(line.endswith("(passed)") for line in result.stdout.lines) == 2


def test_session_recorded_elsewhere_is_left_alone_with_a_note(pytester: pytest.Pytester) -> None:
    # As under `python -m quobe run -m pytest --quobe`: a recording runs before any test does.
    pytester.makeconftest(
        """
        import quobe

        def pytest_configure(config):
            config._outer = quobe.record(threads=False).start()

        def pytest_unconfigure(config):
            config._outer.stop()
        """
    )
    pytester.makepyfile(test_one="def test_one():\n    assert sum(range(4)) == 6\n")
    result = pytester.runpytest("--quobe")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["*quobe: tests were not recorded from some point on: *"])
    assert quobe.load(str(pytester.path / "pytest.quobe")).trees == []
