"""Recording end to end, side by side in one run: the added wall time, the file size and the peak
memory of `python -m quobe run --quiet -o F W` against `python -m cProfile -o F W` (both minus the
plain `python W`), and what reading the recording back costs (`quobe stats`, `quobe chrome`).

With `--before PYTHON`, the same columns for another installation of quobe (a virtual
environment's python holding an earlier build), measured in the same rounds: a before/after table
that the machine's load touches alike.

Workloads: those of bench_e2e.py plus a json round trip, `email` parsing and `ast` walking from
the standard library. With `--memory`, also a loop of 4 and of 16 million trivial calls: the
resident memory `run` adds over the plain run (target: at most 64 MiB at 16 million, and at most
16 MiB more than at 4 million), and the memory and time of `stats` and `flame` on that recording.

Targets: added time at most 1.0 times cProfile's on every workload; at most 12 bytes per call on
disk for fib(25); `chrome` at least 10 times faster per event than before.

Run: python bench/bench_stream.py [--quick] [--memory] [--before PATH/TO/python]
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_e2e import WORKLOADS as E2E_WORKLOADS  # noqa: E402
from bench_e2e import sizes as e2e_sizes  # noqa: E402

QUICK = "--quick" in sys.argv
MEMORY = "--memory" in sys.argv
ROUNDS = 2 if QUICK else 3
SCALE = 0.25 if QUICK else 1.0
TARGET = 1.0

STDLIB_WORKLOADS: dict[str, str] = {
    "json": """
import json

data = [{{"id": i, "name": f"item {{i}}", "tags": ["a", "b", str(i)], "nested": {{"x": i / 3,
         "y": [i, i + 1, None, True]}}}} for i in range({json_items})]
for _ in range(3):
    json.loads(json.dumps(data, indent=1, sort_keys=True))
    json.loads(json.dumps(data))
""",
    "email": """
from email import message_from_string, policy

PART = "Subject: part {{0}}\\nContent-Type: text/plain; charset=utf-8\\n\\nbody {{0}} " * 1
parts = "\\n".join(
    "--BOUNDARY\\nContent-Type: text/plain; charset=utf-8\\nX-Index: {{0}}\\n\\nline {{0}}\\n"
    .format(i) for i in range(40)
)
text = (
    "From: a@example.com\\nTo: b@example.com\\nSubject: test\\nMIME-Version: 1.0\\n"
    'Content-Type: multipart/mixed; boundary="BOUNDARY"\\n\\n' + parts + "--BOUNDARY--\\n"
)
for _ in range({email_rounds}):
    message = message_from_string(text, policy=policy.default)
    for part in message.walk():
        part.get_content_type()
        part.get("X-Index")
""",
    "ast": """
import ast
import inspect
import json.decoder

source = inspect.getsource(json.decoder) * {ast_copies}
tree = ast.parse(source)
names = [node.id for node in ast.walk(tree) if isinstance(node, ast.Name)]
ast.unparse(tree)
""",
}

LOOP = """
def leaf():
    pass

for _ in range({calls}):
    leaf()
"""


def sizes() -> dict[str, int]:
    values = e2e_sizes()
    values.update(
        json_items=int(6000 * SCALE),
        email_rounds=int(60 * SCALE),
        ast_copies=max(1, int(4 * SCALE)),
    )
    return values


def run(command: list[str], cwd: str) -> tuple[float, float, int]:
    """Wall time (s), CPU time (s) and peak resident memory (KiB) of one process."""
    start = time.perf_counter()
    child = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert child.stderr is not None
    errors = child.stderr.read()
    _pid, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(command)} failed: {errors.decode(errors='replace')}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def recorded_calls(python: str, path: str) -> int:
    code = (
        "import sys, quobe\n"
        "r = quobe.load(sys.argv[1])\n"
        "print(sum(max(t.count, 0) for t in r.trees))\n"
    )
    out = subprocess.run([python, "-c", code, path], capture_output=True, text=True, check=True)
    return int(out.stdout.split()[-1])


def measure(
    name: str,
    script: str,
    folder: str,
    quobes: dict[str, str],
    rounds: int,
    chrome: bool = True,
    flame: bool = False,
) -> dict[str, dict[str, float]]:
    python = sys.executable
    prof = os.path.join(folder, f"{name}.prof")
    commands: dict[str, list[str]] = {
        "plain": [python, script],
        "cprofile": [python, "-m", "cProfile", "-o", prof, script],
    }
    for label, quobe_python in quobes.items():
        out = os.path.join(folder, f"{name}.{label}.quobe")
        commands[label] = [quobe_python, "-m", "quobe", "run", "--quiet", "-o", out, script]
        commands[f"{label} stats"] = [quobe_python, "-m", "quobe", "stats", "--limit", "5", out]
        if flame:
            commands[f"{label} flame"] = [
                quobe_python,
                "-m",
                "quobe",
                "flame",
                "-o",
                out + ".svg",
                out,
            ]
        if chrome:
            commands[f"{label} chrome"] = [
                quobe_python,
                "-m",
                "quobe",
                "chrome",
                "-o",
                out + ".json",
                out,
            ]
    best: dict[str, dict[str, float]] = {
        key: {"wall": float("inf"), "cpu": float("inf"), "rss": 0.0} for key in commands
    }
    for _ in range(rounds):
        for key, command in commands.items():
            wall, cpu, rss = run(command, folder)
            cell = best[key]
            cell["wall"] = min(cell["wall"], wall)
            cell["cpu"] = min(cell["cpu"], cpu)
            cell["rss"] = max(cell["rss"], rss)
    for label, quobe_python in quobes.items():
        out = os.path.join(folder, f"{name}.{label}.quobe")
        best[label]["bytes"] = os.path.getsize(out)
        best[label]["calls"] = recorded_calls(quobe_python, out)
    best["cprofile"]["bytes"] = os.path.getsize(prof)
    return best


def main() -> int:
    quobes = {"quobe": sys.executable}
    if "--before" in sys.argv:
        quobes = {"before": sys.argv[sys.argv.index("--before") + 1], "quobe": sys.executable}
    values = sizes()
    workloads = {**E2E_WORKLOADS, **STDLIB_WORKLOADS}
    try:
        import markdown  # noqa: F401
    except ImportError:
        workloads.pop("markdown")
        print("  (markdown is not installed: pip install markdown, or the bench extra)")
    print(
        f"End to end, best of {ROUNDS}; added = command - plain (s); ratio = added / cProfile's "
        f"added (target <= {TARGET}); B/call = file bytes per recorded call; "
        "stats/chrome = wall time of reading the recording back"
    )
    labels = list(quobes)
    head = f"  {'workload':<11} {'calls':>9} {'plain':>6} {'cProf+':>7}"
    for label in labels:
        head += f" | {label + '+':>8} {'ratio':>5} {'B/call':>6} {'stats':>6} {'chrome':>7}"
    print(head)
    worst = 0.0
    with tempfile.TemporaryDirectory() as folder:
        for name, template in workloads.items():
            script = os.path.join(folder, f"workload_{name}.py")
            with open(script, "w", encoding="utf-8") as handle:
                handle.write(template.format(**values))
            best = measure(name, script, folder, quobes, ROUNDS)
            plain = best["plain"]["wall"]
            cprof = best["cprofile"]["wall"] - plain
            calls = int(best[labels[-1]]["calls"])
            line = f"  {name:<11} {calls:>9,} {plain:>6.3f} {cprof:>7.3f}"
            for label in labels:
                added = best[label]["wall"] - plain
                ratio = added / cprof if cprof > 0 else float("inf")
                if label == "quobe":
                    worst = max(worst, ratio)
                per_call = best[label]["bytes"] / max(best[label]["calls"], 1)
                stats_s = best[label + " stats"]["wall"]
                chrome_s = best[label + " chrome"]["wall"]
                line += (
                    f" | {added:>8.3f} {ratio:>5.2f} {per_call:>6.1f} "
                    f"{stats_s:>6.2f} {chrome_s:>7.2f}"
                )
            print(line, flush=True)
        print(f"  worst ratio of quobe {worst:.2f} (target <= {TARGET})")
        if MEMORY:
            print()
            print(
                "Memory: peak resident MiB of the process; run+ = run's peak minus the plain "
                "run's; stats/flame = the peak of `quobe stats`/`quobe flame -o F.svg` on that "
                "recording"
            )
            head = f"  {'calls':>11} {'plain':>6} {'cProf':>6}"
            for label in labels:
                head += f" | {label + ' run+':>12} {'run s':>6} {'stats':>6} {'stats s':>7}"
                head += f" {'flame':>6} {'flame s':>7}"
            print(head)
            for calls in (4_000_000, 16_000_000):
                script = os.path.join(folder, f"loop_{calls}.py")
                with open(script, "w", encoding="utf-8") as handle:
                    handle.write(LOOP.format(calls=calls))
                best = measure(f"loop{calls}", script, folder, quobes, 1, chrome=False, flame=True)
                plain_rss = best["plain"]["rss"] / 1024
                line = f"  {calls:>11,} {plain_rss:>6.0f} {best['cprofile']['rss'] / 1024:>6.0f}"
                for label in labels:
                    line += (
                        f" | {best[label]['rss'] / 1024 - plain_rss:>12.0f} "
                        f"{best[label]['wall'] - best['plain']['wall']:>6.1f} "
                        f"{best[label + ' stats']['rss'] / 1024:>6.0f} "
                        f"{best[label + ' stats']['wall']:>7.1f} "
                        f"{best[label + ' flame']['rss'] / 1024:>6.0f} "
                        f"{best[label + ' flame']['wall']:>7.1f}"
                    )
                print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
