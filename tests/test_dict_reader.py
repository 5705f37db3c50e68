"""The dictionary texts of the extra section, read natively: the values, warnings and failures are
exactly those of ast.literal_eval, and every text the native reader does not fully recognise goes
to literal_eval unchanged."""

from __future__ import annotations

import ast
import math
import os
import re
import sys
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from literal_values import expected_outcome, same_value

import _quobe as q
from child import run_child
from native_memory import sanitized


@pytest.fixture
def eval_calls(monkeypatch):
    """The texts handed to ast.literal_eval while the fixture is active."""
    calls = []
    real = ast.literal_eval

    def counting(text):
        calls.append(text)
        return real(text)

    monkeypatch.setattr(ast, "literal_eval", counting)
    return calls


def node_record(text: str) -> str:
    return f"n1*[a,0.0,1.0,1${len(text.encode())}#{text}]"


def read_extra(text: str, capfd):
    """The extra dictionary a node record with `text` reads back to, the line printed on file
    descriptor 1, and the warnings issued meanwhile."""
    capfd.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        extra = q.deserialize_node_(node_record(text)).extra
    return extra, capfd.readouterr().out, [str(w.message) for w in caught]


def without_addresses(line: str) -> str:
    return re.sub(r" at 0x[0-9a-fA-F]+", " at 0x?", line)


def warning_text(text: str) -> str:
    """The text as a warning shows it: its first 200 bytes (whole characters), then "..." and
    its size, with control characters escaped."""
    data = text.encode("utf-8", "surrogatepass")
    if len(data) > 200:
        text = data[:200].decode("utf-8", "ignore")
    shown = re.sub(r"[\x00-\x1f\x7f-\x9f]", lambda m: f"\\x{ord(m[0]):02x}", text)
    return shown if len(data) <= 200 else f"{shown}... ({len(data)} bytes)"


def check_like_literal_eval(text: str, capfd):
    kind, value, expected_warnings = expected_outcome(text)
    extra, out, issued = read_extra(text, capfd)
    assert issued == expected_warnings
    if kind == "ok":
        assert same_value(extra, value), (text, extra, value)
        assert out == ""
    else:
        assert extra == {} and type(extra) is dict
        # literal_eval names the offending syntax node by its repr, address included.
        assert without_addresses(out) == without_addresses(
            f"warning: {warning_text(text)}, error: {value}\n"
        )


# Texts the native reader takes on: repr() forms, with the spacing and parentheses the syntax
# allows around them.
NATIVE = [
    "{'rows': 3, 'ok': True}",
    "{'a': None, 'b': False, 'c': True}",
    repr({"it's": 1, "q": "a\"b'c"}),
    repr({"esc": "\t\n\r\\\x00\x1b\x7f\x85\xa0\xad\u2028\ufeff\U000e0001"}),
    repr({"raw": "é€😀\u0300", "é": "ü"}),
    repr({"lone": "\ud800", "pair": "\ud83d\ude00", "low": "\udfff"}),
    repr({b"k": b"\x00\xff'\"\\\t\n\r", b"": b"'", "q": b'"'}),
    repr({"big": 2**200, "neg": -(2**70), "zero": 0, "edge": 10**18, "edge1": 10**18 - 1}),
    repr(
        {
            "f": [
                0.1,
                -0.0,
                0.0,
                1e-07,
                1e16,
                1.5e300,
                5e-324,
                2.2250738585072014e-308,
                123456789012345.6,
                -1e-05,
            ]
        }
    ),
    repr({"c": [1j, -1j, 1 + 2j, -1.5 - 0j, complex(-0.0, 1.0), complex(0.0, -0.0), 1e300j]}),
    repr({"t": (), "t1": (1,), "l": [], "s": {1, 2}, "n": {"a": [{"b": (None, [b""])}]}}),
    repr({(1, "a", (None, b"x")): frozenset()}).replace("frozenset()", "()"),
    "{1: 'a', 1.0: 'b', True: 'c'}",
    "{'s': {1, 1.0, True}, 'z': {0, -0.0, False}}",
    "{'a': -(1), 'b': +1, 'c': - 1, 'd': (-1), 'e': ((2.5)), 'f': -1+2j, 'g': (1)+(2j)}",
    "{'h': 1 - 2j, 'i': -0.0-0j, 'j': -0, 'k': -0j, 'l': +0.0, 'm': (-(1))}",
    "  {'pad' : 1 , 'list' : [ 1 , 2 , ] , 'tuple' : ( 1 , ) , 'set' : { 1 , } , }  ",
    "{'inf': 1e999, 'ninf': -1e999, 'tiny': 1e-999, 'nz': -1e-999}",
    "{'x': .5, 'y': 5., 'z': 1.e5, 'w': 1E-3, 'j': 1J, 'k': 01.5, 'l': 01j, 'm': 0e0}",
    '{\'u\': \'\\u00e9\\U0001F600\\x41\\a\\b\\f\\v\\\'\\"\\\\\', "d": "\\""}',
    "{'': '', \"\": \"\"}",
    "{0: 0}",
    "{'deep': " + "[" * 60 + "]" * 60 + "}",
]

# Texts the native reader leaves to literal_eval: whatever it gives, value, warning or error.
FALLBACK = [
    "{'a': set()}",
    "{'a': inf}",
    "{'a': nan}",
    "{'a': -inf}",
    "{'a': --1}",
    "{'a': -(-1)}",
    "{'a': -True}",
    "{'a': +None}",
    "{'a': 1+2}",
    "{'a': 2j+1}",
    "{'a': 1+2j+3j}",
    "{'a': -(1+2j)}",
    "{'a': 1 + -2j}",
    "{'a': 1.5+2j-1}",
    "{'a': True+1j}",
    "{'a': (1,)+2j}",
    "{'a': 01}",
    "{'a': 00}",
    "{'a': 1_000}",
    "{'a': 0x10}",
    "{'a': 0o7}",
    "{'a': 0b1}",
    "{'a': 1e}",
    "{'a': 1.5.real}",
    "{'a': 1if 1 else 2}",
    "{'a': 1 if 1 else 2}",
    "{'a': '\\N{BULLET}'}",
    "{'a': '\\101'}",
    "{'a': '\\0'}",
    "{'a': '\\d'}",
    "{'a': '\\x4'}",
    "{'a': '\\u12'}",
    "{'a': '\\U00110000'}",
    "{'a': b'\\u1234'}",
    "{'a': b'\\N{BULLET}'}",
    "{'a': b'\\777'}",
    "{'a': b'é'}",
    "{'a': 'x' 'y'}",
    "{'a': 'x''y'}",
    "{'a': '''t'''}",
    '{\'a\': """t"""}',
    "{'a': r'\\d'}",
    "{'a': u'x'}",
    "{'a': f'x'}",
    "{'a': B'x'}",
    "{'a': rb'x'}",
    "{'a': 'x\\\ny'}",
    "{[1]: 2}",
    "{'a': {[]}}",
    "{'a': {(1, [2])}}",
    "{(1, {}): 2}",
    "{{1}: 1}",
    "{1, 2}",
    "{'a':\t1}",
    "{'a':\n1}",
    "{'a': 1} # comment",
    "\t{'a': 1}",
    "\f{'a': 1}",
    "{'a': 1}\n",
    "[('a', 1)]",
    "[1]",
    "(('k', 'v'),)",
    "1",
    "None",
    "{'a': 1",
    "{'a': 'x}",
    "{'a': 1,,}",
    "{,}",
    "{**{}}",
    "{'a': *x}",
    "{'a': 1}}",
    "{'a': 1} {}",
    "{'a' 1}",
    "{'a': 1 'b': 2}",
    "{'a': 1, 2}",
    "{1, 'a': 2}",
    "{'a': '\x00'}",
    "{'a': 'tab\there'}",
    "{'a': 'cr\rhere'}",
    "{'a': None()}",
    "{'a': x.y}",
    "{'a': [1][0]}",
    "{'a': (1)(2)}",
    "{'a': not 1}",
    "{'a': Truee}",
    "{'a': é}",
    "{'\ufeffa': 1}\ufeff",
    "\ufeff{'a': 1}",
    "{'a': 1" + "0" * 5000 + "}",
    "{'a': " + "[" * 70 + "]" * 70 + "}",
    # The bounds of what literal_eval is given: 100 levels of brackets (outside strings and
    # comments) and 64 KiB.
    "{'a': set(), 'b': " + "[" * 99 + "]" * 99 + "}",
    "{'a': set(), 'b': '" + "([{" * 200 + "', 'c': \"'[\\\"(\"} # " + "(" * 200,
    "{'a': set(), 'b': '" + "x" * ((64 << 10) - 21) + "'}",
    "{'a': " + "-" * 10 + "1}",
]


@pytest.mark.parametrize("text", NATIVE)
def test_repr_forms_are_read_natively_as_literal_eval_reads_them(text, capfd, eval_calls):
    check_like_literal_eval(text, capfd)
    assert eval_calls == [], "the native reader declined a repr form"


@pytest.mark.parametrize("text", FALLBACK)
def test_other_texts_go_to_literal_eval_with_the_same_outcome(text, capfd, eval_calls):
    check_like_literal_eval(text, capfd)
    assert eval_calls == [text]


@pytest.mark.parametrize(
    ("text", "quoted", "reason"),
    [
        (
            "{'a': " + "(" * 300 + "1" + ")" * 300 + "}",
            "{'a': " + "(" * 194 + "... (608 bytes)",
            "a text nested deeper than 100 that is not a plain dictionary of literals",
        ),
        (
            "{'a': set(), 'b': " + "[" * 100 + "]" * 100 + "}",
            "{'a': set(), 'b': " + "[" * 100 + "]" * 82 + "... (219 bytes)",
            "a text nested deeper than 100 that is not a plain dictionary of literals",
        ),
        (
            "{'a': set(), 'b': '" + "x" * ((64 << 10) - 20) + "'}",
            "{'a': set(), 'b': '" + "x" * 181 + "... (65537 bytes)",
            "a text of 65537 bytes that is not a plain dictionary of literals",
        ),
        (
            # The quoted start ends before a character that would be cut.
            "{'a': set(), 'b': '" + "é" * 40_000 + "'}",
            "{'a': set(), 'b': '" + "é" * 90 + "... (80021 bytes)",
            "a text of 80021 bytes that is not a plain dictionary of literals",
        ),
    ],
)
def test_texts_too_long_or_deep_for_literal_eval_warn_unread(
    text, quoted, reason, capfd, eval_calls
):
    extra, out, issued = read_extra(text, capfd)
    assert extra == {} and issued == [] and eval_calls == []
    assert out.startswith(f"warning: {quoted}, error: ValueError: {reason}")
    assert out.count("\n") == 1


@pytest.mark.skipif(
    sanitized(), reason="the sanitizer's runtime reserves far more address space than the limit"
)
def test_a_long_text_left_to_literal_eval_costs_no_more_than_its_size():
    """literal_eval's syntax tree of a 2 MB text would take about 1 GB."""
    out = run_child(
        """
        import os, resource, _quobe
        text = "{'a': [" + "set(), " * 300_000 + "]}"
        record = f"n1*[a,0.0,1.0,1${len(text)}#{text}]"
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + (128 << 20), resource.RLIM_INFINITY))
        node = _quobe.deserialize_node_(record)
        assert node.extra == {}, node.extra
        """
    )
    assert out.startswith("warning: {'a': [set(), set(), ") and out.count("\n") == 1
    assert "error: ValueError: a text of 2100009 bytes that is not a plain dictionary" in out


def test_text_that_is_not_utf8_warns_as_before(capfd, eval_calls):
    # A length that ends inside a character leaves a dictionary text that is not UTF-8.
    text = "{'a': 'é'}"
    cut = len(text.encode()) - 3
    capfd.readouterr()
    node = q.deserialize_node_(f"n1*[a,0.0,1.0,1${cut}#{text}]")
    assert node.extra == {}
    out = capfd.readouterr().out.encode("utf-8", "surrogateescape")
    assert b"error: UnicodeDecodeError: " in out
    assert eval_calls == []


def test_every_node_gets_its_own_objects():
    text = "{'l': [1, [2]], 'd': {'k': []}, 's': {1}, 't': ([],)}"
    record = f"n1*[a,0.0,1.0,1$0#[b,0.0,1.0,2${len(text)}#{text}][c,0.0,1.0,3${len(text)}#{text}]]"
    b, c = q.deserialize_node_(record).nodes
    assert b.extra == c.extra
    assert b.extra is not c.extra
    for key in ("l", "d", "s"):
        assert b.extra[key] is not c.extra[key]
    assert b.extra["l"][1] is not c.extra["l"][1]
    assert b.extra["t"][0] is not c.extra["t"][0]
    b.extra["l"].append(3)
    assert c.extra["l"] == [1, [2]]


def test_ast_is_imported_before_a_natively_read_text(monkeypatch):
    monkeypatch.setitem(sys.modules, "ast", None)
    with pytest.raises(ImportError):
        q.deserialize_tree_("t1^,,0,0,1,1,1e-07,0#%" + node_record("{'rows': 3}"))
    with pytest.raises(ImportError):
        q.deserialize_tree_("t1^,,0,0,1,1,1e-07,11#{'rows': 3}%n1*[None,inf,inf,0$0#]")


# ---------------------------------------------------------------------------------------------
# properties over random literals and their mutations

KEYS = st.recursive(
    st.none()
    | st.booleans()
    | st.integers()
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(st.characters(blacklist_categories=()))
    | st.binary()
    | st.complex_numbers(),
    lambda inner: st.tuples(inner, inner) | st.lists(inner, max_size=3).map(tuple),
    max_leaves=4,
)
SCALARS = (
    st.none()
    | st.booleans()
    | st.integers()
    | st.integers(min_value=-(2**300), max_value=2**300)
    | st.floats()
    | st.complex_numbers()
    | st.text(st.characters(blacklist_categories=()))
    | st.binary()
)
VALUES = st.recursive(
    SCALARS,
    lambda inner: (
        st.lists(inner, max_size=4)
        | st.lists(inner, max_size=4).map(tuple)
        | st.dictionaries(KEYS, inner, max_size=4)
        | st.sets(KEYS, max_size=4)
    ),
    max_leaves=12,
)
DICTS = st.dictionaries(KEYS, VALUES, min_size=1, max_size=5)

# QUOBE_PROPERTY_EXAMPLES raises the example counts for a longer local run; capfd is read afresh
# in every example, so sharing it across examples is sound.
SETTINGS = settings(
    max_examples=2 * int(os.environ.get("QUOBE_PROPERTY_EXAMPLES", "60")),
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


def _has_no_float_names(value) -> bool:
    """False when repr(value) may hold inf, nan or set(), which literal_eval alone decides."""
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, float) and not math.isfinite(v):
            return False
        if isinstance(v, complex) and not (math.isfinite(v.real) and math.isfinite(v.imag)):
            return False
        if isinstance(v, (set, frozenset)) and not v:
            return False
        if isinstance(v, dict):
            stack.extend(v.keys())
            stack.extend(v.values())
        elif isinstance(v, (list, tuple, set, frozenset)):
            stack.extend(v)
    return True


@SETTINGS
@given(DICTS)
def test_repr_of_random_literals_reads_like_literal_eval(capfd, eval_calls, value):
    text = repr(value)
    eval_calls.clear()
    check_like_literal_eval(text, capfd)
    if _has_no_float_names(value):
        assert eval_calls == [], text


MUTATION_CHARS = "'\"\\ -+(){}[],:jJeE.0123456789xuUN_\t\n#bTruesetinf\x00é😀\ud800"


@SETTINGS
@given(DICTS, st.data())
def test_mutated_texts_read_like_literal_eval(capfd, value, data):
    text = repr(value)
    for _ in range(data.draw(st.integers(1, 3))):
        at = data.draw(st.integers(0, len(text)))
        op = data.draw(st.sampled_from(["insert", "delete", "replace"]))
        char = data.draw(st.sampled_from(MUTATION_CHARS))
        if op == "insert":
            text = text[:at] + char + text[at:]
        elif op == "delete":
            text = text[:at] + text[at + 1 :]
        else:
            text = text[:at] + char + text[at + 1 :]
    if not text or "\ud800" in text:
        return  # an empty text is no dictionary text; a raw lone surrogate cannot be a record
    check_like_literal_eval(text, capfd)
