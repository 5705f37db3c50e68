"""The record family: node and tree records (float text, the extra section, writing, reading,
refusals, depth and cycles) and the ForestStats record."""

from __future__ import annotations

import copy
import math
import pickle
import random
import re
import struct

import pytest

import _quobe as q
from _quobe import ForestStats, Node, Tree, deserialize_forest_, serialize_forest_
from shared import (
    EXAMPLE_FIELDS,
    EXAMPLE_RECORD,
    FIELD_NAMES,
    INT_FIELDS,
    JOB42_RECORD,
    JOB_RECORD,
    SEP,
    fields_of,
    make_node,
    make_stats,
)

# ---------------------------------------------------------------------------------------------
# helpers


def shape(node):
    """A plain nested description of a node graph (for structural comparison)."""
    return (
        node.name,
        node.start if not math.isnan(node.start) else "nan",
        node.end if not math.isnan(node.end) else "nan",
        node.nid,
        str(node.extra),
        [shape(c) for c in node.nodes],
    )


def record_of_starts(values):
    """Float texts of `values` as the node record writes them (children's start fields)."""
    root = q.Node("r", 0.0, 0.0, {})
    for v in values:
        root.append(q.Node("", v, 0.0, {}))
    text = q.serialize_node_(root)
    body = text[len("n1*[r,0.0,0.0,0$0#") : -1]
    return [piece.split(",")[1] for piece in body[1:-1].split("][")] if values else []


def deep_chain_record(depth, name="a"):
    return "n1*" + f"[{name},0.0,1.0,0$0#" * depth + "]" * depth


# ---------------------------------------------------------------------------------------------
# float text


TRICKY_DOUBLES = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.1,
    0.2,
    0.3,
    1 / 3,
    2 / 3,
    10.5,
    3.75,
    100.0,
    1e-07,
    1e-05,
    1e-04,
    0.0001,
    0.00011,
    0.001,
    9.999999999999999e-05,
    9.99999999999999e-05,
    1e15,
    1e16,
    1.5e16,
    9999999999999998.0,
    999999999999999.9,
    123456789012345.6,
    1234567890123456.0,
    12345678901234567.0,
    2.0**53,
    2.0**53 + 2,
    2.0**63,
    2.0**64,
    1e22,
    1e23,
    1.7976931348623157e308,
    -1.7976931348623157e308,
    2.2250738585072014e-308,
    2.225073858507201e-308,
    5e-324,
    -5e-324,
    1e-323,
    4.9406564584124654e-324,
    1.5,
    -1.5e-10,
    5e-05,
    0.5e-4,
    123.456,
    1e100,
    1e-100,
    1.0000000000000002,
    0.9999999999999999,
    1234.5678e10,
    6.02214076e23,
    1.602176634e-19,
    float("inf"),
    float("-inf"),
    float("nan"),
]


def test_float_text_matches_repr_on_tricky_values():
    assert record_of_starts(TRICKY_DOUBLES) == [repr(v) for v in TRICKY_DOUBLES]


def test_float_text_matches_repr_on_random_doubles():
    rng = random.Random(20240601)
    values = [
        struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(3000)
    ]
    values += [rng.uniform(-1e6, 1e6) for _ in range(1000)]
    values += [rng.random() * 10.0 ** rng.randint(-8, 20) for _ in range(2000)]
    values += [float(rng.randint(0, 10**17)) for _ in range(500)]
    assert record_of_starts(values) == [repr(v) for v in values]


def test_float_text_matches_repr_on_thousandths():
    # The recorder's values: whole nanoseconds given in microseconds, and their neighbours.
    rng = random.Random(11)
    counts = [rng.randint(-(2**50), 2**50) for _ in range(3000)]
    counts += [rng.randint(0, 10**7) for _ in range(2000)]
    counts += [1, -1, 10, 100, 999, 1000, 1001, 1099511627776000, 1099511627775999, 2**53]
    values = [count / 1000 for count in counts]
    values += [math.nextafter(v, math.inf) for v in values[:500]]
    values += [2.0**40, -(2.0**40), 2.0**40 - 0.001, 0.001, 0.0005, 12345.0]
    assert record_of_starts(values) == [repr(v) for v in values]


def test_float_text_reads_back_to_the_same_double():
    rng = random.Random(7)
    values = [
        struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(2000)
    ]
    values += [v for v in TRICKY_DOUBLES]
    root = q.Node("r", 0.0, 0.0, {})
    for v in values:
        root.append(q.Node("", v, -v, {}))
    back = q.deserialize_node_(q.serialize_node_(root))
    for v, node in zip(values, back.nodes):
        if math.isnan(v):
            assert math.isnan(node.start) and math.isnan(node.end)
        else:
            assert struct.pack("<d", node.start) == struct.pack("<d", v)
            assert struct.pack("<d", node.end) == struct.pack("<d", -v)


# ---------------------------------------------------------------------------------------------
# node record: writing


def test_worked_example_writes_and_reads_back(job_node):
    assert q.serialize_node_(job_node) == JOB_RECORD
    back = q.deserialize_node_(JOB_RECORD)
    assert shape(back) == shape(job_node)
    assert [c.name for c in back.nodes] == ["a", "b"]
    assert back.nodes[1].nodes[0].extra == {"n": 1}


def test_virtual_node_and_none():
    assert q.serialize_node_(q.create_virtual_node_()) == "n1*[None,inf,inf,0$0#]"
    assert q.serialize_node_(None) == "n1*"


def test_writing_does_not_change_the_node(job_node):
    before = shape(job_node)
    extra = job_node.extra
    q.serialize_node_(job_node)
    assert shape(job_node) == before and job_node.extra is extra


def test_shared_node_is_written_once_per_path_and_read_back_as_copies():
    shared = make_node("s", 1.0, 2.0, 5, children=[make_node("leaf", 1.5, 1.6)])
    top = make_node("top", 0.0, 3.0, children=[shared, shared])
    text = q.serialize_node_(top)
    assert (
        text
        == "n1*[top,0.0,3.0,0$0#[s,1.0,2.0,5$0#[leaf,1.5,1.6,0$0#]][s,1.0,2.0,5$0#[leaf,1.5,1.6,0$0#]]]"  # noqa: E501
    )
    back = q.deserialize_node_(text)
    assert back.nodes[0] is not back.nodes[1]
    assert shape(back.nodes[0]) == shape(back.nodes[1])


def test_diamond_graph_is_written_per_path():
    # Each level's two nodes both point at the whole level below: 2**levels paths to the bottom.
    below = make_node("bottom", 0.0, 1.0)
    levels = 12
    for k in range(levels):
        left = make_node(f"l{k}", 0.0, 1.0, children=[below])
        right = make_node(f"r{k}", 0.0, 1.0, children=[below])
        below = make_node(f"m{k}", 0.0, 1.0, children=[left, right])
    text = q.serialize_node_(below)
    assert text.count("[bottom,") == 2**levels
    assert q.serialize_node_(q.deserialize_node_(text)) == text


def test_name_with_invalid_utf8_bytes_raises_unicode_decode_error():
    node = q.Node("x", 0.0, 1.0, {})
    node.name = b"bad\xff"
    with pytest.raises(UnicodeDecodeError):
        q.serialize_node_(node)


def test_error_from_str_of_an_extra_value_propagates():
    class Loud:
        def __repr__(self):
            raise KeyError("no text for you")

    node = make_node("n", 0.0, 1.0, extra={"v": Loud()})
    with pytest.raises(KeyError, match="no text for you"):
        q.serialize_node_(node)


def test_repr_that_rewires_the_graph_while_writing_does_not_crash():
    top = make_node("top", 0.0, 9.0)
    kids = [make_node(f"k{i}", 0.0, 1.0) for i in range(5)]

    class Rewire:
        def __repr__(self):
            top.nodes = []
            for k in kids:
                k.nodes = []
            return "r"

    kids[0].extra = {"x": Rewire()}
    for k in kids:
        top.append(k)
    text = q.serialize_node_(top)
    # The pending children were taken before the rewiring; the record stays well formed.
    assert text.startswith("n1*[top,0.0,9.0,0$0#[k0,0.0,1.0,0$8#{'x': r}]")
    assert text.count("[") == text.count("]") == 6


# ---------------------------------------------------------------------------------------------
# node record: reading


def test_reading_a_single_node():
    node = q.deserialize_node_("n1*[a,1.0,2.0,7$0#]")
    assert (node.name, node.start, node.end, node.nid, node.extra, node.nodes) == (
        "a",
        1.0,
        2.0,
        7,
        {},
        [],
    )


def test_every_read_node_has_its_own_new_dictionary():
    node = q.deserialize_node_("n1*[a,1.0,2.0,7$0#[b,1.0,2.0,0$0#][c,1.0,2.0,0$0#]]")
    dicts = [node.extra] + [c.extra for c in node.nodes]
    assert len({id(d) for d in dicts}) == 3


@pytest.mark.parametrize(
    "text, expected",
    [
        ("x1*[a,1.0,2.0,7$0#]", ("a", 1.0, 2.0, 7)),  # the kind letter is not examined
        ("n01*[a,1.0,2.0,7$0#]", ("a", 1.0, 2.0, 7)),
        ("n 1*[a,1.0,2.0,7$0#]", ("a", 1.0, 2.0, 7)),
        ("n1*[a,1.0,2.0,1$0#][b,1.0,2.0,2$0#]", ("a", 1.0, 2.0, 1)),  # first top-level node only
        ("n1*[a,1.0,2.0,1$0#", ("a", 1.0, 2.0, 1)),  # missing "]" accepted
        ("n1*[a,1.0,2.0,1$0#]]]]", ("a", 1.0, 2.0, 1)),  # surplus "]" ignored
        ("n1*xy[a,1.0,2.0,1$0#]", ("xya", 1.0, 2.0, 1)),  # bytes before "[" join the name
        ("n1*[a,1.0,2.0,1,extra,fields$0#]", ("a", 1.0, 2.0, 1)),  # further fields ignored
        ("n1*[a, 1.5,+2.5,  3$0#]", ("a", 1.5, 2.5, 3)),  # white space and "+" as stod/stoi
        ("n1*[a,1.5xyz,0x10,12abc$0#]", ("a", 1.5, 16.0, 12)),  # longest number, hex float
        ("n1*[a,1.0,2.0,-1$0#]", ("a", 1.0, 2.0, 4294967295)),  # signed nid into unsigned
        ("n1*[a,1.0,2.0,1$2junk#{}]", ("a", 1.0, 2.0, 1)),  # length text read as stoi reads it
        ("n1*[a,1.0,2.0,1$0#]xyz", ("a", 1.0, 2.0, 1)),
        ("n1*[,inf,-inf,0$0#]", ("", math.inf, -math.inf, 0)),
    ],
)
def test_lenient_reading(text, expected):
    node = q.deserialize_node_(text)
    assert (node.name, node.start, node.end, node.nid) == expected


def test_structure_of_lenient_reading():
    node = q.deserialize_node_("n1*[a,1.0,2.0,1$0#[b,1.0,2.0,2$0#]]][c,1.0,2.0,3$0#]")
    assert [c.name for c in node.nodes] == ["b"]
    node = q.deserialize_node_("n1*[a,1.0,2.0,1$0#[b,1.0,2.0,2$0#")
    assert [c.name for c in node.nodes] == ["b"]


@pytest.mark.parametrize("value", [-0.0, 1e-07, 1e16, 5e-324, 2.2250738585072014e-308, math.nan])
def test_special_doubles_read_back(value):
    node = q.deserialize_node_(q.serialize_node_(q.Node("v", value, value, {})))
    assert struct.pack("<d", node.start) == struct.pack("<d", value) or (
        math.isnan(value) and math.isnan(node.start)
    )


def test_no_star_raises_value_error_with_the_whole_input():
    with pytest.raises(ValueError) as info:
        q.deserialize_node_("abc")
    assert str(info.value) == "abc"
    long_text = "[a,1.0,2.0,7$0#]" * 50
    with pytest.raises(ValueError) as info:
        q.deserialize_node_(long_text)
    assert str(info.value) == long_text


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("n2*[a,1.0,2.0,7$0#]", ValueError, "unsupported version 2"),
        ("n0*[a,1.0,2.0,7$0#]", ValueError, "unsupported version 0"),
        ("n*[a,1.0,2.0,7$0#]", ValueError, "version is not a number"),
        ("*[a,1.0,2.0,7$0#]", ValueError, "version is not a number"),
        ("nv1*[a,1.0,2.0,7$0#]", ValueError, "version is not a number"),
        ("n99999999999*[a,1.0,2.0,7$0#]", IndexError, "version is out of range"),
        ("n1*", ValueError, "no node after"),
        ("n1*]]]", ValueError, "no node after"),
        ("n1*abc", ValueError, "no node after"),
        ("n1*a,1.0,2.0,7$0#", ValueError, "no node after"),
        ("n1*[a,1.0,2.0$0#]", ValueError, "needs name,start,end,nid"),
        ("n1*[$0#]", ValueError, "needs name,start,end,nid"),
        ("n1*[a,1.0,2.0,7$0#][b$0#]", ValueError, "needs name,start,end,nid"),
        ("n1*[a,1.0,2.0,7$0]", ValueError, "has no '#'"),
        ("n1*[a,1.0,2.0,7$", ValueError, "has no '#'"),
        ("n1*[a,1.0,2.0,7$#]", ValueError, "extra length is not a number"),
        ("n1*[a,1.0,2.0,7$-3#]]]]]", ValueError, "negative extra length"),
        ("n1*[a,1.0,2.0,7$50#{'k': 1}]", ValueError, "runs past the end"),
        ("n1*[a,1.0,2.0,7$2#{}", ValueError, None),  # fits exactly: read, then no "]" needed
        ("n1*[a,1.0,2.0,7$3#{}", ValueError, "runs past the end"),
        ("n1*[a,1.0,2.0,7$99999999999#]", IndexError, "extra length is out of range"),
        ("n1*[a,x,2.0,7$0#]", ValueError, "start is not a number: 'x'"),
        ("n1*[a,1.0,,7$0#]", ValueError, "end is not a number"),
        ("n1*[a,1.0,2.0,x$0#]", ValueError, "nid is not a number"),
        ("n1*[a,1e999,2.0,7$0#]", IndexError, "start is out of range"),
        ("n1*[a,1.0,-1e999,7$0#]", IndexError, "end is out of range"),
        ("n1*[a,1.0,1e-400,7$0#]", IndexError, "end is out of range"),
        ("n1*[a,1.0,2.0,4294967295$0#]", IndexError, "nid is out of range"),
        ("n1*[a,1.0,2.0,2147483648$0#]", IndexError, "nid is out of range"),
    ],
)
def test_malformed_node_records_are_refused(text, error, message):
    if message is None:
        # A control case next to the refusals: the exact length is accepted.
        assert q.deserialize_node_(text).name == "a"
        return
    with pytest.raises(error, match=re.escape(message)):
        q.deserialize_node_(text)


def test_nid_above_int32_is_written_in_full_and_refused_on_reading():
    node = q.Node("a", 1.0, 2.0, {})
    node.nid = 4294967295
    text = q.serialize_node_(node)
    assert text == "n1*[a,1.0,2.0,4294967295$0#]"
    with pytest.raises(IndexError):
        q.deserialize_node_(text)
    node.nid = 2147483647
    assert q.deserialize_node_(q.serialize_node_(node)).nid == 2147483647


@pytest.mark.parametrize("bad", [b"n1*[a,1.0,2.0,7$0#]", 5, None, ["n1*"]])
def test_reader_takes_only_str(bad):
    with pytest.raises(TypeError):
        q.deserialize_node_(bad)


def test_comma_and_brackets_in_names_are_written_unchanged_and_misread():
    node = q.Node("x", 1.0, 2.0, {})
    node.name = "a,b"
    text = q.serialize_node_(node)
    assert text == "n1*[a,b,1.0,2.0,0$0#]"
    with pytest.raises(ValueError, match="start is not a number: 'b'"):
        q.deserialize_node_(text)
    node.name = "p[q"
    back = q.deserialize_node_(q.serialize_node_(node))
    # "[" opened a second node inside an unnamed first one, and "p" joined the second's name.
    assert back.name == "" and [(c.name, c.start) for c in back.nodes] == [("pq", 1.0)]


# ---------------------------------------------------------------------------------------------
# the extra section


@pytest.mark.parametrize(
    "extra",
    [
        {"k": "v"},
        {"s": "[]$,#%^*", "t": "]]]]", "u": "$$$", 1: "#9#"},
        {"ünï": "côdé ✓ 🌳", "emoji": "🆃🆃"},
        {"nested": {"a": [1, 2, (3, 4)], "b": {"c": None}}, "f": 1.5, "neg": -0.0, "big": 10**30},
        {"bools": [True, False], "bytes": b"\x00\xff", "set": {1, 2}},
        {(1, "a"): "tuple key"},
    ],
)
def test_dictionary_texts_read_back_unchanged(extra):
    node = make_node("n", 0.0, 1.0, extra=extra, children=[make_node("after", 0.5, 0.6, 3)])
    text = q.serialize_node_(node)
    expected_length = len(str(extra).encode("utf-8"))
    assert f"${expected_length}#{extra}" in text
    back = q.deserialize_node_(text)
    assert back.extra == extra and str(back.extra) == str(extra)
    assert [(c.name, c.nid) for c in back.nodes] == [("after", 3)]


def test_empty_dictionary_is_always_0_hash():
    class Odd(dict):
        pass

    node = make_node("n", 0.0, 1.0, extra=Odd())
    assert q.serialize_node_(node) == "n1*[n,0.0,1.0,0$0#]"


class DefaultRepr:
    pass


@pytest.mark.parametrize(
    "value, error_prefix",
    [
        (DefaultRepr(), "SyntaxError: invalid syntax"),
        (float("inf"), "ValueError: malformed node or string"),
    ],
)
def test_unreadable_values_give_warning_and_empty_extra(capfd, value, error_prefix):
    bad = make_node("bad", 1.0, 2.0, 1, extra={"v": value})
    good = make_node("good", 2.0, 3.0, 2, extra={"ok": 1})
    top = make_node("top", 0.0, 5.0, 0, children=[bad, good])
    text = q.serialize_node_(top)  # writing does not complain
    capfd.readouterr()
    back = q.deserialize_node_(text)
    out = capfd.readouterr().out
    dict_text = str({"v": value})
    assert out.startswith(f"warning: {dict_text}, error: {error_prefix}")
    assert out.endswith("\n") and out.count("\n") == 1
    assert back.nodes[0].extra == {}
    assert (back.nodes[1].name, back.nodes[1].extra) == ("good", {"ok": 1})


@pytest.mark.parametrize(
    "dict_text, expected, warning",
    [
        ("[('k', 1), (2, 3)]", {"k": 1, 2: 3}, None),  # pairs become a dictionary
        ("{}", {}, None),
        ("5", {}, "error: TypeError: "),
        ("[1, 2]", {}, "error: TypeError: "),
        ("{'k': ", {}, "error: SyntaxError: "),
        ("__import__('os')", {}, "error: ValueError: malformed node or string"),
    ],
)
def test_dictionary_text_forms(capfd, dict_text, expected, warning):
    length = len(dict_text.encode())
    node = q.deserialize_node_(f"n1*[a,1.0,2.0,1${length}#{dict_text}]")
    out = capfd.readouterr().out
    assert node.extra == expected
    if warning is None:
        assert out == ""
    else:
        assert out.startswith(f"warning: {dict_text}, {warning}") and out.count("\n") == 1


def test_length_cutting_a_character_gives_warning(capfd):
    text = "{'k': 'é'}"  # the é is bytes 7 and 8; a length of 8 cuts it in two
    node = q.deserialize_node_(f"n1*[a,1.0,2.0,1$8#{text}[b,1.0,2.0,2$0#]]")
    out = capfd.readouterr().out
    assert out.startswith("warning: {'k': '") and "error: UnicodeDecodeError: " in out
    assert node.extra == {}
    # Reading goes on after the cut text: the leftover bytes join the next node's name.
    assert [(c.start, c.end, c.nid) for c in node.nodes] == [(1.0, 2.0, 2)]


def test_warning_goes_to_file_descriptor_one_not_sys_stdout(capfd, monkeypatch):
    import io
    import sys

    python_level = io.StringIO()
    monkeypatch.setattr(sys, "stdout", python_level)
    q.deserialize_node_("n1*[a,1.0,2.0,1$3#{1}]")  # a set is not a dictionary
    assert python_level.getvalue() == ""
    out = capfd.readouterr().out
    assert out.startswith("warning: {1}, error: TypeError: ")


def test_failed_import_of_ast_reaches_the_caller(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "ast", None)
    with pytest.raises(ImportError):
        q.deserialize_node_("n1*[a,1.0,2.0,1$8#{'k': 1}]")
    # Without a dictionary text nothing is imported.
    assert q.deserialize_node_("n1*[a,1.0,2.0,1$0#]").name == "a"


# ---------------------------------------------------------------------------------------------
# tree record


def test_tmp_tree_record():
    assert q.serialize_tree_(q.create_tmp_tree()) == "t1^,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]"


def test_job42_tree_record_round_trip(job42_tree):
    assert q.serialize_tree_(job42_tree) == JOB42_RECORD
    back = q.deserialize_tree_(JOB42_RECORD)
    assert back == job42_tree
    assert q.serialize_tree_(back) == JOB42_RECORD
    assert (
        back.tid == "job42" and back.extra == {"host": "x"} and back.count == 1 and back.depth == 2
    )


def test_reading_an_empty_text():
    fresh = q.deserialize_tree_("")
    assert fresh == q.create_tmp_tree()
    assert fresh.is_valid() and fresh.stk[0] is fresh.root
    tree = q.Tree("keep", {"a": 1})
    root, extra = tree.root, tree.extra
    assert tree.deserialize("") is None
    assert tree.tid == "keep" and tree.root is root and tree.extra is extra


@pytest.mark.parametrize(
    "text", ["x", "T1^,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]", " t1^", "n1*[a,1.0,2.0,7$0#]"]
)
def test_first_byte_not_t_raises_value_error_with_the_whole_input(text):
    with pytest.raises(ValueError) as info:
        q.deserialize_tree_(text)
    assert str(info.value) == text
    tree = q.Tree("keep")
    with pytest.raises(ValueError) as info:
        tree.deserialize(text)
    assert str(info.value) == text and tree.tid == "keep"


def test_monotonic_field():
    tree = q.Tree("m")
    tree.non_mono()
    text = q.serialize_tree_(tree)
    assert text.startswith("t1^m,,0,0,1,0,1e-07,")
    back = q.deserialize_tree_(text)
    assert back == tree and back != q.Tree("m")
    seven = q.deserialize_tree_("t1^m,,0,0,1,7,1e-07,0#%n1*[None,inf,inf,0$0#]")
    assert seven == q.Tree("m")


def test_tree_extra_with_separators_and_header_numbers_read_back():
    tree = q.Tree("t", {"a,b": "^#%", "c": "n1*[x,1,2,3$0#]", "d": "🆃,,^"})
    tree.mode = -3
    tree.count = -2147483648
    tree.depth = 2147483647
    text = q.serialize_tree_(tree)
    assert ",-3,-2147483648,2147483647," in text
    back = q.deserialize_tree_(text)
    assert back == tree
    assert (back.mode, back.count, back.depth, back.extra) == (
        -3,
        -2147483648,
        2147483647,
        tree.extra,
    )
    assert q.serialize_tree_(back) == text
    assert back.root.name == "None" and back.root.start == math.inf and back.root.end == math.inf


def test_depth_above_int32_is_written_and_refused():
    tree = q.Tree("d")
    tree.depth = 4294967295
    text = q.serialize_tree_(tree)
    assert text.startswith("t1^d,,0,0,4294967295,")
    with pytest.raises(IndexError, match="depth is out of range"):
        q.deserialize_tree_(text)


def test_tid_with_comma_or_caret():
    tree = q.Tree("a,b")
    # Every later piece shifts: the threshold piece now holds "1e-07,0#%...", whose length
    # text "1e-07,0" reads as 1, so the byte after the supposed dictionary is not "%".
    with pytest.raises(ValueError, match="expected '%'"):
        q.deserialize_tree_(q.serialize_tree_(tree))
    tree = q.Tree("a^b")
    assert q.deserialize_tree_(q.serialize_tree_(tree)).tid == "a"


def test_zin_threshold_round_trip():
    for value in [0.0, -0.0, 1e-07, 0.25, 1e300, math.inf]:
        tree = q.Tree("z", zin_threshold=value)
        back = q.deserialize_tree_(q.serialize_tree_(tree))
        assert back == tree
    nan_tree = q.Tree("z", zin_threshold=math.nan)
    assert ",nan,0#%" in q.serialize_tree_(nan_tree)


def test_rootless_tree_is_written_with_bare_node_record_and_refused_on_reading():
    tree = q.Tree("r")
    tree.root = None
    text = q.serialize_tree_(tree)
    assert text == "t1^r,,0,0,1,1,1e-07,0#%n1*"
    with pytest.raises(ValueError, match="no node after"):
        q.deserialize_tree_(text)


def test_serialize_tree_refuses_none_and_other_types():
    with pytest.raises(TypeError):
        q.serialize_tree_(None)
    with pytest.raises(TypeError):
        q.serialize_tree_(q.Node())
    with pytest.raises(TypeError):
        q.deserialize_tree_(b"t1^")
    with pytest.raises(TypeError):
        q.Tree().deserialize(None)


def test_stack_after_reading(job42_tree):
    fresh = q.deserialize_tree_(JOB42_RECORD)
    assert len(fresh.stk) == 1 and fresh.stk[0] is not fresh.root
    assert fresh.stk[0].name == "None"

    tree = q.Tree("other")
    tree.discover("open", 1.0, {})
    stack = tree.stk
    tree.deserialize(JOB42_RECORD)
    assert [n is s for n, s in zip(tree.stk, stack)] == [True, True]
    assert tree == job42_tree


GOOD_HEADER = "t1^tid,tag,5,6,7,0,0.5,"


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("t2^a,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]", ValueError, "unsupported version 2"),
        ("t^a,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]", ValueError, "version is not a number"),
        (
            "t99999999999^a,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]",
            IndexError,
            "version is out of range",
        ),
        ("t1^a,,0,0,1,1,1e-07", ValueError, "eight comma-separated pieces, found 7"),
        ("t", ValueError, "eight comma-separated pieces, found 1"),
        ("t1a,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]", ValueError, "no '^'"),
        ("t1^a,,0,0,1,1,1e-07,0%n1*", ValueError, "has no '#'"),
        # the first "#" is inside the node record: its length text reads as 0, then no "%"
        ("t1^a,,0,0,1,1,1e-07,0%n1*[None,inf,inf,0$0#]", ValueError, "expected '%'"),
        ("t1^a,,0,0,1,1,1e-07,", ValueError, "has no '#'"),
        ("t1^a,,0,0,1,1,1e-07,-1#%n1*[None,inf,inf,0$0#]", ValueError, "negative extra length"),
        (
            "t1^a,,0,0,1,1,1e-07,x#%n1*[None,inf,inf,0$0#]",
            ValueError,
            "extra length is not a number",
        ),
        ("t1^a,,0,0,1,1,1e-07,0#", IndexError, "runs past the end"),
        ("t1^a,,0,0,1,1,1e-07,2#{}", IndexError, "runs past the end"),
        ("t1^a,,0,0,1,1,1e-07,900#{}%n1*", IndexError, "runs past the end"),
        ("t1^a,,0,0,1,1,1e-07,0#{}%n1*[None,inf,inf,0$0#]", ValueError, "expected '%'"),
        ("t1^a,,0,0,1,1,1e-07,1#{}%n1*[None,inf,inf,0$0#]", ValueError, "expected '%'"),
        ("t1^a,,0,0,1,1,1e-07,0#%[None,inf,inf,0$0#]", ValueError, "[None,inf,inf,0$0#]"),
        ("t1^a,,0,0,1,1,1e-07,0#%n1*", ValueError, "no node after"),
        ("t1^a,,0,0,1,1,1e-07,0#%n2*[None,inf,inf,0$0#]", ValueError, "unsupported version 2"),
        ("t1^a,,0,0,1,1,1e-07,0#%n1*[None,inf,inf$0#]", ValueError, "needs name,start,end,nid"),
        ("t1^a,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0]", ValueError, "has no '#'"),
        ("t1^a,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$-5#]", ValueError, "negative extra length"),
        ("t1^a,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$9#{}]", ValueError, "runs past the end"),
        (
            "t1^a,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#[b,1.0,2.0$0#]]",
            ValueError,
            "needs name,start,end,nid",
        ),
    ],
)
def test_malformed_tree_records_change_nothing(text, error, message):
    with pytest.raises(error, match=re.escape(message)):
        q.deserialize_tree_(text)
    tree = q.deserialize_tree_(GOOD_HEADER + "8#{'a': 1}%" + JOB_RECORD)
    before = q.serialize_tree_(tree)
    root, extra, stack = tree.root, tree.extra, tree.stk
    with pytest.raises(error, match=re.escape(message)):
        tree.deserialize(text)
    assert q.serialize_tree_(tree) == before
    assert tree.root is root and tree.extra is extra and tree.stk == stack


def test_number_failure_in_header_keeps_earlier_fields():
    tree = q.Tree("old", {"x": 1})
    tree.mode = 9
    root = tree.root
    with pytest.raises(ValueError, match="count is not a number"):
        tree.deserialize("t1^new,newtag,4,x,3,0,0.5,0#%n1*[None,inf,inf,0$0#]")
    assert (tree.tid, tree.mode) == ("new", 4)  # assigned before the failing field
    assert (tree.count, tree.depth, tree.extra, tree.root is root) == (0, 1, {"x": 1}, True)
    text = q.serialize_tree_(tree)
    assert text.startswith("t1^new,newtag,4,0,1,1,1e-07,")  # tag changed too, the rest did not


def test_number_failure_in_node_record_keeps_header_and_extra():
    tree = q.Tree("old", {"x": 1})
    root = tree.root
    with pytest.raises(IndexError, match="start is out of range"):
        tree.deserialize("t1^new,,2,3,4,0,0.5,8#{'y': 2}%n1*[None,inf,inf,0$0#[b,1e999,2.0,0$0#]]")
    assert (tree.tid, tree.mode, tree.count, tree.depth, tree.extra) == ("new", 2, 3, 4, {"y": 2})
    assert tree.root is root


def test_tree_pickle_and_copy(job42_tree):
    back = pickle.loads(pickle.dumps(job42_tree))
    assert back == job42_tree and q.serialize_tree_(back) == JOB42_RECORD
    assert copy.deepcopy(job42_tree) == job42_tree
    node_copy = pickle.loads(pickle.dumps(job42_tree.root))
    assert q.serialize_node_(node_copy) == q.serialize_node_(job42_tree.root)


# ---------------------------------------------------------------------------------------------
# random round trips

NAME_CHARS = "abcxyzé🌳 _-.:;!?*^#%'\"\\{}()<>|\t"


def random_extra(rng):
    def value(level):
        kind = rng.randrange(8 if level < 2 else 5)
        if kind == 0:
            return rng.randint(-(10**20), 10**20)
        if kind == 1:
            return rng.choice([0.5, -0.0, 1e-07, 1e300, rng.uniform(-1e9, 1e9)])
        if kind == 2:
            return "".join(rng.choice(NAME_CHARS + "[]$,") for _ in range(rng.randrange(6)))
        if kind == 3:
            return rng.choice([None, True, False, b"\x00[]$"])
        if kind == 4:
            return rng.random()
        if kind == 5:
            return [value(level + 1) for _ in range(rng.randrange(3))]
        if kind == 6:
            return tuple(value(level + 1) for _ in range(rng.randrange(3)))
        return {str(k): value(level + 1) for k in range(rng.randrange(3))}

    if rng.random() < 0.6:
        return {}
    return {
        rng.choice(["k", "é", "a,b", "#", 1, 2.5]): value(0) for _ in range(rng.randrange(1, 4))
    }


def random_tree(rng):
    tree = q.Tree(
        "".join(rng.choice("abc-_. é") for _ in range(rng.randrange(6))),
        random_extra(rng),
        monotonic=rng.random() < 0.5,
        zin_threshold=rng.choice([1e-07, 0.0, 0.5]),
    )
    tree.mode = rng.choice([0, 1, 2, -7])
    open_names = []
    t = 0.0
    for _ in range(rng.randrange(1, 60)):
        t += rng.choice([0.0, 1e-09, 0.25, rng.random()])
        action = rng.random()
        if action < 0.45 or not open_names:
            name = "".join(rng.choice(NAME_CHARS) for _ in range(rng.randrange(8)))
            tree.discover(name, t, random_extra(rng))
            open_names.append(name)
        elif action < 0.9:
            tree.finish(open_names.pop(), t, random_extra(rng))
        else:
            node = q.Node("added", t, t + rng.random(), random_extra(rng))
            node.nid = rng.randrange(2**31)
            tree.add_node(node)
    return tree


def test_random_trees_round_trip():
    rng = random.Random(12345)
    for _ in range(150):
        tree = random_tree(rng)
        text = q.serialize_tree_(tree)
        back = q.deserialize_tree_(text)
        assert back == tree, text
        assert q.serialize_tree_(back) == text
        assert pickle.loads(pickle.dumps(tree)) == tree
        into = q.Tree("other", {"z": 0})
        into.deserialize(text)
        assert into == tree


# ---------------------------------------------------------------------------------------------
# depth and cycles


def test_million_level_chain_writes_reads_and_compares():
    depth = 1_000_000
    text = deep_chain_record(depth)
    node = q.deserialize_node_(text)
    assert q.serialize_node_(node) == text
    a, b = q.Tree("deep"), q.Tree("deep")
    a.root = node
    b.root = node
    assert a == b
    b.root = node.nodes[0]
    assert a != b


@pytest.mark.slow
def test_million_level_chain_tree_record_and_pickle():
    depth = 1_000_000
    tree = q.Tree("deep")
    tree.root = q.deserialize_node_(deep_chain_record(depth))
    text = q.serialize_tree_(tree)
    back = q.deserialize_tree_(text)
    assert back == tree
    assert pickle.loads(pickle.dumps(tree)) == tree
    into = q.Tree()
    into.deserialize(text)
    assert into == tree
    probe = back.root
    for _ in range(depth - 1):
        probe = probe.nodes[0]
    assert probe.nodes == [] and probe.name == "a"


def make_cycle(length):
    nodes = [q.Node(f"c{i}", float(i), float(i) + 1, {}) for i in range(length)]
    for parent, child in zip(nodes, nodes[1:]):
        parent.append(child)
    nodes[-1].append(nodes[0])
    return nodes


@pytest.mark.parametrize(
    "length, expected",
    [
        (1, "the node graph contains a cycle of 1 node: 'c0' -> 'c0'"),
        (2, "the node graph contains a cycle of 2 nodes: 'c0' -> 'c1' -> 'c0'"),
        (3, "the node graph contains a cycle of 3 nodes: 'c0' -> 'c1' -> 'c2' -> 'c0'"),
        (
            500,
            "the node graph contains a cycle of 500 nodes: 'c0' -> 'c1' -> 'c2' -> 'c3' -> 'c4' -> 'c5' -> ... -> "  # noqa: E501
            "'c495' -> 'c496' -> 'c497' -> 'c498' -> 'c499' -> 'c0'",
        ),
    ],
)
def test_cycle_is_refused_everywhere(length, expected):
    nodes = make_cycle(length)
    top = q.Node("top", 0.0, 1.0, {})
    top.append(q.Node("before", 0.0, 1.0, {}))
    top.append(nodes[0])
    with pytest.raises(ValueError) as info:
        q.serialize_node_(top)
    assert str(info.value) == expected
    tree = q.Tree("cyc")
    tree.root.append(top)
    with pytest.raises(ValueError, match="contains a cycle"):
        q.serialize_tree_(tree)
    with pytest.raises(ValueError, match="contains a cycle"):
        tree == q.Tree("cyc")  # noqa: B015
    with pytest.raises(ValueError, match="contains a cycle"):
        pickle.dumps(tree)
    with pytest.raises(ValueError, match="contains a cycle"):
        pickle.dumps(top)
    with pytest.raises(ValueError, match="contains a cycle"):
        copy.deepcopy(top)


def test_cycle_entered_deep_down_names_only_the_cycle():
    chain = [q.Node(f"n{i}", 0.0, 1.0, {}) for i in range(300)]
    for parent, child in zip(chain, chain[1:]):
        parent.append(child)
    chain[-1].append(chain[200])
    with pytest.raises(ValueError) as info:
        q.serialize_node_(chain[0])
    message = str(info.value)
    assert message.startswith("the node graph contains a cycle of 100 nodes: 'n200' -> 'n201' -> ")
    assert message.endswith("'n298' -> 'n299' -> 'n200'")


def test_cycle_message_shows_undecodable_names():
    node = q.Node("x", 0.0, 1.0, {})
    node.name = b"\xffz"
    node.append(node)
    with pytest.raises(ValueError, match=re.escape("cycle of 1 node: '\\\\xffz' -> '\\\\xffz'")):
        q.serialize_node_(node)


def test_shared_but_acyclic_deep_graph_is_not_a_cycle():
    # One node reached at depths far beyond the cycle check, by two different paths.
    shared = q.Node("shared", 0.0, 1.0, {})
    left = q.deserialize_node_(deep_chain_record(200, "l"))
    right = q.deserialize_node_(deep_chain_record(150, "r"))
    for top in (left, right):
        probe = top
        while probe.nodes:
            probe = probe.nodes[0]
        probe.append(shared)
    both = q.Node("both", 0.0, 1.0, {})
    both.append(left)
    both.append(right)
    both.append(shared)
    assert q.serialize_node_(both).count("[shared,") == 3


# ---------------------------------------------------------------------------------------------
# ForestStats record

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)


def forest_record(*fields: str, prefix: str = "f1^") -> str:
    return prefix + SEP.join(fields)


def valid_fields() -> list[str]:
    return ["5", "10", "20", "30", "40", "50", "60", "70", "1", "0", "tpl", "1"]


# --- ForestStats record: writing ------------------------------------------------------------


def test_example_record_is_written_exactly(example_stats):
    assert serialize_forest_(example_stats) == EXAMPLE_RECORD


def test_example_record_reads_back_every_field():
    stats = deserialize_forest_(EXAMPLE_RECORD)
    assert isinstance(stats, ForestStats)
    assert fields_of(stats) == EXAMPLE_FIELDS


def test_fresh_record_text():
    stats = ForestStats()
    text = serialize_forest_(stats)
    assert text == f"f1^{stats.init_time_us}" + f"{SEP}0" * 9 + f"{SEP}{SEP}0"


def test_empty_template_gives_two_separators_and_reads_back_empty():
    stats = make_stats(init_time_us=1, quobe_tpl="", fast_fail=True)
    text = serialize_forest_(stats)
    assert text.endswith(f"{SEP}0{SEP}0{SEP}{SEP}1")
    assert deserialize_forest_(text).quobe_tpl == ""
    assert deserialize_forest_(text).fast_fail is True


@pytest.mark.parametrize("value", [-1, -5, INT64_MIN, INT64_MAX])
@pytest.mark.parametrize("name", INT_FIELDS)
def test_counter_extremes_and_negatives_round_trip(name, value):
    stats = make_stats(**{name: value})
    text = serialize_forest_(stats)
    assert text[len("f1^") :].split(SEP)[INT_FIELDS.index(name)] == str(value)
    assert fields_of(deserialize_forest_(text)) == fields_of(stats)


def test_field_order_is_declaration_order():
    stats = make_stats(
        init_time_us=1,
        dio_bytes_r=2,
        dio_bytes_w=3,
        sio_bytes_r=4,
        sio_bytes_w=5,
        nio_bytes_r=6,
        nio_bytes_w=7,
        overhead_us=8,
        enabled=True,
        attach_timestamp=False,
        quobe_tpl="T",
        fast_fail=True,
    )
    assert serialize_forest_(stats) == forest_record(
        "1", "2", "3", "4", "5", "6", "7", "8", "1", "0", "T", "1"
    )
    stats.enabled, stats.attach_timestamp, stats.fast_fail = False, True, False
    assert serialize_forest_(stats).endswith(forest_record("0", "1", "T", "0", prefix=""))


@pytest.mark.parametrize(
    "template",
    [
        "a^b^c",
        "line one\nline two\r\n",
        "n1*[x,1.0,2.0,0$0#]%t1^,,0,0,1,1,1e-07,0#",
        "ümlaut ✓ \x00 nul",
        "🆄 near miss \U0001f182",
        "x" * 100_000,
    ],
)
def test_template_text_round_trips_unchanged(template):
    stats = make_stats(quobe_tpl=template, overhead_us=-3, attach_timestamp=True)
    back = deserialize_forest_(serialize_forest_(stats))
    assert fields_of(back) == fields_of(stats)


def test_template_loaded_from_file_is_written_unchanged(tmp_path):
    path = tmp_path / "tpl.txt"
    path.write_bytes("row ✓\r\n^end\n".encode())
    stats = ForestStats()
    stats.load_tpl(str(path))
    text = serialize_forest_(stats)
    assert text.split(SEP)[10] == "row ✓\r\n^end\n"


def test_non_utf8_template_makes_writing_fail_and_changes_nothing():
    stats = make_stats(dio_bytes_r=4, quobe_tpl=b"bad \xc3\x28 bytes")
    with pytest.raises(UnicodeDecodeError):
        serialize_forest_(stats)
    with pytest.raises(UnicodeDecodeError):
        stats.__getstate__()
    with pytest.raises(UnicodeDecodeError):
        pickle.dumps(stats)
    with pytest.raises(UnicodeDecodeError):
        copy.copy(stats)
    assert stats.dio_bytes_r == 4
    stats.quobe_tpl = "good"
    assert deserialize_forest_(serialize_forest_(stats)).quobe_tpl == "good"


def test_writing_does_not_change_the_record(example_stats):
    before = fields_of(example_stats)
    serialize_forest_(example_stats)
    assert fields_of(example_stats) == before


@pytest.mark.parametrize("bad", [None, 1, "f1^", Tree(), Node()])
def test_serialize_forest_refuses_other_types(bad):
    with pytest.raises(TypeError):
        serialize_forest_(bad)


# --- ForestStats record: reading ------------------------------------------------------------


@pytest.mark.parametrize(
    "prefix", ["x9^", "^", "f2^", "a long prefix with spaces^", f"f{SEP}1^", "f1*^"]
)
def test_prefix_is_not_examined(prefix):
    a = deserialize_forest_(forest_record(*valid_fields(), prefix=prefix))
    b = deserialize_forest_(forest_record(*valid_fields()))
    assert fields_of(a) == fields_of(b)
    assert a.init_time_us == 5 and a.nio_bytes_w == 60 and a.overhead_us == 70


def test_reading_sets_init_time_from_the_record_not_the_clock():
    stats = deserialize_forest_(forest_record(*valid_fields()))
    assert stats.init_time_us == 5


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("0", 0),
        ("-0", 0),
        ("+12", 12),
        (" 12", 12),
        ("\t\n\v\f\r 12", 12),
        ("-77", -77),
        ("007", 7),
        ("12abc", 12),
        ("12 34", 12),
        ("0x1F", 0),
        ("1e5", 1),
        ("3.9", 3),
        ("9223372036854775807", INT64_MAX),
        ("-9223372036854775808", INT64_MIN),
    ],
)
@pytest.mark.parametrize("index", [0, 3, 7])
def test_counters_follow_stoll_rules(index, text, expected):
    fields = valid_fields()
    fields[index] = text
    stats = deserialize_forest_(forest_record(*fields))
    assert getattr(stats, FIELD_NAMES[index]) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("0", False),
        ("1", True),
        ("7", True),
        ("-1", True),
        (" 0", False),
        ("+0", False),
        ("00", False),
        ("0junk", False),
        ("2147483647", True),
        ("-2147483648", True),
    ],
)
@pytest.mark.parametrize("index", [8, 9, 11])
def test_flags_follow_stoi_rules(index, text, expected):
    fields = valid_fields()
    fields[8] = fields[9] = fields[11] = "0"
    fields[index] = text
    stats = deserialize_forest_(forest_record(*fields))
    assert getattr(stats, FIELD_NAMES[index]) is expected
    others = [getattr(stats, FIELD_NAMES[i]) for i in (8, 9, 11) if i != index]
    assert others == [False, False]


@pytest.mark.parametrize("text", ["", " ", "abc", "+", "-", "- 1", "x1", "\u00a01", "١٢", "🆄"])
@pytest.mark.parametrize("index", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11])
def test_non_number_field_raises_value_error_naming_the_field(index, text):
    fields = valid_fields()
    fields[index] = text
    with pytest.raises(
        ValueError, match=rf"field {index + 1} \({FIELD_NAMES[index]}\) is not a number"
    ):
        deserialize_forest_(forest_record(*fields))


@pytest.mark.parametrize(
    ("index", "text"),
    [
        (0, "9223372036854775808"),
        (0, "-9223372036854775809"),
        (2, "99999999999999999999999999"),
        (7, "9223372036854775808"),
        (8, "2147483648"),
        (9, "-2147483649"),
        (11, "4294967296"),
        (11, "99999999999999999999"),
    ],
)
def test_out_of_range_field_raises_index_error(index, text):
    fields = valid_fields()
    fields[index] = text
    with pytest.raises(IndexError, match=rf"field {index + 1} \({FIELD_NAMES[index]}\) is out of"):
        deserialize_forest_(forest_record(*fields))


def test_fields_beyond_the_twelfth_are_ignored():
    stats = deserialize_forest_(forest_record(*valid_fields(), "extra", "", "not a number"))
    assert fields_of(stats) == fields_of(deserialize_forest_(forest_record(*valid_fields())))


def test_template_with_separator_shifts_fast_fail():
    stats = make_stats(quobe_tpl=f"head{SEP}5 tail", fast_fail=False)
    back = deserialize_forest_(serialize_forest_(stats))
    assert back.quobe_tpl == "head"
    assert back.fast_fail is True  # read from "5 tail"

    stats.quobe_tpl = f"head{SEP}tail"
    with pytest.raises(ValueError, match="fast_fail"):
        deserialize_forest_(serialize_forest_(stats))


def test_record_ending_with_separator_raises_value_error():
    text = serialize_forest_(ForestStats())[: -len("0")]
    assert text.endswith(SEP)
    with pytest.raises(ValueError, match="fast_fail"):
        deserialize_forest_(text)


@pytest.mark.parametrize(
    "text",
    ["", "f1", "no caret at all", SEP.join(valid_fields()), "f1*" + SEP.join(valid_fields())],
)
def test_text_without_caret_is_refused(text):
    with pytest.raises(ValueError, match=r'no "\^"'):
        deserialize_forest_(text)


@pytest.mark.parametrize("count", range(12))
def test_fewer_than_twelve_fields_are_refused(count):
    text = forest_record(*valid_fields()[:count])
    with pytest.raises(ValueError, match=rf"has {count} fields? after \"\^\", expected 12"):
        deserialize_forest_(text)


@pytest.mark.parametrize("text", ["f1^", "^", f"f1^{SEP}", "f1^" + SEP * 10, "x^y^z"])
def test_short_records_after_caret_are_refused(text):
    with pytest.raises(ValueError, match="expected 12"):
        deserialize_forest_(text)


@pytest.mark.parametrize("bad", [None, 1, b"f1^", bytearray(b"f1^"), ForestStats()])
def test_deserialize_forest_refuses_non_str(bad):
    with pytest.raises(TypeError):
        deserialize_forest_(bad)


def test_unencodable_str_raises_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        deserialize_forest_(forest_record(*valid_fields()[:10], "\ud800", "1"))


def test_each_read_gives_a_new_independent_record():
    a = deserialize_forest_(EXAMPLE_RECORD)
    b = deserialize_forest_(EXAMPLE_RECORD)
    assert a is not b
    a.dio_bytes_r = 999
    a.quobe_tpl = "changed"
    assert b.dio_bytes_r == 10 and b.quobe_tpl == "a^b"


# ---------------------------------------------------------------------------------------------
# One number reader for every record kind

LONG_FIELD = "x" * 51 + "é" * 20  # 91 bytes; byte 60 is the second byte of an "é"
LONG_EXCERPT = "'" + "x" * 51 + "é" * 4 + "...'"  # cut back to 59 bytes, on a character start


@pytest.mark.parametrize(
    ("read", "text", "error", "message"),
    [
        (
            q.deserialize_node_,
            f"n1*[a,{LONG_FIELD},2.0,7$0#]",
            ValueError,
            "node record: start is not a number: ",
        ),
        (
            q.deserialize_tree_,
            f"t1^a,,{LONG_FIELD},0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]",
            ValueError,
            "tree record: mode is not a number: ",
        ),
        (
            deserialize_forest_,
            forest_record(LONG_FIELD, *valid_fields()[1:]),
            ValueError,
            "ForestStats record: field 1 (init_time_us) is not a number: ",
        ),
        (
            q.deserialize_node_,
            f"n1*[a,1.0,2.0,{'9' * 70}$0#]",
            IndexError,
            "node record: nid is out of range: ",
        ),
        (
            deserialize_forest_,
            forest_record("9" * 70, *valid_fields()[1:]),
            IndexError,
            "ForestStats record: field 1 (init_time_us) is out of range: ",
        ),
    ],
)
def test_refused_numbers_are_reported_alike_by_every_record_kind(read, text, error, message):
    with pytest.raises(error) as info:
        read(text)
    excerpt = LONG_EXCERPT if "x" in text else "'" + "9" * 60 + "...'"
    assert str(info.value) == message + excerpt


def test_a_tree_claiming_a_huge_count_still_writes_its_record():
    # A record from elsewhere may claim any count; the writer's head start for that many nodes
    # must not turn into a MemoryError for a tree that holds one node.
    tree = Tree("fuzz", {})
    tree.discover("a", 1.0, {})
    tree.finish("a", 2.0, {})
    head, rest = q.serialize_tree_(tree).split("%", 1)
    fields = head.split(",")
    fields[3] = "888888881"  # tid, tag, mode, count, ...
    record = ",".join(fields) + "%" + rest
    tree = q.deserialize_tree_(record)
    assert tree.count == 888888881
    assert q.serialize_tree_(tree) == record
