"""Chrome Trace Event export: the native event writer behind `quobe chrome` against the
interpreted writer it replaced (one json.dumps per event over quobe.walk.preorder, kept in
tests/chrome_reference.py), side by side in one run on the same loaded recording.

A program-shaped recording of 1,000,000 calls (bench_analysis.write_recording: two threads, 600
functions) and a recording of real code (bench_analysis.record_real_workload) are written to a
temporary folder and loaded; each writer then writes the whole file to the null device, in
interleaved rounds. Printed: the median time of each, per event, and the ratio (target: the
native writer at least 10 times faster per event). The two files are compared once, byte for
byte, before the timing.

Run: python bench/bench_chrome.py [--calls N] [--rounds R]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from bench_analysis import record_real_workload, write_recording  # noqa: E402
from chrome_reference import write_chrome_trace_interpreted  # noqa: E402

import quobe  # noqa: E402
from common import interleaved_medians  # noqa: E402
from quobe.chrome import write_chrome_trace  # noqa: E402


class Digest:
    """A text sink that keeps only the hash and the size of what it was given."""

    def __init__(self) -> None:
        self.hash = hashlib.sha256()
        self.size = 0

    def write(self, text: str) -> int:
        data = text.encode("utf-8")
        self.hash.update(data)
        self.size += len(data)
        return len(text)


def measure(path: str, description: str, rounds: int) -> None:
    trees = quobe.load(path).trees
    name = os.path.basename(path)
    native_file, interpreted_file = Digest(), Digest()
    summary = write_chrome_trace(trees, native_file, name=name)  # type: ignore[arg-type]
    write_chrome_trace_interpreted(trees, interpreted_file, name=name)  # type: ignore[arg-type]
    same = native_file.hash.digest() == interpreted_file.hash.digest()

    def run(writer):  # type: ignore[no-untyped-def]
        def write() -> None:
            with open(os.devnull, "w", encoding="utf-8") as out:
                writer(trees, out, name=name)

        return write

    medians = interleaved_medians(
        {
            "interpreted": (run(write_chrome_trace_interpreted), None),
            "native": (run(write_chrome_trace), None),
        },
        rounds,
    )
    events = summary.events
    print(
        f"{description}: {events:,} events ({summary.left_out:,} nodes left out) in "
        f"{len(trees)} thread(s), {native_file.size / 1e6:.1f} MB of JSON; medians of {rounds} "
        f"interleaved rounds; files identical: {'yes' if same else 'NO'}"
    )
    for label, seconds in medians.items():
        print(
            f"  {label:<12} {seconds * 1e3:>9.1f} ms   {seconds / events * 1e9:>8.1f} ns per event"
        )
    ratio = medians["interpreted"] / medians["native"]
    verdict = "ok" if ratio >= 10 else "UNDER the 10x target"
    print(f"  native is {ratio:.1f} times faster per event   {verdict}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "program.quobe")
        write_recording(path, args.calls)
        measure(path, "program-shaped recording", args.rounds)
        path = os.path.join(folder, "real.quobe")
        record_real_workload(path)
        measure(path, "recorded workload (fib, difflib, json)", args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
