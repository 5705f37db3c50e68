"""Task trees: `quobe run` on real asyncio programs, read back with load_tasks, `stats --tasks`
and `flame --tasks`; the threads' own trees stay as they were."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from quobe.recording import load, load_tasks

GATHER = """
import asyncio

async def step():
    await asyncio.sleep(0.05)

async def worker(n):
    await step()
    await step()
    return n

async def main():
    await asyncio.gather(worker(1), worker(2), worker(3))

asyncio.run(main())
"""

CREATE_TASK = """
import asyncio

async def worker(n):
    await asyncio.sleep(0.01)
    return n

async def main():
    first = asyncio.create_task(worker(1))
    second = asyncio.create_task(worker(2))
    await first
    await second

asyncio.run(main())
"""

TASK_GROUP = """
import asyncio

async def worker(n):
    await asyncio.sleep(0.01)
    return n

async def main():
    async with asyncio.TaskGroup() as group:
        for n in range(4):
            group.create_task(worker(n))

asyncio.run(main())
"""

CANCELLED = """
import asyncio

async def worker(n):
    await asyncio.sleep(10)

async def main():
    task = asyncio.create_task(worker(1))
    await asyncio.sleep(0.02)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass

asyncio.run(main())
"""

RAISES = """
import asyncio

async def worker(n):
    await asyncio.sleep(0.01)
    raise ValueError(n)

async def main():
    try:
        await asyncio.create_task(worker(1))
    except ValueError:
        pass

asyncio.run(main())
"""

# The loop is left as it is at the end: the task never finishes.
NEVER_DONE = """
import asyncio

async def worker(n):
    await asyncio.sleep(10)

loop = asyncio.new_event_loop()
task = loop.create_task(worker(1))
loop.run_until_complete(asyncio.sleep(0.02))
"""


def record(tmp_path: Path, program: str) -> Path:
    script = tmp_path / "prog.py"
    script.write_text(textwrap.dedent(program))
    out = tmp_path / "prog.quobe"
    subprocess.run(
        [sys.executable, "-m", "quobe", "run", "-q", "-o", str(out), str(script)],
        check=True,
        cwd=tmp_path,
        timeout=120,
    )
    return out


def quobe(*args: str) -> str:
    done = subprocess.run(
        [sys.executable, "-m", "quobe", *args],
        check=True,
        capture_output=True,
        text=True,
        timeout=120,
    )
    return done.stdout


def nodes(tree):
    """Every span of `tree`, without recursion."""
    stack = list(tree.root.nodes)
    while stack:
        node = stack.pop()
        yield node
        stack.extend(node.nodes)


def spans_named(trees, name):
    return [node for tree in trees for node in nodes(tree) if node.name == name]


@pytest.fixture(scope="module")
def gather(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return record(tmp_path_factory.mktemp("gather"), GATHER)


def test_each_gathered_task_is_one_tree_holding_its_awaited_time(gather: Path) -> None:
    trees = load_tasks(gather).trees
    workers = [tree for tree in trees if tree.tid.endswith("(__main__.worker)")]
    assert len(workers) == 3
    for tree in workers:
        assert tree.tid.startswith("MainThread (")
        (span,) = tree.root.nodes
        assert span.name == "__main__.worker"
        assert span.end - span.start >= 100_000  # two sleeps of 0.05 s, awaited time included
        assert not span.extra or "unfinished" not in span.extra
        steps = [node for node in span.nodes if node.name == "__main__.step"]
        assert len(steps) == 2
        awaits = spans_named([tree], "await")
        assert len(awaits) == 2
        assert sum(a.end - a.start for a in awaits) >= 90_000
        for a in awaits:
            assert span.start <= a.start <= a.end <= span.end


def test_stats_counts_invocations_over_the_task_trees(gather: Path) -> None:
    rows = {
        row["function"]: row
        for row in json.loads(quobe("stats", str(gather), "--tasks", "--json", "--limit", "0"))
    }
    assert "await" not in rows
    assert rows["__main__.worker"]["calls"] == 3
    assert rows["__main__.step"]["calls"] == 6
    assert rows["__main__.main"]["calls"] == 1
    assert rows["__main__.worker"]["wall_us"] >= 3 * 100_000
    assert rows["__main__.step"]["wall_us"] >= 6 * 50_000


def test_the_threads_trees_stay_as_they_were(gather: Path) -> None:
    recording = load(gather)
    assert [tree.tid.split(" (")[0] for tree in recording.trees] == ["MainThread"]
    assert not spans_named(recording.trees, "await")
    # Without --tasks a coroutine counts once per resumption, as before.
    rows = {
        row["function"]: row
        for row in json.loads(quobe("stats", str(gather), "--json", "--limit", "0"))
    }
    assert rows["__main__.worker"]["calls"] == 3 * 3
    assert "wall_us" not in rows["__main__.worker"]
    assert rows["__main__.worker"]["calls"] == len(spans_named(recording.trees, "__main__.worker"))


@pytest.mark.parametrize(
    ("program", "workers"),
    [(CREATE_TASK, 2), (TASK_GROUP, 4)],
    ids=["create_task", "TaskGroup"],
)
def test_every_task_gets_its_tree(tmp_path: Path, program: str, workers: int) -> None:
    trees = load_tasks(record(tmp_path, program)).trees
    spans = spans_named(trees, "__main__.worker")
    assert len(spans) == workers
    assert len({tree.tid for tree in trees if tree.tid.endswith("(__main__.worker)")}) == workers
    for span in spans:
        assert span.end - span.start >= 10_000
        assert not span.extra


@pytest.mark.parametrize(
    ("program", "mark"),
    [
        (CANCELLED, {"exception": "CancelledError"}),
        (RAISES, {"exception": "ValueError"}),
        (NEVER_DONE, {"unfinished": True}),
    ],
    ids=["cancelled", "raises", "never-done"],
)
def test_how_a_task_ended_is_marked(tmp_path: Path, program: str, mark: dict) -> None:
    trees = load_tasks(record(tmp_path, program)).trees
    (span,) = spans_named(trees, "__main__.worker")
    assert set(span.extra) == set(mark)
    # The profile function of 3.11 cannot always tell the type of an exception ending a frame
    # that a throw() resumed: it is "?" there, as in the thread's tree.
    assert span.extra.get("exception") in (mark.get("exception"), "?")
    assert span.extra.get("unfinished") == mark.get("unfinished")
    assert span.end - span.start >= 10_000
    (sleep,) = [node for node in span.nodes if node.name == "asyncio.tasks.sleep"]
    assert any(node.name == "await" for node in sleep.nodes)


def test_flame_draws_one_section_per_task(gather: Path, tmp_path: Path) -> None:
    out = tmp_path / "tasks.folded"
    quobe("flame", str(gather), "--tasks", "-o", str(out))
    stacks = [line.rsplit(" ", 1)[0] for line in out.read_text().splitlines()]
    sections = {stack.split(";")[0] for stack in stacks}
    assert sum(section.endswith("(__main__.worker)") for section in sections) == 3
    awaited = "__main__.worker;__main__.step;asyncio.tasks.sleep;await"
    assert sum(stack.endswith(awaited) for stack in stacks) == 3


def test_chrome_gives_one_lane_per_task(gather: Path, tmp_path: Path) -> None:
    out = tmp_path / "tasks.json"
    quobe("chrome", str(gather), "--tasks", "-o", str(out))
    events = json.loads(out.read_text())["traceEvents"]
    lanes = {e["tid"]: e["args"]["name"] for e in events if e.get("name") == "thread_name"}
    assert sum(name.endswith("(__main__.worker)") for name in lanes.values()) == 3
    # Each worker's lane holds its coroutine as one event of at least the time it slept.
    workers = [e for e in events if e.get("ph") == "X" and e["name"] == "__main__.worker"]
    assert len(workers) == 3
    assert len({e["tid"] for e in workers}) == 3
    assert all(e["dur"] >= 100_000 for e in workers)
