"""Memory of a streamed recording, side by side: the peak resident size of a process running a
loop of trivial calls as plain python, under cProfile, and under `python -m quobe run --quiet -o
FILE` (which streams the events to FILE while the program runs), for two loop lengths; and the
bytes per call of the streamed file for fib(25).

Peak resident sizes are the children's ru_maxrss (resource.getrusage(RUSAGE_CHILDREN) after each
run, one fresh process per row and the rows run one after the other, so each row's reading is
that row's own maximum). The rows to compare are the columns of one loop length: quobe's peak
should not grow with the number of calls.

Run: python bench/bench_memory.py   (--quick: 1M and 4M calls instead of 4M and 16M)
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile

LOOP = """
import sys
def f():
    pass
for _ in range(int(sys.argv[1])):
    f()
"""

FIB = """
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)
fib(25)
"""

FIB25_CALLS = 242785


def measure(argv: list[str]) -> int:
    """Peak RSS of `argv` in KiB, read in a fresh intermediate process so that earlier, larger
    children do not mask it."""
    code = (
        "import resource, subprocess, sys\n"
        "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code, *argv], capture_output=True, text=True, check=True
    )
    return int(out.stdout.strip())


def main() -> None:
    quick = "--quick" in sys.argv
    lengths = [1_000_000, 4_000_000] if quick else [4_000_000, 16_000_000]
    py = sys.executable
    with tempfile.TemporaryDirectory() as folder:
        loop = os.path.join(folder, "loop.py")
        with open(loop, "w") as f:
            f.write(LOOP)
        fib = os.path.join(folder, "fib.py")
        with open(fib, "w") as f:
            f.write(FIB)
        out = os.path.join(folder, "out.quobe")
        print(f"peak RSS (MiB), {sys.version.split()[0]}")
        print(f"  {'calls':>12} {'plain':>9} {'cProfile':>9} {'quobe run':>10} {'file MB':>9}")
        for n in lengths:
            plain = measure([py, loop, str(n)])
            prof = os.path.join(folder, "p.prof")
            cprof = measure([py, "-m", "cProfile", "-o", prof, loop, str(n)])
            quobe = measure([py, "-m", "quobe", "run", "--quiet", "-o", out, loop, str(n)])
            size = os.path.getsize(out)
            print(
                f"  {n:>12,} {plain / 1024:>9.1f} {cprof / 1024:>9.1f} {quobe / 1024:>10.1f} "
                f"{size / 1e6:>9.1f}"
            )
        measure([py, "-m", "quobe", "run", "--quiet", "-o", out, fib])
        size = os.path.getsize(out)
        print(f"fib(25): {size:,} bytes on disk, {size / FIB25_CALLS:.2f} bytes per call")


if __name__ == "__main__":
    main()
