"""Clock readings, the module loader `mod` and the statement executor `_exe`."""

from __future__ import annotations

import contextlib
import io
import os
import sys
import time

import pytest

import _quobe

RUNTIME_CONSTANT = 41


# --- clocks -------------------------------------------------------------------------------


def test_clock_readings_follow_the_wall_clock():
    for _ in range(50):
        before = time.time_ns() // 1000
        us = _quobe.time_us()
        after = time.time_ns() // 1000
        assert before <= us <= after
        ms = _quobe.time_ms()
        s = _quobe.time_s()
        later = _quobe.time_us()
        assert us // 1000 <= ms <= later // 1000
        assert us // 1000000 <= s <= later // 1000000
    assert all(type(f()) is int for f in (_quobe.time_s, _quobe.time_ms, _quobe.time_us))


def test_clock_readings_do_not_decrease():
    readings = [_quobe.time_us() for _ in range(1000)]
    assert readings == sorted(readings)


# --- mod ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "kwargs", "expected"),
    [
        (("os",), {}, os),
        (("os", "path"), {}, os.path),
        (("os", "sep"), {}, os.sep),
        (("os.path", "join"), {}, os.path.join),
        ((), {"module_name": "os", "attr": "getcwd"}, os.getcwd),
        (("os",), {"attr": "", "verbose": False}, os),
    ],
)
def test_mod_loads_module_or_attribute(args, kwargs, expected, capfd):
    assert _quobe.mod(*args, **kwargs) is expected
    assert capfd.readouterr().out == ""


def test_mod_accepts_str_subclasses():
    class Name(str):
        pass

    assert _quobe.mod(Name("os"), Name("sep")) == os.sep


@pytest.fixture
def broken_module(tmp_path, monkeypatch):
    """A module whose import raises, and one whose attribute lookup raises something odd."""
    (tmp_path / "quobe_raises_on_import.py").write_text("raise RuntimeError('boom at import')\n")
    (tmp_path / "quobe_odd_getattr.py").write_text(
        "def __getattr__(name):\n    raise KeyError(name)\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in ("quobe_raises_on_import", "quobe_odd_getattr"):
        sys.modules.pop(name, None)


@pytest.mark.parametrize(
    ("args", "first_line"),
    [
        ((), "mod,129,: ValueError: Empty module name"),
        (
            ("no_such_module_xyz",),
            "mod,129,: ModuleNotFoundError: No module named 'no_such_module_xyz'",
        ),
        (
            ("no_such_module_xyz", "thing"),
            "mod,129,thing: ModuleNotFoundError: No module named 'no_such_module_xyz'",
        ),
        (
            ("os", "no_such_attr"),
            "mod,129,no_such_attr: AttributeError: module 'os' has no attribute 'no_such_attr'",
        ),
        (("quobe_raises_on_import",), "mod,129,: RuntimeError: boom at import"),
        (("quobe_odd_getattr", "x"), "mod,129,x: KeyError: 'x'"),
        (
            ("os", "\udcff"),
            "mod,129,\\udcff: AttributeError: module 'os' has no attribute '\\udcff'",
        ),
    ],
)
def test_mod_failure_prints_one_report_on_fd1_and_returns_none(
    args, first_line, capfd, broken_module
):
    assert _quobe.mod(*args) is None
    out = capfd.readouterr().out
    assert out.split("\n")[0] == first_line
    assert out.endswith("\n") and out.count("mod,129,") == 1
    # Quiet when asked to be.
    assert _quobe.mod(*args, verbose=False) is None
    assert capfd.readouterr().out == ""


def test_mod_report_bypasses_sys_stdout(capfd):
    replaced = io.StringIO()
    with contextlib.redirect_stdout(replaced):
        assert _quobe.mod("no_such_module_xyz", verbose=True) is None
    assert replaced.getvalue() == ""
    assert capfd.readouterr().out.startswith("mod,129,: ModuleNotFoundError")


def test_mod_leaves_no_pending_error(capfd):
    # A pending error would turn the None result into SystemError; the next call works normally.
    for _ in range(3):
        assert _quobe.mod("no_such_module_xyz", "a", False) is None
        assert _quobe.mod("os", "sep", False) == os.sep
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "kwargs",
    [
        {"module_name": "os", "verbose": 1},
        {"module_name": "os", "verbose": None},
        {"module_name": b"os"},
        {"module_name": "os", "attr": 1},
        {"module_name": "os", "attr": None},
        {"name": "os"},
    ],
)
def test_mod_argument_types_are_checked_before_importing(kwargs, capfd):
    with pytest.raises(TypeError):
        _quobe.mod(**kwargs)
    assert capfd.readouterr().out == ""


# --- _exe ---------------------------------------------------------------------------------


def test_exe_assigns_into_locals_not_caller_globals():
    locals_ = {}
    result = _quobe._exe("exe_only_local = 1", locals_)
    assert result is locals_ and result == {"exe_only_local": 1}
    assert "exe_only_local" not in globals()


@pytest.mark.parametrize(
    ("source", "given", "expected"),
    [
        ("y = x + 1", {"x": 1}, {"x": 1, "y": 2}),
        ("", {"k": 1}, {"k": 1}),
        (b"t = '\xc3\xa9\xe2\x82\xac'", {}, {"t": "\u00e9\u20ac"}),
        (bytearray(b"u = 2 * 3"), {}, {"u": 6}),
        ("s = '\u00e9\U0001f333'", {}, {"s": "\u00e9\U0001f333"}),
        ("r = RUNTIME_CONSTANT + 1", {}, {"r": 42}),  # read from the caller's globals
        ("a = 1\nif a:\n    b = [i for i in range(3)]\n", {}, {"a": 1, "b": [0, 1, 2]}),
        ("import os as o\n", {}, {"o": os}),
    ],
)
def test_exe_runs_statements(source, given, expected):
    assert _quobe._exe(source, given) is given
    assert given == expected


def test_exe_keyword_arguments_and_dict_subclass():
    class Namespace(dict):
        pass

    ns = Namespace()
    assert _quobe._exe(s="v = 3", l=ns) is ns and ns["v"] == 3
    with pytest.raises(TypeError):
        _quobe._exe("v = 3", [])
    with pytest.raises(TypeError):
        _quobe._exe(3)


def test_exe_default_dict_accumulates_between_calls():
    first = _quobe._exe("exe_acc_a = 1")
    second = _quobe._exe("exe_acc_b = exe_acc_a + 1")
    assert first is second
    assert first["exe_acc_a"] == 1 and first["exe_acc_b"] == 2
    assert _quobe._exe() is first


def test_exe_global_statement_writes_into_caller_module():
    try:
        _quobe._exe("global exe_global_marker\nexe_global_marker = 5", {})
        assert globals()["exe_global_marker"] == 5
    finally:
        globals().pop("exe_global_marker", None)


@pytest.mark.parametrize(
    ("source", "line"),
    [("1 +", 2), ("a = 1\n1 +", 3), ("def f(:\n    pass", 2)],
)
def test_exe_syntax_error_counts_the_coding_line(source, line):
    with pytest.raises(SyntaxError) as info:
        _quobe._exe(source, {})
    assert info.value.lineno == line


def test_exe_raises_the_statement_error_and_keeps_earlier_effects():
    locals_ = {}
    with pytest.raises(KeyError) as info:
        _quobe._exe("p = 1\nq = {}['missing']\nr = 3", locals_)
    assert locals_ == {"p": 1}
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_lineno == 3  # the second line of the text, after the coding line


def test_exe_refuses_text_with_nul_instead_of_truncating():
    locals_ = {}
    with pytest.raises(SyntaxError, match="null bytes"):
        _quobe._exe("a = 1\x00b = 2", locals_)
    assert locals_ == {}


def test_exe_invalid_utf8_bytes_is_a_syntax_error():
    with pytest.raises(SyntaxError):
        _quobe._exe(b"a = '\xff'", {})
