"""Reading the recording file of version 2: a streamed recording (events replayed into trees)
against the same trees saved as records, in version 2 ('T' frames) and in version 1 (text).

An event stream of N calls in two threads (nested three deep, batches of 50,000 events per 'E'
frame, as a recorder flushes them) is encoded with the tests' encoder (tests/stream_files.py);
its trees are then saved by `quobe.save` (version 2) and by the version-1 encoder. In one
process and in interleaved rounds, timed:
  events  quobe.load of the streamed file: frames checked, events decoded and replayed
  saved   quobe.load of the trees saved as tree records
  v1      quobe.load of the same trees in version 1
Printed: the median of each, and the ratios events/saved and saved/v1.

Run: python bench/bench_stream_read.py [--calls N] [--rounds R]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from stream_files import CALL, RETURN, Function, StreamFile, encode_v1  # noqa: E402

import quobe  # noqa: E402
from common import interleaved_medians, row  # noqa: E402

BATCH = 50_000


def streamed(calls: int) -> bytes:
    functions = [Function("quobe.unknown", "~", 0)]
    functions += [Function(f"app.f{i}", "/app/main.py", 10 * i) for i in range(1, 40)]
    s = StreamFile().process().functions(functions)
    t = 0
    for thread in range(2):
        s.thread(thread, f"T{thread} ({thread + 1})")
        events = []
        for i in range(calls // 6):
            # a call holding two calls, one of which holds another: three calls, six events
            a, b, c = 1 + i % 13, 14 + i % 13, 27 + i % 13
            events += [(CALL, a, t), (CALL, b, t + 50), (RETURN, 0, t + 90)]
            events += [(CALL, c, t + 100), (RETURN, 0, t + 180), (RETURN, 0, t + 200)]
            t += 250
        for start in range(0, len(events), BATCH):
            s.events(thread, events[start : start + BATCH])
        s.clock(t, t)
        s.thread_end(thread, ended=False)
    return s.process_end(t + 1, t + 1).data()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        paths = {name: os.path.join(folder, f"{name}.quobe") for name in ("events", "saved", "v1")}
        with open(paths["events"], "wb") as out:
            out.write(streamed(args.calls))
        recording = quobe.load(paths["events"])
        quobe.save(recording, paths["saved"])
        with open(paths["v1"], "wb") as out:
            out.write(encode_v1(recording.trees, recording.stats))
        spans = sum(tree.count for tree in recording.trees)
        del recording
        medians = interleaved_medians(
            {name: (lambda path=path: quobe.load(path), None) for name, path in paths.items()},
            args.rounds,
        )
        print(f"reading {spans:,} spans (median of {args.rounds} rounds)")
        for name, path in paths.items():
            row(f"{name} ({os.path.getsize(path):,} bytes)", medians[name], "s")
        row("events / saved", medians["events"] / medians["saved"], "x")
        row("saved / v1", medians["saved"] / medians["v1"], "x")


if __name__ == "__main__":
    main()
