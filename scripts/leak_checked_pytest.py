"""Runs pytest, then LeakSanitizer's leak check while the interpreter is still alive.

Used by scripts/sanitize.sh with the sanitizer runtime preloaded. At this point every object the
interpreter owns is still reachable from its global state, so a block that nothing points to was
lost for good: a leak of the module's own allocations (or of an interpreter object whose last
reference the module dropped without releasing it). Exits with pytest's status, or 87 when the
leak check found a leak.

Two kinds of unreachable blocks are not the module's:

- A node graph that a test made cyclic with `append` keeps itself alive by design (its
  references are strong and shared; breaking the cycle is the caller's job). Tests whose names
  say they build cycles ("cycle" in the test's name) run with the leak checker told to ignore what
  they allocate. So do tests marked `others_leak`, which drive a library that loses memory by
  itself (IPython's shell loses a dict on 3.11 with no quobe code involved); nothing else is
  exempt.
- CPython 3.11 loses a frame object now and then when Python code reads `frame.f_back` of a frame
  that is still running (pytest and hypothesis do). The leak report lists each lost block
  (LSAN_OPTIONS=report_objects=1); when every one of them is a frame object, and nothing else was
  lost, the loss is the interpreter's own and the check passes, saying so in one line (the raw
  report, which LeakSanitizer heads "ERROR", is printed only for a failing check). Allocation stacks
  cannot tell these apart cheaply: the interpreter is built without frame pointers, so a leak's
  stack ends at the interpreter's allocator.
"""

from __future__ import annotations

import ctypes
import gc
import os
import re
import sys
import tempfile
import types

import pytest

RUNTIME = ctypes.CDLL(None)
# Looked up by string: inside a class body a name with two leading underscores would be mangled.
LSAN_DISABLE = getattr(RUNTIME, "__lsan_disable", None)
LSAN_ENABLE = getattr(RUNTIME, "__lsan_enable", None)
LSAN_CHECK = getattr(RUNTIME, "__lsan_do_recoverable_leak_check", None)


class CycleExemption:
    """Allocations of tests that build node cycles on purpose, or that drive a library losing
    memory by itself, are not leak-checked."""

    def __init__(self) -> None:
        self.exempt: list[str] = []

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(self, item, nextitem):
        exempt = "cycle" in item.name.lower() or item.get_closest_marker("others_leak")
        if not exempt or LSAN_DISABLE is None:
            yield
            return
        self.exempt.append(item.nodeid)
        LSAN_DISABLE()
        try:
            yield
        finally:
            LSAN_ENABLE()


def run_leak_check() -> tuple[bool, str]:
    """Runs the check with its report captured; returns (leaks found, report)."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as report:
        os.dup2(report.fileno(), 2)
        try:
            found = bool(LSAN_CHECK())
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        report.seek(0)
        return found, report.read().decode(errors="replace")


def is_frame_object(block: int) -> bool:
    """Whether a heap block holds a frame object (after the collector's 16-byte header)."""
    frame_type = id(types.FrameType)
    for offset in (16, 0):  # GC objects sit behind a PyGC_Head
        if ctypes.c_void_p.from_address(block + offset + 8).value == frame_type:
            return True
    return False


def only_interpreter_frames(report: str) -> int:
    """The number of lost frame objects when they are all that was lost, else 0."""
    blocks = [int(a, 16) for a in re.findall(r"^(0x[0-9a-f]+) \(\d+ bytes?\)$", report, re.M)]
    total = re.search(r"leaked in (\d+) allocation", report)
    if not blocks or total is None or int(total.group(1)) != len(blocks):
        return 0
    return len(blocks) if all(is_frame_object(b) for b in blocks) else 0


def main() -> int:
    exemption = CycleExemption()
    status = int(pytest.main(sys.argv[1:], plugins=[exemption]))
    gc.collect()
    print(
        f"leak check: {len(exemption.exempt)} test(s) that build node cycles or drive a leaking "
        "library were not checked"
    )
    if LSAN_CHECK is None:
        print("leak check: no LeakSanitizer in this process (run through scripts/sanitize.sh)")
        return status or 1
    LSAN_CHECK.restype = ctypes.c_int
    found, report = run_leak_check()
    if not found:
        print("leak check: passed, no leaks")
        return status
    frames = only_interpreter_frames(report)
    if frames:
        size = re.search(r"(\d+) byte\(s\) leaked", report)
        amount = f" ({size.group(1)} bytes)" if size else ""
        print(
            f"leak check: passed, no leaks of the module; the interpreter itself lost {frames} "
            f"frame object(s){amount}, CPython 3.11's own loss when frame.f_back of a running "
            "frame is read"
        )
        return status
    sys.stderr.write(report)
    sys.stderr.flush()
    print("leak check: failed, LeakSanitizer reported leaks (see above)")
    return status or 87


if __name__ == "__main__":
    sys.exit(main())
