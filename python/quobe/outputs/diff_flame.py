"""Differential flame graphs (`python -m quobe diff A B -o OUT.svg|OUT.html`).

The picture is B's flame graph (its call paths, widths from B's times), each box coloured by the
change of its self time against the same call path in A: blue where B spends less time there, red
where it spends more, grey where the two agree within 2 %; the stronger the colour, the larger
the change relative to the larger of the two. Call paths are matched by their qualified names
(see quobe.diff), so the recordings may come from different machines. A path that A never took is
hatched and outlined, and its tooltip says whether the function itself is new. Drawn by
quobe.outputs.flame with a `Colouring`; the page zooms like the flame graph's.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import IO, Any, ClassVar

from _quobe import Tree
from quobe.conventions import function_name
from quobe.outputs.base import FileOutput, Written
from quobe.outputs.flame import (
    FONT,
    MIN_BOX_SVG,
    BoxLook,
    Section,
    draw_html,
    draw_svg,
    xml_text,
)
from quobe.units import format_duration, plural

SUFFIXES = (".svg", ".html")

# Colours of the scale: B faster, unchanged, B slower.
FASTER = (45, 105, 215)
SAME = (205, 205, 205)
SLOWER = (215, 45, 35)
# Changes smaller than this share of the larger self time are "unchanged".
UNCHANGED = 0.02
LEGEND_WIDTH = 320
LEGEND_HEIGHT = 44


class PathIndex:
    """The call paths of A, by qualified names: (parent path, name) -> path, with the self
    time, total time and calls of each path (paths whose names collide are added up)."""

    def __init__(self, sections: Sequence[Section]) -> None:
        self.children: dict[tuple[int, str], int] = {}
        self.own = [0.0]
        self.total = [0.0]
        self.calls = [0]
        self.functions: set[str] = set()
        for section in sections:
            stack = [0]  # the path of the box before, from the root (path 0)
            for name, level, _offset, _width, total, own, calls in section.stacks.boxes(0.0):
                del stack[level:]
                key = (stack[-1], function_name(name))
                path = self.children.get(key)
                if path is None:
                    path = len(self.own)
                    self.children[key] = path
                    self.own.append(0.0)
                    self.total.append(0.0)
                    self.calls.append(0)
                    self.functions.add(key[1])
                self.own[path] += own
                self.total[path] += total
                self.calls[path] += calls
                stack.append(path)


def _mix(a: tuple[int, int, int], b: tuple[int, int, int], t: float) -> str:
    r, g, bl = (round(x + (y - x) * t) for x, y in zip(a, b, strict=True))
    return f"rgb({r},{g},{bl})"


def change_colour(own_a: float, own_b: float) -> str:
    """The colour of a change of self time from `own_a` to `own_b` on the diverging scale."""
    larger = max(own_a, own_b)
    if larger <= 0:
        return _mix(SAME, SAME, 0.0)
    change = (own_b - own_a) / larger
    if abs(change) < UNCHANGED:
        return _mix(SAME, SAME, 0.0)
    # Visible from the first step past "unchanged", full at a doubling (or halving) and beyond.
    strength = 0.3 + 0.7 * min(1.0, abs(change) / 0.5)
    return _mix(SAME, SLOWER if change > 0 else FASTER, strength)


def _times(label: str, total: float, own: float, calls: int) -> str:
    return (
        f"{label}: total {format_duration(total)}, self {format_duration(own)}, "
        f"{plural(calls, 'call')}"
    )


class DiffColouring:
    """Colours B's boxes by the change of their self time against A's same call path."""

    def __init__(self, index: PathIndex, name_a: str, name_b: str) -> None:
        self.index = index
        self.name_a = name_a
        self.name_b = name_b
        self.stack = [0]  # A's path of each of the current box's callers; -1 where A has none

    def section(self, index: int, section: Section) -> None:
        self.stack = [0]

    def box(self, name: str, level: int, total: float, own: float, calls: int) -> BoxLook:
        del self.stack[level:]
        parent = self.stack[-1]
        qualified = function_name(name)
        path = self.index.children.get((parent, qualified), -1) if parent >= 0 else -1
        self.stack.append(path)
        lines = [_times(f"B ({self.name_b})", total, own, calls)]
        if path < 0:
            if qualified in self.index.functions:
                lines.append(f"A ({self.name_a}): not on this call path (a new path in B)")
            else:
                lines.append(f"A ({self.name_a}): never called (a new function in B)")
            lines.append(f"self time +{format_duration(own)}")
            return BoxLook(change_colour(0.0, own), tuple(lines), marked=True)
        own_a = self.index.own[path]
        lines.append(
            _times(f"A ({self.name_a})", self.index.total[path], own_a, self.index.calls[path])
        )
        change = own - own_a
        text = format_duration(change) if change else "0"
        share = f" ({100.0 * change / own_a:+.1f} %)" if own_a > 0 else ""
        lines.append(
            f"self time {'+' if change > 0 else ''}{text}{share}, calls "
            f"{calls - self.index.calls[path]:+,}"
        )
        return BoxLook(change_colour(own_a, own), tuple(lines))

    def legend(self, x: int, y: int) -> tuple[str, int]:
        bar_y = y + 4
        text_y = bar_y + 12 + FONT + 2
        stops = "".join(
            f'<stop offset="{offset}" stop-color="{colour}"/>'
            for offset, colour in (
                ("0", _mix(SAME, FASTER, 1.0)),
                ("0.5", _mix(SAME, SAME, 0.0)),
                ("1", _mix(SAME, SLOWER, 1.0)),
            )
        )
        sample_x = x + LEGEND_WIDTH + 40
        svg = (
            '<g class="legend">'
            f'<defs><linearGradient id="diff-scale">{stops}</linearGradient></defs>'
            f'<rect x="{x}" y="{bar_y}" width="{LEGEND_WIDTH}" height="12" '
            'fill="url(#diff-scale)"/>'
            f'<text x="{x}" y="{text_y}">faster in B</text>'
            f'<text x="{x + LEGEND_WIDTH / 2}" y="{text_y}" text-anchor="middle">same</text>'
            f'<text x="{x + LEGEND_WIDTH}" y="{text_y}" text-anchor="end">slower in B</text>'
            f'<rect x="{sample_x}" y="{bar_y}" width="36" height="12" '
            f'fill="{change_colour(0.0, 1.0)}" stroke="#222" stroke-dasharray="3,2"/>'
            f'<rect x="{sample_x}" y="{bar_y}" width="36" height="12" fill="url(#mark-hatch)"/>'
            f'<text x="{sample_x + 44}" y="{bar_y + 11}">'
            f"{xml_text('a call path A never took')}</text>"
            f'<text x="{sample_x}" y="{text_y}">'
            f"{xml_text('colour: change of self time per call path, B against A')}</text>"
            "</g>"
        )
        return svg, LEGEND_HEIGHT


class DiffFlame(FileOutput):
    """B's calls drawn with the colours of their change against A; the sections are made
    before writing, so the trees given to `write` are not read."""

    suffixes: ClassVar[tuple[str, ...]] = SUFFIXES

    def __init__(
        self,
        sections_a: Sequence[Section],
        sections_b: Sequence[Section],
        name_a: str,
        name_b: str,
        *,
        html: bool,
    ) -> None:
        self.sections_a = sections_a
        self.sections_b = sections_b
        self.name_a = name_a
        self.name_b = name_b
        self.html = html

    def write(self, trees: Sequence[Tree], out: IO[Any]) -> Written:
        colouring = DiffColouring(PathIndex(self.sections_a), self.name_a, self.name_b)
        heading = f"Differential flame graph: {self.name_b} against {self.name_a}"
        if self.html:
            out.write(draw_html(self.sections_b, heading, colouring))
        else:
            out.write(draw_svg(self.sections_b, MIN_BOX_SVG, heading, colouring))
        calls = sum(section.stacks.calls for section in self.sections_b)
        return Written(f"a differential flame graph of {plural(calls, 'call')}")
