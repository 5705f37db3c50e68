"""`quobe diff A B` against `quobe stats` of A and of B: comparing two recordings should cost no
more than counting each of them once.

Two streamed recordings of N calls each in two threads (nested three deep, 60 functions, B calls
a different mix of them and with other durations) are encoded with the tests' encoder
(tests/stream_files.py). In one process and in interleaved rounds, timed through the command
line's `main` (standard output into a buffer):
  stats      `stats A --limit 0` then `stats B --limit 0`
  diff       `diff A B --limit 0`
  diff-json  `diff A B --json --limit 0`
  flame      `flame A -o a.svg` then `flame B -o b.svg`
  diff-svg   `diff A B -o d.svg`
Printed: the median of each, and the ratios diff/stats, diff-json/stats and diff-svg/flame.

Run: python bench/bench_diff.py [--calls N] [--rounds R]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from stream_files import CALL, RETURN, Function, StreamFile  # noqa: E402

from common import interleaved_medians, row  # noqa: E402
from quobe.cli import main as cli_main  # noqa: E402

BATCH = 50_000
FUNCTIONS = 60


def streamed(calls: int, variant: int) -> bytes:
    functions = [Function("quobe.unknown", "~", 0)]
    functions += [Function(f"app.f{i}", "/app/main.py", 10 * i) for i in range(1, FUNCTIONS)]
    s = StreamFile().process().functions(functions)
    t = 0
    for thread in range(2):
        s.thread(thread, f"T{thread} ({thread + 1})")
        events = []
        for i in range(calls // 6):
            # a call holding two calls, one of which holds another: three calls, six events
            mix = i * (1 + variant)
            a, b, c = 1 + mix % 19, 20 + mix % 17, 40 + mix % (19 - variant)
            inner = 40 + 20 * variant
            events += [(CALL, a, t), (CALL, b, t + 50), (RETURN, 0, t + inner)]
            events += [(CALL, c, t + 100), (RETURN, 0, t + 180), (RETURN, 0, t + 200)]
            t += 250
        for start in range(0, len(events), BATCH):
            s.events(thread, events[start : start + BATCH])
        s.clock(t, t)
        s.thread_end(thread, ended=False)
    return s.process_end(t + 1, t + 1).data()


def quiet(*argv: str) -> None:
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        assert cli_main(list(argv)) == 0


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        a, b = (os.path.join(folder, f"{name}.quobe") for name in "ab")
        for path, variant in ((a, 0), (b, 1)):
            with open(path, "wb") as out:
                out.write(streamed(args.calls, variant))
        out = {name: os.path.join(folder, name) for name in ("a.svg", "b.svg", "d.svg")}

        def stats() -> None:
            quiet("stats", a, "--limit", "0")
            quiet("stats", b, "--limit", "0")

        def flame() -> None:
            quiet("flame", a, "-o", out["a.svg"])
            quiet("flame", b, "-o", out["b.svg"])

        runs = {
            "stats": (stats, None),
            "diff": (lambda: quiet("diff", a, b, "--limit", "0"), None),
            "diff-json": (lambda: quiet("diff", a, b, "--json", "--limit", "0"), None),
            "flame": (flame, None),
            "diff-svg": (lambda: quiet("diff", a, b, "-o", out["d.svg"]), None),
        }
        medians = interleaved_medians(runs, args.rounds)
        calls = 2 * 3 * (args.calls // 6)
        print(f"two recordings of {calls:,} calls each (median of {args.rounds} rounds)")
        for name in runs:
            row(name, medians[name], "s")
        row("diff / stats of both", medians["diff"] / medians["stats"], "x")
        row("diff --json / stats of both", medians["diff-json"] / medians["stats"], "x")
        row("diff -o .svg / flame of both", medians["diff-svg"] / medians["flame"], "x")


if __name__ == "__main__":
    main()
