"""The WSGI middleware's cost per request, side by side in one run (medians of interleaved
rounds): a small application called as a server calls it (environ, start_response, iterate,
close), plain; wrapped with rate=0 (no request recorded: the cost of a request left out, while
no recorded request is in flight); wrapped with a trigger header configured and not sent (the
check a left-out request pays then); wrapped recording every request (the recorder started and
ended around each, the request's calls read out and written to a file). Target: a request left
out adds at most ~2 us.

Then the recorder's cost per call inside a recorded request against `quobe run`'s: a request
whose handler makes CALLS calls, plain and recorded through the middleware (the request's fixed
cost of starting, cutting and writing included), and a script making the same calls, run plain
and under `quobe run -o` in a process of its own (interpreter start-up subtracted with an empty
script). Target: a recorded request adds per call no more than `quobe run` does. The request's
added cost is shown split in two: recording its calls (the same request with slower_than_ms set
beyond reach, so that its calls are recorded and never read) and making and writing its file,
which the middleware's call waits for, while `quobe run` writes on a thread of its own.

The same for the ASGI middleware, driven directly on an asyncio loop: a request whose handler
makes CALLS calls, then awaits asyncio.sleep(0) (the request's task suspends and is resumed)
and sends its response, plain and recorded (its task's calls read out and written to a file).

Run: python bench/bench_middleware.py   (--requests N per sample, 2,000; --repeat N rounds, 7;
--asgi: the ASGI figures and `quobe run`'s only)
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import interleaved_medians, row  # noqa: E402
from quobe.middleware import QuobeASGI, QuobeWSGI  # noqa: E402


def work(n: int) -> int:
    return sum(i * i for i in range(n))


def app(environ: dict[str, object], start_response: object) -> list[bytes]:
    body = b"%d" % work(20)
    start_response("200 OK", [("Content-Type", "text/plain")])  # type: ignore[operator]
    return [body]


def serve(application: object, requests: int) -> None:
    environ = {"REQUEST_METHOD": "GET", "PATH_INFO": "/items/7", "QUERY_STRING": "a=1"}

    def start_response(status: str, headers: object, exc_info: object = None) -> None:
        pass

    for _ in range(requests):
        body = application(environ, start_response)  # type: ignore[operator]
        for _chunk in body:
            pass
        close = getattr(body, "close", None)
        if close is not None:
            close()


CALLS = 20_000


def leaf(i: int) -> int:
    return i + 1


def heavy_app(environ: dict[str, object], start_response: object) -> list[bytes]:
    total = 0
    for i in range(CALLS):
        total += leaf(i)
    start_response("200 OK", [("Content-Type", "text/plain")])  # type: ignore[operator]
    return [b"%d" % total]


async def heavy_asgi_app(scope: dict[str, object], receive: object, send: object) -> None:
    total = 0
    for i in range(CALLS):
        total += leaf(i)
    await asyncio.sleep(0)
    headers = [(b"content-type", b"text/plain")]
    await send({"type": "http.response.start", "status": 200, "headers": headers})  # type: ignore[operator]
    await send({"type": "http.response.body", "body": b"%d" % total})  # type: ignore[operator]


def serve_asgi(application: object, requests: int) -> None:
    """`requests` HTTP requests, one after the other, on one event loop."""
    scope = {
        "type": "http",
        "method": "GET",
        "path": "/items/7",
        "root_path": "",
        "query_string": b"a=1",
        "headers": [],
    }

    async def receive() -> dict[str, object]:
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message: dict[str, object]) -> None:
        pass

    async def requests_in_turn() -> None:
        for _ in range(requests):
            await application(scope, receive, send)  # type: ignore[operator]

    asyncio.run(requests_in_turn())


SCRIPT = f"""
def leaf(i):
    return i + 1

def request():
    total = 0
    for i in range({CALLS}):
        total += leaf(i)
    return total

for _ in range(REQUESTS):
    request()
"""


def per_call_under_run(requests: int, repeat: int) -> tuple[float, float]:
    """Added seconds per call of `python script` and `quobe run -o F script` over an empty
    script's start-up: (plain, run)."""
    folder = tempfile.mkdtemp(prefix="quobe-bench-run-")
    try:
        script = os.path.join(folder, "calls.py")
        empty = os.path.join(folder, "empty.py")
        with open(script, "w") as f:
            f.write(SCRIPT.replace("REQUESTS", str(requests)))
        with open(empty, "w") as f:
            f.write("")
        out = os.path.join(folder, "out.quobe")
        commands = {
            "empty": [sys.executable, empty],
            "plain": [sys.executable, script],
            "run empty": [sys.executable, "-m", "quobe", "run", "-q", "-o", out, empty],
            "run": [sys.executable, "-m", "quobe", "run", "-q", "-o", out, script],
        }
        best = {name: float("inf") for name in commands}
        for _ in range(repeat):
            for name, command in commands.items():
                began = time.perf_counter()
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
                best[name] = min(best[name], time.perf_counter() - began)
    finally:
        shutil.rmtree(folder)
    calls = requests * CALLS
    return (best["plain"] - best["empty"]) / calls, (best["run"] - best["run empty"]) / calls


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--asgi", action="store_true", help="the ASGI figures only")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="quobe-bench-middleware-")
    few = max(1, args.requests // 20)  # recording each request is slower: fewer of them
    heavy = 5  # requests of CALLS calls a sample
    try:
        runs = {}
        if not args.asgi:
            left_out = QuobeWSGI(app, folder, rate=0)
            not_asked = QuobeWSGI(app, folder, rate=0, trigger_header="X-Quobe")
            recorded = QuobeWSGI(app, folder)
            heavy_recorded = QuobeWSGI(heavy_app, folder)
            heavy_unwritten = QuobeWSGI(heavy_app, folder, slower_than_ms=1e9)
            runs = {
                "plain": (lambda: serve(app, args.requests), None),
                "rate=0": (lambda: serve(left_out, args.requests), None),
                "trigger not sent": (lambda: serve(not_asked, args.requests), None),
                "plain (few)": (lambda: serve(app, few), None),
                "recording all (few)": (lambda: serve(recorded, few), None),
                "heavy plain": (lambda: serve(heavy_app, heavy), None),
                "heavy recorded": (lambda: serve(heavy_recorded, heavy), None),
                "heavy unwritten": (lambda: serve(heavy_unwritten, heavy), None),
            }
        asgi_recorded = QuobeASGI(heavy_asgi_app, folder)
        asgi_unwritten = QuobeASGI(heavy_asgi_app, folder, slower_than_ms=1e9)
        runs["asgi plain"] = (lambda: serve_asgi(heavy_asgi_app, heavy), None)
        runs["asgi recorded"] = (lambda: serve_asgi(asgi_recorded, heavy), None)
        runs["asgi unwritten"] = (lambda: serve_asgi(asgi_unwritten, heavy), None)

        def clean() -> None:
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))

        # Every run starts with an empty folder.
        medians = interleaved_medians(
            {name: (fn, clean) for name, (fn, _) in runs.items()}, args.repeat
        )
    finally:
        shutil.rmtree(folder)
    plain_call, run_call = per_call_under_run(50, min(args.repeat, 5))
    run_added = (run_call - plain_call) * 1e9
    if not args.asgi:
        counts = {name: heavy * CALLS for name in medians if name.startswith("heavy")}
        per = {
            name: medians[name] / counts.get(name, few if "few" in name else args.requests) * 1e6
            for name in medians
        }
        print(
            f"WSGI middleware, per request ({args.requests:,} requests a sample, {few:,} recorded)"
        )
        row("plain application", per["plain"], "us")
        row(
            "wrapped, rate=0 (left out)",
            per["rate=0"],
            "us",
            f"+{per['rate=0'] - per['plain']:.3f} us",
        )
        row(
            "wrapped, trigger header configured, not sent",
            per["trigger not sent"],
            "us",
            f"+{per['trigger not sent'] - per['plain']:.3f} us",
        )
        row(
            "wrapped, recording every request",
            per["recording all (few)"],
            "us",
            f"x{per['recording all (few)'] / per['plain (few)']:.1f} of plain",
        )
        request_added = (per["heavy recorded"] - per["heavy plain"]) * 1000.0
        print(
            f"WSGI, per call, a request of {CALLS:,} calls against `quobe run` of 50 such requests"
        )
        unwritten_added = (per["heavy unwritten"] - per["heavy plain"]) * 1000.0
        row("recorded request, added per call", request_added, "ns")
        row("  of which recording its calls", unwritten_added, "ns")
        row("  of which making and writing its file", request_added - unwritten_added, "ns")
        row("quobe run, added per call", run_added, "ns")
        row("ratio (target <= 1)", request_added / run_added if run_added > 0 else float("nan"))
    asgi_added = (medians["asgi recorded"] - medians["asgi plain"]) / (heavy * CALLS) * 1e9
    print(f"ASGI, per call, a request of {CALLS:,} calls and one await against `quobe run`")
    row("plain request, per call", medians["asgi plain"] / (heavy * CALLS) * 1e9, "ns")
    asgi_unwritten = (medians["asgi unwritten"] - medians["asgi plain"]) / (heavy * CALLS) * 1e9
    row("recorded request, added per call", asgi_added, "ns")
    row("  of which recording its calls", asgi_unwritten, "ns")
    row("  of which making and writing its file", asgi_added - asgi_unwritten, "ns")
    row("quobe run, added per call", run_added, "ns")
    row("ratio (target <= 1)", asgi_added / run_added if run_added > 0 else float("nan"))


if __name__ == "__main__":
    main()
