"""Tree records: serialize_tree_/deserialize_tree_ on a 100,000-node tree, against json and pickle
of the equivalent nested lists [name, start, end, nid, extra, [children...]], measured side by
side in one run (medians of several samples).

Trees: every extra empty; a two-item extra on every tenth node; the extra {'rows': 3, 'ok': True}
on every node (small dictionaries of str, int and bool, the common case, read natively); and an
extra on every node whose text holds set(), which only ast.literal_eval reads. That last tree is
read side by side with what the same texts cost through ast.literal_eval alone.

Run: python bench/bench_records.py   (add --quick for a 20,000-node tree)
"""

from __future__ import annotations

import ast
import json
import os
import pickle
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quobe  # noqa: E402
from common import interleaved_medians, median_time, row  # noqa: E402


def build_tree(n, fanout=10, extra_every=0, every_node=None):
    """A heap-shaped tree of n nodes (children of i are fanout*i+1 ...), built from events.

    Values are wall-clock-like timestamps; with extra_every, every extra_every-th node gets
    {"rows": i, "host": "db-3"} merged in at its finish; with every_node, every node gets a copy
    of that dictionary.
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
            if every_node is not None:
                fin = dict(every_node)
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

    print(
        f"{label}: {nodes} nodes, record {len(text.encode()) / 1e6:.2f} MB, "
        f"json {len(js) / 1e6:.2f} MB, pickle {len(pk) / 1e6:.2f} MB"
    )
    for key in (
        "serialize_tree_",
        "json.dumps",
        "pickle.dumps",
        "deserialize_tree_",
        "json.loads",
        "pickle.loads",
    ):
        row(key, times[key] * 1e3, "ms", f"{times[key] * 1e9 / nodes:.0f} ns/node")
    row(
        "json.dumps / serialize_tree_",
        times["json.dumps"] / times["serialize_tree_"],
        "x",
        "writing speed-up over json",
    )
    row("pickle.dumps / serialize_tree_", times["pickle.dumps"] / times["serialize_tree_"], "x")
    row(
        "json.loads / deserialize_tree_",
        times["json.loads"] / times["deserialize_tree_"],
        "x",
        "reading speed-up over json",
    )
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

    every = measure(
        "{'rows': 3, 'ok': True} on every node",
        build_tree(n, every_node={"rows": 3, "ok": True}),
        repeat,
    )
    print("an extra on every node, read natively:")
    row(
        "deserialize_tree_ / json.loads",
        every["deserialize_tree_"] / every["json.loads"],
        "x",
        "target <= 0.67",
    )
    row(
        "deserialize_tree_ / same with empty extras",
        every["deserialize_tree_"] / plain["deserialize_tree_"],
        "x",
        "target <= 3",
    )

    fallback_tree = build_tree(n, every_node={"rows": 3, "tags": set()})
    text = _quobe.serialize_tree_(fallback_tree)
    texts = [repr(dict(node.extra)) for node in all_nodes(fallback_tree.root) if node.extra]
    empty_text = _quobe.serialize_tree_(build_tree(n))

    def literal_eval_alone():
        # What reading these texts costs at the least without the native reader: the record
        # read with empty extras, plus literal_eval and dict() of every text, the dictionaries
        # kept until the end as the tree keeps them.
        tree = _quobe.deserialize_tree_(empty_text)
        kept = []
        for t in texts:
            value = ast.literal_eval(t)
            kept.append(value if isinstance(value, dict) else dict(value))
        return tree, kept

    fb = interleaved_medians(
        {
            "deserialize_tree_": (lambda: _quobe.deserialize_tree_(text), None),
            "empty extras + literal_eval of each text": (literal_eval_alone, None),
        },
        repeat,
    )
    print(
        f"texts only literal_eval reads ({{'rows': 3, 'tags': set()}}) on every node: "
        f"{len(texts)} texts"
    )
    for key, value in fb.items():
        row(key, value * 1e3, "ms", f"{value * 1e9 / len(texts):.0f} ns/text")
    row(
        "deserialize_tree_ / (empty extras + literal_eval)",
        fb["deserialize_tree_"] / fb["empty extras + literal_eval of each text"],
        "x",
        "target <= 1",
    )


def all_nodes(root):
    work = [root]
    while work:
        node = work.pop()
        yield node
        work.extend(node.nodes)


if __name__ == "__main__":
    main()
