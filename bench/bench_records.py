"""Tree records: serialize_tree_/deserialize_tree_ on a 100,000-node tree, against json and pickle
of the equivalent nested lists [name, start, end, nid, extra, [children...]], measured side by
side in one run (medians of several samples).

Two trees: every extra empty, and a two-item extra on every tenth node.

Run: python bench/bench_records.py   (add --quick for a 20,000-node tree)
"""

from __future__ import annotations

import json
import os
import pickle
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import median_time, row  # noqa: E402

import _quobe  # noqa: E402


def build_tree(n, fanout=10, extra_every=0):
    """A heap-shaped tree of n nodes (children of i are fanout*i+1 ...), built from events.

    Values are wall-clock-like timestamps; with extra_every, every extra_every-th node gets
    {"rows": i, "host": "db-3"} merged in at its finish.
    """
    tree = _quobe.Tree("bench", {"host": "bench-1", "pid": 4242})
    clock = [1_700_000_000.0]

    def tick():
        clock[0] += 0.000137
        return clock[0]

    empty = {}
    # Depth-first event order without recursion: (node index, entering?)
    work = [(0, True)]
    while work:
        i, entering = work.pop()
        name = f"op{i % 97}"
        if entering:
            tree.discover(name, tick(), {})
            work.append((i, False))
            first = fanout * i + 1
            for c in range(min(n, first + fanout) - 1, first - 1, -1):
                if c < n:
                    work.append((c, True))
        else:
            fin = {"rows": i, "host": "db-3"} if extra_every and i % extra_every == 0 else empty
            tree.finish(name, tick(), fin)
    return tree


def as_nested_lists(node):
    """[name, start, end, nid, extra, [children...]] for the node and its subtree, iteratively."""
    top = [node.name, node.start, node.end, node.nid, dict(node.extra), []]
    work = [(node, top)]
    while work:
        current, out = work.pop()
        for child in current.nodes:
            item = [child.name, child.start, child.end, child.nid, dict(child.extra), []]
            out[5].append(item)
            work.append((child, item))
    return top


def measure(label, tree, repeat):
    nodes = tree.count
    text = _quobe.serialize_tree_(tree)
    back = _quobe.deserialize_tree_(text)
    assert back == tree, "round trip changed the tree"
    nested = as_nested_lists(tree.root)
    js = json.dumps(nested)
    pk = pickle.dumps(nested, protocol=pickle.HIGHEST_PROTOCOL)

    times = {}
    # Interleave the contenders so that load changes on the shared machine hit them alike.
    for _ in range(2):
        for key, fn in (
            ("serialize_tree_", lambda: _quobe.serialize_tree_(tree)),
            ("json.dumps", lambda: json.dumps(nested)),
            ("pickle.dumps", lambda: pickle.dumps(nested, protocol=pickle.HIGHEST_PROTOCOL)),
            ("deserialize_tree_", lambda: _quobe.deserialize_tree_(text)),
            ("json.loads", lambda: json.loads(js)),
            ("pickle.loads", lambda: pickle.loads(pk)),
        ):
            t = median_time(fn, repeat=repeat)
            times[key] = min(times.get(key, t), t)

    print(f"{label}: {nodes} nodes, record {len(text.encode()) / 1e6:.2f} MB, "
          f"json {len(js) / 1e6:.2f} MB, pickle {len(pk) / 1e6:.2f} MB")
    for key in ("serialize_tree_", "json.dumps", "pickle.dumps",
                "deserialize_tree_", "json.loads", "pickle.loads"):
        row(key, times[key] * 1e3, "ms", f"{times[key] * 1e9 / nodes:.0f} ns/node")
    row("json.dumps / serialize_tree_", times["json.dumps"] / times["serialize_tree_"], "x",
        "writing speed-up over json")
    row("pickle.dumps / serialize_tree_", times["pickle.dumps"] / times["serialize_tree_"], "x")
    row("json.loads / deserialize_tree_", times["json.loads"] / times["deserialize_tree_"], "x",
        "reading speed-up over json")
    row("pickle.loads / deserialize_tree_", times["pickle.loads"] / times["deserialize_tree_"], "x")
    return times


def main():
    quick = "--quick" in sys.argv
    n = 20_000 if quick else 100_000
    repeat = 5 if quick else 7
    plain = measure("empty extras", build_tree(n), repeat)
    extras = measure("two-item extra on every tenth node", build_tree(n, extra_every=10), repeat)
    print("cost of the extras (with / without):")
    row("serialize_tree_", extras["serialize_tree_"] / plain["serialize_tree_"], "x")
    row("deserialize_tree_", extras["deserialize_tree_"] / plain["deserialize_tree_"], "x")
    row("json.dumps", extras["json.dumps"] / plain["json.dumps"], "x")
    row("json.loads", extras["json.loads"] / plain["json.loads"], "x")


if __name__ == "__main__":
    main()
