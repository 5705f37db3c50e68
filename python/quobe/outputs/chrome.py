"""Chrome Trace Event JSON (`chrome`), for chrome://tracing and Perfetto (see quobe.chrome)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import IO, Any, ClassVar

from _quobe import Tree
from quobe.chrome import write_chrome_trace
from quobe.outputs.base import FileOutput, Written
from quobe.units import plural
from quobe.walk import Tick


class ChromeTrace(FileOutput):
    """Values in `unit`; the process is called `name` (the recording)."""

    suffixes: ClassVar[tuple[str, ...]] = (".json",)

    def __init__(self, unit: str = "us", name: str = "quobe", tick: Tick | None = None) -> None:
        self.unit = unit
        self.name = name
        self.tick = tick
        self.handled = 0

    def write(self, trees: Sequence[Tree], out: IO[Any]) -> Written:
        summary = write_chrome_trace(trees, out, self.unit, self.tick, name=self.name)
        self.handled = summary.events + summary.left_out
        return Written(
            plural(summary.events, "event"),
            f" (values in {self.unit}); left out {summary.left_out:,}: {summary.virtual:,} "
            f"virtual, {summary.non_finite:,} non-finite, {summary.negative:,} negative",
        )
