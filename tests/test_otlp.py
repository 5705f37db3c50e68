"""OpenTelemetry export: the spans a real OTLP/HTTP receiver on 127.0.0.1 decodes."""

from __future__ import annotations

import json
import random
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

import quobe
from otlp_receiver import ReceivedSpan, running_receiver
from quobe import Tree, create_virtual_node_
from quobe.otlp import (
    ExportError,
    export_trees,
    function_name,
    http_exporter,
    thread_of,
    traces_endpoint,
)

WALL_START_US = 1_765_000_000_123_456.75


def recorded_tree(
    tid: str, pid: int, events: list[tuple[str, str, float, dict[str, object]]]
) -> Tree:
    """A tree as the recorder leaves it: events ("d" discover / "f" finish, name, µs, extra)."""
    functions: dict[str, tuple[str, int]] = {}
    tree = Tree(tid, {"functions": functions, "wall_start_us": WALL_START_US, "pid": pid})
    for kind, name, value, extra in events:
        if kind == "d":
            tree.discover(name, value, {})
            short = function_name(name)
            functions[name] = (
                ("~", 0)
                if short.startswith("builtins.")
                else (
                    f"/src/{short.split('.')[0]}.py",
                    10 + len(functions),
                )
            )
        else:
            tree.finish(name, value, extra)
    return tree


def sample_trees() -> list[Tree]:
    main = recorded_tree(
        "MainThread (140001)",
        4242,
        [
            ("d", "__main__.main", 0.25, {}),
            ("d", "__main__.load", 1.5, {}),
            ("d", "builtins.len", 2.0, {}),
            ("f", "builtins.len", 2.125, {}),
            ("f", "__main__.load", 10.0, {}),
            ("d", "/src/a.py:3:util.parse", 11.0, {}),
            ("f", "/src/a.py:3:util.parse", 12.5, {"exception": "ValueError"}),
            ("f", "__main__.main", 20.0, {}),
            ("d", "__main__.tail", 21.0, {}),
            ("f", "__main__.tail", 22.0, {"unfinished": True}),
        ],
    )
    worker = recorded_tree(
        "4243/Worker-1 (140002)",
        4243,
        [
            ("d", "pool.work", 5.0, {}),
            ("d", "pool.step", 5.5, {}),
            ("f", "pool.step", 6.0, {}),
            ("f", "pool.work", 7.0, {}),
        ],
    )
    return [main, worker]


def tree_nodes(tree: Tree) -> list:
    nodes, stack = [], list(tree.root.nodes)
    while stack:
        node = stack.pop()
        nodes.append(node)
        stack.extend(node.nodes)
    return nodes


def by_trace(spans: list[ReceivedSpan]) -> dict[bytes, list[ReceivedSpan]]:
    traces: dict[bytes, list[ReceivedSpan]] = {}
    for span in spans:
        traces.setdefault(span.trace_id, []).append(span)
    return traces


def test_every_node_arrives_as_a_span_of_its_trees_trace() -> None:
    trees = sample_trees()
    with running_receiver() as receiver:
        summary = export_trees(trees, http_exporter(receiver.url), service="checkout")
    spans = receiver.spans
    assert summary.spans == len(spans) == sum(tree.count for tree in trees) == 7
    assert summary.traces == 2 and summary.left_out == 0
    traces = by_trace(spans)
    assert len(traces) == 2
    for tree, trace_id in zip(trees, summary.trace_ids):
        trace = traces[trace_id.to_bytes(16, "big")]
        ids = {span.span_id: span for span in trace}
        assert len(ids) == len(trace) == tree.count
        # Top-level calls are the trace's roots; every other parent id resolves in the trace
        # to the span of the parent node.
        roots = [span for span in trace if not span.parent_span_id]
        assert [span.name for span in roots] == [node.name for node in tree.root.nodes]
        for span in trace:
            if span.parent_span_id:
                parent = ids[span.parent_span_id]
                assert parent.start_ns <= span.start_ns <= span.end_ns <= parent.end_ns
        # Unix ns: the wall-clock start in ns plus the node's offset in ns, each rounded once
        # (their sum in µs as a float would lose the sub-microsecond part).
        base_ns = round(WALL_START_US * 1000)
        expected = sorted(
            (node.name, base_ns + round(node.start * 1000), base_ns + round(node.end * 1000))
            for node in tree_nodes(tree)
        )
        assert sorted((s.name, s.start_ns, s.end_ns) for s in trace) == expected

    base_ns = round(WALL_START_US * 1000)
    named = {span.name: span for span in spans}
    # Sub-microsecond values survive: 2.125 µs after the start is 2,125 ns.
    assert named["builtins.len"].start_ns - base_ns == 2000
    assert named["builtins.len"].end_ns - base_ns == 2125
    assert named["__main__.load"].attributes == {
        "code.function.name": "__main__.load",
        "code.file.path": "/src/__main__.py",
        "code.line.number": 11,
        "thread.name": "MainThread",
        "thread.id": 140001,
    }
    # A C function has no file; a disambiguated name keeps its qualified name as the function.
    assert "code.file.path" not in named["builtins.len"].attributes
    assert named["/src/a.py:3:util.parse"].attributes["code.function.name"] == "util.parse"
    failed = named["/src/a.py:3:util.parse"]
    assert (failed.status_code, failed.status_message) == (2, "ValueError")
    assert failed.events == [("exception", failed.end_ns, {"exception.type": "ValueError"})]
    assert named["__main__.load"].status_code == 0 and not named["__main__.load"].events
    assert named["__main__.tail"].attributes["quobe.unfinished"] is True
    assert "quobe.unfinished" not in named["__main__.main"].attributes
    assert named["pool.step"].attributes["thread.name"] == "Worker-1"
    assert {span.resource["process.pid"] for span in spans} == {4242, 4243}
    assert {span.resource["service.name"] for span in spans} == {"checkout"}
    assert {span.scope for span in spans} == {"quobe"}


def test_large_tree_goes_in_batches_with_progress() -> None:
    # A 3,000-deep chain, then 2,000 siblings: deep nesting needs no recursion anywhere.
    depth, width = 3000, 2000
    events = [("d", f"m.f{i % 7}", float(i), {}) for i in range(depth)]
    events += [("f", f"m.f{i % 7}", 1e6 - i, {}) for i in reversed(range(depth))]
    for i in range(width):
        events += [("d", "m.leaf", 2e6 + 2 * i, {}), ("f", "m.leaf", 2e6 + 2 * i + 1, {})]
    tree = recorded_tree("MainThread (1)", 1, events)
    ticks: list[int] = []
    with running_receiver() as receiver:
        summary = export_trees(
            [tree], http_exporter(receiver.url), batch_size=999, tick=ticks.append
        )
    assert summary.spans == len(receiver.spans) == depth + width == tree.count
    assert receiver.requests == summary.batches == -(-tree.count // 999)
    assert ticks == [min(999 * k, tree.count) for k in range(1, summary.batches + 1)]
    ids = {span.span_id for span in receiver.spans}
    assert len(ids) == tree.count
    assert all(not s.parent_span_id or s.parent_span_id in ids for s in receiver.spans)
    assert Counter(bool(s.parent_span_id) for s in receiver.spans) == {
        True: depth - 1,
        False: 1 + width,
    }


def test_nodes_without_a_span_of_their_own_hand_their_children_up() -> None:
    tree = recorded_tree(
        "MainThread (1)",
        1,
        [
            ("d", "m.outer", 1.0, {}),
            ("d", "m.inner", 2.0, {}),
            ("f", "m.inner", 3.0, {}),
            ("f", "m.outer", 4.0, {}),
        ],
    )
    # A virtual node between the two, as consolidated or hand-built trees hold.
    outer = tree.root.nodes[0]
    virtual = create_virtual_node_()
    virtual.append(outer.nodes[0])
    outer.nodes = [virtual]
    with running_receiver() as receiver:
        summary = export_trees([tree], http_exporter(receiver.url))
    assert summary.left_out == 1
    named = {span.name: span for span in receiver.spans}
    assert set(named) == {"m.outer", "m.inner"}
    assert named["m.inner"].parent_span_id == named["m.outer"].span_id


def test_refused_batch_is_an_error_naming_what_was_sent() -> None:
    tree = sample_trees()[0]
    with running_receiver() as receiver:
        receiver.status = 400
        with pytest.raises(ExportError, match=r"refused a batch of 2 spans after 0 were sent"):
            export_trees([tree], http_exporter(receiver.url, timeout=5), batch_size=2)


def test_ids_are_unique_across_traces_and_runs() -> None:
    trees = sample_trees()
    with running_receiver() as receiver:
        export_trees(trees, http_exporter(receiver.url), rng=random.Random(1))
        export_trees(trees, http_exporter(receiver.url), rng=random.Random(2))
    assert len(by_trace(receiver.spans)) == 4
    assert len({(s.trace_id, s.span_id) for s in receiver.spans}) == len(receiver.spans) == 14


@pytest.mark.parametrize(
    ("url", "expected"),
    [
        ("http://127.0.0.1:4318", "http://127.0.0.1:4318/v1/traces"),
        ("http://collector:4318/", "http://collector:4318/v1/traces"),
        ("https://otel.example/custom/traces", "https://otel.example/custom/traces"),
    ],
)
def test_endpoint_without_path_gets_the_traces_path(url: str, expected: str) -> None:
    assert traces_endpoint(url) == expected


@pytest.mark.parametrize("url", ["localhost:4318", "ftp://host/", "http://"])
def test_endpoint_must_be_an_http_url(url: str) -> None:
    with pytest.raises(ValueError, match="is not an http"):
        traces_endpoint(url)


@pytest.mark.parametrize(
    ("tid", "expected"),
    [
        ("MainThread (140234561)", (None, "MainThread", 140234561)),
        ("812/Thread-3 (worker) (77)", (812, "Thread-3 (worker)", 77)),
        ("hand-made", (None, "hand-made", None)),
    ],
)
def test_thread_of_tree_id(tid: str, expected: tuple[object, ...]) -> None:
    assert thread_of(tid) == expected


def run_quobe(*args: str, cwd: Path, prelude: str = "") -> subprocess.CompletedProcess[str]:
    """`python -m quobe ARGS` in a child process; `prelude` runs before the command line."""
    code = f"{prelude}\nimport sys\nfrom quobe.cli import main\nsys.exit(main(sys.argv[1:]))"
    return subprocess.run(
        [sys.executable, "-c", code, *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )


def test_otlp_command_sends_a_recorded_program(tmp_path: Path) -> None:
    data = tmp_path / "data.json"
    data.write_text(json.dumps({"rows": [{"id": i, "tags": ["a", "b"]} for i in range(40)]}))
    recorded = subprocess.run(
        [sys.executable, "-m", "quobe", "run", "-o", "tool.quobe", "-m", "json.tool", str(data)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert recorded.returncode == 0, recorded.stderr
    recording = quobe.load(str(tmp_path / "tool.quobe"))
    nodes = sum(tree.count for tree in recording.trees)
    with running_receiver() as receiver:
        result = run_quobe(
            "otlp",
            "tool.quobe",
            "--endpoint",
            receiver.url,
            "--service",
            "json-tool",
            "--batch-size",
            "100",
            cwd=tmp_path,
        )
    assert result.returncode == 0, result.stderr
    assert f"sent {nodes:,} spans in {len(recording.trees)} traces" in result.stderr
    assert len(receiver.spans) == nodes > 100
    assert receiver.requests == -(-nodes // 100)
    ids = {span.span_id for span in receiver.spans}
    assert all(not s.parent_span_id or s.parent_span_id in ids for s in receiver.spans)
    named = {span.name: span for span in receiver.spans}
    decode = named["json.decoder.JSONDecoder.decode"]
    assert decode.attributes["code.file.path"].endswith("json/decoder.py")
    assert decode.attributes["code.function.name"] == "json.decoder.JSONDecoder.decode"
    assert {span.resource["service.name"] for span in receiver.spans} == {"json-tool"}
    wall_start_ns = round(recording.trees[0].extra["wall_start_us"] * 1000)
    assert min(span.start_ns for span in receiver.spans) >= wall_start_ns


@pytest.mark.parametrize(
    ("status", "endpoint", "message"),
    [
        (400, None, "refused a batch"),
        (200, "http://127.0.0.1:9", "refused a batch"),  # nothing listens on the discard port
        (200, "localhost:4318", "--endpoint: 'localhost:4318' is not an http"),
    ],
)
def test_otlp_command_failures_are_one_line(
    tmp_path: Path, status: int, endpoint: str | None, message: str
) -> None:
    recording = quobe.Recording(sample_trees(), [])
    quobe.save(recording, str(tmp_path / "r.quobe"))
    with running_receiver() as receiver:
        receiver.status = status
        result = run_quobe(
            "otlp",
            "r.quobe",
            "--endpoint",
            endpoint or receiver.url,
            "--timeout",
            "2",
            cwd=tmp_path,
        )
    assert result.returncode == 1
    assert result.stderr.startswith("quobe: error: ") and message in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1


def test_core_needs_no_opentelemetry(tmp_path: Path) -> None:
    # Importing the package and its command line loads no OpenTelemetry module...
    loaded = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys, quobe, quobe.cli; "
            "print(sorted(m for m in sys.modules if m.startswith('opentelemetry')))",
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert loaded.stdout.strip() == "[]", loaded.stderr
    # ... and without the SDK the otlp command says what to install.
    result = run_quobe(
        "otlp", "any.quobe", cwd=tmp_path, prelude="import sys; sys.modules['opentelemetry'] = None"
    )
    assert result.returncode == 1
    assert 'pip install "quobe[otel]"' in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize(
    ("wall_start_us", "node_end", "message"),
    [
        (1e308, 2.0, "its wall_start_us 1e+308 is out of range"),
        (-5e15, 2.0, "its wall_start_us -5000000000000000.0 is out of range"),
        (WALL_START_US, 1e306, "span 'm.f' from 1.0 to 1e+306 microseconds is out of range"),
    ],
    ids=["huge-wall-start", "before-1970", "huge-span-end"],
)
def test_otlp_command_refuses_times_out_of_range(
    tmp_path: Path, wall_start_us: float, node_end: float, message: str
) -> None:
    tree = Tree("MainThread (1)", {"wall_start_us": wall_start_us, "pid": 7})
    tree.discover("m.f", 1.0, {})
    tree.finish("m.f", node_end, {})
    quobe.save(quobe.Recording([tree], []), str(tmp_path / "r.quobe"))
    with running_receiver() as receiver:
        result = run_quobe(
            "otlp", "r.quobe", "--endpoint", receiver.url, "--timeout", "2", cwd=tmp_path
        )
    assert result.returncode == 1, result.stderr
    assert result.stderr.startswith("quobe: error: r.quobe: tree 'MainThread (1)': ")
    assert message in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1
    assert receiver.spans == []
