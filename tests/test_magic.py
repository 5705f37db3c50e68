"""The %quobe and %%quobe magics in IPython's own shell: the code runs in the user's namespace,
the report is published as text and as HTML (table and flame graph), -o saves the recording, and
code that raises keeps both its exception and its recording."""

from __future__ import annotations

import html
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

import quobe

interactiveshell = pytest.importorskip("IPython.core.interactiveshell")
displaypub = pytest.importorskip("IPython.core.displaypub")

# IPython's shell loses a dict of its own on 3.11, with or without the recorder.
pytestmark = pytest.mark.others_leak


@pytest.fixture(scope="module")
def shell() -> Iterator[Any]:
    ip = interactiveshell.InteractiveShell.instance()
    ip.run_line_magic("load_ext", "quobe")
    yield ip


@pytest.fixture
def published(shell: Any) -> Iterator[list[dict[str, str]]]:
    """The data of every display the code under test publishes (mimetype -> text)."""
    captured: list[dict[str, str]] = []

    class Capturing(displaypub.DisplayPublisher):  # type: ignore[misc]
        def publish(self, data: dict[str, str], *args: Any, **kwargs: Any) -> None:
            captured.append(dict(data))

    saved = shell.display_pub
    shell.display_pub = Capturing(shell=shell)
    shell.user_ns.clear()
    shell.init_user_ns()
    try:
        yield captured
    finally:
        shell.display_pub = saved


def run(shell: Any, cell: str) -> Any:
    return shell.run_cell(cell, store_history=False)


def span_names(recording: quobe.Recording) -> list[str]:
    names = []
    for tree in recording.trees:
        stack = [tree.root] if tree.root is not None else []
        while stack:
            node = stack.pop()
            names.append(node.name)
            stack.extend(node.nodes)
    return names


CELL = """\
def inner(n):
    return sum(range(n))

def outer():
    return [inner(1000) for _ in range(20)]

result = outer()
"""


def test_importing_quobe_does_not_import_ipython() -> None:
    code = "import quobe, sys; print('IPython' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_cell_magic_runs_in_the_namespace_and_shows_table_and_flame(
    shell: Any, published: list[dict[str, str]], tmp_path: Path
) -> None:
    saved = tmp_path / "cell.quobe"
    outcome = run(shell, f"%%quobe -o {saved}\n{CELL}")
    assert outcome.success
    assert shell.user_ns["result"] == [499500] * 20
    (shown,) = published
    text, page = shown["text/plain"], shown["text/html"]
    assert "by self time" in text and ".inner" in text and ".outer" in text
    assert f"saved to {saved}" in text
    assert '<table class="quobe-top">' in page and ".inner" in page
    frame = page[page.index("<iframe") :]
    document = html.unescape(frame[frame.index('srcdoc="') + 8 : frame.index('" style')])
    assert document.startswith("<!DOCTYPE html>") and "<svg" in document and "<script>" in document
    assert ".outer" in document
    names = span_names(quobe.load(saved))
    assert names.count(next(n for n in names if n.endswith(".inner"))) == 20


def test_line_magic_gives_the_value_and_keeps_assignments(
    shell: Any, published: list[dict[str, str]]
) -> None:
    assert run(shell, "def twice(x):\n    return 2 * x").success
    outcome = run(shell, "value = %quobe twice(21)")
    assert outcome.success and shell.user_ns["value"] == 42
    assert run(shell, "%quobe made = twice(4)").success
    assert shell.user_ns["made"] == 8
    assert len(published) == 2 and all(".twice" in shown["text/plain"] for shown in published)


def test_code_that_raises_keeps_its_exception_and_its_recording(
    shell: Any, published: list[dict[str, str]], tmp_path: Path
) -> None:
    saved = tmp_path / "raised.quobe"
    cell = (
        "def broken():\n    before = 1\n    raise KeyError('missing')\n\nbefore = 'set'\nbroken()"
    )
    outcome = run(shell, f"%%quobe -o {saved}\n{cell}")
    assert isinstance(outcome.error_in_exec, KeyError)
    assert shell.user_ns["before"] == "set"
    (shown,) = published
    assert "raised KeyError" in shown["text/plain"]
    tree = quobe.load(saved).trees[0]
    stack, marks = [tree.root], []
    while stack:
        node = stack.pop()
        if node.name.endswith(".broken"):
            marks.append(node.extra.get("exception"))
        stack.extend(node.nodes)
    assert marks == ["KeyError"]


def test_threads_the_code_starts_are_recorded(
    shell: Any, published: list[dict[str, str]], tmp_path: Path
) -> None:
    saved = tmp_path / "threads.quobe"
    cell = (
        "import threading\n"
        "def worker():\n    return sum(range(10000))\n"
        "t = threading.Thread(target=worker)\nt.start()\nt.join()"
    )
    assert run(shell, f"%%quobe -o {saved}\n{cell}").success
    recording = quobe.load(saved)
    holding = [
        tree
        for tree in recording.trees
        if any(n.endswith(".worker") for n in span_names(quobe.Recording([tree])))
    ]
    assert len(recording.trees) >= 2 and len(holding) == 1
    assert holding[0].tid != recording.trees[0].tid


def test_twice_in_a_row_gives_two_recordings_of_their_own(
    shell: Any, published: list[dict[str, str]]
) -> None:
    from quobe import magic

    assert run(shell, "%%quobe\ndef first():\n    pass\nfirst()").success
    one = magic.last_recording
    assert run(shell, "%%quobe\ndef second():\n    pass\nsecond()").success
    two = magic.last_recording
    assert one is not None and two is not None and one is not two
    assert any(n.endswith(".first") for n in span_names(one))
    assert not any(n.endswith(".first") for n in span_names(two))
    assert any(n.endswith(".second") for n in span_names(two))
    assert len(published) == 2


@pytest.mark.parametrize(
    ("options", "present", "absent"),
    [
        ("", [".outer", ".inner"], ["builtins.sum"]),
        ("--c-calls", [".outer", "builtins.sum"], []),
        ("--exclude '*.inner'", [".outer"], [".inner"]),
        ("--exclude=*.inner --c-calls", [".outer", "builtins.sum"], [".inner"]),
        ("--min-duration 1000000", [], [".inner"]),
    ],
)
def test_options_shape_the_recording(
    shell: Any,
    published: list[dict[str, str]],
    options: str,
    present: list[str],
    absent: list[str],
) -> None:
    from quobe import magic

    assert run(shell, f"%%quobe {options}\n{CELL}").success
    assert magic.last_recording is not None
    names = span_names(magic.last_recording)
    for part in present:
        assert any(part in name for name in names), part
    for part in absent:
        assert not any(part in name for name in names), part


@pytest.mark.parametrize(
    "line",
    ["--min-duration -3 x = 1", "--unknown x = 1", "--top 0 x = 1", "-o", "--exclude= x = 1", ""],
)
def test_wrong_options_run_nothing(
    shell: Any, published: list[dict[str, str]], capsys: pytest.CaptureFixture[str], line: str
) -> None:
    run(shell, f"%quobe {line}")
    assert "x" not in shell.user_ns
    assert "quobe: error:" in capsys.readouterr().out
    assert published == []


def test_a_recording_already_running_runs_nothing(
    shell: Any, published: list[dict[str, str]], capsys: pytest.CaptureFixture[str]
) -> None:
    with quobe.record():
        run(shell, "%quobe x = 1")
    assert "x" not in shell.user_ns and published == []
    assert "quobe: error: a recording is already running" in capsys.readouterr().out
