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

import argparse
import re
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from _quobe import ForestStats, Tree
from quobe.walk import TICK_MASK, Tick, preorder

# Characters a span name cannot hold (the tree refuses a comma; the others are record structure
# or break the one-line text forms).
_UNSAFE = str.maketrans({c: "_" for c in ",[]$\t\n\r\x00"})
_LOCATED = re.compile(r"^.*:\d+:")


@dataclass
class MergeSummary:
    trees: int = 0
    stats: int = 0
    processes: int = 0
    renamed: int = 0
    # Processes (pids) that appear in more than one input.
    shared_pids: dict[int, list[int]] = field(default_factory=dict)


def process_of(tree: Tree) -> int | None:
    pid = tree.extra.get("pid")
    return pid if isinstance(pid, int) and not isinstance(pid, bool) else None


def prefixed_tid(tree: Tree) -> str:
    """The tree id with the "<pid>/" prefix of its process, if it names one and lacks it."""
    tid = tree.tid
    pid = process_of(tree)
    if pid is None or tid.startswith(f"{pid}/"):
        return tid
    return f"{pid}/{tid}"


def _functions(tree: Tree) -> dict[str, Any]:
    functions = tree.extra.get("functions")
    return functions if isinstance(functions, dict) else {}


def _location(value: object) -> tuple[object, ...] | None:
    return tuple(value) if isinstance(value, (tuple, list)) else None


def _conflicting_names(trees: Sequence[Tree]) -> set[str]:
    """Qualified names that stand for more than one function (file and first line) across
    `trees`, counting names that carry their location already under their qualified name."""
    locations: dict[str, set[tuple[object, ...]]] = {}
    for tree in trees:
        for name, value in _functions(tree).items():
            location = _location(value)
            if location is None:
                continue
            locations.setdefault(_LOCATED.sub("", name, count=1), set()).add(location)
    return {name for name, found in locations.items() if len(found) > 1}


def _rename(tree: Tree, conflicts: set[str], tick: Tick | None, seen: int) -> tuple[int, int]:
    """Rename the spans of conflicting names in `tree`; returns (renamed, nodes seen)."""
    functions = _functions(tree)
    new_names = {}
    for name in conflicts:
        location = _location(functions.get(name))
        if location is not None and len(location) == 2:
            file, line = location
            new_names[name] = f"{file}:{line}:{name}".translate(_UNSAFE)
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
    recordings: Sequence[Any], tick: Tick | None = None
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


# ---------------------------------------------------------------------------------------------
# The command


def register(
    commands: argparse._SubParsersAction,  # type: ignore[type-arg]
    add_progress: Callable[[argparse.ArgumentParser], None],
) -> None:
    merge = commands.add_parser(
        "merge",
        help="combine recordings (processes, runs, machines) into one file",
        description="Combine recordings into one: every tree and every statistics record; "
        "tree ids get their process id in front (pid/thread).",
    )
    merge.add_argument("output", metavar="OUT", help="recording file to write")
    merge.add_argument("inputs", metavar="IN", nargs="+", help="recording files to merge")
    add_progress(merge)
    merge.set_defaults(handler=cmd_merge)


def cmd_merge(args: argparse.Namespace) -> int:
    from quobe.cli import CliError, load_recording
    from quobe.progress import Progress
    from quobe.recording import Recording, save

    recordings = [load_recording(path, args.progress, "quobe merge") for path in args.inputs]
    progress = Progress("quobe merge", args.progress)
    trees, stats, summary = merge_recordings(recordings, progress.tick)
    try:
        save(Recording(trees, stats), args.output)
    except OSError as error:
        raise CliError(f"cannot write {args.output}: {error.strerror or error}") from None
    progress.done(sum(tree.count for tree in trees))
    for pid, inputs in summary.shared_pids.items():
        names = ", ".join(args.inputs[index] for index in inputs)
        print(
            f"quobe: warning: process {pid} appears in {names}; its threads there share "
            "one process",
            file=sys.stderr,
        )
    renamed = (
        f"; {summary.renamed:,} spans renamed with their file and line" if summary.renamed else ""
    )
    print(
        f"quobe: merged {len(args.inputs):,} recordings into {args.output}: "
        f"{summary.trees:,} trees of {summary.processes:,} processes, "
        f"{summary.stats:,} statistics records{renamed}",
        file=sys.stderr,
    )
    return 0
