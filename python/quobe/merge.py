"""Merging recordings (of several processes, runs or machines) into one.

The merged recording keeps every tree and every statistics record of its inputs, in input order.
A tree whose extra names its process ("pid") gets its tree id prefixed with "<pid>/", unless it
already has that prefix (a recording merged before), so threads of different processes keep
apart: "4242/MainThread (1402...)".

Span names stay unique in the merged recording: when two inputs name different functions (a
different file or first line) the same way, both of the spans of those functions are renamed
"<file>:<line>:<name>" in the trees that hold them, with their function tables, as the recorder
itself names such functions within one recording. Only trees holding such a name are walked.
Node times stay relative to each tree's own wall-clock start ("wall_start_us"), so nothing else
changes.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field

from _quobe import ForestStats, Tree, _serialize_tree_bytes, deserialize_tree_
from quobe.conventions import (
    clean_name,
    function_name,
    prefixed_tid,
    process_of,
    raw_functions,
)
from quobe.names import _rename, unique_names
from quobe.recording import Recording
from quobe.walk import TICK_MASK, Tick

__all__ = ["MergeSummary", "merge_recordings", "prefixed_tid", "process_of", "unique_names"]


@dataclass
class MergeSummary:
    trees: int = 0
    stats: int = 0
    processes: int = 0
    renamed: int = 0
    # Processes (pids) that appear in more than one input.
    shared_pids: dict[int, list[int]] = field(default_factory=dict)


def merge_recordings(
    recordings: Sequence[Recording], tick: Tick | None = None
) -> tuple[list[Tree], list[ForestStats], MergeSummary]:
    """The trees and statistics records of `recordings` (objects with `trees` and `stats`), the
    trees changed in place as the module's docstring says."""
    summary = MergeSummary()
    trees: list[Tree] = []
    stats: list[ForestStats] = []
    owners: dict[int, list[int]] = {}
    for index, recording in enumerate(recordings):
        for tree in recording.trees:
            tree.tid = prefixed_tid(tree)
            pid = process_of(tree)
            if pid is not None:
                inputs = owners.setdefault(pid, [])
                if index not in inputs:
                    inputs.append(index)
            trees.append(tree)
        stats.extend(recording.stats)
    summary.renamed = unique_names(trees, tick)
    summary.trees = len(trees)
    summary.stats = len(stats)
    summary.processes = len(owners)
    summary.shared_pids = {pid: inputs for pid, inputs in owners.items() if len(inputs) > 1}
    return trees, stats, summary


# ---------------------------------------------------------------------------------------------
# Merging files of version 2 by copying their frames


@dataclass
class _Section:
    """A process section of an input, as far as merging needs it."""

    pid: int
    threads: set[int] = field(default_factory=set)
    stats: int = 0
    functions: dict[int, tuple[str, str, int]] = field(default_factory=dict)  # index -> name etc.


@dataclass
class MergedInput:
    path: str
    frames: int = 0  # whole frames before its trailer (or where it was cut)
    complete: bool = True
    torn: bool = False  # cut inside a frame
    stats: int = 0  # statistics records outside process sections
    sections: list[_Section] = field(default_factory=list)
    tree_pids: list[int | None] = field(default_factory=list)  # of its tree records
    # Names its own processes give different functions: read alone, it has them renamed already.
    own_conflicts: set[str] = field(default_factory=set)

    def cut_short(self) -> str | None:
        """The one line on an input without its trailer, None for a complete one."""
        if self.complete:
            return None
        from quobe.units import plural

        where = "inside a frame" if self.torn else "without its trailer"
        return f"it ends {where}; merged its {plural(self.frames, 'whole frame')}"


def is_streamed(path: str) -> bool:
    """True when the file `path` begins with the header of version 2 (read no further)."""
    from quobe.stream import HEADER

    with open(path, "rb") as f:
        return f.read(len(HEADER)) == HEADER


def _varints(data: bytes, at: int, count: int) -> tuple[list[int], int]:
    values = []
    for _ in range(count):
        value = shift = 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        values.append(value)
    return values, at


def _text(data: bytes, at: int) -> tuple[str, int]:
    (length,), at = _varints(data, at, 1)
    return data[at : at + length].decode("utf-8", "replace"), at + length


def _functions(payload: bytes) -> Iterator[tuple[int, str, str, int]]:
    """(index, qualified name, file, first line) of the recorded functions an 'N' frame
    describes; the recorder's own code and the stand-in entry 0 are left out."""
    (first, count), at = _varints(payload, 0, 2)
    for index in range(first, first + count):
        (flags,), at = _varints(payload, at, 1)
        name, at = _text(payload, at)
        file, at = _text(payload, at)
        (line,), at = _varints(payload, at, 1)
        if index != 0 and not flags & 2:
            yield index, name, file, (line >> 1) ^ -(line & 1)


def _calls_of(payload: bytes, indices: set[int]) -> int:
    """How many call events of an 'E' frame name one of `indices`."""
    (_thread, count, _first), at = _varints(payload, 0, 3)
    calls = 0
    for number in range(count):
        # The first event's word, then each further event's word and its time step.
        values, at = _varints(payload, at, 2 if number else 1)
        word = values[0]
        if word & 7 in (0, 3) and word >> 3 in indices:  # a Python or C call
            calls += 1
    return calls


def _tree(payload: bytes, name: str) -> Tree:
    from quobe.stream import DamagedInput

    try:
        tree = deserialize_tree_(payload.decode("utf-8"))
    except Exception as error:  # the lenient reader refuses nothing else than damage
        raise DamagedInput(f"{name} is corrupted: a tree record cannot be read ({error})") from None
    return tree


def _scan(path: str, locations: dict[str, set[tuple[object, ...]]]) -> MergedInput:
    """What merging needs of the input `path`, read frame by frame; the places of the functions
    it names go into `locations`. Damage raises DamagedInput."""
    from quobe.stream import HEADER, FrameReader

    found = MergedInput(path)
    own: dict[str, set[tuple[object, ...]]] = {}
    with open(path, "rb") as f:
        f.read(len(HEADER))
        reader = FrameReader(f, path, strict=True)
        section: _Section | None = None
        for head, payload in reader:
            kind = head[:1]
            try:
                if kind == b"P":
                    section = _Section(_varints(payload, 0, 1)[0][0])
                    found.sections.append(section)
                elif kind == b"N" and section is not None:
                    for index, name, file, line in _functions(payload):
                        section.functions[index] = (name, file, line)
                        locations.setdefault(clean_name(name), set()).add((file, line))
                        own.setdefault(clean_name(name), set()).add((file, line))
                elif kind == b"H" and section is not None:
                    section.threads.add(_varints(payload, 0, 1)[0][0])
                elif kind == b"S":
                    if section is not None:
                        section.stats += 1
                    else:
                        found.stats += 1
                elif kind == b"T":
                    tree = _tree(payload, path)
                    found.tree_pids.append(process_of(tree))
                    for name, value in raw_functions(tree).items():
                        if isinstance(value, (tuple, list)):
                            locations.setdefault(function_name(name), set()).add(tuple(value))
                    del tree
            except (IndexError, UnicodeDecodeError):
                from quobe.stream import DamagedInput

                raise DamagedInput(
                    f"{path} is corrupted: its {kind.decode()!r} frame at frame "
                    f"{reader.frames + 1} is malformed"
                ) from None
        if len(found.sections) > 1:
            found.own_conflicts = {name for name, places in own.items() if len(places) > 1}
        found.frames = reader.frames
        found.complete = reader.complete
        found.torn = reader.torn
    return found


def merge_files(
    paths: Sequence[str], out_path: str, tick: Tick | None = None
) -> tuple[list[MergedInput], MergeSummary]:
    """Merges files of version 2 into `out_path` by copying their frames, one frame in memory at
    a time: process sections as they are (a reader gives their threads the process in their
    tree ids, and unique names), tree records with the process in their tree id and unique span
    names (see the module's description), statistics records as they are; then a new trailer.
    Every input is read through before anything is written: a damaged one raises DamagedInput
    and `out_path` is left as it was. An input cut short gives its whole frames. The output is
    written atomically; OSError when it cannot be."""
    from quobe.atomic import atomic_open
    from quobe.stream import HEADER, FrameReader, FrameWriter

    locations: dict[str, set[tuple[object, ...]]] = {}
    inputs = [_scan(path, locations) for path in paths]
    conflicts = {name for name, places in locations.items() if len(places) > 1}

    summary = MergeSummary()
    owners: dict[int, list[int]] = {}
    for index, found in enumerate(inputs):
        pids = [section.pid for section in found.sections if section.threads]
        pids += [pid for pid in found.tree_pids if pid is not None]
        for pid in pids:
            seen = owners.setdefault(pid, [])
            if index not in seen:
                seen.append(index)
        summary.trees += len(found.tree_pids) + sum(len(s.threads) for s in found.sections)
        summary.stats += found.stats + sum(max(s.stats, 1) for s in found.sections)
    summary.processes = len(owners)
    summary.shared_pids = {pid: seen for pid, seen in owners.items() if len(seen) > 1}

    nodes_seen = 0
    with atomic_open(out_path, binary=True) as out:
        writer = FrameWriter(out)
        for found in inputs:
            sections = iter(found.sections)
            renamed: set[int] = set()
            with open(found.path, "rb") as f:
                f.read(len(HEADER))
                for head, payload in FrameReader(f, found.path, strict=True):
                    kind = head[:1]
                    if kind == b"P":
                        section = next(sections)
                        renamed = {
                            index
                            for index, (name, _file, _line) in section.functions.items()
                            if clean_name(name) in conflicts - found.own_conflicts
                        }
                    elif kind == b"E" and renamed:
                        summary.renamed += _calls_of(payload, renamed)
                    elif kind == b"T":
                        tree = _tree(payload, found.path)
                        tid = prefixed_tid(tree)
                        done, nodes_seen = _rename(tree, conflicts, tick, nodes_seen)
                        if done or tid != tree.tid:
                            tree.tid = tid
                            summary.renamed += done
                            writer.new_frame(b"T", bytes(_serialize_tree_bytes(tree)))
                            continue
                    writer.frame(head, payload)
                    if tick is not None and not writer.count & TICK_MASK:
                        tick(writer.count)
        writer.end()
    return inputs, summary
