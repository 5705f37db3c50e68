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

HEADER = b"quobe-recording 2\n"
FRAME_HEAD = 9
MAX_FRAME = 1 << 30
KINDS = frozenset(b"PNXHEWKGQSTZ")

# Frames copied per read/write while combining.
_COPY_BLOCK = 1 << 20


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


@dataclass
class CombinedInput:
    path: str
    frames: int  # frames copied from it
    cut_short: bool  # it had no valid trailer: its whole frames were copied
    # Not even its header was written (a process killed as it began): it gave nothing.
    empty: bool = False


def _read_head(f: object, path: str) -> bool:
    """Whether `f` begins with the header; a file of other bytes is refused."""
    head = f.read(len(HEADER))  # type: ignore[attr-defined]
    if head != HEADER:
        if HEADER.startswith(head):
            return False  # cut inside its header, or empty
        raise ValueError(f"{path}: not a streamed recording (version 2)")
    return True


def combine(inputs: Sequence[str], out_path: str) -> list[CombinedInput]:
    """Writes to `out_path` one file holding every frame of `inputs` but their trailers, in
    order, and a new trailer. An input cut short (a killed process) gives its whole frames, and
    one cut inside its header (or empty) gives none. The output is written where it is (the
    caller makes it a temporary file)."""
    report: list[CombinedInput] = []
    crc = zlib.crc32(HEADER)
    count = 0
    with open(out_path, "wb") as out:
        out.write(HEADER)
        for path in inputs:
            with open(path, "rb") as f:
                if not _read_head(f, path):
                    report.append(CombinedInput(path, 0, True, empty=True))
                    continue
                copied = 0
                trailer_ok = False
                seen_crc = zlib.crc32(HEADER)
                while True:
                    head = f.read(FRAME_HEAD)
                    if len(head) < FRAME_HEAD:
                        break
                    kind, length, frame_crc = struct.unpack("<BII", head)
                    if kind not in KINDS or length > MAX_FRAME:
                        break
                    payload = f.read(length)
                    if len(payload) < length or zlib.crc32(payload) != frame_crc:
                        break
                    if kind == ord("Z"):
                        frames_before, pos = _varint(payload, 0)
                        file_crc, _ = _varint(payload, pos)
                        trailer_ok = frames_before == copied and file_crc == seen_crc
                        break
                    seen_crc = zlib.crc32(payload, zlib.crc32(head, seen_crc))
                    out.write(head)
                    out.write(payload)
                    crc = zlib.crc32(payload, zlib.crc32(head, crc))
                    copied += 1
            count += copied
            report.append(CombinedInput(path, copied, not trailer_ok))
        payload = varint_bytes(count) + varint_bytes(crc)
        out.write(struct.pack("<BII", ord("Z"), len(payload), zlib.crc32(payload)))
        out.write(payload)
        out.flush()
        os.fsync(out.fileno())
    return report
