"""The call recorder: every Python call (and, if asked, every C call) of every thread, recorded
by a native hook into one tree per thread: each thread's C profile function on CPython 3.11,
C callbacks of a `sys.monitoring` tool from 3.12 on.

    >>> with quobe.record() as rec:          # doctest: +SKIP
    ...     work()
    >>> rec.recording.trees                  # doctest: +SKIP

or `rec = quobe.record(); rec.start(); ...; recording = rec.stop()`.

While recording, the native hook only appends (function, event, time) to a log of
the thread; the trees are built when recording stops, through the trees' own discover/finish
rules. A span is named "<module>.<qualname>" ("file:line:" in front when two functions would
share that name); its value is its start in microseconds since the recording started, on the
same clock as `clock_us` (the default clock of `span` and `traced`). File and first line of each
function are in the tree's extra under "functions". A call that ended by an exception has
{"exception": type name} as its extra ("?" when the type could not be seen), one still running
when recording stopped {"unfinished": True}; other spans carry no extra.
"""

from __future__ import annotations

import _thread
import math
import os
import sys
import threading
from types import TracebackType

import _quobe
from quobe.conventions import SPAN_NAME_UNSAFE, UNFINISHED_KEY, clean_name
from quobe.recording import Recording

TYPE_CHECKING = False  # typing is not imported at run time: `python -m quobe run` starts faster
if TYPE_CHECKING:
    from collections.abc import Iterable
    from typing import Any

    from _quobe import Tree

__all__ = ["SPAN_NAME_UNSAFE", "UNFINISHED_KEY", "Recorder", "clean_name", "record"]

# Every module of this package lives in this folder; its frames make no spans.
_OWN_DIR = os.path.dirname(os.path.abspath(__file__))

# The recorder recording now in this process, if any.
_running: Recorder | None = None

# Whether the native hook is each thread's profile function (CPython 3.11), which threads
# started later must install themselves, or sys.monitoring (3.12 and newer), which sees every
# thread of the process by itself.
_PER_THREAD_HOOK = _quobe._RECORDER_HOOK == "profile"


class Recorder:
    """Records the calls of a program between `start()` and `stop()` (or in a `with` block).

    `threads`: record every thread, each into its own tree; False records the calling thread
    only. On CPython 3.11 those are the threads running at start and those started later through
    `threading` or `_thread.start_new_thread` (wrapped while recording); threads that C
    extensions create are not recorded. From 3.12 on every thread of the process is, from its
    first call after start. `c_calls`: also record calls into C functions. `min_duration`: drop
    calls shorter than this many microseconds that made no recorded call (0 keeps every call).
    `exclude`: glob patterns of functions left out, matched against "<module>.<qualname>" or,
    for a pattern holding "/", against the function's file; their callees are recorded, under
    the nearest recorded caller. From 3.12 on an excluded function costs nothing after its first
    call.

    One recording runs at a time in a process. From CPython 3.12 on the recorder is a
    `sys.monitoring` tool (id 3 or 4) and leaves profile and trace functions alone: a program's
    own profiler (`sys.setprofile`, `cProfile`) records beside it. On 3.11 a profile function
    installed before on a thread is suspended while recording and restored at stop. A thread on
    which the program installs a profiler of its own (`sys.setprofile`, `cProfile`) stops being
    recorded at that moment; its tree's extra then holds "profiler_replaced_us", and `stop` says
    so on stderr. A program that saves `sys.getprofile()`, removes it and later hands it back to
    `sys.setprofile` resumes the thread's recording: what was open when it was removed ends
    there ({"unfinished": True}), calls in between are not seen, returns after it of calls made
    before it close nothing, and the tree's extra "profiler_paused_us" lists each (from, to) gap;
    if it never hands it back, the thread's recording ends at its last event and `stop` says so
    as for a replaced profiler.
    In a child made by `os.fork` while recording, recording stops and `stop` gives an empty
    recording (`forked`); the child may start recordings of its own.

    Memory that runs out while recording loses events: a thread's log keeps nothing from its
    first lost event on (a lost call would otherwise have its return close the caller's span),
    so its tree ends there as if recording stopped, with "events_lost" in its extra. `stop`
    says so on stderr, and `events_lost` counts the events lost in every thread.
    `ring`: a flight recorder that keeps only the last `ring` bytes of events (16 bytes each),
    in whole chunks of 64 KiB (at least one): once they are full, the oldest chunk of the whole
    process, whichever thread filled it, makes room for the next, so memory stays within `ring`
    bytes plus a chunk per thread however long the program runs (plus, per thread, the calls
    open when its oldest events were dropped). A thread whose oldest events were dropped has in
    its tree's extra "dropped_events" (how many), "dropped_until_us" (the time of the last of
    them, where its window starts) and "before_window": the number of spans opened at the
    window's start for calls made before it and returning in it (each has {"before_window":
    True} in its extra); `stop` says so on stderr, and `info["dropped"]` lists (tid, events,
    until_us) per thread. None (the default) keeps every event.
    `follow_children`: also record the processes the program starts (forks, `multiprocessing`,
    `subprocess` runs of this interpreter), each on its own, merged in at `stop` (tree ids
    "pid/thread"; see quobe.children).
    """

    def __init__(
        self,
        *,
        threads: bool = True,
        c_calls: bool = False,
        min_duration: float = 0.0,
        follow_children: bool = False,
        exclude: Iterable[str] = (),
        ring: int | None = None,
    ) -> None:
        duration = float(min_duration)
        if not math.isfinite(duration) or duration < 0:
            raise ValueError(f"min_duration must be a finite number >= 0, not {min_duration!r}")
        if isinstance(exclude, str):
            raise TypeError("exclude must be a list of patterns, not a str")
        patterns = list(exclude)
        for pattern in patterns:
            if not isinstance(pattern, str):
                raise TypeError(f"an exclude pattern must be a str, not {type(pattern).__name__}")
            if not pattern or "\0" in pattern:
                raise ValueError(f"not an exclude pattern: {pattern!r}")
        if ring is not None:
            if isinstance(ring, bool) or not isinstance(ring, int):
                raise TypeError(f"ring must be a number of bytes (int), not {type(ring).__name__}")
            if ring <= 0:
                raise ValueError(f"ring must be a number of bytes > 0, not {ring!r}")
        self.ring = ring
        self.exclude = patterns
        self.threads = bool(threads)
        self.c_calls = bool(c_calls)
        self.min_duration = duration
        self.recording: Recording | None = None
        # The process that started recording, and what the native recorder reported at stop:
        # events logged, bytes the logs held, threads whose profiler was replaced.
        self.pid: int | None = None
        self.info: dict[str, Any] = {}
        self.events_lost = 0
        self._previous_thread_profile: Any = None
        self._recording_now = False
        # Children started while recording are recorded and merged in (see quobe.children);
        # the pids of those that left no recording (killed by SIGKILL) are in `children_lost`.
        self.follow_children = bool(follow_children)
        self.children_lost: list[int] = []
        # Where the children's files go: a new folder made beside this path, named after it
        # with a unique ending (None: a new folder in the system's temporary folder).
        self.children_folder: str | None = None
        self._follower: Any = None
        # Whether `stop` writes its warnings (see `warnings`) to stderr; `quobe run` turns this
        # off when its summary says the same.
        self.warn = True
        # Internal: a file (new; or a pipe or a device) that the recording streams to while it
        # runs (see quobe.stream), instead of keeping every event until `stop`, whose recording
        # then holds no trees. Children followed stream to files of their own, which `stop`
        # leaves in `child_files` (oldest pid first) for the caller to combine, and
        # `clean_children` removes.
        self.stream_to: str | None = None
        self.child_files: list[str] = []
        self.children_cut_short: list[int] = []
        self._finished_follower: Any = None

    @property
    def forked(self) -> bool:
        """True in a child process forked while this recorder was recording."""
        return self.pid is not None and os.getpid() != self.pid

    def start(self) -> Recorder:
        global _running
        if self._recording_now:
            raise RuntimeError("this recorder is already recording")
        self.recording = None
        self.info = {}
        self.events_lost = 0
        per_thread = self.threads and _PER_THREAD_HOOK
        self._previous_thread_profile = threading.getprofile() if per_thread else None
        self.pid = os.getpid()
        if per_thread:
            _wrap_thread_starts()
        if self.follow_children:
            from quobe.children import Follower

            self._follower = Follower(
                self.children_folder,
                threads=self.threads,
                c_calls=self.c_calls,
                min_duration=self.min_duration,
                exclude=self.exclude,
                record=record,
                stream=self.stream_to is not None,
                ring=self.ring or 0,
            ).start()
        # Nothing runs after the native start here: its return is the last thing this frame does.
        try:
            # On failure it puts threading's profile function back itself (and touches nothing
            # when another recording runs).
            if self.stream_to is None:
                _quobe._recorder_start(
                    self.threads, self.c_calls, _OWN_DIR, self.exclude, ring_bytes=self.ring or 0
                )
            else:
                self._start_streaming(self.stream_to)
        except BaseException:
            self._previous_thread_profile = None
            if per_thread:
                _unwrap_thread_starts()
            if self._follower is not None:
                self._follower.stop()
                self._follower.clean()
                self._follower = None
            raise
        self._recording_now = True
        _running = self
        return self

    def _start_streaming(self, path: str) -> None:
        from quobe.atomic import open_stream

        _register_stream_fork_handlers()
        fd = open_stream(path)
        try:
            _quobe._recorder_start(
                self.threads,
                self.c_calls,
                _OWN_DIR,
                self.exclude,
                stream_fd=fd,
                min_duration_us=self.min_duration,
                ring_bytes=self.ring or 0,
            )
        finally:
            os.close(fd)  # the recorder streams through a descriptor of its own

    def clean_children(self) -> None:
        """Remove the folder of the children's files of a streamed recording."""
        follower = self._finished_follower
        self._finished_follower = None
        self.child_files = []
        if follower is not None:
            follower.clean()

    def stop(self) -> Recording:
        global _running
        if not self._recording_now:
            raise RuntimeError("this recorder is not recording")
        self._recording_now = False
        if self.forked:
            # The parent's recording belongs to the parent.
            self.recording = Recording()
            return self.recording
        _running = None
        trees, stats, info = _quobe._recorder_stop(self.min_duration)
        if self.threads and _PER_THREAD_HOOK:
            _unwrap_thread_starts()
            threading.setprofile(self._previous_thread_profile)
            self._previous_thread_profile = None
        self.info = info
        self.recording = Recording(trees, [stats])
        self.events_lost = info["lost_events"]
        if self.warn:
            for line in self.warnings():
                sys.stderr.write(f"quobe: {line}\n")
        follower = self._follower
        if follower is not None:
            self._follower = None
            if self.stream_to is not None:
                self.child_files = follower.finish_files()
                self._finished_follower = follower
            else:
                self.recording = follower.finish(self.recording)
            self.children_lost = follower.lost
        return self.recording

    def thread_mark(self) -> tuple[int, int, int]:
        """Where the calling thread's recording is now, for `cut_thread` (while recording in
        memory: a streamed recording keeps no events to read again)."""
        if not self._recording_now or self.forked:
            raise RuntimeError("this recorder is not recording")
        return _quobe._recorder_thread_mark()

    def cut_thread(self, mark: tuple[int, int, int]) -> Tree:
        """The calls the calling thread made since `mark`, as one tree, while recording goes
        on: calls still running are finished now ({"unfinished": True}), returns of calls made
        before the mark close nothing. Other threads' calls are not in it."""
        if not self._recording_now or self.forked:
            raise RuntimeError("this recorder is not recording")
        return _quobe._recorder_cut_thread(mark, self.min_duration)

    def thread_file(self, mark: tuple[int, int, int], extra_json: bytes = b"") -> bytes:
        """What `cut_thread` reads, as the bytes of a recording file (of version 2) instead of
        a tree: the calling thread's events since `mark` and what they name, plus `extra_json`
        (a JSON object, or empty), whose members `quobe.load` adds to the tree's extra. Writing
        the events as they were logged costs far less than building and writing a tree."""
        if not self._recording_now or self.forked:
            raise RuntimeError("this recorder is not recording")
        return _quobe._recorder_thread_file(mark, extra_json)

    def task_mark(self) -> tuple[int, int, int, int, int, int, int]:
        """Where the calling thread's recording is now and which coroutine runs (the innermost
        one calling), for `cut_task`; called from inside a coroutine, while recording in
        memory."""
        if not self._recording_now or self.forked:
            raise RuntimeError("this recorder is not recording")
        return _quobe._recorder_task_mark()

    def cut_task(self, mark: tuple[int, int, int, int, int, int, int]) -> Tree:
        """The calls that ran for the coroutine of `mark` since the mark, as the tree of one
        asyncio task (see `quobe.recording.load_tasks`): the rest of the step running at the
        mark and every later resumption of that coroutine, never the calls of the thread's
        other tasks in between, nor those of other threads. Called from the mark's thread (in
        the marked coroutine or after it ended); calls still running are finished now
        ({"unfinished": True})."""
        if not self._recording_now or self.forked:
            raise RuntimeError("this recorder is not recording")
        return _quobe._recorder_cut_task(mark, self.min_duration)

    def task_file(
        self, mark: tuple[int, int, int, int, int, int, int], extra_json: bytes = b""
    ) -> bytes:
        """What `cut_task` reads, as the bytes of a recording file (of version 2) instead of a
        tree: the marked coroutine's events since `mark` as one thread's, in a section that
        tells readers they are one task's, plus `extra_json` as `thread_file` takes it.
        `quobe.load` reads it back as the tree `cut_task` gives (the commands that count
        events read its tree too). Writing the events costs far less than building the tree."""
        if not self._recording_now or self.forked:
            raise RuntimeError("this recorder is not recording")
        return _quobe._recorder_task_file(mark, extra_json)

    def discard(self) -> None:
        """Stops recording without building the trees: what was recorded is dropped (what the
        threads' `cut_thread` took stays theirs)."""
        global _running
        if not self._recording_now:
            raise RuntimeError("this recorder is not recording")
        self._recording_now = False
        if self.forked:
            return
        _running = None
        _quobe._recorder_discard()
        if self.threads and _PER_THREAD_HOOK:
            _unwrap_thread_starts()
            threading.setprofile(self._previous_thread_profile)
            self._previous_thread_profile = None
        follower = self._follower
        if follower is not None:
            self._follower = None
            follower.stop()
            follower.clean()

    def warnings(self) -> list[str]:
        """What the last recording lost, a line each: threads on which the program installed a
        profiler of its own, threads whose events could not be kept for lack of memory, and the
        events a ring dropped."""
        info = self.info
        lines = [
            f"the program installed its own profiler on thread {tid} at {at_us:,.1f} us; "
            "recording of that thread stopped there"
            for tid, at_us in info.get("profiler_replaced", ())
        ]
        lines.extend(
            f"{count:,} events of thread {tid} were lost for lack of memory from {at_us:,.1f} us; "
            "recording of that thread stopped there"
            for tid, count, at_us in info.get("lost", ())
        )
        note = ring_note(self.ring, info.get("dropped", ()))
        if note:
            lines.append(note)
        return lines

    def __enter__(self) -> Recorder:
        return self.start()

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.stop()


def record(
    *,
    threads: bool = True,
    c_calls: bool = False,
    min_duration: float = 0.0,
    follow_children: bool = False,
    exclude: Iterable[str] = (),
    ring: int | None = None,
) -> Recorder:
    """A `Recorder` (see there): `with record() as rec: ...` then `rec.recording`, or
    `rec = record(); rec.start(); ...; recording = rec.stop()`."""
    return Recorder(
        threads=threads,
        c_calls=c_calls,
        min_duration=min_duration,
        follow_children=follow_children,
        exclude=exclude,
        ring=ring,
    )


def ring_note(
    ring: int | None, dropped: Iterable[tuple[str, int, float]], micro: str = "us"
) -> str:
    """The line that says what a flight recorder dropped ("" when it dropped nothing): `ring`
    its size in bytes, `dropped` its (tid, events, until_us) per thread."""
    from quobe.units import format_bytes, format_duration, plural

    rows = list(dropped)
    if not ring or not rows:
        return ""
    events = sum(count for _tid, count, _until in rows)
    until = max(until_us for _tid, _count, until_us in rows)
    return (
        f"the ring kept the last {format_bytes(ring)} of events; {plural(events, 'event')} "
        f"(of {plural(len(rows), 'thread')}, recorded up to {format_duration(until, micro)}) were "
        "dropped"
    )


# ---- threads started through _thread -----------------------------------------------------------
# threading installs the recorder in its threads (threading.setprofile); a thread started by
# _thread.start_new_thread gets it from a wrapper put in place while recording.

_THREAD_STARTS = ("start_new_thread", "start_new")
_original_starts: dict[str, Any] = {}


class _RecordedThread:
    """What a thread started through the wrapper runs: installs the recorder on the thread (as
    threading does, through the profile function that attaches it), then the program's function.
    It is shown as that function where _thread names it, and leaves no frame in its traceback."""

    __slots__ = ("args", "function", "kwargs")

    def __init__(self, function: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        self.function = function
        self.args = args
        self.kwargs = kwargs

    def __call__(self) -> None:
        if sys.version_info < (3, 12):  # the only interpreters with a per-thread hook
            sys.setprofile(_quobe._recorder_thread_start)
        try:
            self.function(*self.args, **self.kwargs)
        except BaseException as error:
            error.__traceback__ = error.__traceback__.tb_next  # type: ignore[union-attr]
            raise  # a bare raise adds no frame

    def __repr__(self) -> str:
        return repr(self.function)


def _wrapped_start(name: str) -> Any:
    original = getattr(_thread, name)

    def start(function: Any, args: Any, kwargs: Any = None, /) -> int:
        # threading's threads install the recorder themselves.
        if isinstance(getattr(function, "__self__", None), threading.Thread):
            return int(original(function, args, *(() if kwargs is None else (kwargs,))))
        if not callable(function):
            raise TypeError("first arg must be callable")
        if not isinstance(args, tuple):
            raise TypeError("2nd arg must be a tuple")
        if kwargs is not None and not isinstance(kwargs, dict):
            raise TypeError("optional 3rd arg must be a dictionary")
        return int(original(_RecordedThread(function, args, kwargs or {}), ()))

    start.__name__ = start.__qualname__ = name
    start.__doc__ = original.__doc__
    start.__wrapped__ = original  # type: ignore[attr-defined]
    return start


def _wrap_thread_starts() -> None:
    for name in _THREAD_STARTS:
        original = getattr(_thread, name, None)
        if original is not None and name not in _original_starts:
            _original_starts[name] = original
            setattr(_thread, name, _wrapped_start(name))


def _unwrap_thread_starts() -> None:
    for name, original in list(_original_starts.items()):
        # A program that put its own function there since keeps it.
        if getattr(getattr(_thread, name, None), "__wrapped__", None) is original:
            setattr(_thread, name, original)
        del _original_starts[name]


def _after_fork_in_child() -> None:
    global _running
    recorder = _running
    if recorder is None:
        return
    _running = None
    _quobe._recorder_after_fork_in_child()
    if recorder.threads and _PER_THREAD_HOOK:
        _unwrap_thread_starts()
        threading.setprofile(recorder._previous_thread_profile)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)

_stream_fork_handlers = False


def _register_stream_fork_handlers() -> None:
    """A streaming recording's writer thread is not there while the process forks: it ends
    before, and starts again after the fork in the parent, once the interpreter runs Python code
    of the program again. Registered at the first streaming start, after any handler of
    quobe.children (whose Python code, run in the parent after a fork, would start it again
    before the interpreter looks for threads)."""
    global _stream_fork_handlers
    if not _stream_fork_handlers and hasattr(os, "register_at_fork"):
        os.register_at_fork(
            before=_quobe._recorder_before_fork,
            after_in_parent=_quobe._recorder_after_fork_in_parent,
        )
        _stream_fork_handlers = True
