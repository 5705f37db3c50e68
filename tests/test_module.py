"""The module frame: attributes, registration order, binding conventions."""

from __future__ import annotations

import importlib.metadata
import subprocess
import sys
import textwrap

import pytest

import _quobe
from shared import VERSION


def test_attributes():
    assert _quobe.__doc__ == (
        "\n    Quobe (A Interval Tree Library for structural time series data)\n\n"
        "    Quobe is a high performance nary Interval Tree library designed for structural "
        "time series data.\n\n    "
    )
    assert _quobe.__version__ == VERSION == importlib.metadata.version("quobe")
    assert _quobe.__date__ == "2021-06-01"
    assert isinstance(_quobe.__author__, str) and _quobe.__author__
    assert isinstance(_quobe.__credits__, str) and _quobe.__credits__


def test_attributes_and_classes_in_registration_order():
    names = list(vars(_quobe))
    attrs = ["__doc__", "__version__", "__author__", "__date__", "__credits__"]
    positions = [names.index(a) for a in attrs]
    assert positions == sorted(positions)
    order = [
        "ForestStats",
        "Tree",
        "Node",
        "vesk_transform",
        "vesk_recover",
        "create_virtual_node_",
        "create_tmp_node",
        "create_tmp_tree",
        "is_virtual_node_",
        "consolidate",
        "time_s",
        "time_ms",
        "time_us",
        "serialize_node_",
        "serialize_tree_",
        "serialize_forest_",
        "deserialize_node_",
        "deserialize_tree_",
        "deserialize_forest_",
        "mod",
        "_exe",
        "uuid",
    ]
    assert [n for n in names if n in order] == order
    assert names.index("__credits__") < names.index("ForestStats")


@pytest.mark.parametrize(
    "cls, members",
    [
        (
            "Node",
            [
                "__init__",
                "__str__",
                "__repr__",
                "nid",
                "extra",
                "start",
                "end",
                "nodes",
                "name",
                "span",
                "append",
                "add_child",
                "__getstate__",
                "__setstate__",
            ],
        ),
        (
            "Tree",
            [
                "__init__",
                "is_valid",
                "get_root",
                "add_node",
                "discover",
                "finish",
                "__repr__",
                "__str__",
                "__eq__",
                "to_dot_string",
                "non_mono",
                "deserialize",
                "extra",
                "tid",
                "root",
                "stk",
                "mode",
                "count",
                "depth",
                "__getstate__",
                "__setstate__",
            ],
        ),
    ],
)
def test_members_registered_in_order(cls, members):
    names = [n for n in vars(getattr(_quobe, cls)) if n in members]
    assert names == members


def test_tree_is_unhashable():
    assert _quobe.Tree.__hash__ is None
    with pytest.raises(TypeError):
        hash(_quobe.Tree())


@pytest.mark.parametrize("make", [_quobe.Node, _quobe.Tree])
def test_instances_refuse_unregistered_attributes(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.colour = "red"


def test_default_dicts_are_shared_objects():
    a, b = _quobe.Node(), _quobe.Node()
    assert a.extra is b.extra
    t1, t2 = _quobe.Tree(), _quobe.Tree()
    assert t1.extra is t2.extra
    assert t1.extra is not a.extra


def test_docstrings_of_tree_members():
    T = _quobe.Tree
    assert T.is_valid.__doc__.endswith("check if it is a valid quobe\n")
    assert (
        "add a new complete node into the tree, and return true if added or false is not"
        in T.add_node.__doc__
    )
    assert T.non_mono.__doc__.endswith("mark tree as non-monotonic\n")
    assert T.mode.__doc__ == (
        "\n        0 - concise mode. do not record zero-span node [default]\n        1 - verbose "
        "mode. record zero-span node when extra is not empty\n        2 - debug mode. always "
        "record zero span node\n        "
    )
    assert T.__doc__.startswith("\n    Tree\n\n    In Quobe, tree is a nary interval tree")


SHIM = r"""
#include <stdlib.h>
const char *Py_GetVersion(void) { return getenv("QUOBE_FAKE_PY_VERSION"); }
"""


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    """A preloadable library that makes Py_GetVersion() report a chosen version string."""
    import shutil

    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the version shim")
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(SHIM)
    lib = d / "libshim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(d / "shim.c")], check=True)
    return lib


def run_with_version(shim, version, code):
    import os

    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(shim)]))
    env["QUOBE_FAKE_PY_VERSION"] = version
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


# The module accepts the interpreter version it was compiled for, from its first release to the
# last, and refuses every other with the binding layer's message.
COMPILED = f"{sys.version_info.major}.{sys.version_info.minor}"
PREVIOUS = f"{sys.version_info.major}.{sys.version_info.minor - 1}"
NEXT = f"{sys.version_info.major}.{sys.version_info.minor + 1}"


@pytest.mark.parametrize(
    "version, accepted",
    [
        (f"{COMPILED}.4 (main)", True),
        (f"{COMPILED} beta", True),
        (f"{COMPILED}0.0 (x)", False),
        (f"{PREVIOUS}.9 (x)", False),
        (f"{NEXT}.1 (x)", False),
    ],
)
def test_interpreter_version_check(version_shim, version, accepted):
    probe = run_with_version(
        version_shim,
        version,
        "import ctypes; f = ctypes.pythonapi.Py_GetVersion; "
        "f.restype = ctypes.c_char_p; print(f().decode())",
    )
    if probe.stdout.strip() != version:
        pytest.skip("this interpreter does not let a preloaded library replace Py_GetVersion")
    code = textwrap.dedent(
        """
        try:
            import _quobe
        except ImportError as e:
            print("refused:", e)
        else:
            print("imported", _quobe.__version__)
        """
    )
    out = run_with_version(version_shim, version, code).stdout.strip()
    if accepted:
        assert out == f"imported {VERSION}"
    else:
        assert out == (
            f"refused: Python version mismatch: module was compiled for Python {COMPILED}, but the "
            f"interpreter version is incompatible: {version}."
        )


def test_binding_layer_internals_version():
    # The binding layer keeps its shared state under a key that names its internals version: 4 on
    # 3.11 (in builtins), 5 from 3.12 on (in the interpreter's own dictionary). A fresh process,
    # so that only this module's key is there.
    code = textwrap.dedent(
        """
        import builtins, ctypes, re
        import _quobe
        api = ctypes.pythonapi
        api.PyInterpreterState_Get.restype = ctypes.c_void_p
        api.PyInterpreterState_GetDict.restype = ctypes.py_object
        api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
        state = api.PyInterpreterState_GetDict(api.PyInterpreterState_Get())
        for where, d in (("builtins", vars(builtins)), ("interpreter", state)):
            for key in d:
                m = re.fullmatch(r"__pybind11_internals_v(\\d+)_.*__", str(key))
                if m:
                    print(where, m.group(1))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    expected = "builtins 4" if sys.version_info < (3, 12) else "interpreter 5"
    assert out.stdout.split("\n") == [expected, ""]
