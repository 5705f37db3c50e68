"""Property tests: random event streams and random node graphs against a plain-Python model of
tree building and of the node and tree records."""

from __future__ import annotations

import math
import os
import subprocess

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import _quobe
from shared import graphviz_dot_path

# Modest example counts keep the default run fast; QUOBE_PROPERTY_EXAMPLES raises them for a
# longer local run. Applied per test, so other test files keep their own hypothesis settings.
EXAMPLES = int(os.environ.get("QUOBE_PROPERTY_EXAMPLES", "60"))
# capfd is read afresh in every example, so sharing it across examples is sound.
PROFILE = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)

SPECIAL_FLOATS = [0.0, -0.0, 1e-07, 5e-324, 1e16, -1e300, math.inf, -math.inf, math.nan]

# Values of every kind, NaN, infinities and -0.0 included.
any_float = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats())
# A threshold that reads back (anything but NaN).
threshold_readable = st.one_of(
    st.sampled_from([0.0, -0.0, 1e-07, 1.0, math.inf, -math.inf]), st.floats(allow_nan=False)
)

# Literal values that ast.literal_eval reads back to the same text (no NaN or infinity, no sets,
# whose order of display may change when rebuilt).
finite_literal = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(-(2**80), 2**80)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=6)
    | st.binary(max_size=4),
    lambda inner: (
        st.lists(inner, max_size=3)
        | st.tuples(inner, inner)
        | st.dictionaries(st.text(max_size=4) | st.integers(-5, 5), inner, max_size=3)
    ),
    max_leaves=6,
)
readable_extra = st.dictionaries(
    st.text(max_size=5) | st.integers(-9, 9), finite_literal, max_size=3
)
# Any literal values, including ones that do not read back (NaN, infinities).
any_extra = st.dictionaries(st.text(max_size=5), finite_literal | any_float, max_size=3)

# Names the constructor accepts (no comma), with tabs, NULs, "None" prefixes and separators.
name_chars = st.sampled_from(list('ab Z0#%^*$[]\t\x00"\\é€😀')) | st.characters(
    blacklist_characters=",", blacklist_categories=("Cs",)
)
any_name = st.text(name_chars, max_size=6) | st.sampled_from(["None", "Nonexistent", "\t", ""])
readable_name = any_name.filter(lambda s: not any(c in s for c in ",[]$"))
readable_tid = st.text(max_size=8).filter(lambda s: "," not in s and "^" not in s)


def events(names, values, extras):
    """A list of building steps: discover, finish of the open top (or of a wrong name), and
    add_node of a complete node."""
    discover = st.tuples(st.just("discover"), names, values, extras)
    finish = st.tuples(st.just("finish"), values, extras)
    wrong = st.tuples(st.just("finish_wrong"), names, values, extras)
    add = st.tuples(st.just("add"), names, values, values, extras)
    return st.lists(st.one_of(discover, discover, finish, finish, wrong, add), max_size=30)


# --- a plain-Python model of tree building -------------------------------------------------------


class ModelNode:
    def __init__(self, name, start, end, extra):
        self.name, self.start, self.end, self.extra = name, start, end, dict(extra)
        self.nodes: list[ModelNode] = []


class ModelTree:
    def __init__(self, tid, extra, monotonic, threshold, mode):
        self.tid, self.extra, self.monotonic = tid, dict(extra), monotonic
        self.threshold, self.mode = threshold, mode
        self.count, self.depth = 0, 1
        self.root = ModelNode("None", math.inf, math.inf, {})
        self.stk = [self.root]

    def discover(self, name, value, extra):
        node = ModelNode(name, value, 0.0, extra)
        self.stk[-1].nodes.append(node)
        self.stk.append(node)
        self.count += 1

    def finish(self, value, extra):
        top = self.stk[-1]
        if self.mode == 0 and self.threshold > abs(value - top.start) and not top.nodes:
            top.name = "\t"
            self.stk.pop()
            if self.stk:
                parent = self.stk[-1]
                parent.nodes = [c for c in parent.nodes if c.name != "\t"]
            return
        top.end = value
        top.extra.update(extra)
        self.depth = max(self.depth, len(self.stk))
        self.stk.pop()

    def add_node(self, name, start, end, extra):
        if self.threshold > end - start:
            return False
        self.stk[-1].nodes.append(ModelNode(name, start, end, extra))
        self.count += 1
        return True


def extra_section(extra) -> str:
    if not extra:
        return "0#"
    text = str(extra)
    return f"{len(text.encode())}#{text}"


def model_node_text(node) -> str:
    out = []
    work = [(node, False)]
    while work:
        n, close = work.pop()
        if close:
            out.append("]")
            continue
        out.append(
            f"[{n.name},{n.start!r},{n.end!r},{getattr(n, 'nid', 0)}${extra_section(n.extra)}"
        )
        work.append((n, True))
        work.extend((c, False) for c in reversed(n.nodes))
    return "".join(out)


def model_tree_record(m: ModelTree) -> str:
    return (
        f"t1^{m.tid},,{m.mode},{m.count},{m.depth},{int(m.monotonic)},{m.threshold!r},"
        f"{extra_section(m.extra)}%n1*{model_node_text(m.root)}"
    )


def build(tid, extra, monotonic, threshold, mode, steps):
    """Feeds `steps` to a real tree and to the model; returns both."""
    tree = _quobe.Tree(tid, extra, monotonic, 4, threshold)
    tree.mode = mode
    model = ModelTree(tid, extra, monotonic, threshold, mode)
    open_names = []
    for step in steps:
        kind = step[0]
        if kind == "discover":
            _, name, value, ex = step
            tree.discover(name, value, dict(ex))
            model.discover(name, value, ex)
            open_names.append(name)
        elif kind == "finish" and open_names:
            _, value, ex = step
            tree.finish(open_names.pop(), value, ex)
            model.finish(value, ex)
        elif kind == "finish_wrong":
            _, name, value, ex = step
            expected_top = open_names[-1] if open_names else "None"
            if name == expected_top:
                continue
            before = _quobe.serialize_tree_(tree)
            with pytest.raises(
                RuntimeError, match="stk should be non-empty and name should match!"
            ):
                tree.finish(name, value, ex)
            assert _quobe.serialize_tree_(tree) == before
        elif kind == "add":
            _, name, start, end, ex = step
            node = _quobe.Node(name, start, end, dict(ex))
            assert tree.add_node(node) == model.add_node(name, start, end, ex)
    return tree, model


def all_nodes(root):
    seen, out, work = set(), [], [root]
    while work:
        n = work.pop()
        if id(n) in seen:
            continue
        seen.add(id(n))
        out.append(n)
        work.extend(n.nodes)
    return out


# --- event streams -------------------------------------------------------------------------------


@PROFILE
@given(
    tid=st.text(max_size=6),
    extra=any_extra,
    monotonic=st.booleans(),
    threshold=any_float,
    mode=st.integers(-(2**31), 2**31 - 1) | st.integers(0, 2),
    steps=events(any_name, any_float, any_extra),
)
def test_any_event_stream_builds_as_modelled_and_renders(
    capfd, tid, extra, monotonic, threshold, mode, steps
):
    tree, model = build(tid, extra, monotonic, threshold, mode, steps)
    capfd.readouterr()  # debug lines of the refused finishes
    # The record writer never fails and shows exactly the modelled tree (values and extras
    # that do not read back are still written).
    assert _quobe.serialize_tree_(tree) == model_tree_record(model)
    # Text forms and DOT never fail, whatever the names, values, modes and thresholds.
    text = str(tree)
    assert text == repr(tree) and text.startswith("(🌳 id=")
    for node in all_nodes(tree.root):
        assert str(node) == repr(node)
    dot = tree.to_dot_string()
    assert dot.startswith("digraph tree{\n") and dot.endswith("}")
    assert tree.to_dot_string("box").replace("shape=box ", "shape=circle ", 1) == dot


def render_with_graphviz(dot_text: str) -> None:
    dot = graphviz_dot_path()
    if dot is None:
        return
    # Graphviz is not built with the sanitizers: keep their runtime out of it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run(
        [dot, "-Tsvg"], input=dot_text.encode(), capture_output=True, env=env, timeout=60
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert b"<svg" in done.stdout


@settings(PROFILE, max_examples=max(1, EXAMPLES * 2 // 5))
@given(
    tid=readable_tid,
    extra=readable_extra,
    monotonic=st.booleans(),
    threshold=threshold_readable,
    mode=st.integers(0, 2),
    steps=events(readable_name, any_float, readable_extra),
)
def test_readable_trees_round_trip_and_render(capfd, tid, extra, monotonic, threshold, mode, steps):
    tree, model = build(tid, extra, monotonic, threshold, mode, steps)
    record = _quobe.serialize_tree_(tree)
    assert record == model_tree_record(model)
    copy = _quobe.deserialize_tree_(record)
    assert copy == tree and tree == copy
    assert _quobe.serialize_tree_(copy) == record
    import pickle

    assert pickle.loads(pickle.dumps(tree)) == tree
    into = _quobe.Tree("other")
    into.deserialize(record)
    assert into == tree
    # Text forms are valid UTF-8, and the DOT export renders.
    str(tree).encode("utf-8")
    for node in all_nodes(tree.root):
        str(node).encode("utf-8")
    dot = tree.to_dot_string()
    dot.encode("utf-8")
    render_with_graphviz(dot)
    assert capfd.readouterr().out.count("warning: ") == 0


# --- node graphs built with append ---------------------------------------------------------------


@st.composite
def node_graphs(draw):
    """Nodes 0..n-1 where a node appends only nodes of higher index (no cycle), often sharing
    them; the number of root-to-leaf paths stays small because each is written again."""
    n = draw(st.integers(1, 9))
    specs = [
        (
            draw(readable_name),
            draw(any_float),
            draw(any_float),
            draw(st.integers(0, 2**31 - 1)),
            draw(readable_extra),
        )
        for _ in range(n)
    ]
    edges = [
        sorted(draw(st.lists(st.integers(i + 1, n - 1), max_size=3))) if i + 1 < n else []
        for i in range(n)
    ]
    return specs, edges


def paths_below(edges):
    count = [1] * len(edges)
    for i in reversed(range(len(edges))):
        count[i] = 1 + sum(count[j] for j in edges[i])
    return count[0]


def make_graph(specs, edges):
    nodes = []
    for name, start, end, nid, extra in specs:
        node = _quobe.Node(name, start, end, dict(extra))
        node.nid = nid
        nodes.append(node)
    for i, kids in enumerate(edges):
        for j in kids:
            nodes[i].append(nodes[j])
    return nodes


@PROFILE
@given(graph=node_graphs(), other=node_graphs())
def test_shared_node_graphs_serialize_and_compare_consistently(graph, other):
    specs, edges = graph
    assume(paths_below(edges) <= 2000)
    nodes = make_graph(specs, edges)
    root = nodes[0]
    record = _quobe.serialize_node_(root)
    # Every path is written: the record is the model's text of the graph expanded into a tree.
    assert record == "n1*" + model_node_text(root)
    copy = _quobe.deserialize_node_(record)
    assert _quobe.serialize_node_(copy) == record
    # The copy holds separate nodes: a node shared by two parents comes back twice.
    assert len(all_nodes(copy)) == paths_below(edges)

    t1, t2 = _quobe.Tree("g"), _quobe.Tree("g")
    t1.root, t2.root = root, copy
    assert t1 == t2 and t2 == t1

    specs2, edges2 = other
    assume(paths_below(edges2) <= 2000)
    t3 = _quobe.Tree("g")
    t3.root = make_graph(specs2, edges2)[0]
    same = _quobe.serialize_node_(t3.root) == record
    # Equality is symmetric and agrees with the records of the two roots.
    assert (t1 == t3) == same == (t3 == t1)
