"""End to end, as a user runs it: `python -m quobe run --quiet -o F W` against
`python -m cProfile -o F W`, both minus `python W`.

Every time is a whole process, start-up, imports, the program, the file write and the exit
included; each cell is the best of the rounds (3 by default), the three commands of a workload
taken in turn in every round so that the machine's load touches them alike. The target: quobe's
added wall time at most 1.5 times cProfile's on every workload ("ratio"). "cpu ratio" is the same
ratio of the processes' CPU time (user + system), steadier on a busy machine. "excl %" is the
added wall time of `quobe run --exclude '*'` (every function left out) as a percentage of the
added time of recording it all (target from 3.12 on: at most 5 %).

Workloads (written to a temporary folder; SCALE shrinks them with --quick):

  fib          recursive fib(25): 242,785 calls of one small function
  markdown     Markdown (from PyPI) converting a generated document: a call-heavy library
  threads      4 threads, each a recursive fib, plus the main thread
  asyncio      coroutines that await each other and yield to the event loop
  generators   a pipeline of generators over a range

Run: python bench/bench_e2e.py   (--quick: smaller workloads and 2 rounds)
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time

QUICK = "--quick" in sys.argv
ROUNDS = 2 if QUICK else 3
SCALE = 0.25 if QUICK else 1.0
TARGET = 1.5

WORKLOADS: dict[str, str] = {
    "fib": """
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

fib({fib})
""",
    "markdown": """
import markdown

PARAGRAPH = (
    "Some *emphasis*, some **strong text**, `code`, a [link](http://example.com/{{0}}) and "
    "an ![image](img{{0}}.png).\\n\\n"
)
doc = []
for i in range({sections}):
    doc.append(f"## Section {{i}}\\n\\n")
    doc.append(PARAGRAPH.format(i) * 3)
    doc.append("- item one\\n- item *two*\\n- item three\\n\\n> quoted `text`\\n\\n")
    doc.append("    indented code\\n\\n1. first\\n2. second\\n\\n")
markdown.markdown("".join(doc), extensions=["tables", "fenced_code"])
""",
    "threads": """
import threading

def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

workers = [threading.Thread(target=fib, args=({thread_fib},)) for _ in range(4)]
for worker in workers:
    worker.start()
fib({thread_fib})
for worker in workers:
    worker.join()
""",
    "asyncio": """
import asyncio

async def leaf(i):
    if i % 8 == 0:
        await asyncio.sleep(0)
    return i

async def branch(k):
    total = 0
    for i in range(40):
        total += await leaf(i)
    return total

async def main():
    for _ in range({rounds}):
        await asyncio.gather(*(branch(k) for k in range(50)))

asyncio.run(main())
""",
    "generators": """
def numbers(n):
    for i in range(n):
        yield i

def squares(items):
    for item in items:
        yield item * item

def evens(items):
    for item in items:
        if item % 2 == 0:
            yield item

def total(items):
    result = 0
    for item in items:
        result += item
    return result

total(evens(squares(numbers({numbers}))))
""",
}


def sizes() -> dict[str, int]:
    return {
        "fib": 25 if not QUICK else 22,
        "sections": int(150 * SCALE),
        "thread_fib": 21 if not QUICK else 19,
        "rounds": int(40 * SCALE),
        "numbers": int(300_000 * SCALE),
    }


def run(command: list[str], cwd: str) -> tuple[float, float]:
    """Wall time and CPU time (user + system) in seconds of one process running `command`."""
    start = time.perf_counter()
    child = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert child.stderr is not None
    errors = child.stderr.read()
    _pid, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed: {errors.decode(errors='replace')}")
    return elapsed, usage.ru_utime + usage.ru_stime


def _ratio(added: float, reference: float) -> float:
    return added / reference if reference > 0 else float("inf")


def recorded_calls(path: str) -> int:
    import quobe

    recording = quobe.load(path)
    return sum(tree.count for tree in recording.trees)


def main() -> int:
    python = sys.executable
    try:
        import markdown  # noqa: F401
    except ImportError:
        print("  (markdown is not installed: pip install markdown, or the bench extra)")
    values = sizes()
    print(
        f"End to end, best of {ROUNDS} (s); added = command - plain; "
        f"target: quobe added <= {TARGET} x cProfile added"
    )
    header = (
        f"  {'workload':<11} {'calls':>10} {'plain':>7} {'cProfile+':>9} {'quobe+':>7} "
        f"{'ratio':>6} {'cpu ratio':>9} {'prof KB':>8} {'quobe KB':>9} {'excl %':>7}  verdict"
    )
    print(header)
    worst = 0.0
    with tempfile.TemporaryDirectory() as folder:
        for name, template in WORKLOADS.items():
            if name == "markdown":
                try:
                    import markdown  # noqa: F401, F811
                except ImportError:
                    continue
            # Not the workload's own name: a script "markdown.py" would shadow the library.
            script = os.path.join(folder, f"workload_{name}.py")
            with open(script, "w", encoding="utf-8") as handle:
                handle.write(template.format(**values))
            prof = os.path.join(folder, f"{name}.prof")
            record = os.path.join(folder, f"{name}.quobe")
            commands = {
                "plain": [python, script],
                "cprofile": [python, "-m", "cProfile", "-o", prof, script],
                "quobe": [python, "-m", "quobe", "run", "--quiet", "-o", record, script],
                "excluded": [
                    python,
                    "-m",
                    "quobe",
                    "run",
                    "--quiet",
                    "--exclude",
                    "*",
                    "-o",
                    record + ".x",
                    script,
                ],
            }
            wall = {key: float("inf") for key in commands}
            cpu = {key: float("inf") for key in commands}
            for _ in range(ROUNDS):
                for key, command in commands.items():
                    elapsed, used = run(command, folder)
                    wall[key] = min(wall[key], elapsed)
                    cpu[key] = min(cpu[key], used)
            ratio = _ratio(wall["quobe"] - wall["plain"], wall["cprofile"] - wall["plain"])
            cpu_ratio = _ratio(cpu["quobe"] - cpu["plain"], cpu["cprofile"] - cpu["plain"])
            worst = max(worst, ratio)
            excluded = 100.0 * _ratio(
                wall["excluded"] - wall["plain"], wall["quobe"] - wall["plain"]
            )
            print(
                f"  {name:<11} {recorded_calls(record):>10,} {wall['plain']:>7.3f} "
                f"{wall['cprofile'] - wall['plain']:>9.3f} {wall['quobe'] - wall['plain']:>7.3f} "
                f"{ratio:>6.2f} {cpu_ratio:>9.2f} "
                f"{os.path.getsize(prof) / 1024:>8.0f} {os.path.getsize(record) / 1024:>9.0f} "
                f"{excluded:>7.1f}  "
                f"{'ok' if ratio <= TARGET else 'OVER'}",
                flush=True,
            )
    print(f"  worst ratio {worst:.2f} (target <= {TARGET})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
