"""Runs every bench_*.py benchmark in turn (each in its own process) and prints their reports."""

from __future__ import annotations

import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main() -> int:
    status = 0
    for path in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        print(f"== {os.path.basename(path)}", flush=True)
        status |= subprocess.run([sys.executable, path] + sys.argv[1:]).returncode
    return status


if __name__ == "__main__":
    sys.exit(main())
