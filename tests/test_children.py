"""Following child processes: `run --follow-children` and `record(follow_children=True)` record
fork, multiprocessing (fork and spawn) and subprocess children and merge them."""

from __future__ import annotations

import ast
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quobe
from quobe import children as following
from quobe.walk import preorder

PROGRAM = """
import multiprocessing
import os
import signal
import subprocess
import sys
import time


def square(x):
    return x * x


def spawned_work(n):
    return sum(square(i) for i in range(n))


def forked_work():
    return sorted(str(i) for i in range(200))


def wait_forever(_):
    time.sleep(60)


def main():
    # A plain fork that ends through os._exit.
    pid = os.fork()
    if pid == 0:
        forked_work()
        os._exit(0)
    os.waitpid(pid, 0)
    # multiprocessing with fork: the workers end through os._exit...
    fork = multiprocessing.get_context("fork")
    with fork.Pool(2) as pool:
        assert pool.map(square, range(20)) == [i * i for i in range(20)]
        pool.close()
        pool.join()
    # ... and by SIGTERM when the pool is left while they still work.
    with fork.Pool(2) as pool:
        pool.map_async(wait_forever, range(2))
        time.sleep(0.5)
    # multiprocessing with spawn: a new interpreter.
    process = multiprocessing.get_context("spawn").Process(target=spawned_work, args=(50,))
    process.start()
    process.join()
    assert process.exitcode == 0
    # A subprocess of the same interpreter.
    subprocess.run([sys.executable, "-c", "import json; json.dumps(list(range(9)))"], check=True)
    # A child killed outright: it cannot finish its recording.
    pid = os.fork()
    if pid == 0:
        os.kill(os.getpid(), signal.SIGKILL)
    os.waitpid(pid, 0)
    print("killed", pid)


if __name__ == "__main__":
    main()
"""


def names(tree: quobe.Tree) -> set[str]:
    return {node.name for node, _depth in preorder(tree.root)}


def run_quobe(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quobe", *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )


def killed_child_named(pid: int, summary: str) -> bool:
    """Whether the summary names a child killed by SIGKILL: as cut short when it had streamed
    its first frames, else as having left no recording."""
    return (
        f"recording of child {pid} is cut short" in summary
        or f"child {pid} left no recording" in summary
    )


def test_run_follows_every_kind_of_child(tmp_path: Path) -> None:
    (tmp_path / "family.py").write_text(PROGRAM)
    result = run_quobe("run", "--follow-children", "-o", "family.quobe", "family.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    killed = int(result.stdout.split("killed", 1)[1].split()[0])
    recording = quobe.load(str(tmp_path / "family.quobe"))
    by_pid: dict[int, list[quobe.Tree]] = {}
    for tree in recording.trees:
        pid = tree.extra["pid"]
        assert tree.tid.startswith(f"{pid}/")
        by_pid.setdefault(pid, []).append(tree)
    # The program, the plain fork, 2 + 2 pool workers, the spawned process and the subprocess;
    # the child killed outright keeps what it streamed before (at most its first frames).
    assert len(set(by_pid) - {killed}) == 8, sorted(by_pid)
    assert len(recording.stats) in (8, 9)
    parent = min(by_pid, key=lambda pid: min(t.extra["wall_start_us"] for t in by_pid[pid]))
    everything = {pid: set().union(*map(names, trees)) for pid, trees in by_pid.items()}
    assert "__main__.main" in everything[parent]
    children = [found for pid, found in everything.items() if pid != parent]
    assert sum("__main__.forked_work" in found for found in children) == 1
    assert sum("__main__.square" in found for found in children) >= 1  # a fork pool worker
    assert sum("__mp_main__.spawned_work" in found for found in children) == 1
    assert sum("json.dumps" in found for found in children) == 1
    # The workers stopped by SIGTERM wrote their recordings: they were in wait_forever.
    assert sum("__main__.wait_forever" in found for found in children) == 2
    # The summary names the killed child; the folder of the children's files is gone.
    assert killed_child_named(killed, result.stderr)
    assert not (tmp_path / "family.quobe.children").exists()


def test_record_api_follows_a_fork(tmp_path: Path) -> None:
    script = tmp_path / "api.py"
    script.write_text(
        textwrap.dedent(
            """
            import os, sys
            import quobe

            def child_work():
                return [str(i) for i in range(100)]

            with quobe.record(follow_children=True) as rec:
                pid = os.fork()
                if pid == 0:
                    child_work()
                    sys.exit(0)
                os.waitpid(pid, 0)
            recording = rec.recording
            pids = sorted({tree.extra["pid"] for tree in recording.trees})
            print(len(pids), len(recording.stats), pid in pids, os.getpid() in pids)
            print(any(n.name == "__main__.child_work" for t in recording.trees
                      if t.extra["pid"] == pid for n in t.root.nodes))
            """
        )
    )
    result = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["2", "2", "True", "True", "True"]


def test_without_following_children_are_not_recorded(tmp_path: Path) -> None:
    (tmp_path / "fork.py").write_text(
        "import os\npid = os.fork()\nif pid == 0:\n    os._exit(0)\nos.waitpid(pid, 0)\n"
    )
    result = run_quobe("run", "-o", "fork.quobe", "fork.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    recording = quobe.load(str(tmp_path / "fork.quobe"))
    assert {tree.extra["pid"] for tree in recording.trees} == {recording.trees[0].extra["pid"]}
    assert not any(name.endswith(".children") for name in os.listdir(tmp_path))


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs POSIX signals")
def test_sigterm_of_a_child_still_ends_it_by_sigterm(tmp_path: Path) -> None:
    (tmp_path / "term.py").write_text(
        textwrap.dedent(
            """
            import os, signal, time

            def wait():
                time.sleep(30)

            pid = os.fork()
            if pid == 0:
                wait()
                os._exit(0)
            time.sleep(0.5)
            os.kill(pid, signal.SIGTERM)
            _, status = os.waitpid(pid, 0)
            print(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM)
            """
        )
    )
    result = run_quobe("run", "--follow-children", "-o", "term.quobe", "term.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"
    recording = quobe.load(str(tmp_path / "term.quobe"))
    child = [t for t in recording.trees if "__main__.wait" in names(t)]
    assert len(child) == 1
    waited = next(n for n, _d in preorder(child[0].root) if n.name == "__main__.wait")
    assert waited.extra == {"unfinished": True}


def test_a_fork_in_a_new_interpreter_is_followed(tmp_path: Path) -> None:
    # The child is a new interpreter that forks a grandchild: the child starts following there
    # (its handler after a fork is registered then), and the grandchild is recorded too.
    (tmp_path / "grandchild.py").write_text(
        textwrap.dedent(
            """
            import os

            def in_grandchild():
                return [str(i) for i in range(50)]

            def in_child():
                pid = os.fork()
                if pid == 0:
                    in_grandchild()
                    os._exit(0)
                os.waitpid(pid, 0)

            in_child()
            """
        )
    )
    (tmp_path / "parent.py").write_text(
        "import subprocess, sys\nsubprocess.run([sys.executable, 'grandchild.py'], check=True)\n"
    )
    result = run_quobe("run", "--follow-children", "-o", "p.quobe", "parent.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "followed 2 child processes" in result.stderr
    # The child forks as its program's threads alone would (CPython 3.12 warns of a fork with
    # other threads running).
    assert "Warning" not in result.stderr
    recording = quobe.load(str(tmp_path / "p.quobe"))
    found = {}
    for tree in recording.trees:
        found.setdefault(tree.extra["pid"], set()).update(names(tree))
    assert len(found) == 3
    assert sum("__main__.in_child" in names_ for names_ in found.values()) == 1
    assert sum("__main__.in_grandchild" in names_ for names_ in found.values()) == 1


def test_children_and_recorder_do_not_import_each_other() -> None:
    # The recorder hands the follower what it needs (quobe.recorder.record): the children
    # module imports nothing of the recorder, not even inside a function.
    source = Path(following.__file__).read_text(encoding="utf-8")
    imported = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            imported.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            imported.add(node.module)
    assert "quobe.recorder" not in imported and "quobe" not in imported
    assert {"quobe.recording", "quobe.merge"} <= imported  # what it does import is seen


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs POSIX signals")
def test_sigterm_while_a_child_writes_its_recording_waits_for_the_write(tmp_path: Path) -> None:
    # As `Pool.terminate()` does to a worker that is ending by itself through os._exit: the
    # SIGTERM lands while the child puts its recording in place, which still ends whole.
    (tmp_path / "late.py").write_text(
        textwrap.dedent(
            """
            import os, signal
            import quobe.atomic

            def child_work():
                return [str(i) for i in range(100)]

            pid = os.fork()
            if pid == 0:
                write = quobe.atomic.rename_into_place

                def terminated_while_writing(*args, **kwargs):
                    os.kill(os.getpid(), signal.SIGTERM)
                    return write(*args, **kwargs)

                quobe.atomic.rename_into_place = terminated_while_writing
                child_work()
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            print(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM)
            """
        )
    )
    result = run_quobe("run", "--follow-children", "-o", "late.quobe", "late.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"
    assert "left no recording" not in result.stderr and "followed 1 child process" in result.stderr
    recording = quobe.load(str(tmp_path / "late.quobe"))
    assert sum("__main__.child_work" in names(tree) for tree in recording.trees) == 1
    assert not (tmp_path / "late.quobe.children").exists()


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs POSIX threads' signals")
@pytest.mark.parametrize(
    "blocked",
    [
        # A blocking call that, interrupted, runs the handler: the child's main thread is
        # interrupted for it.
        "os.read(os.pipe()[0], 1)",
        # One that cannot be interrupted (SIGTERM blocked there): the recording is written
        # from another thread, which then ends the child.
        "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM}); lock.acquire(); "
        "lock.acquire()",
    ],
    ids=["interruptible", "uninterruptible"],
)
def test_sigterm_that_cannot_run_its_handler_still_ends_the_child(
    tmp_path: Path, blocked: str
) -> None:
    # SIGTERM lands on another thread while the child's main thread sits in a blocking call
    # (as when it lands just before a pool worker blocks on the queue's lock): the Python
    # handler waits for the main thread's next bytecode, which never comes by itself.
    (tmp_path / "stuck.py").write_text(
        textwrap.dedent(
            f"""
            import os, signal, threading, time

            def terminate_me():
                time.sleep(0.3)
                signal.pthread_kill(threading.get_ident(), signal.SIGTERM)
                time.sleep(60)

            def stuck():
                lock = threading.Lock()
                {blocked}

            pid = os.fork()
            if pid == 0:
                threading.Thread(target=terminate_me, daemon=True).start()
                stuck()
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            print(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM)
            """
        )
    )
    command = [sys.executable, "-m", "quobe", "run", "--follow-children", "-o", "s.quobe"]
    result = subprocess.run(
        [*command, "stuck.py"], cwd=tmp_path, capture_output=True, text=True, timeout=50
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"
    assert "followed 1 child process" in result.stderr and "left no recording" not in result.stderr
    recording = quobe.load(str(tmp_path / "s.quobe"))
    child = [tree for tree in recording.trees if "__main__.stuck" in names(tree)]
    assert len(child) == 1
    assert next(n for n, _d in preorder(child[0].root) if n.name == "__main__.stuck").extra == {
        "unfinished": True
    }


ASYNCIO_HANDLER = """
import asyncio, os, signal, time

async def serve():
    loop = asyncio.get_running_loop()
    stopped = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stopped.set_result, "stopped")
    loop.call_later(0.3, os.kill, os.getpid(), signal.SIGTERM)
    return await asyncio.wait_for(stopped, 30)

said = asyncio.run(serve())
"""
PLAIN_HANDLER = """
import os, signal, time

def serve():
    heard = []
    signal.signal(signal.SIGTERM, lambda signum, frame: heard.append("stopped"))
    os.kill(os.getpid(), signal.SIGTERM)
    while not heard:
        time.sleep(0.01)
    return heard[0]

said = serve()
"""


@pytest.mark.parametrize("program", [ASYNCIO_HANDLER, PLAIN_HANDLER], ids=["asyncio", "signal"])
def test_a_child_with_its_own_sigterm_handler_keeps_its_own_ending(
    tmp_path: Path, program: str
) -> None:
    # The child's program handles SIGTERM itself (asyncio takes the wakeup fd too): it ends as
    # its program says, well after it heard the signal, and its recording is written at exit.
    (tmp_path / "child.py").write_text(
        program + "time.sleep(2)  # longer than the recorder waits for its own handler\n"
        "print(said)\n"
    )
    (tmp_path / "parent.py").write_text(
        "import subprocess, sys\nsubprocess.run([sys.executable, 'child.py'], check=True)\n"
    )
    result = run_quobe("run", "--follow-children", "-o", "a.quobe", "parent.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["stopped"]
    assert "followed 1 child process" in result.stderr and "left no recording" not in result.stderr
    recording = quobe.load(str(tmp_path / "a.quobe"))
    assert sum("__main__.serve" in names(tree) for tree in recording.trees) == 1


def test_a_child_killed_while_writing_leaves_no_folder_behind(tmp_path: Path) -> None:
    (tmp_path / "killed.py").write_text(
        textwrap.dedent(
            """
            import json, os, signal

            pid = os.fork()
            if pid == 0:
                # What a child killed in the middle of writing its recording leaves.
                folder = json.loads(os.environ["QUOBE_FOLLOW_CHILDREN"])["folder"]
                me = os.getpid()
                open(os.path.join(folder, f".{me}.quobe.{me}.0.tmp"), "wb").close()
                os.kill(me, signal.SIGKILL)
            os.waitpid(pid, 0)
            print(pid)
            """
        )
    )
    result = run_quobe("run", "--follow-children", "-o", "killed.quobe", "killed.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert killed_child_named(int(result.stdout), result.stderr)
    assert sorted(os.listdir(tmp_path)) == ["killed.py", "killed.quobe"]


FORKS_AND_SPAWNS = """
import json, os, subprocess, sys
folder = json.loads(os.environ["QUOBE_FOLLOW_CHILDREN"])["folder"]
print("folder", folder, oct(os.stat(folder).st_mode & 0o777))
subprocess.run([sys.executable, "-c", "import json; json.dumps([1])"], check=True)
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
"""


def test_a_children_folder_that_is_there_already_is_neither_used_nor_touched(
    tmp_path: Path,
) -> None:
    # What another user could leave in a shared folder under the expected name: a module that
    # would run in every child, a symlink through which the bootstrap would be written, and an
    # old child's recording that would be merged as a child of this run.
    (tmp_path / "quiet.py").write_text("pass\n")
    assert run_quobe("run", "-o", "old.quobe", "quiet.py", cwd=tmp_path).returncode == 0
    planted = tmp_path / "out.quobe.children"
    (planted / "boot").mkdir(parents=True)
    (planted / "boot" / "json.py").write_text("open('PLANTED-RAN', 'w').close()\n")
    target = tmp_path / "target.txt"
    target.write_text("keep me\n")
    (planted / "boot" / "sitecustomize.py").symlink_to(target)
    (tmp_path / "old.quobe").rename(planted / "4242.quobe")
    (planted / "4242.started").touch()
    before = sorted(str(p.relative_to(planted)) for p in planted.rglob("*"))

    (tmp_path / "family.py").write_text(FORKS_AND_SPAWNS)
    result = run_quobe("run", "--follow-children", "-o", "out.quobe", "family.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert not (tmp_path / "PLANTED-RAN").exists()
    assert target.read_text() == "keep me\n"
    assert sorted(str(p.relative_to(planted)) for p in planted.rglob("*")) == before
    # The run made a folder of its own (only its user may enter it) and removed it.
    _, used, mode = result.stdout.split()
    assert mode == "0o700" and Path(used).parent == tmp_path and Path(used) != planted
    assert not Path(used).exists()
    # Only this run's two children are merged.
    assert "followed 2 child processes" in result.stderr
    recording = quobe.load(str(tmp_path / "out.quobe"))
    assert len({tree.extra["pid"] for tree in recording.trees}) == 3
    assert 4242 not in {tree.extra["pid"] for tree in recording.trees}


def test_two_runs_with_the_same_output_each_keep_their_own_children(tmp_path: Path) -> None:
    # Both runs are under way together (each waits for the other before its children end).
    (tmp_path / "pair.py").write_text(
        textwrap.dedent(
            """
            import os, time

            def child_work():
                return [str(i) for i in range(50)]

            open(f"ready-{os.getpid()}", "w").close()
            for _ in range(3000):
                if sum(name.startswith("ready-") for name in os.listdir(".")) == 2:
                    break
                time.sleep(0.01)
            pids = []
            for _ in range(2):
                pid = os.fork()
                if pid == 0:
                    child_work()
                    os._exit(0)
                pids.append(pid)
            for pid in pids:
                os.waitpid(pid, 0)
            print(os.getpid())
            """
        )
    )
    command = [sys.executable, "-m", "quobe", "run", "--follow-children", "-o", "same.quobe"]
    runs = [
        subprocess.Popen(
            [*command, "pair.py"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        for _ in range(2)
    ]
    outputs = [run.communicate(timeout=300) for run in runs]
    for run, (_out, err) in zip(runs, outputs):
        assert run.returncode == 0, err.decode()
        assert b"Traceback" not in err
        assert b"followed 2 child processes" in err and b"left no recording" not in err
    # The last to write the file wins; what it holds is whole.
    recording = quobe.load(str(tmp_path / "same.quobe"))
    pids = {tree.extra["pid"] for tree in recording.trees}
    parents = {int(out) for out, _err in outputs}
    assert len(pids) == 3 and len(pids & parents) == 1
    assert sum("__main__.child_work" in names(tree) for tree in recording.trees) == 2
    assert sorted(name for name in os.listdir(tmp_path) if "children" in name) == []


def _other_python() -> str | None:
    # pyenv's 3.12 on 3.11, else its 3.11: an interpreter of another version than this one (a
    # venv's own base interpreter is the same executable).
    import glob

    other = "3.12" if sys.version_info[:2] == (3, 11) else "3.11"
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    found = sorted(glob.glob(os.path.join(root, "versions", f"{other}.*", "bin", f"python{other}")))
    return found[-1] if root and found else None


@pytest.mark.skipif(
    not __import__("shutil").which("pyenv") or _other_python() is None,
    reason="needs a Python of another version (pyenv's 3.12, or its 3.11 on 3.12 and later)",
)
def test_another_interpreter_is_left_alone(tmp_path: Path) -> None:
    (tmp_path / "other.py").write_text(
        "import subprocess, sys\n"
        "code = 'import sys; print(sys.path, \"quobe\" in sys.modules)'\n"
        f"subprocess.run([{_other_python()!r}, '-c', code], check=True)\n"
    )
    plain = run_quobe("run", "-o", "plain.quobe", "other.py", cwd=tmp_path)
    followed = run_quobe("run", "--follow-children", "-o", "f.quobe", "other.py", cwd=tmp_path)
    assert plain.returncode == 0 and followed.returncode == 0, followed.stderr
    # The same module path as when not followed: nothing of the recording's environment.
    assert followed.stdout == plain.stdout and "False" in followed.stdout
    assert "followed 0 child processes" in followed.stderr


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_every_worker_of_a_pool_left_by_with_is_recorded(tmp_path: Path, method: str) -> None:
    # Leaving the block terminates the workers (SIGTERM) whatever they do then: starting,
    # waiting for work, or ending by themselves. Each is recorded however it ended.
    (tmp_path / "pool.py").write_text(
        textwrap.dedent(
            f"""
            import multiprocessing

            def square(x):
                return x * x

            if __name__ == "__main__":
                with multiprocessing.get_context({method!r}).Pool(2) as pool:
                    assert pool.map(square, range(20)) == [i * i for i in range(20)]
            """
        )
    )
    for attempt in range(5):
        result = run_quobe("run", "--follow-children", "-o", "p.quobe", "pool.py", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert "followed 2 child processes" in result.stderr, (attempt, result.stderr)
        assert "left no recording" not in result.stderr and "error" not in result.stderr


FORKSERVER_POOL = """
import multiprocessing


def leaf(i):
    return i + 1


def work(n):
    return sum(leaf(i) for i in range(n))


if __name__ == "__main__":
    with multiprocessing.get_context("forkserver").Pool(2) as pool:
        assert pool.map(work, [5] * 8, chunksize=1) == [15] * 8
        pool.close()
        pool.join()
"""

FORKSERVER_EXIT = """
import multiprocessing
import os


def leaf():
    return [str(i) for i in range(10)]


def ends_by_exit():
    leaf()
    os._exit(3)


if __name__ == "__main__":
    process = multiprocessing.get_context("forkserver").Process(target=ends_by_exit)
    process.start()
    process.join()
    print("exitcode", process.exitcode)
"""


def calls_of(tree: quobe.Tree, name: str) -> int:
    return sum(node.name == name for node, _depth in preorder(tree.root))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="the forkserver start method needs fork")
@pytest.mark.parametrize(
    ("program", "workers", "leaf_calls", "stdout"),
    [(FORKSERVER_POOL, 2, 8 * 5, ""), (FORKSERVER_EXIT, 1, 1, "exitcode 3")],
    ids=["pool", "os_exit"],
)
def test_forkserver_workers_are_followed(
    tmp_path: Path, program: str, workers: int, leaf_calls: int, stdout: str
) -> None:
    # Each worker forked by the fork server is recorded from its fork on; the fork server
    # itself (it imports the program's main module, then waits and forks) is not, and the run
    # does not wait for it although it outlives the program.
    (tmp_path / "fs.py").write_text(program)
    result = run_quobe("run", "--follow-children", "-o", "fs.quobe", "fs.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == stdout
    assert f"followed {workers} child process" in result.stderr, result.stderr
    assert "left no recording" not in result.stderr and "error" not in result.stderr
    recording = quobe.load(str(tmp_path / "fs.quobe"))
    parent = recording.trees[0].extra["pid"]
    in_workers = [tree for tree in recording.trees if tree.extra["pid"] != parent]
    assert len({tree.extra["pid"] for tree in in_workers}) == workers
    assert sum(calls_of(tree, "__mp_main__.leaf") for tree in in_workers) == leaf_calls
    assert not any(calls_of(tree, "__mp_main__.leaf") for tree in recording.trees[:1])
    assert sorted(os.listdir(tmp_path)) == ["fs.py", "fs.quobe"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="the forkserver start method needs fork")
def test_a_fork_server_follows_only_the_recording_it_was_started_in(tmp_path: Path) -> None:
    # The fork server lives until the program ends: after the recording it was started in,
    # its workers run unrecorded and quietly; a later recording cannot follow them, and says so.
    (tmp_path / "twice.py").write_text(
        textwrap.dedent(
            """
            import multiprocessing
            import quobe

            def leaf():
                return [str(i) for i in range(10)]

            def one_worker():
                process = multiprocessing.get_context("forkserver").Process(target=leaf)
                process.start()
                process.join()
                return process.exitcode

            def processes(recording):
                return len({tree.extra["pid"] for tree in recording.trees})

            if __name__ == "__main__":
                with quobe.record(follow_children=True) as first:
                    one_worker()
                print(processes(first.recording), one_worker())
                with quobe.record(follow_children=True) as second:
                    one_worker()
                print(processes(second.recording))
            """
        )
    )
    result = subprocess.run(
        [sys.executable, "twice.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["2", "0", "1"]
    assert result.stderr.count("fork server (pid") == 1, result.stderr
    assert "workers it forks are not recorded" in result.stderr
    assert "error" not in result.stderr and "Traceback" not in result.stderr
    assert sorted(os.listdir(tmp_path)) == ["twice.py"]
