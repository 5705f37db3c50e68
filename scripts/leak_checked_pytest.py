"""Runs pytest, then LeakSanitizer's leak check while the interpreter is still alive.

Used by scripts/sanitize.sh with the sanitizer runtime preloaded. At this point every object the
interpreter owns is still reachable from its global state, so a block that nothing points to was
lost for good: a leak of the module's own allocations (or of an interpreter object whose last
reference the module dropped without releasing it). Exits with pytest's status, or 87 when the
leak check reported anything.

One kind of unreachable block is not a fault: a node graph that a test made cyclic with `append`
keeps itself alive by design (its references are strong and shared; breaking the cycle is the
caller's job). Tests whose names say they build cycles ("cycle" in the test's name) run with the
leak checker told to ignore what they allocate; nothing else is exempt.
"""

from __future__ import annotations

import ctypes
import gc
import sys

import pytest


RUNTIME = ctypes.CDLL(None)
# Looked up by string: inside a class body a name with two leading underscores would be mangled.
LSAN_DISABLE = getattr(RUNTIME, "__lsan_disable", None)
LSAN_ENABLE = getattr(RUNTIME, "__lsan_enable", None)


class CycleExemption:
    """Allocations of tests that build node cycles on purpose are not leak-checked."""

    def __init__(self) -> None:
        self.exempt: list[str] = []

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(self, item, nextitem):
        if "cycle" not in item.name.lower() or LSAN_DISABLE is None:
            yield
            return
        self.exempt.append(item.nodeid)
        LSAN_DISABLE()
        try:
            yield
        finally:
            LSAN_ENABLE()


def main() -> int:
    exemption = CycleExemption()
    status = int(pytest.main(sys.argv[1:], plugins=[exemption]))
    gc.collect()
    print(f"leak check: {len(exemption.exempt)} test(s) that build node cycles were not checked")
    runtime = RUNTIME
    try:
        check = runtime.__lsan_do_recoverable_leak_check
    except AttributeError:
        print("leak check: no LeakSanitizer in this process (run through scripts/sanitize.sh)")
        return status or 1
    check.restype = ctypes.c_int
    sys.stdout.flush()
    if check():
        print("leak check: LeakSanitizer reported leaks (see above)")
        return status or 87
    print("leak check: no leaks")
    return status


if __name__ == "__main__":
    sys.exit(main())
