"""Instrumenting code by hand and by recording: `python examples/instrument.py`.

Prints the tree's text form, its DOT graph and the outline of what was recorded.
"""

from __future__ import annotations

import sys

import quobe
from quobe.outline import write_outline


def main() -> int:
    tree = quobe.Tree("job42", {})
    tree.mode = 1  # keep spans shorter than a microsecond, so that every step shows

    with quobe.span(tree, "load") as extra:  # discover on enter, finish on exit
        extra["rows"] = 3  # kept in the node's extra information

    @quobe.traced(tree)  # one span per call, named by the function's qualified name
    def parse(text: str) -> list[str]:
        return text.split()

    with quobe.span(tree, "parse all"):
        for line in ("a b c", "d e"):
            parse(line)

    try:
        with quobe.span(tree, "validate"):
            raise ValueError("bad row")
    except ValueError:
        pass  # the span was finished with {"exception": "ValueError"}

    # Every Python call of every thread inside becomes a span, one tree per thread; the spans
    # above used the recorder's clock, so they line up with the recorded calls.
    with quobe.record() as rec:
        parse("f g")
    assert rec.recording is not None
    (recorded,) = rec.recording.trees

    print(tree)
    print(tree.to_dot_string("box"))
    write_outline(tree, sys.stdout)
    write_outline(recorded, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
