"""Text as it is shown on one line: control characters escaped, long messages shortened."""

from __future__ import annotations

MESSAGE_WIDTH = 120


def printable(text: str) -> str:
    """`text` with control characters escaped, so that one node stays on one line."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def shorten(text: str, width: int = MESSAGE_WIDTH) -> str:
    """`printable(text)`, cut to `width` characters with "…" at the end when it is longer."""
    text = printable(text)
    return text if len(text) <= width else text[: width - 1] + "…"
