"""Recording files of version 2 built by hand: a small encoder of the frames the recorder streams
(process, functions, exceptions, threads, events, clocks, ends) and of those `save` writes, so
that tests can give the reader event streams of a known shape, and damage them.

Times given to this encoder are absolute ticks; it writes them relative to the process's origin
and to the event before, as the format does.
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass

HEADER = b"quobe-recording 2\n"

# Event kinds: the low three bits of an event word.
CALL, RETURN, RAISE, C_CALL, C_RETURN, C_RAISE, RESYNC = range(7)
# After a call: the coroutine's serial. After a suspending return (RETURN with index SUSPENDED):
# the function index of the type the suspending frame yielded.
COROUTINE = 7
SUSPENDED = 1


def varint(value: int) -> bytes:
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def zigzag(value: int) -> bytes:
    return varint(value << 1 if value >= 0 else ((-value) << 1) - 1)


def string(text: str) -> bytes:
    data = text.encode("utf-8")
    return varint(len(data)) + data


def frame(kind: str, payload: bytes) -> bytes:
    return kind.encode("ascii") + struct.pack("<II", len(payload), zlib.crc32(payload)) + payload


@dataclass
class Function:
    base: str  # module.qualname
    file: str = "/app/main.py"
    line: int = 1
    c: bool = False
    skipped: bool = False
    type: bool = False  # a type that a suspension awaited, not a function


# An event: (kind, function or exception index, ticks).
Event = tuple[int, int, int]


class StreamFile:
    """Frames in the order they are added; `data()` gives the file, with its trailer or without."""

    def __init__(self) -> None:
        self.frames: list[bytes] = []
        self.origin = 0

    def add(self, kind: str, payload: bytes) -> StreamFile:
        self.frames.append(frame(kind, payload))
        return self

    def process(
        self,
        pid: int = 4242,
        load: tuple[int, int] = (0, 0),
        origin: tuple[int, int] = (0, 0),
        wall_start_us: float = 1.7e15,
        min_duration_us: float = 0.0,
        flags: int = 3,
    ) -> StreamFile:
        self.origin = origin[0]
        payload = varint(pid) + struct.pack(
            "<qqqqdd", *load, *origin, wall_start_us, min_duration_us
        )
        return self.add("P", payload + varint(flags))

    def functions(self, functions: list[Function], first: int = 0) -> StreamFile:
        payload = varint(first) + varint(len(functions))
        for f in functions:
            flags = int(f.c) | int(f.skipped) << 1 | int(f.type) << 2
            payload += varint(flags) + string(f.base) + string(f.file)
            payload += zigzag(f.line)
        return self.add("N", payload)

    def exceptions(self, names: list[str], first: int = 0) -> StreamFile:
        return self.add("X", varint(first) + varint(len(names)) + b"".join(map(string, names)))

    def thread(self, index: int, tid: str) -> StreamFile:
        return self.add("H", varint(index) + string(tid))

    def events(self, index: int, events: list[Event]) -> StreamFile:
        payload = varint(index) + varint(len(events))
        previous = None
        for kind, named, ticks in events:
            word = varint(named << 3 | kind)
            if previous is None:
                payload += zigzag(ticks - self.origin) + word
            else:
                payload += word + zigzag(ticks - previous)
            previous = ticks
        return self.add("E", payload)

    def clock(self, ticks: int, ns: int) -> StreamFile:
        return self.add("K", struct.pack("<qq", ticks, ns))

    def thread_end(
        self,
        index: int,
        ended: bool = True,
        replaced_at: int | None = None,
        lost: int = 0,
        first_lost: int = 0,
        overhead: int = 0,
    ) -> StreamFile:
        flags = int(ended) | int(replaced_at is not None) << 1
        payload = varint(index) + varint(flags) + zigzag((replaced_at or 0) - self.origin)
        payload += varint(lost) + zigzag(first_lost - self.origin) + varint(overhead)
        return self.add("G", payload)

    def process_end(self, ticks: int, ns: int) -> StreamFile:
        return self.add("Q", struct.pack("<qq", ticks, ns))

    def stats(self, record: str) -> StreamFile:
        return self.add("S", record.encode("utf-8"))

    def tree(self, record: str) -> StreamFile:
        return self.add("T", record.encode("utf-8"))

    def extra(self, text: str) -> StreamFile:
        return self.add("J", text.encode("utf-8"))

    def data(self, trailer: bool = True) -> bytes:
        body = HEADER + b"".join(self.frames)
        if not trailer:
            return body
        return body + frame("Z", varint(len(self.frames)) + varint(zlib.crc32(body)))


def frames_of(data: bytes) -> list[tuple[str, int, bytes]]:
    """(kind, offset, payload) of each whole frame of a file of version 2."""
    assert data.startswith(HEADER)
    out = []
    at = len(HEADER)
    while at + 9 <= len(data):
        length = struct.unpack_from("<I", data, at + 1)[0]
        if at + 9 + length > len(data):
            break
        out.append((chr(data[at]), at, data[at + 9 : at + 9 + length]))
        at += 9 + length
    return out


def encode_v1(trees: list[object], stats: list[object]) -> bytes:
    """A file of version 1 (the text layout earlier versions of `save` wrote), for the readers
    that must still take it."""
    import _quobe

    body = b"quobe-recording 1\n"
    for record in stats:
        text = _quobe.serialize_forest_(record).encode("utf-8")
        body += b"f %d\n" % len(text) + text + b"\n"
    for tree in trees:
        text = _quobe.serialize_tree_(tree).encode("utf-8")
        body += b"t %d\n" % len(text) + text + b"\n"
    trailer = b"end %d trees %d stats crc32 %08x\n" % (len(trees), len(stats), zlib.crc32(body))
    return body + trailer
