"""The output formats behind one interface (quobe.outputs), the recording's conventions
(quobe.conventions) and the texts the commands print."""

from __future__ import annotations

import json
import os
import re
import stat
from pathlib import Path

import pytest
from test_cli import quobe_cli

import quobe
from _quobe import Node, Tree
from quobe.atomic import atomic_open
from quobe.conventions import (
    clean_name,
    clean_tree_id,
    function_name,
    split_tree_id,
    thread_matches,
)
from quobe.stats import summary_lines


def recorded_tree(tid: str, pid: int = 40, **extra: object) -> Tree:
    tree = Tree(tid, {"functions": {"m.main": ("m.py", 1), "m.work": ("m.py", 5)}, "pid": pid})
    tree.extra.update(extra)
    root = tree.root
    assert root is not None
    main = Node("m.main", 0.0, 100.0, {})
    main.append(Node("m.work", 10.0, 40.0, {}))
    root.append(main)
    tree.count = 2
    return tree


@pytest.fixture
def two_threads(tmp_path: Path) -> Path:
    path = tmp_path / "app.quobe"
    quobe.save(quobe.Recording([recorded_tree("MainThread (11)"), recorded_tree("w (22)")]), path)
    return path


@pytest.mark.parametrize(
    ("command", "out"),
    [
        ("pstats", "out.pstats"),
        ("chrome", "out.json"),
        ("flame", "out.svg"),
        ("flame", "out.folded"),
        ("graph", "out.dot"),
        ("dot", "out.gv"),
    ],
)
def test_outputs_are_written_whole_with_the_usual_mode(
    tmp_path: Path, two_threads: Path, command: str, out: str
) -> None:
    old = os.umask(0o022)
    try:
        done = quobe_cli(command, str(two_threads), "-o", out, cwd=tmp_path)
    finally:
        os.umask(old)
    assert done.returncode == 0, done.stderr
    assert stat.S_IMODE((tmp_path / out).stat().st_mode) == 0o644
    # Every writer says what it wrote, and no temporary file is left beside it.
    assert re.fullmatch(rf"quobe: wrote .+ to {re.escape(out)}.*\n", done.stderr), done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["app.quobe", out])


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path: Path) -> None:
    target = tmp_path / "out.json"
    target.write_text("old", encoding="utf-8")
    with pytest.raises(RuntimeError), atomic_open(target) as out:
        out.write("partial")
        raise RuntimeError("the format failed midway")
    assert target.read_text(encoding="utf-8") == "old"
    assert [p.name for p in tmp_path.iterdir()] == ["out.json"]


@pytest.mark.parametrize("durable", [True, False])
def test_save_flushes_to_disk_unless_told_not_to(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, durable: bool
) -> None:
    # A server's middleware saves while its response waits: it skips the flush, and the file
    # still takes its name whole.
    flushed: list[int] = []
    real_fsync = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (flushed.append(fd), real_fsync(fd)))
    target = tmp_path / "r.quobe"
    recording = quobe.Recording([recorded_tree("MainThread (11)")])
    quobe.save(recording, target, durable=durable)
    assert bool(flushed) == durable
    assert [t.tid for t in quobe.load(target).trees] == ["MainThread (11)"]
    assert [p.name for p in tmp_path.iterdir()] == ["r.quobe"]


def test_stats_says_when_times_are_summed_and_calls_were_dropped(tmp_path: Path) -> None:
    path = tmp_path / "short.quobe"
    tree = recorded_tree("MainThread (11)", min_duration_us=50.0)
    quobe.save(quobe.Recording([tree, recorded_tree("w (22)")]), path)
    done = quobe_cli("stats", str(path), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].endswith("200 µs recorded, summed over the threads")
    assert lines[-1].startswith("calls shorter than 50.0 µs that made no recorded call")
    single = quobe_cli("stats", str(path), "--thread", "w", cwd=tmp_path)
    assert single.stdout.splitlines()[0].endswith("100 µs recorded")
    assert "shorter than" not in single.stdout


def test_the_run_summary_counts_in_words() -> None:
    lines = summary_lines(quobe.Recording([recorded_tree("MainThread (11)")]), 1)
    assert (
        lines[0]
        == "top 1 function by self time (2 calls of 2 functions in 1 thread, 100 µs recorded):"
    )


def test_chrome_names_the_process_after_the_recording_and_threads_after_threads(
    tmp_path: Path, two_threads: Path
) -> None:
    for thread in (None, "w"):
        options = ["--thread", thread] if thread else []
        done = quobe_cli("chrome", str(two_threads), *options, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        meta = [e for e in json.loads(done.stdout)["traceEvents"] if e["ph"] == "M"]
        names = {(e["name"], e["args"]["name"]) for e in meta}
        assert ("process_name", "app.quobe") in names
        threads = {n for kind, n in names if kind == "thread_name"}
        assert threads == ({"w (22)"} if thread else {"MainThread (11)", "w (22)"})


@pytest.mark.parametrize("command", ["show", "dot", "chrome", "stats", "flame", "graph", "pstats"])
def test_every_command_describes_itself_and_its_thread_option(tmp_path: Path, command: str) -> None:
    done = quobe_cli(command, "--help", cwd=tmp_path)
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    assert "--thread THREAD" in text and "name or its ident" in text and "4242/" in text
    # A description paragraph between the usage and the arguments.
    assert re.search(r"\n\n(?!positional|options)\w", done.stdout), done.stdout


_OLD_LOCATION = re.compile(r"^.*:\d+:")
_OLD_TREE_ID = re.compile(r"^(?:(\d+)/)?(.*) \((\d+)\)$", re.DOTALL)


@pytest.mark.parametrize(
    "text",
    [
        "m.f",
        "a.py:12:m.f",
        "/x:y/a.py:3:m.f:9:g",
        "a.py:1x:m.f",
        ":7:",
        "MainThread (140)",
        "4242/worker (7)",
        "4242/odd",
        "name (with) (12)",
        "no ident ()",
        "12/",
    ],
)
def test_names_and_tree_ids_parse_as_before(text: str) -> None:
    assert function_name(text) == _OLD_LOCATION.sub("", text, count=1)
    match = _OLD_TREE_ID.match(text)
    pid, name, ident = split_tree_id(text)
    if match is None:
        assert ident is None
    else:
        old_pid, old_name, old_ident = match.groups()
        assert (pid, name, ident) == (
            int(old_pid) if old_pid else None,
            old_name,
            int(old_ident),
        )


def test_cleaning_names_and_tree_ids() -> None:
    assert clean_name("a,b[c]$d\te\nf\rg\x00h^i") == "a_b_c__d_e_f_g_h^i"
    assert clean_tree_id("test[x^y]") == "test_x_y_"
    assert thread_matches("4242/MainThread (140)", "MainThread")
    assert thread_matches("4242/MainThread (140)", "140")
    assert not thread_matches("4242/MainThread (140)", "4242")


@pytest.mark.parametrize(
    ("tid", "wanted", "matches"),
    [
        ("MainThread (140) task 5 (app.handler)", "MainThread", True),
        ("4242/MainThread (140) task 5 (app.handler)", "140", True),
        ("MainThread (140) task 5 (app.handler)", "MainThread (140) task 5 (app.handler)", True),
        ("MainThread (140) greenlet 3", "MainThread", True),
        ("MainThread (140) greenlet 3", "MainThread (140)", True),
        ("MainThread (140) task 5 (app.handler)", "app.handler", False),
        ("MainThread (140) task 5 (app.handler)", "5", False),
        ("worker (7) greenlet 3", "MainThread", False),
    ],
)
def test_a_task_or_greenlet_tree_answers_to_its_thread(
    tid: str, wanted: str, matches: bool
) -> None:
    assert thread_matches(tid, wanted) is matches
