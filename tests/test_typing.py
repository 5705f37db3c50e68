"""Types: `mypy --strict` over the examples, a typed use of the API and the package itself, with
the stubs of `_quobe` found the way an installed package provides them."""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _quobe
import quobe

REPO = Path(__file__).resolve().parents[1]
TYPED = Path(__file__).resolve().parent / "typed"

try:
    import mypy.api  # noqa: F401  (mypy is part of the test extra)
except ImportError:  # pragma: no cover - reported as a failure, not a skip
    pytest.fail("mypy is required for the typing tests (pip install .[test])", pytrace=False)


def mypy_env() -> dict[str, str]:
    """The environment for mypy: the same `quobe` and `_quobe` as this test run, whether they
    are installed or come from a build folder on PYTHONPATH."""
    env = dict(os.environ)
    own = [
        str(Path(quobe.__file__).resolve().parents[1]),
        str(Path(_quobe.__file__).resolve().parent),
    ]
    inherited = [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(own + inherited))
    env.pop("MYPYPATH", None)
    return env


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("mypy-cache")


def run_mypy(cache: Path, *targets: str, cwd: Path = REPO) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--cache-dir",
            str(cache),
            *targets,
        ],
        cwd=cwd,
        env=mypy_env(),
        capture_output=True,
        text=True,
        timeout=600,
    )


def test_mypy_strict_accepts_the_examples_and_the_typed_api_check(mypy_cache: Path) -> None:
    done = run_mypy(mypy_cache, "examples", str(TYPED / "check_api.py"))
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_strict_accepts_the_package(mypy_cache: Path) -> None:
    done = run_mypy(mypy_cache, "-p", "quobe")
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_typed_api_check_runs() -> None:
    done = subprocess.run(
        [sys.executable, str(TYPED / "check_api.py")],
        env=mypy_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr


MISUSES = """\
from collections.abc import Hashable
import _quobe
import quobe

tree = _quobe.Tree("t", {})
tree.discover("a", "1.0", {})
node = _quobe.Node()
node.nid = "7"
hashed: Hashable = tree
root: _quobe.Node = tree.root
tree.discover(name="a", value=1.0, extra={})
quobe.span(tree, "s", clock=lambda: "now")
_quobe.mod("os", verbose=1)
quobe.record(tree, True)
"""

EXPECTED_ERRORS = {
    6: "arg-type",  # a value must be a number
    8: "assignment",  # nid is an int
    9: "assignment",  # trees are not hashable
    10: "assignment",  # the root may be None
    11: "call-arg",  # discover takes its arguments by position only
    12: "arg-type",  # a clock returns a number
    13: "arg-type",  # verbose is a bool
    14: "call-arg",  # record's options are keyword-only
}


def test_mypy_rejects_misuse_through_the_stubs(tmp_path: Path, mypy_cache: Path) -> None:
    (tmp_path / "misuse.py").write_text(MISUSES)
    done = run_mypy(mypy_cache, "misuse.py", cwd=tmp_path)
    found: dict[int, set[str]] = {}
    for line in done.stdout.splitlines():
        match = re.match(r"misuse\.py:(\d+): error: .*\[([a-z-]+)\]$", line)
        if match:
            found.setdefault(int(match.group(1)), set()).add(match.group(2))
    assert set(found) == set(EXPECTED_ERRORS), done.stdout
    for line_number, code in EXPECTED_ERRORS.items():
        assert code in found[line_number], (line_number, done.stdout)


def test_stubtest_finds_the_stubs_complete(tmp_path: Path) -> None:
    # pybind11 classes have their own metaclass, which a stub does not spell out. A buffer's
    # __buffer__ is the stub's spelling of the buffer protocol, which 3.11 has no dunder for (from
    # 3.12 on the type has it, and stubtest compares it like any other method).
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text(
        "_quobe.ForestStats\n_quobe.Node\n_quobe.StackTree\n_quobe.Tree\n_quobe._RecordBytes\n"
        + ("_quobe._RecordBytes.__buffer__\n" if sys.version_info < (3, 12) else "")
    )
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_quobe", "--allowlist", str(allowlist)],
        cwd=tmp_path,
        env=mypy_env(),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr


# ---------------------------------------------------------------------------------------------
# The stub's parameters against the signatures the binding layer publishes


def stub_path() -> Path:
    # The stub-only package sits next to the package quobe, installed or in the source tree.
    return Path(quobe.__file__).resolve().parents[1] / "_quobe-stubs" / "__init__.pyi"


def stub_signatures() -> dict[str, list[tuple[str, str | None]]]:
    """'Tree.discover' -> [(parameter name, default source or None)], self left out."""
    tree = ast.parse(stub_path().read_text(encoding="utf-8"))
    found: dict[str, list[tuple[str, str | None]]] = {}

    def record(prefix: str, func: ast.FunctionDef) -> None:
        if any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in func.decorator_list):
            return
        if any(isinstance(d, ast.Name) and d.id == "property" for d in func.decorator_list):
            return
        args = func.args
        positional = args.posonlyargs + args.args
        defaults: list[ast.expr | None] = [None] * (len(positional) - len(args.defaults)) + list(
            args.defaults
        )
        params = [
            (arg.arg, None if default is None else ast.unparse(default))
            for arg, default in zip(positional, defaults, strict=True)
        ]
        if prefix and params and params[0][0] == "self":
            params = params[1:]
        found[prefix + func.name] = params

    def top_level(items: list[ast.stmt]) -> None:
        for item in items:
            if isinstance(item, ast.If):  # a version branch: what some interpreters have
                top_level(item.body + item.orelse)
            elif isinstance(item, ast.FunctionDef):
                record("", item)
            elif isinstance(item, ast.ClassDef):
                for member in item.body:
                    if isinstance(member, ast.FunctionDef):
                        record(item.name + ".", member)

    top_level(tree.body)
    return found


def runtime_signature(doc: str, name: str) -> list[tuple[str, str | None]]:
    """Parameters from the first line pybind11 writes into a docstring: 'f(a: int = 1) -> int'."""
    first = doc.strip().splitlines()[0]
    inside = first[first.index("(") + 1 : first.rindex(")")]
    params: list[tuple[str, str | None]] = []
    for piece in re.split(r",\s*(?![^\[]*\])", inside):
        if not piece:
            continue
        head, _, default = piece.partition(" = ")
        param = head.split(":")[0].strip()
        if param == "self":
            continue
        params.append((param, default.strip() or None))
    return params


def runtime_callables() -> dict[str, object]:
    found: dict[str, object] = {}
    for name in dir(_quobe):
        value = getattr(_quobe, name)
        if isinstance(value, type):
            for member in vars(value):
                attr = vars(value)[member]
                if callable(attr) and not isinstance(attr, type) and getattr(attr, "__doc__", None):
                    if member.startswith("__") and member not in (
                        "__init__",
                        "__eq__",
                        "__getstate__",
                        "__setstate__",
                    ):
                        continue
                    found[f"{name}.{member}"] = attr
        elif callable(value) and not name.startswith("__"):
            found[name] = value
    return found


def test_stub_parameters_match_the_bound_signatures() -> None:
    stubs = stub_signatures()
    runtime = runtime_callables()
    assert set(runtime) <= set(stubs), set(runtime) - set(stubs)
    for name, func in runtime.items():
        doc = getattr(func, "__doc__", "") or ""
        short = name.rsplit(".", 1)[-1]
        assert doc.lstrip().startswith(short + "("), (name, doc)
        expected = runtime_signature(doc, short)
        actual = stubs[name]
        assert [p for p, _ in actual] == [p for p, _ in expected], name
        for (param, stub_default), (_, bound_default) in zip(actual, expected, strict=True):
            if bound_default is None:
                assert stub_default is None, (name, param)
            elif stub_default != "...":
                assert ast.literal_eval(stub_default) == ast.literal_eval(bound_default), (
                    name,
                    param,
                )
