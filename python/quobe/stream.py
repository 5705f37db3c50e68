"""Streamed recording files (version 2) at the level of frames: walking a file's frames and
combining the files of several processes into one by copying their frames.

A file is the header line and frames of one kind byte, a 4-byte little-endian payload length,
the payload's CRC-32 (4 bytes little-endian) and the payload; a complete file ends with a 'Z'
frame holding the number of frames before it and the CRC-32 of every byte before it.
"""

from __future__ import annotations

import os
import struct
import zlib
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field

from quobe.recording import varint_bytes

TYPE_CHECKING = False  # typing is not imported at run time (see quobe.recording)
if TYPE_CHECKING:
    from typing import IO, BinaryIO

HEADER = b"quobe-recording 2\n"
FRAME_HEAD = 9
MAX_FRAME = 1 << 30
KINDS = frozenset(b"PNXHEWKGQSTZ")


@dataclass
class FrameWalk:
    """What walking a file's frames found."""

    frames: int = 0  # whole frames, the trailer included
    complete: bool = False  # ends with a trailer that matches what came before it
    cut_at: int | None = None  # offset of the first byte that is not a whole frame
    kinds: dict[str, int] = field(default_factory=dict)


def _varint(data: bytes | memoryview, at: int) -> tuple[int, int]:
    value = 0
    shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, at
        shift += 7


def frames(data: bytes) -> Iterator[tuple[str, int, memoryview]]:
    """(kind, offset, payload) of each whole, intact frame of `data` (a file's bytes, header
    included), in order; stops at the first frame that is cut short, damaged or unknown."""
    if not data.startswith(HEADER):
        return
    view = memoryview(data)
    at = len(HEADER)
    while at + FRAME_HEAD <= len(data):
        kind, length, crc = struct.unpack_from("<BII", data, at)
        end = at + FRAME_HEAD + length
        if kind not in KINDS or length > MAX_FRAME or end > len(data):
            return
        payload = view[at + FRAME_HEAD : end]
        if zlib.crc32(payload) != crc:
            return
        yield chr(kind), at, payload
        at = end


def walk(data: bytes) -> FrameWalk:
    """Counts the whole frames of `data` and checks its trailer."""
    result = FrameWalk()
    end = len(HEADER) if data.startswith(HEADER) else 0
    for kind, at, payload in frames(data):
        result.frames += 1
        result.kinds[kind] = result.kinds.get(kind, 0) + 1
        end = at + FRAME_HEAD + len(payload)
        if kind == "Z":
            count, pos = _varint(payload, 0)
            crc, _ = _varint(payload, pos)
            result.complete = count == result.frames - 1 and crc == zlib.crc32(data[:at])
            break
    if not result.complete:
        result.cut_at = end
    return result


class DamagedInput(ValueError):
    """A frame of an input that is not what was written: a wrong checksum, kind or length, a
    trailer that does not match, or bytes after the trailer. The message is one line."""


class FrameReader:
    """Walks the frames of one open file (binary, positioned after its header), one frame in
    memory at a time. Iterating gives (head, payload) of every whole, intact frame before the
    trailer, the head being the frame's 9 bytes; afterwards `frames`, `complete` and `torn` tell
    how the file ended. A file cut short (no trailer, or a last frame that is not whole) ends
    there. Damage ends the walk too, or, with `strict`, raises DamagedInput."""

    def __init__(self, f: BinaryIO, name: str, strict: bool = False) -> None:
        self.f = f
        self.name = name
        self.strict = strict
        self.frames = 0  # frames given, the trailer not counted
        self.complete = False  # ended with a trailer that matches what came before it
        self.torn = False  # ended inside a frame
        self.at = len(HEADER)  # the offset of the next frame
        self.crc = zlib.crc32(HEADER)  # of every byte before `at`

    def _damaged(self, kind: int, what: str) -> None:
        if self.strict:
            letter = chr(kind) if kind in KINDS else "?"
            raise DamagedInput(
                f"{self.name} is corrupted: frame {self.frames + 1} ('{letter}' at byte "
                f"{self.at}): {what}"
            )

    def __iter__(self) -> Iterator[tuple[bytes, bytes]]:
        while True:
            head = self.f.read(FRAME_HEAD)
            if not head:
                return
            if head[0] not in KINDS:
                return self._damaged(head[0], "its kind is not a frame kind")
            if len(head) < FRAME_HEAD:
                self.torn = True
                return
            kind, length, frame_crc = struct.unpack("<BII", head)
            if length > MAX_FRAME:
                return self._damaged(kind, f"its length {length} is beyond any frame's")
            payload = self.f.read(length)
            if len(payload) < length:
                self.torn = True
                return
            if zlib.crc32(payload) != frame_crc:
                return self._damaged(kind, "its checksum does not match its content")
            if kind == ord("Z"):
                try:
                    frames_before, pos = _varint(payload, 0)
                    file_crc, _ = _varint(payload, pos)
                except IndexError:
                    frames_before, file_crc = -1, -1
                if frames_before != self.frames or file_crc != self.crc:
                    return self._damaged(kind, "the trailer does not match what comes before it")
                if self.f.read(1):
                    self.frames += 1
                    self.at += FRAME_HEAD + length
                    return self._damaged(kind, "bytes follow the trailer")
                self.complete = True
                return
            yield head, payload
            self.crc = zlib.crc32(payload, zlib.crc32(head, self.crc))
            self.frames += 1
            self.at += FRAME_HEAD + length


@dataclass
class CombinedInput:
    path: str
    frames: int  # frames copied from it
    cut_short: bool  # it had no valid trailer: its whole frames were copied
    # Not even its header was written (a process killed as it began): it gave nothing.
    empty: bool = False


def _read_head(f: BinaryIO, path: str) -> bool:
    """Whether `f` begins with the header; a file of other bytes is refused."""
    head = f.read(len(HEADER))
    if head != HEADER:
        if HEADER.startswith(head):
            return False  # cut inside its header, or empty
        raise ValueError(f"{path}: not a streamed recording (version 2)")
    return True


class FrameWriter:
    """Writes a file of version 2 to `out` frame by frame and ends it with its trailer."""

    def __init__(self, out: IO[bytes]) -> None:
        self.out = out
        self.count = 0
        self.crc = zlib.crc32(HEADER)
        out.write(HEADER)

    def frame(self, head: bytes, payload: bytes) -> None:
        self.out.write(head)
        self.out.write(payload)
        self.crc = zlib.crc32(payload, zlib.crc32(head, self.crc))
        self.count += 1

    def new_frame(self, kind: bytes, payload: bytes) -> None:
        self.frame(kind + struct.pack("<II", len(payload), zlib.crc32(payload)), payload)

    def end(self) -> None:
        payload = varint_bytes(self.count) + varint_bytes(self.crc)
        self.out.write(struct.pack("<BII", ord("Z"), len(payload), zlib.crc32(payload)))
        self.out.write(payload)


def combine(inputs: Sequence[str], out_path: str) -> list[CombinedInput]:
    """Writes to `out_path` one file holding every frame of `inputs` but their trailers, in
    order, and a new trailer. An input cut short (a killed process) gives its whole frames, and
    one cut inside its header (or empty) gives none. The output is written where it is (the
    caller makes it a temporary file)."""
    report: list[CombinedInput] = []
    with open(out_path, "wb") as out:
        writer = FrameWriter(out)
        for path in inputs:
            with open(path, "rb") as f:
                if not _read_head(f, path):
                    report.append(CombinedInput(path, 0, True, empty=True))
                    continue
                reader = FrameReader(f, path)
                for head, payload in reader:
                    writer.frame(head, payload)
            report.append(CombinedInput(path, reader.frames, not reader.complete))
        writer.end()
        out.flush()
        os.fsync(out.fileno())
    return report
