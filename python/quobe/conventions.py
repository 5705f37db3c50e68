"""What a recording's trees hold besides their nodes, written and read in one place.

- Tree ids: a recorded thread's tree id is "<thread name> (<ident>)"; a merged recording puts
  "<pid>/" in front, so that threads of different processes keep apart.
- The tree extra: "functions" maps a span name to (file, first line), "pid" names the process,
  "wall_start_us" the wall-clock start the node values count from, "min_duration_us" the
  threshold under which calls that made no recorded call were dropped.
- Node extras: "exception" holds the type name of the exception that ended a call, "unfinished"
  is True on a span still open when recording stopped.
- Span names: "<module>.<qualname>", with "<file>:<line>:" in front when two functions would
  share a name; the characters a span name cannot hold are replaced by "_".

This module runs before a recorded program starts (`python -m quobe run`), so it imports nothing
but the native module.
"""

from __future__ import annotations

import re

import _quobe

TYPE_CHECKING = False  # typing is not imported at run time: `python -m quobe run` starts faster
if TYPE_CHECKING:
    from _quobe import Tree

FUNCTIONS_KEY = "functions"
PID_KEY = "pid"
WALL_START_KEY = "wall_start_us"
MIN_DURATION_KEY = "min_duration_us"
EXCEPTION_KEY = "exception"
"""Key of a node's extra: the type name of the exception that ended the call."""
UNFINISHED_KEY = "unfinished"
"""Key of a node's extra: True on a span left open when recording stopped."""

# Characters a span name cannot hold (a comma is refused by the tree, brackets and "$" are
# structure in the node record, a lone tab is the tree's mark for a dropped node, and a line break
# or NUL would break the one-line record): listed once, by the native module, whose recorder
# cleans the names it makes with the same rule.
SPAN_NAME_UNSAFE: str = _quobe.SPAN_NAME_UNSAFE
# A tree id cannot hold those, nor "^", the separator of the tree record's fields.
TREE_ID_UNSAFE = SPAN_NAME_UNSAFE + "^"
_TREE_ID_TABLE = str.maketrans({c: "_" for c in TREE_ID_UNSAFE})


def clean_name(name: str) -> str:
    """`name` with the characters that a span name cannot hold replaced by "_"."""
    return _quobe.clean_span_name(name)


def clean_tree_id(text: str) -> str:
    """`text` with the characters that a tree id cannot hold replaced by "_"."""
    return text.translate(_TREE_ID_TABLE)


# ---------------------------------------------------------------------------------------------
# Span names


def _location_end(span_name: str) -> int:
    """The length of the "<file>:<line>:" prefix of `span_name` (the last such prefix, as the
    pattern "^.*:\\d+:" finds it), 0 when it has none."""
    end = span_name.rfind(":")
    while end > 0:
        colon = span_name.rfind(":", 0, end)
        if colon >= 0 and span_name[colon + 1 : end].isdecimal():
            return end + 1
        end = colon
    return 0


def located_name(file: object, line: object, name: str) -> str:
    """The span name that tells `name` apart from a function of the same name elsewhere."""
    return clean_name(f"{file}:{line}:{name}")


def function_name(span_name: str) -> str:
    """The qualified name in a span name: the name without a "<file>:<line>:" prefix."""
    return span_name[_location_end(span_name) :]


# ---------------------------------------------------------------------------------------------
# Tree ids


def thread_tree_id(name: str, ident: int, pid: int | None = None) -> str:
    """The tree id of a thread, with its process in front when `pid` is given."""
    local = f"{name} ({ident})"
    return local if pid is None else f"{pid}/{local}"


def split_tree_id(tid: str) -> tuple[int | None, str, int | None]:
    """(pid or None, thread name, thread ident or None) of a tree id; an id of another form is
    (pid or None, the id, None)."""
    pid: int | None = None
    head, slash, rest = tid.partition("/")
    local = tid
    if slash and head.isdecimal():
        pid = int(head)
        local = rest
    name, paren, ident = local.rpartition(" (")
    number = ident[:-1]
    if paren and ident.endswith(")") and number.isdecimal():
        return pid, name, int(number)
    return pid, local, None


# The tree of a greenlet or of an asyncio task carries its thread's id in front of its own part:
# "MainThread (140...) greenlet 3", "MainThread (140...) task 5 (app.handler)".
_WITHIN_THREAD = re.compile(r"(.* \(\d+\))(?: greenlet \d+| task \d+ \(.*\))", re.DOTALL)


def thread_matches(tid: str, wanted: str) -> bool:
    """True when `wanted` names the thread of the tree id `tid`: the whole id
    ("MainThread (140...)"), the thread's name or its ident, with or without the process id that
    merged recordings put in front ("4242/MainThread (140...)"); for the tree of a greenlet or of
    a task, also its thread's."""
    if tid == wanted:
        return True
    pid, slash, rest = tid.partition("/")
    local = rest if slash and pid.isdigit() else tid
    within = _WITHIN_THREAD.fullmatch(local)
    if within is not None:
        return thread_matches(within.group(1), wanted)
    name, paren, ident = local.rpartition(" (")
    if not paren or not ident.endswith(")"):
        return local == wanted
    return wanted in (local, name, ident[:-1])


def process_of(tree: Tree) -> int | None:
    """The process id that the tree's extra names, if any."""
    pid = tree.extra.get(PID_KEY)
    return pid if isinstance(pid, int) and not isinstance(pid, bool) else None


def prefixed_tid(tree: Tree) -> str:
    """The tree id with the "<pid>/" prefix of its process, if it names one and lacks it."""
    tid = tree.tid
    pid = process_of(tree)
    if pid is None or tid.startswith(f"{pid}/"):
        return tid
    return f"{pid}/{tid}"


# ---------------------------------------------------------------------------------------------
# The tree extra


def raw_functions(tree: Tree) -> dict[str, object]:
    """The tree's function table itself (changes to it change the tree), {} when it has none."""
    table = tree.extra.get(FUNCTIONS_KEY)
    return table if isinstance(table, dict) else {}


def functions_of(tree: Tree) -> dict[str, tuple[str, int]]:
    """The tree's table of span name -> (file, first line); malformed entries are skipped."""
    out: dict[str, tuple[str, int]] = {}
    for name, place in raw_functions(tree).items():
        if (
            isinstance(name, str)
            and isinstance(place, tuple | list)
            and len(place) == 2
            and isinstance(place[0], str)
            and isinstance(place[1], int)
        ):
            out[name] = (place[0], place[1])
    return out


def min_duration_of(tree: Tree) -> float | None:
    """The threshold (microseconds) under which the recording dropped calls, if it says so."""
    value = tree.extra.get(MIN_DURATION_KEY)
    if isinstance(value, bool) or not isinstance(value, int | float) or not value > 0:
        return None
    return float(value)
