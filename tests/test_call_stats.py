"""The per-function statistics walk (`_quobe.call_stats`) and its Python view (`quobe.stats`)."""

from __future__ import annotations

import json
import math
import pstats
import signal
import subprocess
import sys
from collections import Counter
from pathlib import Path
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quobe
import quobe
from quobe.stats import collect, matches, sorted_functions, summary_lines
from quobe.walk import select_trees

# A call: (name, self time before the children, children, self time after them).
Call = tuple[str, float, list[Any], float]


def build_tree(calls: list[Call], tid: str = "MainThread (1)", start: float = 0.0) -> _quobe.Tree:
    """A tree through discover/finish from nested calls, with a function table as recorded."""
    tree = _quobe.Tree(tid, {"functions": {}})
    tree.mode = 2  # keep zero-length calls, as a lossless recording does
    clock = start
    names: set[str] = set()
    stack: list[tuple[Call, int]] = [(call, 0) for call in reversed(calls)]
    while stack:
        (name, before, children, after), state = stack.pop()
        if state == 0:
            names.add(name)
            tree.discover(name, clock, {})
            clock += before
            stack.append(((name, before, children, after), 1))
            stack.extend((child, 0) for child in reversed(children))
        else:
            clock += after
            tree.finish(name, clock, {})
    tree.extra["functions"] = {name: (f"/src/{name}.py", len(name)) for name in names}
    return tree


def as_dicts(trees: list[_quobe.Tree], max_depth: int = 0) -> tuple[dict, dict, float, int]:
    functions, edges, recorded, visited = _quobe.call_stats(trees, max_depth)
    by_name = {name: rest for name, *rest in functions}
    names = [f[0] for f in functions]
    by_pair = {(names[a], names[b]): rest for a, b, *rest in edges}
    return by_name, by_pair, recorded, visited


def reference(trees: list[_quobe.Tree], max_depth: int = 0) -> tuple[dict, dict, float, int]:
    """The same figures by the definitions, straight from the nodes (recursion is fine here:
    the generated trees are small)."""
    functions: dict[str, list[float]] = {}
    edges: dict[tuple[str, str], list[float]] = {}
    recorded = 0.0
    visited = 0

    def length(node: _quobe.Node) -> float:
        span = node.end - node.start
        return span if math.isfinite(span) and span > 0 else 0.0

    def visit(node: _quobe.Node, parent: str | None, open_f: Counter, open_e: Counter, depth: int):
        nonlocal visited
        visited += 1
        span = length(node)
        f = functions.setdefault(node.name, [0, 0, 0.0, 0.0, 0.0])
        f[0] += 1
        f[1] += open_f[node.name] == 0
        f[2] += span if open_f[node.name] == 0 else 0.0
        f[3] += max(0.0, span - sum(length(c) for c in node.nodes))
        f[4] = max(f[4], span)
        pair = (parent, node.name)
        if parent is not None:
            e = edges.setdefault(pair, [0, 0, 0.0, 0.0])
            e[0] += 1
            e[1] += open_e[pair] == 0
            e[2] += span if open_e[pair] == 0 else 0.0
            e[3] += max(0.0, span - sum(length(c) for c in node.nodes))
        if max_depth and depth >= max_depth:
            return
        open_f[node.name] += 1
        open_e[pair] += 1
        for child in node.nodes:
            visit(child, node.name, open_f, open_e, depth + 1)
        open_f[node.name] -= 1
        open_e[pair] -= 1

    for tree in trees:
        root = tree.root
        tops = root.nodes if _quobe.is_virtual_node_(root) else [root]
        for top in tops:
            recorded += length(top)
            visit(top, None, Counter(), Counter(), 1)
    return functions, edges, recorded, visited


def assert_same(got: tuple, want: tuple) -> None:
    got_f, got_e, got_recorded, got_visited = got
    want_f, want_e, want_recorded, want_visited = want
    assert got_visited == want_visited
    assert got_recorded == pytest.approx(want_recorded)
    assert got_f.keys() == want_f.keys() and got_e.keys() == want_e.keys()
    for name, figures in want_f.items():
        assert got_f[name][:2] == figures[:2], name
        assert got_f[name][2:] == pytest.approx(figures[2:]), name
    for pair, figures in want_e.items():
        assert got_e[pair][:2] == figures[:2], pair
        assert got_e[pair][2:] == pytest.approx(figures[2:]), pair


# ---------------------------------------------------------------------------------------------
# Exact figures on small programs


def test_calls_total_self_and_max_of_a_small_program() -> None:
    # main [0, 60] > a [10, 30] > b [12, 20]; a [30, 50]; b [50, 60]
    tree = build_tree(
        [("main", 10, [("a", 2, [("b", 8, [], 0)], 10), ("a", 20, [], 0), ("b", 10, [], 0)], 0)]
    )
    functions, edges, recorded, visited = as_dicts([tree])
    assert visited == 5
    assert recorded == 60.0
    # (calls, primitive calls, total, self, max)
    assert functions == {
        "main": [1, 1, 60.0, 10.0, 60.0],
        "a": [2, 2, 40.0, 32.0, 20.0],
        "b": [2, 2, 18.0, 18.0, 10.0],
    }
    # (calls, primitive calls, total, self)
    assert edges == {
        ("main", "a"): [2, 2, 40.0, 32.0],
        ("a", "b"): [1, 1, 8.0, 8.0],
        ("main", "b"): [1, 1, 10.0, 10.0],
    }


def test_recursion_counts_the_outermost_call_once_as_cprofile_does() -> None:
    # f > f > f (a direct recursion), then f > g > f (through another function).
    inner = ("f", 1, [], 1)
    tree = build_tree([("f", 1, [("f", 1, [inner], 1), ("g", 1, [("f", 2, [], 0)], 1)], 1)])
    functions, edges, _recorded, _visited = as_dicts([tree])
    outer = 1 + (1 + 2 + 1) + (1 + 2 + 1) + 1  # 10
    assert functions["f"] == [4, 1, outer, 1 + 1 + 1 + 1 + 2 + 1 + 1, outer]
    assert functions["g"] == [1, 1, 4.0, 2.0, 4.0]
    # The pair f -> f is open inside itself once: its inner call counts as a call, not as time.
    assert edges[("f", "f")] == [2, 1, 4.0, 4.0]
    assert edges[("f", "g")] == [1, 1, 4.0, 2.0]
    assert edges[("g", "f")] == [1, 1, 2.0, 2.0]


def test_threads_merge_by_name_and_a_real_root_is_a_call() -> None:
    first = build_tree([("job", 5, [("step", 3, [], 0)], 0)], "MainThread (1)")
    second = build_tree([("step", 7, [], 0)], "worker (2)")
    # A root that is not virtual stands for a call itself.
    bare = _quobe.Tree("bare (3)", {})
    bare.root = _quobe.Node("job", 0.0, 2.0)
    functions, edges, recorded, visited = as_dicts([first, second, bare])
    assert (visited, recorded) == (4, 8.0 + 7.0 + 2.0)
    assert functions["step"][:3] == [2, 2, 10.0]
    assert functions["job"][:3] == [2, 2, 10.0]
    assert set(edges) == {("job", "step")}


def test_a_node_shared_by_two_parents_counts_once_per_path() -> None:
    tree = _quobe.Tree("t", {})
    shared = _quobe.Node("leaf", 1.0, 3.0)
    for start in (0.0, 10.0):
        parent = _quobe.Node("parent", start, start + 5.0)
        parent.append(shared)
        tree.root.append(parent)
    functions, _edges, _recorded, visited = as_dicts([tree])
    assert visited == 4
    assert functions["leaf"][:4] == [2, 2, 4.0, 4.0]
    assert functions["parent"][3] == pytest.approx(6.0)


@pytest.mark.parametrize(
    ("start", "end"),
    [(0.0, math.inf), (math.nan, 1.0), (5.0, 1.0), (-math.inf, math.inf)],
)
def test_a_span_that_is_not_a_finite_length_counts_as_a_call_of_length_zero(
    start: float, end: float
) -> None:
    tree = _quobe.Tree("t", {})
    odd = _quobe.Node("odd", start, end)
    odd.append(_quobe.Node("child", 0.0, 1.0))
    tree.root.append(odd)
    functions, edges, recorded, _visited = as_dicts([tree])
    assert functions["odd"] == [1, 1, 0.0, 0.0, 0.0]
    assert functions["child"] == [1, 1, 1.0, 1.0, 1.0]
    assert edges[("odd", "child")][:3] == [1, 1, 1.0]
    assert recorded == 0.0


def test_the_depth_limit_keeps_deeper_time_out_of_self_time() -> None:
    tree = build_tree([("a", 1, [("b", 1, [("c", 5, [], 0)], 1)], 1)])
    functions, edges, _recorded, visited = as_dicts([tree], max_depth=2)
    assert visited == 2 and set(functions) == {"a", "b"} and set(edges) == {("a", "b")}
    # b's time in c is still not b's own.
    assert functions["b"][2:4] == [7.0, 2.0]


def test_no_trees_roots_or_calls() -> None:
    empty = _quobe.Tree("empty", {})
    rootless = _quobe.Tree("rootless", {})
    rootless.root = None
    assert _quobe.call_stats([]) == ([], [], 0.0, 0)
    assert _quobe.call_stats([empty, rootless]) == ([], [], 0.0, 0)
    with pytest.raises(TypeError, match="not None"):
        _quobe.call_stats([empty, None])  # type: ignore[list-item]


# ---------------------------------------------------------------------------------------------
# Against the definitions, on random programs


def calls_strategy() -> st.SearchStrategy[list[Call]]:
    names = st.sampled_from(["a", "b", "c", "d"])  # few names: plenty of recursion
    times = st.sampled_from([0.0, 0.5, 1.0, 2.25, 7.0])
    call = st.recursive(
        st.tuples(names, times, st.just([]), times),
        lambda inner: st.tuples(names, times, st.lists(inner, max_size=4), times),
        max_leaves=30,
    )
    return st.lists(call, min_size=0, max_size=4)


@settings(max_examples=150, deadline=None)
@given(threads=st.lists(calls_strategy(), min_size=1, max_size=3), max_depth=st.integers(0, 4))
def test_figures_match_the_definitions(threads: list[list[Call]], max_depth: int) -> None:
    trees = [build_tree(calls, f"t{i} ({i})") for i, calls in enumerate(threads)]
    assert_same(as_dicts(trees, max_depth), reference(trees, max_depth))


# ---------------------------------------------------------------------------------------------
# Deep, cyclic and interrupted walks


def chain(levels: int, name: str = "rec") -> _quobe.Tree:
    tree = _quobe.Tree("chain", {})
    for level in range(levels):
        tree.discover(name, float(level), {})
    for level in range(levels):
        tree.finish(name, float(levels + level), {})
    return tree


def test_a_chain_far_deeper_than_any_native_stack() -> None:
    levels = 200_000
    functions, edges, recorded, visited = as_dicts([chain(levels)])
    # Level d spans [d, 2 * levels - 1 - d]: each level's own time is 2, the innermost's 1.
    outer = 2.0 * levels - 1
    assert visited == levels and recorded == outer
    calls, primitive, total, self_time, longest = functions["rec"]
    assert (calls, primitive, total, longest) == (levels, 1, outer, outer)
    assert self_time == pytest.approx(outer)
    assert edges[("rec", "rec")][:3] == [levels - 1, 1, outer - 2.0]


@pytest.mark.slow
def test_a_chain_a_million_levels_deep() -> None:
    functions, _edges, _recorded, visited = as_dicts([chain(1_000_000)])
    assert visited == 1_000_000 and functions["rec"][1] == 1


def test_a_node_linked_below_itself_is_refused() -> None:
    tree = _quobe.Tree("loop", {})
    a = _quobe.Node("a", 0.0, 1.0)
    b = _quobe.Node("b", 0.0, 1.0)
    a.append(b)
    b.append(a)
    tree.root.append(a)
    try:
        with pytest.raises(ValueError, match="linked below itself"):
            _quobe.call_stats([tree])
    finally:
        b.nodes = []


def test_progress_is_reported_and_an_exception_from_it_stops_the_walk() -> None:
    tree = build_tree([("f", 0.1, [], 0.1)] * 140_000)
    seen: list[int] = []
    _quobe.call_stats([tree], 0, seen.append)
    assert seen == [65_536, 131_072]

    class Stop(Exception):
        pass

    def stop(count: int) -> None:
        raise Stop(count)

    with pytest.raises(Stop):
        _quobe.call_stats([tree], 0, stop)


def test_ctrl_c_reaches_its_handler_and_a_handler_that_drops_the_tree_is_safe() -> None:
    trees = [build_tree([("f", 0.1, [("g", 0.1, [], 0.1)], 0.1)] * 70_000)]
    dropped: list[int] = []

    def drop_everything(count: int) -> None:
        # What a signal handler could do between two checks: empty and drop the trees.
        if trees:
            trees[0].root.nodes = []
            trees.clear()
        dropped.append(count)

    functions, _edges, _recorded, visited = _quobe.call_stats(trees, 0, drop_everything)
    assert dropped and visited == 140_000 and functions[0][1] == 70_000

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        tree = build_tree([("f", 0.1, [], 0.1)] * 70_000)
        with pytest.raises(KeyboardInterrupt):
            _quobe.call_stats([tree], 0, lambda count: signal.raise_signal(signal.SIGINT))
    finally:
        signal.signal(signal.SIGINT, previous)


# ---------------------------------------------------------------------------------------------
# The Python view


def test_collect_places_functions_and_links_edges() -> None:
    tree = build_tree([("main", 1, [("work", 5, [], 0), ("work", 3, [], 0)], 1)])
    tree.extra["functions"]["main"] = ["/src/main.py", 7]  # a list reads as well as a tuple
    tree.extra["functions"]["odd"] = ("no line",)  # malformed entries are left alone
    profile = collect([tree])
    by_name = {f.function: f for f in profile.functions}
    assert (by_name["main"].file, by_name["main"].line) == ("/src/main.py", 7)
    assert by_name["work"].location == "/src/work.py:4"
    assert by_name["work"].mean_us == pytest.approx(4.0)
    (edge,) = profile.edges
    assert (edge.caller.function, edge.callee.function, edge.calls) == ("main", "work", 2)
    assert [f.function for f in sorted_functions(profile.functions, "self")] == ["work", "main"]
    assert [f.function for f in sorted_functions(profile.functions, "calls")] == ["work", "main"]
    assert [f.function for f in sorted_functions(profile.functions, "total")] == ["main", "work"]


@pytest.mark.parametrize(
    ("pattern", "expected"),
    [
        ("json", True),  # part of the module name
        ("decoder.py", True),  # part of the file
        ("json.*.raw_decode", True),  # a shell pattern on the name
        ("*/lib/*", True),  # on the file
        ("Json", False),  # case counts
        ("xml*", False),
    ],
)
def test_filter_matches_module_or_file(pattern: str, expected: bool) -> None:
    tree = build_tree([("json.decoder.JSONDecoder.raw_decode", 1, [], 0)])
    tree.extra["functions"]["json.decoder.JSONDecoder.raw_decode"] = (
        "/usr/lib/python3.11/json/decoder.py",
        343,
    )
    (function,) = collect([tree]).functions
    assert matches(function, pattern) is expected


@pytest.mark.parametrize(
    ("wanted", "chosen"),
    [
        ("MainThread (140234561)", ["MainThread (140234561)"]),
        ("MainThread", ["MainThread (140234561)"]),
        ("77", ["worker (77)", "12/worker (77)"]),
        ("worker", ["worker (77)", "12/worker (77)"]),
        ("12/worker (77)", ["12/worker (77)"]),
    ],
)
def test_select_trees_by_tid_name_or_ident(wanted: str, chosen: list[str]) -> None:
    trees = [_quobe.Tree(tid, {}) for tid in ("MainThread (140234561)", "worker (77)")]
    trees.append(_quobe.Tree("12/worker (77)", {}))
    assert [tree.tid for tree in select_trees(trees, wanted)] == chosen
    with pytest.raises(LookupError, match="no thread 'nobody'.*MainThread"):
        select_trees(trees, "nobody")


def test_summary_lines_list_the_top_functions_by_self_time() -> None:
    class Recording:
        trees = [build_tree([("main", 1, [("hot", 50, [], 0)] * 3 + [("cold", 1, [], 0)], 1)])]

    lines = summary_lines(Recording(), 2)
    assert lines[0] == (
        "top 2 functions by self time (5 calls of 3 functions in 1 thread, 153 µs recorded):"
    )
    assert lines[2].split() == [
        *("3", "150", "µs", "150", "µs", "98.0%", "50.0", "µs", "hot", "/src/hot.py:3")
    ]
    assert lines[3].split()[-2:] == ["main", "/src/main.py:4"]
    assert len(lines) == 4

    class Empty:
        trees: list[_quobe.Tree] = []

    assert summary_lines(Empty()) == ["no calls were recorded"]


# ---------------------------------------------------------------------------------------------
# Self time never above total time


def test_self_time_of_a_recursion_stays_within_its_total_despite_rounding(tmp_path: Path) -> None:
    # f [0, 346.224] > f [0, 84.042]: the self times, 84.042 and then 262.182, add up one bit
    # above the outer call's length, which is the total.
    assert 84.042 + (346.224 - 84.042) > 346.224
    tree = _quobe.Tree("MainThread (1)", {"functions": {"f": ("/src/f.py", 1)}})
    outer = _quobe.Node("f", 0.0, 346.224)
    outer.append(_quobe.Node("f", 0.0, 84.042))
    tree.root.append(outer)
    functions, edges, _recorded, _visited = as_dicts([tree])
    assert functions["f"] == [2, 1, 346.224, 346.224, 346.224]
    assert edges[("f", "f")] == [1, 1, 84.042, 84.042]

    # What the commands print and write: the same figures, and pstats' tt <= ct.
    record = tmp_path / "rec.quobe"
    quobe.save(quobe.Recording(trees=[tree]), str(record))
    command = [sys.executable, "-m", "quobe"]
    done = subprocess.run(
        [*command, "stats", str(record), "--json"], capture_output=True, text=True, check=True
    )
    (row,) = json.loads(done.stdout)
    assert row["self_us"] == row["total_us"] == 346.224
    out = tmp_path / "rec.prof"
    subprocess.run(
        [*command, "pstats", str(record), "-o", str(out)], capture_output=True, check=True
    )
    (entry,) = pstats.Stats(str(out)).stats.values()  # type: ignore[attr-defined]
    _cc, _nc, tt, ct, _callers = entry
    assert tt <= ct


def hand_built_calls() -> st.SearchStrategy[Any]:
    """Spans of any times, nested or not: callees may stick out of their callers, and some
    spans never end or have no length at all."""
    names = st.sampled_from(["f", "g", "h"])
    times = st.one_of(
        st.floats(0.0, 1e4).map(lambda t: round(t, 3)),
        st.sampled_from([math.inf, math.nan, -1.0]),
    )
    leaf = st.tuples(names, times, times, st.just([]))
    return st.recursive(
        leaf,
        lambda inner: st.tuples(names, times, times, st.lists(inner, max_size=4)),
        max_leaves=25,
    )


def hand_built_node(call: Any) -> _quobe.Node:
    name, start, end, callees = call
    node = _quobe.Node(name, start, end)
    for callee in callees:
        node.append(hand_built_node(callee))
    return node


@settings(max_examples=300, deadline=None)
@given(tops=st.lists(hand_built_calls(), max_size=4), max_depth=st.integers(0, 3))
def test_self_time_never_exceeds_total_time(tops: list[Any], max_depth: int) -> None:
    tree = _quobe.Tree("t", {})
    for top in tops:
        tree.root.append(hand_built_node(top))
    functions, edges, recorded, _visited = _quobe.call_stats([tree], max_depth)
    assert math.isfinite(recorded) and recorded >= 0.0
    for name, _calls, _primitive, total, own, longest in functions:
        assert 0.0 <= own <= total, name
        assert 0.0 <= longest < math.inf, name
    for caller, callee, _calls, _primitive, total, own in edges:
        assert 0.0 <= own <= total, (caller, callee)
