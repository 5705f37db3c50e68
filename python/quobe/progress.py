"""Progress lines for the command line's long loops over nodes.

In "auto" mode progress is shown only when standard error is a terminal, as one line rewritten in
place; "always" shows it anyway (one line per update when standard error is not a terminal) and
"never" turns it off. Callers tick every 65,536 nodes (`quobe.walk.TICK_MASK`) or every chunk of a
file read, so the check costs nothing per node.
"""

from __future__ import annotations

import sys
import time
from typing import TextIO


class Progress:
    """Reports how many nodes a loop has handled, at most a few times a second."""

    def __init__(
        self, label: str, mode: str = "auto", stream: TextIO | None = None, unit: str = "nodes"
    ) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.label = label
        self.unit = unit
        self.in_place = self.stream.isatty()
        self.enabled = mode == "always" or (mode == "auto" and self.in_place)
        self.shown = False
        self._last = 0.0

    def tick(self, count: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if self.in_place and now - self._last < 0.2:
            return
        self._last = now
        self._write(f"{self.label}: {count:,} {self.unit}")

    def done(self, count: int) -> None:
        """Last line: shown only if progress was shown before, so short runs stay quiet."""
        if self.enabled and self.shown:
            self._write(f"{self.label}: {count:,} {self.unit}, done")
            if self.in_place:
                self.stream.write("\n")
                self.stream.flush()

    def _write(self, text: str) -> None:
        if self.in_place:
            self.stream.write("\r\x1b[K" + text)
        else:
            self.stream.write(text + "\n")
        self.stream.flush()
        self.shown = True
