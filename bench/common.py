"""Timing helpers shared by the benchmarks: medians of several samples, side by side."""

from __future__ import annotations

import gc
import statistics
import time
from collections.abc import Callable


def median_time(
    fn: Callable[[], object], repeat: int = 7, setup: Callable[[], object] | None = None
) -> float:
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


def interleaved_samples(
    runs: dict[str, tuple[Callable[[], object], Callable[[], object] | None]], repeat: int
) -> dict[str, list[float]]:
    """`repeat` wall times in seconds of each `fn()` of `runs` (name -> (fn, setup)), taken in
    rounds that run every function once, so that a change of the machine's load during the
    measurement touches every column alike."""
    samples: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(repeat):
        for name, (fn, setup) in runs.items():
            samples[name].append(median_time(fn, 1, setup))
    return samples


def interleaved_medians(
    runs: dict[str, tuple[Callable[[], object], Callable[[], object] | None]], repeat: int
) -> dict[str, float]:
    """The median of each column of interleaved_samples(runs, repeat)."""
    samples = interleaved_samples(runs, repeat)
    return {name: statistics.median(values) for name, values in samples.items()}


def rss_bytes() -> int:
    """Resident set size of this process, from /proc."""
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    import resource

    return pages * resource.getpagesize()


def row(label: str, value: float, unit: str = "", note: str = "") -> None:
    print(f"  {label:<52} {value:>12.3f} {unit:<6} {note}")
