"""The recording file: the trees of a recording (one per thread) and its statistics records (one
per recorded process), in frames that a reader checks one by one.

Version 2, the one `save` writes (the layout is defined in the module's src/serial/
stream_format.h; every count in bytes, every integer little-endian):

    quobe-recording 2                          header: the format and its version
    frame*                                     kind letter, u32 length, u32 CRC-32, payload

A frame's checksum covers its payload. The recorder streams process sections while the program
runs: a 'P' frame (process id, clocks, start time), then its function table ('N'), exception
types ('X'), threads ('H'), event batches ('E'), clock readings ('K'), thread ends ('G') and the
process's end ('Q'); the native reader replays them into one tree per thread. `save` writes
records instead: one 'S' frame per ForestStats record, one 'T' frame per tree record. A complete
file ends with a 'Z' frame holding the number of frames before it and the CRC-32 of every byte
before it.

A file without its trailer (a run that was killed) is read up to its last whole frame: spans
still open are closed at the last time the file tells of, and `Recording.cut_short` says how much
was read. A frame whose checksum, kind or content is wrong, or a trailer that does not match, is
refused with `RecordingError`.

Version 1, still read, and written by `save` for a record longer than a frame can hold (1 GiB,
a tree of tens of millions of spans): a text layout of length-framed records,

    quobe-recording 1                          header
    f 123                                      a frame: kind letter and length of the record
    f1^...                                     the ForestStats record, then a line break
    t 4567                                     one frame per tree ...
    t1^...                                     ... holding its tree record
    end 1 trees 1 stats crc32 0a1b2c3d         trailer: the counts and the CRC-32 of all above

where a file cut short, or changed after it was written, has no trailer, a wrong count or a wrong
checksum, and is refused with `RecordingError`.

Records are read by the module's own lenient record readers. A file that holds one bare tree
record (a text beginning "t1^"), as written by earlier versions, still loads, as a recording of
that one tree without statistics.

A file whose first bytes are neither the header nor the start of a tree record is refused before
the rest is read, so that an endless stream (/dev/zero) is not read until memory runs out.

`save` writes a temporary file in the target folder, flushes it to disk and renames it into
place, so a failed write leaves the previous file as it was.
"""

from __future__ import annotations

import os
import struct
import zlib
from collections.abc import Callable, Iterable

from _quobe import (
    ForestStats,
    Tree,
    _read_profile2,
    _read_recording2,
    _read_stacks2,
    _serialize_tree_bytes,
    deserialize_forest_,
    deserialize_tree_,
    serialize_forest_,
)
from quobe.atomic import write_pieces

TYPE_CHECKING = False  # typing is not imported at run time: `quobe run` imports this module
if TYPE_CHECKING:
    from typing import Any

FORMAT = "quobe-recording"
VERSION = 2
VERSIONS = (1, 2)
"""The versions `load` reads; `save` writes VERSION."""
_HEADER = f"{FORMAT} {VERSION}\n".encode("ascii")
# No frame is longer than this (the reader takes a longer length for damage).
_MAX_FRAME = 1 << 30
_MAGIC = FORMAT.encode("ascii") + b" "
_TREE = ord("t")
_STATS = ord("f")
_CHUNK = 1 << 24
# The longest frame line ("t " and a length) and trailer line that a valid file can hold.
_MAX_FRAME_LINE = 32
_MAX_TRAILER = 128

Progress = Callable[[int], object]
"""Called with the number of bytes read so far."""


class RecordingError(ValueError):
    """A file that is not a readable recording: not one at all, cut short, or corrupted."""


class Recording:
    """What a recording holds: `trees`, one `Tree` per recorded thread, and `stats`, one
    `ForestStats` per recorded process."""

    def __init__(
        self,
        trees: Iterable[Tree] | None = None,
        stats: Iterable[ForestStats] | None = None,
        cut_short: str | None = None,
    ) -> None:
        self.trees: list[Tree] = list(trees) if trees is not None else []
        self.stats: list[ForestStats] = list(stats) if stats is not None else []
        # For a file read without its trailer: one line on what it held (calls, threads, time).
        self.cut_short: str | None = cut_short

    def __repr__(self) -> str:
        return f"<Recording of {len(self.trees)} trees, {len(self.stats)} statistics records>"


# ---------------------------------------------------------------------------------------------
# Writing


def varint_bytes(value: int) -> bytes:
    """`value` as an unsigned LEB128 varint, as the frames of version 2 hold integers."""
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _records(recording: Recording) -> tuple[list[bytes], list[memoryview]]:
    """The UTF-8 statistics and tree records of `recording`, each encoded once (a tree record as
    a view of the buffer it was built in: no copy of a large record)."""
    stats_records = []
    for stats in recording.stats:
        if not isinstance(stats, ForestStats):
            raise TypeError(f"a recording's stats must be ForestStats, not {type(stats).__name__}")
        stats_records.append(serialize_forest_(stats).encode("utf-8"))
    tree_records = []
    for tree in recording.trees:
        if not isinstance(tree, Tree):
            raise TypeError(f"a recording's trees must be Tree, not {type(tree).__name__}")
        tree_records.append(memoryview(_serialize_tree_bytes(tree)))
    return stats_records, tree_records


def _frames(stats_records: list[bytes], tree_records: list[memoryview]) -> list[bytes | memoryview]:
    """Version 2: 'S' and 'T' frames and the trailer."""
    pieces: list[bytes | memoryview] = [_HEADER]
    crc = zlib.crc32(_HEADER)
    framed: list[tuple[bytes, bytes | memoryview]] = [(b"S", record) for record in stats_records]
    framed += [(b"T", record) for record in tree_records]
    for kind, payload in framed:
        head = kind + struct.pack("<II", len(payload), zlib.crc32(payload))
        pieces += [head, payload]
        crc = zlib.crc32(payload, zlib.crc32(head, crc))
    trailer = varint_bytes(len(framed)) + varint_bytes(crc)
    pieces += [b"Z" + struct.pack("<II", len(trailer), zlib.crc32(trailer)), trailer]
    return pieces


def _text_frames(
    stats_records: list[bytes], tree_records: list[memoryview]
) -> list[bytes | memoryview]:
    """Version 1: records framed by text lines, and the trailer line."""
    pieces: list[bytes | memoryview] = [f"{FORMAT} 1\n".encode("ascii")]
    for letter, records in ((b"f", stats_records), (b"t", tree_records)):
        for record in records:
            pieces += [b"%s %d\n" % (letter, len(record)), record, b"\n"]
    crc = 0
    for piece in pieces:
        crc = zlib.crc32(piece, crc)
    counts = (len(tree_records), len(stats_records), crc)
    pieces.append(b"end %d trees %d stats crc32 %08x\n" % counts)
    return pieces


def encode(recording: Recording) -> list[bytes | memoryview]:
    """The file's content as a list of byte strings: version 2, or version 1 when a record is
    longer than a frame of version 2 can hold (a tree of tens of millions of spans)."""
    stats_records, tree_records = _records(recording)
    if any(len(record) > _MAX_FRAME for record in [*stats_records, *tree_records]):
        return _text_frames(stats_records, tree_records)
    return _frames(stats_records, tree_records)


def save(recording: Recording, path: str | os.PathLike[str], durable: bool = True) -> int:
    """Write `recording` to the file `path` (see the module's description); returns the file's
    size in bytes. A failed write raises OSError and leaves an existing file untouched. With
    `durable` false the file is not flushed to disk before it takes its name (see
    quobe.atomic.write_with)."""
    return write_pieces(encode(recording), path, durable)


# ---------------------------------------------------------------------------------------------
# Reading


def _check_start(head: bytes, complete: bool, name: str) -> None:
    """Refuse a file whose first bytes (`head`, the whole file when `complete`) are not those of
    a recording or of a bare tree record, before the rest of it is read: an endless stream such
    as /dev/zero ends here."""
    if head.startswith(_MAGIC) or (head.startswith(b"t") and head[1:2].isdigit()):
        return  # a tree record begins with "t" and its version
    if complete and not head.strip(b"\r\n"):
        raise RecordingError(f"{name} is empty, not a recording")
    shown = head[:16].decode("utf-8", "replace")
    raise RecordingError(
        f"{name} is not a recording: it should begin with {FORMAT!r} or 't1^', not {shown!r}"
    )


def _read_file(path: str | os.PathLike[str], progress: Progress | None) -> bytearray:
    with open(path, "rb", buffering=0) as handle:
        try:
            expected = os.fstat(handle.fileno()).st_size
        except OSError:
            expected = 0
        head = b""
        while len(head) < len(_MAGIC):
            piece = handle.read(len(_MAGIC) - len(head))
            if not piece:
                break
            head += piece
        _check_start(head, len(head) < len(_MAGIC), _describe(path))
        # One more byte than expected shows that the end was reached.
        data = bytearray(max(expected, len(head)) + 1)
        data[: len(head)] = head
        view = memoryview(data)
        done = len(head)
        if progress is not None and done:
            progress(done)
        while True:
            if done == len(data):  # the file grew while it was read
                view.release()
                data.extend(bytes(max(len(data), _CHUNK)))
                view = memoryview(data)
            count = handle.readinto(view[done : done + _CHUNK])
            if not count:
                break
            done += count
            if progress is not None:
                progress(done)
        view.release()
    del data[done:]
    return data


def _describe(path: str | os.PathLike[str]) -> str:
    return os.fsdecode(path)


def _decode(data: memoryview, what: str) -> str:
    try:
        return str(data, "utf-8")
    except UnicodeDecodeError:
        raise RecordingError(f"{what} is not UTF-8 text") from None


def _reader_failure(name: str, what: str, error: Exception) -> RecordingError:
    detail = " ".join(str(error).split())
    if len(detail) > 60:
        detail = detail[:59] + "…"
    detail = f"{type(error).__name__}: {detail}" if detail else type(error).__name__
    return RecordingError(f"{name} is not a readable recording: {what} cannot be read ({detail})")


def _load_bare_tree(data: bytearray, name: str) -> Recording:
    text = _decode(memoryview(data), f"{name} is not a recording: it").rstrip("\r\n")
    try:
        tree = deserialize_tree_(text)
    except Exception as error:  # any failure of the lenient reader means a malformed record
        raise _reader_failure(name, "its tree record", error) from None
    if tree.root is None:
        raise RecordingError(f"{name} is not a readable recording: its tree has no root node")
    return Recording([tree])


def _parse_trailer(data: bytearray, name: str) -> tuple[int, int, int, int]:
    """(start of the trailer line, trees, stats, checksum) of a file in the current format."""
    if not data.endswith(b"\n"):
        raise RecordingError(f"{name} is truncated: it does not end with its trailer line")
    start = data.rfind(b"\n", max(0, len(data) - _MAX_TRAILER), len(data) - 1) + 1
    words = bytes(data[start:-1]).split(b" ")
    if len(words) != 7 or words[0] != b"end" or words[2] != b"trees" or words[4] != b"stats":
        if data.find(b"\nend ", max(0, len(data) - _MAX_TRAILER)) < 0:
            raise RecordingError(f"{name} is truncated: it does not end with its trailer line")
        raise RecordingError(f"{name} is corrupted: its trailer line is damaged")
    try:
        trees, stats, checksum = int(words[1]), int(words[3]), int(words[6], 16)
        # Only the exact text that `save` writes: any other spelling is damage.
        if words[5] != b"crc32" or words[1:4:2] + [words[6]] != [
            b"%d" % trees,
            b"%d" % stats,
            b"%08x" % checksum,
        ]:
            raise ValueError
    except ValueError:
        raise RecordingError(f"{name} is corrupted: its trailer line is damaged") from None
    return start, trees, stats, checksum


def _describe_cut(cut: dict[str, object]) -> str:
    """The one line on what a file cut short held."""
    # Here, not at the top: `quobe run` imports this module before the program starts, and
    # quobe.units would bring `typing` into the program's modules.
    from quobe.units import format_duration, plural

    calls, threads, covered = cut["calls"], cut["threads"], cut["covered_us"]
    assert isinstance(calls, int) and isinstance(threads, int) and isinstance(covered, float)
    where = "inside a frame" if cut["inside_frame"] else "without its trailer"
    return (
        f"it ends {where}; read {plural(calls, 'call')} in {plural(threads, 'thread')}, "
        f"{format_duration(covered, 'us')} covered"
    )


def _load_stream(data: bytearray, name: str) -> Recording:
    """A file of version 2, read natively in place."""
    try:
        trees, stats, info = _read_recording2(data)
    except ValueError as error:
        raise RecordingError(f"{name} is corrupted: {error}") from None
    cut = info["cut_short"]
    records = len(trees) - info["threads"]  # trees read from tree records
    if info["processes"] > 1 or (info["processes"] and records):
        # The processes of one run, combined frame by frame, or recordings merged so: their
        # trees read as merged ones do, with the process in each tree id and span names unique
        # across the processes.
        # Here, not at the top: see _describe_cut.
        from quobe.conventions import prefixed_tid
        from quobe.names import unique_names

        for tree in trees:
            tree.tid = prefixed_tid(tree)
        unique_names(trees)
    return Recording(trees, stats, _describe_cut(cut) if cut is not None else None)


def _load_recording(data: bytearray, name: str) -> Recording:
    line_end = data.find(b"\n", 0, 64)
    if line_end < 0:
        raise RecordingError(f"{name} is truncated: its header line is incomplete")
    version_text = bytes(data[len(_MAGIC) : line_end])
    if version_text == b"2":
        return _load_stream(data, name)
    if version_text != b"1":
        shown = version_text.decode("ascii", "replace")
        readable = " and ".join(str(version) for version in VERSIONS)
        raise RecordingError(
            f"{name} is a recording of format version {shown!r}; this quobe reads versions "
            f"{readable}"
        )
    end, tree_count, stats_count, checksum = _parse_trailer(data, name)
    view = memoryview(data)
    try:
        if zlib.crc32(view[:end]) != checksum:
            raise RecordingError(f"{name} is corrupted: its checksum does not match its content")
        frames: list[tuple[int, int, int]] = []
        at = line_end + 1
        while at < end:
            line_end = data.find(b"\n", at, min(end, at + _MAX_FRAME_LINE))
            head = bytes(data[at:line_end]) if line_end >= 0 else b""
            kind = head[:1]
            if line_end < 0 or kind not in (b"t", b"f") or head[1:2] != b" ":
                raise RecordingError(f"{name} is corrupted: a record's frame is damaged")
            try:
                size = int(head[2:])
            except ValueError:
                raise RecordingError(f"{name} is corrupted: a record's frame is damaged") from None
            first = line_end + 1
            at = first + size + 1
            if size < 0 or at > end or data[at - 1] != 0x0A:
                raise RecordingError(f"{name} is corrupted: a record's frame is damaged")
            frames.append((kind[0], first, first + size))
        trees = [frame for frame in frames if frame[0] == _TREE]
        if len(trees) != tree_count or len(frames) - len(trees) != stats_count:
            raise RecordingError(
                f"{name} is corrupted: it holds {len(trees)} trees and "
                f"{len(frames) - len(trees)} statistics records, its trailer says "
                f"{tree_count} and {stats_count}"
            )
        recording = Recording()
        for kind_byte, first, last in frames:
            if kind_byte == _TREE:
                text = _decode(view[first:last], f"{name} is corrupted: a tree record")
                try:
                    tree = deserialize_tree_(text)
                except Exception as error:
                    raise _reader_failure(name, "a tree record", error) from None
                del text
                recording.trees.append(tree)
            else:
                text = _decode(view[first:last], f"{name} is corrupted: a statistics record")
                try:
                    recording.stats.append(deserialize_forest_(text))
                except Exception as error:
                    raise _reader_failure(name, "a statistics record", error) from None
    finally:
        view.release()
    return recording


def load(path: str | os.PathLike[str], *, progress: Progress | None = None) -> Recording:
    """Read the recording file `path` (see the module's description).

    `progress`, when given, is called with the number of bytes read so far while the file is
    read. A file that cannot be opened or read raises OSError; one that is not a recording, is
    corrupted, or truncated in version 1, raises `RecordingError` with a one-line message. A file
    of version 2 cut short loads with `cut_short` set. The record readers
    may write warning lines to file descriptor 1 for extra dictionaries they cannot read back.
    """
    name = _describe(path)
    data = _read_file(path, progress)  # refuses a file that does not begin like a recording
    return _load_data(data, name)


def _load_data(data: bytearray, name: str) -> Recording:
    if data.startswith(_MAGIC):
        return _load_recording(data, name)
    return _load_bare_tree(data, name)


def load_tasks(path: str | os.PathLike[str], *, progress: Progress | None = None) -> Recording:
    """The task trees of the recording file `path`: per thread, one tree per task (a chain of
    coroutines driven from outside any coroutine, as an asyncio task is), whose tree id follows
    the thread's ("MainThread (1) task 3 (app.main)"). A coroutine's span runs from its first
    start to its last return, its awaits are children of the innermost coroutine named "await"
    and the type of what it awaited ("await _asyncio.Future"; just "await" in files that do not
    record it), and what is not finished
    at the end is marked {"unfinished": True}. A file of version 1 (trees only, no events) holds
    no task trees. Raises as `load` does."""
    name = _describe(path)
    data = _read_file(path, progress)
    if not data.startswith(_HEADER):
        _load_data(data, name)  # refuses what is no recording
        return Recording()
    try:
        trees, stats, info = _read_recording2(data, tasks=True)
    except ValueError as error:
        raise RecordingError(f"{name} is corrupted: {error}") from None
    cut = info["cut_short"]
    if info["processes"] > 1:
        from quobe.conventions import prefixed_tid

        for tree in trees:
            tree.tid = prefixed_tid(tree)
    return Recording(trees, stats, _describe_cut(cut) if cut is not None else None)


def load_counts(
    path: str | os.PathLike[str],
    *,
    max_depth: int = 0,
    progress: Progress | None = None,
    counted: Callable[[int], object] | None = None,
) -> dict[str, Any] | Recording:
    """The call statistics of the recording file `path`, counted natively from its events
    without building trees, where it holds one recorded process and no tree records (a dict:
    see `_quobe._read_profile2`, with `cut_short` as `Recording.cut_short` words it); otherwise
    the file loaded as `load` loads it. `progress` is `load`'s; `counted` is called with the
    number of calls counted so far. Raises as `load` does."""
    return _from_events(path, progress, lambda data: _read_profile2(data, max_depth, counted))


def load_stacks(
    path: str | os.PathLike[str],
    *,
    merge: bool = False,
    progress: Progress | None = None,
    calls: bool = False,
) -> dict[str, Any] | Recording:
    """The calls of the recording file `path` merged by their path of span names (a
    `_quobe.StackTree` per thread, or one for all threads with `merge`), made natively from its
    events without building trees where `load_counts` counts; otherwise the file loaded as
    `load` loads it. The dict is `_quobe._read_stacks2`'s, `cut_short` worded as by `load`; with
    `calls` it holds the call statistics as well (as `load_counts` counts them), from the same
    reading of the file."""
    return _from_events(path, progress, lambda data: _read_stacks2(data, merge, calls))


def _from_events(
    path: str | os.PathLike[str],
    progress: Progress | None,
    count: Callable[[bytearray], dict[str, Any] | None],
) -> dict[str, Any] | Recording:
    name = _describe(path)
    data = _read_file(path, progress)
    if data.startswith(_HEADER):
        try:
            result = count(data)
        except ValueError as error:
            raise RecordingError(f"{name} is corrupted: {error}") from None
        if result is not None:
            cut = result["cut_short"]
            result["cut_short"] = _describe_cut(cut) if cut is not None else None
            return result
    return _load_data(data, name)
