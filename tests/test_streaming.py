"""The recording streamed to a file while the program runs: the frames the writer thread writes
hold every event the in-memory logs hold, a killed run leaves whole frames up to about a second
before its end, a write failure cuts the file without ending the program, and files of several
processes combine by copying frames."""

from __future__ import annotations

import os
import resource
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import _quobe
import quobe
from quobe import stream
from quobe.recorder import _OWN_DIR
from shared import limited

# ---- a minimal decoder of the frames, for the checks -------------------------------------------


def _varint(data: memoryview, at: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, at
        shift += 7


def _zigzag(data: memoryview, at: int) -> tuple[int, int]:
    value, at = _varint(data, at)
    return (value >> 1) ^ -(value & 1), at


def _string(data: memoryview, at: int) -> tuple[str, int]:
    size, at = _varint(data, at)
    return bytes(data[at : at + size]).decode(), at + size


class Process:
    """One process section of a streamed file, decoded."""

    def __init__(self, payload: memoryview) -> None:
        at = 0
        self.pid, at = _varint(payload, at)
        self.load_ticks, self.load_ns, self.origin_ticks, self.origin_ns = struct.unpack_from(
            "<qqqq", payload, at
        )
        at += 32
        self.wall_start_us, self.min_duration_us = struct.unpack_from("<dd", payload, at)
        self.functions: dict[int, tuple[int, str, str, int]] = {}
        self.exceptions: dict[int, str] = {}
        self.threads: dict[int, str] = {}
        self.events: dict[int, list[tuple[int, int]]] = {}  # thread -> [(word, ticks)]
        self.ends: dict[int, tuple[int, ...]] = {}
        self.clocks: list[tuple[int, int]] = []
        self.stopped: tuple[int, int] | None = None
        self.stats: str | None = None

    def add(self, kind: str, payload: memoryview) -> None:
        at = 0
        if kind == "N":
            first, at = _varint(payload, at)
            count, at = _varint(payload, at)
            for index in range(first, first + count):
                # Every index is described once, in order.
                assert index == len(self.functions)
                flags, at = _varint(payload, at)
                base, at = _string(payload, at)
                file, at = _string(payload, at)
                line, at = _zigzag(payload, at)
                self.functions[index] = (flags, base, file, line)
        elif kind == "X":
            first, at = _varint(payload, at)
            count, at = _varint(payload, at)
            for index in range(first, first + count):
                assert index == len(self.exceptions)
                self.exceptions[index], at = _string(payload, at)
        elif kind == "H":
            index, at = _varint(payload, at)
            self.threads[index], at = _string(payload, at)
        elif kind == "E":
            thread, at = _varint(payload, at)
            assert thread in self.threads, "an event frame before its thread's 'H'"
            count, at = _varint(payload, at)
            delta, at = _zigzag(payload, at)
            ticks = self.origin_ticks + delta
            word, at = _varint(payload, at)
            out = self.events.setdefault(thread, [])
            out.append((word, ticks))
            for _ in range(count - 1):
                word, at = _varint(payload, at)
                delta, at = _zigzag(payload, at)
                ticks += delta
                out.append((word, ticks))
            assert at == len(payload)
            for word, _ in out[-count:]:
                self._check_described(word)
        elif kind == "G":
            fields = []
            for reader in (_varint, _varint, _zigzag, _varint, _zigzag, _varint):
                value, at = reader(payload, at)
                fields.append(value)
            self.ends[fields[0]] = tuple(fields[1:])
        elif kind == "K":
            self.clocks.append(struct.unpack_from("<qq", payload))
        elif kind == "Q":
            self.stopped = struct.unpack_from("<qq", payload)
        elif kind == "S":
            self.stats = bytes(payload).decode()

    def _check_described(self, word: int) -> None:
        kind, index = word & 7, word >> 3
        if kind in (0, 3):
            assert index in self.functions, "an event naming a function not yet described"
        elif kind in (2, 5) and index:
            assert index - 1 in self.exceptions, "an event naming an exception not yet described"

    def scale(self) -> float:
        assert self.stopped is not None
        ticks, ns = self.stopped
        if ticks == ns and self.load_ticks == self.load_ns or ticks == self.load_ticks:
            return 1.0
        return (ns - self.load_ns) / (ticks - self.load_ticks)

    def spans(self, thread: int) -> list[tuple[str, float, float, str | None]]:
        """(name, start_us, end_us, exception) of the finished calls of a thread, in call order
        (what the tree's nodes hold in preorder); functions of the recorder's own folder make no
        span."""
        scale = self.scale()

        def us(ticks: int) -> float:
            return round((ticks - self.origin_ticks) * scale) / 1000

        out: list[list] = []
        stack: list[int | None] = []
        for word, ticks in self.events.get(thread, []):
            kind, index = word & 7, word >> 3
            if kind in (0, 3):
                flags, base, _file, _line = self.functions[index]
                if flags & 2:
                    stack.append(None)
                else:
                    stack.append(len(out))
                    out.append([base, us(ticks), None, None])
            elif kind in (1, 2, 4, 5) and stack:
                at = stack.pop()
                if at is not None:
                    out[at][2] = us(ticks)
                    if kind in (2, 5):
                        out[at][3] = self.exceptions[index - 1] if index else "?"
        return [tuple(span) for span in out if span[2] is not None]


def called(process: Process) -> set[str]:
    """The names of the functions a process's events call."""
    return {
        process.functions[word >> 3][1]
        for events in process.events.values()
        for word, _ in events
        if word & 7 == 0
    }


def decode(data: bytes) -> list[Process]:
    processes: list[Process] = []
    for kind, _at, payload in stream.frames(data):
        if kind == "P":
            processes.append(Process(payload))
        elif kind != "Z":
            processes[-1].add(kind, payload)
    return processes


def tree_spans(tree) -> list[tuple[str, float, float, str | None]]:
    out = []
    pending = list(reversed(tree.root.nodes))
    while pending:
        node = pending.pop()
        if not node.extra.get("unfinished"):
            out.append((node.name, node.start, node.end, node.extra.get("exception")))
        pending.extend(reversed(node.nodes))
    return out


# ---- in process: the stream against the trees built from the same logs --------------------------


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def fails(n: int) -> None:
    if n % 3 == 0:
        raise KeyError(n)
    if n % 3 == 1:
        raise ValueError(n)
    len(str(n))


def work(n: int, barrier: threading.Barrier) -> None:
    barrier.wait()
    for i in range(n):
        fib(12)
        try:
            fails(i)
        except (KeyError, ValueError):
            pass


@pytest.mark.parametrize("c_calls", [False, True])
def test_streamed_events_are_the_in_memory_ones(tmp_path: Path, c_calls: bool) -> None:
    """Two threads fill chunks at once (many hand-overs each, exceptions at any place); with
    the events also kept in memory, the file holds every event of every thread, in order, with
    the same times and exception types as the trees built from memory."""
    path = tmp_path / "rec.quobe"
    barrier = threading.Barrier(2)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    _quobe._recorder_start(True, c_calls, _OWN_DIR, [], stream_fd=fd, keep_events=True)
    os.close(fd)
    other = threading.Thread(target=work, args=(60, barrier), name="other")
    other.start()
    work(60, barrier)
    other.join()
    trees, _stats, info = _quobe._recorder_stop(0.0)

    data = path.read_bytes()
    walked = stream.walk(data)
    assert walked.complete
    assert info["write_error"] is None
    assert info["streamed_bytes"] == len(data)
    assert info["streamed_frames"] == walked.frames
    (process,) = decode(data)
    assert process.pid == os.getpid()
    assert sum(len(events) for events in process.events.values()) == info["events"]
    assert info["events"] > 4 * 4096  # several chunks handed over per thread
    by_tid = {tree.tid: tree for tree in trees}
    assert set(process.threads.values()) == set(by_tid)
    compared = 0
    for index, tid in process.threads.items():
        assert process.spans(index) == tree_spans(by_tid[tid]), tid
        compared += len(process.spans(index))
    assert compared > 2 * 60 * 400
    assert set(process.ends) == set(process.threads)
    assert process.stats is not None and process.stats.startswith("f1^")
    # The file's reader builds the very trees the recorder built in memory, records and all.
    read = quobe.load(path)
    assert read.cut_short is None
    assert sorted(map(_quobe.serialize_tree_, read.trees)) == sorted(
        map(_quobe.serialize_tree_, trees)
    )
    assert [_quobe.serialize_forest_(s) for s in read.stats] == [_quobe.serialize_forest_(_stats)]
    assert _stats.overhead_us > 0  # the recorder's own time, sampled on every thread


def test_stream_without_kept_events_gives_no_trees(tmp_path: Path) -> None:
    path = tmp_path / "rec.quobe"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    _quobe._recorder_start(True, False, _OWN_DIR, [], stream_fd=fd)
    os.close(fd)
    fib(20)
    trees, _stats, info = _quobe._recorder_stop(0.0)
    assert trees == []
    # Memory stays bounded: one chunk per thread is left at the end.
    assert info["log_bytes"] <= 4096 * 16 * len(decode(path.read_bytes())[0].threads)
    (process,) = decode(path.read_bytes())
    calls = [w for events in process.events.values() for w, _ in events if w & 7 == 0]
    assert len(calls) >= 21891  # fib(20)'s calls, and the recorder's own
    assert sum(len(e) for e in process.events.values()) == info["events"]


# ---- through `quobe run` -----------------------------------------------------------------------


def run_quobe(args: list[str], **kwargs) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quobe", "run", *args],
        capture_output=True,
        text=True,
        timeout=120,
        **kwargs,
    )


LOOP = """
import sys, time
def step(i):
    return i + 1
print("go", flush=True)
end = time.monotonic() + float(sys.argv[1])
i = 0
while time.monotonic() < end:
    i = step(i)
"""


def test_killed_run_leaves_whole_frames_up_to_a_second_before(tmp_path: Path) -> None:
    script = tmp_path / "loop.py"
    script.write_text(LOOP)
    out = tmp_path / "rec.quobe"
    with subprocess.Popen(
        [sys.executable, "-m", "quobe", "run", "--quiet", "-o", str(out), str(script), "30"],
        stdout=subprocess.PIPE,
        text=True,
    ) as proc:
        try:
            assert proc.stdout is not None and proc.stdout.readline() == "go\n"
            time.sleep(2.5)
            killed_ns = time.monotonic_ns()
            proc.send_signal(signal.SIGKILL)
            proc.wait(30)
        finally:
            proc.kill()
    partial = tmp_path / f"rec.quobe.{proc.pid}.partial"
    assert not out.exists()
    data = partial.read_bytes()
    walked = stream.walk(data)
    assert not walked.complete
    assert walked.kinds["P"] == 1 and walked.kinds["E"] >= 1
    # Whole frames, each checked; at most the last write was cut.
    assert walked.cut_at is not None and len(data) - walked.cut_at < 1 << 20
    (process,) = decode(data[: walked.cut_at])
    last_clock_ns = process.clocks[-1][1]
    assert killed_ns - last_clock_ns < 2_000_000_000
    calls = sum(1 for events in process.events.values() for w, _ in events if w & 7 == 0)
    assert calls > 10_000


IDLE = """
import threading, time
def worker_call():
    return 1
def main_call():
    return 2
def worker():
    worker_call()
    threading.Event().wait(60)
threading.Thread(target=worker, daemon=True).start()
main_call()
print("go", flush=True)
time.sleep(60)
"""


def test_idle_threads_reach_the_file_within_a_second(tmp_path: Path) -> None:
    """Threads that made a few calls and then block (the main one in a sleep): their events,
    in chunks still being written, and the functions they name are in the file soon after."""
    script = tmp_path / "idle.py"
    script.write_text(IDLE)
    out = tmp_path / "rec.quobe"
    with subprocess.Popen(
        [sys.executable, "-m", "quobe", "run", "--quiet", "-o", str(out), str(script)],
        stdout=subprocess.PIPE,
        text=True,
    ) as proc:
        try:
            assert proc.stdout is not None and proc.stdout.readline() == "go\n"
            time.sleep(2.5)
        finally:
            proc.kill()
    data = (tmp_path / f"rec.quobe.{proc.pid}.partial").read_bytes()
    walked = stream.walk(data)
    (process,) = decode(data[: walked.cut_at])
    assert {"__main__.worker_call", "__main__.main_call"} <= called(process)
    assert len(process.threads) == 2


FORKS = """
import os, sys
def child_work():
    return sorted(str(i) for i in range(3000))
def parent_work():
    return [str(i) for i in range(3000)]
pid = os.fork()
if pid == 0:
    child_work()
    os._exit(0)
parent_work()
os.waitpid(pid, 0)
"""


POOL = """
import multiprocessing
def child_work(i):
    return sorted(str(j) for j in range(3000 + i))
def parent_work():
    return [str(i) for i in range(3000)]
if __name__ == "__main__":
    parent_work()
    with multiprocessing.get_context("fork").Pool(2) as pool:
        pool.map(child_work, range(4))
"""


@pytest.mark.parametrize(
    "program, follow, processes",
    [
        (FORKS, False, 1),
        (FORKS, True, 2),
        (POOL, True, 3),  # workers that end through os._exit or SIGTERM
    ],
)
def test_fork_while_streaming(tmp_path: Path, program: str, follow: bool, processes: int) -> None:
    """The child never writes to the parent's file; followed, it streams its own, whose frames
    are copied after the parent's. No thread of the recorder is there when the program forks
    (the interpreter would warn)."""
    script = tmp_path / "forks.py"
    script.write_text(program)
    out = tmp_path / "rec.quobe"
    args = ["--quiet", "--c-calls", "-o", str(out)] + (["--follow-children"] if follow else [])
    result = run_quobe([*args, str(script)])
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    data = out.read_bytes()
    assert stream.walk(data).complete
    decoded = decode(data)
    assert len(decoded) == processes
    assert len({process.pid for process in decoded}) == processes
    names = [called(process) for process in decoded]
    assert "__main__.parent_work" in names[0] and "__main__.child_work" not in names[0]
    if follow:
        assert any("__main__.child_work" in child for child in names[1:])
        assert all(process.stopped is not None for process in decoded)
    assert list(tmp_path.glob("*.partial")) == []


def test_file_size_limit_cuts_the_file_not_the_program(tmp_path: Path) -> None:
    script = tmp_path / "big.py"
    script.write_text(
        "def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\n"
        "fib(24)\nprint('done')\nraise SystemExit(3)\n"
    )
    out = tmp_path / "rec.quobe"
    limit = 64 * 1024
    command = [sys.executable, "-m", "quobe", "run", "--quiet", "-o", str(out), str(script)]
    result = subprocess.run(
        limited(command, resource.RLIMIT_FSIZE, limit),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 3
    assert result.stdout == "done\n"
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quobe: error: cannot write"), lines
    assert not out.exists()
    (partial,) = tmp_path.glob("rec.quobe.*.partial")
    assert str(partial) in lines[0]
    data = partial.read_bytes()
    assert len(data) <= limit
    walked = stream.walk(data)
    assert not walked.complete and walked.kinds["E"] >= 1
    decode(data[: walked.cut_at])


def test_fifo_target_is_streamed_into(tmp_path: Path) -> None:
    script = tmp_path / "small.py"
    script.write_text("def f(i):\n    return i\nfor i in range(10000):\n    f(i)\n")
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = bytearray()

    def read() -> None:
        with open(fifo, "rb") as handle:
            received.extend(handle.read())

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(0.1)  # the reader is there before quobe opens the pipe
    result = run_quobe(["--quiet", "-o", str(fifo), str(script)])
    reader.join(60)
    assert result.returncode == 0, result.stderr
    assert stream.walk(bytes(received)).complete
    (process,) = decode(bytes(received))
    assert sum(1 for ev in process.events.values() for w, _ in ev if w & 7 == 0) >= 10000
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pipe", "small.py"]


# ---- combining files by frames -----------------------------------------------------------------


@pytest.fixture(scope="module")
def two_files(tmp_path_factory: pytest.TempPathFactory) -> list[bytes]:
    folder = tmp_path_factory.mktemp("combine")
    made = []
    for n in (1000, 2000):
        script = folder / f"p{n}.py"
        script.write_text(f"def f(i):\n    return i\nfor i in range({n}):\n    f(i)\n")
        out = folder / f"p{n}.quobe"
        assert run_quobe(["--quiet", "-o", str(out), str(script)]).returncode == 0
        made.append(out.read_bytes())
    return made


@pytest.mark.parametrize(
    "cut, expected_cut_short",
    [
        (None, [False, False]),  # both complete
        (-5, [False, True]),  # the second lost its trailer's end
        (-200, [False, True]),  # and some frames
    ],
)
def test_combine_copies_frames(
    tmp_path: Path, two_files: list[bytes], cut: int | None, expected_cut_short: list[bool]
) -> None:
    first, second = two_files
    second = second if cut is None else second[:cut]
    paths = []
    for i, data in enumerate((first, second)):
        paths.append(tmp_path / f"in{i}.quobe")
        paths[-1].write_bytes(data)
    out = tmp_path / "all.quobe"
    report = stream.combine([str(p) for p in paths], str(out))
    assert [part.cut_short for part in report] == expected_cut_short
    combined = out.read_bytes()
    walked = stream.walk(combined)
    assert walked.complete
    whole = [stream.walk(first).frames - 1, stream.walk(second).frames]
    if cut is None:
        whole[1] -= 1
    assert [part.frames for part in report] == whole
    assert walked.frames == sum(whole) + 1
    assert walked.kinds["P"] == 2


def test_combine_refuses_what_is_not_a_stream(tmp_path: Path) -> None:
    bad = tmp_path / "bad.quobe"
    bad.write_bytes(b"quobe-recording 1\n")
    with pytest.raises(ValueError, match="not a streamed recording"):
        stream.combine([str(bad)], str(tmp_path / "out.quobe"))


def test_child_process_killed_mid_stream_is_cut_short(tmp_path: Path) -> None:
    script = tmp_path / "killed_child.py"
    script.write_text(
        textwrap.dedent(
            """
            import os, signal, time
            def busy():
                end = time.monotonic() + 1.6
                while time.monotonic() < end:
                    str(1)
            pid = os.fork()
            if pid == 0:
                busy()
                os.kill(os.getpid(), signal.SIGKILL)
            os.waitpid(pid, 0)
            """
        )
    )
    out = tmp_path / "rec.quobe"
    result = run_quobe(["--quiet", "--follow-children", "-o", str(out), str(script)])
    assert result.returncode == 0, result.stderr
    data = out.read_bytes()
    assert stream.walk(data).complete
    parent, child = decode(data)
    assert child.pid != parent.pid
    assert child.stopped is None  # no end: it was killed
    assert any(child.events.values())
