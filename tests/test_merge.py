"""Merging recordings: `quobe.merge.merge_recordings` and `python -m quobe merge` end to end."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

import quobe
from quobe import ForestStats, Tree
from quobe.merge import merge_recordings
from quobe.walk import preorder


def tree_of(tid: str, pid: int | None, calls: list[tuple[str, str, int]]) -> Tree:
    """A recorded-like tree with one top-level call per (name, file, line), in that order."""
    functions = {name: (file, line) for name, file, line in calls}
    extra: dict[str, object] = {"functions": functions, "wall_start_us": 1.7e15}
    if pid is not None:
        extra["pid"] = pid
    tree = Tree(tid, extra)
    for index, (name, _file, _line) in enumerate(calls):
        tree.discover(name, float(2 * index), {})
        tree.finish(name, float(2 * index + 1), {})
    return tree


def stats(overhead: int) -> ForestStats:
    record = ForestStats()
    record.overhead_us = overhead
    return record


def names(tree: Tree) -> list[str]:
    return [node.name for node, _depth in preorder(tree.root)][1:]


def test_merge_keeps_every_tree_and_stats_and_names_processes() -> None:
    first = quobe.Recording(
        [
            tree_of("MainThread (11)", 100, [("m.main", "/a/m.py", 1)]),
            tree_of("Thread-1 (12)", 100, [("m.work", "/a/m.py", 9)]),
        ],
        [stats(5)],
    )
    # Merged before: the prefix is there already. A hand-made tree names no process.
    second = quobe.Recording(
        [tree_of("200/MainThread (21)", 200, [("m.main", "/a/m.py", 1)])], [stats(7)]
    )
    third = quobe.Recording([tree_of("hand-made", None, [("x.y", "/x.py", 3)])], [])
    trees, merged_stats, summary = merge_recordings([first, second, third])
    assert [tree.tid for tree in trees] == [
        "100/MainThread (11)",
        "100/Thread-1 (12)",
        "200/MainThread (21)",
        "hand-made",
    ]
    assert [record.overhead_us for record in merged_stats] == [5, 7]
    assert (summary.trees, summary.stats, summary.processes, summary.renamed) == (4, 2, 2, 0)
    assert summary.shared_pids == {}
    # The same function under the same name in several inputs keeps its name.
    assert names(trees[0]) == names(trees[2]) == ["m.main"]


def test_names_of_different_functions_become_unique() -> None:
    one = quobe.Recording(
        [tree_of("MainThread (1)", 1, [("__main__.main", "/a.py", 3), ("lib.f", "/lib.py", 1)])]
    )
    two = quobe.Recording(
        [tree_of("MainThread (2)", 2, [("__main__.main", "/b.py", 7), ("lib.f", "/lib.py", 1)])]
    )
    # A recording that already told two `util.g` apart, and a third `util.g` elsewhere.
    three = quobe.Recording(
        [
            tree_of(
                "MainThread (3)",
                3,
                [("/u1.py:1:util.g", "/u1.py", 1), ("/u2.py:2:util.g", "/u2.py", 2)],
            ),
            tree_of("Thread-1 (4)", 3, [("util.g", "/u3.py", 5)]),
        ]
    )
    trees, _stats, summary = merge_recordings([one, two, three])
    assert names(trees[0]) == ["/a.py:3:__main__.main", "lib.f"]
    assert names(trees[1]) == ["/b.py:7:__main__.main", "lib.f"]
    assert names(trees[2]) == ["/u1.py:1:util.g", "/u2.py:2:util.g"]
    assert names(trees[3]) == ["/u3.py:5:util.g"]
    assert summary.renamed == 3
    # Function tables follow the new names.
    assert trees[0].extra["functions"] == {
        "/a.py:3:__main__.main": ("/a.py", 3),
        "lib.f": ("/lib.py", 1),
    }
    assert trees[3].extra["functions"] == {"/u3.py:5:util.g": ("/u3.py", 5)}


def test_same_process_in_two_inputs_is_reported() -> None:
    a = quobe.Recording([tree_of("MainThread (1)", 77, [("m.f", "/m.py", 1)])])
    b = quobe.Recording([tree_of("MainThread (1)", 77, [("m.f", "/m.py", 1)])])
    _trees, _stats, summary = merge_recordings([a, b])
    assert summary.shared_pids == {77: [0, 1]}


def run_quobe(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quobe", *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )


def test_merge_command_end_to_end(tmp_path: Path) -> None:
    data = tmp_path / "data.json"
    data.write_text(json.dumps({"rows": list(range(50))}))
    script = tmp_path / "work.py"
    script.write_text(
        "import threading, textwrap\n"
        "def fill():\n    return textwrap.fill('word ' * 200, 40)\n"
        "t = threading.Thread(target=fill, name='filler')\nt.start(); t.join()\n"
        "fill()\n"
    )
    first = run_quobe("run", "-o", "a.quobe", "-m", "json.tool", str(data), cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    second = run_quobe("run", "-o", "b.quobe", str(script), cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    a = quobe.load(str(tmp_path / "a.quobe"))
    b = quobe.load(str(tmp_path / "b.quobe"))

    merged = run_quobe("merge", "-o", "all.quobe", "a.quobe", "b.quobe", cwd=tmp_path)
    assert merged.returncode == 0, merged.stderr
    assert "merged 2 recordings into all.quobe" in merged.stderr
    both = quobe.load(str(tmp_path / "all.quobe"))
    assert len(both.trees) == len(a.trees) + len(b.trees) == 3
    assert len(both.stats) == 2
    pids = [tree.extra["pid"] for tree in both.trees]
    assert [tree.tid.split("/", 1)[0] for tree in both.trees] == [str(pid) for pid in pids]
    assert sum(tree.count for tree in both.trees) == sum(t.count for t in a.trees + b.trees)

    # Merging a merged file again changes no tree id.
    again = run_quobe("merge", "-o", "again.quobe", "all.quobe", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert [t.tid for t in quobe.load(str(tmp_path / "again.quobe")).trees] == [
        t.tid for t in both.trees
    ]

    # Chrome: one process lane per process, one thread lane per thread.
    chrome = run_quobe("chrome", "all.quobe", "-o", "all.json", cwd=tmp_path)
    assert chrome.returncode == 0, chrome.stderr
    events = json.loads((tmp_path / "all.json").read_text())["traceEvents"]
    lanes = {(e["pid"], e["tid"]) for e in events if e["ph"] == "X"}
    assert {pid for pid, _tid in lanes} == set(pids)
    assert len(lanes) == 3
    thread_names = {
        (e["pid"], e["args"]["name"])
        for e in events
        if e["ph"] == "M" and e["name"] == "thread_name"
    }
    assert any("filler" in name for _pid, name in thread_names)
    # Each process's events count from the earliest recording start, not from their own.
    first = min(tree.extra["wall_start_us"] for tree in both.trees)
    for tree in both.trees:
        own = [e["ts"] for e in events if e["ph"] == "X" and e["pid"] == tree.extra["pid"]]
        assert min(own) >= tree.extra["wall_start_us"] - first - 1e-3
    starts = {tree.extra["pid"]: tree.extra["wall_start_us"] for tree in both.trees}
    later = max(starts, key=starts.__getitem__)
    assert min(e["ts"] for e in events if e["ph"] == "X" and e["pid"] == later) > 0


@pytest.mark.parametrize(
    ("files", "message"),
    [
        (["missing.quobe"], "cannot read missing.quobe"),
        (["bad.quobe"], "bad.quobe"),
    ],
)
def test_merge_command_refuses_bad_input(tmp_path: Path, files: list[str], message: str) -> None:
    (tmp_path / "bad.quobe").write_text("quobe-recording 1\nf 12\nnot a record")
    result = run_quobe("merge", "-o", "out.quobe", *files, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith("quobe: error: ") and message in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1
    assert not (tmp_path / "out.quobe").exists()


def small_recording(path: Path, tid: str) -> bytes:
    quobe.save(quobe.Recording([tree_of(tid, 7, [("m.f", "/m.py", 1)])]), str(path))
    return path.read_bytes()


@pytest.mark.parametrize(
    "output",
    ["a.quobe", "./a.quobe", "{tmp}/a.quobe", "link.quobe", "hard.quobe"],
    ids=["same-name", "other-spelling", "absolute", "symlink", "hard-link"],
)
def test_merge_refuses_an_output_that_is_an_input(tmp_path: Path, output: str) -> None:
    a = small_recording(tmp_path / "a.quobe", "MainThread (1)")
    small_recording(tmp_path / "b.quobe", "MainThread (2)")
    (tmp_path / "link.quobe").symlink_to("a.quobe")
    (tmp_path / "hard.quobe").hardlink_to(tmp_path / "a.quobe")
    result = run_quobe(
        "merge", "-o", output.format(tmp=tmp_path), "b.quobe", "a.quobe", cwd=tmp_path
    )
    assert result.returncode == 1, result.stderr
    assert result.stderr.startswith("quobe: error: the output ")
    assert "is the input a.quobe" in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1
    assert (tmp_path / "a.quobe").read_bytes() == a
    assert (tmp_path / "link.quobe").is_symlink()


def test_merge_without_output_option_replaces_nothing(tmp_path: Path) -> None:
    # The earlier form `merge OUT IN...`: a mistyped `merge a b` replaced a with b.
    a = small_recording(tmp_path / "a.quobe", "MainThread (1)")
    small_recording(tmp_path / "b.quobe", "MainThread (2)")
    result = run_quobe("merge", "a.quobe", "b.quobe", cwd=tmp_path)
    assert result.returncode == 2
    assert "-o/--output" in result.stderr
    assert (tmp_path / "a.quobe").read_bytes() == a


# ---- version 2 inputs merged by copying their frames -------------------------------------------

WORK = "import threading\ndef work(n):\n    return sum(i * i for i in range(n))\n"
PROGRAMS = {
    "threads": WORK + "t = threading.Thread(target=work, args=(3000,))\nt.start(); t.join()\n"
    "work(2000)\n",
    "plain": WORK + "work(500)\n",
    "children": WORK + "import subprocess, sys\nwork(100)\n"
    "subprocess.run([sys.executable, '-c', 'def work():\\n    return 1\\nwork()'])\n",
}


def streamed(tmp_path: Path, name: str) -> str:
    (tmp_path / f"{name}.py").write_text(PROGRAMS[name])
    result = run_quobe(
        "run", "--follow-children", "-o", f"{name}.quobe", f"{name}.py", cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    return f"{name}.quobe"


def saved_trees(tmp_path: Path) -> str:
    # Names a `work` of another file: the merged spans of both get file and line.
    tree = tree_of("MainThread (5)", 5, [("__main__.work", "/elsewhere.py", 3)])
    quobe.save(quobe.Recording([tree], [stats(1)]), str(tmp_path / "saved.quobe"))
    return "saved.quobe"


def stats_text(tmp_path: Path, path: str) -> str:
    result = run_quobe("stats", "--limit", "0", path, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize(
    "inputs",
    [["threads", "plain"], ["children"], ["threads", "saved"], ["saved", "children", "plain"]],
    ids=["two-runs", "run-with-children", "run-and-saved-trees", "saved-children-run"],
)
def test_frame_merge_answers_as_the_tree_merge(tmp_path: Path, inputs: list[str]) -> None:
    paths = [
        saved_trees(tmp_path) if name == "saved" else streamed(tmp_path, name) for name in inputs
    ]
    trees, merged_stats, summary = merge_recordings([quobe.load(str(tmp_path / p)) for p in paths])
    quobe.save(quobe.Recording(trees, merged_stats), str(tmp_path / "trees.quobe"))

    merged = run_quobe("merge", "-o", "frames.quobe", *paths, cwd=tmp_path)
    assert merged.returncode == 0, merged.stderr
    assert merged.stderr.splitlines()[-1].startswith(
        f"quobe: merged {len(paths)} recording{'s' if len(paths) > 1 else ''} into frames.quobe: "
        f"{summary.trees} tree"
    )
    assert stats_text(tmp_path, "frames.quobe") == stats_text(tmp_path, "trees.quobe")
    frames = quobe.load(str(tmp_path / "frames.quobe"))
    assert sorted(tree.tid for tree in frames.trees) == sorted(tree.tid for tree in trees)
    assert len(frames.stats) == len(merged_stats)


def test_frame_merge_of_a_cut_short_input_goes_as_far_as_it_does(tmp_path: Path) -> None:
    whole = (tmp_path / streamed(tmp_path, "threads")).read_bytes()
    (tmp_path / "cut.quobe").write_bytes(whole[: len(whole) * 2 // 3])
    plain = streamed(tmp_path, "plain")
    result = run_quobe("merge", "-o", "out.quobe", "cut.quobe", plain, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "quobe: warning: cut.quobe is cut short: it ends " in result.stderr
    merged = quobe.load(str(tmp_path / "out.quobe"))
    assert merged.cut_short is None  # the merged file is whole
    assert len(merged.trees) >= 2


@pytest.mark.parametrize("where", [0.3, 0.6], ids=["early", "late"])
def test_frame_merge_refuses_a_damaged_input_and_writes_nothing(tmp_path: Path, where) -> None:
    data = bytearray((tmp_path / streamed(tmp_path, "threads")).read_bytes())
    data[int(len(data) * where)] ^= 0x55
    (tmp_path / "bad.quobe").write_bytes(data)
    plain = streamed(tmp_path, "plain")
    result = run_quobe("merge", "-o", "out.quobe", plain, "bad.quobe", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith("quobe: error: bad.quobe is corrupted: ")
    assert len(result.stderr.strip().splitlines()) == 1
    assert not (tmp_path / "out.quobe").exists()


def test_version_1_input_merges_through_trees(tmp_path: Path) -> None:
    from quobe.recording import _records, _text_frames

    old = quobe.Recording([tree_of("MainThread (9)", 9, [("m.f", "/m.py", 1)])], [stats(2)])
    pieces = _text_frames(*_records(old))
    (tmp_path / "old.quobe").write_bytes(b"".join(bytes(piece) for piece in pieces))
    plain = streamed(tmp_path, "plain")
    result = run_quobe("merge", "-o", "out.quobe", "old.quobe", plain, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    merged = quobe.load(str(tmp_path / "out.quobe"))
    assert merged.trees[0].tid == "9/MainThread (9)" and len(merged.stats) == 2
