"""The indented outline of a tree: one node a line, with its name, start, span and extra entries.

The outline opens with the tree's text form. A virtual root is not shown; its children form the
top level. Starts are shown relative to the earliest top-level start ("+12") unless absolute
values are asked for. `max_depth` levels are shown (0: all) and at most `max_width` children of
each node (0: all); what is left out is named in one line ("… 3 more children"). Past
`INDENT_LEVELS` levels the indentation stops growing and the line shows its level instead, so a
chain a million levels deep still prints in linear size.
"""

from __future__ import annotations

import math
from typing import Any, TextIO

from _quobe import Node, Tree

from quobe.walk import TICK_MASK, Tick, top_nodes

INDENT_LEVELS = 40
EXTRA_WIDTH = 160


def printable(text: str) -> str:
    """`text` with control characters escaped, so that one node stays on one line."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def format_number(value: float) -> str:
    """Whole numbers without a fraction (timestamps in microseconds), others in short form."""
    if math.isfinite(value) and value == math.floor(value) and abs(value) < 1e16:
        return str(int(value))
    return f"{value:.12g}"


def format_extra(extra: dict[Any, Any], width: int = EXTRA_WIDTH) -> str:
    parts = []
    used = 0
    for key, value in extra.items():
        key_text = key if isinstance(key, str) else repr(key)
        value_text = value if isinstance(value, str) else repr(value)
        part = printable(f"{key_text}={value_text}")
        used += len(part) + 1
        if used > width:
            parts.append("…")
            break
        parts.append(part)
    return " ".join(parts)


def indent(depth: int) -> str:
    if depth <= INDENT_LEVELS:
        return "  " * depth
    return "  " * INDENT_LEVELS + f"[{depth}] "


def outline_origin(tops: list[Node]) -> float:
    starts = [node.start for node in tops if math.isfinite(node.start)]
    return min(starts) if starts else 0.0


def node_line(node: Node, origin: float | None) -> str:
    start = node.start
    if origin is None:
        start_text = format_number(start)
    else:
        start_text = "+" + format_number(start - origin)
    line = f"{printable(node.name)}  start={start_text}  span={format_number(node.end - start)}"
    extra = node.extra
    if extra:
        line += "  " + format_extra(extra)
    return line


def write_outline(
    tree: Tree,
    out: TextIO,
    *,
    max_depth: int = 0,
    max_width: int = 0,
    absolute: bool = False,
    tick: Tick | None = None,
) -> int:
    """Write the outline of `tree` to `out`; returns the number of node lines written."""
    out.write(printable(str(tree)) + "\n")
    root = tree.root
    if root is None:
        return 0
    tops = top_nodes(root)
    origin = None if absolute else outline_origin(tops)
    write = out.write
    stack: list[tuple[Node | str, int]] = []
    push = stack.append
    _push_children(stack, tops, 0, max_width)
    shown = 0
    while stack:
        item, depth = stack.pop()
        if isinstance(item, str):
            write(indent(depth) + item + "\n")
            continue
        write(indent(depth) + node_line(item, origin) + "\n")
        shown += 1
        if tick is not None and not shown & TICK_MASK:
            tick(shown)
        children = item.nodes
        if not children:
            continue
        if max_depth and depth + 1 >= max_depth:
            push((f"… {_children(len(children))} below the depth limit", depth + 1))
            continue
        _push_children(stack, children, depth + 1, max_width)
    return shown


def _children(count: int) -> str:
    return f"{count:,} child" if count == 1 else f"{count:,} children"


def _push_children(
    stack: list[tuple[Node | str, int]], children: list[Node], depth: int, max_width: int
) -> None:
    if max_width and len(children) > max_width:
        hidden = len(children) - max_width
        stack.append((f"… {hidden:,} more {'child' if hidden == 1 else 'children'}", depth))
        children = children[:max_width]
    stack.extend([(child, depth) for child in reversed(children)])
