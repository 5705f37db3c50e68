"""OpenTelemetry export: `quobe.otlp.export_trees` of a 1,000,000-span recording through the SDK's
OTLP/HTTP exporter to a receiver on 127.0.0.1, against the time the SDK's exporter itself needs to
encode the same spans (`encode_spans(batch).SerializePartialToString()`, batch by batch), measured
side by side in one run (medians of interleaved rounds). Target: export / encode <= 5.

The export column is the whole command's work: building the spans from the trees, the exporter's
encoding, and the HTTP requests. The receiver runs in a process of its own and only reads the
requests, so its work does not count. The encode column builds its spans outside the timing.

Run: python bench/bench_otlp.py   (add --quick for 100,000 spans, --repeat N for N rounds, 3)
"""

from __future__ import annotations

import itertools
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from opentelemetry.exporter.otlp.proto.common.trace_encoder import encode_spans  # noqa: E402
from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter  # noqa: E402

import _quobe  # noqa: E402
from common import interleaved_medians, row  # noqa: E402
from quobe.otlp import DEFAULT_BATCH, export_trees, recording_spans  # noqa: E402

RECEIVER = r"""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def recorded_tree(tid: str, n: int, functions: int = 200) -> _quobe.Tree:
    """A heap-shaped tree of n spans (fan-out 4) as the recorder leaves it: names of `functions`
    functions with their table, µs offsets, an exception mark on every 97th span."""
    table = {
        f"app.mod{i % 13}.func{i}": (f"/srv/app/mod{i % 13}.py", 10 + i) for i in range(functions)
    }
    names = list(table)
    tree = _quobe.Tree(
        tid, {"functions": table, "wall_start_us": 1_765_000_000_000_000.0, "pid": 4242}
    )
    clock = [0.0]

    def tick() -> float:
        clock[0] += 0.37
        return clock[0]

    empty: dict[str, object] = {}
    work = [(0, True)]
    while work:
        i, entering = work.pop()
        name = names[i % functions]
        if entering:
            tree.discover(name, tick(), empty)
            work.append((i, False))
            first = 4 * i + 1
            for c in range(min(n, first + 4) - 1, first - 1, -1):
                work.append((c, True))
        else:
            tree.finish(name, tick(), {"exception": "KeyError"} if i % 97 == 0 else empty)
    return tree


def start_receiver() -> tuple[subprocess.Popen[str], str]:
    process = subprocess.Popen([sys.executable, "-c", RECEIVER], stdout=subprocess.PIPE, text=True)
    assert process.stdout is not None
    port = int(process.stdout.readline())
    return process, f"http://127.0.0.1:{port}"


def main() -> int:
    quick = "--quick" in sys.argv
    total = 100_000 if quick else 1_000_000
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 3
    t0 = time.perf_counter()
    trees = [recorded_tree(f"Thread-{k} ({1000 + k})", total // 4) for k in range(4)]
    spans = sum(tree.count for tree in trees)
    built = time.perf_counter() - t0
    print(f"otlp export: {spans:,} spans in {len(trees)} trees (built in {built:.1f} s)")
    receiver, url = start_receiver()
    try:
        exporter = OTLPSpanExporter(endpoint=url + "/v1/traces", timeout=60)

        def export() -> None:
            summary = export_trees(trees, exporter)
            assert summary.spans == spans

        encode_seconds: list[float] = []

        def encode() -> None:
            # The spans are built outside the timing: only the exporter's encoding counts.
            elapsed = 0.0
            stream = recording_spans(trees)
            while True:
                batch = list(itertools.islice(stream, DEFAULT_BATCH))
                if not batch:
                    break
                start = time.perf_counter()
                encode_spans(batch).SerializePartialToString()
                elapsed += time.perf_counter() - start
            encode_seconds.append(elapsed)

        medians = interleaved_medians({"export": (export, None), "encode": (encode, None)}, repeat)
        exporter.shutdown()
    finally:
        receiver.terminate()
        receiver.wait()
    encode_time = sorted(encode_seconds)[len(encode_seconds) // 2]
    export_time = medians["export"]
    row(
        "export_trees (spans + encoding + HTTP)",
        export_time,
        "s",
        f"{spans / export_time:,.0f} spans/s",
    )
    row(
        "the SDK exporter's encoding alone", encode_time, "s", f"{spans / encode_time:,.0f} spans/s"
    )
    ratio = export_time / encode_time
    row("export / encode", ratio, "x", "target <= 5")
    return 0 if ratio <= 5 else 1


if __name__ == "__main__":
    sys.exit(main())
