"""The call graph of a recording, drawn to be read (`python -m quobe graph`).

One node per function and one edge per caller -> callee pair, however many calls there were.
A node shows the function, where it is defined, its total and self time (with their shares of the
recorded time) and its calls; its colour goes from pale yellow to dark red with its self time, so
the functions that spend the time stand out. An edge shows the calls made along it and the time
they took (a recursion counted once per outermost call). Functions under `--min-percent` of the
recorded time are left out, and so are edges under a fifth of that; `--depth` counts only calls
at most that many levels below the top.
"""

from __future__ import annotations

import os
from collections.abc import Sequence

from _quobe import Tree
from quobe.outputs import graphviz
from quobe.outputs.base import Output, Written
from quobe.stats import CallEdge, CallProfile, FunctionStats, collect
from quobe.text import printable
from quobe.units import format_duration, format_percent, plural
from quobe.walk import Tick

DEFAULT_MIN_PERCENT = 1.0
# Edges are kept down to this fraction of the function threshold.
EDGE_SHARE = 0.2

# Fill colours from no self time to the most self time of the graph.
_PALETTE = ((255, 255, 204), (254, 178, 76), (240, 59, 32), (128, 0, 38))


def fill_colour(share: float) -> str:
    """The colour for `share` (0 to 1) of the largest self time in the graph."""
    share = min(max(share, 0.0), 1.0)
    position = share * (len(_PALETTE) - 1)
    low = min(int(position), len(_PALETTE) - 2)
    part = position - low
    pairs = zip(_PALETTE[low], _PALETTE[low + 1], strict=True)
    mixed = [round(a + (b - a) * part) for a, b in pairs]
    return "#{:02x}{:02x}{:02x}".format(*mixed)


# The most a drawing takes, in inches (Graphviz scales a larger graph down to it).
PAGE_INCHES = (14, 20)
LEGEND_STEPS = 5


def legend_node(most_self: float) -> str:
    """A note node that shows the colour scale: the fill for no self time up to the most."""
    cells = []
    for step in range(LEGEND_STEPS):
        share = step / (LEGEND_STEPS - 1)
        text = "0" if step == 0 else format_duration(most_self * share)
        colour = "#ffffff" if share > 0.6 else "#000000"
        cells.append(
            f'<td bgcolor="{fill_colour(share)}"><font color="{colour}">{text}</font></td>'
        )
    return (
        '\tlegend [shape=plain fontsize=9 label=<<table border="0" cellborder="1" '
        'cellspacing="0" cellpadding="3"><tr><td colspan="'
        f'{LEGEND_STEPS}">self time (fill colour)</td></tr><tr>{"".join(cells)}</tr></table>>];'
    )


def dot_quote(text: str) -> str:
    """`text` as a DOT string, control characters escaped, `\\` and `"` taken literally."""
    text = printable(text).replace("\\", "\\\\").replace('"', '\\"')
    return f'"{text}"'


def _lines(*lines: str) -> str:
    """Label lines for DOT: each escaped, then joined with DOT's centred line break."""
    return '"' + "\\n".join(dot_quote(line)[1:-1] for line in lines) + '"'


def display_name(function: FunctionStats) -> str:
    """The span name without the "file:line:" that tells two functions of one name apart (the
    node shows the place on its own line)."""
    name = function.function
    if function.file is not None:
        prefix = f"{function.file}:{function.line}:"
        if name.startswith(prefix):
            return name[len(prefix) :]
    return name


def place_of(function: FunctionStats) -> str:
    if function.file is None:
        return ""
    if function.file == "~":
        return "(built-in)"
    return f"{os.path.basename(function.file)}:{function.line}"


def kept_functions(profile: CallProfile, min_percent: float) -> list[FunctionStats]:
    threshold = profile.recorded_us * min_percent / 100.0
    kept = [f for f in profile.functions if f.total_us >= threshold]
    return sorted(kept, key=lambda f: (-f.total_us, f.function))


def kept_edges(
    profile: CallProfile, functions: Sequence[FunctionStats], min_percent: float
) -> list[CallEdge]:
    shown = {id(f) for f in functions}
    threshold = profile.recorded_us * min_percent * EDGE_SHARE / 100.0
    edges = [
        e
        for e in profile.edges
        if id(e.caller) in shown and id(e.callee) in shown and e.total_us >= threshold
    ]
    return sorted(edges, key=lambda e: (-e.total_us, e.caller.function, e.callee.function))


def call_graph_dot(
    profile: CallProfile, *, min_percent: float = DEFAULT_MIN_PERCENT, title: str = ""
) -> str:
    """The DOT text of the call graph of `profile`."""
    functions = kept_functions(profile, min_percent)
    edges = kept_edges(profile, functions, min_percent)
    recorded = profile.recorded_us
    most_self = max((f.self_us for f in functions), default=0.0)
    heaviest_edge = max((e.total_us for e in edges), default=0.0)

    left_out = len(profile.functions) - len(functions)
    caption = [title] if title else []
    caption.append(
        f"{format_duration(recorded)} recorded, {plural(len(functions), 'function')} shown"
        + (f", {left_out:,} under {min_percent:g}% left out" if left_out else "")
    )
    out = [
        "digraph calls {",
        # Top-down from the heaviest function, and scaled down to a page rather than spread
        # over thousands of points.
        f'\tgraph [fontname="Helvetica" fontsize=11 labelloc=t label={_lines(*caption)} '
        f'rankdir=TB size="{PAGE_INCHES[0]},{PAGE_INCHES[1]}" ratio=compress nodesep=0.25 '
        "ranksep=0.35];",
        '\tnode [shape=box style="filled,rounded" fontname="Helvetica" fontsize=10 '
        'color="#555555" penwidth=1];',
        '\tedge [fontname="Helvetica" fontsize=9 color="#555555" arrowsize=0.7];',
    ]
    ids: dict[int, str] = {}
    for index, f in enumerate(functions):
        node_id = f"f{index}"
        ids[id(f)] = node_id
        share = f.self_us / most_self if most_self > 0 else 0.0
        label_lines = [display_name(f)]
        if place_of(f):
            label_lines.append(place_of(f))
        label_lines += [
            f"total {format_duration(f.total_us)} ({format_percent(f.total_us, recorded)})",
            f"self {format_duration(f.self_us)} ({format_percent(f.self_us, recorded)})",
            plural(f.calls, "call"),
        ]
        tooltip = f.function if f.file is None else f"{f.function}\n{f.file}:{f.line}"
        out.append(
            f'\t{node_id} [label={_lines(*label_lines)} fillcolor="{fill_colour(share)}" '
            f'fontcolor="{"#ffffff" if share > 0.6 else "#000000"}" '
            f"tooltip={_lines(*tooltip.splitlines())}];"
        )
    if functions:
        out.append(f"\t{{rank=source; {ids[id(functions[0])]}}}")
        out.append(legend_node(most_self))
    for e in edges:
        weight = e.total_us / heaviest_edge if heaviest_edge > 0 else 0.0
        label = _lines(plural(e.calls, "call"), format_duration(e.total_us))
        out.append(
            f"\t{ids[id(e.caller)]} -> {ids[id(e.callee)]} [label={label} "
            f"penwidth={1 + 3 * weight:.2f}];"
        )
    out.append("}")
    return "\n".join(out) + "\n"


class CallGraph:
    """The call graph as a DOT source (see quobe.outputs.graphviz)."""

    def __init__(
        self,
        *,
        min_percent: float = DEFAULT_MIN_PERCENT,
        max_depth: int = 0,
        title: str = "",
        tick: Tick | None = None,
        counted: CallProfile | None = None,
    ) -> None:
        """`counted`: the call statistics when they are already counted (from a recording's
        events, with `max_depth`); the trees given to `dot` are not read then."""
        self.min_percent = min_percent
        self.max_depth = max_depth
        self.title = title
        self.tick = tick
        self.counted = counted
        self.profile: CallProfile | None = None

    def dot(self, trees: Sequence[Tree]) -> tuple[str, Written]:
        profile = self.counted
        if profile is None:
            profile = collect(trees, max_depth=self.max_depth, progress=self.tick)
        self.profile = profile
        text = call_graph_dot(profile, min_percent=self.min_percent, title=self.title)
        shown = len(kept_functions(profile, self.min_percent))
        return text, Written(f"a call graph of {plural(shown, 'function')}")


def outputs(graph: CallGraph) -> list[Output]:
    return graphviz.outputs(graph)
