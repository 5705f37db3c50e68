"""DOT export speed: Tree.to_dot_string on trees of 100,000 and 1,000,000 nodes.

Prints the time of each export, the growth ratio (1,000,000-node time over 100,000-node time;
linear growth gives about 10), and the ratio against a plain-Python writer of the same text that
walks an equal tree of tuples with a dict as label set and a dict of edge lists.

Run: PYTHONPATH=build/dev python bench/bench_dot.py
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quobe  # noqa: E402
from common import median_time, row  # noqa: E402

FANOUT = 10

SETTINGS = (
    "\tnode [shape=%s margin=0 fontcolor=blue fontsize=9 width=0.5 style=filled]\n"
    "\tedge [fontsize=8]\n\trankdir=LR\n\n"
)
ROOT_STATEMENT = '\t"+" [shape="doublecircle" color="orange" style="filled" fillcolor="green"]'
LONGEST_LEAF = '[shape=record color=green style=filled fillcolor=yellow label="%s | %.6f "]'


def build(size: int):
    """A tree of `size` nodes under the virtual root (fan-out 10, unique names, varied spans),
    and the same tree as nested tuples (name, start, end, children) for the Python writer."""
    tree = _quobe.Tree("bench")
    mirror_root = ("None", float("inf"), float("inf"), [])
    nodes = []
    mirrors = []
    for i in range(size):
        name = f"n{i}"
        start = float(i)
        end = start + (i * 7919 % 1000) / 100.0
        node = _quobe.Node(name, start, end)
        mirror = (name, start, end, [])
        if i == 0:
            tree.root.append(node)
            mirror_root[3].append(mirror)
        else:
            parent = (i - 1) // FANOUT
            nodes[parent].append(node)
            mirrors[parent][3].append(mirror)
        nodes.append(node)
        mirrors.append(mirror)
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


def main() -> None:
    print("DOT export (Tree.to_dot_string), medians of several samples")
    native_times = {}
    for size, repeat in ((100_000, 9), (1_000_000, 5)):
        tree, mirror = build(size)
        native_text = tree.to_dot_string()
        python_text = python_dot(mirror)
        # Same text up to the order of the node statements and of the edge groups.
        if sorted(native_text.split("\n")) != sorted(python_text.split("\n")):
            raise SystemExit("the Python writer does not give the same lines as the export")
        native = median_time(tree.to_dot_string, repeat=repeat)
        python = median_time(lambda: python_dot(mirror), repeat=repeat)
        native_times[size] = native
        print(f"tree of {size:,} nodes ({len(native_text):,} bytes of DOT)")
        row("to_dot_string", native * 1e3, "ms")
        row("plain-Python writer (dict labels, dict of edge lists)", python * 1e3, "ms")
        row("speed-up over the Python writer", python / native, "x", "(at least 2 wanted)")
        del tree, mirror, native_text, python_text
    row(
        "growth 1,000,000 / 100,000 nodes",
        native_times[1_000_000] / native_times[100_000],
        "x",
        "(linear is 10, at most 12 wanted)",
    )


if __name__ == "__main__":
    main()
