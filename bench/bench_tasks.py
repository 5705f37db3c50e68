"""What coroutine identity (the events task trees are built from) costs while recording: the
asyncio workload of bench_e2e.py, plus a loop of many short-lived tasks, run plain, under
cProfile, under `quobe run --quiet -o F` of this build, and under that of another build given
with --before (one without coroutine identity), best of R interleaved rounds. Printed: each
command's added time over the plain run, and this build's added time over the other's (target:
at most 1.10).

Run: python bench/bench_tasks.py --before PATH/TO/python [--rounds R]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_e2e import WORKLOADS, sizes  # noqa: E402

TASKS = """
import asyncio

async def leaf(i):
    await asyncio.sleep(0)
    return i

async def main():
    for _ in range(40):
        await asyncio.gather(*(leaf(i) for i in range(250)))

asyncio.run(main())
"""


def timed(command: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True, help="python of the build to compare with")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "out.quobe")
        workloads = (("asyncio", WORKLOADS["asyncio"].format(**sizes())), ("many tasks", TASKS))
        for name, source in workloads:
            script = os.path.join(folder, "workload.py")
            with open(script, "w", encoding="utf-8") as handle:
                handle.write(source)
            commands = {
                "plain": [sys.executable, script],
                "cProfile": [sys.executable, "-m", "cProfile", "-o", out + ".prof", script],
                "before": [args.before, "-m", "quobe", "run", "--quiet", "-o", out, script],
                "now": [sys.executable, "-m", "quobe", "run", "--quiet", "-o", out, script],
            }
            best = {key: float("inf") for key in commands}
            for _ in range(args.rounds):
                for key, command in commands.items():
                    best[key] = min(best[key], timed(command))
            added = {key: best[key] - best["plain"] for key in commands if key != "plain"}
            print(
                f"{name:<11} plain {best['plain']:.3f} s; added: cProfile {added['cProfile']:.3f}"
                f", before {added['before']:.3f}, now {added['now']:.3f}; "
                f"now/before {added['now'] / added['before']:.2f} (target <= 1.10), "
                f"now/cProfile {added['now'] / added['cProfile']:.2f}"
            )


if __name__ == "__main__":
    main()
