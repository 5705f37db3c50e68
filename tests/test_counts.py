"""A streamed recording read straight from its events (no trees) gives what its trees give:
every reading command on the streamed file and on the same recording saved as tree records
writes the same answer, for real programs run under `quobe run` with every option that changes
what is kept, and for a run killed before its end. `run`'s summary is counted the same way."""

from __future__ import annotations

import json
import marshal
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import Any

import pytest

import quobe
from quobe.recording import load_counts, load_stacks

PROGRAM = textwrap.dedent(
    """
    import json, threading, email.parser

    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    def fails(n):
        if n % 2:
            raise KeyError(n)
        return n

    def numbers(n):
        for i in range(n):
            yield i

    def work():
        fib(14)
        for i in range(50):
            try:
                fails(i)
            except KeyError:
                pass
        sum(numbers(200))
        json.loads(json.dumps([{"a": i, "b": [i, str(i)]} for i in range(200)]))

    threads = [threading.Thread(target=work, name=f"worker-{i}") for i in range(THREADS)]
    for thread in threads:
        thread.start()
    email.parser.Parser().parsestr("From: a@b\\nSubject: x\\n\\nbody\\n")
    work()
    for thread in threads:
        thread.join()
    """
)


def quobe_cli(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quobe", *args], cwd=cwd, capture_output=True, text=True
    )


def as_trees(path: Path) -> Path:
    """The same recording saved as tree records: the commands read its trees."""
    saved = path.with_name(path.name + ".trees")
    quobe.save(quobe.load(path), saved)
    return saved


# Every reading command, with the options that change how it counts. "{out}" is a file the
# command writes (its suffix picks the format); without one, the answer is standard output.
COMMANDS = {
    "stats-json": ["stats", "--json", "--limit", "0"],
    "stats-table": ["stats", "--sort", "calls", "--limit", "12"],
    "flame-folded": ["flame", "-o", "{out}.folded"],
    "flame-merged": ["flame", "--merge-threads", "-o", "{out}.folded"],
    "flame-svg": ["flame", "-o", "{out}.svg"],
    "flame-speedscope": ["flame", "-o", "{out}.speedscope.json"],
    "report": ["report", "-o", "{out}.html"],
    "pstats": ["pstats", "-o", "{out}.pstats"],
    "graph": ["graph", "--min-percent", "0"],
    "graph-depth": ["graph", "--depth", "2"],
    "chrome": ["chrome", "-o", "{out}.json"],
    "show": ["show", "--depth", "3"],
    "dot": ["dot"],
}


def answers(path: Path, cwd: Path, commands: dict[str, list[str]] = COMMANDS) -> dict[str, object]:
    """What each command answers for the recording `path`, with its own name taken out."""
    found: dict[str, object] = {}
    for key, command in commands.items():
        out = cwd / f"answer-{key}"
        args = [arg.replace("{out}", str(out)) for arg in command]
        done = quobe_cli(*args, str(path), cwd=cwd)
        assert done.returncode == 0, (key, done.stderr)
        written = [arg for arg in args if arg.startswith(str(out))]
        if not written:
            answer: object = done.stdout
        elif written[0].endswith(".pstats"):
            answer = marshal.loads(Path(written[0]).read_bytes())
        else:
            answer = Path(written[0]).read_text()
        if isinstance(answer, str):
            answer = answer.replace(path.name, "F")
        if written and written[0].endswith(".html"):
            answer = report_data(str(answer))
        found[key] = answer
    return found


def report_data(page: str) -> dict[str, Any]:
    """The figures of a report page without the times each thread ran: from events they are its
    first and last event, from trees its first call and last return."""
    match = re.search(r'<script type="application/json" id="quobe-data">(.*?)</script>', page, re.S)
    assert match, "no data block"
    data: dict[str, Any] = json.loads(match.group(1))
    del data["summary"]["wall_us"]
    for thread in data["threads"]:
        del thread["first"], thread["last"]
    return data


@pytest.mark.parametrize(
    ("options", "threads"),
    [
        ([], 0),
        ([], 3),
        (["--c-calls"], 2),
        (["--min-duration", "30"], 2),
        (["--exclude", "json.*"], 1),
    ],
    ids=["plain", "threads", "c-calls", "min-duration", "exclude"],
)
def test_answers_from_events_are_the_answers_from_trees(
    tmp_path: Path, options: list[str], threads: int
) -> None:
    (tmp_path / "prog.py").write_text(PROGRAM.replace("THREADS", str(threads)))
    ran = quobe_cli("run", "--quiet", *options, "-o", "rec.quobe", "prog.py", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    streamed = tmp_path / "rec.quobe"
    saved = as_trees(streamed)
    # The streamed file is read from its events, the saved one from its trees.
    for read in (load_counts, load_stacks):
        assert isinstance(read(streamed), dict)
        assert isinstance(read(saved), quobe.Recording)
    from_events = answers(streamed, tmp_path)
    from_trees = answers(saved, tmp_path)
    for key in COMMANDS:
        assert from_events[key] == from_trees[key], key
    assert "__main__.fib" in str(from_events["flame-folded"])
    rows = json.loads(
        quobe_cli("stats", "--json", "--limit", "0", str(streamed), cwd=tmp_path).stdout
    )
    fib = next(row for row in rows if row["function"] == "__main__.fib")
    if "--min-duration" in options:
        assert 0 < fib["calls"] < 1219 * (threads + 1)  # its short leaves dropped
    else:
        assert fib["calls"] == 1219 * (threads + 1)  # fib(14) makes 1,219 calls
    names = {row["function"] for row in rows}
    assert any(name.startswith("json.") for name in names) == ("--exclude" not in options)
    assert ("builtins.sum" in names) == ("--c-calls" in options)


def test_run_summary_counts_the_file_it_wrote(tmp_path: Path) -> None:
    (tmp_path / "prog.py").write_text(PROGRAM.replace("THREADS", "2"))
    ran = quobe_cli("run", "-o", "rec.quobe", "prog.py", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    found = re.search(r"recorded ([\d,]+) calls in (\d+) threads", ran.stderr)
    assert found is not None, ran.stderr
    recording = quobe.load(tmp_path / "rec.quobe")
    assert int(found[1].replace(",", "")) == sum(tree.count for tree in recording.trees)
    assert int(found[2]) == len(recording.trees) == 3
    # The table's first row is the function with the most self time in the file.
    rows = json.loads(
        quobe_cli("stats", "--json", "--limit", "1", "rec.quobe", cwd=tmp_path).stdout
    )
    table = ran.stderr.split("top 10 functions by self time", 1)[1].splitlines()
    assert rows[0]["function"] in table[2], ran.stderr


def test_stats_of_a_killed_run(tmp_path: Path) -> None:
    """SIGKILL mid-way: the partial file is counted up to its last whole frame, with the warning
    once, as its trees are."""
    (tmp_path / "prog.py").write_text(
        PROGRAM.replace("THREADS", "1") + "\nimport time\nwork()\ntime.sleep(60)\n"
    )
    child = subprocess.Popen(
        [sys.executable, "-m", "quobe", "run", "--quiet", "-o", "rec.quobe", "prog.py"],
        cwd=tmp_path,
    )
    try:
        deadline = time.monotonic() + 30
        partial: list[str] = []
        while time.monotonic() < deadline:
            partial = [name for name in os.listdir(tmp_path) if name.endswith(".partial")]
            # The frames of the calls before the sleep reach the file within a second or so.
            if partial and os.path.getsize(tmp_path / partial[0]) > 20_000:
                break
            time.sleep(0.2)
        time.sleep(1.5)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert partial and not (tmp_path / "rec.quobe").exists()
    cut = tmp_path / partial[0]
    saved = as_trees(cut)
    stats = quobe_cli("stats", "--json", "--limit", "0", str(cut), cwd=tmp_path)
    assert stats.returncode == 0
    assert stats.stderr.count("is cut short") == 1
    counted = {key: COMMANDS[key] for key in ("stats-json", "flame-folded", "pstats", "graph")}
    assert answers(cut, tmp_path, counted) == answers(saved, tmp_path, counted)
    rows = json.loads(stats.stdout)
    fib = next(row for row in rows if row["function"] == "__main__.fib")
    assert fib["calls"] >= 3 * 1219  # the main thread's two rounds and the worker's
