"""The indented outline of a tree: one node a line, with its name, start, span and extra entries.

The outline opens with the tree's text form. A virtual root is not shown; its children form the
top level. Children come longest first (order "span"), so the heavy branches lead, or in the
order they were recorded (order "time"). Starts are shown relative to the earliest top-level start
("+12 µs") unless absolute values are asked for. Values are microseconds and shown in readable
units, unless the tree says they are in another unit of time (its extra "unit") or in none.
`max_depth` levels are shown (0: all) and at most `max_width` children of each node (0: all);
what is left out is named in one line with the time it takes ("… 3 more children (1.20 ms in
all)"). Past `INDENT_LEVELS` levels the indentation stops growing and the line shows its level
instead, so a chain a million levels deep still prints in linear size.
"""

from __future__ import annotations

import math
from typing import Any, TextIO

from _quobe import Node, Tree
from quobe.text import printable
from quobe.units import MICRO, TIME_UNITS, format_duration, plural, span_length
from quobe.walk import TICK_MASK, Tick, top_nodes

ORDERS = ("span", "time")
INDENT_LEVELS = 40
__all__ = ["ORDERS", "TIME_UNITS", "printable", "write_outline"]
EXTRA_WIDTH = 160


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


class Values:
    """How the outline writes values: durations in readable units when the values are times
    (`scale` microseconds each), plain numbers otherwise."""

    def __init__(self, scale: float | None, micro: str = MICRO) -> None:
        self.scale = scale
        self.micro = micro

    def duration(self, value: float) -> str:
        if self.scale is None:
            return format_number(value)
        return format_duration(value * self.scale, self.micro)

    def offset(self, value: float) -> str:
        text = self.duration(value)
        return text if text.startswith("-") else "+" + text


def values_of(tree: Tree, micro: str = MICRO) -> Values:
    """Microseconds unless the tree's extra names another unit; plain numbers for a unit that
    is not a time."""
    unit = tree.extra.get("unit", "us")
    scale = TIME_UNITS.get(unit) if isinstance(unit, str) else None
    return Values(scale, micro)


def node_line(node: Node, origin: float | None, values: Values | None = None) -> str:
    if values is None:
        values = Values(None)
    start = node.start
    start_text = format_number(start) if origin is None else values.offset(start - origin)
    span_text = values.duration(node.end - start)
    line = f"{printable(node.name)}  start={start_text}  span={span_text}"
    extra = node.extra
    if extra:
        line += "  " + format_extra(extra)
    return line


def span_key(node: Node) -> float:
    """Longest first; spans that are not finite (never finished) last."""
    span = node.end - node.start
    return -span if math.isfinite(span) else math.inf


def write_outline(
    tree: Tree,
    out: TextIO,
    *,
    max_depth: int = 0,
    max_width: int = 0,
    absolute: bool = False,
    order: str = "span",
    micro: str = MICRO,
    tick: Tick | None = None,
) -> int:
    """Write the outline of `tree` to `out`; returns the number of node lines written."""
    if order not in ORDERS:
        raise ValueError(f"order should be one of {ORDERS}, not {order!r}")
    out.write(printable(str(tree)) + "\n")
    root = tree.root
    if root is None:
        return 0
    values = values_of(tree, micro)
    by_span = order == "span"
    tops = top_nodes(root)
    origin = None if absolute else outline_origin(tops)
    write = out.write
    stack: list[tuple[Node | str, int]] = []
    push = stack.append
    _push_children(stack, tops, 0, max_width, by_span, values)
    shown = 0
    while stack:
        item, depth = stack.pop()
        if isinstance(item, str):
            write(indent(depth) + item + "\n")
            continue
        write(indent(depth) + node_line(item, origin, values) + "\n")
        shown += 1
        if tick is not None and not shown & TICK_MASK:
            tick(shown)
        children = item.nodes
        if not children:
            continue
        if max_depth and depth + 1 >= max_depth:
            push(
                (
                    f"… {_children(len(children))} below the depth limit"
                    + _time_in_all(children, values),
                    depth + 1,
                )
            )
            continue
        _push_children(stack, children, depth + 1, max_width, by_span, values)
    return shown


def _children(count: int) -> str:
    return plural(count, "child", "children")


def _time_in_all(nodes: list[Node], values: Values) -> str:
    """ " (1.20 ms in all)": the summed finite spans of `nodes`."""
    total = 0.0
    for node in nodes:
        total += span_length(node.start, node.end)
    return f" ({values.duration(total)} in all)"


def _push_children(
    stack: list[tuple[Node | str, int]],
    children: list[Node],
    depth: int,
    max_width: int,
    by_span: bool,
    values: Values,
) -> None:
    if by_span and len(children) > 1:
        children = sorted(children, key=span_key)
    if max_width and len(children) > max_width:
        hidden = len(children) - max_width
        stack.append(
            (
                f"… {plural(hidden, 'more child', 'more children')}"
                + _time_in_all(children[max_width:], values),
                depth,
            )
        )
        children = children[:max_width]
    stack.extend([(child, depth) for child in reversed(children)])
