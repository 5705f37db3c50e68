"""`python -m quobe run` end to end: programs run as the interpreter runs them, and their recordings
survive what programs do (threads, fork, exceptions, exits, a full disk)."""

from __future__ import annotations

import argparse
import collections
import importlib.metadata
import io
import os
import pstats
import resource
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest
from test_cli import assert_one_line_error, cli_env

import _quobe
import quobe
from quobe.commands import run as run_command
from quobe.summary import write_summary
from shared import limited

REPO = Path(__file__).resolve().parents[1]


def write_script(folder: Path, name: str, text: str) -> Path:
    script = folder / name
    script.write_text(textwrap.dedent(text), encoding="utf-8")
    return script


def run_cli(
    *args: str | bytes, cwd: Path, timeout: float = 120, **kwargs: Any
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quobe", "run", *args],
        cwd=cwd,
        env=cli_env(),
        capture_output=True,
        text=True,
        encoding="utf-8",
        errors="replace",
        timeout=timeout,
        **kwargs,
    )


def console_command() -> str:
    """The installed `quobe` console command of this interpreter (skips when not installed)."""
    try:
        importlib.metadata.distribution("quobe")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("quobe is laid out by hand here (no console commands), not installed")
    command = shutil.which("quobe", path=os.path.dirname(sys.executable))
    assert command is not None, "the quobe console command is not installed"
    return command


# The two ways to start the command line: `python -m quobe` and the `quobe` console command.
ENTRIES = ["python -m quobe", "quobe"]


def run_entry(entry: str, *args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    """`run ARGS...` started as `entry` (one of ENTRIES)."""
    start = [sys.executable, "-m", "quobe"] if entry == "python -m quobe" else [console_command()]
    return subprocess.run(
        [*start, "run", *args],
        cwd=cwd,
        env=cli_env(),
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=120,
    )


def names_of(tree: _quobe.Tree) -> list[str]:
    """Span names of every node below the root, in preorder."""
    root = tree.root
    assert root is not None
    found: list[str] = []
    stack = list(reversed(root.nodes))
    while stack:
        node = stack.pop()
        found.append(node.name)
        stack.extend(reversed(node.nodes))
    return found


def names_of_node(node: Any) -> list[str]:
    """Span names of `node` and every node below it, in preorder."""
    return [node.name, *[name for child in node.nodes for name in names_of_node(child)]]


def all_names(recording: quobe.Recording) -> collections.Counter[str]:
    counts: collections.Counter[str] = collections.Counter()
    for tree in recording.trees:
        counts.update(names_of(tree))
    return counts


def main_tree(recording: quobe.Recording) -> _quobe.Tree:
    (tree,) = [tree for tree in recording.trees if tree.tid.startswith("MainThread (")]
    return tree


# ---------------------------------------------------------------------------------------------
# The program sees what the interpreter would give it


ENVIRONMENT_PROBE = """
import os, sys
import __main__
def report():
    print(repr(sys.argv))
    print(repr(sys.path[0]))
    print(repr(getattr(__main__, "__file__", None)))
    print(__name__, __main__.__name__, __main__.__spec__ is None, __package__)
report()
"""


def test_a_script_sees_what_python_script_gives_it(tmp_path: Path) -> None:
    folder = tmp_path / "job"
    folder.mkdir()
    write_script(folder, "helper.py", "def answer():\n    return 42\n")
    script = write_script(folder, "main.py", ENVIRONMENT_PROBE + "import helper\nhelper.answer()\n")
    relative = os.path.join("job", "main.py")
    expected = subprocess.run(
        [sys.executable, relative, "a", "--flag"], cwd=tmp_path, capture_output=True, text=True
    )
    done = run_cli("-o", "out.quobe", relative, "a", "--flag", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected.stdout
    assert repr(str(script)) in done.stdout  # __file__ is absolute
    names = all_names(quobe.load(tmp_path / "out.quobe"))
    assert names["__main__.report"] == 1 and names["helper.answer"] == 1


def test_a_module_runs_as_python_m_runs_it(tmp_path: Path) -> None:
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    write_script(package, "tool.py", ENVIRONMENT_PROBE)
    expected = subprocess.run(
        [sys.executable, "-m", "pkg.tool", "x"], cwd=tmp_path, capture_output=True, text=True
    )
    done = run_cli("-m", "pkg.tool", "x", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected.stdout
    names = all_names(quobe.load(tmp_path / "pkg.tool.quobe"))
    assert names["__main__.report"] == 1


def test_a_folder_runs_as_python_folder_runs_it(tmp_path: Path) -> None:
    app = tmp_path / "app"
    app.mkdir()
    write_script(app, "__main__.py", ENVIRONMENT_PROBE)
    expected = subprocess.run(
        [sys.executable, "app", "z"], cwd=tmp_path, capture_output=True, text=True
    )
    done = run_cli("-o", "app.quobe", "app", "z", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected.stdout
    tree = main_tree(quobe.load(tmp_path / "app.quobe"))
    assert [node.name for node in tree.root.nodes] == ["__main__.<module>"]


def test_a_module_shows_none_of_the_launchers_frames(tmp_path: Path) -> None:
    # json.tool is found inside the json package, which is imported first, as `python -m` does:
    # the recording holds that import as a script's `import json`, then the module's code.
    done = run_cli(
        "-o", "tool.quobe", "-m", "json.tool", cwd=tmp_path, input='{"b": [1, 2], "a": null}'
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == '{\n    "b": [\n        1,\n        2\n    ],\n    "a": null\n}\n'
    tree = main_tree(quobe.load(tmp_path / "tool.quobe"))
    assert [node.name for node in tree.root.nodes] == [
        "importlib._bootstrap._find_and_load",
        "__main__.<module>",
    ]
    package, module = tree.root.nodes
    assert "json.<module>" in names_of_node(package)
    assert "__main__.main" in [node.name for node in module.nodes]


def test_a_failing_package_of_a_module_is_the_programs_failure(tmp_path: Path) -> None:
    package = tmp_path / "pkg"
    package.mkdir()
    write_script(
        package, "__init__.py", "def setup():\n    raise ValueError('no setup')\nsetup()\n"
    )
    write_script(package, "tool.py", "print('not reached')\n")
    done = run_cli("-o", "pkg.quobe", "-m", "pkg.tool", cwd=tmp_path)
    assert done.returncode == 1
    assert "ValueError: no setup" in done.stderr and "not reached" not in done.stdout
    assert 'pkg/__init__.py", line 2, in setup' in done.stderr
    assert "quobe: recorded" in done.stderr and "launch.py" not in done.stderr


# A package whose import does measurable work, with a module, a subpackage and a __main__.
PACKAGE_FILES = {
    "pkg/__init__.py": "def warm():\n    return sum(range(1000))\nwarm()\n",
    "pkg/sub.py": "import sys\nprint('sub', sys.argv[1:], __name__, __package__)\n",
    "pkg/__main__.py": "import sys\nprint('main', sys.argv[1:], __name__, __package__)\n",
    "pkg/inner/__init__.py": "def prime():\n    return [1] * 10\nprime()\n",
    "pkg/inner/__main__.py": "print('inner main', __name__, __package__)\n",
}


def write_files(folder: Path, files: dict[str, str]) -> None:
    for name, text in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text, encoding="utf-8")


@pytest.mark.parametrize(
    ("module", "imported"),
    [
        ("pkg.sub", ["pkg.<module>", "pkg.warm"]),
        ("pkg", ["pkg.<module>", "pkg.warm"]),
        ("pkg.inner", ["pkg.<module>", "pkg.warm", "pkg.inner.<module>", "pkg.inner.prime"]),
    ],
)
def test_a_modules_packages_are_imported_while_recording(
    tmp_path: Path, module: str, imported: list[str]
) -> None:
    # `python -m` imports the packages of the module before its code runs: that is the
    # program's work, recorded as a script's own `import` is, before the module's code.
    write_files(tmp_path, PACKAGE_FILES)
    expected = subprocess.run(
        [sys.executable, "-m", module, "a"], cwd=tmp_path, capture_output=True, text=True
    )
    done = run_cli("-o", "m.quobe", "-m", module, "a", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected.stdout != ""
    tree = main_tree(quobe.load(tmp_path / "m.quobe"))
    *imports, last = [node.name for node in tree.root.nodes]
    assert last == "__main__.<module>"
    assert imports and all(name.startswith("importlib._bootstrap.") for name in imports)
    names = collections.Counter(names_of(tree))
    assert all(names[name] == 1 for name in imported), names
    assert not [name for name in names if name.startswith("runpy.")]


@pytest.mark.parametrize(
    "init",
    [
        # The package finds its modules elsewhere: the module there runs.
        "import os\n__path__ = [os.path.join(os.path.dirname(__file__), 'other')]\n",
        # The package imports the module itself: it runs twice, with runpy's warning.
        "from . import tool\n",
    ],
)
def test_a_package_that_changes_what_runs(tmp_path: Path, init: str) -> None:
    write_files(
        tmp_path,
        {
            "pkg/__init__.py": init,
            "pkg/tool.py": "print('pkg/tool.py as', __name__)\n",
            "pkg/other/tool.py": "print('pkg/other/tool.py as', __name__)\n",
        },
    )
    expected = subprocess.run(
        [sys.executable, "-m", "pkg.tool"], cwd=tmp_path, capture_output=True, text=True
    )
    done = run_cli("--quiet", "-o", "t.quobe", "-m", "pkg.tool", cwd=tmp_path)
    assert done.returncode == expected.returncode == 0, done.stderr
    assert done.stdout == expected.stdout and "as __main__" in done.stdout
    assert done.stderr == expected.stderr


@pytest.mark.parametrize("module", ["pkg.tool", "pkg"])
def test_a_failing_package_fails_as_under_python_m(tmp_path: Path, module: str) -> None:
    write_files(
        tmp_path,
        {
            "pkg/__init__.py": "def setup():\n    raise ValueError('no setup')\nsetup()\n",
            "pkg/tool.py": "print('not reached')\n",
            "pkg/__main__.py": "print('not reached')\n",
        },
    )
    expected = subprocess.run(
        [sys.executable, "-m", module], cwd=tmp_path, capture_output=True, text=True
    )
    done = run_cli("-o", "pkg.quobe", "-m", module, cwd=tmp_path)
    assert done.returncode == expected.returncode == 1
    assert done.stdout == expected.stdout == ""
    # The same traceback, without the launcher's frames that python shows.
    shown = [line for line in expected.stderr.splitlines() if "<frozen runpy>" not in line]
    assert done.stderr.splitlines()[: len(shown)] == shown
    assert "quobe: recorded" in done.stderr
    assert all_names(quobe.load(tmp_path / "pkg.quobe"))["pkg.setup"] == 1


@pytest.mark.parametrize(
    "module",
    [
        "no_such_module_here",
        "no_such_package.mod",
        "pkg.nothing",
        "pkg.plain.x",
        "pkg.plain.x.y",
        "pkg.plain.py",
        "pkg.nomain",
        "pkg.mainpkg",
        "pkg.namespace",
        "pkg.namespace.nothing",
        ".relative",
        "",
        "pkg.plain.",
    ],
)
def test_a_module_that_cannot_run_is_refused_as_python_m_refuses_it(
    tmp_path: Path, module: str
) -> None:
    # The packages' code does not run: the module is found without importing them.
    ran = "open(__name__ + '.ran', 'w').close()\n"
    write_files(
        tmp_path,
        {
            "pkg/__init__.py": ran,
            "pkg/plain.py": ran,
            "pkg/nomain/__init__.py": ran,
            "pkg/mainpkg/__main__/__init__.py": ran,
            "pkg/namespace/data.txt": "",
        },
    )
    done = run_cli("-o", "x.quobe", "-m", module, cwd=tmp_path)
    assert not list(tmp_path.glob("*.ran")) and not (tmp_path / "x.quobe").exists()
    expected = subprocess.run(
        [sys.executable, "-m", module], cwd=tmp_path, capture_output=True, text=True
    )
    assert expected.returncode == 1 and expected.stderr.startswith(sys.executable + ": ")
    message = expected.stderr[len(sys.executable) + 2 :]
    assert_one_line_error(done)
    assert done.stderr == "quobe: error: " + message


def test_code_runs_as_python_c_runs_it(tmp_path: Path) -> None:
    code = "import sys\ndef f():\n    print(sys.argv, repr(sys.path[0]), __name__)\nf()\n"
    expected = subprocess.run(
        [sys.executable, "-c", code, "y"], cwd=tmp_path, capture_output=True, text=True
    )
    done = run_cli("-o", "c.quobe", "-c", code, "y", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected.stdout == "['-c', 'y'] '' __main__\n"
    assert all_names(quobe.load(tmp_path / "c.quobe"))["__main__.f"] == 1


def test_call_counts_equal_cprofiles(tmp_path: Path) -> None:
    script = write_script(
        tmp_path,
        "fib.py",
        """
        def fib(n):
            return n if n < 2 else fib(n - 1) + fib(n - 2)

        class Box:
            def __init__(self, value):
                self.value = value

            def double(self):
                return Box(self.value * 2)

        def main():
            boxes = [Box(i).double() for i in range(300)]
            return fib(15), sum(box.value for box in boxes)

        main()
        """,
    )
    done = run_cli("--quiet", "-o", "fib.quobe", str(script), cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    profile = tmp_path / "fib.prof"
    subprocess.run([sys.executable, "-m", "cProfile", "-o", str(profile), str(script)], check=True)
    expected = {
        f"__main__.{name}": calls
        for (file, _line, name), (_cc, calls, *_rest) in pstats.Stats(str(profile)).stats.items()  # type: ignore[attr-defined]
        if file == str(script) and name != "<module>"
    }
    expected["__main__.Box.__init__"] = expected.pop("__main__.__init__")
    expected["__main__.Box.double"] = expected.pop("__main__.double")
    expected["__main__.main.<locals>.<genexpr>"] = expected.pop("__main__.<genexpr>")
    got = all_names(quobe.load(tmp_path / "fib.quobe"))
    if sys.version_info < (3, 12):
        expected["__main__.main.<locals>.<listcomp>"] = expected.pop("__main__.<listcomp>")
    else:
        # From 3.12 on a list comprehension runs inside its function, with no call of its own.
        assert "__main__.<listcomp>" not in expected
        assert not [name for name in got if "<listcomp>" in name]
    assert expected["__main__.fib"] == 1973
    assert {name: got[name] for name in expected} == expected


# ---------------------------------------------------------------------------------------------
# What programs do


def test_a_recursion_error_does_not_stop_recording(tmp_path: Path) -> None:
    script = write_script(
        tmp_path,
        "deep.py",
        """
        def down(n):
            return down(n + 1)

        def after():
            return 1

        try:
            down(0)
        except RecursionError:
            pass
        for _ in range(3):
            after()
        """,
    )
    done = run_cli("-o", "deep.quobe", str(script), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    names = all_names(quobe.load(tmp_path / "deep.quobe"))
    assert names["__main__.after"] == 3 and names["__main__.down"] > 500


def test_a_program_that_starts_cprofile_records_beside_the_recorder_or_stops_it(
    tmp_path: Path,
) -> None:
    script = write_script(
        tmp_path,
        "prof.py",
        """
        import cProfile

        def before():
            return 1

        def later():
            return 2

        before()
        cProfile.Profile().enable()
        later()
        """,
    )
    done = run_cli("-o", "prof.quobe", str(script), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    if _quobe._RECORDER_HOOK == "monitoring":
        # cProfile takes sys.monitoring's profiler id; the recorder holds another one.
        assert "installed its own profiler" not in done.stderr
        tree = main_tree(quobe.load(tmp_path / "prof.quobe"))
        assert {"__main__.before", "__main__.later"} <= set(names_of(tree))
        assert "profiler_replaced_us" not in tree.extra
        return
    assert "profiler" in done.stderr and "MainThread" in done.stderr
    tree = main_tree(quobe.load(tmp_path / "prof.quobe"))
    names = names_of(tree)
    assert "__main__.before" in names and "__main__.later" not in names
    assert tree.extra["profiler_replaced_us"] > 0


THREADS = """
import threading, time

def leaf(i):
    return i

def work(count):
    for i in range(count):
        leaf(i)

def forever():
    while True:
        time.sleep(0.01)

threading.Thread(target=forever, daemon=True, name="daemon").start()
workers = [threading.Thread(target=work, args=(1000 * (k + 1),), name=f"w{k}") for k in range(4)]
for worker in workers:
    worker.start()
# The main thread returns without joining: the interpreter waits for non-daemon threads.
"""


def test_every_thread_is_recorded_with_exact_counts(tmp_path: Path) -> None:
    script = write_script(tmp_path, "threads.py", THREADS)
    done = run_cli("-o", "t.quobe", str(script), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    recording = quobe.load(tmp_path / "t.quobe")
    by_name = {tree.tid.split(" (")[0]: tree for tree in recording.trees}
    assert {"MainThread", "daemon", "w0", "w1", "w2", "w3"} <= set(by_name)
    for k in range(4):
        counts = collections.Counter(names_of(by_name[f"w{k}"]))
        assert counts["__main__.leaf"] == 1000 * (k + 1)
        assert counts["__main__.work"] == 1
    assert len(recording.stats) == 1 and recording.stats[0].enabled


@pytest.mark.parametrize(
    ("ending", "child_status"),
    [("pass", 0), ("sys.exit(5)", 5), ("os._exit(6)", 6), ("raise KeyError('child')", 1)],
)
def test_a_forked_child_never_writes_the_parents_recording(
    tmp_path: Path, ending: str, child_status: int
) -> None:
    script = write_script(
        tmp_path,
        "forks.py",
        f"""
        import os, sys

        def child_work():
            return 1

        def parent_work():
            return 2

        pid = os.fork()
        if pid == 0:
            child_work()
            {ending}
        else:
            _, status = os.waitpid(pid, 0)
            print("child status", os.waitstatus_to_exitcode(status))
            parent_work()
        """,
    )
    done = run_cli("-o", "fork.quobe", str(script), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert f"child status {child_status}" in done.stdout
    assert done.stderr.count("quobe: recorded") == 1  # the parent's summary only
    recording = quobe.load(tmp_path / "fork.quobe")
    names = all_names(recording)
    assert names["__main__.parent_work"] == 1 and names["__main__.child_work"] == 0
    assert {tree.extra["pid"] for tree in recording.trees} == {
        int(done.stderr.split("of process ")[1].split(";")[0])
    }
    assert sorted(os.listdir(tmp_path)) == ["fork.quobe", "forks.py"]


EXITS = """
import os, sys

def work():
    return 1

work()
{ending}
print("not reached")
"""


@pytest.mark.parametrize(
    ("ending", "status", "stderr_fragment"),
    [
        ("sys.exit(3)", 3, ""),
        ("sys.exit()", 0, ""),
        ("sys.exit('bye now')", 1, "bye now"),
        ("os._exit(4)", 4, ""),
        ("raise ValueError('broken')", 1, "ValueError: broken"),
        ("sys.path.clear(); os.chdir('/'); sys.exit(0)", 0, ""),
    ],
)
def test_the_program_status_is_kept_and_the_recording_written(
    tmp_path: Path, ending: str, status: int, stderr_fragment: str
) -> None:
    script = write_script(tmp_path, "exits.py", EXITS.format(ending=ending))
    done = run_cli("-o", "exits.quobe", str(script), cwd=tmp_path)
    assert done.returncode == status, done.stderr
    assert "not reached" not in done.stdout
    assert stderr_fragment in done.stderr and "quobe: recorded" in done.stderr
    assert all_names(quobe.load(tmp_path / "exits.quobe"))["__main__.work"] == 1


def test_a_traceback_shows_only_the_programs_frames(tmp_path: Path) -> None:
    script = write_script(tmp_path, "broken.py", "def divide():\n    return 1 / 0\n\ndivide()\n")
    done = run_cli(str(script), cwd=tmp_path)
    assert done.returncode == 1
    assert 'broken.py", line 2, in divide' in done.stderr and "ZeroDivisionError" in done.stderr
    assert "run.py" not in done.stderr and "runpy" not in done.stderr
    assert all_names(quobe.load(tmp_path / "broken.quobe"))["__main__.divide"] == 1


@pytest.mark.parametrize("entry", ENTRIES)
def test_keyboard_interrupt_ends_by_sigint_with_the_recording_written(
    tmp_path: Path, entry: str
) -> None:
    script = write_script(
        tmp_path,
        "interrupted.py",
        """
        import os, signal, time

        def wait():
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)

        wait()
        """,
    )
    plain = subprocess.run([sys.executable, str(script)], capture_output=True, timeout=60)
    assert plain.returncode == -2
    done = run_entry(entry, "-o", "int.quobe", str(script), cwd=tmp_path)
    assert done.returncode == -2, done.stderr  # like `python interrupted.py`
    assert "KeyboardInterrupt" in done.stderr
    assert all_names(quobe.load(tmp_path / "int.quobe"))["__main__.wait"] == 1


def test_a_program_that_changes_directory_writes_where_it_was_asked(tmp_path: Path) -> None:
    (tmp_path / "elsewhere").mkdir()
    write_script(
        tmp_path,
        "moves.py",
        "import os\ndef go():\n    os.chdir('elsewhere')\ngo()\n",
    )
    done = run_cli("-o", "moves.quobe", "moves.py", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "moves.quobe").is_file()
    assert os.listdir(tmp_path / "elsewhere") == []


def test_a_script_name_that_is_not_utf8(tmp_path: Path) -> None:
    folder = os.fsencode(tmp_path)
    name = b"caf\xe9.py"
    with open(os.path.join(folder, name), "wb") as handle:
        handle.write(b"import sys\ndef f():\n    print(repr(sys.argv[0]))\nf()\n")
    done = run_cli(name, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "caf\\udce9.py" in done.stdout
    assert b"caf\xe9.quobe" in os.listdir(folder)
    recording = quobe.load(os.path.join(folder, b"caf\xe9.quobe"))
    assert all_names(recording)["__main__.f"] == 1


def test_a_failed_write_keeps_the_previous_recording(tmp_path: Path) -> None:
    quobe.save(quobe.Recording([_quobe.Tree("previous", {})]), tmp_path / "out.quobe")
    before = (tmp_path / "out.quobe").read_bytes()
    script = write_script(
        tmp_path, "big.py", "def leaf():\n    pass\nfor _ in range(20000):\n    leaf()\n"
    )
    command = [sys.executable, "-m", "quobe", "run", "-o", "out.quobe", str(script)]
    done = subprocess.run(
        limited(command, resource.RLIMIT_FSIZE, 64 * 1024),
        cwd=tmp_path,
        env=cli_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    # The program's status is its own; what was streamed until the limit stays in the partial
    # file beside the output.
    assert done.returncode == 0, done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith("quobe: error: cannot write ") and "File too large" in line
    assert (tmp_path / "out.quobe").read_bytes() == before
    names = sorted(os.listdir(tmp_path))
    assert names[:2] == ["big.py", "out.quobe"] and len(names) == 3
    assert names[2].startswith("out.quobe.") and names[2].endswith(".partial")
    assert names[2] in line


@pytest.mark.parametrize(
    ("args", "fragments"),
    [
        (["-o", "no/such/folder/x.quobe", "s.py"], ["cannot write", "does not exist"]),
        (["-o", ".", "s.py"], ["cannot write", "is a folder"]),
        (["missing.py"], ["cannot read missing.py", "No such file"]),
        (["bad.py"], ["cannot compile bad.py", "(line 2)"]),
        (["-c", "if x"], ["cannot compile the -c program"]),
        (["-m", "no_such_module_here"], ["No module named no_such_module_here"]),
    ],
)
def test_what_cannot_run_is_refused_in_one_line(
    tmp_path: Path, args: list[str], fragments: list[str]
) -> None:
    write_script(tmp_path, "s.py", "open('ran', 'w').close()\n")
    write_script(tmp_path, "bad.py", "x = 1\nif x\n")
    done = run_cli(*args, cwd=tmp_path)
    assert_one_line_error(done, *fragments)
    assert not (tmp_path / "ran").exists()
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".quobe")]


@pytest.mark.parametrize(
    ("args", "fragment"),
    [
        ([], "the following arguments are required"),
        (["--min-duration", "-1", "s.py"], "--min-duration"),
        (["--progress", "sometimes", "s.py"], "invalid choice"),
        (["--nonsense", "s.py"], "unrecognized argument: --nonsense"),
        (["-o"], "expected one argument"),
    ],
)
def test_usage_errors_exit_with_status_2(tmp_path: Path, args: list[str], fragment: str) -> None:
    done = run_cli(*args, cwd=tmp_path)
    assert done.returncode == 2 and fragment in done.stderr and done.stderr.startswith("usage:")


@pytest.mark.parametrize("entry", ENTRIES)
def test_the_usage_names_the_entry_and_every_option(tmp_path: Path, entry: str) -> None:
    done = run_entry(entry, "--help", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    usage, rest = done.stdout.split("\n\n", 1)
    assert usage.startswith(f"usage: {entry} run [-h] [-o FILE] [-q] ")
    words = usage.split()
    for option in run_command.OPTIONS:
        assert f"[{option.flags[0]}" in words or f"[{option.flags[0]}]" in words, option.flags
        for flag in option.flags:
            assert flag in rest
    assert "[--follow-children]" in words and "[--progress" in words
    assert "(SCRIPT [ARGS...] | -m MODULE [ARGS...] | -c CODE [ARGS...])" in " ".join(words)
    error = run_entry(entry, "--nonsense", cwd=tmp_path)
    assert error.returncode == 2
    assert error.stderr.startswith(f"usage: {entry} run ")
    assert f"\n{entry} run: error: unrecognized argument: --nonsense\n" in error.stderr


def test_register_lists_run_among_the_commands() -> None:
    parser = argparse.ArgumentParser(prog="quobe")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    run_command.register(commands)
    assert "run a program (SCRIPT, -m MODULE or -c CODE)" in parser.format_help()
    usage = commands.choices["run"].format_usage()
    assert usage.startswith("usage: quobe run [-h] [-o FILE]")
    assert all(option.flags[0] in usage for option in run_command.OPTIONS)


@pytest.mark.parametrize("entry", ENTRIES)
def test_the_program_starts_without_typing_or_argparse(tmp_path: Path, entry: str) -> None:
    code = "import sys; print('typing' in sys.modules, 'argparse' in sys.modules)"
    done = run_entry(entry, "--quiet", "-o", "c.quobe", "-c", code, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "False False\n"


def test_options_of_the_program_are_its_own(tmp_path: Path) -> None:
    write_script(tmp_path, "s.py", "import sys\nprint(sys.argv[1:])\n")
    done = run_cli("--quiet", "s.py", "-o", "--quiet", "-m", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout == "['-o', '--quiet', '-m']\n"
    assert (tmp_path / "s.quobe").is_file()


def test_the_bundled_example_and_its_summary(tmp_path: Path) -> None:
    workload = REPO / "examples" / "workload.py"
    before = _quobe.time_us()
    done = run_cli("-o", "w.quobe", str(workload), cwd=tmp_path)
    elapsed = _quobe.time_us() - before
    assert done.returncode == 0, done.stderr
    assert "quobe" not in done.stdout and "largest orders:" in done.stdout
    recording = quobe.load(tmp_path / "w.quobe")
    tree = main_tree(recording)
    assert f"of process {tree.extra['pid']};" in done.stderr
    assert tree.extra["wall_start_us"] == pytest.approx(before, abs=60e6)
    (module,) = tree.root.nodes
    # The example ends with sys.exit(main()); values are microseconds since recording started.
    assert module.name == "__main__.<module>" and module.extra == {"exception": "SystemExit"}
    assert 0 <= module.start <= module.end <= elapsed
    functions = tree.extra["functions"]
    assert functions["__main__.<module>"] == (str(workload), 1)
    names = collections.Counter(names_of(tree))
    assert names["__main__.process_batch"] == 3 and names["__main__.load_batch"] == 3
    if sys.version_info < (3, 12):
        # Two list comprehensions of write_report share a qualified name: file and line tell them
        # apart.
        assert names[f"{workload}:57:__main__.write_report.<locals>.<listcomp>"] == 1
    else:
        # From 3.12 on list comprehensions run inside their function, with no call of their own.
        assert not [name for name in names if "<listcomp>" in name]
    # The summary: what was written, and the ten functions with the most self time, with places.
    size = (tmp_path / "w.quobe").stat().st_size
    assert f"wrote {tmp_path / 'w.quobe'} ({size:,} bytes)" in done.stderr
    assert f"recorded {sum(t.count for t in recording.trees):,} calls in 1 thread" in done.stderr
    # The example has 14 functions on 3.11, 9 from 3.12 on (no comprehension calls).
    shown = 10 if sys.version_info < (3, 12) else 9
    summary = done.stderr[done.stderr.index(f"top {shown} functions by self time") :].splitlines()
    assert summary[1].split() == ["calls", "total", "self", "self", "%", "max", "function"]
    rows = [row.split() for row in summary[2:]]
    assert len(rows) == shown
    for row in rows:
        name, place = row[-2:]
        assert place == f"{functions[name][0]}:{functions[name][1]}"
    shares = [float(row[5].rstrip("%")) for row in rows]  # calls, total, self, share, ...
    assert shares == sorted(shares, reverse=True)
    assert next(row for row in rows if row[-2] == "__main__.process_batch")[0] == "3"


def test_the_summary_counts_what_the_file_holds(tmp_path: Path) -> None:
    done = run_cli("-o", "one.quobe", "-c", "x = 1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "quobe: recorded 1 call in 1 thread of process " in done.stderr
    assert "(1 call of 1 function in 1 thread," in done.stderr
    assert " us" not in done.stderr and "time spent recording: " in done.stderr
    script = write_script(
        tmp_path,
        "short.py",
        "import time\ndef quick():\n    pass\nfor _ in range(40):\n    quick()\ntime.sleep(0.02)\n",
    )
    done = run_cli("--min-duration", "5000", "-o", "short.quobe", str(script), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    recording = quobe.load(tmp_path / "short.quobe")
    held = sum(all_names(recording).values())
    assert held == 1  # the module's code; the 40 calls of quick were dropped
    assert "quobe: recorded 1 call in 1 thread" in done.stderr
    assert "(40 calls shorter than 5.00 ms dropped)" in done.stderr


class _Recorder:
    """What the summary reads of a recorder that lost events and a child."""

    info = {"lost_events": 12, "lost": [("Worker (9)", 12, 1500.0)]}
    events_lost = 12
    children_lost = [4242]


def test_the_summary_names_what_the_recording_lost(tmp_path: Path) -> None:
    tree = _quobe.Tree(
        "MainThread (7)",
        {"pid": 7, "profiler_replaced_us": 2500.0, "profiler_paused_us": [(10.0, 30.0), (40, 45)]},
    )
    tree.discover("__main__.f", 1.0, {})
    tree.finish("__main__.f", 3.0, {})
    child = _quobe.Tree("8/MainThread (8)", {"pid": 8})
    out = io.StringIO()
    write_summary(
        quobe.Recording([tree, child]), "x.quobe", 1, _Recorder(), out, follow_children=True
    )
    text = out.getvalue()
    assert "recorded 1 call in 2 threads; wrote x.quobe (1 byte)" in text
    assert (
        "quobe: warning: 12 events of thread Worker (9) could not be kept for lack of memory "
        "from 1.50 ms on; recording of that thread stopped there\n"
    ) in text
    assert "recording of thread MainThread (7) paused 2 times (25.0 µs in all)" in text
    assert "recording of thread MainThread (7) stopped at 2.50 ms" in text
    assert "quobe: followed 1 child process\n" in text
    assert "child 4242 left no recording" in text


def test_min_duration_and_c_calls(tmp_path: Path) -> None:
    script = write_script(
        tmp_path,
        "mixed.py",
        """
        import time

        def quick():
            return len([1])

        def slow():
            time.sleep(0.02)

        for _ in range(50):
            quick()
        slow()
        """,
    )
    done = run_cli("--quiet", "--min-duration", "5000", "-o", "m.quobe", str(script), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    names = all_names(quobe.load(tmp_path / "m.quobe"))
    assert names["__main__.slow"] == 1 and names["__main__.quick"] == 0
    done = run_cli("--quiet", "--c-calls", "-o", "c.quobe", str(script), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    names = all_names(quobe.load(tmp_path / "c.quobe"))
    assert (
        names["builtins.len"] == 50 and names["time.sleep"] == 1 and names["__main__.quick"] == 50
    )


# ---------------------------------------------------------------------------------------------
# Real programs


def test_json_tool_on_a_file(tmp_path: Path) -> None:
    (tmp_path / "in.json").write_text('{"b": [1, 2, {"c": null}], "a": "x"}')
    done = run_cli("--quiet", "-m", "json.tool", "--sort-keys", "in.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith('{\n    "a": "x",\n    "b": [')
    names = all_names(quobe.load(tmp_path / "json.tool.quobe"))
    assert names["__main__.main"] == 1
    assert names["json.decoder.JSONDecoder.raw_decode"] >= 1
    assert names["json.encoder.JSONEncoder.iterencode"] >= 1


def test_the_stdlib_json_tests(tmp_path: Path) -> None:
    # The encoder's nested generators resume once per level for every piece a deeply nested
    # object yields: CPython 3.13's recursion tests make 50 million such calls (a 4 GB recording),
    # so they are left out here.
    done = run_cli(
        "-o", "t.quobe", "--exclude", "json.encoder._make_iterencode.*",
        "-m", "unittest", "-q", "test.test_json",
        cwd=tmp_path,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert "OK" in done.stderr
    names = all_names(quobe.load(tmp_path / "t.quobe"))
    assert names["unittest.case.TestCase.run"] > 100
    assert names["json.decoder.JSONDecoder.raw_decode"] > 100
    assert names["json.encoder.JSONEncoder.iterencode"] > 10
    assert not [name for name in names if "_make_iterencode.<locals>" in name]


def test_markdown_from_pypi(tmp_path: Path) -> None:
    pytest.importorskip("markdown")
    (tmp_path / "doc.md").write_text("# Title\n\nSome *text* and a [link](http://x).\n\n- a\n- b\n")
    done = run_cli("-o", "md.quobe", "-m", "markdown", "doc.md", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "<h1>Title</h1>" in done.stdout and "<em>text</em>" in done.stdout
    names = all_names(quobe.load(tmp_path / "md.quobe"))
    assert names["markdown.core.Markdown.convert"] == 1
    assert any(name.startswith("markdown.inlinepatterns.") for name in names)


def test_docutils_from_pypi(tmp_path: Path) -> None:
    pytest.importorskip("docutils")
    (tmp_path / "doc.rst").write_text("Title\n=====\n\nSome *text*.\n\n* a\n* b\n")
    done = run_cli(
        "--quiet",
        "-o",
        "rst.quobe",
        "-m",
        "docutils",
        "--output-encoding=utf-8",
        "doc.rst",
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert "<em>text</em>" in done.stdout
    names = all_names(quobe.load(tmp_path / "rst.quobe"))
    assert names["docutils.core.Publisher.publish"] == 1


def test_the_readme_quick_start_records_the_example(tmp_path: Path) -> None:
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    command = readme.split("```sh\n", 1)[1].split("\n```", 1)[0]
    run_part = command[command.index("python -m quobe run") :].split(" && ")[0].split()
    assert run_part[:4] == ["python", "-m", "quobe", "run"]
    args = [str(REPO / arg) if arg.startswith("examples/") else arg for arg in run_part[4:]]
    done = run_cli(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    (recorded,) = [name for name in os.listdir(tmp_path) if name.endswith(".quobe")]
    recording = quobe.load(tmp_path / recorded)
    assert recording.stats and recording.stats[0].enabled
    assert all_names(recording)["__main__.process_batch"] == 3


CLOSED_STREAMS = {
    "streams closed": "import sys\nsys.stdout.close()\nsys.stderr.close()\n",
    "descriptors closed": "import os\nos.close(1)\nos.close(2)\n",
    "streams set to None": "import sys\nsys.stdout = None\nsys.stderr = None\n",
    "stderr closed, then exit 3": "import sys\nsys.stderr.close()\nsys.exit(3)\n",
}


@pytest.mark.parametrize("text", CLOSED_STREAMS.values(), ids=list(CLOSED_STREAMS))
def test_a_program_that_closes_its_output_keeps_its_exit_status(tmp_path: Path, text: str) -> None:
    script = write_script(tmp_path, "closes.py", text)
    plain = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    for quiet in ((), ("-q",)):
        result = run_cli(*quiet, "-o", "out.qb", str(script), cwd=tmp_path)
        assert (result.returncode, result.stderr) == (plain.returncode, plain.stderr)
        assert (tmp_path / "out.qb").stat().st_size > 0


def test_a_summary_whose_reader_went_away_is_dropped(tmp_path: Path) -> None:
    script = write_script(
        tmp_path, "quiet.py", "def f():\n    pass\n\nfor _ in range(99):\n    f()\n"
    )
    process = subprocess.Popen(
        [sys.executable, "-m", "quobe", "run", "-o", "out.qb", str(script)],
        cwd=tmp_path,
        env=cli_env(),
        stderr=subprocess.PIPE,
    )
    assert process.stderr is not None
    process.stderr.close()  # before the program ends and the summary is written
    assert process.wait(timeout=120) == 0
    assert (tmp_path / "out.qb").stat().st_size > 0
