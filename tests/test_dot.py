"""DOT export: Tree.to_dot_string, checked as text and by rendering it with Graphviz."""

from __future__ import annotations

import math
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest

from _quobe import Node, Tree

INF = math.inf
NAN = math.nan

OPENING = "digraph tree{\n"
SETTINGS = (
    "\tnode [shape={} margin=0 fontcolor=blue fontsize=9 width=0.5 style=filled]\n"
    "\tedge [fontsize=8]\n\trankdir=LR\n\n"
)
ROOT_STATEMENT = '\t"+" [shape="doublecircle" color="orange" style="filled" fillcolor="green"];\n'
RECORD = '[shape=record color=green style=filled fillcolor=yellow label="{} | {} "]'

_QUOTED = r'"((?:[^"\\]|\\.)*)"'
_NODE = re.compile(
    rf"\t{_QUOTED}(?:\[shape=record color=green style=filled fillcolor=yellow "
    rf'label="((?:[^"\\]|\\.)*) \| ([^ "]+) "\])?;\n',
    re.S,
)
_EDGE = re.compile(rf"\t{_QUOTED} -> {_QUOTED};\n", re.S)


def unescape(text: str) -> str:
    return re.sub(r"\\(.)", r"\1", text, flags=re.S)


class Dot:
    """A parsed export: node statements (id, record label and span text or None) and edges, in
    text order. Parsing consumes the whole text, so anything malformed or out of place fails."""

    def __init__(self, text: str, shape: str = "circle"):
        head = OPENING + SETTINGS.format(shape)
        assert text.startswith(head)
        assert text.endswith(";\n}")
        body = text[len(head) : -1]
        self.nodes: list[tuple[str, tuple[str, str] | None]] = []
        self.edges: list[tuple[str, str]] = []
        pos = 0
        while pos < len(body):  # node statements first ...
            if body.startswith(ROOT_STATEMENT, pos):
                self.nodes.append(("+", None))
                pos += len(ROOT_STATEMENT)
                continue
            m = _NODE.match(body, pos)
            if not m:
                break
            record = None if m.group(2) is None else (unescape(m.group(2)), m.group(3))
            self.nodes.append((unescape(m.group(1)), record))
            pos = m.end()
        while pos < len(body):  # ... then edge statements, to the end
            m = _EDGE.match(body, pos)
            assert m, f"unparsed text at {pos}: {body[pos : pos + 80]!r}"
            self.edges.append((unescape(m.group(1)), unescape(m.group(2))))
            pos = m.end()

    def ids(self) -> list[str]:
        return sorted(name for name, _ in self.nodes)

    def records(self) -> dict[str, tuple[str, str]]:
        return {name: record for name, record in self.nodes if record is not None}

    def edge_groups(self) -> list[tuple[str, list[str]]]:
        """Edges split into runs of one written parent, in text order."""
        groups: list[tuple[str, list[str]]] = []
        for parent, child in self.edges:
            if groups and groups[-1][0] == parent:
                groups[-1][1].append(child)
            else:
                groups.append((parent, [child]))
        return groups

    def edge_map(self) -> dict[str, list[str]]:
        groups = self.edge_groups()
        result = dict(groups)
        assert len(result) == len(groups), "an edge group is split"
        return result


def build(tree: Tree, layout) -> Tree:
    """Adds nested (name, start, end, [children]) tuples below the open node (discover/finish)."""
    for name, start, end, children in layout:
        tree.discover(name, start, {})
        build(tree, children)
        tree.finish(name, end, {})
    return tree


def worked_example() -> Tree:
    return build(Tree("job"), [("a", 1.0, 5.0, [("b", 1.5, 2.5, []), ("c", 3.0, 4.5, [])])])


WORKED_TEXT = (
    "digraph tree{\n"
    "\tnode [shape=circle margin=0 fontcolor=blue fontsize=9 width=0.5 style=filled]\n"
    "\tedge [fontsize=8]\n"
    "\trankdir=LR\n"
    "\n"
    '\t"b";\n'
    '\t"c"[shape=record color=green style=filled fillcolor=yellow label="c | 1.500000 "];\n'
    '\t"a";\n'
    '\t"+" [shape="doublecircle" color="orange" style="filled" fillcolor="green"];\n'
    '\t"a" -> "b";\n'
    '\t"a" -> "c";\n'
    '\t"+" -> "a";\n'
    "}"
)


def chain(depth: int, name=lambda i: f"d{i}") -> Tree:
    tree = Tree("deep", capacity=depth + 1)
    for i in range(depth):
        tree.discover(name(i), float(i), {})
    for i in reversed(range(depth)):
        tree.finish(name(i), 2.0 * depth - i, {})
    return tree


# ---------------------------------------------------------------------------------------------
# Text


def test_worked_example():
    tree = worked_example()
    before = str(tree), str(tree.root), str(tree.root.nodes[0])
    text = tree.to_dot_string()
    assert isinstance(text, str)
    # Every line byte for byte; statements may come in another order.
    assert sorted(text.split("\n")) == sorted(WORKED_TEXT.split("\n"))
    assert len(text) == len(WORKED_TEXT)
    dot = Dot(text)
    assert dot.ids() == ["+", "a", "b", "c"]
    assert dot.records() == {"c": ("c", "1.500000")}
    assert dot.edge_map() == {"a": ["b", "c"], "+": ["a"]}
    assert (str(tree), str(tree.root), str(tree.root.nodes[0])) == before
    assert tree.to_dot_string() == text


def test_new_tree_has_only_the_root_statement():
    assert Tree("t").to_dot_string() == OPENING + SETTINGS.format("circle") + ROOT_STATEMENT + "}"


@pytest.mark.parametrize(
    "shape, written",
    [
        ("box", "box"),
        ("box peripheries=2", "box peripheries=2"),  # verbatim: the caller's own argument
        ('box" color="red', 'box" color="red'),
        ("", ""),
        ("box\x00ignored", "box"),  # %s stops at a NUL byte
    ],
)
def test_node_shape_changes_only_the_settings_line(shape, written):
    tree = worked_example()
    default = tree.to_dot_string()
    text = tree.to_dot_string(node_shape=shape)
    assert text == default.replace("[shape=circle margin", f"[shape={written} margin", 1)


def test_node_shape_default_is_circle():
    tree = worked_example()
    assert tree.to_dot_string() == tree.to_dot_string("circle")


def test_shared_names_make_one_dot_node():
    tree = build(
        Tree(),
        [
            ("x", 1.0, 4.0, [("p", 1.0, 2.0, []), ("q", 2.0, 3.0, [])]),
            ("x", 5.0, 9.0, [("r", 5.0, 6.0, []), ("p", 6.0, 7.0, [])]),
        ],
    )
    dot = Dot(tree.to_dot_string())
    assert dot.ids() == ["+", "p", "q", "r", "x"]
    assert dot.edge_map() == {"+": ["x", "x"], "x": ["p", "q", "r", "p"]}


def test_edge_is_recorded_before_the_childs_subtree():
    # x -> [x -> [b], c]: the inner x's child b is met between the outer x's two children.
    tree = build(
        Tree(), [("x", 1.0, 9.0, [("x", 2.0, 3.0, [("b", 2.0, 2.5, [])]), ("c", 4.0, 5.0, [])])]
    )
    dot = Dot(tree.to_dot_string())
    assert dot.edge_map() == {"+": ["x"], "x": ["x", "b", "c"]}


def test_repeated_child_gives_repeated_edges():
    parent = Node("p", 0.0, 10.0)
    leaf = Node("l", 1.0, 2.0)
    parent.append(leaf)
    parent.append(leaf)
    tree = Tree()
    tree.root.append(parent)
    dot = Dot(tree.to_dot_string())
    assert sorted(dot.edge_groups()) == [("+", ["p"]), ("p", ["l", "l"])]


def test_shared_node_is_walked_once_per_path():
    shared = Node("s", 1.0, 9.0)
    shared.append(Node("leaf", 2.0, 3.0))
    a, b = Node("a", 0.0, 10.0), Node("b", 0.0, 10.0)
    a.append(shared)
    b.append(shared)
    tree = Tree()
    tree.root.append(a)
    tree.root.append(b)
    dot = Dot(tree.to_dot_string())
    assert dot.ids() == ["+", "a", "b", "leaf", "s"]
    assert dot.edge_map() == {"+": ["a", "b"], "a": ["s"], "b": ["s"], "s": ["leaf", "leaf"]}


def test_diamond_ladder_is_linear_in_paths():
    # Each level links both nodes of the next level: 2**levels paths to the bottom.
    levels = 10
    rows = [[Node(f"l{i}a", 0.0, 1.0), Node(f"l{i}b", 0.0, 1.0)] for i in range(levels)]
    for upper, lower in zip(rows, rows[1:]):
        for parent in upper:
            for child in lower:
                parent.append(child)
    tree = Tree()
    for top in rows[0]:
        tree.root.append(top)
    dot = Dot(tree.to_dot_string())
    assert len(dot.ids()) == 2 * levels + 1
    paths_to_level = [2 ** (i + 1) for i in range(levels)]
    assert len(dot.edges) == sum(paths_to_level)


@pytest.mark.parametrize(
    "layout, expected_records",
    [
        pytest.param(
            [("a", 1.0, 3.0, []), ("b", 5.0, 7.0, []), ("c", 0.0, 1.0, [])],
            {"a": ("a", "2.000000")},
            id="tie-goes-to-the-first-in-preorder",
        ),
        pytest.param(
            [("p", 0.0, 100.0, [("small", 1.0, 1.25, [])])],
            {"small": ("small", "0.250000")},
            id="parents-never-compete",
        ),
        pytest.param(
            [("a", 0.0, 1.0, []), ("Nonexistent", 0.0, 50.0, [])],
            {},
            id="longest-named-like-the-root-gets-no-record",
        ),
        pytest.param(
            [("n1", NAN, 1.0, []), ("n2", INF, INF, [])],
            {},
            id="nan-spans-never-win",
        ),
        pytest.param(
            [("neg", 5.0, 1.0, [])],
            {"neg": ("neg", "-4.000000")},
            id="negative-span-beats-the-floor",
        ),
        pytest.param(
            [("big", -1e20, 1e20, [])],
            {"big": ("big", f"{2e20:.6f}")},
            id="long-number",
        ),
    ],
)
def test_longest_leaf(layout, expected_records):
    dot = Dot(build(Tree(), layout).to_dot_string())
    assert dot.records() == expected_records


def test_names_beginning_with_none_are_drawn_as_the_root():
    tree = build(
        Tree(),
        [
            ("a", 0.0, 9.0, [("Nonexistent", 1.0, 8.0, [("x", 1.0, 2.0, [])])]),
            ("None", 0.0, 1.0, []),
        ],
    )
    text = tree.to_dot_string()
    dot = Dot(text)
    # "None" (root and leaf) and "Nonexistent" each give a root statement.
    assert dot.ids() == ["+", "+", "a", "x"]
    assert text.count(ROOT_STATEMENT) == 2
    groups = dot.edge_groups()
    assert sorted(groups) == sorted([("+", ["a", "None"]), ("a", ["Nonexistent"]), ("+", ["x"])])


@pytest.mark.parametrize("name", ["Non", "none", "NONE", "xNone", "Nonf"])
def test_only_the_exact_prefix_stands_for_the_root(name):
    dot = Dot(build(Tree(), [(name, 1.0, 2.0, [])]).to_dot_string())
    assert dot.ids() == sorted(["+", name])
    assert dot.records() == {name: (name, "1.000000")}


def test_root_with_another_name_and_no_winning_leaf_gets_the_record():
    tree = build(Tree(), [("n", NAN, 1.0, [])])
    tree.root.name = "R"
    dot = Dot(tree.to_dot_string())
    assert dot.records() == {"R": ("R", "-2147483648.000000")}
    assert dot.edge_map() == {"R": ["n"]}


def test_childless_root_competes_as_a_leaf():
    tree = Tree()
    tree.root = Node("solo", 1.0, 3.0)
    text = tree.to_dot_string()
    assert (
        text
        == OPENING
        + SETTINGS.format("circle")
        + '\t"solo"'
        + RECORD.format("solo", "2.000000")
        + ";\n}"
    )


def test_nul_byte_cuts_the_written_name():
    tree = build(Tree(), [("ab\x00cd", 0.0, 5.0, [("kid\x00", 1.0, 2.0, [])])])
    dot = Dot(tree.to_dot_string())
    assert dot.ids() == ["+", "ab", "kid"]
    assert dot.records() == {"kid": ("kid", "1.000000")}
    assert dot.edge_map() == {"+": ["ab"], "ab": ["kid"]}


def test_name_that_is_not_utf8_fails_decoding():
    tree = build(Tree(), [("ok", 1.0, 2.0, [])])
    tree.root.nodes[0].name = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        tree.to_dot_string()


@pytest.mark.slow
def test_line_too_long_to_format_raises():
    # A node statement longer than INT_MAX bytes fails as the formatter would (4 GB of memory).
    tree = Tree()
    tree.root.append(Node("h" * (2**31 - 3), 0.0, 0.0))
    with pytest.raises(RuntimeError, match=r"^Error during formatting\.$"):
        tree.to_dot_string()


def test_missing_root_raises_runtime_error():
    tree = Tree()
    tree.root = None
    with pytest.raises(RuntimeError, match="no root"):
        tree.to_dot_string()


# ---------------------------------------------------------------------------------------------
# Escaping

HOSTILE = [
    'a"b',
    "back\\slash",
    "ends\\",
    "\\",
    '\\"',
    "x|y{z}<w>",
    "{",
    "<port>",
    "\\N",
    "tab\\l",
    'q"] [color=red',
    '"; "+" -> "owned',
    "\u00e9t\u00e9 \u20ac",
]


def dot_escaped(name: str) -> str:
    return name.replace("\\", "\\\\").replace('"', '\\"')


def record_escaped(name: str) -> str:
    return re.sub(r'([\\"|{}<>])', r"\\\1", name)


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_names_are_escaped(name):
    tree = build(
        Tree(),
        [("p", 0.0, 9.0, [(name, 1.0, 2.0, []), ("short", 1.0, 1.5, [])]), (name, 0.0, 1.0, [])],
    )
    text = tree.to_dot_string()
    lines = text.split("\n")
    esc = dot_escaped(name)
    assert f'\t"{esc}"' + RECORD.format(record_escaped(name), "1.000000") + ";" in lines
    assert f'\t"p" -> "{esc}";' in lines
    assert f'\t"+" -> "{esc}";' in lines
    dot = Dot(text)
    assert dot.ids() == sorted(["+", "p", name, "short"])
    assert dot.records() == {name: (re.sub(r"\\(.)", r"\1", record_escaped(name)), "1.000000")}
    assert sorted(dot.edge_groups()) == sorted([("+", ["p", name]), ("p", [name, "short"])])


def test_hostile_parent_name_is_escaped_in_edges():
    name = 'pa"r\\ent'
    tree = build(Tree(), [(name, 0.0, 9.0, [("kid", 1.0, 2.0, [])])])
    assert '\t"pa\\"r\\\\ent" -> "kid";' in tree.to_dot_string().split("\n")


def test_names_without_special_characters_are_written_as_stored():
    # Only quotes and backslashes are escaped in identifiers, and record characters in the label.
    names = [
        "x->y",
        "with space",
        "dots.and-dashes",
        "[brackets]",
        "semi;colon",
        "a|b",
        "emoji \U0001f333",
    ]
    tree = build(Tree(), [(n, float(i), float(i) + 1.0 + i, []) for i, n in enumerate(names)])
    lines = tree.to_dot_string().split("\n")
    for n in names[:-1]:
        assert f'\t"{n}";' in lines
        assert f'\t"+" -> "{n}";' in lines
    last = names[-1]
    assert f'\t"{last}"' + RECORD.format(last, f"{len(names):.6f}") + ";" in lines


# ---------------------------------------------------------------------------------------------
# Cycles and depth


def test_self_cycle_raises_value_error():
    n = Node("loop", 1.0, 2.0)
    n.append(n)
    tree = Tree()
    tree.root.append(n)
    try:
        with pytest.raises(ValueError, match="cycle through node 'loop'"):
            tree.to_dot_string()
    finally:
        n.nodes = []  # break the cycle, which keeps itself alive


def test_cycle_below_the_top_raises_value_error():
    a, b, c = Node("a", 0.0, 1.0), Node("b", 0.0, 1.0), Node("c", 0.0, 1.0)
    a.append(b)
    b.append(Node("side", 0.0, 1.0))
    b.append(c)
    c.append(a)
    tree = Tree()
    tree.root.append(a)
    try:
        with pytest.raises(ValueError, match="cycle through node 'a'"):
            tree.to_dot_string()
    finally:
        c.nodes = []  # break the cycle, which keeps itself alive


def test_cycle_message_shows_unprintable_bytes_escaped():
    n = Node("\u00e9\n", 1.0, 2.0)
    n.append(n)
    tree = Tree()
    tree.root = n
    try:
        with pytest.raises(ValueError, match=re.escape("'\\xc3\\xa9\\x0a'")):
            tree.to_dot_string()
    finally:
        n.nodes = []  # break the cycle, which keeps itself alive


def test_cycle_through_the_root_raises_value_error():
    tree = Tree()
    child = Node("c", 0.0, 1.0)
    tree.root.append(child)
    child.append(tree.root)
    try:
        with pytest.raises(ValueError, match="cycle through node 'None'"):
            tree.to_dot_string()
    finally:
        child.nodes = []  # break the cycle, which keeps itself alive


def test_chain_of_a_million_levels():
    depth = 1_000_000
    tree = chain(depth)
    assert tree.depth == depth + 1
    text = tree.to_dot_string()
    assert text.count("\n") == 5 + (depth + 1) + depth
    assert '\t"+" -> "d0";\n' in text
    assert '\t"d998" -> "d999";\n' in text
    # Every node ends at 2 * depth - its index: the one leaf, at the bottom, spans 2.
    assert f'\t"d{depth - 1}"' + RECORD.format(f"d{depth - 1}", "2.000000") + ";\n" in text


# ---------------------------------------------------------------------------------------------
# Rendering with Graphviz


SVG = "{http://www.w3.org/2000/svg}"


def render(program: str, text: str) -> str:
    done = subprocess.run(
        [program, "-Tsvg"], input=text.encode("utf-8"), capture_output=True, timeout=120
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stderr == b""
    return done.stdout.decode("utf-8")


def drawn_labels(svg: str) -> list[tuple[str, ...]]:
    """The texts drawn in each node of the picture (titles keep escapes; texts do not)."""
    drawn = []
    for group in ET.fromstring(svg).iter(f"{SVG}g"):
        if group.get("class") == "node":
            drawn.append(tuple(t.text or "" for t in group.iter(f"{SVG}text")))
    return sorted(drawn)


def expected_labels(dot: Dot) -> list[tuple[str, ...]]:
    seen = {}
    for name, record in dot.nodes:
        seen[name] = (name,) if record is None else record
    for _parent, child in dot.edges:
        seen.setdefault(child, (child,))
    return sorted(seen.values())


def graph_cases():
    yield "worked-example", worked_example()
    yield "new-tree", Tree()
    wide = Tree("wide")
    for i in range(400):
        wide.discover(f"w{i}", float(i), {})
        wide.finish(f"w{i}", float(i) + 1.0 + (i % 7), {})
    yield "wide", wide
    yield (
        "shared-names",
        build(
            Tree(),
            [
                ("x", 1.0, 9.0, [("x", 2.0, 3.0, [("b", 2.0, 2.5, [])]), ("c", 4.0, 5.0, [])]),
                ("x", 5.0, 9.0, [("b", 5.0, 6.0, []), ("None", 6.0, 7.0, [])]),
            ],
        ),
    )
    yield "deep-chain", chain(300)
    yield (
        "hostile-names",
        build(Tree(), [(n, float(i), float(i) + 1.0, []) for i, n in enumerate(HOSTILE)]),
    )


@pytest.mark.graphviz
@pytest.mark.parametrize("case", [pytest.param(tree, id=label) for label, tree in graph_cases()])
def test_graphviz_renders_the_export(graphviz_dot, case):
    text = case.to_dot_string()
    drawn = drawn_labels(render(graphviz_dot, text))
    assert drawn == expected_labels(Dot(text))


@pytest.mark.graphviz
@pytest.mark.parametrize("name", HOSTILE)
def test_graphviz_draws_hostile_names_in_the_record(graphviz_dot, name):
    tree = build(Tree(), [(name, 1.0, 2.5, []), ("short", 1.0, 1.5, [])])
    drawn = drawn_labels(render(graphviz_dot, tree.to_dot_string()))
    assert drawn == sorted([("+",), (name, "1.500000"), ("short",)])


@pytest.mark.graphviz
def test_graphviz_worked_example_labels(graphviz_dot):
    drawn = drawn_labels(render(graphviz_dot, worked_example().to_dot_string()))
    assert drawn == [("+",), ("a",), ("b",), ("c", "1.500000")]
