"""DOT text and Graphviz renderings of any DOT source: `.dot`/`.gv` files get the text, `.svg`,
`.png` and `.pdf` are drawn by Graphviz's `dot` program into a temporary file beside the target,
then renamed over it."""

from __future__ import annotations

import os
import shutil
import subprocess
from collections.abc import Sequence
from typing import IO, Any, ClassVar, Protocol

from _quobe import Tree
from quobe.atomic import temporary_path
from quobe.outputs.base import FileOutput, Output, OutputError, Written
from quobe.text import shorten

RENDERED = {".svg": "svg", ".png": "png", ".pdf": "pdf"}
DOT_TEXT = (".dot", ".gv")


class DotSource(Protocol):
    """What draws trees as DOT text."""

    def dot(self, trees: Sequence[Tree]) -> tuple[str, Written]: ...


class DotText(FileOutput):
    suffixes: ClassVar[tuple[str, ...]] = DOT_TEXT

    def __init__(self, source: DotSource) -> None:
        self.source = source

    def write(self, trees: Sequence[Tree], out: IO[Any]) -> Written:
        text, written = self.source.dot(trees)
        out.write(text)
        return written


class Rendered:
    """A picture drawn by Graphviz: written to a path only."""

    suffixes: tuple[str, ...]

    def __init__(self, source: DotSource, suffix: str) -> None:
        self.source = source
        self.suffixes = (suffix,)
        self.format = RENDERED[suffix]

    def write(self, trees: Sequence[Tree], out: IO[Any]) -> Written:
        raise OutputError(f"Graphviz's {self.format} is written to a file, not to a stream")

    def write_path(self, trees: Sequence[Tree], path: str) -> Written:
        text, written = self.source.dot(trees)
        render(text, path, self.format)
        return written


def outputs(source: DotSource) -> list[Output]:
    """Every DOT format of `source`: the text, then each rendering."""
    return [DotText(source), *(Rendered(source, suffix) for suffix in RENDERED)]


def render(dot_text: str, out_path: str, fmt: str) -> None:
    """Draw `dot_text` as `out_path` in Graphviz's format `fmt`, atomically."""
    dot = shutil.which("dot")
    if dot is None:
        raise OutputError(
            f"cannot render {out_path}: Graphviz's 'dot' program was not found on PATH "
            "(install Graphviz, for example with 'apt-get install graphviz', or write a .dot file)"
        )
    target, temp = temporary_path(out_path)
    try:
        try:
            done = subprocess.run(
                [dot, f"-T{fmt}", "-o", temp],
                input=dot_text.encode("utf-8"),
                capture_output=True,
                check=False,
            )
        except OSError as error:
            raise OutputError(
                f"cannot run Graphviz's dot ({dot}): {error.strerror or error}"
            ) from None
        if done.returncode != 0:
            message = done.stderr.decode("utf-8", "replace").strip().splitlines()
            detail = shorten(message[0]) if message else f"exit status {done.returncode}"
            raise OutputError(f"Graphviz's dot could not render {out_path}: {detail}")
        mode = 0o666 & ~_umask()
        os.chmod(temp, mode)
        os.replace(temp, target)
    finally:
        if os.path.exists(temp):
            os.unlink(temp)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
