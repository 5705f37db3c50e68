"""The summary that `quobe run` prints on standard error after the recording was written: what the
file holds and where it went, what the recording lost (events, threads whose recording stopped
early, children that left no recording), and the functions with the most self time.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, TextIO

from quobe.launch import printable_text
from quobe.outline import printable
from quobe.recording import Recording
from quobe.stats import collect, collect_counts, sorted_functions, table_lines
from quobe.units import format_duration, micro_sign, plural, span_length

LONGEST = 10  # functions in the summary


def write_summary(
    recording: Recording | dict[str, Any],
    out_path: str,
    size: int,
    recorder: Any,
    out: TextIO,
    *,
    progress: Any = None,
    min_duration: float = 0.0,
    follow_children: bool = False,
) -> None:
    """Write the summary of `recording`, written to `out_path` (`size` bytes) by `recorder`, to
    `out`; `progress` (a quobe.progress.Progress) is ticked while the trees are walked. The
    recording is its trees, or what `quobe.recording.load_counts` counted from its events."""
    micro = micro_sign(out)
    tick: Callable[[int], None] | None = None if progress is None else progress.tick
    if isinstance(recording, dict):
        profile = collect_counts(recording)
        threads = [
            _Thread(t["tid"], t["pid"], t["opened"], t["replaced_us"], t["gaps"])
            for t in recording["threads"]
        ]
        stats = recording["stats"]
    else:
        trees = recording.trees
        profile = collect(trees, progress=tick)
        threads = [
            _Thread(
                tree.tid,
                tree.extra.get("pid"),
                tree.count,
                tree.extra.get("profiler_replaced_us"),
                tree.extra.get("profiler_paused_us"),
            )
            for tree in trees
        ]
        stats = recording.stats
    held = sum(function.calls for function in profile.functions)
    pids = sorted({thread.pid for thread in threads if isinstance(thread.pid, int)})
    process = f" of process {pids[0]}" if len(pids) == 1 else ""
    dropped = ""
    if min_duration > 0:
        seen = sum(max(thread.opened, 0) for thread in threads)
        shorter = max(seen - held, 0)
        dropped = (
            f" ({plural(shorter, 'call')} shorter than {format_duration(min_duration, micro)} "
            "dropped)"
        )
    out.write(
        f"quobe: recorded {plural(held, 'call')} in {plural(len(threads), 'thread')}{process}"
        f"{dropped}; wrote {printable(printable_text(out_path))} ({plural(size, 'byte')})\n"
    )
    if stats:
        overhead = sum(record.overhead_us for record in stats)
        out.write(f"quobe: time spent recording: {format_duration(overhead, micro)}\n")
    for line in _losses(threads, pids, recorder, micro, follow_children):
        out.write(line + "\n")
    if progress is not None:
        progress.done(held)
    if not profile.functions:
        out.write("quobe: no calls were recorded\n")
    else:
        # The functions that spent the time, not the chain of callers around them.
        top = sorted_functions(profile.functions, "self")[:LONGEST]
        out.write(
            f"top {len(top)} functions by self time ({plural(held, 'call')} of "
            f"{plural(len(profile.functions), 'function')} in {plural(profile.threads, 'thread')}, "
            f"{format_duration(profile.recorded_us, micro)} recorded):\n"
        )
        for line in table_lines(top, profile.recorded_us, micro, mean=False):
            out.write("  " + line + "\n")
    out.flush()


@dataclass
class _Thread:
    """What the summary tells of a recorded thread."""

    tid: str
    pid: object
    opened: int  # calls seen, those dropped for being short included
    replaced_us: object
    gaps: object


def _losses(
    threads: list[_Thread], pids: list[int], recorder: Any, micro: str, follow_children: bool
) -> list[str]:
    """Lines on what the recording misses: events the recorder could not keep, threads whose
    recording stopped before the program ended, and the children followed and lost."""
    lines = []
    info = getattr(recorder, "info", None) or {}
    for tid, count, at_us in info.get("lost", ()):
        lines.append(
            f"quobe: warning: {plural(count, 'event')} of thread {printable(tid)} could not be "
            f"kept for lack of memory from {format_duration(at_us, micro)} on; recording of that "
            "thread stopped there"
        )
    from quobe.recorder import ring_note

    note = ring_note(getattr(recorder, "ring", None), info.get("dropped", ()), micro)
    if note:
        lines.append(f"quobe: {note}")
    for thread in threads:
        at_us = thread.replaced_us
        if isinstance(at_us, int | float):
            lines.append(
                f"quobe: warning: recording of thread {printable(thread.tid)} stopped at "
                f"{format_duration(at_us, micro)}: the program installed its own profiler"
            )
        gaps = thread.gaps
        if isinstance(gaps, list) and gaps:
            paused = sum(span_length(*gap) for gap in gaps)
            lines.append(
                f"quobe: warning: recording of thread {printable(thread.tid)} paused "
                f"{plural(len(gaps), 'time')} ({format_duration(paused, micro)} in all) while the "
                "program had replaced the profile function"
            )
    if follow_children:
        count = max(len(pids) - 1, 0)
        lines.append(f"quobe: followed {plural(count, 'child process', 'child processes')}")
        for pid in getattr(recorder, "children_lost", []):
            lines.append(
                f"quobe: warning: child {pid} left no recording (killed outright, as by SIGKILL, "
                "or still running when the program ended)"
            )
        for pid in getattr(recorder, "children_cut_short", []):
            lines.append(
                f"quobe: warning: the recording of child {pid} is cut short where it ended "
                "(killed while recording); what it streamed until then is kept"
            )
    return lines
