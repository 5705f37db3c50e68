"""Build an interval tree from nested span events and show what the zero-span drop does."""

import _quobe

tree = _quobe.Tree("job42", {"host": "example"})

# A job with two steps; the second step has a nested query.
tree.discover("job", 0.0, {})
tree.discover("load", 0.5, {})
tree.finish("load", 2.0, {"rows": 1200})
tree.discover("transform", 2.0, {})
tree.discover("query", 2.25, {})
tree.finish("query", 3.5, {"sql": "select 1"})
# A span that opens and closes at the same instant: dropped in the default mode 0.
tree.discover("noop", 3.75, {})
tree.finish("noop", 3.75, {})
tree.finish("transform", 4.0, {})
tree.finish("job", 4.5, {})

print("tree:", tree)


def outline(node: _quobe.Node) -> None:
    # An explicit stack keeps this safe for trees of any depth.
    stack = [(node, 0)]
    while stack:
        n, d = stack.pop()
        print("  " * d + f"{n.name} [{n.start}, {n.end}] {n.extra}")
        stack.extend((c, d + 1) for c in reversed(n.nodes))


root = tree.root
assert root is not None
outline(root)
job = root.nodes[0]
transform = job.nodes[1]
print("children of transform:", [n.name for n in transform.nodes], "('noop' was dropped)")
print("count (nodes discovered):", tree.count, "depth:", tree.depth)
