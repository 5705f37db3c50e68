"""Span names that stay unique across the processes of one recording: when two processes name
different functions (a different file or first line) the same way, the spans of both are renamed
"<file>:<line>:<name>" in the trees that hold them, with their function tables, as the recorder
itself names such functions within one process. Only trees holding such a name are walked.
"""

from __future__ import annotations

from collections.abc import Sequence

from _quobe import Tree
from quobe.conventions import function_name, located_name, raw_functions
from quobe.walk import TICK_MASK, Tick, preorder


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
