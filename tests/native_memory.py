"""Native memory probes shared by the tests that check memory is given back."""

from __future__ import annotations

import ctypes

import pytest


def sanitized() -> bool:
    """True when the AddressSanitizer runtime is loaded (it keeps freed blocks in quarantine)."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def heap_in_use() -> int:
    """Bytes the C allocator has handed out and not taken back (glibc's mallinfo2)."""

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

    libc = ctypes.CDLL(None)
    try:
        fn = libc.mallinfo2
    except AttributeError:
        pytest.skip("no mallinfo2 in this C library")
    fn.restype = MallInfo2
    info = fn()
    return info.uordblks + info.hblkhd
