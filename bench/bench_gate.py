"""The call-count gate against recording alone: a generated pytest suite of stdlib-heavy tests
(json, email, ast) run as a user runs it, in a process of its own, four ways:

  plain       pytest with no quobe option
  record      pytest --quobe=FILE               (every phase recorded, the recording written)
  baseline    pytest --quobe-baseline=FILE      (call phases recorded, counted, counts written)
  compare     pytest --quobe-compare=FILE       (call phases recorded, counted, checked)

Each cell is the best of the rounds (the four commands taken in turn in every round, so that the
machine's load touches them alike), wall and CPU time (user + system) of the whole process. The
ratios are each run's added time over plain's added time of `record`: a gate adds no more than
recording does when its ratio is at most 1.

Run: python bench/bench_gate.py   (--quick: fewer tests and 2 rounds)
"""

from __future__ import annotations

import os
import resource
import subprocess
import sys
import tempfile
import time

QUICK = "--quick" in sys.argv
ROUNDS = 2 if QUICK else 3
TESTS = 20 if QUICK else 60

SUITE = '''
import ast
import email
import email.policy
import json

import pytest

SOURCE = """
import os

class Shape:
    def __init__(self, sides):
        self.sides = sides

    def area(self, size):
        return sum(size * i for i in range(self.sides)) if self.sides > 2 else 0

def main(argv):
    shapes = [Shape(n) for n in range(10)]
    return {s.sides: s.area(3) for s in shapes if s.sides % 2}
"""

MESSAGE = (
    "From: a@example.com\\nTo: b@example.com\\nSubject: report {n}\\n"
    "Content-Type: multipart/mixed; boundary=XX\\n\\n"
    "--XX\\nContent-Type: text/plain\\n\\nhello {n}\\n"
    "--XX\\nContent-Type: text/plain\\n\\nworld\\n--XX--\\n"
)


@pytest.mark.parametrize("n", range(@TESTS@))
def test_json(n):
    data = {"items": [{"id": i, "tags": ["a", "b"], "n": n} for i in range(200)]}
    assert json.loads(json.dumps(data, sort_keys=True)) == data


@pytest.mark.parametrize("n", range(@TESTS@))
def test_email(n):
    message = email.message_from_string(MESSAGE.format(n=n), policy=email.policy.default)
    parts = [part.get_content() for part in message.iter_parts()]
    assert parts[0].strip() == f"hello {n}"


@pytest.mark.parametrize("n", range(@TESTS@))
def test_ast(n):
    tree = ast.parse(SOURCE * 3)
    assert sum(isinstance(node, ast.FunctionDef) for node in ast.walk(tree)) == 9
    assert ast.unparse(tree)
'''


def run(args: list[str], folder: str) -> tuple[float, float]:
    """(wall seconds, CPU seconds) of one pytest process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args],
        cwd=folder,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise SystemExit(f"bench_gate: pytest {' '.join(args)} exited {done.returncode}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "test_stdlib.py"), "w") as f:
            f.write(SUITE.replace("@TESTS@", str(TESTS)))
        # The baseline that compare reads, written once before the rounds.
        run(["--quobe-baseline=base.json"], folder)
        commands = {
            "plain": [],
            "record": ["--quobe=tests.quobe"],
            "baseline": ["--quobe-baseline=out.json"],
            "compare": ["--quobe-compare=base.json"],
        }
        best = {name: (float("inf"), float("inf")) for name in commands}
        for _ in range(ROUNDS):
            for name, args in commands.items():
                wall, cpu = run(args, folder)
                best[name] = (min(best[name][0], wall), min(best[name][1], cpu))

    plain_wall, plain_cpu = best["plain"]
    added_wall = best["record"][0] - plain_wall
    added_cpu = best["record"][1] - plain_cpu
    print(f"bench_gate: {3 * TESTS} tests, best of {ROUNDS} rounds")
    header = ("wall s", 8), ("cpu s", 8), ("added wall", 11), ("ratio", 7), ("cpu ratio", 10)
    print(f"  {'run':<10} " + " ".join(f"{title:>{width}}" for title, width in header))
    for name, (wall, cpu) in best.items():
        if name == "plain":
            print(f"  {name:<10} {wall:>8.3f} {cpu:>8.3f}")
            continue
        ratio = (wall - plain_wall) / added_wall if added_wall > 0 else float("nan")
        cpu_ratio = (cpu - plain_cpu) / added_cpu if added_cpu > 0 else float("nan")
        print(
            f"  {name:<10} {wall:>8.3f} {cpu:>8.3f} {wall - plain_wall:>+11.3f} "
            f"{ratio:>7.2f} {cpu_ratio:>10.2f}"
        )


if __name__ == "__main__":
    main()
