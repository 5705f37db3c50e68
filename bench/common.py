"""Timing helpers shared by the benchmarks: medians of several samples, side by side."""

from __future__ import annotations

import gc
import statistics
import time
from typing import Callable


def median_time(fn: Callable[[], object], repeat: int = 7, setup: Callable[[], object] | None = None) -> float:
    """Median wall time in seconds of `fn()` over `repeat` samples (garbage collector paused)."""
    samples = []
    for _ in range(repeat):
        if setup is not None:
            setup()
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            fn()
            samples.append(time.perf_counter() - t0)
        finally:
            gc.enable()
    return statistics.median(samples)


def rss_bytes() -> int:
    """Resident set size of this process, from /proc."""
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    import resource

    return pages * resource.getpagesize()


def row(label: str, value: float, unit: str = "", note: str = "") -> None:
    print(f"  {label:<52} {value:>12.3f} {unit:<6} {note}")
