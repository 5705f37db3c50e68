"""DOT export speed: Tree.to_dot_string on trees of 100,000 and 1,000,000 nodes.

The trees are built the way a tracing layer builds them, with discover/finish in preorder: fan-out
10, a distinct name per node (so the label set holds every name) and varied spans. Alongside each
tree the same hierarchy is kept as nested tuples (name, start, end, children) for a plain-Python
writer of the same text, with a dict as label set and a dict of edge lists.

Printed: the median time of each export, the speed-up over the Python writer (median of the
per-round ratios; the two run alternately, so that load on the machine hits both alike), and the
growth ratio (1,000,000-node time over 100,000-node time; linear growth gives 10).

Run: PYTHONPATH=build/dev python bench/bench_dot.py
"""

from __future__ import annotations

import functools
import gc
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quobe  # noqa: E402
from common import row  # noqa: E402

FANOUT = 10

SETTINGS = (
    "\tnode [shape=%s margin=0 fontcolor=blue fontsize=9 width=0.5 style=filled]\n"
    "\tedge [fontsize=8]\n\trankdir=LR\n\n"
)
ROOT_STATEMENT = '\t"+" [shape="doublecircle" color="orange" style="filled" fillcolor="green"]'
LONGEST_LEAF = '[shape=record color=green style=filled fillcolor=yellow label="%s | %.6f "]'


def span_of(index: int) -> tuple[float, float]:
    start = float(index)
    return start, start + 1.0 + (index * 7919 % 1000) / 100.0


def build(size: int):
    """A tree of `size` nodes under the virtual root, node k having children 10k+1 .. 10k+10,
    built with discover/finish in preorder; and the same hierarchy as nested tuples."""
    tree = _quobe.Tree("bench")
    discover, finish = tree.discover, tree.finish
    empty: dict = {}
    mirror_root = ("None", float("inf"), float("inf"), [])
    start, end = span_of(0)
    discover("n0", start, empty)
    top = ("n0", start, end, [])
    mirror_root[3].append(top)
    stack = [[0, top, 1]]  # index, mirror, next child offset
    while stack:
        frame = stack[-1]
        index, mirror, offset = frame
        child = FANOUT * index + offset
        if offset > FANOUT or child >= size:
            stack.pop()
            finish(mirror[0], mirror[2], empty)
            continue
        frame[2] = offset + 1
        name = f"n{child}"
        start, end = span_of(child)
        discover(name, start, empty)
        child_mirror = (name, start, end, [])
        mirror[3].append(child_mirror)
        stack.append([child, child_mirror, 1])
    if tree.count != size:
        raise SystemExit(f"built {tree.count} nodes instead of {size}")
    return tree, mirror_root


def python_dot(root, node_shape: str = "circle") -> str:
    """The same DOT text, written in plain Python (preorder walk with an explicit stack)."""
    labels = {root[0]: None}
    edges: dict[str, list[str]] = {}
    longest_name = root[0]
    longest_span = -2147483648.0
    if not root[3] and root[2] - root[1] > longest_span:
        longest_name, longest_span = root[0], root[2] - root[1]
    stack = [(root[0], iter(root[3]))]
    while stack:
        parent_name, children = stack[-1]
        child = next(children, None)
        if child is None:
            stack.pop()
            continue
        name, start, end, kids = child
        group = edges.get(parent_name)
        if group is None:
            group = edges[parent_name] = []
        group.append(name)
        labels[name] = None
        if kids:
            stack.append((name, iter(kids)))
        elif end - start > longest_span:
            longest_name, longest_span = name, end - start
    out = ["digraph tree{\n", SETTINGS % node_shape]
    for name in labels:
        if name[:4] == "None":
            out.append(ROOT_STATEMENT)
        else:
            out.append(f'\t"{name}"')
            if name == longest_name:
                out.append(LONGEST_LEAF % (name, longest_span))
        out.append(";\n")
    for parent, children in edges.items():
        if parent[:4] == "None":
            out.extend([f'\t"+" -> "{child}";\n' for child in children])
        else:
            out.extend([f'\t"{parent}" -> "{child}";\n' for child in children])
    out.append("}")
    return "".join(out)


def sample(fn) -> float:
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    finally:
        gc.enable()


def main() -> None:
    print(
        "DOT export (Tree.to_dot_string), medians of several samples, export and writer alternating"
    )
    native_medians: dict[int, float] = {}
    python_medians: dict[int, float] = {}
    for size, rounds in ((100_000, 11), (1_000_000, 7)):
        tree, mirror = build(size)
        native_text = tree.to_dot_string()
        python_text = python_dot(mirror)
        # The same text up to the order of the node statements and of the edge groups.
        if sorted(native_text.split("\n")) != sorted(python_text.split("\n")):
            raise SystemExit("the Python writer does not give the same lines as the export")
        text_size = len(native_text)
        del native_text, python_text
        native, python = [], []
        for _ in range(rounds):
            native.append(sample(tree.to_dot_string))
            python.append(sample(functools.partial(python_dot, mirror)))
        native_medians[size] = statistics.median(native)
        python_medians[size] = statistics.median(python)
        print(f"tree of {size:,} nodes ({text_size:,} bytes of DOT), {rounds} rounds")
        row("to_dot_string", native_medians[size] * 1e3, "ms")
        row(
            "plain-Python writer (dict labels, dict of edge lists)",
            python_medians[size] * 1e3,
            "ms",
        )
        row(
            "speed-up over the Python writer",
            statistics.median(p / n for p, n in zip(python, native)),
            "x",
            "(at least 2 wanted)",
        )
        del tree, mirror
    row(
        "growth of to_dot_string, 1,000,000 / 100,000 nodes",
        native_medians[1_000_000] / native_medians[100_000],
        "x",
        "(linear is 10, at most 12 wanted)",
    )
    row(
        "growth of the Python writer, same trees",
        python_medians[1_000_000] / python_medians[100_000],
        "x",
    )


if __name__ == "__main__":
    main()
