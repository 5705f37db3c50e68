"""Running out of memory: the failing call raises MemoryError (or, for load_tpl, gives the empty
template), and everything built so far can still be dropped. Each case runs in a child interpreter
under an address-space limit, so that an abort fails the test instead of ending the run."""

from __future__ import annotations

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
