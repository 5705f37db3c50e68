"""The command line `python -m quobe`, end to end through a subprocess."""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
from stream_files import encode_v1

import _quobe
import quobe

REPO = Path(__file__).resolve().parents[1]
WORKLOAD = REPO / "examples" / "workload.py"


def cli_env(**changes: str) -> dict[str, str]:
    """The environment for the subprocess: the same `quobe` and `_quobe` as this test run."""
    env = dict(os.environ)
    own = [
        str(Path(quobe.__file__).resolve().parents[1]),
        str(Path(_quobe.__file__).resolve().parent),
    ]
    inherited = [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(own + inherited)
    env["PYTHONIOENCODING"] = "utf-8"
    env.update(changes)
    return env


def quobe_cli(
    *args: str, cwd: Path, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quobe", *args],
        cwd=cwd,
        env=env if env is not None else cli_env(),
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=300,
    )


def assert_one_line_error(done: subprocess.CompletedProcess[str], *fragments: str) -> None:
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("quobe: error: ")
    for fragment in fragments:
        assert fragment in lines[0]


def write_record(path: Path, tree: _quobe.Tree) -> Path:
    path.write_text(_quobe.serialize_tree_(tree) + "\n", encoding="utf-8")
    return path


def build_demo_tree() -> _quobe.Tree:
    """job [100, 200] > parse [110, 130] {rows: 3}, load [130, 190] > read [140, 180];
    then tail [220, 230]."""
    tree = _quobe.Tree("demo", {})
    events = [
        ("discover", "job", 100.0, {}),
        ("discover", "parse", 110.0, {}),
        ("finish", "parse", 130.0, {"rows": 3}),
        ("discover", "load", 130.0, {"file": "a.csv"}),
        ("discover", "read", 140.0, {}),
        ("finish", "read", 180.0, {}),
        ("finish", "load", 190.0, {}),
        ("finish", "job", 200.0, {}),
        ("discover", "tail", 220.0, {}),
        ("finish", "tail", 230.0, {}),
    ]
    for kind, name, value, extra in events:
        getattr(tree, kind)(name, value, extra)
    return tree


@pytest.fixture
def demo_record(tmp_path: Path) -> Path:
    return write_record(tmp_path / "demo.quobe", build_demo_tree())


def all_nodes(tree: _quobe.Tree) -> list[_quobe.Node]:
    root = tree.root
    assert root is not None
    found = []
    stack = [root]
    while stack:
        node = stack.pop()
        found.append(node)
        stack.extend(reversed(node.nodes))
    return found


# ---------------------------------------------------------------------------------------------
# Bad record files, the same for every reading command


@pytest.mark.parametrize("command", ["show", "dot", "chrome"])
@pytest.mark.parametrize(
    ("content", "fragments"),
    [
        (None, ["cannot read", "No such file"]),
        ("", ["is empty"]),
        ("\n", ["is empty"]),
        (b"t1^\xff\xfe", ["not UTF-8"]),
        ("hello", ["not a recording", "'hello'"]),
        ("n1*[a,1.0,2.0,0$0#]", ["not a recording"]),
        ("t1^a,b,x", ["not a readable recording", "ValueError"]),
        ("t2^,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]", ["not a readable recording"]),
        ("t1^,,0,0,1,1,1e-07,0#%n1*", ["not a readable recording"]),
        ("t1^,,0,0,1,1,1e-07,99#{}%n1*[a,1.0,2.0,0$0#]", ["not a readable recording"]),
        ("t1^,,0,0,1,1,1e-07,0#%n1*[a,1.0,2.0,99999999999$0#]", ["not a readable recording"]),
    ],
    ids=[
        "missing",
        "empty",
        "blank",
        "not-utf8",
        "text",
        "node-record",
        "short-header",
        "version-2",
        "no-root",
        "long-extra",
        "nid-too-big",
    ],
)
def test_bad_record_files_give_one_line_errors(
    tmp_path: Path, command: str, content: str | bytes | None, fragments: list[str]
) -> None:
    path = tmp_path / "input.quobe"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content, encoding="utf-8")
    done = quobe_cli(command, str(path), cwd=tmp_path)
    assert_one_line_error(done, *fragments)
    assert done.stdout == ""


@pytest.mark.parametrize("command", ["show", "dot", "chrome"])
@pytest.mark.parametrize("damage", ["truncated", "bit-flip", "no-trailer"])
def test_damaged_version_1_recordings_give_one_line_errors(
    tmp_path: Path, command: str, damage: str
) -> None:
    path = tmp_path / "damaged.quobe"
    data = bytearray(encode_v1([build_demo_tree()], [_quobe.ForestStats()]))
    if damage == "truncated":
        del data[len(data) // 2 :]
    elif damage == "bit-flip":
        data[len(data) // 2] ^= 0x08
    else:
        del data[data.rindex(b"end ") :]
    path.write_bytes(data)
    done = quobe_cli(command, str(path), cwd=tmp_path)
    assert_one_line_error(
        done, "damaged.quobe", "truncated" if damage != "bit-flip" else "corrupted"
    )
    assert done.stdout == ""


def test_a_directory_is_not_a_record(tmp_path: Path) -> None:
    assert_one_line_error(
        quobe_cli("show", str(tmp_path), cwd=tmp_path), "cannot read", "directory"
    )


def test_a_command_is_required() -> None:
    done = quobe_cli(cwd=REPO)
    assert done.returncode == 2
    assert "usage:" in done.stderr and "Traceback" not in done.stderr


# ---------------------------------------------------------------------------------------------
# Recordings of several threads


def thread_tree(tid: str, name: str, start: float, pid: int) -> _quobe.Tree:
    tree = _quobe.Tree(tid, {"pid": pid})
    tree.discover(name, start, {})
    tree.finish(name, start + 5.0, {})
    return tree


@pytest.fixture
def threads_recording(tmp_path: Path) -> Path:
    path = tmp_path / "threads.quobe"
    trees = [
        thread_tree("MainThread (11)", "__main__.main", 1.0, 40),
        thread_tree("worker (22)", "__main__.work", 2.0, 40),
    ]
    quobe.save(quobe.Recording(trees, [_quobe.ForestStats()]), path)
    return path


@pytest.mark.parametrize(
    ("thread", "shown"),
    [
        (None, ["__main__.main", "__main__.work"]),
        ("worker", ["__main__.work"]),
        ("22", ["__main__.work"]),
        ("MainThread (11)", ["__main__.main"]),
    ],
)
def test_show_takes_every_thread_or_the_one_asked_for(
    tmp_path: Path, threads_recording: Path, thread: str | None, shown: list[str]
) -> None:
    options = ["--thread", thread] if thread is not None else []
    done = quobe_cli("show", str(threads_recording), *options, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [line.split()[0] for line in lines if not line.startswith("(")] == shown
    assert len([line for line in lines if line.startswith("(🌳 id=")]) == len(shown)


def test_an_unknown_thread_is_one_line(tmp_path: Path, threads_recording: Path) -> None:
    done = quobe_cli("show", str(threads_recording), "--thread", "nope", cwd=tmp_path)
    assert_one_line_error(done, "no thread 'nope'", "MainThread (11), worker (22)")


def test_dot_and_chrome_draw_every_thread(tmp_path: Path, threads_recording: Path) -> None:
    done = quobe_cli("dot", str(threads_recording), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    for label in ("MainThread (11)", "worker (22)", "__main__.main", "__main__.work"):
        assert (
            f'"{label}"' in done.stdout or f"label={label}" in done.stdout or label in done.stdout
        )
    done = quobe_cli("chrome", str(threads_recording), "-o", "t.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    trace = json.loads((tmp_path / "t.json").read_text(encoding="utf-8"))
    events = check_trace_event_format(trace)
    threads = {
        event["tid"]: event["args"]["name"]
        for event in trace["traceEvents"]
        if event["name"] == "thread_name"
    }
    assert sorted(threads.values()) == ["MainThread (11)", "worker (22)"]
    assert {(threads[e["tid"]], e["name"], e["pid"]) for e in events} == {
        ("MainThread (11)", "__main__.main", 40),
        ("worker (22)", "__main__.work", 40),
    }


@pytest.mark.graphviz
def test_every_thread_is_in_the_picture(
    tmp_path: Path, threads_recording: Path, graphviz_dot: str
) -> None:
    done = quobe_cli("dot", str(threads_recording), "-o", "t.svg", "--shape", "box", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    svg = (tmp_path / "t.svg").read_text(encoding="utf-8")
    for label in ("MainThread (11)", "worker (22)", "__main__.main", "__main__.work"):
        assert f">{label}</text>" in svg


# ---------------------------------------------------------------------------------------------
# show


def test_show_prints_the_outline(tmp_path: Path, demo_record: Path) -> None:
    done = quobe_cli("show", str(demo_record), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # Longest children first, spans and offsets in readable units.
    assert done.stdout.splitlines() == [
        "(🌳 id=demo,c=5,x=0,d=4,m=0,o=1)",
        "job  start=+0 µs  span=100 µs",
        "  load  start=+30.0 µs  span=60.0 µs  file=a.csv",
        "    read  start=+40.0 µs  span=40.0 µs",
        "  parse  start=+10.0 µs  span=20.0 µs  rows=3",
        "tail  start=+120 µs  span=10.0 µs",
    ]
    assert done.stderr == ""


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        (
            ["--absolute", "--depth", "1"],
            [
                "job  start=100  span=100 µs",
                "  … 2 children below the depth limit (80.0 µs in all)",
                "tail  start=220  span=10.0 µs",
            ],
        ),
        (
            ["--width", "1", "--order", "time"],
            [
                "job  start=+0 µs  span=100 µs",
                "  parse  start=+10.0 µs  span=20.0 µs  rows=3",
                "  … 1 more child (60.0 µs in all)",
                "… 1 more child (10.0 µs in all)",
            ],
        ),
        (
            ["--width", "1"],
            [
                "job  start=+0 µs  span=100 µs",
                "  load  start=+30.0 µs  span=60.0 µs  file=a.csv",
                "    read  start=+40.0 µs  span=40.0 µs",
                "  … 1 more child (20.0 µs in all)",
                "… 1 more child (10.0 µs in all)",
            ],
        ),
        (
            ["--depth", "2", "--width", "0", "--order", "time"],
            [
                "job  start=+0 µs  span=100 µs",
                "  parse  start=+10.0 µs  span=20.0 µs  rows=3",
                "  load  start=+30.0 µs  span=60.0 µs  file=a.csv",
                "    … 1 child below the depth limit (40.0 µs in all)",
                "tail  start=+120 µs  span=10.0 µs",
            ],
        ),
    ],
)
def test_show_limits_depth_and_width(
    tmp_path: Path, demo_record: Path, options: list[str], expected: list[str]
) -> None:
    done = quobe_cli("show", str(demo_record), *options, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1:] == expected


def test_show_refuses_negative_limits(tmp_path: Path, demo_record: Path) -> None:
    assert_one_line_error(
        quobe_cli("show", str(demo_record), "--depth", "-1", cwd=tmp_path), "--depth"
    )


def test_show_escapes_control_characters_in_names(tmp_path: Path) -> None:
    tree = _quobe.Tree("odd", {})
    tree.mode = 1
    tree.discover("two\nlines", 1.0, {"note": "a\tb"})
    tree.finish("two\nlines", 2.0, {})
    done = quobe_cli("show", str(write_record(tmp_path / "odd.quobe", tree)), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1] == "two\\nlines  start=+0 µs  span=1.00 µs  note=a\\tb"


# ---------------------------------------------------------------------------------------------
# dot


def test_dot_writes_the_trees_dot_text(tmp_path: Path, demo_record: Path) -> None:
    tree = build_demo_tree()
    done = quobe_cli("dot", str(demo_record), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # The command line draws boxes unless told otherwise; the text is the tree's own.
    assert done.stdout == tree.to_dot_string("box") + "\n"

    for out in ("tree.dot", "tree.gv"):
        done = quobe_cli("dot", str(demo_record), "-o", out, "--shape", "circle", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert (tmp_path / out).read_text(encoding="utf-8") == tree.to_dot_string("circle")
        assert done.stdout == ""


def test_native_warnings_stay_out_of_the_dot_on_stdout(tmp_path: Path) -> None:
    extra = "{'a': inf}"  # what str() writes for an infinite float; it cannot be read back
    record = f"t1^w,,0,1,2,1,1e-07,0#%n1*[None,inf,inf,0$0#[a,1.0,2.0,0${len(extra)}#{extra}]]"
    path = tmp_path / "warn.quobe"
    path.write_text(record, encoding="utf-8")
    done = quobe_cli("dot", str(path), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("digraph tree{") and "warning" not in done.stdout
    assert "warning: {'a': inf}" in done.stderr


@pytest.mark.graphviz
@pytest.mark.parametrize(
    ("suffix", "magic"), [(".svg", b"<?xml"), (".png", b"\x89PNG"), (".pdf", b"%PDF")]
)
def test_dot_renders_pictures_through_graphviz(
    tmp_path: Path, demo_record: Path, graphviz_dot: str, suffix: str, magic: bytes
) -> None:
    out = tmp_path / f"tree{suffix}"
    done = quobe_cli("dot", str(demo_record), "-o", str(out), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    data = out.read_bytes()
    assert data.startswith(magic)
    if suffix == ".svg":
        text = data.decode("utf-8")
        assert "<svg" in text
        for name in ("job", "parse", "load", "read", "tail"):
            assert f">{name}</text>" in text
        # The longest leaf ("read", 40) is drawn as a record that shows its span.
        assert ">40.000000 </text>" in text or ">40.000000</text>" in text


@pytest.mark.graphviz
def test_run_then_render_the_example_as_svg(tmp_path: Path, graphviz_dot: str) -> None:
    assert quobe_cli("run", str(WORKLOAD), cwd=tmp_path).returncode == 0
    done = quobe_cli("dot", "workload.quobe", "-o", "tree.svg", "--shape", "box", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    svg = (tmp_path / "tree.svg").read_text(encoding="utf-8")
    assert "<svg" in svg
    assert ">__main__.process_batch</text>" in svg and ">__main__.generate_orders</text>" in svg


@pytest.mark.graphviz
def test_dot_reports_what_graphviz_refuses(
    tmp_path: Path, demo_record: Path, graphviz_dot: str
) -> None:
    # Graphviz opens the output itself, so a missing folder is its failure to report.
    done = quobe_cli("dot", str(demo_record), "-o", "missing/bad.svg", cwd=tmp_path)
    assert_one_line_error(done, "Graphviz's dot could not render missing/bad.svg", "missing")


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--shape", "]"], "not a Graphviz node shape"),
        (["--shape", "Box"], "not a Graphviz node shape"),  # Graphviz's names are case-sensitive
        (["--shape", "box;evil=1"], "not a Graphviz node shape"),
        (["-o", "tree.jpg"], "should end with one of .dot, .gv, .svg, .png, .pdf"),
        (["-o", "tree"], "should end with one of"),
    ],
)
def test_dot_refuses_unknown_shapes_and_outputs(
    tmp_path: Path, demo_record: Path, options: list[str], message: str
) -> None:
    done = quobe_cli("dot", str(demo_record), *options, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert message in done.stderr and "Traceback" not in done.stderr
    assert done.stdout == "" and sorted(p.name for p in tmp_path.iterdir()) == ["demo.quobe"]


@pytest.mark.graphviz
def test_every_accepted_shape_is_one_graphviz_draws(graphviz_dot: str) -> None:
    from quobe.outputs.tree_dot import GRAPHVIZ_SHAPES

    # Graphviz draws an unknown shape as a box and says so on stderr.
    nodes = "".join(f"n_{shape} [shape={shape}];" for shape in sorted(GRAPHVIZ_SHAPES))
    done = subprocess.run(
        [graphviz_dot, "-Tsvg"], input=f"digraph {{{nodes}}}", capture_output=True, text=True
    )
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert done.stdout.count('class="node"') == len(GRAPHVIZ_SHAPES) > 50


def test_dot_names_the_missing_graphviz(tmp_path: Path, demo_record: Path) -> None:
    empty_bin = tmp_path / "bin"
    empty_bin.mkdir()
    done = quobe_cli(
        "dot", str(demo_record), "-o", "tree.svg", cwd=tmp_path, env=cli_env(PATH=str(empty_bin))
    )
    assert_one_line_error(
        done, "cannot render tree.svg", "Graphviz", "'dot'", "apt-get install graphviz"
    )
    assert not (tmp_path / "tree.svg").exists()


# ---------------------------------------------------------------------------------------------
# chrome


def check_trace_event_format(trace: Any) -> list[dict[str, Any]]:
    """The fields the Trace Event format requires; returns the complete ("X") events."""
    assert isinstance(trace, dict) and isinstance(trace["traceEvents"], list)
    assert trace.get("displayTimeUnit", "ms") in ("ms", "ns")
    complete = []
    for event in trace["traceEvents"]:
        assert isinstance(event["name"], str)
        assert isinstance(event["ph"], str) and len(event["ph"]) == 1
        assert isinstance(event["pid"], int) and isinstance(event["tid"], int)
        if event["ph"] == "X":
            assert isinstance(event["ts"], (int, float)) and math.isfinite(event["ts"])
            assert isinstance(event["dur"], (int, float)) and event["dur"] >= 0
            assert isinstance(event.get("args", {}), dict)
            complete.append(event)
        else:
            assert event["ph"] == "M" and isinstance(event["args"]["name"], str)
    return complete


def test_chrome_writes_complete_events(tmp_path: Path, demo_record: Path) -> None:
    done = quobe_cli("chrome", str(demo_record), "-o", "trace.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    trace = json.loads((tmp_path / "trace.json").read_text(encoding="utf-8"))
    events = check_trace_event_format(trace)
    assert [(e["name"], e["ts"], e["dur"], e["args"]) for e in events] == [
        ("job", 100.0, 100.0, {}),
        ("parse", 110.0, 20.0, {"rows": 3}),
        ("load", 130.0, 60.0, {"file": "a.csv"}),
        ("read", 140.0, 40.0, {}),
        ("tail", 220.0, 10.0, {}),
    ]
    assert trace["otherData"]["left_out"] == {"virtual": 1, "non_finite": 0, "negative": 0}
    assert done.stderr.strip() == (
        "quobe: wrote 5 events to trace.json (values in us); "
        "left out 1: 1 virtual, 0 non-finite, 0 negative"
    )


@pytest.mark.parametrize(("unit", "scale"), [("ns", 1e-3), ("us", 1.0), ("ms", 1e3), ("s", 1e6)])
def test_chrome_converts_the_value_unit_to_microseconds(
    tmp_path: Path, demo_record: Path, unit: str, scale: float
) -> None:
    done = quobe_cli("chrome", str(demo_record), "--unit", unit, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    events = check_trace_event_format(json.loads(done.stdout))
    assert (events[0]["ts"], events[0]["dur"]) == (100.0 * scale, 100.0 * scale)
    assert f"(values in {unit})" in done.stderr


def test_chrome_takes_the_unit_recorded_in_the_tree(tmp_path: Path) -> None:
    tree = _quobe.Tree("ms", {"unit": "ms"})
    tree.discover("a", 2.0, {})
    tree.finish("a", 3.5, {})
    path = write_record(tmp_path / "ms.quobe", tree)
    events = check_trace_event_format(
        json.loads(quobe_cli("chrome", str(path), cwd=tmp_path).stdout)
    )
    assert (events[0]["ts"], events[0]["dur"]) == (2000.0, 1500.0)
    events = check_trace_event_format(
        json.loads(quobe_cli("chrome", str(path), "--unit", "us", cwd=tmp_path).stdout)
    )
    assert (events[0]["ts"], events[0]["dur"]) == (2.0, 1.5)


def test_chrome_leaves_out_and_counts_what_it_cannot_place(tmp_path: Path) -> None:
    tree = _quobe.Tree("gaps", {})
    assert tree.add_node(_quobe.Node("forever", 1.0, math.inf))
    tree.discover("open", 5.0, {})  # never finished: ends at 0.0, before it starts
    tree.discover("inside", 6.0, {})
    tree.finish("inside", 7.0, {})
    path = write_record(tmp_path / "gaps.quobe", tree)
    done = quobe_cli("chrome", str(path), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    trace = json.loads(done.stdout)
    assert [event["name"] for event in check_trace_event_format(trace)] == ["inside"]
    assert trace["otherData"]["left_out"] == {"virtual": 1, "non_finite": 1, "negative": 1}
    assert "left out 3: 1 virtual, 1 non-finite, 1 negative" in done.stderr


def test_chrome_writes_values_json_cannot_hold_as_their_repr(tmp_path: Path) -> None:
    extra = (
        "{'pair': (1, 2), 'set': {1, 2}, 'raw': b'x', 'huge': 1e999, 'keys': {1: 'a'}, "
        "'ok': [1, 'b', None]}"
    )
    size = len(extra.encode("utf-8"))
    record = f"t1^j,,0,1,2,1,1e-07,0#%n1*[None,inf,inf,0$0#[a,1.0,2.0,0${size}#{extra}]]"
    path = tmp_path / "values.quobe"
    path.write_text(record, encoding="utf-8")
    done = quobe_cli("chrome", str(path), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    (event,) = check_trace_event_format(json.loads(done.stdout))
    assert event["args"] == {
        "pair": [1, 2],
        "set": "{1, 2}",
        "raw": "b'x'",
        "huge": "inf",
        "keys": "{1: 'a'}",
        "ok": [1, "b", None],
    }


# ---------------------------------------------------------------------------------------------
# Progress


@pytest.fixture
def wide_record(tmp_path: Path) -> Path:
    tree = _quobe.Tree("wide", {})
    add = tree.add_node
    Node = _quobe.Node
    for index in range(70_000):
        add(Node("leaf", float(index), float(index) + 0.5))
    return write_record(tmp_path / "wide.quobe", tree)


@pytest.mark.parametrize(
    ("command", "options", "label"),
    [("show", ["--width", "0"], "quobe show"), ("chrome", ["-o", "trace.json"], "quobe chrome")],
)
def test_progress_is_shown_on_request_and_never_on_a_pipe_by_default(
    tmp_path: Path, wide_record: Path, command: str, options: list[str], label: str
) -> None:
    shown = quobe_cli(command, str(wide_record), *options, "--progress", "always", cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    assert f"{label}: 65,536 nodes\n" in shown.stderr
    assert f"{label}: 70,00" in shown.stderr and "done" in shown.stderr
    for mode in (["--progress", "never"], []):
        quiet = quobe_cli(command, str(wide_record), *options, *mode, cwd=tmp_path)
        assert quiet.returncode == 0, quiet.stderr
        assert "nodes" not in quiet.stderr
        assert quiet.stdout == shown.stdout
    if command == "show":
        assert len(shown.stdout.splitlines()) == 70_001


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_failing_output_is_one_line(tmp_path: Path, demo_record: Path) -> None:
    done = quobe_cli("chrome", str(demo_record), "-o", "/dev/full", cwd=tmp_path)
    assert_one_line_error(done, "No space left on device")
