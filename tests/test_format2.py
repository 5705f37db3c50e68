"""The recording file of version 2: event streams of known shape read into the trees the recorder
builds, `save` and `load` round trips, and every kind of damage refused in one line or, for a file
cut short, read up to its last whole frame."""

from __future__ import annotations

import struct
import subprocess
import sys
import zlib
from pathlib import Path
from typing import Any

import pytest
from stream_files import (
    C_CALL,
    C_RAISE,
    C_RETURN,
    CALL,
    HEADER,
    RAISE,
    RESYNC,
    RETURN,
    Function,
    StreamFile,
    encode_v1,
    frame,
    frames_of,
    varint,
    zigzag,
)

import _quobe
import quobe
from native_memory import sanitized
from quobe.recording import Recording, RecordingError, load, save

MAIN = Function("app.main", "/app/main.py", 1)
PARSE = Function("app.parse", "/app/main.py", 10)
LEN = Function("builtins.len", "~", 0, c=True)
FAIL = Function("app.fail", "/app/main.py", 20)
STAND_IN = Function("quobe.unknown", "~", 0)
# Index 0 of every table stands in for functions the recorder had no room for.
TABLE = [STAND_IN, MAIN, PARSE, LEN, FAIL]
WALL = 1.7e15


def spans(tree: _quobe.Tree) -> list[tuple[int, str, float, float, dict[str, Any]]]:
    """(depth, name, start, end, extra) of every span in preorder."""
    out = []
    stack = [(0, node) for node in reversed(tree.root.nodes)]
    while stack:
        depth, node = stack.pop()
        out.append((depth, node.name, node.start, node.end, dict(node.extra or {})))
        stack.extend((depth + 1, child) for child in reversed(node.nodes))
    return out


def table(*functions: Function) -> dict[str, tuple[str, int]]:
    return {f.base: (f.file, f.line) for f in functions}


def extra(functions: dict[str, tuple[str, int]], **more: Any) -> dict[str, Any]:
    return {"functions": functions, "wall_start_us": WALL, "pid": 4242, **more}


UNF = {"unfinished": True}


def one_thread(events: list[tuple[int, int, int]], end: int = 10_000, **process: Any) -> StreamFile:
    s = StreamFile().process(**process).functions(TABLE).exceptions(["ValueError", "KeyError"])
    s.thread(0, "MainThread (1)").events(0, events)
    return s.thread_end(0, ended=False).process_end(end, end)


def nested() -> StreamFile:
    return one_thread(
        [
            (RETURN, 0, 500),  # a frame that ran before recording started: ignored
            (CALL, 1, 1000),
            (CALL, 2, 2000),
            (C_CALL, 3, 2500),
            (C_RETURN, 0, 2600),
            (RETURN, 0, 3000),
            (CALL, 4, 4000),
            (C_CALL, 3, 4100),
            (C_RAISE, 2, 4200),
            (RAISE, 1, 5000),
            (CALL, 4, 6000),
            (RAISE, 0, 6500),  # a type the table does not name
            (RETURN, 0, 7000),
        ]
    )


NESTED = [
    (0, "app.main", 1.0, 7.0, {}),
    (1, "app.parse", 2.0, 3.0, {}),
    (2, "builtins.len", 2.5, 2.6, {}),
    (1, "app.fail", 4.0, 5.0, {"exception": "ValueError"}),
    (2, "builtins.len", 4.1, 4.2, {"exception": "KeyError"}),
    (1, "app.fail", 6.0, 6.5, {"exception": "?"}),
]


def threads() -> StreamFile:
    s = StreamFile().process().functions(TABLE)
    s.thread(0, "MainThread (1)").thread(1, "Thread-1 (2)")
    s.events(1, [(CALL, 1, 1000), (CALL, 2, 1500), (RETURN, 0, 2000)])
    s.events(0, [(CALL, 1, 500)])
    s.thread(1, "worker (2)")  # renamed: the latest name wins
    s.thread_end(1)  # ended: what is open ends at its last event
    s.events(0, [(RETURN, 0, 9000)])
    return s.thread_end(0, ended=False).process_end(10_000, 10_000)


def processes() -> StreamFile:
    one, two = Function("a.one", "/a.py", 3), Function("b.two", "/b.py", 7)
    s = StreamFile().process(pid=10).functions([STAND_IN, one]).thread(0, "MainThread (10)")
    s.events(0, [(CALL, 1, 1000), (RETURN, 0, 2000)]).process_end(3000, 3000)
    s.stats(_quobe.serialize_forest_(_quobe.deserialize_forest_("f1^5🆃0🆃0🆃0🆃0🆃0🆃0🆃9🆃1🆃0🆃🆃0")))
    s.process(pid=11, origin=(100_000, 100_000), wall_start_us=2e15)
    s.functions([STAND_IN, two]).thread(0, "MainThread (11)")
    s.events(0, [(CALL, 1, 101_000), (RETURN, 0, 103_000)])
    return s.thread_end(0, overhead=4000).process_end(110_000, 110_000)


def short_spans() -> StreamFile:
    tiny = Function("app.tiny", "/app/main.py", 30)
    s = StreamFile().process(min_duration_us=1.0).functions([*TABLE, tiny])
    s.thread(0, "MainThread (1)")
    s.events(
        0,
        [
            (CALL, 1, 1000),
            (CALL, 2, 1100),
            (RETURN, 0, 1500),  # shorter than 1 us: dropped
            (CALL, 2, 2000),
            (RETURN, 0, 4000),
            (CALL, 5, 4100),
            (RETURN, 0, 4200),  # dropped, so not in the functions table
            (RETURN, 0, 5000),
        ],
    )
    return s.thread_end(0, ended=False).process_end(6000, 6000)


def replaced() -> StreamFile:
    s = StreamFile().process().functions(TABLE).thread(0, "MainThread (1)")
    s.events(0, [(CALL, 1, 1000), (CALL, 2, 2000)])
    return s.thread_end(0, ended=False, replaced_at=3000).process_end(9000, 9000)


def lost() -> StreamFile:
    s = StreamFile().process().functions(TABLE).thread(0, "MainThread (1)")
    s.events(0, [(CALL, 1, 1000), (CALL, 2, 2000), (RETURN, 0, 2200)])
    return s.thread_end(0, ended=False, lost=5, first_lost=2500).process_end(9000, 9000)


def paused() -> StreamFile:
    return one_thread(
        [
            (CALL, 1, 1000),
            (CALL, 2, 2000),
            (RETURN, 0, 3000),
            (RESYNC, 0, 5000),  # off from the event before until here
            (RETURN, 0, 6000),  # the return of a call made before the gap: ignored
            (CALL, 2, 7000),
            (RETURN, 0, 8000),
        ]
    )


A_RUN, B_RUN = Function("a.run", "/x/a.py", 1), Function("a.run", "/x/b.py", 5)
OWN = Function("quobe.own", "/q/own.py", 2, skipped=True)
SOLO, ODD = Function("b.solo", "/x/b.py", 9), Function("m.we,ird[x]$", "/m.py", 4)


def names() -> StreamFile:
    s = StreamFile().process().functions([STAND_IN, A_RUN, B_RUN, OWN, SOLO, LEN, ODD])
    s.thread(0, "Main^Thread (1)")
    s.events(
        0,
        [
            (CALL, 1, 1000),
            (RETURN, 0, 2000),
            (CALL, 2, 3000),
            (CALL, 3, 3100),  # the recorder's own code: no span
            (C_CALL, 5, 3150),  # a C call it makes: no span either
            (C_RETURN, 0, 3160),
            (CALL, 4, 3200),  # its callee: under the nearest recorded caller
            (RETURN, 0, 3300),
            (RETURN, 0, 3400),
            (RETURN, 0, 4000),
            (CALL, 6, 5000),
            (RETURN, 0, 6000),
        ],
    )
    return s.thread_end(0, ended=False).process_end(7000, 7000)


def scaled() -> StreamFile:
    # Half a nanosecond per tick between the load reading and the end.
    s = StreamFile().process(load=(1000, 0), origin=(1000, 500)).functions(TABLE)
    s.thread(0, "MainThread (1)").events(0, [(CALL, 1, 3000), (RETURN, 0, 7000)])
    return s.thread_end(0, ended=False).process_end(2_001_000, 1_000_000)


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        (nested, [("MainThread (1)", NESTED, extra(table(MAIN, PARSE, LEN, FAIL)))]),
        (
            threads,
            [
                ("MainThread (1)", [(0, "app.main", 0.5, 9.0, {})], extra(table(MAIN))),
                (
                    "worker (2)",
                    [(0, "app.main", 1.0, 2.0, UNF), (1, "app.parse", 1.5, 2.0, {})],
                    extra(table(MAIN, PARSE)),
                ),
            ],
        ),
        (
            processes,
            [
                # Several processes read as merged ones: the process leads each tree id.
                (
                    "10/MainThread (10)",
                    [(0, "a.one", 1.0, 2.0, {})],
                    {**extra({"a.one": ("/a.py", 3)}), "pid": 10},
                ),
                (
                    "11/MainThread (11)",
                    [(0, "b.two", 1.0, 3.0, {})],
                    {"functions": {"b.two": ("/b.py", 7)}, "wall_start_us": 2e15, "pid": 11},
                ),
            ],
        ),
        (
            short_spans,
            [
                (
                    "MainThread (1)",
                    [(0, "app.main", 1.0, 5.0, {}), (1, "app.parse", 2.0, 4.0, {})],
                    extra(table(MAIN, PARSE), min_duration_us=1.0),
                )
            ],
        ),
        (
            replaced,
            [
                (
                    "MainThread (1)",
                    [(0, "app.main", 1.0, 3.0, UNF), (1, "app.parse", 2.0, 3.0, UNF)],
                    extra(table(MAIN, PARSE), profiler_replaced_us=3.0),
                )
            ],
        ),
        (
            lost,
            [
                (
                    "MainThread (1)",
                    [(0, "app.main", 1.0, 2.5, UNF), (1, "app.parse", 2.0, 2.2, {})],
                    extra(table(MAIN, PARSE), events_lost=5),
                )
            ],
        ),
        (
            paused,
            [
                (
                    "MainThread (1)",
                    [
                        (0, "app.main", 1.0, 3.0, UNF),
                        (1, "app.parse", 2.0, 3.0, {}),
                        (0, "app.parse", 7.0, 8.0, {}),
                    ],
                    extra(table(MAIN, PARSE), profiler_paused_us=[(3.0, 5.0)]),
                )
            ],
        ),
        (
            names,
            [
                (
                    "Main_Thread (1)",
                    [
                        (0, "/x/a.py:1:a.run", 1.0, 2.0, {}),
                        (0, "/x/b.py:5:a.run", 3.0, 4.0, {}),
                        (1, "b.solo", 3.2, 3.3, {}),
                        (0, "m.we_ird_x__", 5.0, 6.0, {}),
                    ],
                    extra(
                        {
                            "/x/a.py:1:a.run": ("/x/a.py", 1),
                            "/x/b.py:5:a.run": ("/x/b.py", 5),
                            "b.solo": ("/x/b.py", 9),
                            "m.we_ird_x__": ("/m.py", 4),
                        }
                    ),
                )
            ],
        ),
        (scaled, [("MainThread (1)", [(0, "app.main", 1.0, 3.0, {})], extra(table(MAIN)))]),
    ],
    ids=lambda value: getattr(value, "__name__", ""),
)
def test_event_streams_become_the_recorders_trees(
    tmp_path: Path, build: Any, expected: list[tuple[str, list[Any], dict[str, Any]]]
) -> None:
    path = tmp_path / "r.quobe"
    path.write_bytes(build().data())
    recording = load(path)
    assert recording.cut_short is None
    got = [(tree.tid, spans(tree), tree.extra) for tree in recording.trees]
    assert got == expected
    assert all(tree.mode == 0 for tree in recording.trees)


def test_statistics_come_from_s_frames_or_from_the_process() -> None:
    _, stats, info = _quobe._read_recording2(processes().data())
    assert info["processes"] == 2 and info["cut_short"] is None
    first, second = (_quobe.serialize_forest_(s) for s in stats)
    assert first == "f1^5🆃0🆃0🆃0🆃0🆃0🆃0🆃9🆃1🆃0🆃🆃0"
    # No 'S' frame: its start time and the overhead its threads reported (4000 ns).
    assert (stats[1].init_time_us, stats[1].overhead_us, stats[1].enabled) == (2 * 10**15, 4, True)


def cut_file() -> StreamFile:
    s = StreamFile().process().functions(TABLE).thread(0, "MainThread (1)")
    s.thread(1, "worker (2)")
    s.events(0, [(CALL, 1, 1000), (CALL, 2, 2000)])
    s.events(1, [(CALL, 1, 1500), (CALL, 2, 1600), (RETURN, 0, 1800)])
    s.thread_end(1)
    return s.clock(9000, 9000)  # the last time the file tells of; no 'Q', no trailer


def test_a_file_cut_short_closes_open_spans_at_its_last_time(tmp_path: Path) -> None:
    path = tmp_path / "cut.quobe"
    path.write_bytes(cut_file().data(trailer=False))
    recording = load(path)
    main, worker = recording.trees
    assert spans(main) == [(0, "app.main", 1.0, 9.0, UNF), (1, "app.parse", 2.0, 9.0, UNF)]
    assert main.extra["unfinished"] == 2
    # The worker ended before the cut: it ends at its own last event, unmarked.
    assert spans(worker) == [(0, "app.main", 1.5, 1.8, UNF), (1, "app.parse", 1.6, 1.8, {})]
    assert "unfinished" not in worker.extra
    assert recording.cut_short == (
        "it ends without its trailer; read 4 calls in 2 threads, 9.00 us covered"
    )
    # The frames of a section cut inside one: those before it, and the time of its last event.
    data = cut_file().data(trailer=False)
    path.write_bytes(data[:-5])
    recording = load(path)
    assert recording.cut_short is not None and "inside a frame" in recording.cut_short
    assert spans(recording.trees[0])[0][3] == 2.0


def sample_file() -> bytes:
    """Every frame kind: a process section, then saved statistics and tree records."""
    s = nested()
    s.clock(9000, 9000)
    s.extra('{"request": {"path": "/"}}')
    s.stats(_quobe.serialize_forest_(_quobe.ForestStats()))
    tree = _quobe.Tree("saved", {"k": 1})
    tree.discover("x", 1.0, {})
    tree.finish("x", 2.0, {})
    s.tree(_quobe.serialize_tree_(tree))
    return s.data()


def test_the_sample_holds_every_frame_kind() -> None:
    assert {kind for kind, _, _ in frames_of(sample_file())} == set("PNXHEKGQSTJZ")


def test_a_file_cut_at_any_offset_reads_its_whole_frames(tmp_path: Path) -> None:
    data = sample_file()
    path = tmp_path / "cut.quobe"
    for length in range(len(data)):
        path.write_bytes(data[:length])
        if length < len(HEADER):
            with pytest.raises(RecordingError) as caught:
                load(path)
            message = str(caught.value)
            assert "\n" not in message and str(path) in message
            continue
        recording = load(path)
        assert recording.cut_short is not None
        whole = frames_of(data[:length])
        _, _, info = _quobe._read_recording2(data[:length])
        assert info["frames"] == len(whole)
        saved_trees = sum(kind == "T" for kind, _, _ in whole)
        threads = {payload[0] for kind, _, payload in whole if kind == "H"}
        assert len(recording.trees) == len(threads) + saved_trees


def damage(data: bytes, kind: str) -> bytes:
    """`data` with the last byte of the first payload of `kind` flipped."""
    for found, at, payload in frames_of(data):
        if found == kind:
            out = bytearray(data)
            out[at + 9 + len(payload) - 1] ^= 0x01
            return bytes(out)
    raise AssertionError(f"no {kind!r} frame")


@pytest.mark.parametrize("kind", list("PNXHEKGQSTJZ"))
def test_a_flipped_byte_in_any_frame_is_refused(tmp_path: Path, kind: str) -> None:
    path = tmp_path / "damaged.quobe"
    path.write_bytes(damage(sample_file(), kind))
    with pytest.raises(RecordingError) as caught:
        load(path)
    message = str(caught.value)
    assert message.startswith(f"{path} is corrupted: frame ") and "\n" not in message
    assert f"('{kind}' at byte" in message and "checksum" in message


def test_every_bit_flip_is_refused_or_read_as_cut_short(tmp_path: Path) -> None:
    data = save_and_read(tmp_path, small_recording())
    path = tmp_path / "flipped.quobe"
    for index in range(len(data)):
        for bit in range(8):
            flipped = bytearray(data)
            flipped[index] ^= 1 << bit
            path.write_bytes(flipped)
            try:
                recording = load(path)
            except RecordingError as error:
                assert "\n" not in str(error)
            else:
                # Only a length that now reaches past the end reads as a file cut short.
                assert recording.cut_short is not None, (index, bit)


def with_frames(*frames: bytes, trailer: bool = True) -> bytes:
    body = HEADER + b"".join(frames)
    if not trailer:
        return body
    return body + frame("Z", varint(len(frames)) + varint(zlib.crc32(body)))


def process_frame() -> bytes:
    return StreamFile().process().frames[0]


def section(*more: bytes) -> bytes:
    head = StreamFile().process().functions(TABLE).thread(0, "MainThread (1)")
    return with_frames(*head.frames, *more)


def event_frame(payload: bytes) -> bytes:
    return frame("E", payload)


@pytest.mark.parametrize(
    ("content", "fragment"),
    [
        (HEADER + b"Y" + bytes(8), "its kind is not a frame kind"),
        (HEADER + b"E" + struct.pack("<II", 2**31, 0), "is beyond any frame's"),
        (with_frames(frame("E", varint(0) + varint(0))), "outside any process section"),
        (with_frames(process_frame()[:-1]), "checksum"),
        (with_frames(frame("P", b"\x01\x02")), "payload is malformed"),
        (section(frame("E", varint(3) + varint(1) + b"\x00\x00")), "which no 'H' frame"),
        (section(frame("E", varint(0) + varint(1) + b"\x00" + varint(9 << 3))), "function 9"),
        (section(frame("E", varint(0) + varint(1) + b"\x00" + varint(1 << 3 | 2))), "type 1"),
        # A suspending return, then the type it awaited: a function index.
        (
            section(
                event_frame(varint(0) + varint(2) + b"\x00\x09" + varint(9 << 3 | 7) + b"\x00")
            ),
            "function 9",
        ),
        (section(frame("E", varint(0) + varint(1) + b"\x00" + varint(2**40))), "out of range"),
        (section(frame("H", varint(1) + varint(2) + b"\xff\xfe")), "not UTF-8"),
        (
            section(event_frame(varint(0) + varint(2) + b"\x00\x08\x01" + zigzag(2**62))),
            "an event time is out of range",
        ),
        (section(frame("K", struct.pack("<qq", 2**63 - 1, 0))), "clock readings are out of"),
        (with_frames(StreamFile().process(wall_start_us=1e300).frames[0]), "start time"),
        (section(frame("N", varint(7) + varint(0))), "continues the function table at 7"),
        (section(frame("T", b"t1^broken")), "its tree record cannot be read"),
        # The reader's message, cut short at a character boundary, stays one line.
        (section(frame("T", b"t1^x" + "é".encode() * 200)), "found 1 in 't1^x...)"),
        (section(frame("S", b"f1^")), "its statistics record cannot be read"),
        (with_frames(frame("J", b"{}")), "outside any process section"),
        (section(frame("J", b"[1]")), "its extra is not a JSON object"),
        (section(frame("J", b'{"a": 1')), "its extra is not JSON"),
        (section(frame("J", b'{"a": NaN}')), "its extra is not JSON"),
        (section(frame("J", b'{"a": ' + b"[" * 65 + b"]" * 65 + b"}")), "deeper than 64"),
        (section(frame("J", b'{"a": "\xff"}')), "its extra is not UTF-8"),
        (with_frames(frame("Z", varint(5) + varint(0)), trailer=False), "counts 5 frames"),
        (with_frames(frame("Z", varint(0) + varint(1)), trailer=False), "checksum does not"),
        (with_frames() + b"X", "1 bytes follow the trailer"),
        (with_frames() + frame("K", bytes(16)), "follow the trailer"),
    ],
)
def test_damage_is_refused_in_one_line(tmp_path: Path, content: bytes, fragment: str) -> None:
    path = tmp_path / "bad.quobe"
    path.write_bytes(content)
    with pytest.raises(RecordingError) as caught:
        load(path)
    message = str(caught.value)
    assert message.startswith(f"{path} is corrupted: ") and "\n" not in message
    assert fragment in message


@pytest.mark.parametrize(
    ("kind", "head", "what"),
    [
        ("N", varint(0) + varint(2**60), "functions"),
        ("X", varint(0) + varint(2**60), "exception types"),
        ("E", varint(0) + varint(2**60), "events"),
    ],
)
def test_a_lying_count_is_refused_before_anything_is_reserved(
    tmp_path: Path, kind: str, head: bytes, what: str
) -> None:
    path = tmp_path / "lying.quobe"
    path.write_bytes(section(frame(kind, head + bytes(8))))
    with pytest.raises(RecordingError, match=f"says {2**60} {what} in 8 bytes"):
        load(path)


def test_many_threads_of_few_events_cost_what_their_events_do(tmp_path: Path) -> None:
    # 20,000 threads of one call each: a reader that gave each thread a log chunk of its own
    # would need more than a gigabyte for this 1 MB file.
    s = StreamFile().process().functions(TABLE)
    for index in range(20_000):
        s.thread(index, f"T{index} ({index})").events(index, [(CALL, 1, 1000 + index)])
    path = tmp_path / "threads.quobe"
    path.write_bytes(s.data(trailer=False))
    code = (
        "import resource, sys, quobe\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
        "recording = quobe.load(sys.argv[1])\n"
        "print(len(recording.trees), sum(tree.count for tree in recording.trees))\n"
    )
    if sanitized():
        code = code.replace("resource.setrlimit", "(lambda *a: None)")
    done = subprocess.run(
        [sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "20000 20000\n"


def work(depth: int) -> int:
    if depth == 0:
        try:
            raise KeyError(depth)
        except KeyError:
            return len([1, 2])
    return work(depth - 1) + 1


def small_recording() -> Recording:
    with quobe.record(c_calls=True) as recorder:
        work(3)
    assert recorder.recording is not None
    return recorder.recording


def save_and_read(tmp_path: Path, recording: Recording) -> bytes:
    path = tmp_path / "saved.quobe"
    save(recording, path)
    return path.read_bytes()


def records(recording: Recording) -> tuple[list[str], list[str]]:
    return (
        [_quobe.serialize_tree_(tree) for tree in recording.trees],
        [_quobe.serialize_forest_(stats) for stats in recording.stats],
    )


def test_save_writes_frames_that_load_reads_back_as_version_1_did(tmp_path: Path) -> None:
    import threading

    with quobe.record(c_calls=True) as recorder:
        worker = threading.Thread(target=work, args=(5,))
        worker.start()
        work(8)
        worker.join()
    recording = recorder.recording
    assert recording is not None and len(recording.trees) >= 2
    data = save_and_read(tmp_path, recording)
    kinds = [kind for kind, _, _ in frames_of(data)]
    assert kinds == ["S"] * len(recording.stats) + ["T"] * len(recording.trees) + ["Z"]
    read = load(tmp_path / "saved.quobe")
    assert read.cut_short is None
    assert records(read) == records(recording)
    old = tmp_path / "old.quobe"
    old.write_bytes(encode_v1(recording.trees, recording.stats))
    assert records(load(old)) == records(read)


def test_a_record_longer_than_a_frame_is_saved_in_version_1(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    recording = small_recording()
    longest = max(len(_quobe.serialize_tree_(tree).encode()) for tree in recording.trees)
    monkeypatch.setattr(quobe.recording, "_MAX_FRAME", longest - 1)
    data = save_and_read(tmp_path, recording)
    assert data.startswith(b"quobe-recording 1\n")
    assert records(load(tmp_path / "saved.quobe")) == records(recording)
    monkeypatch.setattr(quobe.recording, "_MAX_FRAME", longest)
    assert save_and_read(tmp_path, recording).startswith(HEADER)


def test_an_empty_recording_round_trips(tmp_path: Path) -> None:
    data = save_and_read(tmp_path, Recording())
    assert data == with_frames()
    assert records(load(tmp_path / "saved.quobe")) == ([], [])


@pytest.mark.parametrize(
    "command",
    [
        ["stats"],
        ["show"],
        ["pstats", "-o", "{out}.pstats"],
        ["flame", "-o", "{out}.folded"],
        ["dot", "-o", "{out}.dot"],
        ["chrome", "-o", "{out}.json"],
        ["graph", "-o", "{out}.dot"],
        ["merge", "-o", "{out}.quobe"],
    ],
    ids=lambda command: command[0],
)
def test_commands_warn_once_of_a_file_cut_short(tmp_path: Path, command: list[str]) -> None:
    path = tmp_path / "cut.quobe"
    path.write_bytes(cut_file().data(trailer=False))
    args = [arg.format(out=tmp_path / "out") for arg in command]
    done = subprocess.run(
        [sys.executable, "-m", "quobe", args[0], str(path), *args[1:]],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    warnings = [line for line in done.stderr.splitlines() if "warning" in line]
    assert warnings == [
        f"quobe: warning: {path} is cut short: it ends without its trailer; read 4 calls in "
        "2 threads, 9.00 us covered"
    ]


def test_a_damaged_file_is_one_error_line_on_the_command_line(tmp_path: Path) -> None:
    path = tmp_path / "bad.quobe"
    path.write_bytes(damage(sample_file(), "E"))
    done = subprocess.run(
        [sys.executable, "-m", "quobe", "stats", str(path)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 1
    assert done.stderr.startswith(f"quobe: error: {path} is corrupted: frame ")
    assert len(done.stderr.strip().splitlines()) == 1


def test_the_reader_reads_bytes_bytearray_and_memoryview_alike() -> None:
    data = sample_file()
    results = [_quobe._read_recording2(form) for form in (data, bytearray(data), memoryview(data))]
    texts = [[_quobe.serialize_tree_(tree) for tree in trees] for trees, _, _ in results]
    assert texts[0] == texts[1] == texts[2] and len(texts[0]) == 2
