"""Functions left out of a recording (`exclude`, `run --exclude`), and what the monitoring hook
of CPython 3.12+ does when its tool ids are taken."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest
from test_run import all_names, cli_env, main_tree, names_of, run_cli, write_script

import _quobe
import quobe
from quobe.walk import preorder

MONITORING = _quobe._RECORDER_HOOK == "monitoring"


def leaf() -> int:
    return 1


def hidden(n: int) -> int:
    return sum(leaf() for _ in range(n))


def hidden_gen(n: int):  # type: ignore[no-untyped-def]
    for _ in range(n):
        yield leaf()


def hidden_raises() -> None:
    leaf()
    raise KeyError("x")


def caller() -> None:
    hidden(2)
    list(hidden_gen(2))
    try:
        hidden_raises()
    except KeyError:
        pass
    len("abc")


def shape(tree: _quobe.Tree) -> list[tuple[int, str, object]]:
    root = tree.root
    assert root is not None
    return [
        (depth, node.name.removeprefix(f"{__name__}."), node.extra)
        for node, depth in preorder(root)
        if depth
    ]


def record_caller(**options: object) -> _quobe.Tree:
    with quobe.record(threads=False, **options) as recorder:  # type: ignore[arg-type]
        caller()
    assert recorder.recording is not None
    (tree,) = recorder.recording.trees
    return tree


@pytest.mark.parametrize(
    ("patterns", "on_caller"),
    [
        # hidden* also matches hidden.<locals>.<genexpr>: all five leaves hang on caller.
        pytest.param([f"{__name__}.hidden*"], 5, id="name-glob"),
        pytest.param(["*.hidden", "*.hidden_gen", "*.hidden_raises"], 3, id="several"),
        pytest.param(["*.hidden", "*.hidden_?en", "*.hidden_[r]aises"], 3, id="glob-classes"),
    ],
)
def test_excluded_functions_give_their_callees_to_the_nearest_recorded_caller(
    patterns: list[str], on_caller: int
) -> None:
    # Twice in a row: on 3.12+ the first recording switches the excluded code off for the
    # recorder, the second must neither lose nor double anything.
    for _ in range(2):
        tree = record_caller(exclude=patterns)
        got = shape(tree)
        assert got[0] == (1, "caller", {})
        names = [name for _depth, name, _extra in got]
        assert not {"hidden", "hidden_gen", "hidden_raises"} & set(names), names
        assert names.count("leaf") == 5
        # The leaves of the generator and of the function that raised hang on caller itself;
        # those of hidden's generator expression, unless excluded too, below it.
        direct = [name for depth, name, _extra in got if depth == 2]
        assert direct.count("leaf") == on_caller
        assert not any(extra for _depth, _name, extra in got)


def test_a_recording_after_one_that_excluded_sees_everything_again() -> None:
    record_caller(exclude=["*hidden*"])
    names = [name for _depth, name, _extra in shape(record_caller())]
    for name in ("hidden", "hidden_gen", "hidden_raises", "leaf"):
        assert name in names
    assert names.count("hidden_gen") == 3  # started, resumed twice
    (raised,) = [extra for _d, name, extra in shape(record_caller()) if name == "hidden_raises"]
    assert raised == {"exception": "KeyError"}


def test_a_file_pattern_and_c_functions() -> None:
    tree = record_caller(exclude=[__file__], c_calls=True)
    names = [name for _depth, name, _extra in shape(tree)]
    # Every function of this file left out; the C calls stay.
    assert names == ["builtins.sum", "builtins.len"]
    tree = record_caller(exclude=["builtins.len"], c_calls=True)
    names = [name for _depth, name, _extra in shape(tree)]
    assert "builtins.len" not in names and "caller" in names and "builtins.sum" in names


@pytest.mark.parametrize(
    ("patterns", "error"),
    [
        ("*", TypeError),
        ([3], TypeError),
        ([""], ValueError),
        (["a\0b"], ValueError),
    ],
)
def test_bad_patterns_are_refused_before_recording(patterns: object, error: type) -> None:
    with pytest.raises(error):
        quobe.record(exclude=patterns)  # type: ignore[arg-type]
    assert not _quobe._recorder_active()


def test_run_exclude_on_a_real_program(tmp_path: Path) -> None:
    script = write_script(
        tmp_path,
        "jsonwork.py",
        """
        import json

        def main():
            for i in range(50):
                json.loads(json.dumps({"i": i, "items": list(range(5))}))

        main()
        """,
    )
    full = run_cli("-q", "-o", "full.quobe", str(script), cwd=tmp_path)
    assert full.returncode == 0, full.stderr
    cut = run_cli(
        "-q",
        "--exclude",
        "json.*",
        "--exclude=*/encoder.py",
        "-o",
        "cut.quobe",
        str(script),
        cwd=tmp_path,
    )
    assert cut.returncode == 0, cut.stderr
    full_names = all_names(quobe.load(tmp_path / "full.quobe"))
    cut_names = all_names(quobe.load(tmp_path / "cut.quobe"))
    assert full_names["json.dumps"] == 50 and full_names["json.decoder.JSONDecoder.decode"] == 50
    assert not [name for name in cut_names if name.startswith("json.")]
    assert cut_names["__main__.main"] == 1
    # Everything left was recorded as often as in the full recording.
    assert {name: full_names[name] for name in cut_names} == dict(cut_names)


@pytest.mark.parametrize("pattern", ["*", "nothing.matches.this"])
def test_run_exclude_everything_or_nothing_writes_a_valid_recording(
    tmp_path: Path, pattern: str
) -> None:
    script = write_script(tmp_path, "small.py", "def f():\n    return 1\n\nf()\n")
    done = run_cli("-q", "--exclude", pattern, "-o", "out.quobe", str(script), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    tree = main_tree(quobe.load(tmp_path / "out.quobe"))
    assert names_of(tree) == ([] if pattern == "*" else ["__main__.<module>", "__main__.f"])


def test_run_refuses_an_empty_pattern(tmp_path: Path) -> None:
    done = run_cli("--exclude", "", "-c", "pass", cwd=tmp_path)
    assert done.returncode == 2 and "--exclude: '' is not a pattern" in done.stderr


@pytest.mark.skipif(not MONITORING, reason="sys.monitoring's tool ids: CPython 3.12 and newer")
def test_taken_tool_ids_are_a_one_line_error_before_the_program_starts(tmp_path: Path) -> None:
    marker = tmp_path / "ran"
    recorded = f"open({str(marker)!r}, 'w').close()"
    program = (
        "import sys\n"
        "sys.monitoring.use_tool_id(3, 'debugger of mine')\n"
        "sys.monitoring.use_tool_id(4, 'another')\n"
        "from quobe.cli import main\n"
        f"sys.exit(main(['run', '-c', {recorded!r}]))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, env=cli_env(), cwd=tmp_path
    )
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        "quobe: error: cannot record: sys.monitoring tool ids 3 and 4 are both in use "
        "(by 'debugger of mine' and 'another')"
    ]
    assert not marker.exists()


@pytest.mark.skipif(not MONITORING, reason="sys.monitoring's tool ids: CPython 3.12 and newer")
def test_the_recorder_takes_a_free_id_beside_the_programs_own_tools() -> None:
    monitoring = sys.monitoring
    monitoring.use_tool_id(3, "mine")
    try:
        with quobe.record(threads=False) as recorder:
            assert monitoring.get_tool(4) == "quobe"
            assert monitoring.get_tool(monitoring.PROFILER_ID) is None
            leaf()
        assert monitoring.get_tool(4) is None and monitoring.get_tool(3) == "mine"
    finally:
        monitoring.free_tool_id(3)
    assert recorder.recording is not None
    assert [n for _d, n, _e in shape(recorder.recording.trees[0])] == ["leaf"]


def test_children_follow_the_exclusions(tmp_path: Path) -> None:
    script = write_script(
        tmp_path,
        "kids.py",
        """
        import multiprocessing

        def skipped():
            return kept()

        def kept():
            return 1

        if __name__ == "__main__":
            with multiprocessing.get_context("spawn").Pool(1) as pool:
                pool.apply(skipped)
        """,
    )
    done = run_cli(
        "-q",
        "--follow-children",
        "--exclude",
        "*.skipped",
        "-o",
        "k.quobe",
        str(script),
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    names = all_names(quobe.load(tmp_path / "k.quobe"))
    assert names["__mp_main__.kept"] == 1 and not [n for n in names if "skipped" in n]


@pytest.mark.parametrize("c_calls", [True, False])
def test_a_recording_stopped_while_a_function_is_first_named(c_calls: bool) -> None:
    # Matching a C method against the patterns names it by its type, whose __qualname__ a
    # metaclass may compute in Python: here that code stops the recording, inside the hook.
    stopped: list[object] = []
    recorder = quobe.record(threads=False, c_calls=c_calls, exclude=["nothing.*"])

    class Meta(type):
        def __getattribute__(cls, name: str) -> object:
            if name == "__qualname__" and not stopped:
                stopped.append(recorder.stop())
            return super().__getattribute__(name)

    class Box(list, metaclass=Meta):  # type: ignore[type-arg]
        pass

    box = Box()
    recorder.start()
    leaf()
    box.append(1)  # a C method of Box: named (and matched) at its first call with c_calls
    if not stopped:
        recorder.stop()
    leaf()
    assert not _quobe._recorder_active()
    assert recorder.recording is not None
    names = [n for _d, n, _e in shape(recorder.recording.trees[0])]
    assert names[0] == "leaf"
    assert bool(stopped) == c_calls
