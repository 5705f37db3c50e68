"""Running out of memory: the failing call raises MemoryError (or, for load_tpl, gives the empty
template), and everything built so far can still be dropped. Each case runs in a child interpreter
under an address-space limit, so that an abort fails the test instead of ending the run."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

from child import run_child
from native_memory import sanitized

pytestmark = pytest.mark.skipif(
    sanitized(), reason="the sanitizer's runtime reserves far more address space than the limit"
)

# Sets an address-space limit a little above what the child uses once everything is imported.
# No C++ exception has been thrown in the child before: the first one meets the limit.
LIMITED = """
import gc, os, resource, _quobe

def limit_memory(headroom):
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
"""

CASES = {
    # A program that builds until discover raises MemoryError, then drops the tree and exits.
    "deep tree": """
        tree = _quobe.Tree("m", {})
        limit_memory(256 << 20)
        try:
            while True:
                tree.discover("a", 1.0, {})
        except MemoryError:
            pass
        assert tree.count > 100_000, tree.count
        del tree
        """,
    "flat tree": """
        tree = _quobe.Tree("m", {})
        limit_memory(256 << 20)
        try:
            while True:
                tree.discover("a", 1.0, {})
                tree.finish("a", 2.0, {})
        except MemoryError:
            pass
        assert tree.count > 100_000, tree.count
        del tree
        """,
    # A reader that runs out of memory discards its partial tree.
    "reader": """
        record = "n1*" + "[a,1.0,2.0,0$0#" * 3_000_000 + "]" * 3_000_000
        limit_memory(192 << 20)
        try:
            _quobe.deserialize_node_(record)
        except MemoryError:
            pass
        else:
            raise AssertionError("the record fitted; raise its size")
        """,
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_structures_built_until_memory_ran_out_can_be_dropped(case):
    out = run_child(
        LIMITED + textwrap.dedent(CASES[case]) + "gc.collect()\nprint('done')\n", timeout=300
    )
    assert out.strip().endswith("done")


def test_load_tpl_out_of_memory_gives_the_empty_template_and_closes_the_file(tmp_path):
    big = tmp_path / "big.tpl"
    with open(big, "wb") as f:
        f.truncate(1 << 30)  # sparse: its size is the reader's allocation hint
    out = run_child(
        LIMITED
        + f"""
stats = _quobe.ForestStats()
fds = len(os.listdir("/proc/self/fd"))
limit_memory(256 << 20)
for _ in range(50):
    stats.quobe_tpl = "previous"
    stats.load_tpl({str(big)!r})
    assert stats.quobe_tpl == "", len(stats.quobe_tpl)
print(len(os.listdir("/proc/self/fd")) - fds)
"""
    )
    assert out.split() == ["0"]


# A program that fills the address space until MemoryError, keeps calling functions while it is
# full (the recorder finds no memory for its events there), then frees it and goes on. The limit
# is set by the program itself, a little above the size it has once started under the recorder.
HOG = """
import os, resource, sys

def limit_memory(headroom):
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))

def f(i):
    return i + 1

def g(n):
    return sum(f(i) for i in range(n))

def fill(hog=None):
    hog = [] if hog is None else hog
    for block in (1 << 20, 1 << 12):
        try:
            while True:
                hog.append(bytearray(block))
        except MemoryError:
            pass
    return hog

def run_full():
    g(1000)
    limit_memory(64 << 20)
    hog = fill()
    for _ in range(50):
        # Takes back what the recorder's writer thread freed meanwhile (the chunks it wrote), so
        # that the recorder's next chunk finds no memory.
        fill(hog)
        try:
            g(1000)
        except MemoryError:
            pass
    del hog
    for _ in range(100):
        g(1000)
"""


def test_run_out_of_memory_keeps_what_was_recorded(tmp_path):
    (tmp_path / "prog.py").write_text(HOG + "run_full()\nsys.exit(3)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run(
        [sys.executable, "-m", "quobe", "run", "-o", "out.quobe", "prog.py"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 3, run.stderr
    lost = [line for line in run.stderr.splitlines() if "lack of memory" in line]
    assert len(lost) == 1 and lost[0].startswith("quobe: warning: "), run.stderr
    stats = subprocess.run(
        [sys.executable, "-m", "quobe", "stats", "--json", "--limit", "0", "out.quobe"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert stats.returncode == 0, stats.stderr
    assert "cut short" not in stats.stderr
    rows = {row["function"]: row for row in json.loads(stats.stdout)}
    # The calls before memory ran out are there, those of the 150 calls after it are not all.
    assert 1 <= rows["__main__.g"]["calls"] < 151


def test_record_in_memory_out_of_memory_keeps_trees_and_counts_the_loss():
    out = run_child(
        HOG
        + textwrap.dedent(
            """
            import quobe
            recorder = quobe.record()
            with recorder:
                run_full()
            trees = recorder.recording.trees
            lost = sum(tree.extra.get("events_lost", 0) for tree in trees)
            assert recorder.events_lost > 0 and lost == recorder.events_lost
            assert sum(tree.count for tree in trees) > 1000
            print("done")
            """
        ),
        timeout=300,
    )
    assert out.strip().endswith("done")
