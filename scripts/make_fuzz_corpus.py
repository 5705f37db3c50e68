"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/): a few valid records
made by the module itself, plus fixed pseudo-random inputs for the event-stream targets.

    PYTHONPATH=build/dev python scripts/make_fuzz_corpus.py
"""

from __future__ import annotations

import hashlib
import math
import pathlib
import random
import sys

import _quobe

ROOT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fuzz" / "corpus"


def sample_trees():
    t1 = _quobe.Tree("job42", {"host": "x"})
    t1.discover("step", 1.0, {})
    t1.discover("inner", 1.25, {"n": [1, (2, 3)]})
    t1.finish("inner", 1.5, {"ok": True})
    t1.finish("step", 2.5, {"rows": 3})
    t1.add_node(_quobe.Node("added", 3.0, 4.0, {"b": b"\x00"}))

    t2 = _quobe.Tree("", {}, False, 0, 0.0)
    t2.mode = 2
    t2.discover("é😀", -0.0, {})
    t2.finish("é😀", -0.0, {})
    t2.discover("None", math.inf, {})
    t2.discover("nan", math.nan, {})

    t3 = _quobe.create_tmp_tree()
    shared = _quobe.Node("shared", 1e16, 1e-07, {"k": {"nested": None}})
    t3.root.append(shared)
    t3.root.append(shared)
    t3.count = -5
    t3.depth = 7
    return [t1, t2, t3]


def recording2_samples() -> dict[str, list[tuple[int, bytes]]]:
    """(kind, payload) of the frames of a few files of version 2, built by the tests' encoder."""
    sys.path.insert(0, str(ROOT.parent.parent))
    from stream_files import (
        C_CALL,
        C_RAISE,
        C_RETURN,
        CALL,
        COROUTINE,
        RAISE,
        RESYNC,
        RETURN,
        SUSPENDED,
        Function,
        StreamFile,
        frames_of,
    )

    s = StreamFile().process(min_duration_us=0.5).extra('{"request": {"method": "GET"}}')
    s.functions(
        [Function("q.stand_in", "~", 0), Function("m.main"), Function("b.len", "~", 0, True)]
    )
    s.exceptions(["ValueError"]).thread(0, "MainThread (1)").thread(1, "w (2)")
    s.events(0, [(CALL, 1, 10), (C_CALL, 2, 20), (C_RAISE, 1, 30), (RESYNC, 0, 40)])
    s.events(1, [(CALL, 1, 15), (RAISE, 0, 35), (CALL, 1, 36), (RETURN, 0, 50)])
    s.events(0, [(CALL, 1, 60), (C_CALL, 2, 61), (C_RETURN, 0, 62)])
    s.clock(70, 70).thread_end(1).thread_end(0, False, replaced_at=80, lost=2, first_lost=75)
    s.process_end(90, 90)
    s.stats(_quobe.serialize_forest_(_quobe.ForestStats()))
    s.tree(_quobe.serialize_tree_(sample_trees()[0]))

    # A task: a coroutine's start and resumption (serial 1), its suspension and the type it
    # awaited (a function index), as the task trees read them; and the same events as a
    # section of one task per thread (flag 4), as a web request's file holds its task's.
    def task(flags: int) -> bytes:
        t = StreamFile().process(flags=flags)
        if flags & 4:
            t.extra('{"request": {"path": "/"}}')
        t.functions(
            [
                Function("q.stand_in", "~", 0),
                Function("m.main"),
                Function("m.F", "~", 0, True, type=True),
            ]
        )
        t.thread(0, "MainThread (1)")
        t.events(
            0, [(CALL, 1, 10), (COROUTINE, 1, 10), (RETURN, SUSPENDED, 20), (COROUTINE, 2, 20)]
        )
        t.events(0, [(CALL, 1, 30), (COROUTINE, 1, 30), (RETURN, 0, 40)])
        return t.thread_end(0).process_end(50, 50).data()

    files = {
        "section": s.data(),
        "cut": s.data(trailer=False),
        "task": task(3),
        "one_task": task(3 | 4),
    }
    return {
        name: [(ord(kind), payload) for kind, _, payload in frames_of(data)]
        for name, data in files.items()
    }


def write(target: str, name: str, data: bytes) -> None:
    d = ROOT / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


def main() -> None:
    trees = sample_trees()
    for i, tree in enumerate(trees):
        record = _quobe.serialize_tree_(tree).encode()
        write("tree_record", f"tree{i}", record)
        write("tree_deserialize", f"tree{i}", record)
        write("node_record", f"node{i}", _quobe.serialize_node_(tree.root).encode())
    write("node_record", "leaf", b"n1*[a,1.0,2.0,7$0#]")

    dict_texts = [
        {"rows": 3, "ok": True, "none": None},
        {"s": 'it\'s "q" \t\x00\u2028é😀\ud800', b"b": b"\x00'\\", "big": -(2**100)},
        {"f": [0.1, -0.0, 1e-07, 1e16, 5e-324], "c": (1j, -1 - 2j), "set": {1, (2, "x")}},
        {1: {"n": [[], ()]}, 1.5: frozenset()},
    ]
    for i, value in enumerate(dict_texts):
        write("dict_text", f"repr{i}", repr(value).encode())
    write("dict_text", "forms", b"{'a': -(1), 'b': +1.5, 'c': (1)+(2j), 'd': 1e999, 'e': set()}")

    stats = _quobe.ForestStats()
    write("forest_record", "fresh", _quobe.serialize_forest_(stats).encode())
    stats.dio_bytes_r, stats.nio_bytes_w, stats.overhead_us = 10, -4, 2**62
    stats.enabled, stats.fast_fail = True, True
    stats.quobe_tpl = "line 1\nf1^ [x,1$0#] %n1*\n"
    write("forest_record", "full", _quobe.serialize_forest_(stats).encode())

    texts = ["", "abc", "ab", "a", "ünïcode 😀 text", "+/=" * 7, "\x00\xff"]
    for i, text in enumerate(texts):
        try:
            out = _quobe.vesk_transform(text)
        except RuntimeError:  # the transform is not built in this tree yet
            out = text
        write("vesk_recover", f"text{i}", out.encode())
        write("vesk_roundtrip", f"text{i}", b"\x00" + text.encode())

    # The recording file of version 2, in recording2's input form (kind byte, length byte,
    # payload): a process section of every recorder frame, and saved records.
    kinds = b"PNXHEWKGQSTZJ"
    for name, frames in recording2_samples().items():
        data = b""
        for kind, payload in frames:
            assert len(payload) < 256
            data += bytes([kinds.index(kind), len(payload)]) + payload
        write("recording2", name, data)

    rng = random.Random(20210601)
    for i in range(6):
        data = bytes(rng.randrange(256) for _ in range(64 * (i + 1)))
        write("tree_roundtrip", f"random{i}", data)

    for d in sorted(ROOT.iterdir()):
        files = sorted(d.iterdir())
        digest = hashlib.sha256(b"".join(f.read_bytes() for f in files)).hexdigest()[:12]
        print(
            f"{d.name}: {len(files)} seeds, {sum(f.stat().st_size for f in files)} bytes, {digest}"
        )


if __name__ == "__main__":
    main()
