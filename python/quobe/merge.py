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

from collections.abc import Sequence
from dataclasses import dataclass, field

from _quobe import ForestStats, Tree
from quobe.conventions import (
    function_name,
    located_name,
    prefixed_tid,
    process_of,
    raw_functions,
)
from quobe.recording import Recording
from quobe.walk import TICK_MASK, Tick, preorder

__all__ = ["MergeSummary", "merge_recordings", "prefixed_tid", "process_of", "unique_names"]


@dataclass
class MergeSummary:
    trees: int = 0
    stats: int = 0
    processes: int = 0
    renamed: int = 0
    # Processes (pids) that appear in more than one input.
    shared_pids: dict[int, list[int]] = field(default_factory=dict)


def _location(value: object) -> tuple[object, ...] | None:
    return tuple(value) if isinstance(value, (tuple, list)) else None


def _conflicting_names(trees: Sequence[Tree]) -> set[str]:
    """Qualified names that stand for more than one function (file and first line) across
    `trees`, counting names that carry their location already under their qualified name."""
    locations: dict[str, set[tuple[object, ...]]] = {}
    for tree in trees:
        for name, value in raw_functions(tree).items():
            location = _location(value)
            if location is None:
                continue
            locations.setdefault(function_name(name), set()).add(location)
    return {name for name, found in locations.items() if len(found) > 1}


def _rename(tree: Tree, conflicts: set[str], tick: Tick | None, seen: int) -> tuple[int, int]:
    """Rename the spans of conflicting names in `tree`; returns (renamed, nodes seen)."""
    functions = raw_functions(tree)
    new_names = {}
    for name in conflicts:
        location = _location(functions.get(name))
        if location is not None and len(location) == 2:
            file, line = location
            new_names[name] = located_name(file, line, name)
    if not new_names or tree.root is None:
        return 0, seen
    renamed = 0
    for node, _depth in preorder(tree.root):
        seen += 1
        if tick is not None and not seen & TICK_MASK:
            tick(seen)
        new = new_names.get(node.name)
        if new is not None:
            node.name = new
            renamed += 1
    for old, new in new_names.items():
        functions[new] = functions.pop(old)
    return renamed, seen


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


def unique_names(trees: Sequence[Tree], tick: Tick | None = None) -> int:
    """Rename, in place, the spans of every name that stands for different functions in
    different trees to "<file>:<line>:<name>"; returns how many spans were renamed."""
    conflicts = _conflicting_names(trees)
    renamed = 0
    seen = 0
    if conflicts:
        for tree in trees:
            done, seen = _rename(tree, conflicts, tick, seen)
            renamed += done
    return renamed
