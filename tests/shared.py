"""What several test modules share: the Graphviz fixture, node and tree factories, the record
constants of the worked examples and the package version.

The fixtures are made available to every test module by conftest.py; the rest is imported by
name (`from shared import ...`).
"""

from __future__ import annotations

import os
import shutil
import sys
import tomllib
from pathlib import Path

import pytest

from _quobe import ForestStats, Node, Tree

REPO = Path(__file__).resolve().parents[1]

# The one source of the version: the package metadata in pyproject.toml.
with open(REPO / "pyproject.toml", "rb") as _file:
    VERSION: str = tomllib.load(_file)["project"]["version"]


_SET_LIMIT = (
    "import os, resource, sys; "
    "resource.setrlimit(int(sys.argv[1]), (int(sys.argv[2]), int(sys.argv[2]))); "
    "os.execv(sys.argv[3], sys.argv[3:])"
)


def limited(command: list[str], which: int, value: int) -> list[str]:
    """`command` (its program an absolute path) run with the resource limit `which` set to
    `value`, by a small Python that sets it and then execs the command. Not a preexec_fn: that
    runs Python in the child between fork and exec, which hangs for good when another thread of
    the test process held an allocator's lock at the fork (the sanitizers' allocator has no fork
    handler)."""
    return [sys.executable, "-c", _SET_LIMIT, str(which), str(value), *command]


def graphviz_dot_path() -> str | None:
    """The path of Graphviz's dot, or None; a missing dot fails the test when CI requires it."""
    dot = shutil.which("dot")
    if dot is None and os.environ.get("QUOBE_REQUIRE_GRAPHVIZ") == "1":
        pytest.fail("Graphviz's dot is required (QUOBE_REQUIRE_GRAPHVIZ=1) but is not on PATH")
    return dot


@pytest.fixture
def graphviz_dot() -> str:
    """The path of Graphviz's dot; the test is skipped without it (unless CI requires it)."""
    dot = graphviz_dot_path()
    if dot is None:
        pytest.skip("Graphviz's dot is not on PATH")
    return dot


# ---------------------------------------------------------------------------------------------
# Nodes and trees


def make_node(name, start, end, nid=0, extra=None, children=()) -> Node:
    node = Node(name, start, end, {} if extra is None else extra)
    node.nid = nid
    for child in children:
        node.append(child)
    return node


def make_job_node() -> Node:
    """The worked example of the node record: job with children a and b, and c below b."""
    c = make_node("c", 3.5, 3.75, 4, {"n": 1})
    a = make_node("a", 1.0, 2.0, 2)
    b = make_node("b", 3.0, 4.0, 3, children=[c])
    return make_node("job", 0.0, 10.5, 1, {"k": "v"}, [a, b])


def make_job42_tree() -> Tree:
    """The worked example of the tree record: one finished step below the virtual root."""
    tree = Tree("job42", {"host": "x"})
    tree.discover("step", 1.0, {})
    tree.finish("step", 2.5, {})
    return tree


@pytest.fixture
def job_node() -> Node:
    return make_job_node()


@pytest.fixture
def job42_tree() -> Tree:
    return make_job42_tree()


JOB_RECORD = (
    "n1*[job,0.0,10.5,1$10#{'k': 'v'}[a,1.0,2.0,2$0#][b,3.0,4.0,3$0#[c,3.5,3.75,4$8#{'n': 1}]]]"
)
JOB42_RECORD = "t1^job42,,0,1,2,1,1e-07,13#{'host': 'x'}%n1*[None,inf,inf,0$0#[step,1.0,2.5,0$0#]]"


# ---------------------------------------------------------------------------------------------
# ForestStats

SEP = "\U0001f183"  # the ForestStats record's field separator
assert SEP.encode() == b"\xf0\x9f\x86\x83"

INT_FIELDS = [
    "init_time_us",
    "dio_bytes_r",
    "dio_bytes_w",
    "sio_bytes_r",
    "sio_bytes_w",
    "nio_bytes_r",
    "nio_bytes_w",
    "overhead_us",
]
FIELD_NAMES = [*INT_FIELDS, "enabled", "attach_timestamp", "quobe_tpl", "fast_fail"]

EXAMPLE_RECORD = (
    f"f1^1622505600000000{SEP}10{SEP}20{SEP}0{SEP}0{SEP}3{SEP}4{SEP}7{SEP}1{SEP}0{SEP}a^b{SEP}1"
)
EXAMPLE_FIELDS = {
    "init_time_us": 1622505600000000,
    "dio_bytes_r": 10,
    "dio_bytes_w": 20,
    "sio_bytes_r": 0,
    "sio_bytes_w": 0,
    "nio_bytes_r": 3,
    "nio_bytes_w": 4,
    "overhead_us": 7,
    "enabled": True,
    "attach_timestamp": False,
    "quobe_tpl": "a^b",
    "fast_fail": True,
}


def fields_of(stats: ForestStats) -> dict:
    return {name: getattr(stats, name) for name in FIELD_NAMES}


def make_stats(**fields) -> ForestStats:
    stats = ForestStats()
    for name, value in fields.items():
        setattr(stats, name, value)
    return stats


@pytest.fixture
def example_stats() -> ForestStats:
    return make_stats(**EXAMPLE_FIELDS)
