"""Task trees: `quobe run` on real asyncio programs, read back with load_tasks, `stats --tasks`
and `flame --tasks`; the threads' own trees stay as they were."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from stream_files import CALL, COROUTINE, RETURN, SUSPENDED, Function, StreamFile

from quobe.recording import load, load_tasks

# What asyncio.sleep awaits.
FUTURE = "await _asyncio.Future"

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
        awaits = spans_named([tree], FUTURE)
        assert len(awaits) == 2
        assert sum(a.end - a.start for a in awaits) >= 90_000
        for a in awaits:
            assert span.start <= a.start <= a.end <= span.end


def test_stats_counts_invocations_over_the_task_trees(gather: Path) -> None:
    rows = {
        row["function"]: row
        for row in json.loads(quobe("stats", str(gather), "--tasks", "--json", "--limit", "0"))
    }
    assert not any(name.startswith("await") for name in rows)
    assert rows["__main__.worker"]["calls"] == 3
    assert rows["__main__.step"]["calls"] == 6
    assert rows["__main__.main"]["calls"] == 1
    assert rows["__main__.worker"]["wall_us"] >= 3 * 100_000
    assert rows["__main__.step"]["wall_us"] >= 6 * 50_000


@pytest.mark.parametrize(
    ("tasks", "wall_ms"), [(True, 300), (False, None)], ids=["tasks", "threads"]
)
def test_stats_table_shows_the_wall_time_of_task_trees(
    gather: Path, tasks: bool, wall_ms: float | None
) -> None:
    lines = quobe(
        "stats", str(gather), "--limit", "0", *(["--tasks"] if tasks else [])
    ).splitlines()
    header = next(line for line in lines if line.rstrip().endswith("function"))
    columns = re.split(r"\s{2,}", header.strip())
    (row,) = [line for line in lines if re.search(r"  __main__\.worker(  |$)", line)]
    # The function's file:line may follow, under no header.
    cells = dict(zip(columns, re.split(r"\s{2,}", row.strip()), strict=False))
    if wall_ms is None:
        assert "wall" not in cells
        return
    # Three workers, each two sleeps of 0.05 s, awaits included.
    value, unit = cells["wall"].split()
    assert unit == "ms" and float(value) >= wall_ms
    assert columns.index("wall") == columns.index("total") + 1


def test_the_threads_trees_stay_as_they_were(gather: Path) -> None:
    recording = load(gather)
    assert [tree.tid.split(" (")[0] for tree in recording.trees] == ["MainThread"]
    assert not any(
        node.name.startswith("await") for tree in recording.trees for node in nodes(tree)
    )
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
    assert any(node.name == FUTURE for node in sleep.nodes)


def test_flame_draws_one_section_per_task(gather: Path, tmp_path: Path) -> None:
    out = tmp_path / "tasks.folded"
    quobe("flame", str(gather), "--tasks", "-o", str(out))
    stacks = [line.rsplit(" ", 1)[0] for line in out.read_text().splitlines()]
    sections = {stack.split(";")[0] for stack in stacks}
    assert sum(section.endswith("(__main__.worker)") for section in sections) == 3
    awaited = f"__main__.worker;__main__.step;asyncio.tasks.sleep;{FUTURE}"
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


AWAITS = """
import asyncio

class Pending(asyncio.Future):
    pass

async def inner():
    await asyncio.sleep(0.01)

async def main():
    loop = asyncio.get_running_loop()
    {body}

asyncio.run(main())
"""


def await_paths(spans):
    """(names from one of `spans` down to an await span, that span) of each await span under
    `spans`, without recursion."""
    paths = []
    stack = [(node, (node.name,)) for node in spans]
    while stack:
        node, path = stack.pop()
        if node.name.startswith("await"):
            paths.append((path, node))
        stack.extend((child, (*path, child.name)) for child in node.nodes)
    return paths


@pytest.mark.parametrize(
    ("body", "path"),
    [
        ("await asyncio.sleep(0.01)", ("asyncio.tasks.sleep", FUTURE)),
        ("await inner()", ("__main__.inner", "asyncio.tasks.sleep", FUTURE)),
        ("await asyncio.create_task(inner())", ("await _asyncio.Task",)),
        ("await asyncio.gather(inner(), inner())", ("await asyncio.tasks._GatheringFuture",)),
        (
            "event = asyncio.Event(); loop.call_later(0.01, event.set); await event.wait()",
            ("asyncio.locks.Event.wait", FUTURE),
        ),
        (
            "future = Pending(); loop.call_later(0.01, future.set_result, 1); await future",
            ("await __main__.Pending",),
        ),
    ],
    ids=["sleep", "coroutine", "task", "gather", "event", "future-subclass"],
)
def test_an_await_is_named_after_what_was_awaited(tmp_path: Path, body: str, path: tuple) -> None:
    out = record(tmp_path, AWAITS.format(body=body))
    trees = load_tasks(out).trees
    (main,) = [tree for tree in trees if tree.tid.endswith("(__main__.main)")]
    ((found, span),) = await_paths(main.root.nodes)
    assert found == ("__main__.main", *path)
    assert span.end - span.start >= 10_000
    # The class body of Pending runs as a function of the same name as the type: neither is
    # told apart by its file and line.
    thread_names = {node.name for tree in load(out).trees for node in nodes(tree)}
    assert "__main__.Pending" in thread_names


LOOPS = """
import asyncio
import threading

async def worker(n):
    await asyncio.sleep(0.05)

async def main(n):
    await asyncio.gather(worker(n), worker(n))

threads = [
    threading.Thread(target=asyncio.run, args=(main(n),), name=f"loop{n}") for n in (1, 2)
]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""


def test_event_loops_in_two_threads_keep_their_tasks_apart(tmp_path: Path) -> None:
    trees = load_tasks(record(tmp_path, LOOPS)).trees
    workers = {}
    for loop in ("loop1", "loop2"):
        mine = [tree for tree in trees if tree.tid.startswith(loop + " (")]
        assert {tree.extra["thread"] for tree in mine} == {mine[0].tid.split(" task ")[0]}
        (main,) = [tree for tree in mine if tree.tid.endswith("(__main__.main)")]
        ((path, _),) = await_paths(main.root.nodes)
        assert path == ("__main__.main", "await asyncio.tasks._GatheringFuture")
        workers[loop] = [
            tree.root.nodes[0] for tree in mine if tree.tid.endswith("(__main__.worker)")
        ]
        assert len(workers[loop]) == 2
        for span in workers[loop]:
            assert [p for p, _ in await_paths(span.nodes)] == [("asyncio.tasks.sleep", FUTURE)]
    # The loops ran at once: each thread's workers overlap the other's.
    first, second = workers["loop1"][0], workers["loop2"][0]
    assert first.start < second.end and second.start < first.end


# A hand-written file: one task whose coroutine m.main suspends once, then ends; m.Pending is both
# a function (a class body) and the type the suspension awaited.
STAND_IN = Function("quobe.unknown", "~", 0)
MAIN = Function("m.main", "/m.py", 5)
CLASS_BODY = Function("m.Pending", "/m.py", 1)
PENDING = Function("m.Pending", "~", 0, c=True, type=True)


@pytest.mark.parametrize(
    ("awaited", "name"),
    [
        # As recorders before awaited types wrote it: nothing after the suspending return.
        ([], "await"),
        ([(COROUTINE, 3, 2000)], "await m.Pending"),
    ],
    ids=["older-recorder", "awaited-type"],
)
def test_files_with_and_without_awaited_types_read(
    tmp_path: Path, awaited: list, name: str
) -> None:
    s = StreamFile().process().functions([STAND_IN, MAIN, CLASS_BODY, PENDING])
    s.thread(0, "MainThread (1)")
    events = [(CALL, 2, 500), (RETURN, 0, 600)]
    events += [(CALL, 1, 1000), (COROUTINE, 1, 1000), (RETURN, SUSPENDED, 2000), *awaited]
    events += [(CALL, 1, 5000), (COROUTINE, 1, 5000), (RETURN, 0, 6000)]
    s.events(0, events).thread_end(0).process_end(7000, 7000)
    path = tmp_path / "task.quobe"
    path.write_bytes(s.data())
    (task,) = load_tasks(path).trees
    (main,) = task.root.nodes
    assert (main.name, main.start, main.end) == ("m.main", 1.0, 6.0)
    assert [(n.name, n.start, n.end) for n in main.nodes] == [(name, 2.0, 5.0)]
    # The thread's tree: the class body keeps its name, the type makes no span.
    (thread,) = load(path).trees
    assert [n.name for n in thread.root.nodes] == ["m.Pending", "m.main", "m.main"]
