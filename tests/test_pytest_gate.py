"""Call-count gates of the pytest plugin: `--quobe-baseline`, `--quobe-compare` and the `quobe`
marker, run through pytester (in process, and in subprocesses for xdist)."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

pytest_plugins = ["pytester"]

# N: how many times test_parse parses; the fixture parses in setup and teardown, which the
# gate does not count.
SUITE = """
import json

import pytest

N = @N@


def parse(n):
    return [json.loads("[1]") for _ in range(n)]


@pytest.fixture
def warm():
    parse(7)
    yield
    parse(7)


def test_parse(warm):
    assert len(parse(N)) == N


@pytest.mark.parametrize("k", [1, 2])
def test_steady(k):
    parse(k)
"""

PARSE = "test_gate.py::test_parse"


def write_suite(pytester: pytest.Pytester, n: int, extra: str = "") -> None:
    pytester.makepyfile(test_gate=SUITE.replace("@N@", str(n)) + extra)


def run(pytester: pytest.Pytester, *args: str) -> pytest.RunResult:
    return pytester.runpytest("-p", "no:cacheprovider", *args)


def baseline_of(path: Path) -> dict[str, dict[str, int]]:
    document = json.loads(path.read_text())
    assert (document["format"], document["version"]) == ("quobe-call-counts", 1)
    return document["tests"]


@pytest.fixture
def baseline(pytester: pytest.Pytester) -> Path:
    """A baseline written by the suite with N = 10."""
    write_suite(pytester, 10)
    run(pytester, "--quobe-baseline=counts.json").assert_outcomes(passed=3)
    return pytester.path / "counts.json"


def test_baseline_holds_the_call_phase_by_function_name(
    pytester: pytest.Pytester, baseline: Path
) -> None:
    tests = baseline_of(baseline)
    assert sorted(tests) == [PARSE, "test_gate.py::test_steady[1]", "test_gate.py::test_steady[2]"]
    parse = tests[PARSE]
    # The test's own 10 parses; the fixture's 14 in setup and teardown are not counted.
    assert parse["json.loads"] == 10
    assert parse["test_gate.parse"] == 1 and parse["test_gate.test_parse"] == 1
    assert "test_gate.warm" not in parse
    # Nothing of pytest's own work around the test function.
    assert not [name for name in parse if name.startswith(("_pytest", "pluggy"))]
    assert tests["test_gate.py::test_steady[2]"]["json.loads"] == 2
    # Names, not paths: nothing depends on where the project lives.
    assert str(pytester.path) not in baseline.read_text()
    text = baseline.read_text()
    assert text == json.dumps(json.loads(text), sort_keys=True, indent=1) + "\n"


def test_same_suite_passes_against_its_baseline_twice_and_rewrites_it_identically(
    pytester: pytest.Pytester, baseline: Path
) -> None:
    first = baseline.read_bytes()
    for _ in range(2):
        result = run(pytester, "--quobe-compare=counts.json")
        result.assert_outcomes(passed=3)
        result.stdout.fnmatch_lines(
            ["*call counts of 3 tests checked against counts.json: 0 grew*"]
        )
    run(pytester, "--quobe-baseline=counts.json").assert_outcomes(passed=3)
    assert baseline.read_bytes() == first
    assert not list(pytester.path.glob("*.quobe"))  # the gate alone writes no recording


@pytest.mark.parametrize(
    ("n", "options", "fails"),
    [
        (11, [], False),  # exactly +10 %
        (12, [], True),
        (12, ["--quobe-max-increase=20"], False),
        (12, ["--quobe-max-increase=19.9"], True),
        (11, ["--quobe-max-increase=0"], True),
        (3, ["--quobe-max-increase=0"], False),  # fewer calls always pass
    ],
)
def test_growth_beyond_the_limit_fails_the_test(
    pytester: pytest.Pytester, baseline: Path, n: int, options: list[str], fails: bool
) -> None:
    write_suite(pytester, n)
    result = run(pytester, "--quobe-compare=counts.json", *options)
    result.assert_outcomes(passed=2 + (not fails), failed=int(fails))
    if fails:
        result.stdout.fnmatch_lines(
            [
                f"quobe: {PARSE} called 3 functions more often than its baseline in "
                "counts.json allows*",
                f"  json.loads: 10 -> {n} calls (+{n - 10}, +{(n - 10) * 10}%)",
                "*call counts of 3 tests checked against counts.json: 1 grew*",
            ]
        )
    else:
        result.stdout.no_fnmatch_line("*more often than its baseline*")


def test_a_function_new_in_a_test_is_growth(pytester: pytest.Pytester, baseline: Path) -> None:
    source = (pytester.path / "test_gate.py").read_text()
    (pytester.path / "test_gate.py").write_text(
        source.replace("parse(k)", "parse(k)\n    json.dumps(k)")
    )
    result = run(pytester, "--quobe-compare=counts.json")
    result.assert_outcomes(passed=1, failed=2)
    result.stdout.fnmatch_lines(["  json.dumps: 1 calls, none in the baseline"])


def test_tests_without_a_baseline_pass_with_a_note(
    pytester: pytest.Pytester, baseline: Path
) -> None:
    write_suite(pytester, 10, "\n\ndef test_new():\n    parse(50)\n")
    result = run(pytester, "--quobe-compare=counts.json")
    result.assert_outcomes(passed=4)
    result.stdout.fnmatch_lines(
        [
            "*call counts of 3 tests checked*",
            "note: 1 test with no baseline in counts.json passed unchecked:",
            "  test_gate.py::test_new",
        ]
    )
    result.stdout.no_fnmatch_line("*another suite*")


def test_a_baseline_of_another_suite_fails_nothing(pytester: pytest.Pytester) -> None:
    write_suite(pytester, 10)
    other = {"format": "quobe-call-counts", "version": 1, "tests": {"a.py::t": {"f": 1}}}
    (pytester.path / "other.json").write_text(json.dumps(other))
    result = run(pytester, "--quobe-compare=other.json")
    result.assert_outcomes(passed=3)
    result.stdout.fnmatch_lines(
        [
            "note: no test of this session is in other.json: is it the baseline of another suite?",
            "note: 3 tests with no baseline in other.json passed unchecked:",
        ]
    )


def test_failed_tests_are_left_out_of_the_baseline(pytester: pytest.Pytester) -> None:
    write_suite(pytester, 10, "\n\ndef test_broken():\n    parse(2)\n    assert False\n")
    result = run(pytester, "--quobe-baseline=counts.json")
    result.assert_outcomes(passed=3, failed=1)
    assert "test_gate.py::test_broken" not in baseline_of(pytester.path / "counts.json")
    result.stdout.fnmatch_lines(
        ["*call counts of 3 tests written to*", "note: 1 test failed and is left out:"]
    )


@pytest.mark.parametrize(
    ("max_calls", "fails", "report"),
    [
        ('{"json.loads": 4}', False, None),
        ('{"json.loads": 3}', True, "  json.loads: 4 calls, at most 3 (+1)"),
        # A name without a glob is the whole name, not a part of it.
        ('{"json.load": 0}', False, None),
        ('{"test_gate.parse": 1}', False, None),
        # A glob sums the functions it matches: loads, decode and raw_decode, 4 each.
        ('{"json.*": 12}', False, None),
        (
            '{"json.*": 11}',
            True,
            "  json.*: 12 calls, at most 11 (+1): json.decoder.JSONDecoder.decode 4, "
            "json.decoder.JSONDecoder.raw_decode 4, json.loads 4",
        ),
        ('{"json.decoder.*decode": 8, "nothing.*": 0}', False, None),
        ('{"*.raw_decode": 3, "json.loads": 4}', True, "  *.raw_decode: 4 calls, at most 3*"),
    ],
)
def test_marker_limits_calls(
    pytester: pytest.Pytester, max_calls: str, fails: bool, report: str | None
) -> None:
    # The fixture's own parses (setup and teardown) count for nothing.
    write_suite(
        pytester,
        10,
        f"\n\n@pytest.mark.quobe(max_calls={max_calls})\ndef test_limited(warm):\n    parse(4)\n",
    )
    # The marker works without any option, and with --strict-markers (it is registered).
    result = run(pytester, "--strict-markers")
    result.assert_outcomes(passed=3 + (not fails), failed=int(fails))
    if report is not None:
        result.stdout.fnmatch_lines(
            [
                "quobe: test_gate.py::test_limited made more calls than its quobe marker's "
                "max_calls allows:",
                report,
            ]
        )


@pytest.mark.parametrize(
    "arguments",
    ["max_calls=3", "max_calls={}", 'max_calls={"f": -1}', 'max_calls={"f": 1.5}', '{"f": 1}'],
)
def test_a_wrong_marker_fails_its_test_clearly(pytester: pytest.Pytester, arguments: str) -> None:
    pytester.makepyfile(
        test_marked=f"import pytest\n\n@pytest.mark.quobe({arguments})\ndef test_one():\n    pass\n"
    )
    result = run(pytester)
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["quobe: error: the quobe marker of test_marked.py::test_one: *"])
    result.stdout.no_fnmatch_line("*Traceback*")


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b'{"format": "quobe-call-counts", ', "*not JSON*"),
        (b"\xff\xfe", "*not JSON*"),
        (b"[1, 2]", "*not a JSON object*"),
        (b'{"format": "coverage", "tests": {}}', "*its \"format\" is 'coverage'*"),
        (b'{"format": "quobe-call-counts", "version": 2, "tests": {}}', "*version 2*"),
        (b'{"format": "quobe-call-counts", "version": 1, "tests": []}', '*"tests" is not*'),
        (
            b'{"format": "quobe-call-counts", "version": 1, "tests": {"t": {"f": "3"}}}',
            "*t: f has '3' calls*",
        ),
        (
            b'{"format": "quobe-call-counts", "version": 1, "tests": {"t": {"f": true}}}',
            "*t: f has True calls*",
        ),
    ],
)
def test_a_file_that_is_no_baseline_is_a_usage_error(
    pytester: pytest.Pytester, content: bytes, message: str
) -> None:
    write_suite(pytester, 10)
    (pytester.path / "bad.json").write_bytes(content)
    result = run(pytester, "--quobe-compare=bad.json")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["ERROR: quobe: error: *bad.json is not a call-count baseline*"])
    result.stderr.fnmatch_lines([message])
    assert "Traceback" not in result.stderr.str() + result.stdout.str()


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (
            ["--quobe-compare=missing.json"],
            "ERROR: quobe: error: no baseline at missing.json (write one with --quobe-baseline)",
        ),
        (
            ["--quobe-compare=counts.json", "--quobe-max-increase=-1"],
            "ERROR: quobe: error: --quobe-max-increase takes a percent of 0 or more, not '-1'",
        ),
        (
            ["--quobe-compare=counts.json", "--quobe-max-increase=nan"],
            "ERROR: quobe: error: --quobe-max-increase takes a percent of 0 or more, not 'nan'",
        ),
        (
            ["--quobe-max-increase=5"],
            "ERROR: quobe: error: --quobe-max-increase goes with --quobe-compare",
        ),
        (["--quobe-baseline=."], "ERROR: quobe: error: --quobe-baseline . is a folder"),
    ],
)
def test_wrong_options_are_usage_errors(
    pytester: pytest.Pytester, baseline: Path, options: list[str], message: str
) -> None:
    result = run(pytester, *options)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([message])


def test_a_baseline_that_cannot_be_written_fails_the_run(pytester: pytest.Pytester) -> None:
    write_suite(pytester, 10)
    (pytester.path / "taken").write_text("a file, not a folder")
    result = run(pytester, "--quobe-baseline=taken/x.json")
    result.assert_outcomes(passed=3)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stdout.fnmatch_lines(["quobe: error: cannot write *taken/x.json: *"])


def test_tests_that_cannot_be_recorded_pass_with_a_note(
    pytester: pytest.Pytester, baseline: Path
) -> None:
    # As under `python -m quobe run -m pytest`: a recording runs before any test does.
    pytester.makeconftest(
        """
        import quobe

        def pytest_configure(config):
            config._outer = quobe.record(threads=False).start()

        def pytest_unconfigure(config):
            config._outer.stop()
        """
    )
    write_suite(pytester, 50)
    result = run(pytester, "--quobe-compare=counts.json")
    result.assert_outcomes(passed=3)
    result.stdout.fnmatch_lines(
        [
            "quobe: tests were not recorded from some point on: *",
            "note: the calls of 3 tests could not be counted (not recorded): passed unchecked:",
        ]
    )


def test_exitfirst_stops_at_the_first_test_over_its_baseline(
    pytester: pytest.Pytester, baseline: Path
) -> None:
    write_suite(pytester, 10)
    source = (pytester.path / "test_gate.py").read_text()
    (pytester.path / "test_gate.py").write_text(source.replace("parse(k)", "parse(k * 3)"))
    result = run(pytester, "--quobe-compare=counts.json", "-x")
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*test_steady?1?*more often than its baseline*"])
    result.stdout.no_fnmatch_line("*test_steady?2?*more often*")


def test_under_xdist_workers_count_and_the_baseline_is_the_same(
    pytester: pytest.Pytester, baseline: Path
) -> None:
    pytest.importorskip("xdist")
    workers = ("-p", "xdist", "-n", "2", "-p", "no:cacheprovider")
    result = pytester.runpytest_subprocess(*workers, "--quobe-baseline=parallel.json")
    result.assert_outcomes(passed=3)
    assert (pytester.path / "parallel.json").read_bytes() == baseline.read_bytes()

    write_suite(pytester, 20)
    result = pytester.runpytest_subprocess(*workers, "--quobe-compare=counts.json")
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines(
        ["*json.loads: 10 -> 20 calls (+10, +100%)", "*checked against counts.json: 1 grew*"]
    )
