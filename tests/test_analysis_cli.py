"""Where the time goes, from the command line: stats, pstats, graph, and the command-line
conventions every sub-command follows. End to end through a subprocess."""

from __future__ import annotations

import argparse
import cProfile
import gc
import importlib.metadata
import json
import marshal
import os
import pstats
import shutil
import subprocess
import sys
import time
import tomllib
import xml.etree.ElementTree as ElementTree
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from test_cli import assert_one_line_error, cli_env, quobe_cli

import _quobe
import quobe

SVG = "{http://www.w3.org/2000/svg}"


def save_trees(path: Path, trees: list[_quobe.Tree]) -> Path:
    quobe.save(quobe.Recording(trees=trees, stats=[]), str(path))
    return path


def contract_tree(tid: str, calls: list[tuple[str, float, float]], places: dict) -> _quobe.Tree:
    """A recorded tree: `calls` are (name, start, end) in preorder, nested by their intervals."""
    tree = _quobe.Tree(tid, {"functions": places, "wall_start_us": 1.7e15, "pid": 4242})
    tree.mode = 2
    open_calls: list[tuple[str, float]] = []
    for name, start, end in calls:
        while open_calls and open_calls[-1][1] <= start:
            done, finish_at = open_calls.pop()
            tree.finish(done, finish_at, {})
        tree.discover(name, start, {})
        open_calls.append((name, end))
    while open_calls:
        done, finish_at = open_calls.pop()
        tree.finish(done, finish_at, {})
    return tree


PLACES = {
    "__main__.main": ("/work/app.py", 30),
    "app.parse.Parser.parse": ("/work/app/parse.py", 12),
    "app.parse.tokenize": ("/work/app/parse.py", 3),
    "__main__.fib": ("/work/app.py", 5),
    "/work/app/util.py:9:app.util.helper": ("/work/app/util.py", 9),
    "/work/app/other.py:4:app.util.helper": ("/work/app/other.py", 4),
    "builtins.len": ("~", 0),
}


@pytest.fixture
def app_recording(tmp_path: Path) -> Path:
    """Two threads. Main: main [0, 1000] > parse [10, 610] > tokenize x3 (100 each), then
    fib [620, 980] > fib [630, 930] > fib [640, 840]. Worker: helper (util) [0, 400] >
    helper (other) [50, 150] > len [60, 61]."""
    main = contract_tree(
        "MainThread (140001)",
        [
            ("__main__.main", 0.0, 1000.0),
            ("app.parse.Parser.parse", 10.0, 610.0),
            ("app.parse.tokenize", 20.0, 120.0),
            ("app.parse.tokenize", 200.0, 300.0),
            ("app.parse.tokenize", 400.0, 500.0),
            ("__main__.fib", 620.0, 980.0),
            ("__main__.fib", 630.0, 930.0),
            ("__main__.fib", 640.0, 840.0),
        ],
        {k: v for k, v in PLACES.items() if "util" not in k and "len" not in k},
    )
    worker = contract_tree(
        "worker (140002)",
        [
            ("/work/app/util.py:9:app.util.helper", 0.0, 400.0),
            ("/work/app/other.py:4:app.util.helper", 50.0, 150.0),
            ("builtins.len", 60.0, 61.0),
        ],
        {k: v for k, v in PLACES.items() if "util" in k or "len" in k},
    )
    return save_trees(tmp_path / "app.quobe", [main, worker])


# ---------------------------------------------------------------------------------------------
# stats


def test_stats_table_lists_functions_by_self_time(tmp_path: Path, app_recording: Path) -> None:
    done = quobe_cli("stats", str(app_recording), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == (
        "11 calls of 7 functions in 2 threads, 1.40 ms recorded, summed over the threads"
    )
    assert lines[1] == "sorted by self"
    assert lines[3].split() == ["calls", "total", "self", "self", "%", "mean", "max", "function"]
    rows = [line.split() for line in lines[4:]]
    assert [row[-2] for row in rows][:4] == [
        "__main__.fib",  # 60 + 100 + 200 = 360 us
        "app.parse.Parser.parse",  # 600 - 300 = 300 us, total 600
        "/work/app/util.py:9:app.util.helper",  # 400 - 100 = 300 us, total 400
        "app.parse.tokenize",  # 3 x 100 = 300 us, total 300: ties go by total
    ]
    fib = next(row for row in rows if row[-2] == "__main__.fib")
    # 3 calls; total 360 us once (recursion); self 60 + 100 + 200; mean per outermost call.
    assert fib == [
        *("3", "360", "µs", "360", "µs", "25.7%", "360", "µs", "360", "µs"),
        *("__main__.fib", "/work/app.py:5"),
    ]
    assert rows[-1][-2:] == ["builtins.len", "~:0"] or rows[-1][-2] == "builtins.len"


@pytest.mark.parametrize(
    ("options", "functions"),
    [
        (["--sort", "calls", "--limit", "2"], ["__main__.fib", "app.parse.tokenize"]),
        (["--sort", "total", "--limit", "1"], ["__main__.main"]),
        (["--sort", "max", "--limit", "3"], ["__main__.main", "app.parse.Parser.parse",
                                              "/work/app/util.py:9:app.util.helper"]),
        (["--filter", "app.parse"], ["app.parse.Parser.parse", "app.parse.tokenize"]),
        (["--filter", "*/other.py"], ["/work/app/other.py:4:app.util.helper"]),
        (["--thread", "worker", "--sort", "total"], ["/work/app/util.py:9:app.util.helper",
                                                      "/work/app/other.py:4:app.util.helper",
                                                      "builtins.len"]),
        (["--thread", "140001", "--filter", "helper"], []),
    ],
)  # fmt: skip
def test_stats_json_sorts_limits_filters_and_picks_threads(
    tmp_path: Path, app_recording: Path, options: list[str], functions: list[str]
) -> None:
    done = quobe_cli("stats", str(app_recording), "--json", *options, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = json.loads(done.stdout)
    assert [row["function"] for row in rows] == functions


def test_stats_json_has_the_documented_keys_and_values(tmp_path: Path, app_recording: Path) -> None:
    done = quobe_cli("stats", str(app_recording), "--json", "--limit", "0", cwd=tmp_path)
    rows = {row["function"]: row for row in json.loads(done.stdout)}
    assert len(rows) == 7
    assert all(
        list(row) == ["function", "file", "line", "calls", "total_us", "self_us", "max_us"]
        for row in rows.values()
    )
    assert rows["__main__.fib"] == {
        "function": "__main__.fib",
        "file": "/work/app.py",
        "line": 5,
        "calls": 3,
        "total_us": 360.0,
        "self_us": 360.0,
        "max_us": 360.0,
    }
    assert rows["builtins.len"]["file"] == "~" and rows["builtins.len"]["line"] == 0
    assert rows["app.parse.tokenize"]["calls"] == 3
    assert rows["app.parse.tokenize"]["total_us"] == 300.0


@pytest.mark.parametrize(
    ("options", "status", "message"),
    [
        (["--limit", "-1"], 1, "--limit"),
        (["--thread", "nobody"], 1, "no thread 'nobody'"),
        (["--sort", "mean"], 2, "invalid choice"),
        (["--limit", "x"], 2, "invalid int value"),
    ],
)
def test_stats_refuses_bad_options(
    tmp_path: Path, app_recording: Path, options: list[str], status: int, message: str
) -> None:
    done = quobe_cli("stats", str(app_recording), *options, cwd=tmp_path)
    assert done.returncode == status and message in done.stderr and done.stdout == ""
    if status == 1:
        assert_one_line_error(done, message)


# ---------------------------------------------------------------------------------------------
# pstats


def deterministic_program() -> None:
    """Recursion, mutual recursion, methods, closures, a comprehension and an exception."""

    def fib(n: int) -> int:
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    def is_even(n: int) -> bool:
        return True if n == 0 else is_odd(n - 1)

    def is_odd(n: int) -> bool:
        return False if n == 0 else is_even(n - 1)

    class Box:
        def __init__(self, value: int) -> None:
            self.value = value

        def doubled(self) -> int:
            return self.value * 2

    def fail(n: int) -> None:
        raise ValueError(n)

    total = fib(12)
    total += sum(Box(i).doubled() for i in range(20))
    total += len([is_even(k) for k in range(15)])
    for n in range(5):
        try:
            fail(n)
        except ValueError:
            total += 1
    assert total > 0


def trace_with_setprofile(program: Callable[[], None]) -> _quobe.Tree:
    """The Python calls of `program` as the recorder names them, through the interpreter's
    profile hook (a stand-in that does not depend on the native recorder)."""
    tree = _quobe.Tree("MainThread (1)", {})
    tree.mode = 2
    functions: dict[str, tuple[str, int]] = {}
    clock = time.perf_counter

    def span_name(frame: Any) -> str:
        code = frame.f_code
        name = f"{frame.f_globals.get('__name__')}.{code.co_qualname}"
        functions[name] = (code.co_filename, code.co_firstlineno)
        return name

    def hook(frame: Any, event: str, _arg: object) -> None:
        if event == "call":
            tree.discover(span_name(frame), clock() * 1e6, {})
        elif event == "return":
            tree.finish(span_name(frame), clock() * 1e6, {})

    sys.setprofile(hook)
    try:
        program()
    finally:
        sys.setprofile(None)
    tree.extra["functions"] = functions
    return tree


def python_counts(stats: dict) -> dict:
    """(file, line, last part of the name) -> (calls, primitive calls, {caller: (calls,
    primitive calls)}) for the Python functions of a pstats dict."""

    def key(k: tuple[str, int, str]) -> tuple[str, int, str]:
        return (k[0], k[1], k[2].rsplit(".", 1)[-1])

    counts = {}
    for k, (cc, nc, _tt, _ct, callers) in stats.items():
        if k[0] == "~" or key(k)[2] == "deterministic_program":
            continue
        counts[key(k)] = (
            nc,
            cc,
            {
                key(c): (v[0], v[1])
                for c, v in callers.items()
                if c[0] != "~" and c[2].rsplit(".", 1)[-1] != "deterministic_program"
            },
        )
    return counts


def test_pstats_export_counts_calls_as_cprofile_does(tmp_path: Path) -> None:
    # No collection during the runs: it could close some other generator inside them.
    gc.disable()
    try:
        profiler = cProfile.Profile()
        profiler.runcall(deterministic_program)
        traced = trace_with_setprofile(deterministic_program)
    finally:
        gc.enable()
    profiler.create_stats()
    expected = python_counts(profiler.stats)  # type: ignore[attr-defined]
    assert len(expected) >= 8

    record = save_trees(tmp_path / "prog.quobe", [traced])
    done = quobe_cli("pstats", str(record), "-o", "prog.pstats", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "prog.pstats" in done.stderr
    exported = pstats.Stats(str(tmp_path / "prog.pstats"))
    assert python_counts(exported.stats) == expected  # type: ignore[attr-defined]
    # The times are those of the recording, in seconds: the program's total is its own span.
    stats = exported.stats  # type: ignore[attr-defined]
    (program,) = [v for k, v in stats.items() if k[2].endswith("deterministic_program")]
    assert 0 < program[3] < 10 and exported.total_tt > 0  # type: ignore[attr-defined]


def test_pstats_file_holds_cprofiles_layout(tmp_path: Path, app_recording: Path) -> None:
    done = quobe_cli("pstats", str(app_recording), "-o", "app.pstats", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    stats = marshal.loads((tmp_path / "app.pstats").read_bytes())
    fib = stats[("/work/app.py", 5, "__main__.fib")]
    # (primitive calls, calls, self s, total s, callers)
    assert fib[:2] == (1, 3) and fib[2:4] == pytest.approx((360e-6, 360e-6))
    assert fib[4] == {
        ("/work/app.py", 30, "__main__.main"): (1, 1, pytest.approx(60e-6), pytest.approx(360e-6)),
        ("/work/app.py", 5, "__main__.fib"): (2, 1, pytest.approx(300e-6), pytest.approx(300e-6)),
    }
    # A disambiguated name keeps its whole span name; built-ins sit at ("~", 0).
    assert ("/work/app/other.py", 4, "/work/app/other.py:4:app.util.helper") in stats
    assert stats[("~", 0, "builtins.len")][:2] == (1, 1)


def test_pstats_refuses_an_output_it_cannot_write(tmp_path: Path, app_recording: Path) -> None:
    for out in ("missing/app.pstats", str(tmp_path)):
        done = quobe_cli("pstats", str(app_recording), "-o", out, cwd=tmp_path)
        assert_one_line_error(done, "cannot write")
    assert quobe_cli("pstats", str(app_recording), cwd=tmp_path).returncode == 2  # -o required


@pytest.mark.graphviz
def test_gprof2dot_reads_the_export_and_graphviz_draws_it(
    tmp_path: Path, app_recording: Path, graphviz_dot: str
) -> None:
    done = quobe_cli("pstats", str(app_recording), "-o", "app.pstats", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    gprof2dot = subprocess.run(
        [sys.executable, "-m", "gprof2dot", "-f", "pstats", "-n", "0", "-e", "0", "app.pstats"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=True,
    )
    assert gprof2dot.stdout.startswith("digraph")
    svg = subprocess.run(
        [graphviz_dot, "-Tsvg"], input=gprof2dot.stdout, capture_output=True, text=True, check=True
    ).stdout
    texts = svg_texts(svg)
    for name in ("__main__.fib", "app.parse.Parser.parse", "__main__.main"):
        assert any(name in text for text in texts), name


# ---------------------------------------------------------------------------------------------
# graph


def svg_texts(svg: str) -> list[str]:
    return [t.text or "" for t in ElementTree.fromstring(svg).iter(f"{SVG}text")]


def svg_graph(svg: str) -> tuple[dict[str, list[str]], list[tuple[str, str]]]:
    """Node id -> its text lines, and the edges as (tail id, head id), from Graphviz's SVG."""
    root = ElementTree.fromstring(svg)
    nodes: dict[str, list[str]] = {}
    edges: list[tuple[str, str]] = []
    for group in root.iter(f"{SVG}g"):
        title = group.find(f"{SVG}title")
        if title is None or title.text is None:
            continue
        if group.get("class") == "node":
            nodes[title.text] = [t.text or "" for t in group.iter(f"{SVG}text")]
        elif group.get("class") == "edge":
            tail, head = title.text.split("->")
            edges.append((tail, head))
    return nodes, edges


def dot_of(tmp_path: Path, record: Path, *options: str) -> str:
    done = quobe_cli("graph", str(record), *options, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_graph_has_one_node_per_function_and_one_edge_per_pair(
    tmp_path: Path, app_recording: Path
) -> None:
    text = dot_of(tmp_path, app_recording, "--min-percent", "0")
    assert text.startswith("digraph calls {") and text.rstrip().endswith("}")
    node_lines = [line for line in text.splitlines() if "[label=" in line and "->" not in line]
    edge_lines = [line for line in text.splitlines() if "->" in line]
    assert len(node_lines) == 7 and len(edge_lines) == 6
    fib_edge = next(line for line in edge_lines if "3 calls" not in line and "2 calls" in line)
    assert '"2 calls\\n300 µs"' in fib_edge
    assert 'label="app.util.helper\\nother.py:4\\n' in text  # disambiguation shown as place
    assert "total 1.00 ms (71.4%)" in text  # main, in readable units with its share


def test_graph_prunes_by_share_and_depth(tmp_path: Path, app_recording: Path) -> None:
    def functions(text: str) -> set[str]:
        return {
            line.split('label="', 1)[1].split("\\n", 1)[0]
            for line in text.splitlines()
            if "[label=" in line and "->" not in line
        }

    every = {"__main__.main", "app.parse.Parser.parse", "app.parse.tokenize", "__main__.fib",
             "app.util.helper", "builtins.len"}  # fmt: skip
    # len takes 1 us of 1,400 (0.07 %): the default 1 % leaves it out.
    assert functions(dot_of(tmp_path, app_recording)) == every - {"builtins.len"}
    assert functions(dot_of(tmp_path, app_recording, "--min-percent", "0")) == every
    assert functions(dot_of(tmp_path, app_recording, "--min-percent", "50")) == {"__main__.main"}
    shallow = dot_of(tmp_path, app_recording, "--depth", "1", "--min-percent", "0")
    assert functions(shallow) == {"__main__.main", "app.util.helper"}
    assert "->" not in shallow
    worker = dot_of(tmp_path, app_recording, "--thread", "worker", "--min-percent", "50")
    assert "1 function shown" in worker


@pytest.mark.graphviz
def test_graph_renders_as_svg_with_the_expected_nodes_and_edges(
    tmp_path: Path, app_recording: Path, graphviz_dot: str
) -> None:
    done = quobe_cli("graph", str(app_recording), "-o", "calls.svg", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    nodes, edges = svg_graph((tmp_path / "calls.svg").read_text(encoding="utf-8"))
    # The legend of the colour scale is a node of its own, joined to none.
    legend = nodes.pop("legend")
    assert legend[0] == "self time (fill colour)" and legend[1] == "0"
    names = {lines[0]: node for node, lines in nodes.items()}
    assert set(names) == {"__main__.main", "app.parse.Parser.parse", "app.parse.tokenize",
                          "__main__.fib", "app.util.helper"}  # fmt: skip
    assert len(nodes) == 6  # two functions are called app.util.helper
    main, fib = names["__main__.main"], names["__main__.fib"]
    assert {(main, names["app.parse.Parser.parse"]), (main, fib), (fib, fib)} <= set(edges)
    assert len(edges) == len(set(edges)) == 5
    assert nodes[fib][1:] == [
        *("app.py:5", "total 360 µs (25.7%)", "self 360 µs (25.7%)", "3 calls")
    ]


@pytest.mark.graphviz
@pytest.mark.parametrize(("suffix", "magic"), [(".png", b"\x89PNG"), (".pdf", b"%PDF")])
def test_graph_renders_pictures(
    tmp_path: Path, app_recording: Path, graphviz_dot: str, suffix: str, magic: bytes
) -> None:
    done = quobe_cli("graph", str(app_recording), "-o", f"calls{suffix}", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / f"calls{suffix}").read_bytes().startswith(magic)


@pytest.mark.parametrize(
    "options",
    [["-o", "calls.jpg"], ["--min-percent", "101"], ["--min-percent", "x"], ["--depth", "-1"]],
)
def test_graph_refuses_bad_options(tmp_path: Path, app_recording: Path, options: list[str]) -> None:
    done = quobe_cli("graph", str(app_recording), *options, cwd=tmp_path)
    assert done.returncode == 2 and "usage:" in done.stderr and done.stdout == ""


# ---------------------------------------------------------------------------------------------
# Command-line conventions


def test_every_argument_has_help() -> None:
    from quobe.cli import build_parser

    missing = []
    parsers = [("quobe", build_parser())]
    while parsers:
        name, parser = parsers.pop()
        for action in parser._actions:
            if isinstance(action, argparse._SubParsersAction):
                parsers.extend((f"{name} {sub}", p) for sub, p in action.choices.items())
            elif not action.help:
                missing.append(f"{name} {action.dest}")
    assert missing == []


def test_version_from_the_module_and_the_console_command(tmp_path: Path) -> None:
    done = quobe_cli("--version", cwd=tmp_path)
    assert done.returncode == 0 and done.stdout == f"python -m quobe {quobe.__version__}\n"
    with open(Path(__file__).resolve().parents[1] / "pyproject.toml", "rb") as handle:
        scripts = tomllib.load(handle)["project"]["scripts"]
    assert scripts == {"quobe": "quobe.__main__:main"}
    try:
        importlib.metadata.distribution("quobe")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("quobe is laid out by hand here (no console commands), not installed")
    command = shutil.which("quobe", path=os.path.dirname(sys.executable))
    assert command is not None, "the quobe console command is not installed"
    done = subprocess.run(
        [command, "--version"], env=cli_env(), capture_output=True, text=True, check=False
    )
    assert done.returncode == 0 and done.stdout == f"quobe {quobe.__version__}\n"


@pytest.mark.parametrize("command", ["run", "show", "dot", "chrome", "stats", "pstats", "graph"])
def test_a_missing_argument_is_a_usage_error(tmp_path: Path, command: str) -> None:
    done = quobe_cli(command, cwd=tmp_path)
    assert done.returncode == 2 and "usage:" in done.stderr and "Traceback" not in done.stderr


@pytest.mark.parametrize("command", ["stats", "pstats", "graph", "show"])
def test_a_missing_file_is_one_error_line(tmp_path: Path, command: str) -> None:
    options = ["-o", "out.pstats"] if command == "pstats" else []
    assert_one_line_error(quobe_cli(command, "nothing.quobe", *options, cwd=tmp_path), "nothing")


def wide_recording(path: Path, names: int) -> Path:
    tree = _quobe.Tree("MainThread (1)", {"functions": {}})
    for i in range(names):
        name = f"mod.f{i}_é"
        tree.discover(name, float(i), {})
        tree.finish(name, i + 0.5 + i % 7, {})
        tree.extra["functions"][name] = ("/src/ünïcode.py", i + 1)
    return save_trees(path, [tree])


@pytest.mark.parametrize(
    "command",
    [["stats", "--limit", "0"], ["show", "--width", "0"], ["graph", "--min-percent", "0"]],
)
def test_a_closed_pipe_ends_quietly_and_successfully(tmp_path: Path, command: list[str]) -> None:
    record = wide_recording(tmp_path / "wide.quobe", 20_000)
    with subprocess.Popen(
        [sys.executable, "-m", "quobe", command[0], str(record), *command[1:]],
        cwd=tmp_path,
        env=cli_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as reader:
        assert reader.stdout is not None and reader.stderr is not None
        reader.stdout.readline()  # like `| head -1`
        reader.stdout.close()
        stderr = reader.stderr.read()
        assert reader.wait(timeout=120) == 0
    assert stderr == b""


@pytest.mark.parametrize("command", [["stats"], ["show"], ["graph"], ["stats", "--json"]])
def test_output_survives_an_ascii_terminal(tmp_path: Path, command: list[str]) -> None:
    record = wide_recording(tmp_path / "wide.quobe", 5)
    done = subprocess.run(
        [sys.executable, "-m", "quobe", command[0], str(record), *command[1:]],
        cwd=tmp_path,
        env=cli_env(PYTHONIOENCODING="ascii"),
        capture_output=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    text = done.stdout.decode("ascii")  # nothing but ASCII came out
    assert "mod.f4_" in text
    if command == ["stats"]:
        assert "\\xe9" in text and " us " in text  # escaped names, microseconds spelled "us"


@pytest.mark.parametrize("command", [["stats"], ["graph"], ["pstats", "-o", "w.pstats"]])
def test_progress_on_stderr_for_a_big_file(tmp_path: Path, command: list[str]) -> None:
    record = wide_recording(tmp_path / "wide.quobe", 70_000)
    done = quobe_cli(command[0], str(record), *command[1:], "--progress", "always", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert f"quobe {command[0]}: 65,536 nodes" in done.stderr
    quiet = quobe_cli(command[0], str(record), *command[1:], cwd=tmp_path)
    assert quiet.stderr.count("\n") <= 1  # only pstats' closing line
