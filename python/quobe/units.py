"""Durations and counts as people read them: "1.23 s", "45.6 ms", "789 µs", "12,345".

Recorded values are microseconds. `micro_sign(stream)` gives "µs" where the stream can write it
and "us" elsewhere (a terminal set to ASCII, for example), so output never fails for a unit.
"""

from __future__ import annotations

import codecs
import math
from typing import TextIO

MICRO = "µs"
MICRO_ASCII = "us"

# Microseconds per unit of a tree's values, by the name its extra "unit" gives.
TIME_UNITS: dict[str, float] = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def span_length(start: float, end: float) -> float:
    """The length of a span for sums and shares: a length that is negative or not finite (a span
    never finished, a value that is not a number) counts as 0, as the call statistics count it."""
    length = end - start
    return length if length > 0.0 and math.isfinite(length) else 0.0


def micro_sign(stream: TextIO | None) -> str:
    """The spelling of microseconds that `stream` can encode."""
    encoding = getattr(stream, "encoding", None) or "utf-8"
    try:
        codecs.lookup(encoding)
        MICRO.encode(encoding)
    except (LookupError, UnicodeError):
        return MICRO_ASCII
    return MICRO


def _digits(value: float) -> str:
    """A non-negative value with three significant digits (more when it has more whole digits)."""
    if value >= 99.95:
        return f"{value:.0f}"
    if value >= 9.995:
        return f"{value:.1f}"
    return f"{value:.2f}"


def format_duration(us: float, micro: str = MICRO) -> str:
    """`us` microseconds in the largest unit (s, ms, µs) that keeps the value at 1 or more, with
    three significant digits; 0 is "0 µs" and a value that is not finite is shown as is."""
    if not math.isfinite(us):
        return f"{us} {micro}"
    sign = "-" if us < 0 else ""
    magnitude = abs(us)
    if magnitude == 0:
        return f"0 {micro}"
    if magnitude >= 999.5e3:
        return f"{sign}{_digits(magnitude / 1e6)} s"
    if magnitude >= 999.5:
        return f"{sign}{_digits(magnitude / 1e3)} ms"
    return f"{sign}{_digits(magnitude)} {micro}"


def format_percent(part: float, whole: float) -> str:
    if whole <= 0 or not math.isfinite(part) or not math.isfinite(whole):
        return "-"
    share = 100.0 * part / whole
    return f"{share:.1f}%"


def plural(count: int, noun: str, nouns: str | None = None) -> str:
    """ "1 call", "2 calls", "1,234 calls"; `nouns` for a plural other than `noun` + "s"."""
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {nouns or noun + 's'}"


# Size suffixes of a command line, powers of 1024.
SIZE_SUFFIXES = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def parse_size(text: str) -> int:
    """A size in bytes from "65536", "64K", "64M" or "1G" (K, M and G are powers of 1024, in
    either case); ValueError for anything else and for 0."""
    body = text.strip()
    suffix = body[-1:].upper() if body[-1:].isalpha() else ""
    digits = body[: len(body) - len(suffix)]
    if suffix not in SIZE_SUFFIXES or not digits.isascii() or not digits.isdigit():
        raise ValueError(f"not a size: {text!r}")
    size = int(digits) * SIZE_SUFFIXES[suffix]
    if size <= 0:
        raise ValueError(f"not a size: {text!r}")
    return size


def format_bytes(size: int) -> str:
    """`size` bytes in the largest unit of 1024 (B, KiB, MiB, GiB) that keeps it at 1 or more."""
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{_digits(size / scale)} {unit}"
    return f"{size} B"
