"""Walks over node hierarchies with an explicit stack.

Trees can be a million levels deep, far beyond the interpreter's recursion limit, so no walk here
recurses. A node reached by several paths is visited once per path.
"""

from __future__ import annotations

import heapq
import math
from collections.abc import Callable, Iterator, Sequence

from _quobe import Node, Tree, is_virtual_node_
from quobe.conventions import thread_matches
from quobe.text import printable

Tick = Callable[[int], None]
# Loops over nodes call their tick when the count of nodes handled has these bits all clear, that
# is every 65,536 nodes, so the check costs nothing per node.
TICK_MASK = 0xFFFF
__all__ = ["TICK_MASK", "Tick", "longest_spans", "preorder", "select_trees", "thread_matches"]


def preorder(root: Node, first_depth: int = 0) -> Iterator[tuple[Node, int]]:
    """(node, depth) for `root` and every node below it, parents before children, children in
    order; `root` has depth `first_depth`."""
    stack: list[tuple[Node, int]] = [(root, first_depth)]
    pop = stack.pop
    push_all = stack.extend
    while stack:
        node, depth = pop()
        yield node, depth
        children = node.nodes
        if children:
            below = depth + 1
            push_all([(child, below) for child in reversed(children)])


def top_nodes(root: Node) -> list[Node]:
    """The nodes that a reader sees as the top of a tree: the children of a virtual root, or the
    root itself when it stands for a real span."""
    if is_virtual_node_(root):
        return root.nodes
    return [root]


def longest_spans(root: Node, limit: int, tick: Tick | None = None) -> list[Node]:
    """The `limit` nodes with the largest spans, largest first; nodes with non-finite or negative
    spans (virtual nodes, nodes never finished) are left out. Among equal spans the node met first
    in preorder comes first."""
    best: list[tuple[float, int, Node]] = []
    if limit <= 0:
        return []
    seen = 0
    isfinite = math.isfinite
    for node, _depth in preorder(root):
        seen += 1
        if tick is not None and not seen & TICK_MASK:
            tick(seen)
        start = node.start
        end = node.end
        if not (isfinite(start) and isfinite(end) and end >= start):
            continue
        item = (end - start, -seen, node)
        if len(best) < limit:
            heapq.heappush(best, item)
        elif item[:2] > best[0][:2]:
            heapq.heapreplace(best, item)
    best.sort(key=lambda item: item[:2], reverse=True)
    return [node for _span, _order, node in best]


def select_trees(trees: Sequence[Tree], thread: str | None) -> list[Tree]:
    """All trees, or those of one thread (see `thread_matches`). Raises LookupError naming the
    threads there are when none matches."""
    if thread is None:
        return list(trees)
    chosen = [tree for tree in trees if thread_matches(tree.tid, thread)]
    if not chosen:
        known = ", ".join(printable(tree.tid) for tree in trees[:8]) or "none"
        more = f" and {len(trees) - 8:,} more" if len(trees) > 8 else ""
        raise LookupError(f"no thread {thread!r} in the recording (its threads: {known}{more})")
    return chosen
