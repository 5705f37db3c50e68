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
from quobe.conventions import prefixed_tid, process_of
from quobe.names import unique_names
from quobe.recording import Recording
from quobe.walk import Tick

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
