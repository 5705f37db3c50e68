"""One-line texts of nodes and trees: str() and repr()."""

from __future__ import annotations

import math

import pytest

import _quobe

INF = math.inf
NAN = math.nan

BLUE = "\U0001f535"  # zero-span node
GREEN = "\U0001f7e2"  # node with children
LEAF = "\U0001f341"  # leaf node
TREE = "\U0001f333"  # tree


def node(name="", start=0.0, end=0.0, extra=None, children=0):
    n = _quobe.Node(name, start, end, {} if extra is None else extra)
    for i in range(children):
        n.append(_quobe.Node(f"c{i}", 0.0, 1.0))
    return n


@pytest.mark.parametrize(
    "made, expected",
    [
        pytest.param(lambda: _quobe.Node(), f"[{BLUE} n=]", id="defaults"),
        pytest.param(lambda: node("a", 1, 2), f"[{LEAF} n=a,s=1.00,e=2.00,x=0,c=0]", id="leaf"),
        pytest.param(
            lambda: node("a", 1, 2, {"k": 1}, children=2),
            f"[{GREEN} n=a,s=1.00,e=2.00,x=1,c=2]",
            id="with-children",
        ),
        pytest.param(
            lambda: node("z", 3.5, 3.5, {"k": 1, "j": 2}, children=3),
            f"[{BLUE} n=z]",
            id="zero-span-hides-children-and-extra",
        ),
        pytest.param(lambda: node("z", -0.0, 0.0), f"[{BLUE} n=z]", id="minus-zero-span-is-zero"),
        pytest.param(
            lambda: node("back", 5.0, 2.0),
            f"[{LEAF} n=back,s=5.00,e=2.00,x=0,c=0]",
            id="end-before-start",
        ),
        pytest.param(
            lambda: _quobe.create_virtual_node_(),
            f"[{LEAF} n=None,s=inf,e=inf,x=0,c=0]",
            id="virtual-nan-span",
        ),
        pytest.param(
            lambda: node("None", INF, INF, children=1),
            f"[{GREEN} n=None,s=inf,e=inf,x=0,c=1]",
            id="virtual-with-child",
        ),
        pytest.param(
            lambda: node("v", -INF, INF), f"[{LEAF} n=v,s=-inf,e=inf,x=0,c=0]", id="minus-infinity"
        ),
        pytest.param(
            lambda: node("n", NAN, 1.0), f"[{LEAF} n=n,s=nan,e=1.00,x=0,c=0]", id="nan-start"
        ),
        pytest.param(
            lambda: node("r", 0.125, 2.675), f"[{LEAF} n=r,s=0.12,e=2.67,x=0,c=0]", id="c-rounding"
        ),
        pytest.param(
            lambda: node("a\x00b", 1, 2), f"[{LEAF} n=a,s=1.00,e=2.00,x=0,c=0]", id="nul-cuts-name"
        ),
        pytest.param(lambda: node("\x00hidden"), f"[{BLUE} n=]", id="nul-first-byte"),
        pytest.param(
            lambda: node("\u00e9t\u00e9 \U0001f600", 0, 1),
            f"[{LEAF} n=\u00e9t\u00e9 \U0001f600,s=0.00,e=1.00,x=0,c=0]",
            id="utf8-name",
        ),
    ],
)
def test_node_text(made, expected):
    n = made()
    assert str(n) == expected
    assert repr(n) == expected


def test_node_text_of_huge_values_is_not_cut():
    # %.2f of 1e300 writes all 301 integer digits: the formatter must measure before writing.
    n = node("big", -1e300, 1e300)
    assert str(n) == f"[{LEAF} n=big,s={-1e300:.2f},e={1e300:.2f},x=0,c=0]"
    assert len(str(n)) > 600


def test_long_name_is_kept_whole():
    name = "x" * 100_000
    assert str(node(name, 1, 2)) == f"[{LEAF} n={name},s=1.00,e=2.00,x=0,c=0]"


@pytest.mark.parametrize(
    "made, emoji_bytes",
    [
        (lambda: node(), b"\xf0\x9f\x94\xb5"),
        (lambda: node("a", 1, 2, children=1), b"\xf0\x9f\x9f\xa2"),
        (lambda: node("a", 1, 2), b"\xf0\x9f\x8d\x81"),
        (lambda: _quobe.Tree("t"), b"\xf0\x9f\x8c\xb3"),
    ],
)
def test_each_form_opens_with_its_emoji_and_one_space(made, emoji_bytes):
    raw = str(made()).encode("utf-8")
    assert raw[1:6] == emoji_bytes + b" "


def test_counts_follow_the_node():
    extra = {}
    n = node("a", 1, 2, extra)
    extra.update(a=1, b=2, c=3)
    for i in range(4):
        n.append(node(f"k{i}", 0, 1))
    assert str(n) == f"[{GREEN} n=a,s=1.00,e=2.00,x=3,c=4]"
    n.nodes = []
    assert str(n) == f"[{LEAF} n=a,s=1.00,e=2.00,x=3,c=0]"


class LoudDict(dict):
    """A dict whose Python-level length and str would fail if the text forms called them."""

    def __len__(self):
        raise AssertionError("len() of extra was called")

    def __repr__(self):
        raise AssertionError("repr() of extra was called")


def test_entry_counts_do_not_call_into_the_interpreter():
    extra = LoudDict(a=1, b=2)
    assert str(node("a", 1, 2, extra)) == f"[{LEAF} n=a,s=1.00,e=2.00,x=2,c=0]"
    t = _quobe.Tree("t", extra)
    assert str(t) == f"({TREE} id=t,c=0,x=2,d=1,m=0,o=1)"


def test_name_that_is_not_utf8_fails_decoding():
    n = node("ok", 1, 2)
    n.name = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        str(n)
    t = _quobe.Tree("t")
    t.tid = b"\xc3"
    with pytest.raises(UnicodeDecodeError):
        repr(t)


def test_text_forms_leave_the_node_unchanged():
    n = node("a", 1, 2, {"k": 1}, children=2)
    before = (n.name, n.start, n.end, dict(n.extra), [c.name for c in n.nodes])
    str(n)
    repr(n)
    assert (n.name, n.start, n.end, dict(n.extra), [c.name for c in n.nodes]) == before


def tree_after(build):
    t = _quobe.Tree("t1")
    build(t)
    return t


@pytest.mark.parametrize(
    "made, expected",
    [
        pytest.param(lambda: _quobe.Tree("t1"), f"({TREE} id=t1,c=0,x=0,d=1,m=0,o=1)", id="new"),
        pytest.param(lambda: _quobe.Tree(), f"({TREE} id=,c=0,x=0,d=1,m=0,o=1)", id="no-arguments"),
        pytest.param(
            lambda: tree_after(lambda t: t.non_mono()),
            f"({TREE} id=t1,c=0,x=0,d=1,m=0,o=0)",
            id="non-mono",
        ),
        pytest.param(
            lambda: _quobe.Tree("t2", {"a": 1, "b": 2}, False),
            f"({TREE} id=t2,c=0,x=2,d=1,m=0,o=0)",
            id="extra-and-monotonic-false",
        ),
        pytest.param(
            lambda: tree_after(
                lambda t: (
                    t.discover("a", 1.0, {}),
                    t.discover("b", 1.5, {}),
                    t.finish("b", 2.0, {}),
                    t.finish("a", 3.0, {}),
                    t.discover("c", 4.0, {}),
                    t.finish("c", 5.0, {}),
                )
            ),
            f"({TREE} id=t1,c=3,x=0,d=3,m=0,o=1)",
            id="built",
        ),
        pytest.param(
            lambda: tree_after(lambda t: setattr(t, "mode", 2)),
            f"({TREE} id=t1,c=0,x=0,d=1,m=2,o=1)",
            id="mode",
        ),
        pytest.param(
            lambda: tree_after(lambda t: setattr(t, "count", -5)),
            f"({TREE} id=t1,c=-5,x=0,d=1,m=0,o=1)",
            id="count",
        ),
        pytest.param(
            lambda: _quobe.Tree("job\x0042"),
            f"({TREE} id=job,c=0,x=0,d=1,m=0,o=1)",
            id="nul-cuts-tid",
        ),
    ],
)
def test_tree_text(made, expected):
    t = made()
    assert str(t) == expected
    assert repr(t) == expected


def test_tree_text_follows_the_extra_dictionary():
    extra = {}
    t = _quobe.Tree("t", extra)
    extra["k"] = 1
    assert str(t) == f"({TREE} id=t,c=0,x=1,d=1,m=0,o=1)"


@pytest.mark.slow
def test_text_too_long_to_format_raises():
    # The formatter cannot produce a result longer than INT_MAX bytes (4 GB of memory).
    n = _quobe.Node("x" * 2**31, 1.0, 2.0)
    with pytest.raises(RuntimeError, match=r"^Error during formatting\.$"):
        str(n)
