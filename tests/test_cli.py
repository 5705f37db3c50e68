"""The command line `python -m quobe`, end to end through a subprocess."""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import _quobe
import pytest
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
# run


def test_run_records_the_bundled_example(tmp_path: Path) -> None:
    before = _quobe.time_us()
    done = quobe_cli("run", str(WORKLOAD), cwd=tmp_path)
    after = _quobe.time_us()
    assert done.returncode == 0, done.stderr
    out = done.stdout
    # The script's own output comes first, then the summary.
    assert out.index("largest orders:") < out.index("(🌳 id=workload.py,")
    assert "tree record written to workload.quobe" in out

    record_file = tmp_path / "workload.quobe"
    text = record_file.read_text(encoding="utf-8")
    assert text.startswith("t1^workload.py,") and text.endswith("]\n") and text.count("\n") == 1
    tree = _quobe.deserialize_tree_(text.rstrip("\n"))
    assert tree.extra == {"script": str(WORKLOAD), "argv": [], "unit": "us"}
    root = tree.root
    assert root is not None
    (module,) = root.nodes
    assert module.name == "<module>"
    assert module.extra == {"file": str(WORKLOAD), "line": 1}
    assert before <= module.start <= module.end <= after
    nodes = all_nodes(tree)
    names = [node.name for node in nodes]
    assert names.count("process_batch") == 3 and names.count("load_batch") == 3
    assert "generate_orders" in names and "write_report" in names
    # The summary's tree line is the tree's text form, and its ten longest spans are those of
    # the record, longest first.
    assert str(tree) in out
    rows = out[out.index("longest spans (us):") :].splitlines()[1:]
    assert len(rows) == 10
    assert rows[0].split()[1] == "<module>" and rows[1].split()[1] == "main"
    spans = [float(row.split()[0]) for row in rows]
    expected = sorted((node.end - node.start for node in nodes[1:]), reverse=True)[:10]
    assert spans == expected


def test_run_passes_arguments_path_and_exit_status(tmp_path: Path) -> None:
    script_dir = tmp_path / "job"
    script_dir.mkdir()
    (script_dir / "helper.py").write_text("def answer():\n    return 42\n")
    script = script_dir / "main.py"
    script.write_text(
        "import sys\n"
        "import helper\n"
        "def report():\n"
        "    print(repr(sys.argv), __name__, helper.answer())\n"
        "report()\n"
        "sys.exit(3)\n"
    )
    done = quobe_cli("run", "-o", "out.quobe", str(script), "a", "--flag", cwd=tmp_path)
    assert done.returncode == 3, done.stderr
    assert f"[{str(script)!r}, 'a', '--flag'] __main__ 42" in done.stdout
    tree = _quobe.deserialize_tree_((tmp_path / "out.quobe").read_text(encoding="utf-8").strip())
    assert tree.extra["argv"] == ["a", "--flag"]
    assert {"report", "answer"} <= {node.name for node in all_nodes(tree)}


def test_run_shows_the_scripts_traceback_and_keeps_the_record(tmp_path: Path) -> None:
    script = tmp_path / "broken.py"
    script.write_text("def divide():\n    return 1 / 0\n\ndivide()\n")
    done = quobe_cli("run", str(script), cwd=tmp_path)
    assert done.returncode == 1
    assert "ZeroDivisionError" in done.stderr and 'broken.py", line 2, in divide' in done.stderr
    # The traceback starts at the script: none of the recorder's own frames.
    assert "cli.py" not in done.stderr and "recorder.py" not in done.stderr
    tree = _quobe.deserialize_tree_((tmp_path / "broken.quobe").read_text(encoding="utf-8").strip())
    assert "divide" in {node.name for node in all_nodes(tree)}


def test_run_records_c_calls_when_asked(tmp_path: Path) -> None:
    done = quobe_cli("run", "--c-calls", "-o", "c.quobe", str(WORKLOAD), "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    tree = _quobe.deserialize_tree_((tmp_path / "c.quobe").read_text(encoding="utf-8").strip())
    sleeps = [node for node in all_nodes(tree) if node.name == "time.sleep"]
    assert len(sleeps) == 2 and all(node.extra == {"builtin": True} for node in sleeps)


@pytest.mark.parametrize(
    ("script_text", "args", "fragments"),
    [
        (None, ["missing.py"], ["cannot read missing.py", "No such file"]),
        ("x = 1\nif x\n", ["bad.py"], ["cannot compile bad.py", "(line 2)"]),
        (
            "x = 1\n",
            ["-o", "no/such/dir/out.quobe", "bad.py"],
            ["cannot write no/such/dir/out.quobe"],
        ),
    ],
)
def test_run_refuses_bad_input_in_one_line(
    tmp_path: Path, script_text: str | None, args: list[str], fragments: list[str]
) -> None:
    if script_text is not None:
        (tmp_path / "bad.py").write_text(script_text)
    assert_one_line_error(quobe_cli("run", *args, cwd=tmp_path), *fragments)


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
        ("hello", ["not a tree record", "'hello'"]),
        ("n1*[a,1.0,2.0,0$0#]", ["not a tree record"]),
        ("t1^a,b,x", ["not a readable tree record", "ValueError"]),
        ("t2^,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]", ["not a readable tree record"]),
        ("t1^,,0,0,1,1,1e-07,0#%n1*", ["not a readable tree record"]),
        ("t1^,,0,0,1,1,1e-07,99#{}%n1*[a,1.0,2.0,0$0#]", ["not a readable tree record"]),
        ("t1^,,0,0,1,1,1e-07,0#%n1*[a,1.0,2.0,99999999999$0#]", ["not a readable tree record"]),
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


def test_a_directory_is_not_a_record(tmp_path: Path) -> None:
    assert_one_line_error(
        quobe_cli("show", str(tmp_path), cwd=tmp_path), "cannot read", "directory"
    )


def test_a_command_is_required() -> None:
    done = quobe_cli(cwd=REPO)
    assert done.returncode == 2
    assert "usage:" in done.stderr and "Traceback" not in done.stderr


# ---------------------------------------------------------------------------------------------
# show


def test_show_prints_the_outline(tmp_path: Path, demo_record: Path) -> None:
    done = quobe_cli("show", str(demo_record), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "(🌳 id=demo,c=5,x=0,d=4,m=0,o=1)",
        "job  start=+0  span=100",
        "  parse  start=+10  span=20  rows=3",
        "  load  start=+30  span=60  file=a.csv",
        "    read  start=+40  span=40",
        "tail  start=+120  span=10",
    ]
    assert done.stderr == ""


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        (
            ["--absolute", "--depth", "1"],
            [
                "job  start=100  span=100",
                "  … 2 children below the depth limit",
                "tail  start=220  span=10",
            ],
        ),
        (
            ["--width", "1"],
            [
                "job  start=+0  span=100",
                "  parse  start=+10  span=20  rows=3",
                "  … 1 more child",
                "… 1 more child",
            ],
        ),
        (
            ["--depth", "2", "--width", "0"],
            [
                "job  start=+0  span=100",
                "  parse  start=+10  span=20  rows=3",
                "  load  start=+30  span=60  file=a.csv",
                "    … 1 child below the depth limit",
                "tail  start=+120  span=10",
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
    assert done.stdout.splitlines()[1] == "two\\nlines  start=+0  span=1  note=a\\tb"


# ---------------------------------------------------------------------------------------------
# dot


def test_dot_writes_the_trees_dot_text(tmp_path: Path, demo_record: Path) -> None:
    tree = build_demo_tree()
    done = quobe_cli("dot", str(demo_record), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == tree.to_dot_string() + "\n"

    done = quobe_cli("dot", str(demo_record), "-o", "tree.dot", "--shape", "box", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "tree.dot").read_text(encoding="utf-8") == tree.to_dot_string("box")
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
    assert "<svg" in svg and ">process_batch</text>" in svg and ">generate_orders</text>" in svg


@pytest.mark.graphviz
def test_dot_reports_what_graphviz_refuses(
    tmp_path: Path, demo_record: Path, graphviz_dot: str
) -> None:
    done = quobe_cli("dot", str(demo_record), "--shape", "]", "-o", "bad.svg", cwd=tmp_path)
    assert_one_line_error(done, "Graphviz's dot could not render bad.svg")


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
