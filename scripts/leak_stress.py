"""Leak stress: runs every operation of _quobe in a loop (a million times by default) and shows
that resident memory, the C heap in use and the reference counts of the objects involved stay
flat.

    python scripts/leak_stress.py [--iterations N] [--only NAME ...]

For each operation it runs a tenth of the iterations as a warm-up (caches, the identifier pool,
the allocator's free lists), takes the figures, runs the rest and takes them again. An operation
fails when the C heap grew by more than --heap-slack bytes, resident memory by more than
--rss-slack bytes, or when any watched object's reference count changed. The lines the module
writes to file descriptor 1 (debug lines, warnings) go to /dev/null while it runs.
"""

from __future__ import annotations

import argparse
import copy
import ctypes
import gc
import os
import pickle
import sys
import tempfile
import time

import _quobe


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (n, ctypes.c_size_t)
        for n in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = MallInfo2


def heap_in_use() -> int:
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


# Objects handed to the module again and again; their reference counts must come back.
NAME = "step"
EXTRA = {"host": "x", "n": 1}
FINISH_EXTRA = {"rows": 3}
SHARED = _quobe.Node("shared", 1.0, 2.0, {"s": 1})
STATS = _quobe.ForestStats()
STATS.quobe_tpl = "tpl ^ [x,1$0#] %n1*\n"
LOCALS: dict = {}
TEXT = "vesk text with ünïcode 😀"
TPL_FILE = tempfile.NamedTemporaryFile("w", suffix=".tpl", delete=False)
TPL_FILE.write("template\n" * 20)
TPL_FILE.close()
NODE_RECORD = _quobe.serialize_node_(
    _quobe.deserialize_node_("n1*[job,0.0,10.5,1$10#{'k': 'v'}[a,1.0,2.0,2$0#][b,3.0,4.0,3$0#]]")
)
WATCHED = {
    "NAME": NAME,
    "EXTRA": EXTRA,
    "FINISH_EXTRA": FINISH_EXTRA,
    "SHARED": SHARED,
    "STATS": STATS,
    "LOCALS": LOCALS,
    "TEXT": TEXT,
    "NODE_RECORD": NODE_RECORD,
    "default Node extra": _quobe.Node().extra,
    "default Tree extra": _quobe.Tree().extra,
}


def op_build_tree():
    tree = _quobe.Tree("job", EXTRA)
    tree.discover(NAME, 1.0, {"a": 1})
    tree.discover("inner", 1.5, {})
    tree.finish("inner", 1.5, {})  # zero span: dropped
    tree.discover("kept", 1.6, {})
    tree.finish("kept", 1.7, FINISH_EXTRA)
    tree.add_node(_quobe.Node("added", 1.0, 2.0, {"b": [1, 2]}))
    tree.root.nodes[0].append(SHARED)
    tree.finish(NAME, 2.5, FINISH_EXTRA)
    tree.non_mono()
    tree.mode = 1
    str(tree)
    repr(tree.root)
    tree.to_dot_string()
    tree.to_dot_string("box")
    _quobe.consolidate(tree.root)
    tree.stk = [tree.root, SHARED]
    tree.root = tree.root
    tree == tree  # noqa: B015


def op_node_features():
    a = _quobe.Node("a", 1.0, 2.0, EXTRA)
    a.append(SHARED)
    b = _quobe.Node("b")
    b.add_child(a)
    b.nodes = [a, SHARED]
    b.name = "renamed"
    b.nid = 7
    b.extra = EXTRA
    a.span()
    _quobe.is_virtual_node_(_quobe.create_virtual_node_())
    _quobe.create_tmp_node()
    _quobe.create_tmp_tree()
    b.nodes  # noqa: B018


def op_errors():
    tree = _quobe.Tree()
    for bad in (
        lambda: tree.finish("nope", 1.0, {}),  # debug line on fd 1, RuntimeError
        lambda: _quobe.Node("a,b"),
        lambda: _quobe.deserialize_node_("abc"),
        lambda: _quobe.deserialize_node_("n1*[a,1.0,2.0,99999999999$0#]"),
        lambda: _quobe.deserialize_tree_("t1^x,,0,0,1,1,1e-07,5#{}%n1*"),
        lambda: _quobe.deserialize_forest_("f1^1🆃2"),
        lambda: _quobe.Tree(capacity=-1),
        lambda: tree.add_node(_quobe.Node("z", 2.0, 1.0)) or (_ for _ in ()).throw(ValueError),
    ):
        try:
            bad()
        except (RuntimeError, ValueError, IndexError, TypeError):
            pass


def op_node_record():
    node = _quobe.deserialize_node_(NODE_RECORD)
    assert _quobe.serialize_node_(node) == NODE_RECORD
    _quobe.deserialize_node_("n1*[a,1.0,2.0,1$9#{'k': x}]")  # unreadable extra: warning line


def op_tree_record():
    tree = _quobe.Tree("t", EXTRA)
    tree.discover(NAME, 1.0, {"a": 1})
    tree.finish(NAME, 2.0, FINISH_EXTRA)
    record = _quobe.serialize_tree_(tree)
    copy_ = _quobe.deserialize_tree_(record)
    other = _quobe.Tree("other")
    other.deserialize(record)
    assert copy_ == tree == other


def op_forest_record():
    record = _quobe.serialize_forest_(STATS)
    stats = _quobe.deserialize_forest_(record)
    assert stats.quobe_tpl == STATS.quobe_tpl
    fresh = _quobe.ForestStats()
    fresh.load_tpl(TPL_FILE.name)
    fresh.load_tpl("/nonexistent/quobe.tpl")
    fresh.get_dio_bytes_r()


def op_pickling():
    tree = _quobe.Tree("t", EXTRA)
    tree.discover(NAME, 1.0, {"a": 1})
    tree.finish(NAME, 2.0, {})
    for obj in (tree, SHARED, STATS):
        pickle.loads(pickle.dumps(obj))
        pickle.loads(pickle.dumps(obj, 0))
        copy.copy(obj)
        copy.deepcopy(obj)
    fresh = _quobe.Node.__new__(_quobe.Node)
    fresh.__setstate__(NODE_RECORD)
    fresh.__setstate__(NODE_RECORD)  # ignored on a live object


def op_uuid():
    _quobe.uuid()


def op_vesk():
    assert _quobe.vesk_recover(_quobe.vesk_transform(TEXT)) == TEXT
    _quobe.vesk_transform(b"bytes \xff")
    _quobe.vesk_recover("abc")


def op_mod():
    _quobe.mod("os", "path")
    _quobe.mod("os")
    _quobe.mod("no_such_module_quobe", verbose=False)
    _quobe.mod("os", "no_such_attr")  # failure message on fd 1


def op_exe():
    _quobe._exe("x = 1\ny = x + 1", LOCALS)
    try:
        _quobe._exe("1 +", LOCALS)
    except SyntaxError:
        pass


def op_time():
    _quobe.time_us()
    _quobe.time_ms()
    _quobe.time_s()


OPERATIONS = {
    "build and drop trees with extras": op_build_tree,
    "node linking and factories": op_node_features,
    "refused calls (error paths)": op_errors,
    "node records both ways": op_node_record,
    "tree records both ways": op_tree_record,
    "ForestStats records and load_tpl": op_forest_record,
    "pickling and copying": op_pickling,
    "uuid": op_uuid,
    "vesk transform and recover": op_vesk,
    "mod": op_mod,
    "_exe": op_exe,
    "clocks": op_time,
}


def refcounts() -> dict[str, int]:
    return {name: sys.getrefcount(obj) for name, obj in WATCHED.items()}


def run(name, fn, iterations, heap_slack, rss_slack):
    warm = max(1, iterations // 10)
    for _ in range(warm):
        fn()
    gc.collect()
    rss0, heap0, refs0, objs0 = rss_bytes(), heap_in_use(), refcounts(), len(gc.get_objects())
    t0 = time.perf_counter()
    for _ in range(iterations - warm):
        fn()
    elapsed = time.perf_counter() - t0
    gc.collect()
    rss1, heap1, refs1, objs1 = rss_bytes(), heap_in_use(), refcounts(), len(gc.get_objects())
    changed = {k: (refs0[k], refs1[k]) for k in refs0 if refs0[k] != refs1[k]}
    ok = heap1 - heap0 <= heap_slack and rss1 - rss0 <= rss_slack and not changed
    print(
        f"{'ok  ' if ok else 'LEAK'} {name:<36} {iterations:>9,} iterations {elapsed:7.1f}s  "
        f"rss {rss0 / 2**20:7.1f} -> {rss1 / 2**20:7.1f} MiB ({(rss1 - rss0) / 2**10:+8.0f} KiB)  "
        f"heap {(heap1 - heap0) / 2**10:+8.1f} KiB  gc objects {objs1 - objs0:+d}"
        f"{'  refcounts changed: ' + str(changed) if changed else '  refcounts flat'}",
        flush=True,
    )
    return ok


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=1_000_000)
    parser.add_argument("--only", nargs="*", default=None, help="operation names (substrings)")
    parser.add_argument("--heap-slack", type=int, default=512 << 10)
    parser.add_argument("--rss-slack", type=int, default=4 << 20)
    args = parser.parse_args()

    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    report = os.fdopen(saved, "w", buffering=1)
    real_stdout = sys.stdout
    sys.stdout = report
    os.dup2(devnull, 1)
    failures = 0
    try:
        print(
            f"leak stress: {args.iterations:,} iterations per operation; refcounts watched: "
            f"{', '.join(WATCHED)}"
        )
        for name, fn in OPERATIONS.items():
            if args.only and not any(s in name for s in args.only):
                continue
            if not run(name, fn, args.iterations, args.heap_slack, args.rss_slack):
                failures += 1
        print(f"leak stress: {failures} operation(s) grew")
    finally:
        sys.stdout = real_stdout
        os.dup2(saved, 1)
        os.unlink(TPL_FILE.name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
