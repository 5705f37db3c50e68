"""What every command shares: its errors, reading a recording and choosing its threads, the
common options, and writing outputs (atomically, see quobe.outputs.base)."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any, TypeAlias

from _quobe import Tree
from quobe.atomic import atomic_open
from quobe.outputs.base import Output, OutputError, Written
from quobe.progress import Progress
from quobe.recording import Recording, RecordingError, load, load_counts, load_tasks
from quobe.stats import CallProfile, collect, collect_counts
from quobe.text import MESSAGE_WIDTH, shorten
from quobe.walk import select_trees

# The type of `ArgumentParser.add_subparsers()`.
Subparsers: TypeAlias = "argparse._SubParsersAction[argparse.ArgumentParser]"


class CliError(Exception):
    """Bad input: reported as one line, never with a traceback."""


# ---------------------------------------------------------------------------------------------
# Options


def add_file(parser: argparse.ArgumentParser, help: str = "recording to read") -> None:
    parser.add_argument("file", metavar="FILE", help=help)


def add_thread(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--thread",
        metavar="THREAD",
        help="only the trees of this thread: its tree id, its name or its ident, with or "
        'without the process id in front ("4242/MainThread") (default: every thread)',
    )


def add_progress(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--progress",
        choices=("auto", "always", "never"),
        default="auto",
        help="progress on standard error: auto (only when it is a terminal), always or never",
    )


# ---------------------------------------------------------------------------------------------
# Reading


def _flush_native_stdio() -> None:
    """Flush the C library's stdio buffers, where the native module writes its diagnostics."""
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except (ImportError, OSError, AttributeError):
        pass


@contextlib.contextmanager
def native_stdout_to_stderr() -> Iterator[None]:
    """Send what native code writes to file descriptor 1 to standard error for the duration, so
    that the record reader's warning lines cannot mix into DOT or JSON written to stdout."""
    sys.stdout.flush()
    _flush_native_stdio()
    try:
        saved = os.dup(1)
    except OSError:
        yield
        return
    try:
        os.dup2(2, 1)
        yield
    finally:
        _flush_native_stdio()
        os.dup2(saved, 1)
        os.close(saved)


def load_recording(path: str, progress_mode: str = "auto", label: str = "quobe") -> Recording:
    """Read a recording file, or a file holding one bare tree record."""
    loaded = _read(path, progress_mode, label, lambda tick: load(path, progress=tick))
    assert isinstance(loaded, Recording)
    return loaded


def _read(
    path: str, progress_mode: str, label: str, reader: Callable[[Callable[[int], None]], Any]
) -> Any:
    """What `reader` (given the progress callable) reads from `path`, with progress on stderr
    while the file is read, its faults as one-line errors, and a warning for a file cut short."""
    progress = Progress(f"{label}: reading {path}", progress_mode, unit="bytes")
    read = 0

    def tick(done: int) -> None:
        nonlocal read
        read = done
        progress.tick(done)

    try:
        with native_stdout_to_stderr():
            loaded = reader(tick)
    except OSError as error:
        raise CliError(f"cannot read {path}: {error.strerror or error}") from None
    except RecordingError as error:
        raise CliError(shorten(str(error), 2 * MESSAGE_WIDTH)) from None
    progress.done(read)
    cut_short = loaded["cut_short"] if isinstance(loaded, dict) else loaded.cut_short
    if cut_short is not None:
        # What a killed run left is read as far as it goes; the reader is told once.
        print(f"quobe: warning: {path} is cut short: {cut_short}", file=sys.stderr)
    return loaded


def pick_trees(recording: Recording, path: str, thread: str | None) -> list[Tree]:
    """The trees of `thread` (all when None); no such thread, or no tree at all, is an error."""
    try:
        trees = select_trees(recording.trees, thread)
    except LookupError as error:
        raise CliError(shorten(f"{path}: {error}", 2 * MESSAGE_WIDTH)) from None
    if not trees:
        raise CliError(f"{path} holds no tree")
    return trees


def load_trees(args: argparse.Namespace, label: str) -> list[Tree]:
    """The trees that the command's FILE and --thread name."""
    recording = load_recording(args.file, getattr(args, "progress", "never"), label)
    return pick_trees(recording, args.file, getattr(args, "thread", None))


def load_task_trees(args: argparse.Namespace, label: str) -> list[Tree]:
    """The task trees of the command's FILE (of the threads --thread names, if given)."""
    path = args.file
    recording = _read(
        path,
        getattr(args, "progress", "never"),
        label,
        lambda tick: load_tasks(path, progress=tick),
    )
    assert isinstance(recording, Recording)
    thread = getattr(args, "thread", None)
    trees: list[Tree] = list(recording.trees)
    if thread is not None:
        trees = [
            tree
            for tree in trees
            if str(tree.extra.get("thread", "")) == thread
            or str(tree.extra.get("thread", "")).startswith(thread + " (")
        ]
    if not trees:
        raise CliError(f"{path} holds no task tree")
    return trees


def load_from_events(
    args: argparse.Namespace,
    label: str,
    count: Callable[[str, Callable[[int], None]], dict[str, Any] | Recording],
) -> dict[str, Any] | list[Tree]:
    """What `count` (`quobe.recording.load_counts` or `load_stacks`, given FILE and the progress
    callable) makes of the command's FILE straight from its events, in memory that does not grow
    with its calls: a dict, when FILE is a streamed recording of one process and no --thread is
    asked for. Otherwise the trees that FILE and --thread name."""
    thread = getattr(args, "thread", None)
    progress_mode = getattr(args, "progress", "never")
    if thread is not None:
        return load_trees(args, label)
    loaded = _read(args.file, progress_mode, label, lambda tick: count(args.file, tick))
    if isinstance(loaded, dict):
        if not loaded["threads"]:
            raise CliError(f"{args.file} holds no tree")
        return loaded
    return pick_trees(loaded, args.file, None)


def load_profile(args: argparse.Namespace, label: str, max_depth: int = 0) -> CallProfile:
    """The call statistics of the trees that the command's FILE and --thread name, with progress
    on stderr while the file is read and the calls are counted; counted straight from the events
    where `load_from_events` can."""
    progress = Progress(label, getattr(args, "progress", "never"))
    loaded = load_from_events(
        args,
        label,
        lambda path, tick: load_counts(
            path, max_depth=max_depth, progress=tick, counted=progress.tick
        ),
    )
    if isinstance(loaded, dict):
        profile = collect_counts(loaded)
    else:
        profile = collect(loaded, max_depth=max_depth, progress=progress.tick)
    progress.done(profile.spans)
    return profile


# ---------------------------------------------------------------------------------------------
# Writing


def to_stdout(path: str | None) -> bool:
    return path is None or path == "-"


@contextlib.contextmanager
def open_output(path: str | None, binary: bool = False) -> Iterator[IO[Any]]:
    """The named file for writing (UTF-8 text, or bytes), written atomically, or standard output
    when `path` is None or "-"."""
    if to_stdout(path):
        stream: IO[Any] = sys.stdout.buffer if binary else sys.stdout
        yield stream
        stream.flush()
        return
    assert path is not None
    try:
        staged = atomic_open(path, binary)
        handle = staged.__enter__()
    except OSError as error:
        raise CliError(f"cannot write {path}: {error.strerror or error}") from None
    try:
        yield handle
    except BaseException as error:
        staged.__exit__(type(error), error, error.__traceback__)
        raise
    staged.__exit__(None, None, None)


def write_output(output: Output, trees: Sequence[Tree], path: str | None) -> Written:
    """Write `trees` with `output` to `path` (atomically) or standard output; the format's
    failures and a path that cannot be written end as one CliError line."""
    try:
        if to_stdout(path):
            written = output.write(trees, sys.stdout)
            sys.stdout.flush()
            return written
        assert path is not None
        if os.path.isdir(path):
            raise CliError(f"cannot write {path}: it is a folder")
        return output.write_path(trees, path)
    except OutputError as error:
        raise CliError(str(error)) from None
    except BrokenPipeError:
        raise
    except OSError as error:
        if to_stdout(path):
            raise
        raise CliError(f"cannot write {path}: {error.strerror or error}") from None


def confirm(written: Written, path: str | None) -> None:
    """The confirmation line on standard error: "quobe: wrote ... to OUT"."""
    target = "standard output" if to_stdout(path) else path
    print(written.message(str(target)), file=sys.stderr)
