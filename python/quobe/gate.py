"""Call-count gates for tests: how often each function ran in a test, a baseline file of those
counts, and the checks that fail a test whose counts grew.

What a test's counts hold: the calls made under the test function itself during its call phase
(the function and everything it called on its thread), counted per function name
"<module>.<qualname>" without the "<file>:<line>:" prefix that tells apart functions sharing a
name (their counts are summed): so the counts do not depend on where a project is checked out.
Fixtures' setup and teardown, and pytest's own work around the call, are not counted. A test
whose function cannot be found among the calls (a test item that is not a Python function) has
every call of its call phase counted.

The baseline is a JSON document, {"format": "quobe-call-counts", "version": 1, "tests": {test id:
{function: calls}}}, written with sorted keys so that the same counts give the same bytes.

Nothing here knows pytest: python/quobe/pytest_plugin.py records the tests and calls these.
"""

from __future__ import annotations

import fnmatch
import json
import math
from collections import Counter
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from _quobe import Tree
from quobe.atomic import write_bytes
from quobe.conventions import clean_name, function_name
from quobe.text import printable
from quobe.walk import top_nodes

FORMAT = "quobe-call-counts"
VERSION = 1
DEFAULT_MAX_INCREASE = 10.0

Counts = dict[str, int]


class BaselineError(ValueError):
    """A baseline file that cannot be read: the message says why, in one line."""


# ---------------------------------------------------------------------------------------------
# Counting


def function_span_names(function: object) -> set[str]:
    """The span names the recorder gives `function` and the functions it wraps (through
    `__wrapped__`, as `functools.wraps` leaves them): "<module>.<qualname>" of their code."""
    names: set[str] = set()
    seen: set[int] = set()
    current: Any = function
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        current = getattr(current, "__func__", current)  # a bound method's function
        code = getattr(current, "__code__", None)
        namespace = getattr(current, "__globals__", None)
        qualname = getattr(code, "co_qualname", None)
        if isinstance(qualname, str) and isinstance(namespace, dict):
            module = namespace.get("__name__")
            if isinstance(module, str):
                names.add(clean_name(f"{module}.{qualname}"))
        current = getattr(current, "__wrapped__", None)
    return names


def call_counts(trees: Sequence[Tree], test_names: Iterable[str] = ()) -> Counts:
    """Calls per function name in `trees`, counting only the spans under the outermost spans
    named one of `test_names` (and those spans) when there are any; every span otherwise.

    The counting itself is the native walk of quobe.stats; the spans outside the test's spans
    (pytest's own calls around it, a few hundred) are walked here and taken off."""
    from quobe.stats import collect

    wanted = set(test_names)
    total: Counter[str] = Counter()
    for function in collect(trees).functions:
        total[function_name(function.function)] += function.calls
    if not wanted:
        return _positive(total)
    outside: Counter[str] = Counter()
    found = False
    stack = [top for tree in trees if tree.root is not None for top in top_nodes(tree.root)]
    while stack:
        node = stack.pop()
        name = function_name(node.name)
        if name in wanted:
            found = True
            continue
        outside[name] += 1
        stack.extend(node.nodes)
    if not found:
        return _positive(total)
    total.subtract(outside)
    return _positive(total)


def _positive(counts: Mapping[str, int]) -> Counts:
    return {name: count for name, count in counts.items() if count > 0}


# ---------------------------------------------------------------------------------------------
# The baseline file


def baseline_text(tests: Mapping[str, Mapping[str, int]]) -> str:
    document = {"format": FORMAT, "version": VERSION, "tests": tests}
    return json.dumps(document, sort_keys=True, indent=1) + "\n"


def write_baseline(path: str | Path, tests: Mapping[str, Mapping[str, int]]) -> None:
    """Write the counts of `tests` (test id -> function -> calls) to `path`, atomically."""
    write_bytes(baseline_text(tests).encode("ascii"), path)


def read_baseline(path: str | Path) -> dict[str, Counts]:
    """The counts of a baseline file, test id -> function -> calls. Raises FileNotFoundError
    for a missing file, BaselineError for anything that is not a baseline of this version."""
    try:
        data = Path(path).read_bytes()
    except FileNotFoundError:
        raise
    except OSError as error:
        raise BaselineError(f"cannot read {path}: {error.strerror or error}") from None
    try:
        document = json.loads(data)
    except (UnicodeDecodeError, ValueError) as error:
        raise BaselineError(f"{path} is not a call-count baseline: not JSON ({error})") from None
    return parse_baseline(document, str(path))


def parse_baseline(document: object, where: str) -> dict[str, Counts]:
    def wrong(why: str) -> BaselineError:
        return BaselineError(f"{where} is not a call-count baseline: {why}")

    if not isinstance(document, dict):
        raise wrong("not a JSON object")
    if document.get("format") != FORMAT:
        raise wrong(f'its "format" is {document.get("format")!r}, not "{FORMAT}"')
    version = document.get("version")
    if version != VERSION:
        raise wrong(f"version {version!r}, this quobe reads version {VERSION}")
    tests = document.get("tests")
    if not isinstance(tests, dict):
        raise wrong('"tests" is not an object')
    found: dict[str, Counts] = {}
    for test, counts in tests.items():
        if not isinstance(counts, dict):
            raise wrong(f"the counts of {printable(test)} are not an object")
        for function, calls in counts.items():
            if type(calls) is not int or calls < 0:
                raise wrong(f"{printable(test)}: {printable(function)} has {calls!r} calls")
        found[test] = counts
    return found


# ---------------------------------------------------------------------------------------------
# Checks


@dataclass(frozen=True)
class Growth:
    """A function called more often than the baseline allows."""

    function: str
    before: int
    after: int

    def describe(self) -> str:
        difference = self.after - self.before
        if self.before == 0:
            return f"{printable(self.function)}: {self.after:,} calls, none in the baseline"
        percent = 100.0 * difference / self.before
        return (
            f"{printable(self.function)}: {self.before:,} -> {self.after:,} calls "
            f"(+{difference:,}, +{percent:.0f}%)"
        )


def check_max_increase(
    before: Mapping[str, int], after: Mapping[str, int], max_increase: float
) -> list[Growth]:
    """The functions of `after` called more than `max_increase` percent more often than in
    `before` (a function missing from `before` had 0 calls), largest growth first."""
    grown = [
        Growth(function, before.get(function, 0), calls)
        for function, calls in after.items()
        # In whole numbers where they can be: 11 calls are 10 % more than 10, not 10.0000001 %.
        if calls * 100 > before.get(function, 0) * (100 + max_increase)
    ]
    grown.sort(key=lambda growth: (-(growth.after - growth.before), growth.function))
    return grown


def parse_max_increase(text: str) -> float:
    """The percent of --quobe-max-increase; ValueError for anything but a number >= 0."""
    value = float(text.strip().removesuffix("%"))
    if not math.isfinite(value) or value < 0:
        raise ValueError(text)
    return value


def growth_report(test: str, grown: Sequence[Growth], baseline: str, max_increase: float) -> str:
    lines = [
        f"quobe: {printable(test)} called {len(grown)} "
        f"function{'s' if len(grown) != 1 else ''} more often than its baseline in {baseline} "
        f"allows (+{max_increase:g}% at most):"
    ]
    lines += [f"  {growth.describe()}" for growth in grown]
    return "\n".join(lines)


def has_glob(pattern: str) -> bool:
    return any(c in pattern for c in "*?[")


def parse_max_calls(value: object) -> dict[str, int]:
    """The limits of the marker's `max_calls`: a dict of function name or glob -> calls at
    most. ValueError, with the reason, for anything else."""
    if not isinstance(value, Mapping) or not value:
        raise ValueError("max_calls takes a non-empty dict of function name or glob -> calls")
    limits: dict[str, int] = {}
    for pattern, limit in value.items():
        if not isinstance(pattern, str) or not pattern:
            raise ValueError(f"max_calls: {pattern!r} is not a function name or glob")
        if type(limit) is not int or limit < 0:
            raise ValueError(f"max_calls: the limit of {pattern!r} is {limit!r}, not a count")
        limits[pattern] = limit
    return limits


@dataclass(frozen=True)
class Excess:
    """A limit of the marker exceeded: the calls of every function its pattern matched."""

    pattern: str
    limit: int
    functions: tuple[tuple[str, int], ...]

    @property
    def calls(self) -> int:
        return sum(calls for _function, calls in self.functions)

    def describe(self) -> str:
        head = (
            f"{printable(self.pattern)}: {self.calls:,} calls, at most {self.limit:,} "
            f"(+{self.calls - self.limit:,})"
        )
        if not has_glob(self.pattern):
            return head
        parts = ", ".join(f"{printable(name)} {calls:,}" for name, calls in self.functions)
        return f"{head}: {parts}"


def check_max_calls(limits: Mapping[str, int], counts: Mapping[str, int]) -> list[Excess]:
    """The limits exceeded by `counts`. A name without *, ? or [ limits that function alone; a
    glob (fnmatch, matched against the whole name) limits the sum of the functions it matches."""
    exceeded = []
    for pattern, limit in limits.items():
        if has_glob(pattern):
            matched = [
                (name, calls)
                for name, calls in counts.items()
                if fnmatch.fnmatchcase(name, pattern)
            ]
        else:
            matched = [(pattern, counts[pattern])] if pattern in counts else []
        matched.sort(key=lambda item: (-item[1], item[0]))
        excess = Excess(pattern, limit, tuple(matched))
        if excess.calls > limit:
            exceeded.append(excess)
    return exceeded


def max_calls_report(test: str, exceeded: Sequence[Excess]) -> str:
    lines = [f"quobe: {printable(test)} made more calls than its quobe marker's max_calls allows:"]
    lines += [f"  {excess.describe()}" for excess in exceeded]
    return "\n".join(lines)
