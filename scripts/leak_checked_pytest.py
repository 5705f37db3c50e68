"""Runs pytest, then LeakSanitizer's leak check while the interpreter is still alive.

Used by scripts/sanitize.sh with the sanitizer runtime preloaded. At this point every object the
interpreter owns is still reachable from its global state, so a block that nothing points to was
lost for good: a leak of the module's own allocations (or of an interpreter object whose last
reference the module dropped without releasing it). Exits with pytest's status, or 87 when the
leak check reported anything.
"""

from __future__ import annotations

import ctypes
import gc
import sys

import pytest


def main() -> int:
    status = int(pytest.main(sys.argv[1:]))
    gc.collect()
    runtime = ctypes.CDLL(None)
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
