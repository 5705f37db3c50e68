"""How long the page of `quobe report` takes to open in headless Chromium, for a recording of a
real program of about N calls (default 10,000,000): four threads encoding JSON, wrapping text,
diffing lists and parsing mail, recorded by `quobe run` (the rounds are sized from two short runs
first, so the count lands near N).

Each load runs the page unchanged but for a probe after its own script, which notes
performance.now() (milliseconds from the navigation's start) where the page's script has built
the table, the flame graph and the timeline, and again once the layout is forced. An empty page
with the same probe is loaded alike: what the browser takes for any page. Printed: the time
`quobe report` took, the page's size, and the best and median of those figures over R loads,
with the Chromium process's whole run beside them.

Run: python bench/bench_report_page.py [--calls N] [--loads R]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from test_flame import CHROMIUM, chromium, console_errors  # noqa: E402

from common import row  # noqa: E402

PROGRAM = textwrap.dedent(
    """
    import difflib, email.parser, json, re, sys, textwrap, threading

    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    def encode(rounds):
        for k in range(rounds):
            data = [{"id": i, "text": textwrap.fill("word " * (i % 30), 25)} for i in range(60)]
            json.loads(json.dumps(data))

    def compare(rounds):
        for k in range(rounds):
            a = [str(i) for i in range(120 + k % 7)]
            list(difflib.unified_diff(a, a[::2], lineterm=""))

    def parse(rounds):
        text = "From: a@b.c\\nTo: d@e.f\\nSubject: s\\n\\n" + "body line\\n" * 20
        for k in range(rounds):
            email.parser.Parser().parsestr(text)
            re.findall(r"(\\w+)@(\\w+)", text * 3)

    rounds = int(sys.argv[1])
    threads = [threading.Thread(target=f, args=(rounds,), name=f.__name__)
               for f in (encode, compare, parse)]
    for t in threads:
        t.start()
    fib(18)
    for t in threads:
        t.join()
    """
)

# Runs right after the page's own script.
PROBE = textwrap.dedent(
    """
    <script>
    (function () {
      var ran = performance.now();
      var height = document.body.offsetHeight;
      var laid = performance.now();
      var pre = document.createElement("pre");
      pre.id = "timing";
      pre.textContent = JSON.stringify({ran: ran, laid: laid, height: height,
        rows: document.querySelectorAll("#table tbody tr").length,
        boxes: document.querySelectorAll("#flame g.box").length});
      document.body.appendChild(pre);
    })();
    </script>
    """
)


def quobe(*args: str, cwd: Path) -> str:
    done = subprocess.run(
        [sys.executable, "-m", "quobe", *args], capture_output=True, text=True, cwd=cwd
    )
    assert done.returncode == 0, done.stderr
    return done.stderr


def record(folder: Path, rounds: int) -> int:
    """Records the program with `rounds` rounds per thread; the number of calls recorded."""
    said = quobe("run", "-o", "work.quobe", "work.py", str(rounds), cwd=folder)
    found = re.search(r"recorded ([\d,]+) calls", said)
    assert found, said
    return int(found[1].replace(",", ""))


def load(page: Path) -> tuple[dict[str, float], float]:
    """What the probe saw in one load of `page`, and the browser process's whole run."""
    start = time.perf_counter()
    done = chromium("--window-size=1300,900", "--dump-dom", page.resolve().as_uri())
    whole = time.perf_counter() - start
    assert console_errors(done.stderr) == [], done.stderr[-2000:]
    found = re.search(r'<pre id="timing">(.*?)</pre>', done.stdout, re.S)
    assert found, done.stdout[-2000:]
    seen: dict[str, float] = json.loads(found[1])
    return seen, whole


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=10_000_000)
    parser.add_argument("--loads", type=int, default=5)
    args = parser.parse_args()
    if CHROMIUM is None:
        print("headless Chromium is not installed: nothing measured")
        return
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        (folder / "work.py").write_text(PROGRAM, encoding="utf-8")
        # Calls per round from two short runs (their difference leaves the fixed part out).
        low, high = record(folder, 20), record(folder, 60)
        per_round = max((high - low) / 40, 1.0)
        calls = record(folder, max(int((args.calls - low) / per_round) + 20, 1))
        start = time.perf_counter()
        quobe("report", "work.quobe", "-o", "report.html", cwd=folder)
        took = time.perf_counter() - start
        page = folder / "report.html"
        probed = folder / "probed.html"
        probed.write_text(
            page.read_text("utf-8").replace("</body>", PROBE + "</body>"), encoding="utf-8"
        )
        empty = folder / "empty.html"
        empty.write_text(f"<!DOCTYPE html><html><body><p>-</p>{PROBE}</body></html>", "utf-8")
        loads: dict[str, list[tuple[dict[str, float], float]]] = {"page": [], "empty": []}
        for _ in range(args.loads):
            loads["page"].append(load(probed))
            loads["empty"].append(load(empty))
        seen = loads["page"][0][0]
        print(
            f"{calls:,} calls, {os.path.getsize(folder / 'work.quobe'):,} bytes; the page "
            f"{page.stat().st_size / 1024:.1f} KiB, {seen['rows']:.0f} table rows and "
            f"{seen['boxes']:.0f} boxes drawn (best and median of {args.loads} loads)"
        )
        row("quobe report", took, "s")
        for key, label in [("page", "report page"), ("empty", "empty page")]:
            ran = [seen["ran"] / 1000 for seen, _ in loads[key]]
            laid = [seen["laid"] / 1000 for seen, _ in loads[key]]
            whole = [whole for _, whole in loads[key]]
            note = "(target: at most 2)" if key == "page" else ""
            row(f"{label}: its script done", min(ran), "s", f"median {statistics.median(ran):.3f}")
            row(
                f"{label}: laid out",
                min(laid),
                "s",
                f"median {statistics.median(laid):.3f} {note}",
            )
            row(
                f"{label}: browser run, start to exit",
                min(whole),
                "s",
                f"median {statistics.median(whole):.3f}",
            )


if __name__ == "__main__":
    main()
