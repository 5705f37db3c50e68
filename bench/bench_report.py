"""`quobe report` against `quobe stats` on the same streamed recording of N calls (default
1,000,000, in two threads nested three deep, as bench_stream_read.py encodes them), each run as
the command line runs it, in one process and in interleaved rounds:
  stats   the statistics counted from the file's events and printed
  report  the statistics and the stack trees counted from one reading of the events, and the
          page written
Printed: the median and the best of each, their ratios (report / stats), and the page's size,
which does not grow with the number of calls.

Run: python bench/bench_report.py [--calls N] [--rounds R]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_stream_read import streamed  # noqa: E402

from common import interleaved_samples, row  # noqa: E402
from quobe.cli import main as cli_main  # noqa: E402


def command(*args: str) -> None:
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        assert cli_main(list(args)) == 0


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        record = os.path.join(folder, "calls.quobe")
        page = os.path.join(folder, "report.html")
        with open(record, "wb") as out:
            out.write(streamed(args.calls))
        samples = interleaved_samples(
            {
                "stats": (lambda: command("stats", record, "--progress", "never"), None),
                "report": (lambda: command("report", record, "-o", page), None),
            },
            args.rounds,
        )
        medians = {name: statistics.median(values) for name, values in samples.items()}
        best = {name: min(values) for name, values in samples.items()}
        print(f"{args.calls:,} calls, {os.path.getsize(record):,} bytes ({args.rounds} rounds)")
        for name in ("stats", "report"):
            row(name, medians[name], "s", f"median; best {best[name]:.3f} s")
        row("report / stats", medians["report"] / medians["stats"], "x", "median (target: 1.5)")
        row("report / stats", best["report"] / best["stats"], "x", "best")
        row("page size", os.path.getsize(page) / 1024, "KiB")


if __name__ == "__main__":
    main()
