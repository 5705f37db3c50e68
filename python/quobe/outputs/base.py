"""The interface every output format implements, and what they share: choosing a format by the
output's file name, and writing a path atomically (see quobe.atomic), so that a failure never
leaves an empty or partial output.

A format is an object with `suffixes`, the file name endings it writes (lower case, ".svg"), and
`write(trees, out)`, which writes a selection of trees to an open stream and returns what it
wrote (`Written`, for the command's confirmation line); `write_path(trees, path)` writes a file.
`FileOutput` gives `write_path` through `write`; formats that cannot stream (a picture rendered by
another program) give their own `write_path`.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import IO, Any, ClassVar, Protocol, TypeVar

from _quobe import Tree
from quobe.atomic import atomic_open
from quobe.units import span_length

__all__ = [
    "FileOutput",
    "Output",
    "OutputError",
    "Written",
    "all_suffixes",
    "pick",
    "span_length",
    "suffix_of",
]


class OutputError(Exception):
    """An output that cannot be written (its reason fits one line)."""


@dataclass(frozen=True)
class Written:
    """What a format wrote: "quobe: wrote {what} to {target}{note}"."""

    what: str
    note: str = ""

    def message(self, target: str) -> str:
        return f"quobe: wrote {self.what} to {target}{self.note}"


class Output(Protocol):
    @property
    def suffixes(self) -> tuple[str, ...]: ...

    def write(self, trees: Sequence[Tree], out: IO[Any]) -> Written: ...

    def write_path(self, trees: Sequence[Tree], path: str) -> Written: ...


class FileOutput:
    """A format written to a stream; a path is written atomically through the same code."""

    suffixes: ClassVar[tuple[str, ...]] = ()
    binary: ClassVar[bool] = False

    def write(self, trees: Sequence[Tree], out: IO[Any]) -> Written:
        raise NotImplementedError

    def write_path(self, trees: Sequence[Tree], path: str) -> Written:
        with atomic_open(path, self.binary) as out:
            return self.write(trees, out)


def suffix_of(path: str, suffixes: Iterable[str]) -> str | None:
    """The longest of `suffixes` that `path` ends with (case aside), None when none does."""
    lower = path.lower()
    found = [suffix for suffix in suffixes if lower.endswith(suffix)]
    return max(found, key=len) if found else None


OutputT = TypeVar("OutputT", bound=Output)


def pick(path: str, outputs: Sequence[OutputT]) -> OutputT | None:
    """The format among `outputs` whose suffix `path` ends with (the longest match wins, so
    ".speedscope.json" is not ".json"), None when no format writes it."""
    best: OutputT | None = None
    best_length = 0
    for output in outputs:
        suffix = suffix_of(path, output.suffixes)
        if suffix is not None and len(suffix) > best_length:
            best, best_length = output, len(suffix)
    return best


def all_suffixes(outputs: Iterable[Output]) -> tuple[str, ...]:
    return tuple(suffix for output in outputs for suffix in output.suffixes)
