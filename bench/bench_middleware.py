"""The WSGI middleware's cost per request, side by side in one run (medians of interleaved
rounds): a small application called as a server calls it (environ, start_response, iterate,
close), plain; wrapped with rate=0 (no request recorded: the cost of a request left out, while
no recorded request is in flight); wrapped with a trigger header configured and not sent (the
check a left-out request pays then); wrapped recording every request (the recorder started and
ended around each, the request's calls read out and written to a file). Target: a request left
out adds at most ~2 us.

Run: python bench/bench_middleware.py   (--requests N per sample, 2,000; --repeat N rounds, 7)
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import interleaved_medians, row  # noqa: E402
from quobe.middleware import QuobeWSGI  # noqa: E402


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="quobe-bench-middleware-")
    try:
        left_out = QuobeWSGI(app, folder, rate=0)
        not_asked = QuobeWSGI(app, folder, rate=0, trigger_header="X-Quobe")
        recorded = QuobeWSGI(app, folder)
        few = max(1, args.requests // 20)  # recording each request is slower: fewer of them

        def clean() -> None:
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))

        medians = interleaved_medians(
            {
                "plain": (lambda: serve(app, args.requests), None),
                "rate=0": (lambda: serve(left_out, args.requests), None),
                "trigger not sent": (lambda: serve(not_asked, args.requests), None),
                "plain (few)": (lambda: serve(app, few), None),
                "recording all (few)": (lambda: serve(recorded, few), clean),
            },
            args.repeat,
        )
    finally:
        shutil.rmtree(folder)
    per = {
        name: medians[name] / (few if "few" in name else args.requests) * 1e6 for name in medians
    }
    print(f"WSGI middleware, per request ({args.requests:,} requests a sample, {few:,} recorded)")
    row("plain application", per["plain"], "us")
    row(
        "wrapped, rate=0 (left out)", per["rate=0"], "us", f"+{per['rate=0'] - per['plain']:.3f} us"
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


if __name__ == "__main__":
    main()
