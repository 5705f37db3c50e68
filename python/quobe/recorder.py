"""A call recorder: the Python calls made inside a `with` block become nested spans of a tree.

It installs a profile function with `sys.setprofile` (for the current thread only). Each Python
call opens a span named after the function's qualified name, with the code's file and first line
in its extra (keys "file" and "line"); the matching return closes it. Calls into C functions are
recorded too when `c_calls` is true, with the extra {"builtin": True}. The tree's own rules apply
at each close: in mode 0 a call shorter than the tree's threshold that made no recorded call of
its own is dropped.

The profile function is the hot path: it looks up a per-code cache, reads the clock once and calls
the tree once per event, and keeps its own stack of open entries so that events it did not open
(the return of the frame that started recording, calls made by this package) are ignored.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Callable
from types import FrameType, TracebackType
from typing import Any

from _quobe import Tree, time_us

from quobe.spans import Clock

# Characters a span name must not hold: a comma is refused by the tree, brackets and "$" are
# structure in the node record, a lone tab is the tree's mark for a dropped node, and a line
# break or NUL would break the one-line record and the text forms.
_UNSAFE = str.maketrans({c: "_" for c in ",[]$\t\n\r\x00"})

# Extra of a span left open when recording stopped (its call had not returned yet).
UNFINISHED_KEY = "unfinished"

# Every module of this package lives in this folder; the recorder does not record their code.
_OWN_DIR = os.path.dirname(sys._getframe().f_code.co_filename)

_BINDING_OWNER = "PyCapsule."

_CodeInfo = tuple[str, str, int] | None
ProfileFunction = Callable[[FrameType, str, Any], object]


def clean_name(name: str) -> str:
    """`name` with the characters that a span name cannot hold replaced by "_"."""
    return name.translate(_UNSAFE)


def _describe(code: Any) -> _CodeInfo:
    """(span name, file, first line) of a code object, or None for this package's own code."""
    filename: str = code.co_filename
    if os.path.dirname(filename) == _OWN_DIR:
        return None
    return clean_name(code.co_qualname), filename, code.co_firstlineno


def _c_function_name(func: Any) -> str:
    """ "len", "list.append", "time.sleep": the qualified name, with the module for module-level
    functions outside builtins."""
    qualname = getattr(func, "__qualname__", None)
    if not isinstance(qualname, str):
        qualname = getattr(func, "__name__", None)
        if not isinstance(qualname, str):
            qualname = type(func).__qualname__
    # pybind11 binds its functions to a capsule, whose type name says nothing to a reader.
    if qualname.startswith(_BINDING_OWNER):
        qualname = qualname[len(_BINDING_OWNER) :]
    module = getattr(func, "__module__", None)
    if isinstance(module, str) and module != "builtins":
        qualname = f"{module}.{qualname}"
    return clean_name(qualname)


class Recorder:
    """Context manager that records the calls made inside its block into `tree`.

    `tree` is the tree that receives the spans (a new `Tree` with its own extra dict when None);
    `c_calls` also records calls into C functions; `clock` gives the values (microseconds of the
    wall clock by default). While recording, any profile function installed before is suspended,
    and restored at exit. Calls of `clock` itself are not recorded. Spans still open at exit are
    finished then, with {"unfinished": True} as their finish extra. `mismatches` counts closes
    that the tree refused because something else changed its stack during recording.
    """

    def __init__(
        self,
        tree: Tree | None = None,
        *,
        c_calls: bool = False,
        clock: Clock = time_us,
    ) -> None:
        self.tree: Tree = tree if tree is not None else Tree("", {})
        self.c_calls = c_calls
        self.clock = clock
        self.mismatches = 0
        self._active = False
        self._previous: Any = None
        # Open entries, innermost last: the frame of a Python call or the function object of a
        # C call, and the span name it was opened with.
        self._entries: list[object] = []
        self._names: list[str] = []
        self._codes: dict[Any, _CodeInfo] = {}
        # Readings of a clock written in Python (by spans inside the block) are not calls of the
        # program being recorded.
        clock_code = getattr(clock, "__code__", None)
        if clock_code is not None:
            self._codes[clock_code] = None

    def __enter__(self) -> Recorder:
        if self._active:
            raise RuntimeError("this recorder is already recording")
        self._previous = sys.getprofile()
        profile = self._make_profile()
        self._active = True
        sys.setprofile(profile)
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        sys.setprofile(self._previous)
        self._previous = None
        self._active = False
        self._finish_open_entries()

    def _finish_open_entries(self) -> None:
        while self._entries:
            self._entries.pop()
            name = self._names.pop()
            try:
                self.tree.finish(name, self.clock(), {UNFINISHED_KEY: True})
            except RuntimeError:
                self.mismatches += 1

    def _on_mismatch(self) -> None:
        self.mismatches += 1

    def _make_profile(self) -> ProfileFunction:
        # Everything the callback touches is bound to a local name of this closure.
        discover = self.tree.discover
        finish = self.tree.finish
        clock = self.clock
        entries = self._entries
        names = self._names
        push_entry = entries.append
        push_name = names.append
        pop_entry = entries.pop
        pop_name = names.pop
        codes = self._codes
        on_mismatch = self._on_mismatch
        describe = _describe
        no_extra: dict[str, Any] = {}

        def info_of(code: Any) -> _CodeInfo:
            try:
                return codes[code]
            except KeyError:
                info = codes[code] = describe(code)
                return info

        def profile_python(frame: FrameType, event: str, arg: Any) -> None:
            if event == "call":
                code = frame.f_code
                try:
                    info = codes[code]
                except KeyError:
                    info = codes[code] = describe(code)
                if info is None:
                    return
                name = info[0]
                discover(name, clock(), {"file": info[1], "line": info[2]})
                push_entry(frame)
                push_name(name)
            elif event == "return" and entries and entries[-1] is frame:
                pop_entry()
                try:
                    finish(pop_name(), clock(), no_extra)
                except RuntimeError:
                    on_mismatch()

        if not self.c_calls:
            return profile_python

        def profile_with_c(frame: FrameType, event: str, arg: Any) -> None:
            if event == "call" or event == "return":
                profile_python(frame, event, arg)
            elif event == "c_call":
                if info_of(frame.f_code) is None:
                    return
                name = _c_function_name(arg)
                discover(name, clock(), {"builtin": True})
                push_entry(arg)
                push_name(name)
            elif entries and entries[-1] is arg:  # c_return or c_exception
                pop_entry()
                try:
                    finish(pop_name(), clock(), no_extra)
                except RuntimeError:
                    on_mismatch()

        return profile_with_c


def record(
    tree: Tree | None = None,
    *,
    c_calls: bool = False,
    clock: Clock = time_us,
) -> Recorder:
    """Record the Python calls made inside the `with` block as spans (see `Recorder`).

    >>> with record() as rec:          # doctest: +SKIP
    ...     work()
    >>> print(rec.tree)                # doctest: +SKIP
    """
    return Recorder(tree, c_calls=c_calls, clock=clock)
