"""The DOT graph of the trees themselves, one graph node per recorded node (`dot`): DOT text,
or a picture rendered by Graphviz (see quobe.outputs.graphviz)."""

from __future__ import annotations

from collections.abc import Sequence

from _quobe import Node, Tree
from quobe.outputs import graphviz
from quobe.outputs.base import Output, OutputError, Written
from quobe.text import shorten
from quobe.units import plural
from quobe.walk import top_nodes

# The node shapes Graphviz draws without a shape file (its polygon and record shapes).
GRAPHVIZ_SHAPES = frozenset(
    """box polygon ellipse oval circle point egg triangle plaintext plain diamond trapezium
    parallelogram house pentagon hexagon septagon octagon doublecircle doubleoctagon
    tripleoctagon invtriangle invtrapezium invhouse Mdiamond Msquare Mcircle rect rectangle
    square star none underline cylinder note tab folder box3d component promoter cds terminator
    utr primersite restrictionsite fivepoverhang threepoverhang noverhang assembly signature
    insulator ribosite rnastab proteasesite proteinstab rpromoter rarrow larrow lpromoter record
    Mrecord""".split()
)


def combined_tree(trees: Sequence[Tree]) -> Tree:
    """One tree for several: under its root, one node per tree, named by the tree's id and
    spanning that tree's top nodes, which it links (they are not copied)."""
    if len(trees) == 1:
        return trees[0]
    combined = Tree("recording", {})
    root = combined.root
    assert root is not None
    for tree in trees:
        tops = top_nodes(tree.root) if tree.root is not None else []
        starts = [node.start for node in tops]
        ends = [node.end for node in tops]
        thread = Node(
            tree.tid.replace(",", "_") or "thread",
            min(starts) if starts else 0.0,
            max(ends) if ends else 0.0,
            {},
        )
        for node in tops:
            thread.append(node)
        root.append(thread)
    return combined


class TreeDot:
    """The DOT text of the trees (combined into one when there are several); `name` is what the
    messages call the recording."""

    def __init__(self, shape: str = "box", name: str = "the recording") -> None:
        self.shape = shape
        self.name = name

    def dot(self, trees: Sequence[Tree]) -> tuple[str, Written]:
        tree = combined_tree(trees)
        try:
            text = tree.to_dot_string(self.shape)
        except (RuntimeError, ValueError, UnicodeError) as error:
            raise OutputError(f"cannot draw {self.name}: {shorten(str(error))}") from None
        nodes = sum(max(t.count, 0) for t in trees)
        return text, Written(f"the graph of {plural(nodes, 'node')}")


def outputs(shape: str = "box", name: str = "the recording") -> list[Output]:
    return graphviz.outputs(TreeDot(shape, name))
