"""The flight recorder (`quobe run --ring SIZE`, `quobe.record(ring=...)`): only the last SIZE
bytes of events are kept, the recording written at the end (or on SIGTERM) reads back with the
program's last calls, says what was dropped, and opens the calls made before its window at the
window's start; memory stays bounded whatever the number of calls."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import quobe
from native_memory import sanitized
from quobe.units import parse_size

RING = 64 * 1024

PROGRAM = textwrap.dedent(
    """
    import sys

    def leaf(i):
        return i + 1

    def middle(n):
        s = 0
        for i in range(n):
            s = leaf(s)
        return s

    def marker_end():
        return 0

    def outer(n):
        middle(n)
        marker_end()

    outer(int(sys.argv[1]))
    """
)


def run_quobe(*args: str, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quobe", *args],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def stats_of(path: Path) -> dict[str, int]:
    """Calls per function, as `quobe stats --json` reads them from the file."""
    done = run_quobe("stats", "--json", "--limit", "0", str(path))
    assert done.returncode == 0, done.stderr
    return {row["function"]: row["calls"] for row in json.loads(done.stdout)}


def spans(node: quobe.Node) -> list[quobe.Node]:
    """Every span under `node`, depth first (a loop, not recursion)."""
    found = []
    stack = list(reversed(node.nodes))
    while stack:
        current = stack.pop()
        found.append(current)
        stack.extend(reversed(current.nodes))
    return found


@pytest.fixture
def program(tmp_path: Path) -> Path:
    script = tmp_path / "prog.py"
    script.write_text(PROGRAM)
    return script


def test_ring_run_keeps_the_last_calls_and_says_what_it_dropped(
    tmp_path: Path, program: Path
) -> None:
    out = tmp_path / "ring.quobe"
    done = run_quobe("run", "--ring", "64K", "-o", str(out), str(program), "200000")
    assert done.returncode == 0, done.stderr
    assert "quobe: the ring kept the last 64.0 KiB of events;" in done.stderr
    assert "were dropped" in done.stderr

    counted = stats_of(out)
    assert counted["__main__.marker_end"] == 1
    # Far fewer of the 200,000 leaf calls than were made, but the window's worth of them.
    assert 1000 < counted["__main__.leaf"] < 200_000

    (tree,) = quobe.load(out).trees
    extra = tree.extra
    assert extra["dropped_events"] > 2 * 190_000 - 2 * RING // 16
    assert extra["dropped_events"] % 4096 == 0  # whole chunks
    # <module>, outer and middle were called before the window and return in it.
    assert extra["before_window"] == 3
    marked = [node for node in spans(tree.root) if (node.extra or {}).get("before_window")]
    assert [node.name for node in marked] == [
        "__main__.<module>",
        "__main__.outer",
        "__main__.middle",
    ]
    first = marked[0]
    assert first.start == pytest.approx(extra["dropped_until_us"], abs=1e-3)
    # The window's calls are whole: every leaf under middle, marker_end last under outer.
    outer = marked[1]
    assert [node.name for node in outer.nodes] == ["__main__.middle", "__main__.marker_end"]
    assert {node.name for node in marked[2].nodes} == {"__main__.leaf"}


def test_ring_larger_than_the_run_drops_nothing_and_matches_a_plain_run(
    tmp_path: Path, program: Path
) -> None:
    plain = tmp_path / "plain.quobe"
    ringed = tmp_path / "ringed.quobe"
    done = run_quobe("run", "-o", str(plain), str(program), "20000")
    assert done.returncode == 0, done.stderr
    done = run_quobe("run", "--ring", "1G", "-o", str(ringed), str(program), "20000")
    assert done.returncode == 0, done.stderr
    assert "the ring kept" not in done.stderr
    assert stats_of(ringed) == stats_of(plain)
    (tree,) = quobe.load(ringed).trees
    assert "dropped_events" not in tree.extra and "before_window" not in tree.extra


def _peak_rss_kib(tmp_path: Path, program: Path, calls: int) -> int:
    """The peak resident memory of a ring run of `calls` leaf calls, recorder and write
    included."""
    out = tmp_path / f"rss{calls}.quobe"
    probe = (
        "import resource, subprocess, sys; "
        "done = subprocess.run(sys.argv[1:]); "
        "assert done.returncode == 0; "
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"
    )
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            probe,
            sys.executable,
            "-m",
            "quobe",
            "run",
            "--quiet",
            "--ring",
            "64K",
            "-o",
            str(out),
            str(program),
            str(calls),
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split()[-1])


@pytest.mark.skipif(
    sanitized(), reason="the sanitizer's runtime keeps freed memory in quarantine: peak RSS grows"
)
def test_ring_memory_stays_bounded_whatever_the_calls(tmp_path: Path, program: Path) -> None:
    small = _peak_rss_kib(tmp_path, program, 400_000)
    large = _peak_rss_kib(tmp_path, program, 1_600_000)
    # Kept whole, the 1,200,000 extra calls would be 2,400,000 events (36 MiB) more.
    assert large - small < 12 * 1024, (small, large)


def _leaf(i: int) -> int:
    return i + 1


def _middle(n: int) -> int:
    s = 0
    for _ in range(n):
        s = _leaf(s)
    return s


def _marker_end() -> int:
    return 0


def _outer(n: int) -> None:
    _middle(n)
    _marker_end()


def test_record_ring_in_process(capsys: pytest.CaptureFixture[str]) -> None:
    with quobe.record(ring=RING, threads=False) as rec:
        _outer(100_000)
    assert "quobe: the ring kept the last 64.0 KiB of events;" in capsys.readouterr().err
    (tree,) = rec.recording.trees
    ((tid, dropped, until_us),) = rec.info["dropped"]
    assert tid == tree.tid and dropped == tree.extra["dropped_events"] > 0
    assert until_us == tree.extra["dropped_until_us"]
    assert tree.extra["before_window"] == 2
    (outer,) = tree.root.nodes
    assert outer.name.endswith("_outer") and outer.extra == {"before_window": True}
    middle, marker = outer.nodes
    assert middle.name.endswith("_middle") and middle.extra == {"before_window": True}
    assert marker.name.endswith("_marker_end") and not marker.extra
    assert middle.nodes and all(node.name.endswith("_leaf") for node in middle.nodes)
    assert outer.start == middle.start == until_us


def test_record_ring_drops_the_oldest_chunks_of_the_whole_process() -> None:
    def early() -> None:
        _middle(50_000)

    with quobe.record(ring=RING) as rec:
        worker = threading.Thread(target=early, name="early")
        worker.start()
        worker.join()
        _outer(200_000)
    trees = {tree.tid.split(" ")[0]: tree for tree in rec.recording.trees}
    main, early_tree = trees["MainThread"], trees["early"]
    # The early thread's full chunks went first; only its last, partly filled one is left.
    assert early_tree.extra["dropped_events"] >= 90_000
    assert early_tree.extra["dropped_until_us"] < main.extra["dropped_until_us"]
    assert any(node.name.endswith("_marker_end") for node in spans(main.root))


def test_sigterm_writes_the_ring(tmp_path: Path) -> None:
    script = tmp_path / "forever.py"
    script.write_text(
        textwrap.dedent(
            """
            import sys

            def step(i):
                return i + 1

            i = 0
            while True:
                i = step(i)
                if i == 100_000:
                    print("go", flush=True)
            """
        )
    )
    out = tmp_path / "killed.quobe"
    with subprocess.Popen(
        [sys.executable, "-m", "quobe", "run", "--ring", "64K", "-o", str(out), str(script)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as proc:
        try:
            assert proc.stdout is not None and proc.stdout.readline() == "go\n"
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=60)
        finally:
            proc.kill()
    assert proc.returncode == -signal.SIGTERM
    assert "the ring kept the last 64.0 KiB of events;" in err
    assert stats_of(out)["__main__.step"] > 1000
    (tree,) = quobe.load(out).trees
    assert tree.extra["dropped_events"] > 0


@pytest.mark.parametrize("size", ["0", "abc", "-5", "10X", "1.5M", "", "64KB"])
def test_bad_ring_size_is_a_usage_error(tmp_path: Path, program: Path, size: str) -> None:
    done = run_quobe("run", "--ring", size, "-o", str(tmp_path / "x.quobe"), str(program), "1")
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1].endswith(
        f"run: error: argument --ring: {size!r} is not a size (bytes > 0, or with K, M or G)"
    )
    assert not (tmp_path / "x.quobe").exists()


@pytest.mark.parametrize(
    ("text", "size"),
    [("65536", 65536), ("64K", 64 << 10), ("64k", 64 << 10), ("2M", 2 << 20), ("1G", 1 << 30)],
)
def test_ring_sizes(text: str, size: int) -> None:
    assert parse_size(text) == size


@pytest.mark.parametrize(
    ("ring", "error"), [(0, ValueError), (-1, ValueError), ("64K", TypeError), (True, TypeError)]
)
def test_record_refuses_a_bad_ring(ring: object, error: type[Exception]) -> None:
    with pytest.raises(error):
        quobe.record(ring=ring)  # type: ignore[arg-type]
